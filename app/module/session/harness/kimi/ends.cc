// How a turn ends: from Kimi's reply to its prompt (the stop reason, or the error text sorted
// into an end reason), through the course of a compaction (whose outcome Kimi tells only in
// text, maybe after its reply), and the one routine that ends every turn.
#include <re2/re2.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/internal/acpclient/acpclient.h"
#include "app/module/session/harness/kimi/run.h"
#include "base/duration.h"

namespace quav::session::harness::kimi {
namespace {

// Turns Kimi's replies and compaction texts into the observations that close a turn. A prompt
// reply passes through turnEndLocked, which picks the end, and promptReplyLocked, which either
// hands it to finishLocked or holds it back for a compaction's outcome or the log.
// compactionLocked takes the other route: it reads the outcome from text and either finishes the
// turn or stores the end in `ending` until the reply arrives. Whichever comes first, `ended` lets
// a single end through. The Locked methods work on the run's shared state and need its lock held.
struct Pattern {
  RE2 re;
  EndReason reason;
};

// Tried in this order: the first that matches gives the end reason. Compiled on the first
// classification, once.
std::span<const Pattern> Patterns() {
  // Order matters where texts overlap: "the context window is full (HTTP 429)" also fits the limit
  // pattern, and a bare "Authentication required" also fits the credentials one.
  static const Pattern kPatterns[] = {
      {RE2("^Authentication required$"), EndSignedOut},
      {RE2("(?i)context (length|window)|too long|maximum context"), EndContextFull},
      {RE2("(?i)\\b429\\b|rate limit|too many requests|quota|insufficient balance"), EndLimited},
      {RE2("(?i)authentication required|\\b(401|403)\\b|api[ -_]?key|unauthori[sz]ed|forbidden|"
           "login required|token"),
       EndCredentials},
      {RE2("(?i)model .*(not found|does not exist|not configured)|unknown model|invalid model"),
       EndModel},
      {RE2("(?i)ECONNREFUSED|ENOTFOUND|ETIMEDOUT|fetch failed|network|connection (error|refused)"),
       EndUnreachable},
  };
  return kPatterns;
}

// The three groups are the messages compacted, the tokens before and the tokens after; line breaks
// and dashes must stand exactly as written here.
const RE2& Summary() {
  static const RE2 re(
      "Messages compacted: ([\\d,]+)\\n- Tokens before: ([\\d,]+)\\n- Tokens after: ([\\d,]+)");
  return re;
}

// A count with its thousands commas; held at the largest int64 rather than overflowing.
int64_t Count(std::string_view digits) {
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') continue;
    // Checked before multiplying: at n = 922337203685477580 a digit 7 still fits and gives the
    // largest int64, while an 8 returns it early.
    if (n > (INT64_MAX - (c - '0')) / 10) return INT64_MAX;
    n = n * 10 + (c - '0');
  }
  return n;
}

Observation End(ObservationKind kind, EndReason reason, std::string error = {}) {
  Observation o;
  o.Kind = kind;
  o.End = reason;
  o.Error = std::move(error);
  return o;
}

}  // namespace

EndReason classify(std::string_view text) {
  for (const Pattern& p : Patterns()) {
    if (RE2::PartialMatch(text, p.re)) return p.reason;
  }
  return EndOther;
}

// All three figures must be present, or the result is {0, 0}, which reads the same as real zeros.
// The message count is captured only to keep the groups in step with the arguments.
std::pair<int64_t, int64_t> compactNumbers(std::string_view text) {
  std::string count, before, after;
  if (!RE2::PartialMatch(text, Summary(), &count, &before, &after)) return {0, 0};
  return {Count(before), Count(after)};
}

Observation Krun::turnEndLocked(Turn& t, const Reply& reply) {
  if (reply.error()) {
    // While the turn is being stopped, an error counts as the interruption, whatever its text
    // says.
    if (t.stopping) return End(KindTurnFailed, EndStopped, "interrupted");
    return End(KindTurnFailed, classify(reply.err), "kimi: " + reply.err);
  }
  std::string reason = acpclient::ReadStopReason(reply.result);
  // A missing stop reason is treated as end_turn.
  if (reason.empty() || reason == "end_turn") {
    // A silent end_turn is a failure unless silence is expected: in a compaction turn or one being
    // stopped.
    if (t.said || t.compact || t.stopping) return End(KindTurnEnded, EndCompleted);
    return End(KindTurnFailed, EndOther,
               "kimi: the turn ended with no reply: Kimi does not say over its ACP why a model "
               "call failed (its log, under KIMI_CODE_HOME/logs, does)");
  }
  if (reason == "refusal") {
    return End(KindTurnFailed, EndRefused,
               "kimi: the provider refused the request, or a hook of Kimi's blocked it");
  }
  if (reason == "cancelled") return End(KindTurnFailed, EndStopped, "interrupted");
  if (reason == "max_tokens") {
    return End(KindTurnFailed, EndOther, "kimi: the model's reply reached its token limit");
  }
  if (reason == "max_turn_requests") {
    return End(KindTurnFailed, EndOther, "kimi: the turn reached its limit of model requests");
  }
  return End(KindTurnFailed, EndOther, "kimi: the turn ended " + reason);
}

void Krun::promptReplyLocked(const std::shared_ptr<acpclient::TurnBase>& base, const Reply& reply) {
  auto t = std::dynamic_pointer_cast<Turn>(base);
  if (!t) return;
  Observation end = turnEndLocked(*t, reply);
  // An outcome the compaction told earlier overrides the reply's stop reason, but an error reply
  // keeps its own end.
  if (t->ending && !reply.error()) end = *t->ending;
  if (reply.code == -32600) unawaitLocked(t);
  if (answeredEmpty(*t, reply)) {
    if (t->logEnd) {
      // The log has already told the end, so there is nothing to wait for.
      end = *t->logEnd;
    } else if (following && !t->ended) {
      // Kimi ran the prompt past its ACP (a turn of its own, or queued behind one): its log
      // tells the end.
      t->fromLog = true;
      t->waitingSince = clockRef().Steady();
      waitLogLocked(t);
      return;
    }
  }
  // Only a successful reply waits for the compaction's outcome; a failed one ends the turn at
  // once.
  if (t->compact && end.Kind == KindTurnEnded && !t->ended) {
    t->compact->replied = true;
    // A weak pointer, so a pending timer does not keep the turn alive.
    std::weak_ptr<Turn> weak = t;
    t->compact->timer = afterLocked(compactWait, [this, weak] {
      if (auto turn = weak.lock()) compactTimedOut(turn);
    });
    return;
  }
  finishLocked(t, std::move(end));
}

void Krun::finishLocked(const std::shared_ptr<Turn>& turn, Observation end) {
  // A copy: the caller's pointer may be `active`, which is cleared below.
  const std::shared_ptr<Turn> t = turn;
  if (!t || t->ended) return;
  // Set before anything is emitted, so a later reply or timeout finds the turn closed.
  t->ended = true;
  t->endedAt = clockRef().Now();
  if (t->compact) t->compact->timer.stop();
  t->waiting.stop();
  // Must come before the reset below, and emits its injection ahead of the batch.
  if (end.Kind == KindTurnEnded) takenLocked(*t);
  // A turn that failed before Kimi started on it never reports its memory as taken.
  t->memory.reset();

  std::vector<Observation> batch;
  // Tools still running have had no end of their own; they are reported as stopped, before the
  // messages and the turn's end.
  for (const std::string& id : t->running) {
    auto c = calls.find(id);
    if (c != calls.end() && !quietTool(c->second->name)) {
      Observation o;
      o.Kind = KindTool;
      o.TurnID = t->id;
      Tool tool;
      tool.ID = id;
      tool.Name = c->second->name;
      tool.Summary = c->second->summary;
      tool.Description = c->second->description;
      tool.Input = c->second->input;
      tool.Edits = c->second->edits;
      tool.Status = "stopped";
      o.Tool = std::move(tool);
      batch.push_back(std::move(o));
    }
    // The erase runs only when the turn was stopped; after other ends the id stays in `subagents`.
    if (end.End == EndStopped && subagents.erase(id) > 0) {
      harness::Subagent sub;
      sub.ID = id;
      sub.Status = "stopped";
      batch.push_back(subagentSeen(t->id, std::move(sub)));
    }
  }
  // Each message is sent once more in full, marked final, ahead of the turn's end.
  for (size_t i = 0; i < t->msgs.size(); ++i) {
    batch.push_back(messageLocked(*t, i, t->msgs[i], true));
  }
  end.TurnID = t->id;
  batch.push_back(std::move(end));
  Observation ready_;
  ready_.Kind = KindReady;
  batch.push_back(std::move(ready_));

  for (auto it = asks.begin(); it != asks.end();) {
    if (it->second->turn == t->id) {
      it = asks.erase(it);
    } else {
      ++it;
    }
  }
  // Only now, since the loop above reads `calls` for what it reports.
  for (const std::string& id : t->running) calls.erase(id);
  t->running.clear();
  if (active == t) active.reset();
  emit(std::move(batch));
  // An interrupt waits for the turn's end on `replied`.
  replied.notify_all();
}

// Clears the memory as it reports it, so a second call emits nothing.
void Krun::takenLocked(Turn& t) {
  if (!t.memory) return;
  Observation o;
  o.Kind = KindInjection;
  o.Hook = "submit";
  o.TurnID = t.id;
  o.InjectionID = t.memory->InjectionID;
  o.Refs = t.memory->Refs;
  t.memory.reset();
  emit(std::move(o));
}

std::string Krun::messageID(const Turn& t, size_t index) {
  // Indexes count from 0 and ids from 1: index 0 of turn t1 gives "t1/m1".
  return t.id + "/m" + std::to_string(index + 1);
}

Observation Krun::messageLocked(const Turn& t, size_t index, const std::string& text,
                                bool final) const {
  Observation o;
  fillMessageLocked(o, t, index, text, final);
  return o;
}

void Krun::fillMessageLocked(Observation& o, const Turn& t, size_t index, std::string_view text,
                             bool final) const {
  o.Kind = KindMessage;
  o.TurnID = t.id;
  o.MessageID = messageID(t, index);
  o.Text = text;
  o.Final = final;
  o.Model = modelLocked();
}

// Returns true when the text was about a compaction and is used up, false when it is other text.
// In a live compaction turn it can settle the turn; otherwise it yields reports only.
bool Krun::compactionLocked(const std::shared_ptr<Turn>& t, const std::string& text) {
  const bool live = t && !t->ended;
  // Outside a live turn the reports carry an empty turn id.
  const std::string id = live ? t->id : std::string();
  auto note = [&](ObservationKind kind) {
    Observation o;
    o.Kind = kind;
    o.TurnID = id;
    return o;
  };
  auto activity = [&](Activity a) {
    Observation o = note(KindActivity);
    o.Activity = a;
    return o;
  };
  auto compaction = [&](harness::Compaction c, std::string error = {}) {
    Observation o = note(KindCompaction);
    o.Compaction = c;
    o.Error = std::move(error);
    return o;
  };
  auto done = [&] {
    auto [before, after] = compactNumbers(text);
    Observation c = compaction(CompactionDone);
    c.TokensBefore = before;
    c.Tokens = after;
    Observation ctx = note(KindContext);
    ctx.Compacted = true;
    ctx.Tokens = after;
    return std::vector<Observation>{std::move(c), std::move(ctx)};
  };
  const std::string_view failedHead = "/compact failed: ";

  if (live && t->compact) {
    // Signs of progress, not an outcome: the turn stays open.
    if (text.starts_with("Context compaction started") ||
        text == "A context compaction is already running.") {
      emit(activity(ActivityCompacting));
      return true;
    }
    std::vector<Observation> out;
    Observation end;
    // Tested before the general failure head, which it also starts with; nothing to compact is a
    // normal end.
    if (text.starts_with("/compact failed: No messages to compact")) {
      out.push_back(compaction(CompactionNothing));
      end = End(KindTurnEnded, EndCompleted);
    } else if (text.starts_with(failedHead)) {
      std::string error = "kimi: " + text.substr(failedHead.size());
      out.push_back(compaction(CompactionFailed, error));
      end = End(KindTurnFailed, EndOther, error);
    } else if (text.starts_with("Compaction completed.")) {
      out = done();
      end = End(KindTurnEnded, EndCompleted);
    } else if (text == "Compaction cancelled.") {
      out.push_back(compaction(CompactionCancelled));
      end = End(KindTurnFailed, EndStopped, "interrupted");
    } else if (text.starts_with("Compaction is blocked by the current turn")) {
      std::string error = "kimi: " + text;
      out.push_back(compaction(CompactionFailed, error));
      end = End(KindTurnFailed, EndOther, error);
    } else {
      return false;
    }
    emit(std::move(out));
    t->said = true;
    if (t->compact->replied) {
      finishLocked(t, std::move(end));
    } else {
      // Kimi's reply to the prompt is still to come; it ends the turn with this end.
      t->compact.reset();
      // With `compact` gone, that reply no longer waits for an outcome.
      t->ending = std::move(end);
    }
    return true;
  }

  // A compaction Kimi began on its own, or one that outlived its turn.
  if (text.starts_with("Compacting conversation context")) {
    emit(activity(ActivityCompacting));
    return true;
  }
  if (text.starts_with("Compaction completed.")) {
    std::vector<Observation> out = done();
    // Takes back the compacting activity, as this branch ends no turn.
    out.push_back(activity(ActivityNone));
    emit(std::move(out));
    return true;
  }
  if (text == "Compaction cancelled.") {
    emit(activity(ActivityNone));
    return true;
  }
  // Used up without a report, so that it does not pass for a message.
  return text.starts_with("Compaction is blocked by the current turn");
}

void Krun::compactTimedOut(const std::shared_ptr<Turn>& t) {
  // A timeout that comes after the turn's end is ignored.
  if (t->ended) return;
  std::string error = "kimi: Kimi did not say within " + base::FormatDuration(compactWait) +
                      " how its compaction ended";
  Observation c;
  c.Kind = KindCompaction;
  c.TurnID = t->id;
  c.Compaction = CompactionFailed;
  c.Error = error;
  // The compaction's failure goes out before the turn's end, both with the same error.
  emit(std::move(c));
  finishLocked(t, End(KindTurnFailed, EndOther, error));
}

}  // namespace quav::session::harness::kimi
