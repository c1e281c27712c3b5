// What the secretary holds, reported by the device that hosts it as one bounded snapshot, and
// taken over by the device the person moves it to: the handed entries, followed sessions, owned
// objects, passed events and drafts that can live here, told to the new conversation once.
#include "app/module/secretary/service/holds.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/dal/drafts.h"
#include "app/module/secretary/dal/followed.h"
#include "app/module/secretary/dal/holds.h"
#include "app/module/secretary/dal/owned.h"
#include "app/module/secretary/dal/state.h"
#include "app/module/secretary/service/drafts_part.h"
#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/handed.h"
#include "app/module/secretary/service/handed_part.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/kept_part.h"
#include "app/module/secretary/service/passing_part.h"
#include "app/module/secretary/service/prompts.h"
#include "app/module/secretary/service/receipts.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {
namespace {

constexpr char kSeeded[] = "seeded:";
constexpr char kTakenOver[] = "taken-over";

std::string Stamp(int64_t ms) { return hostcontract::Timestamp(base::FromUnixMilli(ms)); }

// Unix ms of a wire time; now when it is no time after the epoch.
int64_t MillisOr(const std::string& text, int64_t now) {
  const int64_t ms = base::UnixMilli(hostcontract::ParseTimestamp(text));
  return ms > 0 ? ms : now;
}

// Unix ms of a wire time; 0 when it is no time after the epoch.
int64_t MillisOf(const std::string& text) {
  const int64_t ms = base::UnixMilli(hostcontract::ParseTimestamp(text));
  return ms > 0 ? ms : 0;
}

std::string PassedWord(int64_t state) {
  switch (state) {
    case 1:
      return "waiting";
    case 2:
      return "given";
    case 3:
      return "not_given";
    default:
      return "";
  }
}

int64_t PassedState(std::string_view word) {
  if (word == "waiting") return 1;
  if (word == "given") return 2;
  if (word == "not_given") return 3;
  return 0;
}

std::optional<HandedBack> ReadBack(std::string_view text) {
  try {
    return base::record_json::Decode<HandedBack>(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int64_t> Decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  int64_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '-' && i == 0 && text.size() > 1) continue;
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return text[0] == '-' ? -n : n;
}

}  // namespace

std::string Cut(std::string_view text, size_t n) {
  // No more bytes than characters to keep: nothing to cut, whatever the text holds.
  if (text.size() <= n) return std::string(text);
  size_t at = 0;
  for (size_t i = 0; i < n && at < text.size(); ++i) {
    const base::Rune r = base::DecodeRune(text.substr(at));
    at += r.size == 0 ? 1 : r.size;
  }
  return std::string(text.substr(0, at));
}

std::pair<size_t, size_t> HeldPassed(
    store::Tx& tx, bool room, const std::function<bool(std::shared_ptr<api::HeldPassed>)>& listed) {
  size_t counted = 0, unlisted = 0;
  // The hand-back and answer records, by item@version, each read in one pass over its keys.
  std::unordered_map<std::string, std::string> backs;
  std::unordered_set<std::string> answers;
  dal::EachStateUnder(tx, "back:", [&](std::string_view rest, std::string_view value) {
    backs.emplace(rest, value);
  });
  dal::EachStateUnder(
      tx, "answer:", [&](std::string_view rest, std::string_view) { answers.emplace(rest); });
  std::string key;
  dal::EachHeldPassed(tx, [&](const dal::HeldPassedView& r) {
    key.assign(r.item).append("@").append(r.version);
    const auto found = backs.find(key);
    const bool answered = answers.contains(key);
    const int64_t state = r.state;
    if (found == backs.end() && state != 1 && (r.kind != "message" || state != 2 || answered)) {
      return;
    }
    std::optional<HandedBack> back;
    if (found != backs.end()) {
      back = ReadBack(found->second);
      if (!back || back->told) return;
    }
    if (++counted > kHeldListed) return;
    if (!room) {
      ++unlisted;
      return;
    }
    auto p = std::make_shared<api::HeldPassed>();
    p->Item = r.item;
    p->Kind = r.kind;
    p->Version = r.version;
    p->Worker = r.worker;
    p->Object = Cut(r.object, 200);
    p->Title = Cut(r.title, 200);
    p->Text = Cut(r.text, 4000);
    p->State = PassedWord(state);
    p->At = Stamp(r.at);
    if (answered) p->Answered = true;
    if (back) {
      p->Back = std::make_shared<api::HeldBack>();
      p->Back->Reason = Cut(back->reason, 500);
      p->Back->At = Stamp(back->at);
      if (back->automatic) p->Back->Auto = true;
    }
    room = listed(std::move(p));
  });
  return {counted, unlisted};
}

void PutPassed(store::Tx& tx, const std::vector<PassedRow>& rows) {
  for (const PassedRow& p : rows) {
    dal::KeepPassed(tx, p.item, p.kind, p.version, p.worker, p.object, p.title, p.text, p.state,
                    p.at);
    const std::string key = p.item + "@" + p.version;
    if (p.answered) dal::KeepState(tx, "answer:" + key, "1");
    if (p.back) dal::KeepState(tx, "back:" + key, base::record_json::Encode(*p.back));
  }
}

namespace {

// The JSON of each element of the snapshot's lists, as the ordinary encoding writes it.
struct Encoded {
  std::vector<std::string> handed, followed, drafts, owned, passed;
};

// What an optional list adds to the encoding when it holds something, beside its elements; the
// lists always written add nothing, and the left_out member its digits.
constexpr size_t kPassedMember = std::string_view(",\"passed\":[]").size();
constexpr size_t kOwnedMember = std::string_view(",\"owned\":[]").size();
constexpr size_t kLeftOutMember = std::string_view(",\"left_out\":").size();

size_t LeftOutLength(int64_t n) { return n > 0 ? kLeftOutMember + std::to_string(n).size() : 0; }

// The length of a list's elements in the encoding, with the commas between them.
size_t ElementsLength(const std::vector<std::string>& texts) {
  size_t n = texts.empty() ? 0 : texts.size() - 1;
  for (const std::string& t : texts) n += t.size();
  return n;
}

template <class T>
void Encode(const std::optional<std::vector<std::shared_ptr<T>>>& list,
            std::vector<std::string>& into) {
  into.clear();
  if (!list) return;
  for (const auto& e : *list) into.push_back(e ? api::ToJSON(*e) : "null");
}

// The record with the lists and left_out as given, its lists' elements written out of the texts
// given for them: the record's own encoding, since each list is written member by member, its
// elements in their order, and a text is what its element encodes to. Each list is stood in for
// by one bare element, whose encoding "[<bare>]" a string's text cannot hold, since every quote
// in a string is escaped; its texts then take that element's place.
template <class L>
void StandIn(std::optional<L>& list, size_t n, bool optional) {
  if (!list) return;
  if (n > 0) {
    list->resize(1);
    list->front() = std::make_shared<typename L::value_type::element_type>();
  } else {
    list->clear();
    if (optional) list.reset();
  }
}

template <class L>
std::string BareOf(const std::optional<L>& list) {
  return list && !list->empty() ? api::ToJSON(*list->front()) : "";
}

std::string Written(const api::SecretaryHolds& h, const Encoded& e) {
  api::SecretaryHolds frame;
  frame.LeftOut = h.LeftOut;
  frame.Device = h.Device;
  frame.At = h.At;
  frame.Handed = h.Handed ? std::make_optional(decltype(h.Handed)::value_type{}) : std::nullopt;
  frame.Followed =
      h.Followed ? std::make_optional(decltype(h.Followed)::value_type{}) : std::nullopt;
  frame.Drafts = h.Drafts ? std::make_optional(decltype(h.Drafts)::value_type{}) : std::nullopt;
  frame.Owned = h.Owned ? std::make_optional(decltype(h.Owned)::value_type{}) : std::nullopt;
  frame.Passed = h.Passed ? std::make_optional(decltype(h.Passed)::value_type{}) : std::nullopt;
  StandIn(frame.Handed, e.handed.size(), false);
  StandIn(frame.Followed, e.followed.size(), false);
  StandIn(frame.Drafts, e.drafts.size(), false);
  StandIn(frame.Owned, e.owned.size(), true);
  StandIn(frame.Passed, e.passed.size(), true);
  const std::string text = api::ToJSON(frame);
  // In the order of the record's members.
  const std::pair<std::string, const std::vector<std::string>*> lists[] = {
      {BareOf(frame.Handed), &e.handed},
      {BareOf(frame.Followed), &e.followed},
      {BareOf(frame.Drafts), &e.drafts},
      {BareOf(frame.Owned), &e.owned},
      {BareOf(frame.Passed), &e.passed}};
  std::string out;
  size_t total = text.size();
  for (const auto& [bare, texts] : lists) {
    if (!bare.empty()) total += ElementsLength(*texts) - bare.size();
  }
  out.reserve(total);
  size_t from = 0;
  for (const auto& [bare, texts] : lists) {
    if (bare.empty()) continue;
    const size_t at = text.find("[" + bare + "]", from);
    if (at == std::string::npos) throw base::Error("secretary: the holds' encoding has no list");
    out.append(text, from, at + 1 - from);
    for (size_t i = 0; i < texts->size(); ++i) {
      if (i > 0) out += ',';
      out += (*texts)[i];
    }
    from = at + 1 + bare.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Trims the snapshot as removing one element at a time from the end of the least important list
// would (drafts, then passed events, then owned objects, then followed sessions while they are
// more than the handed entries, else handed entries), each removal adding one to left_out, until
// its encoding fits kHeldBytes; gives that encoding. frame is the length of the record's encoding
// with its lists empty and no left_out.
std::string Fit(api::SecretaryHolds& h, Encoded& e, int64_t left_out, size_t frame) {
  size_t len = frame + ElementsLength(e.handed) + ElementsLength(e.followed) +
               ElementsLength(e.drafts) + ElementsLength(e.owned) + ElementsLength(e.passed) +
               (e.owned.empty() ? 0 : kOwnedMember) + (e.passed.empty() ? 0 : kPassedMember);
  // One element off the end of a list: its text, and the comma before it when others stay; an
  // optional list left empty goes with its name.
  const auto drop = [&](std::vector<std::string>& list, size_t member) {
    len -= list.back().size() + (list.size() > 1 ? 1 : 0);
    list.pop_back();
    if (list.empty()) len -= member;
    ++left_out;
  };
  const auto cut = [](auto& list, size_t n, bool optional) {
    if (!list) return;
    list->resize(n);
    if (optional && n == 0) list.reset();
  };
  for (;;) {
    while (len + LeftOutLength(left_out) > kHeldBytes) {
      if (!e.drafts.empty()) {
        drop(e.drafts, 0);
      } else if (!e.passed.empty()) {
        drop(e.passed, kPassedMember);
      } else if (!e.owned.empty()) {
        drop(e.owned, kOwnedMember);
      } else if (e.followed.size() > e.handed.size()) {
        drop(e.followed, 0);
      } else if (!e.handed.empty()) {
        drop(e.handed, 0);
      } else {
        break;
      }
    }
    cut(h.Drafts, e.drafts.size(), false);
    cut(h.Passed, e.passed.size(), true);
    cut(h.Owned, e.owned.size(), true);
    cut(h.Followed, e.followed.size(), false);
    cut(h.Handed, e.handed.size(), false);
    if (left_out > 0) {
      h.LeftOut = static_cast<int32_t>(left_out);
    } else {
      h.LeftOut.reset();
    }
    std::string json = Written(h, e);
    const size_t left =
        e.drafts.size() + e.passed.size() + e.owned.size() + e.followed.size() + e.handed.size();
    if (json.size() <= kHeldBytes || left == 0) return json;
    // Should the reckoning ever fall short, it goes on from what was written.
    len = json.size() - LeftOutLength(left_out);
  }
}

// The length of the record's encoding without its lists' elements and left_out.
size_t FrameLength(const api::SecretaryHolds& h) {
  api::SecretaryHolds frame;
  frame.Device = h.Device;
  frame.At = h.At;
  if (h.Handed) frame.Handed.emplace();
  if (h.Followed) frame.Followed.emplace();
  if (h.Drafts) frame.Drafts.emplace();
  return api::ToJSON(frame).size();
}

}  // namespace

std::string Bounded(api::SecretaryHolds& h, int64_t left_out) {
  Encoded e;
  Encode(h.Handed, e.handed);
  Encode(h.Followed, e.followed);
  Encode(h.Drafts, e.drafts);
  Encode(h.Owned, e.owned);
  Encode(h.Passed, e.passed);
  return Fit(h, e, left_out, FrameLength(h));
}

std::pair<std::shared_ptr<api::SecretaryHolds>, std::string> HandedEntries::HeldSnapshot() {
  if (opt_.Store == nullptr) return {nullptr, ""};
  auto h = std::make_shared<api::SecretaryHolds>();
  h->Handed.emplace();
  h->Followed.emplace();
  h->Drafts.emplace();
  const size_t frame = FrameLength(*h);
  int64_t left_out = 0;
  const auto excess = [](int64_t n) {
    return std::max<int64_t>(0, n - static_cast<int64_t>(kHeldListed));
  };
  // Each element is encoded as it is read, and the length of the whole kept as it grows: once
  // it is past the bound, every element after it would be trimmed, so those of the lists trimmed
  // first are only counted.
  Encoded e;
  size_t len = frame;
  const auto add = [&](std::vector<std::string>& texts, const auto& element, size_t member) {
    texts.push_back(api::ToJSON(*element));
    len += texts.back().size() + (texts.size() > 1 ? 1 : member);
    return len <= kHeldBytes;
  };
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      // The open entries, then the settled ones, each newest first, along the index by time;
      // all the open ones are counted.
      std::vector<std::string> handed_sessions;  // sorted once the entries are read
      int64_t open = 0;
      const auto handed = [&](const dal::HeldHandedView& r) {
        HandedRow row;
        row.state = r.state;
        row.session = r.session;
        if (row.active()) {
          ++open;
          if (!row.session.empty()) handed_sessions.push_back(row.session);
        }
        if (h->Handed->size() >= kHeldListed) return;
        row.ref = r.ref;
        row.kind = r.kind;
        row.title = Cut(r.title, 200);
        row.note = Cut(r.note, 500);
        row.handedAt = r.handedAt;
        row.settledAt = r.settledAt;
        h->Handed->push_back(PackHanded(row));
        add(e.handed, h->Handed->back(), 0);
      };
      dal::EachHeldHanded(tx, true, 0, handed);
      left_out += excess(open);
      if (h->Handed->size() < kHeldListed) {
        dal::EachHeldHanded(tx, false, static_cast<int64_t>(kHeldListed - h->Handed->size()),
                            handed);
      }
      std::sort(handed_sessions.begin(), handed_sessions.end());
      // Every follow, the first of them listed: what is owned counts only for a followed worker.
      std::unordered_set<std::string> followed;
      dal::EachHeldFollow(tx, [&](const dal::HeldFollowView& r) {
        followed.emplace(r.session);
        if (h->Followed->size() >= kHeldListed) return;
        auto f = std::make_shared<api::HeldFollow>();
        f->SessionID = r.session;
        f->Why = r.started ? "dispatched"
                 : std::binary_search(handed_sessions.begin(), handed_sessions.end(), f->SessionID)
                     ? "handed"
                     : "asked";
        if (r.seen != 0) f->Status = static_cast<api::SessionStatus>(r.seen);
        f->Since = Stamp(r.since);
        h->Followed->push_back(std::move(f));
        add(e.followed, h->Followed->back(), 0);
      });
      left_out += excess(static_cast<int64_t>(followed.size()));
      std::unordered_map<std::string, std::string> read_to;  // each owned topic's cursor
      dal::EachStateUnder(tx, "topic-seq:", [&](std::string_view rest, std::string_view value) {
        read_to.emplace(rest, value);
      });
      std::vector<std::shared_ptr<api::HeldOwned>> owned;
      int64_t owns = 0;
      dal::EachHeldOwned(tx, [&](const dal::HeldOwnedView& r) {
        if (!followed.contains(std::string(r.worker))) return;
        if (++owns > static_cast<int64_t>(kHeldListed)) return;
        auto o = std::make_shared<api::HeldOwned>();
        o->Object = Cut(r.object, 200);
        o->Kind = r.kind;
        o->Worker = r.worker;
        o->At = Stamp(r.at);
        if (o->Kind == "topic") {
          if (auto it = read_to.find(std::string(r.object)); it != read_to.end()) {
            o->ReadTo = Decimal(it->second);
          }
        }
        if (o->Kind == "github" && !r.name.empty()) o->Name = Cut(r.name, 200);
        owned.push_back(std::move(o));
        add(e.owned, owned.back(), kOwnedMember);
      });
      left_out += excess(owns);
      if (!owned.empty()) h->Owned = std::move(owned);
      std::vector<std::shared_ptr<api::HeldPassed>> passed;
      bool room = len <= kHeldBytes;
      const auto [counted, unlisted] =
          HeldPassed(tx, room, [&](std::shared_ptr<api::HeldPassed> p) {
            passed.push_back(std::move(p));
            return room = add(e.passed, passed.back(), kPassedMember);
          });
      left_out += excess(static_cast<int64_t>(counted)) + static_cast<int64_t>(unlisted);
      if (!passed.empty()) h->Passed = std::move(passed);
      // Drafts go first: past the bound, they are only counted.
      if (!room) {
        left_out += dal::DraftsUpTo(tx, 200);
        return;
      }
      dal::EachHeldDraft(tx, 200, [&](const dal::HeldDraftView& r) {
        if (!room) {
          ++left_out;
          return;
        }
        auto d = std::make_shared<api::HeldDraft>();
        d->Chat = r.chat;
        if (r.topic != 0) d->Topic = r.topic;
        d->Body = Cut(r.body, 20000);
        if (!r.note.empty()) d->Note = Cut(r.note, 500);
        d->At = Stamp(r.at);
        if (r.replyWanted) d->ReplyWanted = true;
        h->Drafts->push_back(std::move(d));
        room = add(e.drafts, h->Drafts->back(), 0);
      });
    });
  } catch (const std::exception&) {
    return {nullptr, ""};
  }
  std::string json;
  try {
    json = Fit(*h, e, left_out, frame);
  } catch (const std::exception&) {
    return {nullptr, ""};
  }
  const base::Sha256Digest d = base::Sha256(json);
  return {h, fmt::format("{:02x}", fmt::join(d.begin(), d.begin() + 8, ""))};
}

void HandedEntries::seedHolds() {
  if (opt_.Server == nullptr || opt_.Link == nullptr || opt_.Store == nullptr ||
      opt_.Records == nullptr) {
    return;
  }
  const std::optional<port::Login> l = login();
  if (!l || !l->Registered || l->AccountID.empty()) return;
  if (!needs_.Hosting->seedDue(l->AccountID)) return;
  std::shared_ptr<api::GetAccountSecretaryResult> got;
  try {
    const base::Context ctx = bounded(10 * base::kSecond);
    got = opt_.Server->GetAccountSecretary(ctx, l->Server, l->Token,
                                           api::GetAccountSecretaryRequest{});
  } catch (const std::exception&) {
    return;
  }
  std::string device;
  try {
    device = opt_.Records->DeviceID();
  } catch (const std::exception&) {
    return;
  }
  if (got && got->Holds && !got->Holds->GetDevice().empty() && got->Holds->GetDevice() != device) {
    try {
      seedFrom(l->AccountID, *got->Holds);
    } catch (const std::exception& e) {
      opt_.Log.Warn("secretary: could not take over what it held on the device it moved from",
                    {{"device", got->Holds->GetDevice()}, {"error", e.what()}});
      return;
    }
  }
  needs_.Hosting->seeded(l->AccountID);
}

void HandedEntries::seedFrom(const std::string& account, const api::SecretaryHolds& snap) {
  const std::string mark = snap.GetDevice() + "@" + snap.GetAt();
  if (stateValue(kSeeded + account) == mark) return;
  const int64_t now = base::UnixMilli(now_->Now());
  bool holds_some = false;
  opt_.Store->Read([&](store::Tx& tx) { holds_some = dal::HoldsSome(tx); });
  const auto here = [&](const std::string& session) {
    if (opt_.Sessions == nullptr) return false;
    try {
      return opt_.Sessions->Get(session) != nullptr;
    } catch (const std::exception&) {
      return false;
    }
  };

  std::vector<HandedRow> handed;
  prompt::Value::List told_handed;
  std::vector<std::string> elsewhere, following, owns, back;
  struct Follow {
    std::string session;
    bool started = false;
    int64_t status = 0, since = 0;
  };
  std::vector<Follow> follows;
  struct Owned {
    OwnedObject object;
    std::string worker;
    int64_t at = 0;
  };
  std::vector<Owned> owned;
  std::vector<PassedRow> passed;
  std::vector<DraftRow> drafts;

  if (!holds_some) {
    for (const auto& e : snap.GetHanded()) {
      if (!e || (e->State != api::HandedState::QUEUED && e->State != api::HandedState::WITH)) {
        continue;
      }
      std::string session = e->GetSession();
      if (session.empty() && e->Kind == "session" && e->Ref.rfind("se_", 0) == 0) session = e->Ref;
      // A session kept out of memory is named by its id and organisation only.
      const std::string title = needs_.Names->handedTitle(e->Title, session);
      if (!session.empty() && !here(session)) {
        elsewhere.push_back(fmt::format("{} (ref {})", title, e->Ref));
        continue;
      }
      HandedRow row;
      row.ref = e->Ref;
      row.kind = e->Kind;
      row.title = Cut(title, 200);
      row.note = Cut(e->GetNote(), 500);
      row.session = session;
      row.state = static_cast<int64_t>(e->State);
      row.handedAt = MillisOr(e->HandedAt, now);
      handed.push_back(row);
      told_handed.emplace_back(prompt::Value::Map{
          {"Title", title},
          {"Ref", e->Ref},
          {"State", row.state == 1 ? "queued: you are told of it next" : "with you"},
          {"Note", e->GetNote()},
      });
    }
    std::set<std::string> taken;
    for (const auto& f : snap.GetFollowed()) {
      if (!f) continue;
      if (!here(f->SessionID)) {
        elsewhere.push_back(fmt::format("session {} ({})", f->SessionID, f->Why));
        continue;
      }
      taken.insert(f->SessionID);
      following.push_back(fmt::format("{} ({})", f->SessionID, f->Why));
      follows.push_back(Follow{f->SessionID, f->Why == "dispatched",
                               f->Status ? static_cast<int64_t>(*f->Status) : 0,
                               MillisOr(f->Since, now)});
    }
    // Owned objects: a worker taken over keeps them; the others become the secretary's own.
    std::vector<std::pair<std::string, std::vector<std::string>>> by_worker;
    for (const auto& o : snap.GetOwned()) {
      if (!o) continue;
      std::optional<OwnedObject> parsed = ParseOwned(o->Object);
      bool valid = parsed && parsed->Kind == o->Kind;
      if (valid && parsed->Kind == "github" && !o->GetName().empty()) {
        std::optional<OwnedObject> named = ParseOwned(o->GetName());
        if (named && named->Kind == "github" && named->Object == named->Name) {
          parsed->Name = named->Name;
        }
      }
      if (valid && taken.contains(o->Worker) && parsed->Kind == "topic") {
        if (o->ReadTo) {
          parsed->Floor = *o->ReadTo;
        } else {
          // Not read before: from the topic's present end, when this host holds the topic.
          std::vector<OwnedObject> one{*parsed};
          try {
            needs_.Follows->topicFloors(one);
            parsed->Floor = one[0].Floor;
          } catch (const std::exception&) {
            valid = false;
          }
        }
      }
      if (valid && taken.contains(o->Worker)) {
        const std::string shown = parsed->Name.empty() ? parsed->Object : parsed->Name;
        auto it = std::find_if(by_worker.begin(), by_worker.end(),
                               [&](const auto& w) { return w.first == o->Worker; });
        if (it == by_worker.end()) {
          by_worker.push_back({o->Worker, {shown}});
        } else {
          it->second.push_back(shown);
        }
        owned.push_back(Owned{std::move(*parsed), o->Worker, MillisOr(o->At, now)});
        continue;
      }
      back.push_back(fmt::format("{} (session {})", o->GetName().empty() ? o->Object : o->GetName(),
                                 o->Worker));
    }
    for (const auto& [worker, names] : by_worker) {
      std::string joined;
      for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
      owns.push_back(fmt::format("{} owns {}", worker, joined));
    }
    // Passed events.
    for (const auto& p : snap.GetPassed()) {
      if (!p || p->Item.empty() || (p->Kind != "card" && p->Kind != "message")) continue;
      const int64_t state = PassedState(p->State);
      const int64_t at = MillisOf(p->At);
      if (state == 0 || at == 0) continue;
      PassedRow row;
      row.item = p->Item;
      row.kind = p->Kind;
      row.version = p->Version;
      row.worker = p->Worker;
      row.object = p->Object;
      row.title = p->Title;
      row.text = Cut(p->Text, 4000);
      row.state = state;
      row.at = at;
      row.answered = p->Answered.value_or(false);
      if (p->Back) {
        const std::optional<int64_t> seq = Decimal(p->Version);
        if (p->Kind != "message" || !seq) continue;
        HandedBack b;
        b.worker = p->Worker;
        b.object = p->Object;
        b.seq = *seq;
        b.reason = Cut(p->Back->Reason, 500);
        b.at = MillisOf(p->Back->At);
        if (b.at == 0) b.at = row.at;
        b.automatic = p->Back->Auto.value_or(false);
        row.back = b;
        if (row.state == 1) row.state = 3;
        passed.push_back(std::move(row));
      } else if (taken.contains(p->Worker)) {
        passed.push_back(std::move(row));
      } else if (state == 1) {
        back.push_back(fmt::format("{}, kept for session {} and never given ({})",
                                   base::Quote(p->Title), p->Worker, p->Item));
      }
    }
    // Drafts, only onto a device that has none.
    bool has_draft = false;
    opt_.Store->Read([&](store::Tx& tx) { has_draft = dal::AnyDraft(tx); });
    if (!has_draft) {
      for (const auto& d : snap.GetDrafts()) {
        if (!d || base::TrimUnicodeSpace(d->Chat).empty() ||
            base::TrimUnicodeSpace(d->Body).empty()) {
          continue;
        }
        DraftRow row;
        row.Chat = d->Chat;
        row.Topic = d->Topic.value_or(0);
        row.Body = Cut(d->Body, 20000);
        row.Note = Cut(d->GetNote(), 500);
        row.ReplyWanted = d->ReplyWanted.value_or(false);
        row.At = MillisOr(d->At, now);
        // As a draft written now would start; unknown until settled when the place is not read.
        row.After = -1;
        if (std::optional<port::ReplyPlace> p = needs_.Drafts->place(row.Chat, row.Topic)) {
          std::tie(row.After, row.Request) = needs_.Drafts->baseline(*p);
        }
        drafts.push_back(std::move(row));
      }
    }
  }

  const std::string from = holds_some ? "" : needs_.Hosting->hostLabel(snap.GetDevice());
  opt_.Store->Commit([&](store::Tx& tx) {
    for (const HandedRow& h : handed) {
      dal::KeepHanded(tx, h);
    }
    for (const Follow& f : follows) dal::Follow(tx, f.session, f.started, f.since, f.status);
    // Each draft as a draft of its place is kept: the newest of a place, at most the newest
    // kMaxDrafts in all. This device had none, so what stands now is what was taken.
    for (const DraftRow& d : drafts) dal::PutDraft(tx, d);
    std::vector<std::string> drafts_told;
    if (!drafts.empty()) {
      for (const auto& [chat, topic] : dal::DraftPlaces(tx)) {
        drafts_told.push_back(Prompts().Text("taken over draft", prompt::Value(prompt::Value::Map{
                                                                     {"Chat", chat},
                                                                     {"Topic", topic},
                                                                 })));
      }
    }
    for (const Owned& o : owned) {
      dal::Moved(tx, o.object, o.worker, o.at);
    }
    PutPassed(tx, passed);
    if (!elsewhere.empty() || !following.empty() || !told_handed.empty() || !drafts_told.empty() ||
        !back.empty()) {
      const auto list = [](const std::vector<std::string>& v) {
        prompt::Value::List out;
        for (const std::string& s : v) out.emplace_back(s);
        return out;
      };
      TakenOver t;
      t.from = snap.GetDevice();
      t.mark = mark;
      t.text = Prompts().Text("taken over", prompt::Value(prompt::Value::Map{
                                                {"From", from},
                                                {"Handed", told_handed},
                                                {"Following", list(following)},
                                                {"Owns", list(owns)},
                                                {"Drafts", list(drafts_told)},
                                                {"Elsewhere", list(elsewhere)},
                                                {"Back", list(back)},
                                                {"LeftOut", snap.LeftOut.value_or(0)},
                                            }));
      dal::PutState(tx, kTakenOver, base::record_json::Encode(t));
    }
    dal::PutState(tx, kSeeded + account, mark);
  });
  moveMark();
}

bool HandedEntries::TellTakenOver(const std::string& session_id) {
  const std::string value = stateValue(kTakenOver);
  if (value.empty()) return false;
  std::optional<TakenOver> t;
  try {
    t = base::record_json::Decode<TakenOver>(value);
  } catch (const std::exception&) {
    t.reset();
  }
  const auto drop = [&] {
    try {
      opt_.Store->Commit([&](store::Tx& tx) { dal::DeleteStateIf(tx, kTakenOver, value); });
      moveMark();
    } catch (const std::exception&) {
      // told again next time: the turn's id keeps it from reaching the session twice
    }
  };
  if (!t) {
    drop();
    return false;
  }
  try {
    opt_.Sessions->SubmitHost("taken-over." + t->mark, session_id, "taken-over", t->from, t->text);
  } catch (const std::exception&) {
    return true;
  }
  drop();
  return true;
}

}  // namespace quav::secretary::service
