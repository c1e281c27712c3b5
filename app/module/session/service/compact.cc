// Compaction: the agent summarizes its conversation so far to free up context. The host only
// asks for it; the harness reports how it ended, and the conversation turns that report into the
// final words of the compaction's note.
//
// A person's compaction (CompactSession, /compact) is given to the harness at most once per
// command id through the delivery core, starting the session first when it has no run, and
// leaves a "Compacting the context." note and a receipt. The secretary's compaction of its own
// session (Compact) goes at once to a live run at its prompt and leaves neither.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/service/api_forms.h"
#include "app/module/session/service/command_part.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/statuses.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

constexpr int64_t kMaxInstructions = 4000;  // code points
// How long a compaction waits for the agent of the session it started to reach its prompt, on
// the service's clock.
constexpr base::Duration kStartWait = 20 * base::kSecond;

// The key of a compaction note: one command id always gives the same key.
std::string CompactKey(const std::string& command_id) { return "compact:" + Hash8({command_id}); }

// The refusal of a run that is not at its prompt for a compaction.
void AtPromptForCompaction(const model::Runtime& rt) {
  if (rt.Stopped) throw fail::SessionRuntimeStopping();
  switch (rt.Readiness) {
    case model::Readiness::kAtPrompt:
      return;
    case model::Readiness::kBusy:
    case model::Readiness::kWaiting:
      throw fail::SessionTurnRunsCompactOnceEnds();
    default:
      throw fail::SessionAgentNotAtPromptYet();
  }
}

}  // namespace

api::CompactSessionResult Commands::CompactSession(const api::CompactSessionRequest& req) {
  return compact(req, kSessionReceipts);
}

api::CompactSessionResult Commands::compact(const api::CompactSessionRequest& req,
                                            const std::string& module) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  const std::string instructions(base::TrimUnicodeSpace(req.Instructions.value_or("")));
  if (base::RuneCount(instructions) > static_cast<size_t>(kMaxInstructions)) {
    throw fail::SessionInstructionsMustAtMostCharacters(kMaxInstructions);
  }
  const std::string payload = receipt::PayloadOf(req);
  if (auto stored = commands_.receipts().Under(module).Replay<api::CompactSessionResult>(command_id,
                                                                                         payload)) {
    return *stored;
  }

  model::Session s;
  bool live = false;
  try {
    st_->Read([&](store::Tx& tx) {
      s = core_.load(tx, req.ID);
      if (s.State != model::State::kActive) throw fail::SessionOnlyActiveSessionCompacted();
      std::optional<model::Runtime> rt = core_.current(tx, s);
      live = rt && rt->Live();
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  std::shared_ptr<harness::Adapter> adapter = core_.adapterOf(s.Harness);
  const harness::Features features = adapter ? adapter->Features() : harness::Features{};
  if (!adapter || !features.Compact) throw fail::SessionHarnessDoesNotCompactContext(s.Harness);
  if (!instructions.empty() && !features.CompactInstructions) {
    throw fail::SessionHarnessTakesNoCompactionInstructions(s.Harness);
  }
  if (!live) startToCompact(command_id, module, s);

  const base::Time at = core_.now();
  const std::string key = CompactKey(command_id);
  Delivery::Conversation seen;
  auto find = [&](store::Tx& tx) {
    seen = delivery_.liveConversation(tx, req.ID);
    AtPromptForCompaction(*seen.runtime);
    return seen.run;
  };
  auto give = [&](const std::shared_ptr<LiveRun>& run) {
    if (run->sending()) Delivery::anotherSending();
    auto* compactor = harness::Capability<harness::Compactor>(run->run);
    if (compactor == nullptr) throw fail::SessionAdapterCannotCompact(seen.session.Harness);
    {
      std::lock_guard lock(run->stateMu);
      run->compacting = true;
      run->compaction = key;
    }
    try {
      compactor->Compact(core_.launcherScope(), instructions);
    } catch (...) {
      const std::exception_ptr err = std::current_exception();
      {
        std::lock_guard lock(run->stateMu);
        run->compacting = false;
        run->compaction.clear();
      }
      if (base::Is(err, harness::ErrCannot)) {
        throw fail::SessionHarnessTakesNoCompactionInstructions(seen.session.Harness).Because(err);
      }
      if (base::Is(err, harness::ErrNotAtPrompt)) {
        throw fail::SessionAgentNotAtPromptNothing().Because(err);
      }
      if (base::As<fail::Error>(err) != nullptr) throw;
      throw fail::SessionAgentCouldNotCompact(err).Because(err);
    }
  };
  auto commit = [&](store::Tx& tx, bool again) {
    const model::Runtime& rt = *seen.runtime;
    std::optional<model::Message> m;
    // A retry of a record that failed after the give: the harness may have ended the compaction
    // meanwhile, and its outcome stays.
    if (again) m = dal::MessageByExt(tx, rt.ID, key);
    if (!m) m = conv_.writeHost(tx, rt, at, Conversation::compactionNote(key, "running", 0, 0, ""));
    Delivery::busy(tx, rt.ID, again);
    api::CompactSessionResult r;
    r.Message = PackMessage(*m);
    r.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
    return r;
  };
  api::CompactSessionResult result;
  const bool replayed = delivery_.deliverIn<api::CompactSessionResult>(module, command_id, payload,
                                                                       result, find, give, commit);
  if (replayed) {
    if (result.Receipt) result.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  } else {
    core_.notify(req.ID);
  }
  return result;
}

void Commands::startToCompact(const std::string& command_id, const std::string& module,
                              const model::Session& s) {
  bool had = false;
  bool resumable = false;
  try {
    st_->Read([&](store::Tx& tx) {
      had = core_.current(tx, s).has_value();
      resumable = needs_.CanResume(tx, s);
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  api::StartSessionRequest start;
  start.WriteMeta = std::make_shared<api::WriteMeta>();
  start.WriteMeta->CommandID = command_id;
  start.ID = s.ID;
  start.Resume = resumable;
  try {
    OnExit unlock{core_.lockSession(s.ID)};
    std::lock_guard opening(opening_);
    needs_.StartAs(start, module + "start", had, false);
  } catch (...) {
    if (!FieldlessPrecondition(std::current_exception())) throw;
  }

  const base::Context limit = ctx_.WithTimeout(kStartWait);
  for (;;) {
    std::shared_ptr<base::Signal> changed = statuses_.Changed();
    bool at_prompt = false, ended = false, trust = false;
    try {
      st_->Read([&](store::Tx& tx) {
        at_prompt = ended = trust = false;
        std::optional<model::Runtime> rt = core_.current(tx, core_.load(tx, s.ID));
        if (!rt || !rt->Live()) {
          ended = true;
          return;
        }
        at_prompt = rt->Readiness == model::Readiness::kAtPrompt;
        if (!at_prompt) trust = core_.heldRequest(tx, *rt);
      });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    if (at_prompt) return;
    if (ended) throw fail::SessionRunEndedBeforeCompact();
    if (trust) throw fail::SessionWaitsForFolderTrust();
    if (!changed->Wait(limit)) {
      if (limit.Cancelled()) needs_.HostLeaving();
      throw fail::SessionStartedNotAtPrompt(kStartWait);
    }
  }
}

void Commands::Compact(const std::string& session_id) {
  Delivery::Conversation seen;
  auto find = [&] {
    try {
      st_->Read([&](store::Tx& tx) {
        seen = delivery_.liveConversation(tx, session_id);
        if (seen.runtime->Stopped) throw fail::SessionRuntimeStopping();
        if (seen.runtime->Readiness != model::Readiness::kAtPrompt) {
          throw fail::SessionAgentNotAtPrompt();
        }
      });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    return seen.run;
  };
  const std::shared_ptr<LiveRun> run = find();
  {
    std::lock_guard input(run->input);
    if (find() != run) throw fail::SessionRuntimeChanged();
    if (run->sending()) Delivery::anotherSending();
    core_.inputAllowed(run->runtimeID);
    auto* compactor = harness::Capability<harness::Compactor>(run->run);
    if (compactor == nullptr) throw fail::SessionSecretaryAdapterCannotCompact();
    {
      std::lock_guard lock(run->stateMu);
      run->compacting = true;
    }
    // Only the harness's own failure is worded as one; the fence's refusal of a run being
    // stopped passes as it is.
    try {
      core_.giveInput(run->runtimeID, [&] {
        try {
          compactor->Compact(core_.launcherScope(), "");
        } catch (...) {
          const std::exception_ptr err = std::current_exception();
          throw fail::SessionSecretaryCompactFailed(err).Because(err);
        }
      });
    } catch (...) {
      std::lock_guard lock(run->stateMu);
      run->compacting = false;
      throw;
    }
    const std::string runtime_id = run->runtimeID;
    try {
      st_->Commit([&](store::Tx& tx) { Delivery::busy(tx, runtime_id, false); });
    } catch (const std::exception& e) {
      log_.Warn("a compaction's runtime could not be recorded busy",
                {{"runtime", runtime_id}, base::log::Err("error", e)});
    }
  }
  core_.notify(session_id);
}

}  // namespace quav::session::service
