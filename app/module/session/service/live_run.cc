// Live runs: opening a harness run, filing it, pumping its observations, finishing and releasing
// it; the line channel; the input fences; the per-session change signals.
#include <fmt/core.h>

#include <utility>

#include "app/module/session/harness/routines.h"
#include "app/module/session/service/service.h"
#include "base/quote.h"
#include "server/api/fail/catalogue.h"

namespace quav::session::service {

namespace {

constexpr size_t kBatch = 64;
constexpr base::Duration kFinishWait = 2 * base::kSecond;

// Keeps the cause whole (its type and chain) under the sentinel.
base::Error Joined(const base::Sentinel& kind, std::exception_ptr cause) {
  return base::Error(kind, std::string(kind.text) + "\n" + base::TextOf(cause), cause);
}

std::string JoinModes(const std::vector<std::string>& modes) {
  std::string out;
  for (const std::string& m : modes) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace

// ---- the line channel ----

harness::Receiver<std::string> LineChannel::Lines(const base::Context& ctx) {
  auto* ch = dynamic_cast<launcher::Channel*>(service_->opt_.Launcher);
  if (ch == nullptr) throw base::Error("the launcher has no structured channel");
  started_->Wait(ctx);
  launcher::LineQueue q = ch->Lines(ctx, runtime_id_);
  // The launcher's queue handed on as the adapter's stream, item by item, by a task of ours.
  auto out = std::make_shared<harness::Stream<std::string>>();
  const bool forwarding = service_->tasks_.Start([q, out, ctx](std::stop_token stop) {
    // Ends with the adapter's context or with the service's tasks, whichever is first.
    std::stop_source both;
    std::stop_callback by_caller(ctx.stop(), [&] { both.request_stop(); });
    std::stop_callback by_service(stop, [&] { both.request_stop(); });
    base::Context c = ctx.WithStop(both.get_token());
    while (std::optional<std::string> line = q->Pop(c)) {
      if (!out->Send(std::move(*line), c)) break;
    }
    out->Close();
  });
  if (!forwarding) out->Close();  // the service has stopped
  return harness::Receiver<std::string>(out);
}

void LineChannel::Send(const base::Context& ctx, std::string_view line) {
  auto* ch = dynamic_cast<launcher::Channel*>(service_->opt_.Launcher);
  if (ch == nullptr) {
    throw Joined(harness::ErrAnswerNotDelivered,
                 std::make_exception_ptr(base::Error("the launcher has no structured channel")));
  }
  base::Context c = ctx.WithTimeout(service_->opt_.LauncherTimeout);
  try {
    started_->Wait(c);
  } catch (...) {
    throw Joined(harness::ErrAnswerNotDelivered, std::current_exception());
  }
  try {
    ch->Send(c, runtime_id_, line);
  } catch (const std::exception& e) {
    if (base::Is(e, launcher::ErrFrameNotDelivered)) {
      throw Joined(harness::ErrAnswerNotDelivered, std::current_exception());
    }
    throw Joined(harness::ErrAnswerUncertain, std::current_exception());
  }
}

// ---- opening ----

std::shared_ptr<LiveRun> Service::runOf(const std::string& runtime_id) {
  std::lock_guard lock(runsMu_);
  auto it = runs_.find(runtime_id);
  return it == runs_.end() ? nullptr : it->second;
}

std::string Service::runMode(const std::shared_ptr<harness::Adapter>& adapter,
                             const std::vector<std::string>& args, bool args_failed,
                             const std::optional<harness::Assist>& assist,
                             const model::Session& s) {
  const bool secretary = s.Purpose == "secretary";
  if (secretary && assist && !assist->Unavailable.empty()) {
    throw fail::SessionSecretaryDoesNotStartNow(assist->Unavailable);
  }
  if (!adapter) return "";
  const harness::Features f = adapter->Features();
  if (f.Modes.empty()) return "";
  std::string mode;
  if (secretary) {
    mode = assist ? assist->Mode : "";
    if (!mode.empty() && !f.TakesMode(mode)) {
      throw fail::SessionHarnessHasNoModeWhich(s.Harness, mode, JoinModes(f.Modes));
    }
  } else if (opt_.Mode) {
    if (s.AgentName.empty()) throw fail::SessionSessionRunsNoAgentSo();
    std::string agent_mode;
    try {
      agent_mode = opt_.Mode(s.AgentName);
    } catch (const std::exception& e) {
      throw fail::SessionCouldNotReadModeSession(e);
    }
    // Pending renames come with the Agent references; without them the Agent is gone.
    if (agent_mode.empty()) throw fail::SessionAgentGoneFromDeviceMake(s.AgentName, s.Workdir);
    mode = s.ModeChoice.empty() ? agent_mode : s.ModeChoice;
    if (!f.TakesMode(mode)) {
      throw fail::SessionHarnessHasNoModeWhich2(s.Harness, mode, s.AgentName, JoinModes(f.Modes));
    }
  }
  const std::string named = mode.empty() ? "ask" : mode;
  if (args_failed) {
    throw fail::SessionCouldNotReadCommandHarness(s.Harness, named,
                                                  "the harness table cannot be read");
  }
  std::string flag = harness::PermissionFlag(args);
  if (!flag.empty()) throw fail::SessionCommandHarnessSetsPermissionsItself(s.Harness, flag, named);
  return mode;
}

std::optional<harness::Profile> Service::runProfile(const std::string& harness,
                                                    const std::optional<harness::Assist>& assist,
                                                    const model::Session& s) {
  if (s.Purpose == "secretary") {
    if (!assist || assist->Profile.empty()) return std::nullopt;
    std::optional<harness::Profile> p;
    if (opt_.ProfileNamed) p = opt_.ProfileNamed(harness, assist->Profile);
    if (!p) {
      throw base::Error(
          fmt::format("this device keeps no profile {} for harness {} "
                      "(session.profiles.{}.{})",
                      base::Quote(assist->Profile), harness, harness, assist->Profile));
    }
    return p;
  }
  if (!opt_.Profile) return std::nullopt;
  return opt_.Profile(s.AgentName, harness);
}

std::shared_ptr<LiveRun> Service::openRun(const LaunchInputs& in, const launcher::StartSpec& spec,
                                          const model::Session& s) {
  const harness::Features f = in.adapter->Features();
  harness::RunSpec rs;
  rs.RuntimeID = spec.RuntimeID;
  rs.SessionID = spec.SessionID;
  rs.Generation = spec.Generation;
  rs.Harness = spec.Harness;
  rs.WorkingDir = spec.WorkingDir;
  rs.Resume = in.conversation;
  rs.Mode = in.mode;
  rs.Program = in.program;
  rs.Env = in.env;
  rs.Trusted = in.trusted;
  rs.Unarchive = in.unarchive;
  rs.Fork = in.fork;

  std::optional<harness::Profile> profile;
  try {
    profile = runProfile(spec.Harness, in.assist, s);
  } catch (const std::exception& e) {
    throw fail::SessionCouldNotReadSessionS(e);
  }
  if (profile) {
    rs.Profile = profile;
    for (auto& [k, v] : profile->Env) rs.Env[k] = v;
  }
  if (opt_.Effort) {
    std::string effort = opt_.Effort(s.AgentName);
    if (!effort.empty() && f.TakesEffort(effort)) rs.Effort = effort;
  }
  if (opt_.Model) {
    std::string model = opt_.Model(s.AgentName);
    if (!model.empty() && f.Model) rs.Model = model;
  }
  if (!s.Model.empty()) {
    if (!f.Model) throw base::Error("the harness no longer supports the saved model preference");
    rs.Model = s.Model;
  }
  if (!s.Effort.empty()) {
    if (!f.TakesEffort(s.Effort)) {
      throw base::Error("the harness no longer supports the saved effort preference");
    }
    rs.Effort = s.Effort;
  }
  auto started = std::make_shared<Gate>();
  rs.Channel = std::make_shared<LineChannel>(this, spec.RuntimeID, started);
  rs.Assist = in.assist;
  if (in.assist) {
    if (!in.assist->Model.empty() && !f.Model) {
      throw base::Error("the selected agent program does not support choosing a model");
    }
    if (!in.assist->Effort.empty() && !f.TakesEffort(in.assist->Effort)) {
      throw base::Error(
          fmt::format("the selected agent program does not support thinking effort {}",
                      base::Quote(in.assist->Effort)));
    }
    const bool secretary = s.Purpose == "secretary";
    if (secretary || !in.assist->Model.empty()) rs.Model = in.assist->Model;
    if (secretary || !in.assist->Effort.empty()) rs.Effort = in.assist->Effort;
  }

  std::shared_ptr<harness::Run> run;
  try {
    run = in.adapter->Open(ctx_.WithTimeout(opt_.LauncherTimeout), rs);
  } catch (...) {
    started->Open(std::make_exception_ptr(base::Error(launcher::ErrUnknownRuntime)));
    throw;
  }
  if (!run) {
    started->Open(std::make_exception_ptr(base::Error(launcher::ErrUnknownRuntime)));
    return nullptr;
  }
  auto lr = std::make_shared<LiveRun>();
  lr->runtimeID = spec.RuntimeID;
  lr->session = s.ID;
  lr->run = std::move(run);
  lr->features = in.adapter->Features();
  lr->started = started;
  lr->harness = spec.Harness;
  lr->workdir = spec.WorkingDir;
  lr->preferences = harness::Settings{s.Model, s.Effort, ""};
  if (profile) {
    lr->profile = profile;
    lr->profileEnv = profile->Env;
  }
  lr->start = in.conversation.empty();
  return lr;
}

// ---- filing, pumping, finishing, releasing ----

void Service::adopt(const std::string& runtime_id, std::shared_ptr<LiveRun> run) {
  if (!run) return;
  {
    std::lock_guard lock(runsMu_);
    runs_[runtime_id] = run;
  }
  watching_.add();
  const bool started = tasks_.Start([this, run](std::stop_token stop) { pump(stop, run); });
  if (!started) {
    run->applied->Notify();
    watching_.done();
  }
}

void Service::pump(std::stop_token, std::shared_ptr<LiveRun> run) {
  harness::Receiver<harness::Observation> obs = run->run->Observations();
  // The service's scope, not the task's: Stop waits for the pumps before it stops its tasks.
  const base::Context& ctx = ctx_;
  // A context already ended: Recv then takes only what is ready.
  std::stop_source now;
  now.request_stop();
  const base::Context ready = ctx_.WithStop(now.get_token());
  try {
    for (;;) {
      std::optional<harness::Observation> first = obs.Recv(ctx);
      if (!first) break;
      Batch batch;
      batch.push_back(std::move(*first));
      while (batch.size() < kBatch) {
        std::optional<harness::Observation> more = obs.Recv(ready);
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      // Of a run of updates of one message only the last is applied.
      Batch kept;
      kept.reserve(batch.size());
      for (size_t i = 0; i < batch.size(); ++i) {
        const harness::Observation& o = batch[i];
        if (o.Kind == harness::KindMessage && i + 1 < batch.size() &&
            batch[i + 1].Kind == harness::KindMessage && batch[i + 1].MessageID == o.MessageID) {
          continue;
        }
        kept.push_back(std::move(batch[i]));
      }
      if (batchHook_) batchHook_(kept);
      apply(run->runtimeID, kept);
    }
  } catch (const std::exception& e) {
    log_.Error("observation pump failed",
               {{"runtime", run->runtimeID}, base::log::Err("error", e)});
  }
  run->applied->Notify();
  watching_.done();
}

void Service::finish(const std::string& runtime_id) {
  std::shared_ptr<LiveRun> run = runOf(runtime_id);
  if (!run) return;
  auto* f = harness::Capability<harness::Finisher>(run->run);
  if (f == nullptr) return;
  f->Finish();
  base::Context c = ctx_.WithTimeout(kFinishWait);
  if (!run->applied->Wait(c) && !ctx_.Done()) {
    log_.Warn("a run's last observations were not applied before its end",
              {{"runtime", runtime_id}});
  }
}

void Service::release(const std::string& runtime_id) {
  std::shared_ptr<LiveRun> run;
  {
    std::lock_guard lock(runsMu_);
    auto it = runs_.find(runtime_id);
    if (it != runs_.end()) {
      run = std::move(it->second);
      runs_.erase(it);
    }
  }
  if (run && run->run) run->run->Close();
}

// ---- change signals ----

std::shared_ptr<base::Signal> Service::changes(const std::string& session_id) {
  std::lock_guard lock(histMu_);
  std::shared_ptr<base::Signal>& s = changed_[session_id];
  if (!s) s = std::make_shared<base::Signal>();
  return s;
}

void Service::notify(const std::string& session_id) {
  std::shared_ptr<base::Signal> fired;
  {
    std::lock_guard lock(histMu_);
    auto it = changed_.find(session_id);
    if (it != changed_.end()) {
      fired = std::move(it->second);
      changed_.erase(it);
    }
  }
  if (fired) fired->Notify();
  notifyStatus(session_id);
}

// ---- input fences ----

std::shared_ptr<InputFence> Service::inputFence(const std::string& runtime_id) {
  std::lock_guard lock(fencesMu_);
  std::shared_ptr<InputFence>& f = fences_[runtime_id];
  if (!f) f = std::make_shared<InputFence>();
  return f;
}

void Service::giveInput(const std::string& runtime_id, const std::function<void()>& action) {
  std::shared_ptr<InputFence> f = inputFence(runtime_id);
  std::lock_guard lock(f->mu);
  if (f->stopped || f->closing) throw fail::SessionSessionSRuntimeStoppingNothing();
  action();
}

void Service::giveClosing(const std::string& runtime_id, const std::function<void()>& action) {
  std::shared_ptr<InputFence> f = inputFence(runtime_id);
  std::lock_guard lock(f->mu);
  if (f->stopped) throw fail::SessionSessionSRuntimeStoppingNothing();
  action();
}

void Service::markClosing(const std::string& runtime_id, bool closing) {
  std::shared_ptr<InputFence> f = inputFence(runtime_id);
  std::lock_guard lock(f->mu);
  f->closing = closing;
}

bool Service::isClosing(const std::string& runtime_id) {
  std::shared_ptr<InputFence> f = inputFence(runtime_id);
  std::lock_guard lock(f->mu);
  return f->closing;
}

}  // namespace quav::session::service
