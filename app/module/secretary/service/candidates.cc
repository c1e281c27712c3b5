// Group-chat candidates: messages in the chats the secretary watches that ask nothing of the
// person, admitted by rule within a daily budget, given to the secretary last in its batch, and
// judged by it ("act" or "ignore", with a reason). Only the secretary's host takes them.
#include "app/module/secretary/service/candidates.h"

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
#include "app/module/secretary/service/holds.h"
#include "app/module/secretary/service/prompts.h"
#include "app/module/secretary/service/service.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/chat.h"
#include "server/pkg/secretarysettings/secretarysettings.h"

namespace quav::secretary::service {
namespace {

constexpr char kSeenPrefix[] = "candidate-seen:";
constexpr char kColumns[] =
    "chat, seq, topic, place, COALESCE(topic_title, ''), author, body, state, mode, "
    "COALESCE(decision, ''), COALESCE(reason, ''), at, COALESCE(given_at, 0), "
    "COALESCE(decided_at, 0)";
constexpr int kChatReads = 100;
constexpr int64_t kDayMs = 24 * 3600 * 1000;
constexpr int64_t kKeptMs = 7 * kDayMs;
constexpr int kKeptRows = 500;
constexpr size_t kMaxBody = 400;
constexpr size_t kMaxReason = 500;

struct CandidateRow {
  std::string chat;
  int64_t seq = 0, topic = 0;
  std::string place, topicTitle, author, body, mode, decision, reason;
  int64_t state = 0, at = 0, givenAt = 0, decidedAt = 0;
};

CandidateRow Scan(const store::Row& r) {
  CandidateRow c;
  c.chat = r.Text(0);
  c.seq = r.Int64(1);
  c.topic = r.Int64(2);
  c.place = r.Text(3);
  c.topicTitle = r.Text(4);
  c.author = r.Text(5);
  c.body = r.Text(6);
  c.state = r.Int64(7);
  c.mode = r.Text(8);
  c.decision = r.Text(9);
  c.reason = r.Text(10);
  c.at = r.Int64(11);
  c.givenAt = r.Int64(12);
  c.decidedAt = r.Int64(13);
  return c;
}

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

// The cursor keys' range.
std::string SeenEnd() { return std::string(kSeenPrefix) + '\xff'; }

std::map<std::string, int64_t> Cursors(store::Tx& tx) {
  std::map<std::string, int64_t> out;
  tx.Query("SELECT key, value FROM secretary_state WHERE key >= ? AND key < ?",
           {kSeenPrefix, SeenEnd()}, [&](const store::Row& r) {
             const std::string key = r.Text(0);
             const std::string value = r.Text(1);
             int64_t n = 0;
             const char* end = value.data() + value.size();
             auto [p, ec] = std::from_chars(value.data(), end, n);
             if (ec == std::errc() && p == end && !value.empty()) {
               out[key.substr(std::string_view(kSeenPrefix).size())] = n;
             }
             return true;
           });
  return out;
}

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

Watch Service::watching() {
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
      continue;
    }
    auto [it, fresh] = w.Topics.try_emplace(p.Chat);
    if (fresh) w.Chats.push_back(p.Chat);
    it->second.push_back(p.Topic);
  }
  w.Budget = c.CandidateBudget < 1 ? 50 : c.CandidateBudget;
  return w;
}

void Service::takeCandidates() {
  if (opt_.Store == nullptr) return;
  const Watch w = watching();
  std::map<std::string, int64_t> cursors;
  try {
    opt_.Store->Read([&](store::Tx& tx) { cursors = Cursors(tx); });
  } catch (const std::exception&) {
    return;
  }
  if (w.Mode == "off" || w.Chats.empty() || opt_.Chats == nullptr) {
    if (cursors.empty()) return;
    try {
      opt_.Store->Commit([&](store::Tx& tx) {
        tx.Exec("DELETE FROM secretary_state WHERE key >= ? AND key < ?", kSeenPrefix, SeenEnd());
      });
    } catch (const std::exception&) {
      // deleted in a later round
    }
    return;
  }
  try {
    if (!hosting_.inboxHost().second) return;
  } catch (const std::exception&) {
    return;
  }
  if (!opt_.Chats->Live()) return;
  const int64_t now = base::UnixMilli(now_->Now());
  std::set<std::string> owned;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      tx.Query(
          "SELECT o.object FROM secretary_owned o JOIN secretary_followed f ON f.session_id = "
          "o.worker WHERE o.kind = 'topic'",
          {}, [&](const store::Row& r) {
            owned.insert(r.Text(0));
            return true;
          });
    });
  } catch (const std::exception&) {
    return;
  }
  std::map<std::string, int64_t> moved;
  std::vector<CandidateRow> rows;
  for (const std::string& chat : w.Chats) {
    auto at = cursors.find(chat);
    std::optional<ChatTail> tail;
    try {
      tail = opt_.Chats->ChatAfter(chat, at != cursors.end() ? at->second : 0,
                                   at != cursors.end() ? kChatReads : 0);
    } catch (const std::exception&) {
      continue;
    }
    if (!tail) continue;
    if (at == cursors.end()) {
      moved[chat] = tail->Last;
      continue;
    }
    const int64_t from = at->second;
    int64_t c = from;
    const std::vector<int64_t>& topics = w.Topics.at(chat);
    for (const auto& m : tail->Messages) {
      if (!m) continue;
      const int64_t topic = m->Topic.value_or(0);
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
      c = std::max(c, m->Seq);
    }
    if (!tail->Group) c = std::max(c, tail->Last);
    if (c != from) moved[chat] = c;
  }
  std::vector<std::string> stale;
  for (const auto& [chat, seq] : cursors) {
    if (!w.Topics.contains(chat)) stale.push_back(chat);
  }
  if (moved.empty() && rows.empty() && stale.empty()) return;
  try {
    opt_.Store->Commit([&](store::Tx& tx) {
      for (const auto& [chat, seq] : moved) {
        tx.Exec(
            "INSERT INTO secretary_state (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE "
            "SET value = excluded.value",
            kSeenPrefix + chat, std::to_string(seq));
      }
      for (const std::string& chat : stale) {
        tx.Exec("DELETE FROM secretary_state WHERE key = ?", kSeenPrefix + chat);
      }
      if (rows.empty()) return;
      int64_t n = 0;
      tx.Query("SELECT COUNT(*) FROM secretary_candidate WHERE at >= ? AND state != 3",
               {now - kDayMs}, [&](const store::Row& r) {
                 n = r.Int64(0);
                 return false;
               });
      for (const CandidateRow& row : rows) {
        int64_t state = 3;
        if (n < w.Budget) {
          state = 1;
          ++n;
        }
        tx.Exec(
            "INSERT INTO secretary_candidate (chat, seq, topic, place, topic_title, author, body, "
            "state, mode, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (chat, seq) DO "
            "NOTHING",
            row.chat, row.seq, row.topic, row.place,
            row.topicTitle.empty() ? store::Arg(nullptr) : store::Arg(row.topicTitle), row.author,
            row.body, state, row.mode, row.at);
      }
      pruneCandidates(tx, now);
    });
  } catch (const std::exception&) {
    return;  // read again from the old cursors
  }
  if (!rows.empty()) moveMark();
}

void Service::pruneCandidates(store::Tx& tx, int64_t now) {
  tx.Exec("DELETE FROM secretary_candidate WHERE at < ?", now - kKeptMs);
  tx.Exec(
      "DELETE FROM secretary_candidate WHERE (chat, seq) NOT IN (SELECT chat, seq FROM "
      "secretary_candidate ORDER BY at DESC, seq DESC LIMIT ?)",
      int64_t{kKeptRows});
}

std::vector<Card> Service::CandidateCards() {
  std::vector<Card> out;
  if (opt_.Store == nullptr) return out;
  const Watch w = watching();
  if (w.Mode == "off") return out;
  std::vector<CandidateRow> rows;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      tx.Query(fmt::format("SELECT {} FROM secretary_candidate WHERE state = 1 ORDER BY at, seq",
                           kColumns),
               {}, [&](const store::Row& r) {
                 rows.push_back(Scan(r));
                 return true;
               });
    });
  } catch (const std::exception&) {
    return out;
  }
  if (rows.empty()) return out;
  std::vector<std::string> authors;
  for (const CandidateRow& r : rows) authors.push_back(r.author);
  std::map<std::string, std::string> names;
  if (opt_.Inbox != nullptr) {
    try {
      names = opt_.Inbox->Usernames(authors);
    } catch (const std::exception&) {
      names.clear();
    }
  }
  for (const CandidateRow& r : rows) {
    auto topics = w.Topics.find(r.chat);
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
    c.Version = std::to_string(r.at) + "." + w.Mode;
    c.Title = Prompts().Text("candidate title", values);
    c.Body = Prompts().Text("candidate card", values);
    c.Ack = [this, chat = r.chat, seq = r.seq, mode = w.Mode] {
      try {
        opt_.Store->Commit([&](store::Tx& tx) {
          tx.Exec(
              "UPDATE secretary_candidate SET state = 2, given_at = ?, mode = ? WHERE chat = ? "
              "AND seq = ? AND state = 1",
              base::UnixMilli(now_->Now()), mode, chat, seq);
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

std::vector<std::shared_ptr<api::SecretaryCandidate>> Service::candidateList() {
  std::vector<std::shared_ptr<api::SecretaryCandidate>> out;
  if (opt_.Store == nullptr) return out;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      tx.Query(fmt::format("SELECT {} FROM secretary_candidate ORDER BY at DESC, seq DESC LIMIT "
                           "50",
                           kColumns),
               {}, [&](const store::Row& r) {
                 out.push_back(Pack(Scan(r)));
                 return true;
               });
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return out;
}

api::JudgeCandidateResult Service::JudgeCandidate(const api::JudgeCandidateRequest& req) {
  return writes_.coordinatedWrite<api::JudgeCandidateResult>(
      req.WriteMeta, req, [&](const std::string& id, const Payload& payload) {
        const std::string decision(base::TrimUnicodeSpace(req.Decision));
        if (decision != "act" && decision != "ignore") {
          throw fail::SecretaryCandidateDecisionActIgnore();
        }
        const std::string reason(base::TrimUnicodeSpace(req.Reason));
        const size_t n = base::RuneCount(reason);
        if (n < 1 || n > kMaxReason) {
          throw fail::SecretaryReasonLengthOutOfRange(static_cast<int64_t>(kMaxReason));
        }
        const std::string chat(base::TrimUnicodeSpace(req.Chat));
        const base::Time now = now_->Now();
        api::JudgeCandidateResult out;
        const bool replayed =
            writes_.writeLocked<api::JudgeCandidateResult>(id, payload, out, [&](store::Tx& tx) {
              std::optional<CandidateRow> row;
              const auto read = [&] {
                tx.Query(fmt::format("SELECT {} FROM secretary_candidate WHERE chat = ? AND "
                                     "seq = ?",
                                     kColumns),
                         {chat, req.Seq}, [&](const store::Row& r) {
                           row = Scan(r);
                           return false;
                         });
              };
              read();
              if (!row || (row->state != 2 && row->state != 4)) {
                throw fail::SecretaryNoSuchCandidate(chat, req.Seq);
              }
              tx.Exec(
                  "UPDATE secretary_candidate SET state = 4, decision = ?, reason = ?, "
                  "decided_at = ? WHERE chat = ? AND seq = ?",
                  decision, reason, base::UnixMilli(now), chat, req.Seq);
              row.reset();
              read();
              api::JudgeCandidateResult r;
              r.Candidate = Pack(*row);
              r.Receipt = hostcontract::Receipt(id, std::nullopt, now);
              return r;
            });
        if (replayed) internal::MarkReplayed(out);
        return out;
      });
}

}  // namespace quav::secretary::service
