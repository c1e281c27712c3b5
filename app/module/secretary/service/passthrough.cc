// Pass-through to worker sessions: what was passed to a worker that owns its object waits in
// secretary_passed until the worker is at its prompt, is given to it as a host turn, and the
// secretary is told afterwards in one card what went to whom. A worker hands a topic message
// back to the secretary with a reason.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/dal/handed.h"
#include "app/module/secretary/dal/passed.h"
#include "app/module/secretary/dal/state.h"
#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/holds.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/kept_part.h"
#include "app/module/secretary/service/passing_part.h"
#include "app/module/secretary/service/prompts.h"
#include "app/module/secretary/service/receipts.h"
#include "app/module/secretary/service/topics.h"
#include "base/sha256.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/chat.h"
#include "server/api/model/session.h"
#include "server/api/model/webhook.h"
#include "server/pkg/adaptivecard/adaptivecard.h"

namespace quav::secretary::service {
namespace {

// Cards move through stored rows in separate steps, so each step can fail and be taken up again in
// a later round. passCards writes a row for each new event of an owned object's unread card,
// givePassed submits waiting rows to their workers and settles them as state 2 (given) or 3 (not
// given), and PassedCards turns settled rows into cards whose Ack records that they were told.
// markPassed marks the inbox items read on its own path, whatever became of the giving.
// HandBackMessage checks a passed message's row and writes a record beside it. The rounds share
// just the read count and the left-over flag under mu_; the rest is read from the store.
constexpr size_t kMaxBackReason = 500;
constexpr size_t kMaxTitle = 200;
constexpr size_t kMaxBody = 1200;
constexpr int kPassItems = 100;
// A row the secretary was told of is kept a week.
constexpr int64_t kToldKeptMs = 7 * 24 * 3600 * 1000LL;

// A copy of the row's fields, so that sessions are called after the store read has ended.
struct Waiting {
  std::string item, kind, version, worker, text;
};

// "pass." and 24 hex digits of the SHA-256 of item, version and worker.
std::string PassID(const Waiting& w) {
  // The id depends on the row alone, so a row submitted again after a failed settle carries the
  // same id. The newlines keep the parts apart: "a" with "bc" and "ab" with "c" hash differently.
  const std::string hex = base::Sha256Hex(w.item + "\n" + w.version + "\n" + w.worker);
  return "pass." + hex.substr(0, 24);
}

// The text becomes the row's stored reason and is shown in the secretary's card, so a fail::Error
// gives its Message() and others their what().
std::string MessageOf(const std::exception& e) {
  if (const auto* f = dynamic_cast<const fail::Error*>(&e)) return f->Message();
  return e.what();
}

// Marks the one item read.
api::MarkInboxRequest ReadMark(const std::string& item) {
  api::MarkInboxRequest req;
  req.Ids = std::vector<std::string>{item};
  req.State = api::InboxState::READ;
  return req;
}

// What the read gives; its type's empty value without a store.
template <class T, class F>
T ReadOr(store::Store* st, F&& read) {
  // T needs a default value: false or "" here, which callers take as "not passed" or "nothing
  // known". An exception from the read goes on to the caller.
  T out{};
  if (st == nullptr) return out;
  st->Read([&](store::Tx& tx) { out = read(tx); });
  return out;
}

// The whole text must be a number that fits: "12" gives 12, while "", "12a" and a time stamp such
// as "2024-05-01" give nothing. This is how numeric object versions are told from UpdatedAt
// strings.
std::optional<int64_t> Decimal(std::string_view text) {
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return n;
}

}  // namespace

// An item with an object and a version gives a decimal such as "12"; others give UpdatedAt. Only
// the first form may be compared by size, the second just for equality.
std::string ItemVersion(const api::InboxItem& item) {
  if (!item.GetObject().empty() && item.Version) return std::to_string(*item.Version);
  return item.UpdatedAt;
}

// Orders events by the time at their source. An event without a readable time takes the latest
// time met so far in version order. With versions 1, 2, 3 and times 100, none, 50, they count as
// 100, 100, 50 and come out as 3, 1, 2.
std::vector<std::shared_ptr<api::ObjectEvent>> BySourceTime(
    std::vector<std::shared_ptr<api::ObjectEvent>> events) {
  // Nulls go first, because the comparison below dereferences both sides.
  std::erase(events, nullptr);
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a->Version < b->Version; });
  std::vector<std::pair<int64_t, std::shared_ptr<api::ObjectEvent>>> timed;
  int64_t latest = 0;
  bool any = false;
  for (auto& e : events) {
    int64_t t = latest;
    if (e->ObjectAt) {
      const base::Time parsed = hostcontract::ParseTimestamp(*e->ObjectAt);
      if (parsed != base::Time{}) {
        t = base::UnixMilli(parsed);
        // The first readable time replaces the starting 0 even when it is below it; after that the
        // latest time can only grow.
        latest = any ? std::max(latest, t) : t;
        any = true;
      }
    }
    timed.emplace_back(t, std::move(e));
  }
  // The stable sort keeps version order among equal times, so an untimed event stays behind the
  // one whose time it borrowed.
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::shared_ptr<api::ObjectEvent>> out;
  for (auto& [t, e] : timed) out.push_back(std::move(e));
  return out;
}

HookWords HookWordsOf(const api::InboxItem& item) {
  HookWords w;
  w.Title = item.Title;
  w.Text = adaptivecard::Text(item.GetAdaptiveCard());
  w.Hooked = item.HookFacts != nullptr;
  if (w.Hooked) w.Link = item.HookFacts->GetURL();
  return w;
}

// Gives at most one event, the item as it stands now. With an object at version 5, after "3" gives
// event "5", while after "5" or "7" gives none. Without an object only an equal string stops it.
// An item without hook facts gives none.
std::vector<ItemEvent> ItemEvents(const api::InboxItem& item, const std::string& after) {
  HookWords w = HookWordsOf(item);
  if (!w.Hooked) return {};
  const std::string version = ItemVersion(item);
  if (after == version) return {};
  const std::optional<int64_t> a = Decimal(after);
  if (a && !item.GetObject().empty() && item.Version && *a >= *item.Version) return {};
  return {ItemEvent{version, std::move(w.Title), std::move(w.Text), std::move(w.Link)}};
}

void Passing::passCards(bool full) {
  if (opt_.Records == nullptr || opt_.Store == nullptr) return;
  bool run = false;
  {
    std::lock_guard lock(mu_);
    // The flag is taken and cleared before the work, so a failure during this pass can set it
    // again for the next call. The read count starts anew with each call.
    run = full || passLeft_;
    passLeft_ = false;
    objectReads_ = 0;
  }
  bool here = false;
  if (run) {
    try {
      // An error counts as not hosting: no card is passed in this call, but markPassed below still
      // runs.
      here = needs_.Hosting->inboxHost().second;
    } catch (const std::exception&) {
      here = false;
    }
  }
  if (here) {
    std::vector<std::shared_ptr<api::InboxItem>> items;
    try {
      api::ListInboxRequest req;
      req.State = api::InboxState::UNREAD;
      req.Limit = kPassItems;
      items = opt_.Records->ListInbox(req).GetItems();
    } catch (const std::exception&) {
      items.clear();  // passed at the next full round
    }
    std::erase(items, nullptr);
    // Lower versions go first, because passCard compares an item with the greatest version passed
    // for its object. If version 9 went before version 5 of the same object, 5 would count as
    // passed and be marked read. Items without a version count as 0.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return a->Version.value_or(0) < b->Version.value_or(0);
    });
    for (const auto& item : items) {
      needs_.Follows->learnRepo(*item);
      // Caught per item, so one failing card does not keep the later ones from their workers.
      try {
        passCard(*item);
      } catch (const std::exception& e) {
        opt_.Log.Warn("secretary: an inbox card was not passed to its worker",
                      {{"item", item->ID}, {"error", e.what()}});
      }
    }
  }
  markPassed();
}

// Finds the owner, works out the version to continue from, reads the events after it and stores
// them as rows. Nothing is sent to the worker here; givePassed does that. Where it returns for
// want of an object or an owner, the item stays unread.
void Passing::passCard(const api::InboxItem& item) {
  const std::optional<CardObject> card = CardObjectOf(item);
  if (!card) return;
  const std::optional<std::pair<std::string, std::string>> owner =
      needs_.Follows->cardOwner(card->Object, card->Name);
  if (!owner) return;
  if (decidedItem(item)) return;  // the hand-over rules gave it to the secretary
  const std::string& worker = owner->first;
  const std::string& key = owner->second;
  std::string after;
  if (!card->Object.empty()) {
    // Progress is kept per object, not per item, since several items can be about one object. With
    // 8 passed, an item at 8 is only marked read, and one at 10 continues after "8".
    int64_t upto = objectPassed(card->Object);
    if (upto > 0 && upto >= item.Version.value_or(0)) {
      // Passed already, through this item or another of the same object.
      markRead(item.ID);
      return;
    }
    // Events up to the version already decided on are skipped too: passed up to 4 and decided at
    // 6, an item at 9 continues after "6". A decided value that is not a number counts as 0.
    upto = std::max(upto, Decimal(decidedAt(item.ID)).value_or(0));
    if (upto > 0) after = std::to_string(upto);
  } else {
    // Without an object there is no common version count, so the item's own last passed version is
    // used.
    after = lastPassed(item.ID);
  }
  std::vector<ItemEvent> events;
  try {
    events = events_(item, after);
  } catch (const std::exception&) {
    std::lock_guard lock(mu_);
    // Makes the next passCards call run even when it is not a full round.
    passLeft_ = true;
    return;
  }
  // Drops versions that already have a row under this item, which the starting version alone may
  // not rule out.
  std::erase_if(events, [&](const ItemEvent& e) { return passed(item.ID, e.Version); });
  if (events.empty()) return;
  // Asked only once there is something to pass, and before any row is written, so no row is made
  // for a worker that is gone.
  if (!needs_.Follows->workerGone(worker).empty()) {
    needs_.Follows->disown(worker);  // the item stays unread, for the secretary
    return;
  }
  const int64_t now = base::UnixMilli(now_->Now());
  const std::string shown = card->Name.empty() ? key : card->Name;
  try {
    // All events of the item go into one commit, so a failure does not leave some of them queued
    // and the rest lost behind a higher passed version.
    opt_.Store->Commit([&](store::Tx& tx) {
      dal::DropTold(tx, now - kToldKeptMs);
      for (const ItemEvent& e : events) {
        std::string title(base::TrimUnicodeSpace(e.Title));
        if (title.empty()) title = item.Title;
        const std::string body(base::TrimUnicodeSpace(e.Text));
        const prompt::Value values(prompt::Value::Map{
            {"Object", shown},
            {"Title", CutBody(title, kMaxTitle)},
            {"Body", CutBody(body, kMaxBody)},
            {"Link", e.Link},
        });
        // The prompt text is rendered now and stored, so givePassed needs neither the inbox item
        // nor its card again.
        dal::AddPassed(tx, dal::PassedRow{.Item = item.ID,
                                          .Kind = "card",
                                          .Version = e.Version,
                                          .Worker = worker,
                                          .Object = key,
                                          .Title = CutBody(title, kMaxTitle),
                                          .Text = Prompts().Text("card event", values),
                                          .At = now});
      }
    });
    moveMark();
  } catch (const std::exception&) {
    // Nothing was passed: the worker keeps the object, and the next round passes it again.
    std::lock_guard lock(mu_);
    passLeft_ = true;
    return;
  }
  // Only once the closing event is on its way does the worker let go of the object.
  if (item.HookFacts && OwnershipEnders().contains(item.HookFacts->Event)) {
    // The test above looks at the item's own event, not at the earlier events read along with it.
    needs_.Follows->letGoClosed(worker, key);
  }
}

bool Passing::passed(const std::string& item, const std::string& version) {
  return ReadOr<bool>(opt_.Store, [&](store::Tx& tx) { return dal::Passed(tx, item, version); });
}

std::string Passing::lastPassed(const std::string& item) {
  return ReadOr<std::string>(opt_.Store, [&](store::Tx& tx) { return dal::LastPassed(tx, item); });
}

std::string Passing::decidedAt(const std::string& item) {
  return ReadOr<std::string>(opt_.Store, [&](store::Tx& tx) { return dal::DecidedSeen(tx, item); });
}

bool Passing::decidedItem(const api::InboxItem& item) {
  // The decision holds for the state it was made on: decided at "6", the item is held at version 6
  // but can be passed once it reaches 7. The stored value may be either form of version, so both
  // are compared.
  const std::string seen = decidedAt(item.ID);
  return !seen.empty() && (seen == ItemVersion(item) || seen == item.UpdatedAt);
}

// An item counts as passed by its own row under either form of version, or because its object was
// passed at least as far through another item. Version 0 or none does not count for the latter.
bool Passing::passedItem(const api::InboxItem& item) {
  if (passed(item.ID, ItemVersion(item)) || passed(item.ID, item.UpdatedAt)) return true;
  const std::optional<CardObject> card = CardObjectOf(item);
  const int64_t version = item.Version.value_or(0);
  return card && !card->Object.empty() && version > 0 && objectPassed(card->Object) >= version;
}

// A failure is only logged. The item stays unread, and the next pass finds its object already
// passed and comes here again.
void Passing::markRead(const std::string& item) {
  try {
    opt_.Records->MarkInbox(ReadMark(item));
  } catch (const std::exception& e) {
    opt_.Log.Debug("secretary: a passed item was not marked read",
                   {{"item", item}, {"error", e.what()}});
  }
}

int64_t Passing::objectPassed(const std::string& object) {
  int64_t best = 0;
  if (opt_.Store == nullptr || object.empty()) return best;
  opt_.Store->Read([&](store::Tx& tx) {
    for (const std::string& version : dal::CardVersions(tx, object)) {
      // Compared as numbers, since as text "9" would be greater than "10". Versions that are not
      // numbers are passed over.
      if (std::optional<int64_t> v = Decimal(version)) best = std::max(best, *v);
    }
  });
  return best;
}

std::vector<ItemEvent> Passing::readEvents(const api::InboxItem& item, const std::string& after) {
  const std::optional<int64_t> a = Decimal(after);
  const int64_t v = item.Version.value_or(0);
  // The object's event list is read only when more than one version is new. After 7, an item at 8
  // carries the one new event itself; an item at 10 needs 8, 9 and 10 from the list.
  if (item.GetObject().empty() || !item.Version || !a || *a <= 0 || v <= *a + 1 ||
      opt_.Objects == nullptr) {
    return ItemEvents(item, after);
  }
  {
    std::lock_guard lock(mu_);
    // Bounds the objects read in one pass, not the pages. The throw reaches passCard, which sets
    // passLeft_; the lock is released on the way, as passCard takes the same mutex.
    if (objectReads_ >= kObjectReads) {
      throw base::Error("secretary: the object's events are read at a later look");
    }
    ++objectReads_;
  }
  std::vector<std::shared_ptr<api::ObjectEvent>> taken;
  std::string title;
  // last is the greatest version taken, seen the greatest met and the cursor for the next page.
  // Both start at the version passed last.
  int64_t last = *a, seen = *a;
  bool reached_end = false;
  for (int page = 0; page < kEventPages && seen < v; ++page) {
    api::ListObjectEventsRequest req;
    req.Object = item.GetObject();
    req.After = seen;
    req.Limit = kEventPage;
    api::ListObjectEventsResult got;
    try {
      got = opt_.Objects->ListObjectEvents(req);
    } catch (const fail::Error& e) {
      // With no event list to read, the item's own state is passed instead. Other errors are
      // thrown on, dropping the pages already taken, so that the whole range is read again later
      // and no gap is passed.
      if (e.Code() == api::Code::NOT_FOUND) return ItemEvents(item, std::to_string(*a));
      opt_.Log.Warn(
          "secretary: an owned object's events could not be read; read again at a later look",
          {{"object", item.GetObject()}, {"error", e.what()}});
      throw;
    } catch (const std::exception& e) {
      opt_.Log.Warn(
          "secretary: an owned object's events could not be read; read again at a later look",
          {{"object", item.GetObject()}, {"error", e.what()}});
      throw;
    }
    title = got.Title;
    for (const auto& e : got.GetItems()) {
      if (!e) continue;
      seen = std::max(seen, e->Version);
      // Takes versions above the last one taken and up to the item's own, which also drops
      // repeats. Newer events wait until the item itself shows a higher version.
      if (e->Version > last && e->Version <= v) {
        taken.push_back(e);
        last = e->Version;
      }
    }
    if (!got.More || got.GetItems().empty()) {
      reached_end = true;
      break;
    }
  }
  std::vector<ItemEvent> out;
  for (const auto& e : BySourceTime(taken)) {
    ItemEvent ev;
    ev.Version = std::to_string(e->Version);
    const std::string event = e->Facts ? e->Facts->Event : "";
    // The event at the item's own version has the item's title; earlier ones get the object's
    // title with the event's name after it, or the title alone when there is no name.
    ev.Title = e->Version == v ? item.Title : event.empty() ? title : title + " \u00b7 " + event;
    ev.Text = adaptivecard::Text(e->AdaptiveCard);
    ev.Link = e->Facts ? e->Facts->GetURL() : "";
    out.push_back(std::move(ev));
  }
  // The list did not reach the item's version, so the item's own state is added last. After 3,
  // with 4 to 6 taken and the item at 9, the result ends with 9. The warning is kept for reads
  // that stopped before the end of the list.
  if (last < v) {
    if (!reached_end) {
      opt_.Log.Warn("secretary: an owned object's events past the read's bound are left out",
                    {{"object", item.GetObject()},
                     {"after", std::to_string(seen)},
                     {"version", std::to_string(v)}});
    }
    std::vector<ItemEvent> rest = ItemEvents(item, std::to_string(last));
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

// Decides whether a failed submit leaves the row waiting or settles it as not given. The two
// reason keys are enough by themselves; other errors must have input effect 1 and be unavailable,
// or a failed precondition that names no field. An exception that is not a fail::Error gives
// false.
bool PassLater(const std::exception& e) {
  const auto* f = dynamic_cast<const fail::Error*>(&e);
  if (f == nullptr) return false;
  const std::string key = f->Reason() ? f->Reason()->Key : "";
  if (key == "session.agent_not_at_prompt" || key == "session.message_being_sent") return true;
  if (f->InputEffect() != 1) return false;
  return f->Code() == api::Code::UNAVAILABLE ||
         (f->Code() == api::Code::FAILED_PRECONDITION && f->Field().empty());
}

void Passing::settlePass(int64_t state, const std::string& why, const std::string& item,
                         const std::string& version, const std::string& worker) {
  if (state == 3) {
    opt_.Log.Warn("secretary: a card or a topic message was not passed to its worker",
                  {{"item", item}, {"session", worker}, {"reason", why}});
  }
  try {
    // If this commit fails the row still waits, and a later givePassed takes it up again under the
    // same PassID.
    opt_.Store->Commit([&](store::Tx& tx) {
      dal::SettlePassed(tx, item, version, state, why, base::UnixMilli(now_->Now()));
    });
    moveMark();
  } catch (const std::exception&) {
    // settled in a later round
  }
}

void Passing::givePassed() {
  if (opt_.Store == nullptr || opt_.Sessions == nullptr) return;
  std::vector<Waiting> rows;
  try {
    // Rows are copied out first, because the session calls below are made outside the store read.
    opt_.Store->Read([&](store::Tx& tx) {
      for (const dal::PassedRow& p : dal::WaitingPasses(tx)) {
        rows.push_back(Waiting{p.Item, p.Kind, p.Version, p.Worker, p.Text});
      }
    });
  } catch (const std::exception&) {
    return;
  }
  // A worker is given its rows in the order they were made: once one of them waits, the rest of
  // that worker's wait behind it, even when the worker comes to its prompt meanwhile.
  std::set<std::string> waiting;
  for (const Waiting& w : rows) {
    if (waiting.contains(w.worker)) continue;
    const std::string id = PassID(w);
    bool at_prompt = false;
    try {
      at_prompt = opt_.Sessions->AtPrompt(w.worker);
    } catch (const std::exception&) {
      // An error counts as not at the prompt, so the row goes on to the checks below.
      at_prompt = false;
    }
    if (at_prompt) {
      try {
        opt_.Sessions->SubmitHost(id, w.worker, w.kind == "card" ? "card" : "chat-message", w.item,
                                  w.text);
      } catch (const std::exception& e) {
        if (PassLater(e)) {
          // Holds back this worker's later rows to keep their order. A row settled as not given
          // does not hold them back, so the next one is still tried in this round.
          waiting.insert(w.worker);
        } else {
          settlePass(3, MessageOf(e), w.item, w.version, w.worker);
        }
        continue;
      }
      settlePass(2, "", w.item, w.version, w.worker);
      continue;
    }
    // The worker is not added to waiting here, so its other rows in this round come to the same
    // check and need not wait for a later one.
    if (const std::string why = needs_.Follows->workerGone(w.worker); !why.empty()) {
      settlePass(3, why, w.item, w.version, w.worker);
      needs_.Follows->disown(w.worker);
      continue;
    }
    // Added before the session is looked up, so that an error below still keeps the order, and a
    // worker is opened at most once in a round.
    waiting.insert(w.worker);
    std::shared_ptr<api::SessionSummary> s;
    try {
      s = opt_.Sessions->Get(w.worker);
    } catch (const std::exception&) {
      continue;
    }
    if (!s) continue;
    if (s->Runtime && s->Runtime->State != api::RuntimeState::EXITED &&
        s->Runtime->State != api::RuntimeState::FAILED) {
      continue;  // on its way to its prompt
    }
    try {
      // The id joins the row's id with the runtime's, if there is one. Repeated rounds over the
      // same ended runtime use one id, and a new runtime that ends gives a new one.
      opt_.Sessions->Open(id + ".open" + (s->Runtime ? "." + s->Runtime->ID : ""), w.worker);
    } catch (const std::exception&) {
      // given at its prompt in a later round, or opened again
    }
  }
}

// The inbox is marked first and the store second. If the second step fails, the item is merely
// marked read again in a later round; the other order could leave it unread for good.
void Passing::markPassed() {
  if (opt_.Store == nullptr || opt_.Records == nullptr) return;
  std::vector<std::string> items;
  try {
    opt_.Store->Read([&](store::Tx& tx) { items = dal::UnmarkedCards(tx); });
  } catch (const std::exception&) {
    return;
  }
  for (const std::string& item : items) {
    try {
      opt_.Records->MarkInbox(ReadMark(item));
    } catch (const fail::Error& e) {
      // An item no longer in the inbox has nothing left to mark, so it is recorded as done instead
      // of being tried in each round.
      if (e.Code() != api::Code::NOT_FOUND) continue;
    } catch (const std::exception&) {
      continue;
    }
    try {
      opt_.Store->Commit([&](store::Tx& tx) { dal::MarkCard(tx, item); });
    } catch (const std::exception&) {
      // marked again in a later round
    }
  }
}

std::string Passing::workerName(const std::string& worker) {
  if (opt_.Sessions == nullptr) return "";
  std::string name;
  try {
    std::shared_ptr<api::SessionSummary> s = opt_.Sessions->Get(worker);
    if (s && s->Session) name = s->Session->Title;
  } catch (const std::exception&) {
    return "";
  }
  return needs_.Names->keptOf(worker).kept ? "" : name;
}

// Reading does not change the rows: the same cards come back on each call until their Ack has been
// committed.
std::vector<Card> Passing::PassedCards() {
  std::vector<Card> out;
  if (opt_.Store == nullptr) return out;
  struct Settled {
    std::string item, kind, version, worker, object, title, why;
    int64_t state = 0;
  };
  std::vector<Settled> rows;
  std::map<std::string, std::string> names;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      for (const dal::SettledPass& p : dal::SettledUntold(tx)) {
        rows.push_back(
            Settled{p.Item, p.Kind, p.Version, p.Worker, p.Object, p.Title, p.Why, p.State});
      }
    });
  } catch (const std::exception&) {
    return out;
  }
  for (const Settled& r : rows) {
    const std::string name = workerName(r.worker);
    const prompt::Value values(prompt::Value::Map{
        {"Item", r.item},
        {"Message", r.kind == "message"},
        {"Object", r.object},
        {"Title", r.title},
        {"Worker", r.worker},
        {"Name", name},
        {"Given", r.state == 2},
        {"Why", r.why},
    });
    Card c;
    c.Kind = "passed";
    c.Ref = r.item;
    // The state is part of the card's version: version 12 given is "12.2", not given "12.3".
    c.Version = r.version + "." + std::to_string(r.state);
    c.Title = Prompts().Text("passed title", values);
    c.Body = Prompts().Text("passed card", values);
    // Runs after this method has returned, so the row's fields are captured by value. It also
    // holds this, so the Passing must outlive the card.
    c.Ack = [this, item = r.item, version = r.version, state = r.state] {
      try {
        opt_.Store->Commit([&](store::Tx& tx) { dal::TellPassed(tx, item, version, state); });
        moveMark();
      } catch (const std::exception&) {
        // told again in a later batch
      }
    };
    out.push_back(std::move(c));
  }
  return out;
}

api::HandBackMessageResult Passing::HandBackMessage(const api::HandBackMessageRequest& req) {
  return writes_.coordinatedWrite<api::HandBackMessageResult>(
      req.WriteMeta, req, [&](const std::string& id, const Payload& payload) {
        hostcontract::CheckID("session_id", req.SessionID);
        hostcontract::CheckID("chat", req.Chat);
        const std::string reason(base::TrimUnicodeSpace(req.Reason));
        // Counted in runes after trimming, so the limit is 500 characters and not bytes, and a
        // reason of spaces alone counts 0 and is refused.
        const size_t n = base::RuneCount(reason);
        if (n < 1 || n > kMaxBackReason) {
          throw fail::SecretaryHandBackReason(static_cast<int64_t>(kMaxBackReason));
        }
        // These strings must match the ones the message's row was stored under. Chat "c1" and
        // number 42 give item "chat:c1:42" and version "42", and below the key
        // "back:chat:c1:42@42".
        const std::string item = "chat:" + req.Chat + ":" + std::to_string(req.Seq);
        const std::string version = std::to_string(req.Seq);
        const base::Time now = now_->Now();
        api::HandBackMessageResult out =
            writes_.Written<api::HandBackMessageResult>(id, payload, [&](store::Tx& tx) {
              const std::optional<std::pair<std::string, std::string>> passed =
                  dal::PassedMessage(tx, item, version);
              // Only the worker the message was passed to may hand it back; a missing row and
              // another session get the same error. This is read in the same transaction that
              // writes the record.
              if (!passed || passed->first != req.SessionID) {
                throw fail::SecretaryHandBackNotPassed(req.Seq, req.Chat, req.SessionID);
              }
              const auto& [worker, object] = *passed;
              const std::string key = "back:" + item + "@" + version;
              // A message can be handed back once. The key has no worker or reason in it, so a
              // second request with another reason is refused too.
              if (dal::HasState(tx, key)) throw fail::SecretaryHandBackAlready(req.Seq, req.Chat);
              HandedBack b;
              b.worker = worker;
              b.object = object;
              b.seq = req.Seq;
              b.reason = reason;
              b.at = base::UnixMilli(now);
              dal::PutState(tx, key, base::record_json::Encode(b));
              api::HandBackMessageResult r;
              r.Receipt = hostcontract::Receipt(id, std::nullopt, now);
              return r;
            });
        // Comes after the write, so that whoever is woken can already find the record.
        signalWake();
        return out;
      });
}

}  // namespace quav::secretary::service
