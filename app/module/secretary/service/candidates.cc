// Group-chat candidates: messages in the chats the secretary watches that ask nothing of the
// person, admitted by rule within a daily budget, given to the secretary last in its batch, and
// judged by it ("act" or "ignore", with a reason). Only the secretary's host takes them.
#include "app/module/secretary/dal/candidates.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/dal/owned.h"
#include "app/module/secretary/service/candidates_part.h"
#include "app/module/secretary/service/holds.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/prompts.h"
#include "app/module/secretary/service/receipts.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/chat.h"
#include "server/pkg/secretarysettings/secretarysettings.h"

namespace quav::secretary::service {
namespace {

constexpr int kChatReads = 100;
// The budget looks back this far from the moment of a pass, so it is a sliding window and does not
// reset at midnight.
constexpr int64_t kDayMs = 24 * 3600 * 1000;
constexpr size_t kMaxBody = 400;
constexpr size_t kMaxReason = 500;

using dal::CandidateRow;

// The API's words for the stored numbers. In this code takeCandidates writes 1 or 3, and
// JudgeCandidate accepts a row only in 2 or 4. An unknown number gives an empty word, not an
// error.
std::string StateWord(int64_t s) {
  switch (s) {
    case 1:
      return "waiting";
    case 2:
      return "given";
    case 3:
      return "over_budget";
    case 4:
      return "judged";
    default:
      return "";
  }
}

// Optional fields stay unset instead of carrying a zero or an empty text, and a reason is shown
// only together with a decision.
std::shared_ptr<api::SecretaryCandidate> Pack(const CandidateRow& c) {
  auto out = std::make_shared<api::SecretaryCandidate>();
  out->Chat = c.chat;
  out->Seq = c.seq;
  if (c.topic != 0) out->Topic = c.topic;
  out->Place = c.place;
  if (!c.topicTitle.empty()) out->TopicTitle = c.topicTitle;
  out->Author = c.author;
  out->Body = c.body;
  out->State = StateWord(c.state);
  out->Mode = c.mode;
  if (!c.decision.empty()) {
    out->Decision = c.decision;
    out->Reason = c.reason;
  }
  out->At = hostcontract::Timestamp(base::FromUnixMilli(c.at));
  if (c.decidedAt != 0) {
    out->DecidedAt = hostcontract::Timestamp(base::FromUnixMilli(c.decidedAt));
  }
  return out;
}

// An entry of 0 covers the whole chat: {0, 7} covers topic 12, while {7} covers topic 7 alone. A
// message without a topic counts as topic 0, so only an entry of 0 covers it.
bool Covered(const std::vector<int64_t>& topics, int64_t topic) {
  return std::find(topics.begin(), topics.end(), 0) != topics.end() ||
         std::find(topics.begin(), topics.end(), topic) != topics.end();
}

// The body as kept: trimmed, and at most 400 characters, the last of them "…".
std::string KeptBody(std::string_view body) {
  const std::string_view t = base::TrimUnicodeSpace(body);
  if (base::RuneCount(t) <= kMaxBody) return std::string(t);
  return Cut(t, kMaxBody - 1) + "\u2026";
}

}  // namespace

// Does not check that the chat is a group; the caller has to, as takeCandidates does with the
// tail. A body of blanks counts as none, and a message without an author is refused too.
bool Admitted(const api::ChatMessage& m, const std::string& me,
              const std::vector<int64_t>& topics) {
  if (!m.Body || base::TrimUnicodeSpace(*m.Body).empty()) return false;
  if (m.Author.empty() || m.Author == me) return false;
  if (m.BySecretary.value_or(false) || m.Declined.value_or(false)) return false;
  if (m.BySession || m.ByAgent || m.HookFacts) return false;
  const std::vector<std::string>& to = m.GetTo();
  if (std::find(to.begin(), to.end(), me) != to.end()) return false;
  return Covered(topics, m.Topic.value_or(0));
}

// Any mode other than observe or auto counts as off and comes with no chats and a budget of 0, so
// callers look at Mode first.
Watch Candidates::watching() {
  const Choices c = choices();
  Watch w;
  if (c.Candidates != "observe" && c.Candidates != "auto") {
    w.Mode = "off";
    return w;
  }
  w.Mode = c.Candidates;
  for (const std::string& text : c.Watch) {
    secretarysettings::Place p;
    try {
      p = secretarysettings::ParsePlace(text);
    } catch (const std::exception&) {
      // A place that cannot be parsed is passed over, so one bad entry does not stop the others
      // from being watched.
      continue;
    }
    // A chat chosen twice, say with topics 7 and 9, is listed once in Chats and gathers both
    // topics, so a pass reads it only once.
    auto [it, fresh] = w.Topics.try_emplace(p.Chat);
    if (fresh) w.Chats.push_back(p.Chat);
    it->second.push_back(p.Topic);
  }
  // A budget below 1 becomes 50, so it cannot serve to turn candidates off; the mode does that.
  w.Budget = c.CandidateBudget < 1 ? 50 : c.CandidateBudget;
  return w;
}

// One pass collects rows and new cursor positions in memory and writes them in a single commit at
// the end. A failed store read or commit ends the pass with the cursors as they were, so a later
// pass starts from the same place. A chat whose read fails is skipped alone.
void Candidates::takeCandidates() {
  if (opt_.Store == nullptr) return;
  const Watch w = watching();
  std::map<std::string, int64_t> cursors;
  try {
    opt_.Store->Read([&](store::Tx& tx) { cursors = dal::CandidateCursors(tx); });
  } catch (const std::exception&) {
    return;
  }
  if (w.Mode == "off" || w.Chats.empty() || opt_.Records == nullptr) {
    if (cursors.empty()) return;
    try {
      // Without its cursor, a chat that is watched again later starts at its last message of that
      // time, so what was written in between is not taken up.
      opt_.Store->Commit([&](store::Tx& tx) { dal::DropCandidateCursors(tx); });
    } catch (const std::exception&) {
      // deleted in a later round
    }
    return;
  }
  try {
    // A device that is not the host returns with its cursors kept, unlike the case above, and goes
    // on from them once this check passes.
    if (!needs_.Hosting->inboxHost().second) return;
  } catch (const std::exception&) {
    return;
  }
  if (!opt_.Records->Live()) return;
  const int64_t now = base::UnixMilli(now_->Now());
  std::set<std::string> owned;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      for (const auto& [object, worker] : dal::OwnedTopics(tx)) owned.insert(object);
    });
  } catch (const std::exception&) {
    return;
  }
  std::map<std::string, int64_t> moved;
  std::vector<CandidateRow> rows;
  for (const std::string& chat : w.Chats) {
    auto at = cursors.find(chat);
    std::optional<port::ChatTail> tail;
    try {
      // A chat without a cursor is asked for with a count of 0, as only the tail's Last is used
      // for it below.
      tail = opt_.Records->ChatAfter(chat, at != cursors.end() ? at->second : 0,
                                     at != cursors.end() ? kChatReads : 0);
    } catch (const std::exception&) {
      continue;
    }
    if (!tail) continue;
    if (at == cursors.end()) {
      // A newly watched chat starts at its end: with Last at 120 the cursor becomes 120, and the
      // messages up to there do not become candidates.
      moved[chat] = tail->Last;
      continue;
    }
    const int64_t from = at->second;
    int64_t c = from;
    const std::vector<int64_t>& topics = w.Topics.at(chat);
    for (const auto& m : tail->Messages) {
      if (!m) continue;
      const int64_t topic = m->Topic.value_or(0);
      // The key must be spelled exactly like the objects of dal::OwnedTopics, or a topic that has
      // an owner would not be recognized and its messages would be admitted.
      if (tail->Group && Admitted(*m, tail->Me, topics) &&
          !owned.contains(fmt::format("chat:{}:{}", chat, topic))) {
        CandidateRow row;
        row.chat = chat;
        row.seq = m->Seq;
        row.topic = topic;
        row.place = tail->Title;
        if (auto t = tail->TopicTitles.find(topic); t != tail->TopicTitles.end()) {
          row.topicTitle = t->second;
        }
        row.author = m->Author;
        row.body = KeptBody(m->GetBody());
        row.mode = w.Mode;
        row.at = now;
        rows.push_back(std::move(row));
      }
      // The cursor moves over refused messages as well, so they are not looked at again in the
      // next pass.
      c = std::max(c, m->Seq);
    }
    // A chat that is no group yields no candidates, so its cursor may jump to the end. A group's
    // cursor moves only over the messages read, which leaves the rest of a long tail for later
    // passes.
    if (!tail->Group) c = std::max(c, tail->Last);
    if (c != from) moved[chat] = c;
  }
  std::vector<std::string> stale;
  for (const auto& [chat, seq] : cursors) {
    if (!w.Topics.contains(chat)) stale.push_back(chat);
  }
  if (moved.empty() && rows.empty() && stale.empty()) return;
  try {
    // Cursors and rows belong in one transaction: a cursor saved without its rows would lose
    // messages, and rows saved without their cursor would be collected again.
    opt_.Store->Commit([&](store::Tx& tx) {
      for (const auto& [chat, seq] : moved) dal::MoveCandidateCursor(tx, chat, seq);
      for (const std::string& chat : stale) dal::DropCandidateCursor(tx, chat);
      if (rows.empty()) return;
      // The count is read once and then kept up by hand. With a budget of 50 and n at 48, three
      // new rows become waiting, waiting and over_budget. Rows come in the order of the watched
      // chats, so earlier chats use up the budget first.
      int64_t n = dal::CandidatesSince(tx, now - kDayMs);
      for (CandidateRow row : rows) {
        row.state = 3;
        if (n < w.Budget) {
          row.state = 1;
          ++n;
        }
        dal::AddCandidate(tx, row);
      }
      dal::PruneCandidates(tx, now);
    });
  } catch (const std::exception&) {
    return;  // read again from the old cursors
  }
  if (!rows.empty()) moveMark();
}

std::vector<Card> Candidates::CandidateCards() {
  std::vector<Card> out;
  if (opt_.Store == nullptr) return out;
  const Watch w = watching();
  if (w.Mode == "off") return out;
  std::vector<CandidateRow> rows;
  try {
    opt_.Store->Read([&](store::Tx& tx) { rows = dal::WaitingCandidates(tx); });
  } catch (const std::exception&) {
    return out;
  }
  if (rows.empty()) return out;
  std::vector<std::string> authors;
  for (const CandidateRow& r : rows) authors.push_back(r.author);
  std::map<std::string, std::string> names;
  if (opt_.Records != nullptr) {
    try {
      names = opt_.Records->Usernames(authors);
    } catch (const std::exception&) {
      // Names are not essential: without them the cards still go out, with "someone" as the
      // author.
      names.clear();
    }
  }
  for (const CandidateRow& r : rows) {
    auto topics = w.Topics.find(r.chat);
    // The present choices are applied again here. A waiting row whose chat or topic is no longer
    // watched gets no card, but this leaves its state unchanged.
    if (topics == w.Topics.end() || !Covered(topics->second, r.topic)) continue;
    auto name = names.find(r.author);
    const prompt::Value values(prompt::Value::Map{
        {"Chat", r.chat},
        {"Seq", r.seq},
        {"Topic", r.topic},
        {"Place", r.place},
        {"TopicTitle", r.topicTitle},
        {"Author", name != names.end() && !name->second.empty() ? name->second : "someone"},
        {"Body", r.body},
        {"Observe", w.Mode == "observe"},
    });
    Card c;
    c.Kind = "candidate";
    c.Ref = r.chat + ":" + std::to_string(r.seq);
    // The mode is part of the version, so the same candidate offered under another mode counts as
    // a changed card and leads to another BatchID.
    c.Version = std::to_string(r.at) + "." + w.Mode;
    c.Title = Prompts().Text("candidate title", values);
    c.Body = Prompts().Text("candidate card", values);
    // Runs after this method has returned, so it copies the chat, the number and the mode the card
    // was made with. It also uses this object, which must still be alive then.
    c.Ack = [this, chat = r.chat, seq = r.seq, mode = w.Mode] {
      try {
        opt_.Store->Commit([&](store::Tx& tx) {
          dal::GiveCandidate(tx, chat, seq, base::UnixMilli(now_->Now()), mode);
        });
        moveMark();
      } catch (const std::exception&) {
        // it stays waiting and is offered again
      }
    };
    out.push_back(std::move(c));
  }
  return out;
}

// Unlike takeCandidates and CandidateCards, which swallow store failures, this hands them to the
// caller by way of StoreErr.
std::vector<std::shared_ptr<api::SecretaryCandidate>> Candidates::candidateList() {
  std::vector<std::shared_ptr<api::SecretaryCandidate>> out;
  if (opt_.Store == nullptr) return out;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      for (const CandidateRow& r : dal::RecentCandidates(tx)) out.push_back(Pack(r));
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return out;
}

api::JudgeCandidateResult Candidates::JudgeCandidate(const api::JudgeCandidateRequest& req) {
  return writes_.coordinatedWrite<api::JudgeCandidateResult>(
      req.WriteMeta, req, [&](const std::string& id, const Payload& payload) {
        const std::string decision(base::TrimUnicodeSpace(req.Decision));
        if (decision != "act" && decision != "ignore") {
          throw fail::SecretaryCandidateDecisionActIgnore();
        }
        const std::string reason(base::TrimUnicodeSpace(req.Reason));
        const size_t n = base::RuneCount(reason);
        // Counted in characters after trimming, so a reason of blanks is refused and one of
        // exactly 500 characters passes.
        if (n < 1 || n > kMaxReason) {
          throw fail::SecretaryReasonLengthOutOfRange(static_cast<int64_t>(kMaxReason));
        }
        const std::string chat(base::TrimUnicodeSpace(req.Chat));
        // Read once, so that the decision and the receipt carry the same time.
        const base::Time now = now_->Now();
        api::JudgeCandidateResult out =
            writes_.Written<api::JudgeCandidateResult>(id, payload, [&](store::Tx& tx) {
              std::optional<CandidateRow> row = dal::CandidateOf(tx, chat, req.Seq);
              // Only a candidate already given can be judged; a waiting or over-budget one is
              // answered like one that does not exist. State 4 passes too, so a judged candidate
              // can be judged again.
              if (!row || (row->state != 2 && row->state != 4)) {
                throw fail::SecretaryNoSuchCandidate(chat, req.Seq);
              }
              dal::JudgeCandidate(tx, chat, req.Seq, decision, reason, base::UnixMilli(now));
              // Read back within the same transaction, so that the result shows the row as it is
              // after the judgement.
              row = dal::CandidateOf(tx, chat, req.Seq);
              api::JudgeCandidateResult r;
              r.Candidate = Pack(*row);
              r.Receipt = hostcontract::Receipt(id, std::nullopt, now);
              return r;
            });
        return out;
      });
}

}  // namespace quav::secretary::service
