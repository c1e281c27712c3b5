// The hand-over rules at work: what arrives for the person (a session that finished, an unread
// card of an outside event) is decided once per version, and what is decided "hand" is handed
// to the secretary. Also the person's draft of rules, which changes no setting.
#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/dal/handed.h"
#include "app/module/secretary/dal/state.h"
#include "app/module/secretary/service/drafts_part.h"
#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/handed.h"
#include "app/module/secretary/service/handed_part.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/kept_part.h"
#include "app/module/secretary/service/passing_part.h"
#include "app/module/secretary/service/passthrough.h"
#include "app/module/secretary/service/receipts.h"
#include "base/time.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/chat.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {
namespace {

// State key of the one draft. writeDraft and DiscardHandoverDraft change only what is kept here,
// while applyHandover takes its rules from choices(), so a draft decides nothing.
constexpr char kDraftKey[] = "handover-draft";

// Turns a parse error into the API failure for its kind. Every path throws, so a caller needs no
// return after it; a kind not listed here ends as "not a list" with the parser's cause.
[[noreturn]] void RefuseRules(const handover::Error& e) {
  if (e.Kind == "too_many") {
    throw fail::SecretaryHandoverRulesTooMany(static_cast<int64_t>(e.Max),
                                              static_cast<int64_t>(e.N));
  }
  if (e.Kind == "bad_value") {
    throw fail::SecretaryHandoverRuleBadValue(static_cast<int64_t>(e.Max), e.Field);
  }
  if (e.Kind == "not_one_of")
    throw fail::SecretaryHandoverRuleNotOneOf(e.Value, e.Allowed, e.Field);
  if (e.Kind == "too_many_values") {
    throw fail::SecretaryHandoverRuleTooManyValues(static_cast<int64_t>(e.Max), e.Field);
  }
  if (e.Kind == "matches_everything") throw fail::SecretaryHandoverRuleMatchesEverything(e.Field);
  throw fail::SecretaryHandoverRulesNotAList(e.Cause);
}

// The command id of handing an arrival: its seen without ":" and ".", "@" as "-".
std::string HandoverID(const Arrival& a) {
  // For example, ref "x1" seen as "finished@2024-05-01T10:00:00.5Z" gives
  // "handover.x1.finished-2024-05-01T1000005Z". The same version gives the same id in each round,
  // and a later version another one.
  std::string seen;
  for (char c : a.seen) {
    if (c == ':' || c == '.') continue;
    seen += c == '@' ? '-' : c;
  }
  return "handover." + a.ref + "." + seen;
}

// Unix milliseconds of an RFC 3339 time; the earliest time when it does not parse.
int64_t MillisOf(const std::string& text) {
  try {
    return base::UnixMilli(hostcontract::ParseTimestamp(text));
  } catch (const std::exception&) {
    // As the earliest time, an unreadable change time makes hasOrHadUnchanged take a settled entry
    // as unchanged, so it is not handed again.
    return INT64_MIN;
  }
}

}  // namespace

std::string HandedEntries::handoverDraft() { return stateValue(kDraftKey); }

api::HandoverDraftResult HandedEntries::writeDraft(const std::string& id, const Payload& payload,
                                                   const std::string& text) {
  const base::Time now = now_->Now();
  api::HandoverDraftResult out =
      writes_.Written<api::HandoverDraftResult>(id, payload, [&](store::Tx& tx) {
        api::HandoverDraftResult r;
        // Empty text means discard: the key is removed and Rules stays unset in the result.
        if (text.empty()) {
          dal::DeleteState(tx, kDraftKey);
        } else {
          dal::PutState(tx, kDraftKey, text);
          r.Rules = text;
        }
        r.Receipt = hostcontract::Receipt(id, std::nullopt, now);
        return r;
      });
  return out;
}

api::HandoverDraftResult HandedEntries::DraftHandover(const api::DraftHandoverRequest& req) {
  return writes_.coordinatedWrite<api::HandoverDraftResult>(
      req.WriteMeta, req, [&](const std::string& id, const Payload& payload) {
        handover::Parsed p = handover::ParseRules(req.Rules);
        if (p.Err) RefuseRules(*p.Err);
        // Refused here because writeDraft would take an empty text as a discard.
        if (p.Rules.empty()) throw fail::SecretaryHandoverDraftEmpty();
        // What is kept is the parsed rules written out again, not the text as it was sent.
        return writeDraft(id, payload, handover::FormatRules(p.Rules));
      });
}

api::HandoverDraftResult HandedEntries::DiscardHandoverDraft(
    const api::DiscardHandoverDraftRequest& req) {
  return writes_.coordinatedWrite<api::HandoverDraftResult>(
      req.WriteMeta, req,
      [&](const std::string& id, const Payload& payload) { return writeDraft(id, payload, ""); });
}

// Gathers finished sessions and, in a full round, unread cards as well. A source that fails to
// list adds nothing, and what was gathered before it is still returned.
std::vector<Arrival> HandedEntries::arrivals(bool full) {
  std::vector<Arrival> out;
  std::map<std::string, std::string> projects;  // asked once a collection
  const auto project_name = [&](const std::string& id) -> std::string {
    if (id.empty() || opt_.Records == nullptr) return "";
    // An empty name is remembered too, so a project is asked for once however many sessions share
    // it.
    auto [it, fresh] = projects.try_emplace(id);
    if (fresh) it->second = opt_.Records->ProjectName(id);
    return it->second;
  };
  if (opt_.Sessions != nullptr) {
    std::vector<std::shared_ptr<api::WaitingItem>> waiting;
    try {
      waiting = opt_.Sessions->ListWaiting();
    } catch (const std::exception&) {
      waiting.clear();
    }
    for (const auto& w : waiting) {
      if (!w || !w->Session || !w->Session->Session) continue;
      const api::SessionSummary& s = *w->Session;
      // A session that needs the person is waiting but has not finished, so it is no arrival yet.
      if (s.Status == api::SessionStatus::NEEDS_YOU) continue;
      if (s.Session->GetPurpose() == kPurpose) continue;
      Arrival a;
      a.ref = a.session = s.Session->ID;
      // The waiting time is part of the version: a session that goes on and finishes again has
      // another Since and is decided anew.
      a.seen = "finished@" + w->Since;
      a.changed = w->Since;
      a.what.Kind = "finished";
      a.what.Project = project_name(s.Session->ProjectID);
      a.what.Agent = s.Session->GetAgentName();
      a.what.Text = s.Session->Title;
      out.push_back(std::move(a));
    }
  }
  if (!full || opt_.Records == nullptr) return out;
  try {
    if (!needs_.Hosting->inboxHost().second) return out;
  } catch (const std::exception&) {
    return out;
  }
  api::ListInboxResult page;
  try {
    api::ListInboxRequest req;
    req.State = api::InboxState::UNREAD;
    // One page a round: at most 100 unread items are looked at, and no further page is asked for.
    req.Limit = 100;
    page = opt_.Records->ListInbox(req);
  } catch (const std::exception&) {
    return out;
  }
  std::vector<std::string> actors;
  for (const auto& it : page.GetItems()) {
    if (it && !it->LastActor.empty()) actors.push_back(it->LastActor);
  }
  std::map<std::string, std::string> names;
  if (!actors.empty()) {
    try {
      names = opt_.Records->Usernames(actors);
    } catch (const std::exception&) {
      // Without names the cards still arrive, with From left empty for the rules to judge.
      names.clear();
    }
  }
  for (const auto& it : page.GetItems()) {
    if (!it) continue;
    const HookWords words = HookWordsOf(*it);
    if (!words.Hooked) continue;
    try {
      // What was passed through to a worker, or is about an object a worker owns, is the
      // worker's.
      if (needs_.Passing->passedItem(*it)) continue;
      if (const std::optional<CardObject> card = CardObjectOf(*it);
          card && needs_.Follows->cardOwner(card->Object, card->Name)) {
        continue;
      }
    } catch (const std::exception&) {
      continue;  // looked at again in a later full round
    }
    Arrival a;
    a.ref = it->ID;
    // An item with both a version and an object is known by its version number, any other by its
    // update time.
    a.seen = it->Version && !it->GetObject().empty() ? std::to_string(*it->Version) : it->UpdatedAt;
    // Kept beside seen so that a decision recorded under the update time still counts. With
    // version 7 updated at T, a recorded "7" or T both mean decided.
    a.was = it->UpdatedAt;
    a.changed = it->UpdatedAt;
    a.what.Kind = "card";
    if (auto n = names.find(it->LastActor); n != names.end()) a.what.From = n->second;
    a.what.Text = words.Title + "\n" + words.Text;
    out.push_back(std::move(a));
  }
  return out;
}

// Tells whether handing would repeat something: the session is already handed, the entry is
// active, or it was settled and nothing changed since.
bool HandedEntries::hasOrHadUnchanged(const Arrival& a) {
  bool had = false;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      if (!a.session.empty() && HandedFor(tx, a.session)) {
        had = true;
        return;
      }
      std::optional<HandedRow> row = GetHanded(tx, a.ref);
      if (!row) return;
      if (row->active()) {
        had = true;
      } else if (row->state == 3) {
        // Settled at 5000, a change at 4000 is already covered and gives true; a change at 6000
        // gives false, and the arrival may be handed again.
        had = row->settledAt >= MillisOf(a.changed);
      }
    });
  } catch (const std::exception&) {
    // A failed read counts as not handed, so applyHandover goes on to Hand, under the command id
    // of this version.
    return false;
  }
  return had;
}

void HandedEntries::applyHandover(bool full) {
  if (opt_.Store == nullptr) return;
  const Choices c = choices();
  bool any = std::any_of(c.Hand.begin(), c.Hand.end(),
                         [](const auto& kv) { return kv.second == handover::kHand; });
  any = any || std::any_of(c.HandRules.begin(), c.HandRules.end(),
                           [](const handover::Rule& r) { return r.Then == handover::kHand; });
  // With no choice or rule that hands, nothing is gathered or recorded, so these arrivals stay
  // undecided should such a rule be set later.
  if (!any) return;
  for (const Arrival& a : arrivals(full)) {
    std::string seen;
    try {
      opt_.Store->Read([&](store::Tx& tx) { seen = dal::DecidedSeen(tx, a.ref); });
    } catch (const std::exception&) {
      // An unreadable record counts as undecided, so the arrival is decided again.
      seen.clear();
    }
    // A version already decided keeps its decision even when the rules have changed since.
    if (!seen.empty() && (seen == a.seen || (!a.was.empty() && seen == a.was))) continue;
    const std::string decision = handover::Decide(c.Hand, c.HandRules, a.what);
    if (decision == handover::kHand && !hasOrHadUnchanged(a)) {
      api::HandToSecretaryRequest req;
      req.WriteMeta = std::make_shared<api::WriteMeta>();
      req.WriteMeta->CommandID = HandoverID(a);
      req.Ref = a.ref;
      try {
        Hand(req);
      } catch (const std::exception&) {
        // Skipping the record below is what leaves this version open for another try.
        continue;  // decided again in a later round
      }
    }
    try {
      opt_.Store->Commit([&](store::Tx& tx) {
        // Recorded after Hand, and for decisions other than "hand" too. If this commit fails after
        // a successful Hand, the next round decides again, and hasOrHadUnchanged keeps a still
        // active entry from being handed twice.
        dal::Decide(tx, a.ref, a.seen, decision, base::UnixMilli(now_->Now()));
      });
      moveMark();
    } catch (const std::exception&) {
      // decided again in a later round
    }
  }
}

}  // namespace quav::secretary::service
