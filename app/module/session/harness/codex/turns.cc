// Turns the session submits: a message, a host event or a slash command becomes a turn/start, a
// compaction a thread/compact/start. The host's turn opens before the request is written and the
// reply confirms it; a start the program leaves unanswered is given up after turnWait, with a
// short window in which a late confirmation still takes the turn up again.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/blocks.h"
#include "app/module/session/harness/codex/run.h"
#include "base/error.h"

namespace quav::session::harness::codex {
namespace {

// How long after a start was given up its late reply still takes the turn up again.
constexpr base::Duration kLateWindow = 60 * base::kSecond;

}  // namespace

// Built on the first call and kept for the life of the program, so the reference can be held.
const std::string& initPrompt() {
  static const std::string prompt =
      "Write a file named AGENTS.md in the current working directory: a short contributor guide "
      "for this repository, for the agents and people who work in it.\n"
      "Read the repository first: its layout, how it is built, tested and run, its coding "
      "conventions, and how its commits and pull requests are written.\n"
      "Title it \"Repository Guidelines\". Use Markdown headings, and keep it to 200 to 400 "
      "words: short, direct, and specific to this repository, with real commands and paths as "
      "examples.\n"
      "Cover what applies, and leave out what does not: project structure and where modules "
      "live; build, test and development commands; coding style and naming; testing; commit and "
      "pull request guidelines; and any security or configuration notes a contributor needs.\n"
      "If an AGENTS.md exists by the time you write it, leave it as it is and say so.";
  return prompt;
}

// Builds the parameters of a turn/start, one input item per text in the given order. Model, effort
// and mode go along with each turn, read from spec at the moment of building; an empty model or
// effort is left out rather than sent empty.
Json AppServerRun::turnText(const std::string& of_thread,
                            const std::vector<std::string>& texts) const {
  Json p = Json::object();
  p["threadId"] = of_thread;
  Json input = Json::array();
  for (const std::string& t : texts) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = t;
    input.push_back(std::move(item));
  }
  p["input"] = std::move(input);
  if (!spec.Model.empty()) p["model"] = spec.Model;
  if (!spec.Effort.empty()) p["effort"] = spec.Effort;
  // A mode without an entry leaves out all three policy keys. Mode ask, for one, gives approval
  // untrusted, sandbox type dangerFullAccess and reviewer user.
  if (const CodexMode* m = codexMode(spec.Mode)) {
    p["approvalPolicy"] = m->approval;
    Json policy = Json::object();
    policy["type"] = sandboxType(m->sandbox);
    p["sandboxPolicy"] = std::move(policy);
    if (!m->reviewer.empty()) p["approvalsReviewer"] = m->reviewer;
  }
  return p;
}

// Each kind of input ends in one runControl, answered by the adapter, or one startSaying, which
// sends a request and refuses when the run is not at its prompt.
void AppServerRun::Submit(const base::Context& c, const Input& in) {
  std::vector<std::string> texts;
  TurnSource source = SourcePerson;
  std::optional<harness::Memory> memory;
  switch (in.Kind) {
    case InputMessage:
      texts = Blocks(in);
      memory = in.Memory;
      break;
    case InputHost:
      texts = Blocks(in);
      source = SourceHost;
      break;
    case InputCommand: {
      auto [word, rest] = commandLine(in.Text);
      if (word == "init") {
        if (std::optional<std::string> there = initExists()) {
          runControl(c, word, [text = *there](const base::Context&) {
            return CommandOut{text, {}};
          });
          return;
        }
        startSaying(c, "turn/start", SourcePerson, std::nullopt, std::nullopt,
                    [this](const std::string& th) { return turnText(th, {initPrompt()}); });
        return;
      }
      // The adapter's own commands come before the general case, since command() turns the line
      // into a request: /pwd ends here, while /review base main becomes a review/start.
      if (std::optional<CommandFunc> own = control(in.Text)) {
        runControl(c, word, std::move(*own));
        return;
      }
      auto [method, build] = command(in.Text);
      startSaying(c, method, SourcePerson, std::nullopt, std::nullopt, build);
      return;
    }
    default:
      texts = {in.Text};
      break;
  }
  startSaying(
      c, "turn/start", source, std::move(memory), std::nullopt,
      [this, texts = std::move(texts)](const std::string& th) { return turnText(th, texts); });
}

// Instructions are refused before the state is looked at, so they give ErrCannot even while a turn
// is open.
void AppServerRun::Compact(const base::Context& c, const std::string& instructions) {
  if (!instructions.empty()) throw base::Error(ErrCannot);
  startSaying(c, "thread/compact/start", SourceHost, std::nullopt, std::nullopt,
              [](const std::string& th) {
                Json p = Json::object();
                p["threadId"] = th;
                return p;
              });
}

// Works in three steps: check and open the turn under mu, send the request without it, then leave
// a task to wait for the reply. The function returns once the request is out, so a missing
// confirmation shows up as an observation and not as an exception here.
void AppServerRun::startSaying(const base::Context& c, const std::string& method, TurnSource source,
                               std::optional<harness::Memory> memory,
                               std::optional<std::string> said,
                               const std::function<Json(const std::string& thread)>& build) {
  std::shared_ptr<RootTurn> turn;
  std::string of_thread;
  base::Duration limit{};
  {
    // The check and the opening share one lock, so two callers cannot both find the run idle.
    std::lock_guard lock(mu);
    // Comes before the check, so that a late window already over does not refuse this turn.
    expireBufferedLocked(clockRef().Steady());
    if (q->Closed() || deliveryUncertain.load() || active || thread.empty() || unconfirmed) {
      throw base::Error(ErrNotAtPrompt);
    }
    turn = openTurnLocked(source);
    if (said) {
      Observation o;
      o.Kind = KindMessage;
      o.TurnID = turn->id;
      o.MessageID = turn->id + "/said";
      o.Author = AuthorPerson;
      o.Final = true;
      o.Text = *said;
      emit(std::move(o));
    }
    if (memory) {
      // Only what the confirmation reports back is kept.
      harness::Memory kept;
      kept.InjectionID = memory->InjectionID;
      kept.Refs = memory->Refs;
      turn->memory = std::move(kept);
    }
    // Marked before the request goes out, as notices of the compaction can arrive ahead of its
    // reply.
    if (method == "thread/compact/start") {
      turn->compacting = true;
      beginCompactionLocked(turn);
    }
    of_thread = thread;
    limit = turnWait;
  }

  int64_t id = 0;
  std::shared_ptr<ReplySlot> slot;
  // Whatever build or the send throws, the open turn is ended as failed before the caller hears of
  // it, or the run would stay busy. The memory goes first, as it was not taken.
  try {
    RpcWait w;
    w.turn = turn;
    std::tie(id, slot) = callWith(c, method, build(of_thread), std::move(w));
  } catch (const std::exception& e) {
    std::lock_guard lock(mu);
    turn->memory.reset();
    Observation failed;
    failed.Kind = KindTurnFailed;
    failed.End = EndOther;
    failed.Error = std::string("codex: ") + e.what();
    finishTurnLocked(turn, std::move(failed));
    throw;
  }

  // The confirmation: the reply, the run's close, or turnWait on the run's clock, whichever
  // comes first.
  work.Start([this, id, slot, turn, method, limit](std::stop_token) {
    // Derived from the run's context, not the caller's, as the wait outlives this call. It ends by
    // time or by the run's cancellation; the second is told apart below and reports no failure.
    base::Context bounded = ctx.WithTimeout(limit);
    switch (awaitReply(bounded, slot, nullptr)) {
      case WaitEnd::kReply:
        return;
      case WaitEnd::kClosed:
      case WaitEnd::kReadEnded:  // no reply can come any more
        forget(id);
        return;
      case WaitEnd::kContext:
        break;
    }
    if (ctx.Cancelled()) {
      forget(id);
      return;
    }
    std::lock_guard lock(mu);
    // The entry in waits settles a race with the reply: whoever finds it under mu decides the
    // outcome.
    auto filed = waits.find(id);
    if (filed == waits.end()) return;  // the reply came meanwhile
    waits.erase(filed);
    turn->memory.reset();
    if (turn->completion) {
      // The end came before the confirmation and was kept; with no reply to wait for, it finishes
      // the turn now.
      Observation end = *turn->completion;
      finishTurnLocked(turn, std::move(end));
    } else if (turn == active && turn->native.empty()) {
      UnconfirmedStart late;
      late.turn = turn;
      late.id = id;
      // The window opens at the give-up: with a wait of 60 seconds, a reply can still count until
      // 120 seconds after the start.
      late.until = base::Later(clockRef().Steady(), kLateWindow);
      unconfirmed = std::move(late);
      Observation failed;
      failed.Kind = KindTurnFailed;
      failed.End = EndOther;
      failed.Error = "codex: " + method +
                     " was not confirmed; waiting briefly for a late confirmation before "
                     "accepting another turn";
      finishTurnLocked(turn, std::move(failed));
    }
    // A turn the program has named goes on without its reply.
    replayBufferedLocked();
  });
}

void AppServerRun::lateReplyLocked(const RpcReply& r) {
  // A refusal clears the window, so the next Submit is accepted. The warning names no turn, since
  // the one it belonged to has already ended as failed.
  if (r.error()) {
    unconfirmed.reset();
    Observation o;
    o.Kind = KindWarning;
    o.Text = "codex refused the earlier start late: " + r.Err;
    emit(std::move(o));
    return;
  }
  if (std::shared_ptr<RootTurn> turn = recoverStartLocked()) startedLocked(turn, r);
}

}  // namespace quav::session::harness::codex
