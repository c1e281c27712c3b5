// Starting and stopping turns: Submit and Compact make a session/prompt, every prompt but
// Kimi's own commands waits to be found in Kimi's log, a prompt Kimi answered empty waits for
// the log's end of it, and Interrupt cancels the running turn.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/blocks.h"
#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/internal/acpclient/acpclient.h"
#include "app/module/session/harness/kimi/run.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/utf8.h"

namespace quav::session::harness::kimi {
namespace {

// The name of a slash command: the text trimmed, less one leading "/", up to the first blank.
std::string CommandName(std::string_view text) {
  // For "  /compact keep it short" this gives compact. Only one slash is dropped, and text without
  // a slash is read the same way.
  std::string_view s = base::TrimUnicodeSpace(text);
  if (s.starts_with('/')) s.remove_prefix(1);
  size_t end = 0;
  while (end < s.size()) {
    base::Rune r = base::DecodeRune(s.substr(end));
    if (base::IsUnicodeSpace(r.value)) break;
    // Blanks may be several bytes long in UTF-8, so the walk goes rune by rune. The step of at
    // least 1 makes sure that the loop ends.
    end += r.size == 0 ? 1 : r.size;
  }
  return std::string(s.substr(0, end));
}

// The turn's id is not set here; the callers pass the result to finishLocked together with the
// turn.
Observation Failed(std::string error) {
  Observation o;
  o.Kind = KindTurnFailed;
  o.End = EndOther;
  o.Error = std::move(error);
  return o;
}

}  // namespace

// Null also when active still holds a turn that has ended. Interrupt goes by this, while start
// looks at active itself and so refuses a prompt until the turn has been let go.
std::shared_ptr<Turn> Krun::runningLocked() const {
  return active && !active->ended ? active : nullptr;
}

// Covers the state of the run only. Whether a turn is active or settings are changing is checked
// by start and Tune themselves, under the same hold of mu.
void Krun::atPromptLocked() const {
  if (q->Closed() || uncertain.load() || session.empty() || !ready) {
    throw base::Error(ErrNotAtPrompt);
  }
}

void Krun::Submit(const base::Context& ctx, const Input& in) {
  switch (in.Kind) {
    case InputMessage: {
      std::optional<harness::Memory> memory;
      if (in.Memory) {
        harness::Memory m;
        m.InjectionID = in.Memory->InjectionID;
        m.Refs = in.Memory->Refs;
        memory = std::move(m);
      }
      // The empty command name marks a message, which lets start put the instructions in front of
      // it.
      start(ctx, Blocks(in), SourcePerson, std::move(memory), nullptr, "");
      return;
    }
    case InputCommand:
      // The text goes out as typed; only the name is taken from it, for start to decide whether
      // Kimi handles the command locally.
      start(ctx, {in.Text}, SourcePerson, std::nullopt, nullptr, CommandName(in.Text));
      return;
    case InputHost:
      start(ctx, Blocks(in), SourceHost, std::nullopt, nullptr, "");
      return;
  }
  start(ctx, {in.Text}, SourcePerson, std::nullopt, nullptr, "");
}

void Krun::Compact(const base::Context& ctx, const std::string& instructions) {
  // The outer trim is for blank instructions, which would otherwise leave "/compact " with a blank
  // at its end.
  std::string text(
      base::TrimUnicodeSpace("/compact " + std::string(base::TrimUnicodeSpace(instructions))));
  start(ctx, {text}, SourceHost, std::nullopt, std::make_shared<kimi::compaction>(), "compact");
}

// The turn is set up and announced under mu before anything is sent, so an answer that comes at
// once already finds it as active. The request itself goes out with mu released and does not wait
// for Kimi's answer.
void Krun::start(const base::Context& ctx, std::vector<std::string> texts, TurnSource source,
                 std::optional<harness::Memory> memory, std::shared_ptr<kimi::compaction> compact,
                 const std::string& command) {
  std::shared_ptr<Turn> t;
  Json params;
  bool wasInstructed = false;
  {
    std::lock_guard lock(mu);
    atPromptLocked();
    if (active || tuning) throw base::Error(ErrNotAtPrompt);
    wasInstructed = instructed;
    // Only a prompt that is no command takes the instructions, and only once in a run. After a
    // command they are still due, and the next message or host event carries them.
    if (command.empty() && !instructed && spec.Assist && !spec.Assist->Instructions.empty()) {
      texts.insert(texts.begin(), InstructionsBlock(spec.Assist->Instructions));
      instructed = true;
    }
    // Built after the instructions are in front and before texts is moved into the turn, so that
    // blocks holds exactly what was sent.
    Json prompt = acpclient::PromptBlocks(texts);
    t = std::make_shared<Turn>();
    // The number is used up even if sending fails, so no two turns of a run share an id.
    t->id = "t" + std::to_string(++turns);
    t->memory = std::move(memory);
    t->command = command;
    t->local = localCommand(command);
    t->compact = std::move(compact);
    t->blocks = std::move(texts);
    // A local command is not expected in Kimi's log, so it does not join the turns that wait to be
    // found there.
    if (!t->local) awaitLocked(t);
    active = t;
    Observation o;
    o.Kind = KindTurnOpened;
    o.TurnID = t->id;
    o.Source = source;
    emit(std::move(o));
    params = Json{{"prompt", std::move(prompt)}, {"sessionId", session}};
  }
  try {
    request(ctx, "session/prompt", params, t);
  } catch (const std::exception& e) {
    // The turn was already announced, so it has to be ended before the error goes on to the
    // caller. Setting instructed back lets the next prompt carry the instructions that did not get
    // through.
    std::lock_guard lock(mu);
    t->memory.reset();
    instructed = wasInstructed;
    finishLocked(t, Failed("kimi: " + std::string(e.what())));
    throw;
  }
}

// Old turns are cleared out only here, when a new one joins. Ended turns stay for a while because
// the log may tell of them late; a turn that has not ended is never dropped by age.
void Krun::awaitLocked(const std::shared_ptr<Turn>& t) {
  const base::Time now = clockRef().Now();
  std::erase_if(awaiting, [&](const std::shared_ptr<Turn>& w) {
    return w->ended && now - w->endedAt >= kClaimable;
  });
  awaiting.push_back(t);
}

void Krun::unawaitLocked(const std::shared_ptr<Turn>& t) { std::erase(awaiting, t); }

// True for a successful reply that gives end_turn or no reason to a turn that said nothing.
// Compactions, local commands and turns being stopped may well end without a word, so they do not
// count.
bool Krun::answeredEmpty(const Turn& t, const Reply& reply) {
  if (reply.error() || t.said || t.compact || t.stopping || t.local) return false;
  std::string reason = acpclient::ReadStopReason(reply.result);
  return reason.empty() || reason == "end_turn";
}

// Sets the next look at the log, replacing any timer still set. The timer holds the turn weakly,
// so it does nothing for a turn that is gone.
void Krun::waitLogLocked(const std::shared_ptr<Turn>& t) {
  t->waiting.stop();
  std::weak_ptr<Turn> weak = t;
  t->waiting = afterLocked(kLogStep, [this, weak] {
    if (auto turn = weak.lock()) logWaitedLocked(turn);
  });
}

void Krun::logWaitedLocked(const std::shared_ptr<Turn>& t) {
  if (t->ended) return;
  // A logOpen of -1 means that the log shows no prompt open. Either sign of work keeps the turn
  // waiting, up to logWait.
  if (logRunning || logOpen != -1) {
    // Without a recorded start the wait counts as beginning now, which gives 0 elapsed and at
    // least one more step. The steady clock keeps a change of the wall clock from shortening or
    // stretching the wait.
    const base::Instant since = t->waitingSince.value_or(clockRef().Steady());
    if (clockRef().Steady() - since < logWait) {
      waitLogLocked(t);
      return;
    }
    // A turn the log shows running for ever must not hold the run: it is ended here, and the
    // person is told that Kimi may still be at it.
    std::string note = "kimi: Kimi's record of the session kept showing the turn running past " +
                       base::FormatDuration(logWait) +
                       ", so quav stopped waiting for its end; Kimi may still be working on it";
    unawaitLocked(t);
    Observation n;
    n.Kind = KindNotice;
    n.TurnID = t->id;
    n.Text = note;
    emit(std::move(n));
    finishLocked(t, Failed(note));
    return;
  }
  // The log is idle and has shown no end, so none is waited for. The turn leaves awaiting first,
  // so nothing the log says later is matched to it.
  unawaitLocked(t);
  finishLocked(t, Failed("kimi: the turn ended with no reply, and Kimi's record of the session "
                         "says nothing of it"));
}

void Krun::Interrupt(const base::Context& ctx) {
  std::shared_ptr<Turn> t;
  bool was = false;
  std::vector<std::pair<std::string, std::shared_ptr<Ask>>> taken;
  std::string sid;
  {
    std::lock_guard lock(mu);
    t = runningLocked();
    if (!t) {
      // With no turn to stop, a running background task gets an explanation of its own, since the
      // person most likely meant that task.
      for (const auto& [id, task] : tasks) {
        if (task->running) {
          throw Refusal("interrupt", "",
                        "Kimi stops no task it runs in the background over its ACP: its /tasks "
                        "lists them, and its agent can stop one when asked");
        }
      }
      throw base::Error(ErrNoTurn);
    }
    // Before Kimi replies a compaction can still be cancelled like any other turn; after the reply
    // it goes on in the background.
    if (t->compact && t->compact->replied) {
      throw Refusal("interrupt", "",
                    "Kimi compacts in the background and does not stop a compaction it began");
    }
    if (t->fromLog) {
      throw Refusal("interrupt", "",
                    "Kimi runs this turn past its ACP (a turn of its own, or a message it queued "
                    "behind one), and session/cancel does not stop it");
    }
    // A second Interrupt finds stopping already set, sends no second cancel and only joins the
    // wait below.
    was = t->stopping;
    t->stopping = true;
    // The turn's asks are taken out under mu, so no one else can answer them meanwhile. Asks of
    // other turns, or of none, stay open.
    for (auto it = asks.begin(); it != asks.end();) {
      if (it->second->turn == t->id) {
        taken.emplace_back(it->first, it->second);
        it = asks.erase(it);
      } else {
        ++it;
      }
    }
    sid = session;
  }

  if (!was) {
    try {
      // Sent without an id, as a notification, so no reply is awaited: the end of the turn is what
      // shows that it worked.
      write(ctx, Json{{"method", "session/cancel"}, {"params", Json{{"sessionId", sid}}}});
    } catch (const std::exception& e) {
      // Only a cancel that surely was not delivered is undone. After any other failure Kimi may
      // have received it, so the turn stays marked as stopping.
      if (acpclient::NotDelivered(e)) {
        // Nothing reached Kimi: the turn goes on as before, with its asks still open to answer.
        std::lock_guard lock(mu);
        // mu was free during the write, so the turn may have ended by now, and its asks must not
        // come back.
        if (!t->ended) {
          t->stopping = false;
          for (auto& [id, ask] : taken) asks.emplace(id, ask);
        }
      }
      throw;
    }
  }
  for (const auto& [id, ask] : taken) {
    try {
      // The two kinds of request take different answers: a form an action, any other ask an
      // outcome.
      if (ask->form) {
        answer(ctx, ask->id, Json{{"action", "cancel"}});
      } else {
        answer(ctx, ask->id, acp::CancelledOutcome());
      }
    } catch (const std::exception&) {
      // The turn is being cancelled; Kimi drops its open requests with it.
    }
  }
  awaitTurnEnd(ctx, [&] { return t->ended; });
}

}  // namespace quav::session::harness::kimi
