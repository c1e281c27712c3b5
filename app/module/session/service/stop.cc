// Stopping runs: settling a busy turn before its stop, marking the live runtime stopped with its
// stop intent, the host's stopping step, and the ShutdownSession operation.
#include <set>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/pack/pack.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/idle_restart.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/run_engine.h"
#include "app/module/session/service/service.h"
#include "app/module/session/service/statuses.h"
#include "app/module/session/service/stopping.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

constexpr base::Duration kSettleWait = 5 * base::kSecond;
constexpr base::Duration kQuickGrace = 2 * base::kSecond;

bool Busy(const model::Runtime& rt) {
  return rt.Readiness == model::Readiness::kBusy || rt.Readiness == model::Readiness::kWaiting;
}

// The close reason a busy turn is given, by the receipt service name of the shutdown.
std::string CloseReason(const std::string& service) {
  if (service == kSessionReceipts) return "closed";
  if (service == "sessionopenend") return "fresh";
  if (service == "sessionopenrestartend") return "restarted";
  return "";
}

std::string StopIntent(const std::string& service) {
  if (service == "sessionopenend") return "fresh";
  if (service == "sessionidlerestartend" || service == "sessionopenrestartend") return "restart";
  return "shutdown";
}

}  // namespace

Stopping::Stopping(Core& core, Needs needs)
    : Part(core),
      needs_(std::move(needs)),
      conv_(*needs_.Conversation),
      statuses_(*needs_.Statuses) {}

std::function<void()> Stopping::settle(const std::string& session_id,
                                       const std::optional<std::string>& runtime_id,
                                       const std::string& why) {
  auto find = [&]() -> std::optional<model::Runtime> {
    std::optional<model::Runtime> found;
    try {
      st_->Read([&](store::Tx& tx) {
        std::optional<model::Session> s = dal::GetSession(tx, session_id);
        if (!s) return;
        std::optional<model::Runtime> rt = core_.current(tx, *s);
        if (!rt || !rt->Live() || rt->Stopped) return;
        if (runtime_id && *runtime_id != rt->ID) return;
        found = std::move(rt);
      });
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return found;
  };
  std::optional<model::Runtime> rt = find();
  if (!rt) return [] {};
  const std::string id = rt->ID;
  const bool busy = service::Busy(*rt);
  needs_.MarkClosing(id, true);
  std::shared_ptr<LiveRun> run = core_.runOf(id);
  auto why_set = std::make_shared<std::atomic<bool>>(false);
  auto undo = [this, id, run, why_set] {
    needs_.MarkClosing(id, false);
    if (run && *why_set) run->stoppedFor("");
  };
  if (!run) return undo;
  LiveRun::stopWait(run);
  if (busy) {
    run->stoppedFor(why);
    *why_set = true;
  }
  auto* interrupter = harness::Capability<harness::Interrupter>(run->run);
  if (interrupter == nullptr) return undo;
  const bool subagents = run->subagentsRunning();
  if (subagents) run->markQuick();
  if (!busy && !subagents) return undo;
  const base::Context limit = ctx_.WithTimeout(kSettleWait);
  std::optional<model::Activity> replaced;
  if (busy) {
    {
      std::lock_guard lock(run->stateMu);
      replaced = run->live.Activity;
      run->live.Activity =
          model::Activity{model::RuntimeActivity::kStopping, 0, 0, core_.now(), {}};
    }
    statuses_.notifyStatus(session_id);
  }
  try {
    needs_.GiveClosing(id, [&] { interrupter->Interrupt(limit); });
  } catch (const std::exception&) {
    if (busy) {
      {
        std::lock_guard lock(run->stateMu);
        if (run->live.Activity && run->live.Activity->Kind == model::RuntimeActivity::kStopping) {
          run->live.Activity = replaced;
          if (replaced && replaced->Kind == model::RuntimeActivity::kFetchingMemory) {
            run->live.Activity.reset();
          }
        }
      }
      statuses_.notifyStatus(session_id);
    }
    return undo;
  }
  for (;;) {
    std::shared_ptr<base::Signal> changed = needs_.Changes(session_id);
    std::optional<model::Runtime> now_rt = find();
    if (!now_rt || now_rt->ID != id) break;
    if (!service::Busy(*now_rt) && !run->subagentsRunning()) break;
    if (!changed->Wait(limit)) break;
  }
  return undo;
}

std::optional<model::Runtime> Stopping::stopLiveAs(store::Tx& tx, const std::string& intent,
                                                   const model::Session& s) {
  std::optional<model::Runtime> rt = core_.current(tx, s);
  if (!rt || !rt->Live()) return std::nullopt;
  if (core_.heldRequest(tx, *rt)) {
    endHeld(tx, *rt, intent, core_.now());
    return rt;
  }
  // The fence stays locked from the runtime's write until its stopped mark, so no input slips
  // in between; giving input takes the same lock.
  std::shared_ptr<InputFence> fence = needs_.InputFence(rt->ID);
  std::lock_guard lock(fence->mu);
  rt->Stopped = true;
  rt->StopIntent = intent;
  dal::UpdateRuntime(tx, *rt);
  std::shared_ptr<LiveRun> run = core_.runOf(rt->ID);
  // A message still waiting for its memory is not sent to a run that stops.
  LiveRun::stopWait(run);
  auto* quick = dynamic_cast<launcher::GraceStopper*>(opt_.Launcher);
  try {
    if (run && run->quickStop() && quick != nullptr) {
      quick->StopWithin(core_.launcherScope(), rt->ID, kQuickGrace);
    } else {
      opt_.Launcher->Stop(core_.launcherScope(), rt->ID);
    }
  } catch (const std::exception& e) {
    throw fail::SessionLauncherCannotReached(e);
  }
  fence->stopped = true;
  return rt;
}

void Stopping::endHeld(store::Tx& tx, model::Runtime& rt, const std::string& intent,
                       base::Time at) {
  rt.State = model::RuntimeState::kExited;
  rt.ExitedAt = at;
  rt.ObservedAt = at;
  rt.Readiness = model::Readiness::kUnknown;
  rt.Stopped = true;
  rt.StopIntent = intent;
  dal::UpdateRuntime(tx, rt);
  conv_.endConversation(tx, at, rt);
}

void RunEngine::HostStopping() {
  leaving_ = true;
  leave_.request_stop();
  std::vector<model::Runtime> live;
  try {
    st_->Read([&](store::Tx& tx) { live = dal::LiveRuntimes(tx); });
  } catch (const std::exception&) {
    live.clear();
  }
  {
    base::Tasks settling;
    for (const model::Runtime& rt : live) {
      settling.Start([this, rt](std::stop_token) {
        try {
          stopping_.settle(rt.SessionID, rt.ID, "quit");
        } catch (const std::exception& e) {
          log_.Warn("a run was not settled as the host stopped",
                    {{"runtime", rt.ID}, base::log::Err("error", e)});
        }
      });
    }
    settling.Close();
  }
  std::set<std::string> ended;
  std::exception_ptr err;
  try {
    st_->Commit([&](store::Tx& tx) {
      ended.clear();
      const base::Time at = core_.now();
      for (model::Runtime rt : dal::LiveRuntimes(tx)) {
        if (rt.Stopped) continue;
        if (core_.heldRequest(tx, rt)) {
          stopping_.endHeld(tx, rt, "host_exit", at);
          ended.insert(rt.SessionID);
          continue;
        }
        std::shared_ptr<InputFence> fence = inputFence(rt.ID);
        std::lock_guard lock(fence->mu);
        rt.Stopped = true;
        rt.StopIntent = "host_exit";
        dal::UpdateRuntime(tx, rt);
        fence->stopped = true;
      }
    });
  } catch (...) {
    err = std::current_exception();
  }
  for (const std::string& s : ended) core_.notify(s);
  if (err) std::rethrow_exception(err);
}

api::ShutdownSessionResult RunEngine::Shutdown(const api::ShutdownSessionRequest& req) {
  return shutdown(req, kSessionReceipts);
}

api::ShutdownSessionResult RunEngine::shutdown(const api::ShutdownSessionRequest& req,
                                               const std::string& service, bool settings_change) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  if (req.RuntimeID) hostcontract::CheckID("runtime_id", *req.RuntimeID);
  const std::string payload = receipt::PayloadOf(req);
  receipt::Commands::Claim claimed;
  std::function<void()> unlock = [] {};
  std::unique_lock<std::mutex> opening;
  if (service == kSessionReceipts) {
    claimed = commands_.Take(command_id, payload);
    unlock = core_.lockSession(req.ID);
    opening = std::unique_lock(core_.opening());
  }
  // Released in the reverse order of taking: the opening mutex, the session's lock, the claim.
  struct Release {
    std::function<void()>& session;
    std::unique_lock<std::mutex>& opening;
    ~Release() {
      if (opening.owns_lock()) opening.unlock();
      session();
    }
  } release{unlock, opening};

  const base::Time at = core_.now();
  std::function<void()> undo = [] {};
  std::string seen;  // the runtime a restart for new settings saw
  std::unique_lock<std::mutex> input;
  if (!settings_change) {
    if (auto stored = commands_.receipts().Under(service).Replay<api::ShutdownSessionResult>(
            command_id, payload)) {
      return *stored;
    }
    undo = stopping_.settle(req.ID, req.RuntimeID, CloseReason(service));
  } else {
    try {
      st_->Read([&](store::Tx& tx) { seen = core_.load(tx, req.ID).RuntimeID; });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    // Held to the end, so no input reaches the run between the check and the stop.
    if (std::shared_ptr<LiveRun> run = runOf(seen)) {
      input = std::unique_lock(run->input);
      if (run->sending()) throw fail::SessionSettingsChangeWhileBusy();
    }
  }
  api::ShutdownSessionResult r;
  bool replayed = false;
  try {
    const auto write = [&](store::Tx& tx) {
      model::Session s = core_.load(tx, req.ID);
      if (req.RuntimeID && *req.RuntimeID != s.RuntimeID) {
        throw fail::SessionRuntimeNotCurrent(*req.RuntimeID);
      }
      // ---- idle restart: the agent must be idle with nothing pending ----
      if (settings_change && service == "sessionidlerestartend") {
        std::string why = idle_.underWay(tx, core_.current(tx, s), seen, s);
        if (!why.empty()) throw fail::SessionRestartNotIdle(why);
      }
      if (settings_change && service != "sessionidlerestartend") {
        std::optional<model::Runtime> cur = core_.current(tx, s);
        if (cur && cur->Live() &&
            (cur->ID != seen || cur->Readiness != model::Readiness::kAtPrompt)) {
          throw fail::SessionSettingsChangeWhileBusy();
        }
      }
      api::ShutdownSessionResult r;
      r.ShutdownCount = holders_.shutdownCount(req.ID) + (service == kSessionReceipts ? 1 : 0);
      r.Receipt = hostcontract::Receipt(command_id, s.Version, at);
      if (std::optional<model::Runtime> stopped =
              stopping_.stopLiveAs(tx, StopIntent(service), s)) {
        r.Runtime = pack::RuntimeLive(*stopped, std::nullopt);
      } else if (service == kSessionReceipts) {
        // The person's shutdown acknowledges a run that ended in error.
        std::optional<model::Runtime> ended = core_.current(tx, s);
        if (ended && statuses_.statusOf(tx, s, ended, statuses_.runFactsOf(ended)).first ==
                         api::SessionStatus::ERROR) {
          ended->Stopped = true;
          ended->StopIntent = "shutdown";
          dal::UpdateRuntime(tx, *ended);
        }
      }
      return r;
    };
    r = commands_.receipts().Under(service).Written<api::ShutdownSessionResult>(command_id, payload,
                                                                                write, &replayed);
  } catch (...) {
    undo();
    throw;
  }
  if (!replayed && service == kSessionReceipts) holders_.invalidateReferences(req.ID);
  if (!replayed && r.Runtime && r.Runtime->State == api::RuntimeState::EXITED) core_.notify(req.ID);
  return r;
}

}  // namespace quav::session::service
