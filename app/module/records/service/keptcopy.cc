// Reads of the session copy routes answered from the viewer copy of a followed session, when the
// copy holds what the read asks for: every answer renews the following, so a user interface
// that keeps reading keeps the session followed. Beside them the viewer sweep, which drops the
// viewer copies nobody followed or read for a while.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/dal/viewer.h"
#include "app/module/records/service/copies.h"
#include "app/module/records/service/hooks_part.h"
#include "app/module/records/service/keptcopy_part.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/marks.h"
#include "app/module/records/service/serving_part.h"
#include "app/module/records/service/sweep_part.h"
#include "app/module/records/service/viewercopy_part.h"
#include "app/port/server.h"
#include "server/api/model/codec.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"

namespace quav::records::service {
namespace {

using store::Tx;

// A larger limit is not cut down to this: inBounds turns the request away and the caller returns
// nothing.
constexpr int kKeptMost = 500;
// The page size when a request names no limit.
constexpr int kKeptLimit = 200;
// Rows deleted per transaction; a batch that comes back smaller than this ends a session's loop in
// sweepViewer.
constexpr int64_t kSweepBatch = 1000;
// The order is relied on: callers pass 0, 1 or 2 as the index here, and the same index to
// viewer_.floor, so a reordering must change both.
constexpr const char* kItemKind[] = {"message", "turn", "request"};

// Limits of 1 and 500 pass, 0 and 501 do not. Zero is a valid after and before, where it stands
// for no bound given.
bool inBounds(int64_t after, int limit, int64_t before) {
  return after >= 0 && limit >= 1 && limit <= kKeptMost && before >= 0;
}

// The bodies of a session's kept items of one kind above after (and below before, when given),
// always in ascending sort; newest first picks the newest limit of them.
std::vector<std::string> keptItems(store::Store& st, std::string_view server,
                                   const std::string& session, int index, int64_t after,
                                   int64_t before, int64_t limit, bool newest_first) {
  std::vector<std::string> rows;
  st.Read([&](Tx& tx) {
    // The callback starts from an empty list, so a second run of it would not double the rows.
    rows.clear();
    dal::Items(tx, server, session, kItemKind[index], after, before, limit, newest_first,
               [&](std::string_view body) { rows.emplace_back(body); });
  });
  // The read came newest first so that the limit cut off the oldest: with sorts 1 to 5 and a limit
  // of 3 it gives 5, 4, 3, turned here into 3, 4, 5.
  if (newest_first) std::reverse(rows.begin(), rows.end());
  return rows;
}

// The items that decode; the others are left out.
template <class T>
std::vector<std::shared_ptr<T>> decodeItems(const std::vector<std::string>& rows, size_t most) {
  std::vector<std::shared_ptr<T>> out;
  // The bound counts rows looked at, not items decoded. With most at 2 and three rows, a first row
  // that does not decode leaves one item, and the third row is not pulled in to replace it.
  for (size_t i = 0; i < rows.size() && i < most; ++i) {
    try {
      out.push_back(std::make_shared<T>(api::FromJSON<T>(rows[i])));
    } catch (...) {
      continue;
    }
  }
  return out;
}

}  // namespace

std::optional<api::GetSessionCopyResult> KeptCopies::GetSessionCopyKept(
    const api::GetSessionCopyRequest& req) {
  port::Login login;
  try {
    login = signedIn();
  } catch (...) {
    return std::nullopt;
  }
  {
    // The cover pointer belongs to state guarded by this lock, so it is used only inside the
    // block, and the lock is let go before the store is read.
    std::lock_guard lock(copies_.mu);
    bool live = false;
    const sessionCover* c = viewer_.coverOfLocked(req.Session, &live);
    // The body is served only under a live cover that has the copy and is not fresh; sweepViewer
    // gives an open session a fresh cover after deleting its rows.
    if (c == nullptr || !live || !c->copy || c->fresh) return std::nullopt;
  }
  std::optional<std::string> body = listings_.record(login.Server, "viewer", "copy", req.Session);
  if (!body) return std::nullopt;
  std::optional<api::GetSessionCopyResult> got;
  try {
    got = api::FromJSON<api::GetSessionCopyResult>(*body);
  } catch (...) {
    return std::nullopt;
  }
  // The following is renewed only once there is an answer, so the early returns above leave it as
  // it was.
  viewer_.followRead(req.Session);
  return got;
}

std::optional<api::ListSessionCopyMessagesResult> KeptCopies::ListSessionCopyMessagesKept(
    const api::ListSessionCopyMessagesRequest& req) {
  port::Login login;
  try {
    login = signedIn();
  } catch (...) {
    return std::nullopt;
  }
  const int64_t after = req.GetAfter();
  const int limit = req.Limit.value_or(kKeptLimit);
  const int64_t before = req.GetBefore();
  if (!inBounds(after, limit, before)) return std::nullopt;
  // A before bound is used only by the latest branch; the forward read passes 0 for it and would
  // ignore it.
  if (before > 0 && !req.GetLatest()) return std::nullopt;
  // The floor is the sort above which the copy can answer for messages; a negative one means no
  // answer from the copy.
  const int64_t floor_at = viewer_.floor(req.Session, 0);
  if (floor_at < 0) return std::nullopt;
  api::ListSessionCopyMessagesResult out;
  if (req.GetLatest()) {
    // Reading starts at the higher of the two bounds. With after 0, floor 100 and limit 50, fifty
    // rows above 100 are the newest fifty whatever lies below, while forty-nine are not enough to
    // answer.
    std::vector<std::string> rows = keptItems(st_, login.Server, req.Session, 0,
                                              std::max(after, floor_at), before, limit, true);
    // Below the floor the copy may lack messages a full page would hold.
    if (floor_at > after && static_cast<int>(rows.size()) < limit) return std::nullopt;
    out.Items = decodeItems<api::Message>(rows, rows.size());
    out.More = false;
  } else {
    // A forward page must start at or above the floor: with after 50 and floor 100, items 51 to
    // 100 could be absent and the page would skip them unnoticed.
    if (floor_at > after) return std::nullopt;
    std::vector<std::string> rows =
        keptItems(st_, login.Server, req.Session, 0, after, 0, limit + 1, false);
    // One row beyond the limit was asked for, only to tell whether more follow; decodeItems stops
    // at limit, so it is not returned.
    out.More = static_cast<int>(rows.size()) > limit;
    out.Items = decodeItems<api::Message>(rows, limit);
  }
  viewer_.followRead(req.Session);
  return out;
}

// The forward read shared by turns and requests, under the same floor rule as messages without
// latest. T is the stored item, Res the answer holding it.
template <class T, class Res>
std::optional<Res> KeptCopies::keptPage(const std::string& session, int index,
                                        std::optional<int64_t> after_given,
                                        std::optional<int32_t> limit_given) {
  port::Login login;
  try {
    login = signedIn();
  } catch (...) {
    return std::nullopt;
  }
  const int64_t after = after_given.value_or(0);
  const int limit = limit_given.value_or(kKeptLimit);
  if (!inBounds(after, limit, 0)) return std::nullopt;
  const int64_t floor_at = viewer_.floor(session, index);
  if (floor_at < 0 || after < floor_at) return std::nullopt;
  std::vector<std::string> rows =
      keptItems(st_, login.Server, session, index, after, 0, limit + 1, false);
  viewer_.followRead(session);
  Res out;
  out.Items = decodeItems<T>(rows, limit);
  // Counted from the rows read, not the items decoded, so an item left out does not hide a further
  // page.
  out.More = static_cast<int>(rows.size()) > limit;
  return out;
}

std::optional<api::ListSessionCopyTurnsResult> KeptCopies::ListSessionCopyTurnsKept(
    const api::ListSessionCopyTurnsRequest& req) {
  return keptPage<api::Turn, api::ListSessionCopyTurnsResult>(req.Session, 1, req.After, req.Limit);
}

std::optional<api::ListSessionCopyRequestsResult> KeptCopies::ListSessionCopyRequestsKept(
    const api::ListSessionCopyRequestsRequest& req) {
  return keptPage<api::HeldRequest, api::ListSessionCopyRequestsResult>(req.Session, 2, req.After,
                                                                        req.Limit);
}

// The lambdas capture this object, so it must outlive the use of the route tables, the sweep and
// the hooks they are stored in.
void KeptCopies::readers(RouteTables& s) {
  CopyRead copy;
  copy.kept = true;
  copy.query = readOf<api::GetSessionCopyRequest, api::GetSessionCopyResult>(
      keptOf<api::GetSessionCopyRequest, api::GetSessionCopyResult>(
          [this](const api::GetSessionCopyRequest& req) { return GetSessionCopyKept(req); }));
  s.copyReads["sessions.GetSessionCopy"] = std::move(copy);

  sweep_.viewer = [this](base::Duration keep) { return sweepViewer(keep); };
  hooks_.askedOf = [this](const Rec& request) { return viewer_.askedCount(request); };
  hooks_.sentWholeSince = [this](const Rec& request, int64_t asked) {
    return viewer_.sentWholeSince(request, asked);
  };
  hooks_.sessionCopyAnswered = [this](std::string_view key, const Rec& request, std::string body,
                                      int64_t asked) {
    return viewer_.sessionCopyAnswered(key, request, std::move(body), asked);
  };
}

int64_t KeptCopies::sweepViewer(base::Duration keep) {
  // A keep of zero or less turns the viewer sweep off rather than dropping everything.
  if (keep <= base::Duration::zero()) return 0;
  const int64_t cutoff =
      sweep_.nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(keep).count();
  std::vector<std::string> sessions;
  // The list is only a snapshot, so each session's cover is looked at again under the lock before
  // its rows go.
  st_.Read([&](Tx& tx) { sessions = dal::StaleSessions(tx, cutoff); });
  int64_t deleted = 0;
  for (const std::string& session : sessions) {
    // A followed session is never swept; one followed while it is comes out with a fresh cover.
    {
      std::lock_guard lock(copies_.mu);
      copies_.initLocked();
      if (viewer_.coverOfLocked(session, nullptr) != nullptr) continue;
      // Marked under the same lock as the cover check, so no following can slip in between the
      // two.
      copies_.sweeping.insert(session);
    }
    // A failure is held back until the sweeping mark is cleared and any cover renewed; thrown at
    // once, it would leave the session marked.
    std::exception_ptr err;
    for (;;) {
      int64_t batch = 0;
      try {
        // Each batch commits on its own: 2500 rows go as 1000, 1000 and 500, while 2000 rows need
        // a third batch of none to end the loop.
        st_.CommitDerived([&](Tx& tx) { batch = dal::DropSessionRows(tx, session, kSweepBatch); });
      } catch (...) {
        err = std::current_exception();
        break;
      }
      // Added after the commit, so a batch that failed is not counted.
      deleted += batch;
      if (batch < kSweepBatch) break;
    }
    bool moved = false;
    {
      std::lock_guard lock(copies_.mu);
      copies_.sweeping.erase(session);
      auto dev = copies_.deviceOf.find(session);
      if (dev != copies_.deviceOf.end()) {
        const std::string key = dev->second + "/" + session;
        // The session was opened while its rows were being deleted, so what its cover claimed may
        // be gone: it starts afresh, and its entries in at and live are dropped.
        if (copies_.open.contains(key)) {
          viewer_.freshCoverLocked(key);
          copies_.at.erase(key);
          copies_.live.erase(key);
          copies_.moveLocked();
          moved = true;
        }
      }
    }
    // The mark is moved after copies_.mu is released.
    if (moved) marks_.move(Keyed("copies", {session}));
    // An error ends the whole sweep at this session; batches already committed stay deleted.
    if (err) std::rethrow_exception(err);
  }
  return deleted;
}

}  // namespace quav::records::service
