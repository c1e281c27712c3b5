// What is handed to the secretary: an inbox item of the account or a session on this host. An
// entry waits QUEUED until a batch turn gives it, is then WITH the secretary, and settles once:
// RETURNED with a note, TAKEN back by the person, or TAKEN when it ended by itself.
#include "app/module/secretary/service/handed.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/dal/followed.h"
#include "app/module/secretary/dal/handed.h"
#include "app/module/secretary/dal/state.h"
#include "app/module/secretary/service/drafts_part.h"
#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/handed_part.h"
#include "app/module/secretary/service/holds.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/kept_part.h"
#include "app/module/secretary/service/passing_part.h"
#include "app/module/secretary/service/passthrough.h"
#include "app/module/secretary/service/prompts.h"
#include "app/module/secretary/service/receipts.h"
#include "base/quote.h"
#include "base/record_json.h"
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

constexpr int kInboxPage = 100;
// A walk of one inbox listing gives up beyond this many pages, so at kInboxPage items each it
// covers up to 5000 items.
constexpr int kOpenPages = 50;
// Prefixes of state keys, each followed by an entry's ref. The first holds the JSON record of an
// end still to be told, the second the handedAt of the handing that ended. They part at the sixth
// character, so a scan for the first does not pick up the second.
constexpr char kEnded[] = "ended:";
constexpr char kEndedByItself[] = "ended-by-itself:";

// Judges by the prefix alone; whether such a session exists is found out later, in describe.
bool IsSession(std::string_view ref) { return ref.size() >= 3 && ref.substr(0, 3) == "se_"; }

std::string Lower(std::string s) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "needs you" for NEEDS_YOU.
std::string StatusWords(api::SessionStatus st) {
  std::string name(api::String(st));
  // The fallback is lowered with the rest, so a status without a name reads as unset in angle
  // brackets.
  if (name.empty()) name = "<UNSET>";
  std::replace(name.begin(), name.end(), '_', ' ');
  return Lower(name);
}

bool HasReason(const api::InboxItem& it, api::InboxReason want) {
  const auto& rs = it.GetReasons();
  return std::find(rs.begin(), rs.end(), want) != rs.end();
}

// The record kept for an entry that ended by itself while the secretary had it.
struct Ended {
  // why is one of the words settleHanded picks: archived, deleted or done. session is left out of
  // the JSON when the entry has none.
  std::string title, session, why;
  // When the entry ended, in Unix milliseconds; it also becomes the version of the card that tells
  // of it.
  int64_t at = 0;
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"title", &Ended::title},
      base::record_json::Member{"session", &Ended::session, base::record_json::kOmitEmpty},
      base::record_json::Member{"why", &Ended::why}, base::record_json::Member{"at", &Ended::at}};
};

// A record that does not decode reads as none, so one bad value does not keep EndedCards from
// giving the others.
std::optional<Ended> ReadEnded(std::string_view text) {
  try {
    return base::record_json::Decode<Ended>(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Turns a stored row into the API form. An empty note or session and a settledAt of 0 mean "none"
// in the row and leave the optional field unset.
std::shared_ptr<api::Handed> PackHanded(const HandedRow& h) {
  auto out = std::make_shared<api::Handed>();
  out->Ref = h.ref;
  out->Kind = h.kind;
  out->Title = h.title;
  out->State = static_cast<api::HandedState>(h.state);
  out->HandedAt = hostcontract::Timestamp(base::FromUnixMilli(h.handedAt));
  if (!h.note.empty()) out->Note = h.note;
  if (h.settledAt != 0) out->SettledAt = hostcontract::Timestamp(base::FromUnixMilli(h.settledAt));
  if (!h.session.empty()) out->Session = h.session;
  return out;
}

// Maps each session with held requests to the inbox item that carries them. With fresh set it asks
// the inbox again, otherwise it gives the last answer. It is empty when there are no records, or
// when this host is not the inbox's host or that cannot be told.
std::map<std::string, std::string> HandedEntries::heldItems(bool fresh) {
  if (opt_.Records == nullptr) return {};
  try {
    if (!needs_.Hosting->inboxHost().second) return {};
  } catch (const std::exception&) {
    return {};
  }
  if (fresh) {
    // Filled aside and swapped in once both listings are read, so a failure in the second does not
    // leave held_ half replaced. mu_ is taken after the inbox calls, not across them.
    std::map<std::string, std::string> found;
    try {
      for (const bool snoozed : {false, true}) {
        api::ListInboxRequest req;
        req.Limit = kInboxPage;
        if (snoozed) req.State = api::InboxState::SNOOZED;
        const api::ListInboxResult page = opt_.Records->ListInbox(req);
        for (const auto& it : page.GetItems()) {
          if (!it || it->GetSession().empty() || it->State == api::InboxState::DONE) continue;
          // A session met twice keeps the item read last, so one from the snoozed listing wins.
          if (HasReason(*it, api::InboxReason::HELD_REQUEST)) found[it->GetSession()] = it->ID;
        }
      }
      std::lock_guard lock(mu_);
      held_ = std::move(found);
    } catch (const std::exception&) {
      // held stays as it was
    }
  }
  std::lock_guard lock(mu_);
  return held_;
}

// Gives one line for each event of the object that the secretary has not been told of, up to the
// item's own version. A failed read gives no lines, so the entry is still described without them.
std::vector<std::string> HandedEntries::seenEvents(const api::InboxItem& item,
                                                   const std::string& object, int64_t seen,
                                                   bool& more) {
  more = false;
  // Events count as known up to the higher of what the entry's row has seen and what passing has
  // recorded. With seen 4, passed 6 and item version 9, the floor is 6 and events 7 to 9 are kept.
  const int64_t floor = std::max(seen, needs_.Passing->objectPassed(object));
  const int64_t v = item.Version.value_or(0);
  // Nothing is listed without a known floor, or when at most one version lies above it: floor 6
  // with version 7 gives none, with version 8 it goes on.
  if (floor <= 0 || floor + 1 >= v || opt_.Objects == nullptr) return {};
  api::ListObjectEventsResult got;
  try {
    api::ListObjectEventsRequest req;
    req.Object = object;
    req.After = floor;
    req.Limit = kEventPage;
    got = opt_.Objects->ListObjectEvents(req);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<std::shared_ptr<api::ObjectEvent>> kept;
  for (const auto& e : got.GetItems()) {
    // Events past the item's version are dropped because the card's acknowledgement records that
    // version as seen; a later event stays above it and can be listed another time.
    if (e && e->Version > floor && e->Version <= v) kept.push_back(e);
  }
  kept = BySourceTime(std::move(kept));
  std::vector<std::string> out;
  for (size_t i = 0; i < kept.size(); ++i) {
    std::string text;
    std::istringstream words(adaptivecard::Text(kept[i]->AdaptiveCard));
    // Splitting on white space and joining with single spaces puts the event's text on one line.
    for (std::string w; words >> w;) text += (text.empty() ? "" : " ") + w;
    // The last five events get up to 1200 characters and earlier ones 80. Of eight events, indexes
    // 0 to 2 are short and 3 to 7 long.
    const size_t bound = i + 5 >= kept.size() ? 1200 : 80;
    // The cut is one less than the bound, which leaves room for the ellipsis.
    if (base::RuneCount(text) > bound) text = Cut(text, bound - 1) + "\u2026";
    out.push_back(Prompts().Text(
        "object event", prompt::Value(prompt::Value::Map{
                            {"Version", kept[i]->Version},
                            {"Event", kept[i]->Facts ? kept[i]->Facts->Event : std::string()},
                            {"Text", text},
                        })));
  }
  more = got.More;
  return out;
}

// Finds the title and turn text for a ref, which is a session, an inbox item of held requests, a
// chat or another inbox item. It throws a typed error when the ref is not found or is the
// secretary's own conversation. Hand passes events as false because it uses only the kind, title
// and session.
EntryWords HandedEntries::describe(const std::string& ref, bool events) {
  if (IsSession(ref)) {
    std::shared_ptr<api::SessionSummary> s;
    try {
      if (opt_.Sessions != nullptr) s = opt_.Sessions->Get(ref);
    } catch (const std::exception&) {
      s = nullptr;
    }
    // A failed lookup and a missing session end in the same refusal here, since the catch above
    // turns the failure into null.
    if (!s || !s->Session) throw fail::SecretaryNoSessionHost(ref);
    if (s->Session->GetPurpose() == kPurpose) throw fail::SecretaryOwnConversation();
    const std::string name = s->Session->Title.empty() ? s->Session->Harness : s->Session->Title;
    const std::string status = StatusWords(s->Status);
    const KeptOut k = needs_.Names->keptOf(s->Session->ID);
    EntryWords w;
    w.kind = "session";
    // A session kept out of memory goes by its id and organisation only.
    w.title = k.kept ? k.name(s->Session->ID, "") + " (" + status + ")"
                     : "session " + base::Quote(name) + " (" + status + ")";
    w.turn = Prompts().Text("handed session", prompt::Value(prompt::Value::Map{
                                                  {"Name", name},
                                                  {"Harness", s->Session->Harness},
                                                  {"Workdir", s->Session->GetWorkdir()},
                                                  {"Status", status},
                                                  {"ID", s->Session->ID},
                                                  {"Ref", ref},
                                                  {"Kept", k.kept},
                                                  {"Org", k.org},
                                                  {"Unknown", k.unknown},
                                              }));
    w.session = s->Session->ID;
    return w;
  }
  if (opt_.Records == nullptr) throw fail::SecretaryNotSessionNoInbox(ref);
  std::shared_ptr<api::InboxItem> item;
  // The snoozed listing is asked only when the first one did not hold the ref.
  for (const bool snoozed : {false, true}) {
    api::ListInboxRequest req;
    req.Limit = kInboxPage;
    if (snoozed) req.State = api::InboxState::SNOOZED;
    const api::ListInboxResult page = opt_.Records->ListInbox(req);
    for (const auto& it : page.GetItems()) {
      if (it && it->ID == ref) {
        item = it;
        break;
      }
    }
    if (item) break;
  }
  if (!item) throw fail::SecretaryNoInboxItemSession(ref);
  EntryWords w;
  w.kind = "inbox";
  // An item of held requests is described by its session, and w.session is set so that Hand can
  // recognise the same session handed under another ref.
  if (!item->GetSession().empty() && HasReason(*item, api::InboxReason::HELD_REQUEST)) {
    const std::string& sid = item->GetSession();
    std::shared_ptr<api::SessionSummary> s;
    try {
      if (opt_.Sessions != nullptr) s = opt_.Sessions->Get(sid);
    } catch (const std::exception&) {
      // Unlike a session named directly, a session that cannot be read is no refusal here: the
      // item alone is enough, with its title as the name and the status, harness and workdir
      // empty.
      s = nullptr;
    }
    if (s && s->Session && s->Session->GetPurpose() == kPurpose) {
      throw fail::SecretaryOwnConversation();
    }
    // A title that only repeats the session id counts as no name.
    std::string name = item->Title == sid ? "" : item->Title;
    std::string status, harness, workdir;
    if (s && s->Session) {
      name = s->Session->Title.empty() ? s->Session->Harness : s->Session->Title;
      status = StatusWords(s->Status);
      harness = s->Session->Harness;
      workdir = s->Session->GetWorkdir();
    }
    const KeptOut k = needs_.Names->keptOf(sid);
    w.title =
        k.kept ? "requests of " + k.name(sid, "") : "requests of session " + base::Quote(name);
    w.turn = Prompts().Text("handed requests", prompt::Value(prompt::Value::Map{
                                                   {"Name", name},
                                                   {"Agent", item->GetWith()},
                                                   {"ID", sid},
                                                   {"Ref", ref},
                                                   {"Status", status},
                                                   {"Harness", harness},
                                                   {"Workdir", workdir},
                                                   {"Kept", k.kept},
                                                   {"Org", k.org},
                                                   {"Unknown", k.unknown},
                                               }));
    w.session = sid;
    return w;
  }
  prompt::Value::List why;
  for (api::InboxReason r : item->GetReasons()) {
    std::string name(api::String(r));
    why.emplace_back(Lower(name.empty() ? "<UNSET>" : name));
  }
  std::map<std::string, std::string> names;
  std::vector<std::string> ids;
  if (!item->GetWith().empty()) ids.push_back(item->GetWith());
  if (!item->LastActor.empty()) ids.push_back(item->LastActor);
  if (!ids.empty()) {
    try {
      names = opt_.Records->Usernames(ids);
    } catch (const std::exception&) {
      // names not known read as someone
    }
  }
  // An id without a known name, or with an empty one, reads as "someone", so a failed lookup of
  // names does not stop the description.
  const auto name_of = [&](const std::string& id) {
    auto it = names.find(id);
    return it != names.end() && !it->second.empty() ? it->second : std::string("someone");
  };
  // A chat returns before object and version are set, so acknowledging its card records no seen
  // version.
  if (!item->GetChat().empty()) {
    w.title = "chat with " + name_of(item->GetWith());
    w.turn = Prompts().Text("handed chat", prompt::Value(prompt::Value::Map{
                                               {"With", name_of(item->GetWith())},
                                               {"Chat", item->GetChat()},
                                               {"LastActor", name_of(item->LastActor)},
                                               {"Ref", ref},
                                           }));
    return w;
  }
  w.title = base::Quote(item->Title);
  // Only a GitHub object is carried on. For any other item w.object stays empty, which means no
  // event lines and no seen version recorded.
  if (std::optional<OwnedObject> obj = ParseOwned(item->GetObject());
      obj && obj->Kind == "github") {
    w.object = obj->Object;
  }
  w.version = item->Version.value_or(0);
  prompt::Value::List listed;
  if (events && !w.object.empty()) {
    // Without a row, or when the read fails, seen is 0 and seenEvents relies on what passing has
    // recorded for the object.
    int64_t seen = 0;
    try {
      opt_.Store->Read([&](store::Tx& tx) {
        if (std::optional<HandedRow> row = GetHanded(tx, ref)) seen = row->seen;
      });
    } catch (const std::exception&) {
      seen = 0;
    }
    bool more = false;
    for (std::string& line : seenEvents(*item, w.object, seen, more)) {
      listed.emplace_back(std::move(line));
    }
    // One more line tells the secretary that the list is not complete, and names the object.
    if (more) {
      listed.emplace_back(Prompts().Text("object events more",
                                         prompt::Value(prompt::Value::Map{{"Object", w.object}})));
    }
  }
  w.turn = Prompts().Text("handed entry", prompt::Value(prompt::Value::Map{
                                              {"Title", item->Title},
                                              {"Why", std::move(why)},
                                              {"LastActor", name_of(item->LastActor)},
                                              {"Ref", ref},
                                              {"Events", std::move(listed)},
                                          }));
  return w;
}

EntryWords HandedEntries::entryOf(const std::string& ref) { return describe(ref, true); }

// Puts a session or inbox item in the secretary's hands. Everything that asks the session service
// or the inbox happens before the write, so the transaction only touches the store. Handing
// something already active is not an error: the existing entry is the answer.
api::HandToSecretaryResult HandedEntries::Hand(const api::HandToSecretaryRequest& req) {
  hostcontract::CommandID(req.WriteMeta.get());
  std::string ref(base::TrimUnicodeSpace(req.Ref));
  hostcontract::CheckID("ref", ref);
  const StateNow st = state();
  if (st.State == api::SecretaryState::OFF) throw fail::SecretaryOffOnHost();
  if (st.State == api::SecretaryState::UNAVAILABLE || st.State == api::SecretaryState::ELSEWHERE) {
    throw fail::SecretaryNoSecretaryHost(st.Reason);
  }
  if (IsSession(ref)) {
    // A session with held requests is handed as the inbox item that carries them, so ref changes
    // from the session id to the item id. The inbox is asked afresh, because a remembered map
    // could miss a new request.
    const std::map<std::string, std::string> held = heldItems(true);
    if (auto it = held.find(ref); it != held.end()) ref = it->second;
  }
  const EntryWords w = describe(ref, false);
  if (w.kind == "inbox") {
    // An inbox entry needs the inbox to be hosted here. When no host has it, this one claims it
    // and then asks again instead of assuming that the claim won.
    auto [host, here] = needs_.Hosting->inboxHost();
    if (host.empty()) {
      needs_.Hosting->claimInbox(true);
      std::tie(host, here) = needs_.Hosting->inboxHost();
    }
    if (!here) throw fail::SecretaryInboxOnOtherHost(needs_.Hosting->hostLabel(host));
  }
  const base::Time now = now_->Now();
  return writes_.coordinatedWrite<api::HandToSecretaryResult>(
      req.WriteMeta, req, [&](const std::string& id, const Payload& payload) {
        api::HandToSecretaryResult out =
            writes_.Written<api::HandToSecretaryResult>(id, payload, [&](store::Tx& tx) {
              std::optional<HandedRow> row = GetHanded(tx, ref);
              HandedRow answer;
              std::optional<HandedRow> other;
              // An active entry is returned as it stands: its handedAt, state and title do not
              // change, and nothing is queued twice.
              if (row && row->active()) {
                answer = *row;
              } else if (!w.session.empty() && (other = HandedFor(tx, w.session))) {
                answer = *other;
              } else {
                answer.ref = ref;
                answer.kind = w.kind;
                answer.title = w.title;
                answer.session = w.session;
                answer.handedAt = base::UnixMilli(now);
                answer.quiet = req.Quiet.value_or(false);
                // A quiet entry starts as WITH (2) instead of QUEUED (1), so it is not given as a
                // card in a batch turn.
                answer.state = answer.quiet ? 2 : 1;
                // What was seen under an earlier handing of the same ref carries over: after seen
                // 7, the new entry lists only events above 7.
                answer.seen = row ? row->seen : 0;
                PutHanded(tx, answer);
                // Both traces of an earlier end of this ref go in the same transaction, so the
                // secretary is not told of an old end while it has the entry again.
                dal::DeleteState(tx, kEndedByItself + ref);
                dal::DeleteState(tx, kEnded + ref);
              }
              api::HandToSecretaryResult r;
              r.Handed = PackHanded(answer);
              r.Receipt = hostcontract::Receipt(id, std::nullopt, now);
              return r;
            });
        // Woken after the write, so that the main loop finds the new row when it looks.
        signalWake();
        return out;
      });
}

// Settles an active entry for the person, as RETURNED with a note or TAKEN without one. An entry
// that ended by itself just before is answered as it stands, so the person does not get an error
// for losing that race.
api::TakeBackResult HandedEntries::TakeBack(const api::TakeBackRequest& req) {
  hostcontract::CommandID(req.WriteMeta.get());
  const std::string ref(base::TrimUnicodeSpace(req.Ref));
  hostcontract::CheckID("ref", ref);
  const std::string note(base::TrimUnicodeSpace(req.Note.value_or("")));
  if (base::RuneCount(note) > kMaxNote) {
    throw fail::SecretaryNoteMustAtMostCharacters(static_cast<int64_t>(kMaxNote));
  }
  const base::Time now = now_->Now();
  return writes_.coordinatedWrite<api::TakeBackResult>(
      req.WriteMeta, req, [&](const std::string& id, const Payload& payload) {
        api::TakeBackResult out =
            writes_.Written<api::TakeBackResult>(id, payload, [&](store::Tx& tx) {
              std::optional<HandedRow> row = GetHanded(tx, ref);
              // Hand may have stored a session under its inbox item's id, so a session ref without
              // an active entry of its own is also looked up by session.
              if ((!row || !row->active()) && IsSession(ref)) {
                if (std::optional<HandedRow> other = HandedFor(tx, ref)) row = other;
              }
              if (!row) throw fail::SecretaryDoesNotHave(ref);
              HandedRow answer = *row;
              if (row->state == 4) {
                // The marker must name this very handing. For handedAt 5000 a marker of "5000"
                // passes, while "3000" or no marker is refused. A take-back writes no marker, so
                // an entry already taken by a person is refused here.
                const std::string ended = dal::StateValue(tx, kEndedByItself + row->ref);
                if (ended != std::to_string(row->handedAt)) throw fail::SecretaryDoesNotHave(ref);
              } else if (row->active()) {
                answer.settledAt = base::UnixMilli(now);
                answer.note = note;
                // 3 is RETURNED and 4 is TAKEN; the note was trimmed, so one of only spaces counts
                // as none.
                answer.state = note.empty() ? 4 : 3;
                PutHanded(tx, answer);
                LetGoHandedSession(tx, answer);
              } else {
                // What is left here is an entry already returned, which cannot be settled twice.
                throw fail::SecretaryDoesNotHave(ref);
              }
              api::TakeBackResult r;
              r.Handed = PackHanded(answer);
              r.Receipt = hostcontract::Receipt(id, std::nullopt, now);
              return r;
            });
        return out;
      });
}

// Unlike the card methods below, a failed read is not taken for an empty list: it goes to the
// caller as a store error.
std::vector<std::shared_ptr<api::Handed>> HandedEntries::handedList() {
  std::vector<std::shared_ptr<api::Handed>> out;
  if (opt_.Store == nullptr) return out;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      for (const HandedRow& row : dal::RecentHanded(tx)) out.push_back(PackHanded(row));
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return out;
}

// The ids of all inbox items not done, snoozed ones included. None means "not known" and differs
// from an empty set, on which settleHanded would end every inbox entry. A walk that fails or runs
// too long therefore gives none, not the part it read.
std::optional<std::set<std::string>> HandedEntries::openItems() {
  if (opt_.Records == nullptr) return std::nullopt;
  try {
    if (!needs_.Hosting->inboxHost().second) return std::nullopt;
    std::set<std::string> open;
    for (const bool snoozed : {false, true}) {
      std::optional<std::string> cursor;
      int pages = 0;
      for (;;) {
        // Checked before each request, so a listing that ends on page 50 still counts and one that
        // needs page 51 does not.
        if (pages == kOpenPages) return std::nullopt;
        api::ListInboxRequest req;
        req.Limit = kInboxPage;
        req.Cursor = cursor;
        if (snoozed) req.State = api::InboxState::SNOOZED;
        const api::ListInboxResult page = opt_.Records->ListInbox(req);
        ++pages;
        for (const auto& it : page.GetItems()) {
          if (it && it->State != api::InboxState::DONE) open.insert(it->ID);
        }
        const std::string next = page.Page ? page.Page->GetNextCursor() : "";
        // An empty page ends the walk even when it brings a cursor.
        if (page.GetItems().empty() || next.empty()) break;
        cursor = next;
      }
    }
    return open;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Ends the active entries whose session is archived or deleted and, when full is set, those whose
// inbox item is no longer open. In doubt an entry stays active and is looked at again by a later
// call.
void HandedEntries::settleHanded(bool full) {
  if (opt_.Store == nullptr) return;
  std::vector<HandedRow> rows;
  try {
    opt_.Store->Read([&](store::Tx& tx) { rows = dal::ActiveHanded(tx); });
  } catch (const std::exception&) {
    return;
  }
  bool inbox_asked = false;
  std::optional<std::set<std::string>> open;
  for (const HandedRow& row : rows) {
    std::string why;
    if (row.kind == "session") {
      if (opt_.Sessions == nullptr) continue;
      try {
        std::shared_ptr<api::SessionSummary> s = opt_.Sessions->Get(row.ref);
        if (s && s->Session && s->Session->State == api::SessionState::ARCHIVED) why = "archived";
      } catch (const fail::Error& e) {
        // Only NOT_FOUND shows that the session is gone. Other errors may pass, and ending the
        // entry on them would take it from the secretary for good.
        if (e.Code() == api::Code::NOT_FOUND) why = "deleted";
      } catch (const std::exception&) {
      }
    } else if (full) {
      // The inbox is walked at most once a call, and only when there is an inbox entry to check;
      // an unknown answer is kept too, not asked again for each row.
      if (!inbox_asked) {
        inbox_asked = true;
        open = openItems();
      }
      if (!open) continue;
      if (!open->contains(row.ref)) why = "done";
    }
    if (!why.empty()) endHanded(why, row);
  }
}

// Settles one entry as TAKEN without a person's doing, and leaves the traces that TakeBack and
// EndedCards read.
void HandedEntries::endHanded(const std::string& why, const HandedRow& row) {
  const int64_t now = base::UnixMilli(now_->Now());
  try {
    opt_.Store->Commit([&](store::Tx& tx) {
      std::optional<HandedRow> cur = GetHanded(tx, row.ref);
      // The row was read in an earlier transaction. If it has since been settled, or handed again
      // with a new handedAt, this end belongs to the past and nothing is written.
      if (!cur || cur->handedAt != row.handedAt || !cur->active()) return;
      HandedRow ended = *cur;
      ended.state = 4;
      ended.note.clear();
      ended.settledAt = now;
      PutHanded(tx, ended);
      LetGoHandedSession(tx, ended);
      dal::PutState(tx, kEndedByItself + row.ref, std::to_string(cur->handedAt));
      // An entry still queued was not given to the secretary, so only one it was WITH leaves a
      // record to be told.
      if (cur->state == 2) {
        dal::PutState(tx, kEnded + row.ref,
                      base::record_json::Encode(Ended{cur->title, cur->session, why, now}));
      }
    });
    moveMark();
  } catch (const std::exception& e) {
    // A failed commit leaves the entry active, so the next settleHanded tries again.
    opt_.Log.Warn("secretary: could not end an entry handed to it that is over",
                  {{"ref", row.ref}, {"error", e.what()}});
  }
}

// Makes a card for each recorded end. The record stays in the store until the card is
// acknowledged, so an end not yet told survives a restart and is offered again.
std::vector<Card> HandedEntries::EndedCards() {
  std::vector<Card> out;
  if (opt_.Store == nullptr) return out;
  std::vector<std::pair<std::string, std::string>> found;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      for (auto& kv : dal::StatePrefixed(tx, kEnded)) found.push_back(std::move(kv));
    });
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& kv : found) {
    const std::string key = kv.first, value = kv.second;
    std::optional<Ended> e = ReadEnded(value);
    if (!e) continue;
    Card c;
    c.Kind = "ended";
    // Drops the prefix from the key: "ended:se_1" gives "se_1".
    c.Ref = key.substr(std::string_view(kEnded).size());
    c.Version = std::to_string(e->at);
    c.Title = Prompts().Text("ended title", prompt::Value(prompt::Value::Map{
                                                {"Title", e->title},
                                                {"Session", e->session},
                                                {"Why", e->why},
                                                {"Ref", c.Ref},
                                            }));
    // Key and value are captured by copy because this runs after the loop is over. The delete is
    // given the value read as well as the key, so a record since rewritten for the same ref can be
    // told apart.
    c.Ack = [this, key, value] {
      try {
        opt_.Store->Commit([&](store::Tx& tx) { dal::DeleteStateIf(tx, key, value); });
        moveMark();
      } catch (const std::exception&) {
        // the card comes again
      }
    };
    out.push_back(std::move(c));
  }
  return out;
}

// Makes a card for each queued entry. Building it changes nothing in the store; the
// acknowledgement moves the entry on, so a batch that is not delivered leaves it queued.
std::vector<Card> HandedEntries::HandedCards() {
  std::vector<Card> out;
  if (opt_.Store == nullptr) return out;
  std::vector<HandedRow> rows;
  try {
    opt_.Store->Read([&](store::Tx& tx) { rows = dal::QueuedHanded(tx); });
  } catch (const std::exception&) {
    return out;
  }
  for (const HandedRow& row : rows) {
    Card c;
    c.Kind = "handed";
    c.Ref = row.ref;
    c.Version = std::to_string(row.handedAt);
    c.Title = Prompts().Text("handed title",
                             prompt::Value(prompt::Value::Map{
                                 {"Title", needs_.Names->handedTitle(row.title, row.session)},
                                 {"Session", row.session},
                             }));
    // Stays 0 unless a GitHub object was described, and then the acknowledgement leaves seen
    // alone.
    int64_t version = 0;
    try {
      const EntryWords w = entryOf(row.ref);
      c.Body = w.turn;
      if (!w.object.empty()) version = w.version;
    } catch (const std::exception& e) {
      // An entry that cannot be described still gets a card, with the error in its body. The
      // secretary hears of it, and the acknowledgement takes it off the queue instead of it
      // failing each round.
      c.Body = Prompts().Text("handed unreadable",
                              prompt::Value(prompt::Value::Map{
                                  {"Title", needs_.Names->handedTitle(row.title, row.session)},
                                  {"Ref", row.ref},
                                  {"Err", e.what()},
                              }));
    }
    c.Ack = [this, row, version] {
      try {
        // One commit for all steps, so an entry is not marked as given without its session being
        // followed. handedAt goes along to tie the change to this handing and not to a later one
        // of the same ref.
        opt_.Store->Commit([&](store::Tx& tx) {
          dal::GiveHanded(tx, row.ref, row.handedAt);
          // Seen only moves up: with seen 7, version 9 is recorded, while 7 or 0 writes nothing.
          if (version > row.seen) dal::SeeHanded(tx, row.ref, row.handedAt, version);
          // The secretary follows the session it was handed, from the moment it was handed.
          if (!row.session.empty()) dal::Follow(tx, row.session, false, row.handedAt);
        });
        moveMark();
      } catch (const std::exception&) {
        // the entry stays queued and is given again
      }
    };
    out.push_back(std::move(c));
  }
  return out;
}

// A store that cannot be read counts as nothing waiting.
bool HandedEntries::waits() {
  if (opt_.Store == nullptr) return false;
  bool found = false;
  try {
    opt_.Store->Read([&](store::Tx& tx) { found = dal::AnyQueued(tx); });
  } catch (const std::exception&) {
    return false;
  }
  return found;
}

}  // namespace quav::secretary::service
