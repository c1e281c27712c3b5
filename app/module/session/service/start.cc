// Starting runs: the StartSession operation, the write that records a new runtime and starts its
// process, and launch, which opens the harness run and hands it to the launcher.
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/launcher/redact.h"
#include "app/module/session/pack/pack.h"
#include "app/module/session/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

std::exception_ptr UnknownRuntime() {
  return std::make_exception_ptr(base::Error(launcher::ErrUnknownRuntime));
}

std::vector<std::string> Entries(const harness::StringMap& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

api::StartSessionResult Service::Start(const api::StartSessionRequest& req) {
  return startAs(req, kSessionReceipts, req.GetResume(), false);
}

api::StartSessionResult Service::startAs(const api::StartSessionRequest& req,
                                         const std::string& service, bool resume, bool unarchive) {
  // No Agent rename runs while a run starts on the Agent's name.
  OnExit references{holdAgentReferences()};
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  std::string request = api::ToJSON(req);
  if (unarchive) {
    // The same command id with and without the flag is a different request.
    request.insert(request.size() - 1,
                   std::string(request.size() > 2 ? "," : "") + "\"unarchive_conversation\":true");
  }
  const std::string payload =
      receipt::Payload(receipt::OperationOf<api::StartSessionRequest>(), request);
  receipt::Commands::Claim claimed;
  if (service == kSessionReceipts) claimed = commands_.Take(command_id, payload);

  if (auto stored = commands_.receipts().Under(service).Replay<api::StartSessionResult>(command_id,
                                                                                        payload)) {
    return *stored;
  }
  model::Session first;
  try {
    st_->Read([&](store::Tx& tx) { first = load(tx, req.ID); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  sessionFolderThere(first);
  std::string extra;
  if (opt_.Instructions) extra = opt_.Instructions(launcherScope(), first);
  const base::Time at = now();
  const bool lookup = req.Resume.value_or(false);

  Launched launched;
  // The watcher of a launched run waits for this start to land or give up.
  OnExit settle{[&launched] {
    if (launched.settled) launched.settled->Notify();
  }};
  api::StartSessionResult r;
  bool replayed = false;
  try {
    const auto write = [&](store::Tx& tx) {
      abandon(launched);  // a write run again starts from nothing
      model::Session s = load(tx, req.ID);
      if (s.State != model::State::kActive) throw fail::SessionOnlyActiveSessionCanStarted();
      std::optional<model::Runtime> cur = current(tx, s);
      if (cur && cur->Live()) {
        throw fail::SessionRuntimeNotEnded(cur->ID,
                                           api::String(static_cast<api::RuntimeState>(cur->State)));
      }
      harnesses_.Capabilities(s.Harness, api::Code::FAILED_PRECONDITION);
      LaunchInputs in;
      // One look at the table (its folder and each program) gives the adapter and the command.
      std::optional<harness::Info> entry = info(s.Harness);
      if (entry) in.adapter = adapterOf(*entry);
      if (!in.adapter) throw fail::SessionHarnessHasNoAdapterToStart(s.Harness);
      in.program = std::move(entry->Program);
      in.args = std::move(entry->Args);
      in.env = std::move(entry->Env);
      if (opt_.Assist) in.assist = opt_.Assist(s);
      if (!extra.empty()) {
        harness::Assist a = in.assist.value_or(harness::Assist{});
        a.Instructions = a.Instructions + "\n\n" + extra;
        in.assist = std::move(a);
      }
      if (lookup) {
        // A fork that has not run a turn of its own yet goes on from its parent's conversation,
        // branched by the harness, and resumes none of its own.
        in.fork = forkStart(tx, in.adapter, s);
        if (!in.fork) in.conversation = dal::HarnessConversation(tx, s.ID);
      } else if (!s.ForkConversation.empty()) {
        // A new conversation: the fork no longer branches its parent's.
        dal::EndFork(tx, s.ID);
      }
      in.mode = runMode(in.adapter, in.args, false, in.assist, s);
      if (!in.conversation.empty() && cur && in.adapter->Features().ModeKept) {
        if (!cur->Mode.empty() && cur->Mode != in.mode) {
          if (s.Purpose == "secretary") {
            throw fail::SessionSecretaryModeChangedForStart(
                cur->Mode, s.Harness, in.mode.empty() ? "the mode of a new chat" : in.mode);
          }
          in.mode = cur->Mode;
        }
      }
      in.resume = resume;
      in.unarchive = unarchive;
      in.trusted = trusts(s);
      if (leaving_) hostLeaving();

      model::Runtime rt;
      rt.ID = newID("rt_");
      rt.SessionID = s.ID;
      rt.Generation = s.Generation + 1;
      rt.State = model::RuntimeState::kStarting;
      rt.StartedAt = at;
      rt.ObservedAt = at;
      rt.Mode = in.mode;
      dal::InsertRuntime(tx, rt);
      const std::string previous = s.RuntimeID;
      s.Generation = rt.Generation;
      s.RuntimeID = rt.ID;
      dal::UpdateSession(tx, s);
      if (in.assist && in.assist->Started) in.assist->Started(rt.ID);
      if (!in.conversation.empty() && !previous.empty()) conv_.cutOff(tx, rt, previous, at);
      launch(tx, in, at, s, rt, launched);
      api::StartSessionResult out;
      out.Runtime = pack::RuntimeLive(rt, std::nullopt);
      out.Receipt = hostcontract::Receipt(command_id, s.Version, at);
      return out;
    };
    r = commands_.receipts().Under(service).Written<api::StartSessionResult>(command_id, payload,
                                                                             write, &replayed);
  } catch (...) {
    std::exception_ptr err = std::current_exception();
    abandon(launched);
    std::rethrow_exception(hostcontract::StoreErr(err));
  }
  if (replayed) {
    abandon(launched);
    if (r.Receipt) r.Receipt->Outcome = api::WriteOutcome::REPLAYED;
    return r;
  }
  if (launched.run) launched.run->started->Open();
  holders_.clearFailed(req.ID);
  if (launched.runtime) {
    diags_.Keep(req.ID, launched.runtime->ID,
                launched.run ? launched.run->secrets : std::vector<std::string>{});
  }
  if (launched.runtime) {
    if (launched.run) pumpRun(launched.run);
    launched.settled->Notify();
  }
  notify(req.ID);
  return r;
}

void Service::abandon(Launched& out) {
  // Out of runOf's reach first, so that nothing finds a run whose start did not land.
  if (out.filed) unfile(out.runtime->ID, out.run);
  if (out.runtime) {
    try {
      opt_.Launcher->Stop(launcherScope(), out.runtime->ID);
    } catch (const std::exception&) {
      // The process goes with the launcher's own end if this stop could not be asked.
    }
  }
  if (out.run) {
    out.run->started->Open(UnknownRuntime());
    out.run->run->Close();
  }
  // Its watcher applies what is left (the process's end finds no row to change) and ends.
  if (out.settled) out.settled->Notify();
  out = Launched{};
}

bool Service::trusts(const model::Session& s) {
  if (s.Purpose == "secretary") return true;
  if (opt_.Agents == nullptr || s.AgentName.empty()) return true;
  if (s.FolderChosen) return false;  // chosen outside its Agent's folder
  try {
    return opt_.Agents->FolderTrust(s.AgentName);
  } catch (const std::exception& e) {
    throw fail::SessionCouldNotReadFolderTrust(e);
  }
}

void Service::launch(store::Tx& tx, const LaunchInputs& in, base::Time at, const model::Session& s,
                     const model::Runtime& rt, Launched& out) {
  launcher::StartSpec spec;
  spec.RuntimeID = rt.ID;
  spec.SessionID = s.ID;
  spec.Generation = rt.Generation;
  spec.Harness = s.Harness;
  spec.WorkingDir = s.Workdir;
  try {
    out.run = openRun(in, spec, s);
  } catch (const std::exception& e) {
    if (const auto* r = base::As<harness::Refusal>(e)) {
      throw fail::SessionRunCannotStartPermissionMode(r->Message);
    }
    if (base::Is(e, harness::ErrNoForkRecord)) {
      throw fail::SessionKeepsNoRecordConversationFork(s.Harness);
    }
    throw fail::SessionAdapterCouldNotPrepareRun(s.Harness, e);
  }
  if (out.run) {
    out.run->program = in.program;
    // ---- idle restart: what the run starts on, compared by a later restart ----
    out.run->startedOn = StartedOn(in.program, in.args, in.env, out.run->profile);
    spec.Env = out.run->processEnv();
    spec.Args = out.run->run->Args();
    spec.Unset = out.run->run->Unset();
    std::vector<std::string> entries = Entries(in.env);
    for (std::string& e : Entries(spec.Env)) entries.push_back(std::move(e));
    out.run->secrets = launcher::SecretValues(entries);
  }
  if (in.resume && !in.fork) {
    if (!in.conversation.empty()) {
      if (out.run) out.run->resumes = in.conversation;
    } else {
      conv_.contextLost(tx, at, rt);
    }
  }
  try {
    opt_.Launcher->Start(launcherScope(), spec);
  } catch (const std::exception& e) {
    if (base::Is(e, launcher::ErrCapabilityNotSupported)) {
      throw fail::SessionLauncherRefusedCapabilityStart();
    }
    if (base::Is(e, launcher::ErrUnknownHarness)) {
      throw fail::SessionLauncherNoLongerKnowsHarness(s.Harness);
    }
    if (base::Is(e, launcher::ErrShutDown)) hostLeaving();
    throw fail::SessionLauncherCannotReached(e);
  }
  out.runtime = rt;
  // Watched from here, so that the watcher has started and subscribed by the commit; what the
  // launcher reported at once (the process started, and ready) goes into this write, the rest is
  // the watcher's to apply once the start has landed (it finds nothing to change should the
  // start's write not land: the process is stopped then, and the watcher ends with its exit).
  out.settled = std::make_shared<base::Signal>();
  events_.watch(rt, out.settled, events_.takeStarted(tx, rt));
  // Filed before the commit: a reader that finds the run READY finds the run to take a message
  // (whose input waits for the started gate, opened once the write landed).
  if (out.run) {
    file(rt.ID, out.run);
    out.filed = true;
  }
}

}  // namespace quav::session::service
