// The viewer copies of the followed sessions, filled by the stream's frames and the server's
// answers (viewercopy_part.h).
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/dal/viewer.h"
#include "app/module/records/service/login_part.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/readpath.h"
#include "app/module/records/service/sweep_part.h"
#include "app/module/records/service/viewercopy_part.h"
#include "app/port/server.h"
#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"

namespace quav::records::service {
namespace {

using store::Tx;

// The position in this list is the index used for sessionCover's floors and by keepItems: 0 for
// messages, 1 for turns, 2 for requests. The names are also the stored kinds that staleAbove
// compares, so order and spelling must stay in step with both.
constexpr std::array<std::string_view, 3> kItemKinds{"message", "turn", "request"};

// Cuts at the first slash: "dv_1/se_1" gives "se_1". A key without a slash gives the empty string.
std::string afterSlash(const std::string& key) {
  const size_t slash = key.find('/');
  return slash == std::string::npos ? std::string() : key.substr(slash + 1);
}

// One item to keep: its id, its seq and its JSON.
struct keptItem {
  std::string id;
  int64_t seq = 0;
  std::string body;
};

// An absent list gives no items, and a null item or one without an ID is skipped, as it could not
// be keyed in the store.
template <class T>
std::vector<keptItem> rawOf(const std::optional<std::vector<std::shared_ptr<T>>>& list) {
  std::vector<keptItem> out;
  if (!list) return out;
  for (const std::shared_ptr<T>& item : *list) {
    if (item == nullptr || item->ID.empty()) continue;
    try {
      out.push_back({item->ID, item->Seq, api::ToJSON(*item)});
    } catch (...) {
      continue;  // a record that does not encode is not kept
    }
  }
  return out;
}

// Writes the items of one kind; a kept item is replaced only by one with a greater seq.
void keepItems(Tx& tx, std::string_view server, const std::string& session, int index,
               const std::vector<keptItem>& items, int64_t now) {
  for (const keptItem& it : items) {
    dal::KeepItem(tx, server, session, kItemKinds[index], it.id, it.seq, it.body, now);
  }
}

// Whether a snapshot from a position leaves out an item kept above it that it should carry:
// one its kind's to-position reaches, or any when the frame names no to-position at all.
bool staleAbove(Tx& tx, std::string_view server, const std::string& session, int64_t from,
                const api::SessionMessagesFrame& frame) {
  // Holds "kind/id", because a message and a turn might share an ID.
  std::set<std::string> carried;
  for (const auto& m : frame.GetMessages())
    if (m) carried.insert("message/" + m->ID);
  for (const auto& t : frame.GetTurns())
    if (t) carried.insert("turn/" + t->ID);
  for (const auto& r : frame.GetRequests())
    if (r) carried.insert("request/" + r->ID);
  const bool none_to = frame.MessagesTo + frame.TurnsTo + frame.RequestsTo == 0;
  bool stale = false;
  dal::ItemsAbove(tx, server, session, from,
                  [&](std::string_view kind, std::string_view key, int64_t sort) {
                    if (carried.contains(std::string(kind) + "/" + afterSlash(std::string(key))))
                      return;
                    const int64_t to = kind == "message" ? frame.MessagesTo
                                       : kind == "turn"  ? frame.TurnsTo
                                                         : frame.RequestsTo;
                    // With from 10 and MessagesTo 15, a kept message at 12 that the frame does not
                    // carry is stale, since the frame speaks for that stretch. One at 18 lies
                    // beyond its reach and proves nothing.
                    if (none_to || to >= sort) stale = true;
                  });
  return stale;
}

}  // namespace

// The caller holds copies_.mu. Gives "device/session" only for a session that has a known device,
// is not being swept, and is both open and covered; the other steps here keep nothing for a
// session without such a key.
std::optional<std::string> ViewerCopies::followKeyLocked(const std::string& session) {
  auto dev = copies_.deviceOf.find(session);
  if (dev == copies_.deviceOf.end() || dev->second.empty()) return std::nullopt;
  if (copies_.sweeping.contains(session)) return std::nullopt;
  std::string key = dev->second + "/" + session;
  if (!copies_.open.contains(key) || !copies_.covers.contains(key)) return std::nullopt;
  return key;
}

// The caller holds copies_.mu, and the pointer is for use under that same lock. live is written
// just when a cover is found, so callers set it to false first.
sessionCover* ViewerCopies::coverOfLocked(const std::string& session, bool* live) {
  std::optional<std::string> key = followKeyLocked(session);
  if (!key) return nullptr;
  if (live != nullptr) *live = copies_.live.contains(*key);
  return &copies_.covers[*key];
}

// Gives -1 when the kept items cannot be vouched for: no cover, a follow that is not live, or a
// fresh cover that no snapshot has filled yet.
int64_t ViewerCopies::floor(const std::string& session, int index) {
  std::lock_guard lock(copies_.mu);
  bool live = false;
  const sessionCover* c = coverOfLocked(session, &live);
  if (c == nullptr || !live || c->fresh) return -1;
  return c->floors[index];
}

// Takes copies_.mu itself, so it must not be called with that lock held.
void ViewerCopies::dropCopyRead(const std::string& session) {
  std::lock_guard lock(copies_.mu);
  if (sessionCover* c = coverOfLocked(session, nullptr)) c->copy = false;
}

// A fresh cover gives no floor and ignores lowered ones until keepFrame gets a frame with a
// from-position. Raising the generation voids changes begun under the cover it replaces.
void ViewerCopies::freshCoverLocked(const std::string& key) {
  sessionCover fresh;
  fresh.fresh = true;
  copies_.covers[key] = fresh;
  ++cover_gen_[key];
}

// Copies the device out so that the lock is released before follow is called.
void ViewerCopies::followRead(const std::string& session) {
  std::string device;
  {
    std::lock_guard lock(copies_.mu);
    auto it = copies_.deviceOf.find(session);
    if (it == copies_.deviceOf.end()) return;
    device = it->second;
  }
  copies_.follow(device, session);
}

int64_t ViewerCopies::takenBackOf(const std::string& session) {
  std::lock_guard lock(copies_.mu);
  auto it = copies_.takenBack.find(session);
  return it == copies_.takenBack.end() ? 0 : static_cast<int64_t>(it->second);
}

// Resets the cover in place instead of erasing it, so that the session still counts as followed
// and later frames can fill it. The key is built by hand, without followKeyLocked, so a session
// that is closed or being swept is reset too.
void ViewerCopies::uncover(const std::string& session) {
  std::lock_guard lock(copies_.mu);
  auto dev = copies_.deviceOf.find(session);
  if (dev == copies_.deviceOf.end()) return;
  const std::string key = dev->second + "/" + session;
  if (auto it = copies_.covers.find(key); it != copies_.covers.end()) {
    it->second = sessionCover{};
    ++cover_gen_[key];
  }
}

void ViewerCopies::uncoverAll() {
  std::lock_guard lock(copies_.mu);
  for (auto& [key, c] : copies_.covers) {
    c = sessionCover{};
    ++cover_gen_[key];
  }
}

// A reset covers every session and leaves the list unread.
void ViewerCopies::sessionsRemoved(const std::vector<std::string>& sessions, bool reset) {
  if (reset) {
    uncoverAll();
    return;
  }
  for (const std::string& session : sessions) uncover(session);
}

// Rewrites the kept record inside the caller's transaction. Without a record it does nothing, so a
// frame does not create one. A record that does not decode, or that change refuses, is dropped
// together with the cover's copy mark. It takes copies_.mu within a commit, so no commit may be
// started with that lock held.
void ViewerCopies::updateCopy(Tx& tx, std::string_view server, const std::string& session,
                              const std::function<bool(api::GetSessionCopyResult&)>& change) {
  const std::optional<std::string> body = dal::CopyBody(tx, server, session);
  if (!body) return;
  std::optional<api::GetSessionCopyResult> got;
  try {
    got = api::FromJSON<api::GetSessionCopyResult>(*body);
  } catch (...) {
    got.reset();
  }
  if (!got || !change(*got)) {
    dropCopyRead(session);
    dal::DropCopyRecord(tx, server, session);
    return;
  }
  dal::SetCopyBody(tx, server, session, api::ToJSON(*got), sweep_.nowMs());
}

// Applies one stream frame in three steps: note the cover's generation, write the items and the
// record in one commit, then set the floors if the cover is still the same. The lock is let go
// between the steps.
void ViewerCopies::keepFrame(std::string_view server, const std::string& key,
                             const api::SessionMessagesFrame& frame) {
  const std::string session = afterSlash(key);
  uint64_t gen = 0;
  {
    std::lock_guard lock(copies_.mu);
    if (coverOfLocked(session, nullptr) == nullptr) return;
    gen = cover_gen_[key];
  }
  const bool reset = frame.Reset.value_or(false);
  const std::optional<int64_t> from = frame.From;
  try {
    st_.CommitDerived([&](Tx& tx) {
      // A frame with a reset or a from-position is a snapshot. Counting it before the writes makes
      // stillAsked refuse an answer that was asked for earlier.
      if (reset || from) {
        std::lock_guard lock(copies_.mu);
        ++copies_.snapshots[session];
      }
      const bool stale = !reset && from && staleAbove(tx, server, session, *from, frame);
      if (reset || stale) {
        {
          std::lock_guard lock(copies_.mu);
          // Counted before updateCopy runs, so the record written below already carries the new
          // number in TakenBack.
          ++copies_.takenBack[session];
        }
        // The old items go before the frame's own are written; the other way round would delete
        // what the frame just brought.
        dal::DropItems(tx, server, session);
      }
      const int64_t now = sweep_.nowMs();
      keepItems(tx, server, session, 0, rawOf(frame.Messages), now);
      keepItems(tx, server, session, 1, rawOf(frame.Turns), now);
      keepItems(tx, server, session, 2, rawOf(frame.Requests), now);
      updateCopy(tx, server, session, [&](api::GetSessionCopyResult& r) {
        // A frame without a record leaves nothing to vouch for the kept one, so that is dropped.
        if (frame.Record == nullptr) return false;
        r.Session = frame.Record;
        if (frame.UploadedAt) r.UploadedAt = frame.UploadedAt;
        r.TakenBack = takenBackOf(session);
        return true;
      });
    });
  } catch (...) {
    opt_.Log.Warn("viewer copy frame not kept",
                  {{"session", session}, {"error", base::TextOf(std::current_exception())}});
    // The frame's items may be missing from the store now, so the cover must not go on claiming
    // them.
    uncover(session);
    return;
  }
  // A frame without a from-position adds items but says nothing of how far back they reach, so the
  // floors stay.
  if (!from) return;
  std::lock_guard lock(copies_.mu);
  // A cover put anew since the frame began is not the one the frame speaks for.
  if (cover_gen_[key] != gen) return;
  if (sessionCover* c = coverOfLocked(session, nullptr)) {
    // A snapshot from 40 sets the three floors to 40, also raising one that an earlier answer had
    // lowered.
    c->floors = {*from, *from, *from};
    c->fresh = false;
  }
}

void ViewerCopies::keepStatus(std::string_view server, const std::string& key,
                              const api::SessionStatusFrame& status) {
  const std::string session = afterSlash(key);
  {
    std::lock_guard lock(copies_.mu);
    if (coverOfLocked(session, nullptr) == nullptr) return;
  }
  try {
    st_.CommitDerived([&](Tx& tx) {
      updateCopy(tx, server, session, [&](api::GetSessionCopyResult& r) {
        // A status that does not say whether the device is online cannot correct the record, so
        // the record is dropped.
        if (!status.DeviceOnline) return false;
        r.DeviceOnline = status.DeviceOnline;
        // An offline device has no current status, so the old one is cleared.
        r.Status = *status.DeviceOnline ? status.Now : nullptr;
        return true;
      });
    });
  } catch (...) {
    // The next status hint or kept answer writes the record again.
  }
}

namespace {

// Thrown to abandon a commit in keptRead and caught there, so it does not reach a caller.
inline constexpr base::Sentinel ErrTakenBack{"records: the viewer copy was sent whole meanwhile"};

// The session a request of the session copy routes names; "" for any other request.
std::string requestedSession(const Rec& request) {
  if (const auto* r = request.as<api::GetSessionCopyRequest>()) return r->Session;
  if (const auto* r = request.as<api::ListSessionCopyMessagesRequest>()) return r->Session;
  if (const auto* r = request.as<api::ListSessionCopyTurnsRequest>()) return r->Session;
  if (const auto* r = request.as<api::ListSessionCopyRequestsRequest>()) return r->Session;
  return "";
}

template <class T>
std::optional<T> decodedAs(const std::string& body) {
  try {
    return api::FromJSON<T>(body);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Taken when a request is sent and handed back with its answer as asked. A different count by then
// means a snapshot came in between.
int64_t ViewerCopies::askedCount(const Rec& request) {
  const std::string session = requestedSession(request);
  if (session.empty()) return 0;
  std::lock_guard lock(copies_.mu);
  auto it = copies_.snapshots.find(session);
  return it == copies_.snapshots.end() ? 0 : static_cast<int64_t>(it->second);
}

// A session without an entry counts as 0, matching what askedCount gave for it.
bool ViewerCopies::stillAsked(const std::string& session, int64_t count) {
  std::lock_guard lock(copies_.mu);
  auto it = copies_.snapshots.find(session);
  return (it == copies_.snapshots.end() ? 0 : static_cast<int64_t>(it->second)) == count;
}

// The record's own request is exempt and gives false, as does a request that names no session.
bool ViewerCopies::sentWholeSince(const Rec& request, int64_t asked) {
  if (request.as<api::GetSessionCopyRequest>() != nullptr) return false;
  const std::string session = requestedSession(request);
  return !session.empty() && !stillAsked(session, asked);
}

// Applies a change to the cover the caller began with. It does nothing if the session is no longer
// followed or its cover's generation has moved on.
void ViewerCopies::changeCover(const std::string& session, uint64_t gen,
                               const std::function<void(sessionCover&)>& change) {
  std::lock_guard lock(copies_.mu);
  std::optional<std::string> key = followKeyLocked(session);
  // A cover put anew since the change was begun is not the one it speaks for.
  if (!key || cover_gen_[*key] != gen) return;
  change(copies_.covers[*key]);
}

// Returns the body to hand on to the reader. Only a session copy answer is rewritten, to carry the
// local TakenBack count; if it cannot be decoded or encoded, the server's body goes out as it came
// and is not kept.
std::string ViewerCopies::sessionCopyAnswered(std::string_view key, const Rec& request,
                                              std::string body, int64_t asked) {
  if (key == "sessions.GetSessionCopy") {
    auto got = decodedAs<api::GetSessionCopyResult>(body);
    const auto* req = request.as<api::GetSessionCopyRequest>();
    if (!got || req == nullptr) return body;
    got->TakenBack = takenBackOf(req->Session);
    std::string out;
    try {
      out = api::ToJSON(*got);
    } catch (...) {
      return body;
    }
    // Following comes first, because keptRead drops an answer for a session that has no cover.
    copies_.follow(got->Device, req->Session);
    keepRead(request, out, asked);
    return out;
  }
  if (key == "sessions.ListSessionCopyMessages") {
    if (const auto* req = request.as<api::ListSessionCopyMessagesRequest>()) {
      followRead(req->Session);
    }
  }
  keepRead(request, body, asked);
  return body;
}

// Keeping is an extra: with no login to file the answer under, nothing is stored and the reader
// still gets the answer.
void ViewerCopies::keepRead(const Rec& request, const std::string& body, int64_t asked) {
  port::Login login;
  try {
    login = signedIn();
  } catch (...) {
    return;
  }
  keptRead(login.Server, request, body, asked);
}

// Stores an answer, then widens what the cover claims, in that order, so that the cover does not
// claim items whose write failed. Items are stored even when the follow is not live, but the cover
// changes only when it is.
void ViewerCopies::keptRead(std::string_view server, const Rec& request, const std::string& body,
                            int64_t asked) {
  const std::string session = requestedSession(request);
  if (session.empty()) return;
  bool live = false;
  uint64_t gen = 0;
  {
    std::lock_guard lock(copies_.mu);
    if (coverOfLocked(session, &live) == nullptr) return;
    // The key is there: coverOfLocked found the cover under this same lock.
    gen = cover_gen_[*followKeyLocked(session)];
  }
  // Saves decoding and a transaction when the answer is already out of date.
  if (!stillAsked(session, asked)) return;
  // Each write checks the count again, so that an answer read before a snapshot is never kept
  // after it.
  auto commit = [&](const std::function<void(Tx&)>& write) {
    try {
      st_.CommitDerived([&](Tx& tx) {
        // The throw makes the commit fail, so commit returns false and the cover is left alone.
        if (!stillAsked(session, asked)) throw base::Error(ErrTakenBack);
        write(tx);
      });
      return true;
    } catch (...) {
      return false;
    }
  };
  // Moves a floor down, not up. With a floor of 40, an answer read after 25 makes it 25, and one
  // read after 60 changes nothing. A negative floor means none yet and takes the value as it is.
  auto lower = [&](int index, int64_t value) {
    changeCover(session, gen, [&](sessionCover& c) {
      if (c.fresh) return;
      if (c.floors[index] < 0 || value < c.floors[index]) c.floors[index] = value;
    });
  };
  if (request.as<api::GetSessionCopyRequest>() != nullptr) {
    const bool written =
        commit([&](Tx& tx) { dal::PutCopy(tx, server, session, body, sweep_.nowMs()); });
    if (written && live) changeCover(session, gen, [](sessionCover& c) { c.copy = !c.fresh; });
    return;
  }
  if (const auto* req = request.as<api::ListSessionCopyTurnsRequest>()) {
    auto got = decodedAs<api::ListSessionCopyTurnsResult>(body);
    if (!got) return;
    const bool written = commit(
        [&](Tx& tx) { keepItems(tx, server, session, 1, rawOf(got->Items), sweep_.nowMs()); });
    // With More set the list was cut short, so items above After may be missing and the floor must
    // stay.
    if (written && live && !got->More) lower(1, req->GetAfter());
    return;
  }
  if (const auto* req = request.as<api::ListSessionCopyRequestsRequest>()) {
    auto got = decodedAs<api::ListSessionCopyRequestsResult>(body);
    if (!got) return;
    const bool written = commit(
        [&](Tx& tx) { keepItems(tx, server, session, 2, rawOf(got->Items), sweep_.nowMs()); });
    if (written && live && !got->More) lower(2, req->GetAfter());
    return;
  }
  if (const auto* req = request.as<api::ListSessionCopyMessagesRequest>()) {
    auto got = decodedAs<api::ListSessionCopyMessagesResult>(body);
    if (!got) return;
    const bool written = commit(
        [&](Tx& tx) { keepItems(tx, server, session, 0, rawOf(got->Items), sweep_.nowMs()); });
    if (!written || !live) return;
    const int64_t after = req->GetAfter();
    // A plain read runs upwards from after and is complete once nothing more follows. A read of
    // the latest messages runs back from the newest, so its size tells how far down it got. With a
    // Before it stops short of the newest, and the floor is left alone.
    if (!req->GetLatest()) {
      if (!got->More) lower(0, after);
    } else if (req->GetBefore() == 0) {
      const auto& items = got->GetItems();
      // Fewer messages than the limit, 200 when none is named, means the page reached all the way
      // down to after.
      if (static_cast<int64_t>(items.size()) < req->Limit.value_or(200)) {
        lower(0, after);
      } else if (!items.empty() && items.front() != nullptr) {
        // A full page reaches down to its first message and no further: if that has seq 801, the
        // floor becomes 800.
        lower(0, items.front()->Seq - 1);
      }
    }
  }
}

}  // namespace quav::records::service
