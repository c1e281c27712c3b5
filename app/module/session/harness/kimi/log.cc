// The events of Kimi's log folded into the run: the pairing of the log's turns with the turns
// the adapter sent, turns Kimi began itself, the ends the log tells and the messages of turns
// that the protocol does not report. Everything here runs under the run lock, taken once per
// event by logEvent.
#include <re2/re2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/kimi/run.h"

namespace quav::session::harness::kimi {
namespace {

const RE2& ModelMissing() {
  static const RE2 re(
      "(?i)model .*(not found|does not exist|not configured)|unknown model|invalid model");
  return re;
}

Observation End(ObservationKind kind, EndReason end, std::string error) {
  Observation o;
  o.Kind = kind;
  o.End = end;
  o.Error = std::move(error);
  return o;
}

}  // namespace

// Tests run from the narrowest evidence to the loosest: the error code and HTTP status decide
// first, and classify on the bare message is the last resort. A 404 alone does not mean a missing
// model; its message must also match ModelMissing. The code "rate_limit" contains "rate", so it
// gives EndLimited whatever the status, unless 401 or 403 matched before it.
EndReason classifyLogged(const WireEvent& e) {
  if (!e.error) return EndOther;
  const WireError& err = *e.error;
  if (err.code.find("auth") != std::string::npos || err.statusCode == 401 ||
      err.statusCode == 403) {
    return EndCredentials;
  }
  if (err.code.find("quota") != std::string::npos || err.code.find("rate") != std::string::npos) {
    return EndLimited;
  }
  if (err.statusCode == 429) return EndLimited;
  if (err.statusCode == 404 && RE2::PartialMatch(err.message, ModelMissing())) return EndModel;
  return classify(err.message);
}

// Events must arrive in log order, because messages are attributed through logTurn, which earlier
// prompt and start lines set. Turn events without a number and unknown types are dropped, as is
// everything once the queue is closed.
void Krun::logEvent(const WireEvent& e) {
  std::lock_guard lock(mu);
  if (q->Closed()) return;
  const std::string& type = e.type;
  if (type == "turn.prompt") {
    if (e.turnID) promptLogged(*e.turnID, e);
  } else if (type == "agent.turn.started" || type == "agent.turn.ended") {
    if (e.turnID) agentTurnLogged(*e.turnID, type == "agent.turn.started", e);
  } else if (type == "turn.ended") {
    if (e.turnID) turnLogged(*e.turnID, e);
  } else if (type == "agent.message.appended") {
    messageLogged(e);
  } else if (type == "context.append_loop_event") {
    toolLogged(e);
  } else if (type == "task.started" || type == "task.terminated") {
    if (e.info && e.info->detached) taskLogged(type == "task.started", e);
  } else if (type == "subagent.spawned" || type == "subagent.completed" ||
             type == "subagent.failed" || type == "subagent.cancelled") {
    subagentLogged(e);
  } else if (type == "goal.create" || type == "goal.update" || type == "goal.clear") {
    goalLogged(e);
  }
}

void Krun::promptLogged(int64_t n, const WireEvent& e) {
  logTurn = n;
  logOpen = n;
  // The prompt now accounts for this number, so loggedLocked must not open an unprompted turn for
  // it as well.
  if (unclaimed == n) unclaimed = -1;
  if (e.originKind == "user") {
    if (std::shared_ptr<Turn> t = claimLocked(e.input)) {
      t->kimi = n;
      byKimi[n] = t;
      // The turn may be over before its prompt shows up in the log; it is still paired, so that
      // later lines with this number resolve to it.
      if (!t->ended) takenLocked(*t);
      return;
    }
  }
  if (std::shared_ptr<Turn> running = runningLocked()) {
    // That turn keeps its own kimi number, so a turn.ended for n does not end it.
    byKimi[n] = running;  // Kimi runs the prompt within or behind that turn
    return;
  }
  const bool goalTurn = e.originKind == "system_trigger" && e.originName == "goal_continuation";
  ownTurnLocked(n, goalTurn ? SourceGoal : SourceAgent, /*unprompted=*/false);
}

// Picks the sent turn a logged user prompt belongs to, by falling certainty: equal texts, then a
// turn with a command, then the running turn if it has no number yet, then the front of the queue.
// Null means nothing was waiting.
std::shared_ptr<Turn> Krun::claimLocked(const std::vector<std::string>& texts) {
  auto take = [&](size_t i) {
    std::shared_ptr<Turn> t = awaiting[i];
    awaiting.erase(awaiting.begin() + static_cast<std::ptrdiff_t>(i));
    return t;
  };
  for (size_t i = 0; i < awaiting.size(); ++i) {
    if (sameTexts(awaiting[i]->blocks, texts)) return take(i);
  }
  for (size_t i = 0; i < awaiting.size(); ++i) {
    if (!awaiting[i]->command.empty()) return take(i);
  }
  if (std::shared_ptr<Turn> running = runningLocked();
      running && running->kimi == -1 && !running->own) {
    unawaitLocked(running);
    return running;
  }
  if (!awaiting.empty()) return take(0);
  return nullptr;
}

// Replaces active, so callers first make sure that no turn is running. With fromLog set, the
// turn's messages and end are taken from the log; an unprompted turn can already end at
// agent.turn.ended.
std::shared_ptr<Turn> Krun::ownTurnLocked(int64_t n, TurnSource source, bool unprompted) {
  auto t = std::make_shared<Turn>();
  t->id = "t" + std::to_string(++turns);
  t->kimi = n;
  t->own = true;
  t->fromLog = true;
  t->unprompted = unprompted;
  active = t;
  byKimi[n] = t;
  Observation o;
  o.Kind = KindTurnOpened;
  o.TurnID = t->id;
  o.Source = source;
  emit(std::move(o));
  return t;
}

void Krun::agentTurnLogged(int64_t n, bool started, const WireEvent& e) {
  if (started) {
    logTurn = n;
    logRunning = true;
    if (byKimi.count(n)) return;
    if (logOpen != -1) {
      // An agent turn started inside an open prompt shares that prompt's turn: with prompt 7 open,
      // agent turn 8 maps to the turn of 7.
      if (auto it = byKimi.find(logOpen); it != byKimi.end()) byKimi[n] = it->second;
      return;
    }
    // No turn is opened yet; loggedLocked does that when the log first has something to report for
    // this number, so a silent agent turn leaves no trace.
    unclaimed = n;
    return;
  }
  if (n == logTurn) logRunning = false;
  auto it = byKimi.find(n);
  if (it == byKimi.end()) return;
  std::shared_ptr<Turn> t = it->second;
  // Only the turn's own number counts, and a prompted turn waits for its turn.ended instead.
  if (t->kimi != n || !t->unprompted || t->ended) return;
  if (e.outcome == "failed") {
    finishLocked(t, End(KindTurnFailed, EndOther, "kimi: a turn of Kimi's own failed"));
  } else {
    finishLocked(t, End(KindTurnEnded, EndCompleted, ""));
  }
}

std::shared_ptr<Turn> Krun::loggedLocked(int64_t n) {
  std::shared_ptr<Turn> t;
  if (auto it = byKimi.find(n); it != byKimi.end()) t = it->second;
  // The check for n >= 0 matters because unclaimed is -1 when nothing is pending, and a logTurn of
  // -1 would otherwise match it.
  if (!t && n >= 0 && n == unclaimed) {
    if (std::shared_ptr<Turn> running = runningLocked()) {
      byKimi[n] = running;
      t = running;
    } else {
      t = ownTurnLocked(n, SourceAgent, /*unprompted=*/true);
    }
    unclaimed = -1;
  }
  // A prompt the protocol reports gets nothing from the log: its messages and tools came over
  // the protocol already.
  if (!t || t->ended || (t->kimi == n && !t->fromLog)) return nullptr;
  // A shared number passes even when the turn is not fromLog: for agent turn 8 inside prompt 7,
  // kimi is 7, not 8.
  return t;
}

void Krun::turnLogged(int64_t n, const WireEvent& e) {
  if (n == logOpen) logOpen = -1;
  auto it = byKimi.find(n);
  if (it == byKimi.end() || it->second->kimi != n) return;
  std::shared_ptr<Turn> t = it->second;
  Observation end;
  if (e.reason == "failed") {
    std::string text = "a model call failed";
    if (e.error) {
      text =
          e.error->code.empty() ? e.error->message : "[" + e.error->code + "] " + e.error->message;
    }
    end = End(KindTurnFailed, classifyLogged(e), "kimi: " + text);
  } else if (e.reason == "aborted" || e.reason == "cancelled" || e.reason == "interrupted") {
    end = End(KindTurnFailed, EndStopped, "interrupted");
  } else {
    // Any other reason, or none, counts as completion.
    end = End(KindTurnEnded, EndCompleted, "");
  }
  if (t->ended) return;
  if (t->fromLog) {
    finishLocked(t, std::move(end));
  } else {
    // The protocol ends this turn, so the log's verdict is only kept on it.
    t->logEnd = std::move(end);
  }
}

void Krun::messageLogged(const WireEvent& e) {
  if (e.role != "assistant") return;
  // Looked up even without a text: an agent turn's first message may open a turn of its own.
  std::shared_ptr<Turn> t = loggedLocked(logTurn);
  if (!t || e.texts.empty()) return;
  t->said = true;
  // Counted only for messages with texts, so ids run without gaps: t1/l1, t1/l2.
  ++t->logged;
  std::string text;
  for (const std::string& part : e.texts) {
    if (!text.empty()) text += "\n\n";
    text += part;
  }
  Observation o;
  o.Kind = KindMessage;
  o.TurnID = t->id;
  o.MessageID = t->id + "/l" + std::to_string(t->logged);
  o.Text = std::move(text);
  o.Final = true;
  o.Model = modelLocked();
  emit(std::move(o));
}

}  // namespace quav::session::harness::kimi
