// Turns of the host's own, typed through the same delivery core as a person's message, and
// interrupts of a session's running turn or background work.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/statuses.h"
#include "base/json.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// A host turn stores an empty object as its result: a record whose one optional field is absent
// writes as {}.
using HostTurnResult = api::PageInfo;

// The payload of a host turn: not an API request, so an operation name of its own.
std::string HostTurnPayload(const std::string& session_id, const std::string& kind,
                            const std::string& ref, const std::string& text) {
  // The keys are written in a fixed order, so the same four values give the same payload.
  // SubmitHost stores its receipt under it and HostTurnTyped looks it up by it, so both must build
  // it here.
  std::string request;
  base::json::Writer w(request);
  w.BeginObject();
  w.Key("id");
  w.String(session_id);
  w.Key("kind");
  w.String(kind);
  w.Key("ref");
  w.String(ref);
  w.Key("text");
  w.String(text);
  w.EndObject();
  return receipt::Payload("*host.Turn", request);
}

[[noreturn]] void HostSubmitFailed(const std::exception_ptr& err, const std::string& harness) {
  if (base::Is(err, harness::ErrCannot)) {
    throw fail::SessionAdapterTakesNoHostTurn(harness).Because(err);
  }
  if (base::Is(err, harness::ErrNotAtPrompt)) throw fail::SessionAgentNotAtPrompt().Because(err);
  throw fail::SessionHostTurnCouldNotSent(base::TextOf(err)).Because(err);
}

}  // namespace

// Claims the command, makes sure of a run unless the command has a receipt already, then hands
// three steps to deliverClaimed: find reads the conversation, give types the text into the run,
// commit stores the message.
void Delivery::SubmitHost(const std::string& command_id, const std::string& session_id,
                          const std::string& kind, const std::string& ref,
                          const std::string& text) {
  // Text of white space alone, such as " \n", counts as empty and gets the same error as a missing
  // command id.
  if (command_id.empty() || base::TrimUnicodeSpace(text).empty()) {
    throw fail::SessionHostTurnNeedsCommandId();
  }
  const std::string payload = HostTurnPayload(session_id, kind, ref, text);
  receipt::Commands::Claim claim = commands_.Take(command_id, payload);
  // A command that has its receipt is only answered again, so it must not start a run for the
  // session.
  if (!commands_.receipts().Replay<HostTurnResult>(command_id, payload)) {
    holders_.ensureMessageRun(session_id);
  }

  const base::Time at = core_.now();
  // Filled by find and read by give and commit through the reference capture, so find has to run
  // before either of them.
  Conversation seen;
  auto find = [&](store::Tx& tx) {
    seen = liveConversation(tx, session_id);
    return seen.run;
  };
  auto give = [&](const std::shared_ptr<LiveRun>& run) {
    // Judged by the runtime row that find read, not by a new read at this point.
    if (seen.runtime->Readiness != model::Readiness::kAtPrompt) {
      throw fail::SessionAgentNotAtPrompt();
    }
    if (run->sending()) anotherSending();
    harness::Input in;
    in.Kind = harness::InputHost;
    in.Text = text;
    in.Host = kind;
    const base::Context limit = core_.launcherScope();
    try {
      run->run->Submit(limit, in);
    } catch (...) {
      // Does not return, so a failed submit never reaches the line that marks the run as in a host
      // turn.
      HostSubmitFailed(std::current_exception(), seen.session.Harness);
    }
    // A person's message that finds the agent in this turn waits for its end.
    run->hostTurn = true;
  };
  auto commit = [&](store::Tx& tx, bool again) {
    const model::Runtime& rt = *seen.runtime;
    model::Message m;
    // The number is taken in the transaction that inserts the message, so the two are stored
    // together or not at all.
    m.Seq = dal::NextSeq(tx, rt.SessionID);
    m.ID = core_.newID("ms_");
    m.SessionID = rt.SessionID;
    m.RuntimeID = rt.ID;
    // Ties the message to its command: command "c7" gives "host-c7".
    m.ExtID = "host-" + command_id;
    m.Author = model::Author::kHost;
    m.Revision = 1;
    m.Final = true;
    m.HostKind = kind;
    m.HostRef = ref;
    m.Text = text;
    m.CreatedAt = at;
    m.UpdatedAt = at;
    dal::InsertMessage(tx, m);
    busy(tx, rt.ID, again);
    return HostTurnResult{};
  };
  HostTurnResult result;
  const bool replayed = deliverClaimed<HostTurnResult>(kSessionReceipts, command_id, payload,
                                                       result, find, give, commit);
  // A replay has written no new message, so there is nothing to tell.
  if (!replayed) core_.notify(session_id);
}

bool Delivery::HostTurnTyped(const std::string& command_id, const std::string& session_id,
                             const std::string& kind, const std::string& ref,
                             const std::string& text) {
  // Only a lookup: it takes no claim, starts no run and types nothing. The arguments must be those
  // given to SubmitHost, as they are part of the payload.
  return commands_.receipts()
      .Replay<HostTurnResult>(command_id, HostTurnPayload(session_id, kind, ref, text))
      .has_value();
}

// ---- interrupts ----

api::InterruptSessionResult Delivery::Interrupt(const api::InterruptSessionRequest& req) {
  return interrupt(req, author());
}

api::InterruptSessionResult Delivery::InterruptAs(const api::InterruptSessionRequest& req,
                                                  const std::string& author) {
  return interrupt(req, author);
}

// Stops held messages first, then a message that waits for its memory, and asks the harness only
// if there was none. The status shows kStopping before the harness is asked; if the harness fails,
// the status and the held messages are put back and the error is turned into one for the caller.
api::InterruptSessionResult Delivery::interrupt(const api::InterruptSessionRequest& req,
                                                const std::string& author) {
  hostcontract::CheckID("id", req.ID);
  Conversation c;
  try {
    st_->Read([&](store::Tx& tx) { c = liveConversation(tx, req.ID); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  const std::shared_ptr<LiveRun>& run = c.run;
  const model::Runtime& rt = *c.runtime;
  // At the prompt with work in the background, only that work is stopped: no turn runs, and
  // held messages wait on.
  const bool background_only =
      rt.Readiness == model::Readiness::kAtPrompt && run->background.load() > 0;

  bool held_stopped = false;
  bool done = false;
  // Puts the held messages back on every way out that has not set done, exceptions included. It
  // keeps references to the two flags, so their values at the exit count, and it is declared after
  // them so that they still exist when it runs.
  struct PutBack {
    Delivery* s;
    const std::string& session;
    const bool& stopped;
    const bool& done;
    ~PutBack() {
      if (stopped && !done) s->resumeHeld(session);
    }
  } put_back{this, req.ID, held_stopped, done};
  // Set only after put_back exists, so that a throw from any later step resumes what was stopped
  // here.
  if (!background_only) held_stopped = stopHeld(req.ID);
  // A message still waiting for its memory is what is stopped: the harness is not asked.
  if (LiveRun::stopWait(run)) {
    done = true;
    statuses_.notifyStatus(req.ID);
    api::InterruptSessionResult r;
    r.RuntimeID = rt.ID;
    return r;
  }

  // Looked up only after stopWait, so a message waiting for its memory can be stopped even where
  // the adapter has no interrupt.
  auto* interrupter = harness::Capability<harness::Interrupter>(run->run);
  if (interrupter == nullptr) throw fail::SessionAdapterCannotInterrupt(c.session.Harness);
  core_.inputAllowed(rt.ID);
  const base::Context limit = core_.launcherScope();

  std::optional<model::Activity> replaced;
  if (!background_only) {
    {
      // The activity and who asked for the stop change under one lock, so a reader that takes it
      // sees both or neither. The block ends before notifyStatus, which is thus called without the
      // lock.
      std::lock_guard lock(run->stateMu);
      replaced = run->live.Activity;
      run->live.Activity =
          model::Activity{model::RuntimeActivity::kStopping, 0, 0, core_.now(), {}};
      run->stop.by = author;
    }
    statuses_.notifyStatus(req.ID);
  }
  std::exception_ptr err;
  try {
    core_.giveInput(rt.ID, [&] { interrupter->Interrupt(limit); });
  } catch (...) {
    // Kept rather than thrown on, as the status has to be put back before the caller gets the
    // error.
    err = std::current_exception();
  }
  if (!err) {
    // The activity stays kStopping here; this method takes it back only on failure.
    done = true;
    api::InterruptSessionResult r;
    r.RuntimeID = rt.ID;
    return r;
  }
  if (!background_only) {
    {
      std::lock_guard lock(run->stateMu);
      // Memory that was being fetched is not waited for any more.
      if (replaced && replaced->Kind == model::RuntimeActivity::kFetchingMemory) replaced.reset();
      // The activity may have changed while the harness was asked. Only the kStopping set above is
      // undone; anything newer stays.
      if (run->live.Activity && run->live.Activity->Kind == model::RuntimeActivity::kStopping) {
        run->live.Activity = replaced;
      }
      run->stop.by.clear();
    }
    statuses_.notifyStatus(req.ID);
  }

  // The order matters: an error already made for the caller passes unchanged, then come the
  // harness's own refusal and a missing turn, and what is left gets the general error with its
  // text.
  if (base::As<fail::Error>(err) != nullptr) std::rethrow_exception(err);
  if (const auto* refusal = base::As<harness::Refusal>(err)) {
    throw fail::SessionHarnessRefusedStop(
        background_only ? "what runs in the background" : "the turn", refusal->Message)
        .Because(err);
  }
  if (base::Is(err, harness::ErrNoTurn)) {
    // Read anew, as the count may have changed during the call: 1 names "the task", 3 gives "the 3
    // tasks", and 0 falls through to the error that the agent was not working.
    const int64_t tasks = run->background.load();
    if (tasks == 1) {
      throw fail::SessionAgentTurnHasEnded(
          "the task it runs in the background goes on: ask it to stop it");
    }
    if (tasks > 1) {
      throw fail::SessionAgentTurnHasEnded(
          "the " + std::to_string(tasks) +
          " tasks it runs in the background go on: ask it to stop them");
    }
    throw fail::SessionAgentNotWorkingNothingWas();
  }
  throw fail::SessionAgentCouldNotInterrupted(base::TextOf(err)).Because(err);
}

// Finds the id of the live runtime in the store, then reads the count from the run in memory.
// False in the second place means the count is not known.
std::pair<int64_t, bool> Delivery::ContextTokens(const std::string& session_id) {
  std::string runtime_id;
  try {
    st_->Read([&](store::Tx& tx) {
      std::optional<model::Session> s = dal::GetSession(tx, session_id);
      if (!s) return;
      std::optional<model::Runtime> rt = core_.current(tx, *s);
      if (rt && rt->Live()) runtime_id = rt->ID;
    });
  } catch (const std::exception&) {
    // A failed read is answered like a missing session: the count is unknown, and no error reaches
    // the caller.
    return {0, false};
  }
  std::shared_ptr<LiveRun> run = runtime_id.empty() ? nullptr : core_.runOf(runtime_id);
  if (!run) return {0, false};
  const int64_t tokens = run->tokens.load();
  // A count of zero or less is no count yet: 0 gives {0, false}, 1200 gives {1200, true}.
  if (tokens <= 0) return {0, false};
  return {tokens, true};
}

}  // namespace quav::session::service
