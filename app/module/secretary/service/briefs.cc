// Briefs: kept by a dispatch, sent from the main loop when the session's agent is at its prompt
// within the brief wait, and otherwise turned into a failure that reaches the secretary as a card.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/followed.h"
#include "app/module/secretary/dal/state.h"
#include "app/module/secretary/service/briefs_part.h"
#include "app/module/secretary/service/kept_part.h"
#include "app/module/secretary/service/prompts.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {
namespace {

// Both prefixes are arrays, so that sizeof less one gives the length to strip from a key. "brief:"
// does not begin "brief-failed:", so a scan for kept briefs does not pick up failures.
constexpr char kBrief[] = "brief:";
constexpr char kFailed[] = "brief-failed:";
// Used when the configured wait is zero or less.
constexpr base::Duration kBriefWait = 10 * base::kMinute;
// The longest brief, in runes, that a failure card shows uncut.
constexpr int64_t kShown = 1200;
// The status that sendBrief records as seen once a brief has gone out.
constexpr int64_t kWorking = 3;

// Reads an object of string and bool members; other members are skipped.
template <class F>
void Members(const std::string& text, F&& member) {
  // Throws when the text does not start an object. Numbers reach the callback as well as strings
  // and bools, which the "at" of a brief relies on.
  base::json::Reader rd(text);
  if (rd.Next() != base::json::Token::kBeginObject) throw base::Error("not a JSON object");
  for (base::json::Token t = rd.Next(); t == base::json::Token::kString; t = rd.Next()) {
    const std::string key = rd.Str();
    // Peeking leaves the value unread, so that SkipValue can pass over a whole nested object,
    // array or null.
    const base::json::Token v = rd.Peek();
    if (v == base::json::Token::kString || v == base::json::Token::kTrue ||
        v == base::json::Token::kFalse || v == base::json::Token::kNumber) {
      rd.Next();
      member(key, v, rd);
    } else {
      rd.SkipValue();
    }
  }
}

std::string ErrText(const std::exception& e) {
  if (const auto* f = dynamic_cast<const fail::Error*>(&e)) return f->Message();
  return e.what();
}

}  // namespace

// The two flags are written only when true; DecodeBrief leaves a flag alone when its member is
// absent.
std::string EncodeBrief(const KeptBrief& b) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("command");
  w.String(b.Command);
  w.Key("brief");
  w.String(b.Brief);
  w.Key("at");
  w.Int(b.At);
  if (b.Open) {
    w.Key("open");
    w.Bool(true);
  }
  if (b.Sending) {
    w.Key("sending");
    w.Bool(true);
  }
  w.EndObject();
  return out;
}

KeptBrief DecodeBrief(const std::string& text) {
  KeptBrief b;
  Members(text, [&](const std::string& key, base::json::Token t, base::json::Reader& rd) {
    if (key == "command" && t == base::json::Token::kString) b.Command = rd.Str();
    if (key == "brief" && t == base::json::Token::kString) b.Brief = rd.Str();
    if (key == "at" && t == base::json::Token::kNumber) {
      // A number that cannot be parsed becomes 0, the start of Unix time: such a brief sorts among
      // the oldest, and sendBriefs finds its wait long over.
      b.At = base::json::ParseInt64(std::string(rd.NumberText())).value_or(0);
    }
    if (key == "open") b.Open = t == base::json::Token::kTrue;
    if (key == "sending") b.Sending = t == base::json::Token::kTrue;
  });
  return b;
}

std::string EncodeFailure(const BriefFailure& f) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("command");
  w.String(f.Command);
  w.Key("brief");
  w.String(f.Brief);
  w.Key("reason");
  w.String(f.Reason);
  if (f.Uncertain) {
    w.Key("uncertain");
    w.Bool(true);
  }
  w.EndObject();
  return out;
}

BriefFailure DecodeFailure(const std::string& text) {
  BriefFailure f;
  Members(text, [&](const std::string& key, base::json::Token t, base::json::Reader& rd) {
    if (key == "command" && t == base::json::Token::kString) f.Command = rd.Str();
    if (key == "brief" && t == base::json::Token::kString) f.Brief = rd.Str();
    if (key == "reason" && t == base::json::Token::kString) f.Reason = rd.Str();
    if (key == "uncertain") f.Uncertain = t == base::json::Token::kTrue;
  });
  return f;
}

// Encodes before the first write, so that a failure there leaves the transaction untouched. The
// follow and the brief go into the caller's one transaction, so neither is kept without the other.
void KeepBrief(store::Tx& tx, const std::string& session_id, int64_t since_ms,
               const KeptBrief& brief) {
  const std::string json = EncodeBrief(brief);
  dal::Follow(tx, session_id, true, since_ms);
  dal::KeepState(tx, std::string(kBrief) + session_id, json);
}

std::vector<std::pair<std::string, KeptBrief>> Briefs::keptBriefs() {
  std::vector<std::pair<std::string, KeptBrief>> out;
  opt_.Store->Read([&](store::Tx& tx) {
    for (const auto& [key, value] : dal::StatePrefixed(tx, kBrief)) {
      out.emplace_back(key.substr(sizeof(kBrief) - 1), DecodeBrief(value));
    }
  });
  // Oldest first, so that briefs are tried in the order they were kept; equal times stay in the
  // order the store gave.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.At < b.second.At; });
  return out;
}

void Briefs::putBrief(const std::string& session_id, const KeptBrief& b) {
  opt_.Store->Commit([&](store::Tx& tx) {
    dal::UpdateState(tx, std::string(kBrief) + session_id, EncodeBrief(b));
  });
  // Reached only when the commit went through, so the mark does not move for a change that was not
  // stored.
  moveMark();
}

// Makes one pass over the kept briefs and returns the time to the nearest deadline among those
// still within their wait. Zero means that there is none, or that the pass did not run.
base::Duration Briefs::sendBriefs() {
  if (opt_.Store == nullptr) return {};
  // A second caller leaves at once instead of waiting, so that two passes do not send the same
  // brief.
  std::unique_lock pass(sending_, std::try_to_lock);
  if (!pass.owns_lock()) return {};
  std::vector<std::pair<std::string, KeptBrief>> kept;
  try {
    kept = keptBriefs();
  } catch (const std::exception&) {
    return {};
  }
  base::Duration wait = choices().BriefWait;
  if (wait <= base::Duration::zero()) wait = kBriefWait;
  const base::Time now = now_->Now();
  base::Duration result{};
  for (auto& [sid, b] : kept) {
    // Passes exclude each other, so a mark found here was left by an earlier send whose end was
    // not recorded. The agent may have the brief already; it is reported as uncertain and not sent
    // again.
    if (b.Sending) {
      failBrief(sid, "the host stopped, or could not record the end, while sending it", true, b);
      continue;
    }
    // Kept at 12:00 with a wait of 10 minutes, a brief has 3 minutes left at 12:07 and fails at
    // 12:10, when nothing is left.
    const base::Duration left = base::FromUnixMilli(b.At) + wait - now;
    if (left <= base::Duration::zero()) {
      const std::string w = base::FormatDuration(wait);
      failBrief(
          sid,
          b.Open ? "the Session did not come to this host within " + w + " (secretary.brief_wait)"
                 : "its agent was not at a prompt within " + w + " (secretary.brief_wait)",
          false, b);
      continue;
    }
    // Zero stands for no deadline yet, which works because left is above zero here. With 7 and
    // then 3 minutes left, the result is 3. A brief sent later in this pass has still been
    // counted.
    if (result == base::Duration::zero() || left < result) result = left;
    // The session has to be opened before its prompt can be checked. One that is not found yet is
    // no failure: the brief waits for another pass until its time is over.
    if (b.Open) {
      try {
        if (!opt_.Sessions->Get(sid)) continue;
      } catch (const std::exception&) {
        continue;  // not on this host yet
      }
      try {
        // The open and the message get ids of their own from the one command, and a repeated try
        // uses the same id again.
        opt_.Sessions->Open(b.Command + ".open", sid);
      } catch (const std::exception& e) {
        failBrief(sid, "it could not be opened: " + ErrText(e), false, b);
        continue;
      }
      b.Open = false;
      try {
        // Stored before going on, so that later passes do not open the session again. If that
        // fails, the stored flag still says open, and the next pass repeats the step.
        putBrief(sid, b);
      } catch (const std::exception&) {
        continue;
      }
    }
    if (opt_.Sessions->AtPrompt(sid)) sendBrief(sid, b);
  }
  return result;
}

// Marks the brief as sending, sends it, then removes it. The mark must be stored before the send:
// if the host stops in between, the next pass finds it and reports the brief instead of sending it
// twice. When the mark cannot be stored, nothing is sent.
void Briefs::sendBrief(const std::string& session_id, KeptBrief b) {
  b.Sending = true;
  try {
    putBrief(session_id, b);
  } catch (const std::exception&) {
    return;
  }
  try {
    opt_.Sessions->SendMessage(b.Command + ".brief", session_id, b.Brief);
  } catch (const std::exception& e) {
    const auto* typed = dynamic_cast<const fail::Error*>(&e);
    const uint8_t effect = typed != nullptr ? typed->InputEffect() : 0;
    // Certain needs a typed error. Effect 2 rules it out and effect 1 is enough; otherwise the
    // code decides: with effect 0, INTERNAL is uncertain and FAILED_PRECONDITION is certain. An
    // untyped exception is uncertain.
    const bool certain = typed != nullptr && effect != 2 &&
                         (effect == 1 || (typed->Code() != api::Code::UNAVAILABLE &&
                                          typed->Code() != api::Code::INTERNAL));
    // These failures may pass, so the mark is taken back and the brief stays for a later pass,
    // until its wait runs out. A FAILED_PRECONDITION that names a field is not retried and fails
    // at once.
    if (certain && effect == 1 &&
        (typed->Code() == api::Code::UNAVAILABLE ||
         (typed->Code() == api::Code::FAILED_PRECONDITION && typed->Field().empty()))) {
      b.Sending = false;
      try {
        putBrief(session_id, b);
      } catch (const std::exception&) {
        // the next round reports it as possibly received
      }
      return;
    }
    failBrief(session_id, ErrText(e), !certain, b);
    return;
  }
  try {
    // One commit removes the brief, records the status as seen and moves the revision, so that no
    // reader finds the brief gone with the old status still there.
    opt_.Store->Commit([&](store::Tx& tx) {
      dal::DeleteState(tx, std::string(kBrief) + session_id);
      dal::SetSeen(tx, session_id, kWorking);
      dal::MoveRevision(tx, session_id);
    });
    moveMark();
  } catch (const std::exception&) {
    // left marked sending: the next round tells it as possibly received
  }
}

// Swaps the brief for a failure row in one commit, so that the session does not end up with both
// or with neither. If the commit fails, the brief stays and a later pass comes to it again; the
// warning may then be logged twice.
void Briefs::failBrief(const std::string& session_id, const std::string& reason, bool uncertain,
                       const KeptBrief& b) {
  std::string json;
  try {
    json = EncodeFailure(BriefFailure{b.Command, b.Brief, reason, uncertain});
  } catch (const std::exception&) {
    return;
  }
  opt_.Log.Warn(
      "secretary: a session's brief was not sent",
      {{"session", session_id}, {"reason", reason}, {"uncertain", uncertain ? "true" : "false"}});
  try {
    opt_.Store->Commit([&](store::Tx& tx) {
      dal::DeleteState(tx, std::string(kBrief) + session_id);
      dal::PutState(tx, std::string(kFailed) + session_id, json);
    });
    moveMark();
  } catch (const std::exception&) {
    return;
  }
  // The wake comes after the commit, so that whoever it wakes can already read the failure.
  signalWake();
}

// Does not throw for a failing store: it returns what was read so far. A single row that cannot be
// decoded is left out without hiding the others.
std::vector<std::pair<std::string, BriefFailure>> Briefs::briefFailures() {
  std::vector<std::pair<std::string, BriefFailure>> out;
  if (opt_.Store == nullptr) return out;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      for (const auto& [key, value] : dal::StatePrefixed(tx, kFailed)) {
        try {
          out.emplace_back(key.substr(sizeof(kFailed) - 1), DecodeFailure(value));
        } catch (const std::exception&) {
          // skipped
        }
      }
    });
  } catch (const std::exception&) {
    // what was read stands
  }
  return out;
}

std::vector<Card> Briefs::briefFailedCards() {
  std::vector<Card> out;
  for (const auto& [sid, f] : briefFailures()) {
    // The id stands in for a missing title. A session that cannot be read still gets its card, and
    // read stays false so that the Ack does not record a status nobody saw.
    std::string name = sid;
    int64_t status = 0;
    bool read = false;
    try {
      if (std::shared_ptr<api::SessionSummary> s = opt_.Sessions->Get(sid); s && s->Session) {
        read = true;
        if (!s->Session->Title.empty()) name = s->Session->Title;
        status = static_cast<int64_t>(s->Status);
      }
    } catch (const std::exception&) {
    }
    const bool cut = static_cast<int64_t>(base::RuneCount(f.Brief)) > kShown;
    std::string shown = cut ? CutTo(f.Brief, kShown + 1) : f.Brief;
    for (size_t at = shown.find("</brief>"); at != std::string::npos;
         at = shown.find("</brief>", at + 2)) {
      shown.replace(at, 8, "</ brief>");
    }
    const KeptOut k = needs_.Names->keptOf(sid);
    Card c;
    c.Kind = "news";
    // The suffix keeps this Ref apart from one that is the bare session id.
    c.Ref = sid + ":brief-failed";
    c.Body = Prompts().Text("brief failed", prompt::Value(prompt::Value::Map{
                                                {"Name", name},
                                                {"ID", sid},
                                                {"Reason", f.Reason},
                                                {"Uncertain", f.Uncertain},
                                                {"Brief", shown},
                                                {"Cut", cut ? kShown : 0},
                                                {"Kept", k.kept},
                                                {"Org", k.org},
                                                {"Unknown", k.unknown},
                                            }));
    // The same failure gives the same version each round, while a change in the body, such as a
    // new name or reason, gives another. The command is hashed in too, so that two commands with
    // the same body differ.
    c.Version = base::Sha256Hex(f.Command + "\n" + c.Body).substr(0, 24);
    c.Title = Prompts().Text("news title", prompt::Value(prompt::Value::Map{
                                               {"Name", name},
                                               {"ID", sid},
                                               {"Status", "brief failed"},
                                               {"Kept", k.kept},
                                               {"Org", k.org},
                                               {"Unknown", k.unknown},
                                           }));
    // Takes the status as it was when the card was made: a change since then is not marked as
    // seen. Errors are not caught here; Turns::give catches them, and the failure row stays for
    // the next round.
    c.Ack = [this, sid = sid, read, status] {
      opt_.Store->Commit([&](store::Tx& tx) {
        dal::DeleteState(tx, std::string(kFailed) + sid);
        // The revision moves only when SetSeen returns true.
        if (read && dal::SetSeen(tx, sid, status)) dal::MoveRevision(tx, sid);
      });
      moveMark();
    };
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quav::secretary::service
