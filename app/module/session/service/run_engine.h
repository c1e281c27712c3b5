// The run engine: the harness runs of the sessions as the host keeps them live. It opens a run
// for a start (its profile, its permission mode, its line channel), files each open run as a
// live run for runOf to find, pumps the run's observations into the stored conversation in
// batches, awaits a run's last observations before its end and lets it go after; it keeps each
// runtime's input fence, shuts runs down under a receipt service, settles and stops every live
// run as the host leaves, and answers the counts of the live runtimes and the diagnostics of a
// session's runs. The service owns one, which reaches the service through its core (core.h) and
// the starting, the stopping, the conversation, the delivery, the holders, the statuses, the idle
// restart, the Agent names, the launcher events, the diagnostics and the count of the watchers
// through RunEngine::Needs (built in service.cc).
//
// Lock order: `runsMu_` and `fencesMu_` are leaves. A runtime's input fence is taken inside a
// write that stops its run (HostStopping, the stopping's stopLiveAs) and after a live run's
// `input`; an action run behind it holds it throughout. shutdown takes its command id's claim,
// the per-session lock and `opening_` (the core's opening), in that order, for the person's own
// receipts, and a live run's `input` for a restart for new settings; its write takes no lock of
// the engine but the fence. A pump holds none of the engine's while it applies a batch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/launcher/launcher.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
// The requests and results of the starts, the shutdowns and the diagnostics' read.
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::diag {
class Diagnostics;
}  // namespace quav::session::diag

namespace quav::session::service {

class AgentNames;
class Conversation;
class Delivery;
class Holders;
class IdleRestart;
class LauncherEvents;
class Starting;
class Statuses;
class Stopping;
class Watchers;
class Gate;
struct InputFence;
struct LaunchInputs;

// Who a runtime id's current session is and whether its runtime is live (RuntimeAvailability).
struct Availability {
  bool live = false;
  bool stopped = false;
};

// The refusal of input to a runtime that is not live: the run's failure when it failed with one.
std::exception_ptr NoLiveRuntime(const std::optional<model::Runtime>& rt);
// Throws the refusal of a start as the host leaves.
[[noreturn]] void HostLeaving();

class RunEngine : private Part {
 public:
  // What the run engine takes of the rest of the service beyond its core (core.h). The settings
  // it reads through the core: Launcher, LauncherTimeout, Agents, Profile, ProfileNamed,
  // Memory and DeviceMemory.
  struct Needs {
    // The starting, which records a new runtime and launches its run.
    service::Starting* Starting = nullptr;
    // The stopping, which settles a busy run and marks the live runtime stopped.
    service::Stopping* Stopping = nullptr;
    // The conversation, into which the pumps apply the runs' observations.
    service::Conversation* Conversation = nullptr;
    // The delivery, whose input windows of a run close with it.
    service::Delivery* Delivery = nullptr;
    // The holders, which count a session's shutdowns and drop its references after one.
    service::Holders* Holders = nullptr;
    // The statuses, which say whether an ended run is in error.
    service::Statuses* Statuses = nullptr;
    // The idle restart, which says what is under way in a run restarted while idle.
    service::IdleRestart* IdleRestart = nullptr;
    // The Agent names, which say where an Agent no longer on this device went.
    service::AgentNames* AgentNames = nullptr;
    // The launcher events, which keep a run's error output.
    service::LauncherEvents* Events = nullptr;
    // The diagnostics of the sessions' latest runs.
    diag::Diagnostics* Diags = nullptr;
    // The count of the pumps running, which Drain waits for.
    Watchers* Watching = nullptr;
  };

  RunEngine(Core& core, Needs needs);

  // StartSession: a new runtime for an ACTIVE session, idempotent by command id.
  api::StartSessionResult Start(const api::StartSessionRequest& req);
  // ShutdownSession: marks the live runtime stopped and asks the launcher to end it.
  api::ShutdownSessionResult Shutdown(const api::ShutdownSessionRequest& req);
  // Shutdown under the receipt service. With settings_change the shutdown is a restart for new
  // settings: it needs the agent idle at its prompt instead of interrupting it.
  api::ShutdownSessionResult shutdown(const api::ShutdownSessionRequest& req,
                                      const std::string& service, bool settings_change = false);
  // The host is leaving: refuse starts, settle every live run and mark it stopped "host_exit".
  void HostStopping();
  // Whether the host is leaving, and the token HostStopping stops.
  bool leaving() const { return leaving_; }
  std::stop_token leave() const { return leave_.get_token(); }

  // The live runtimes of the person's sessions.
  int64_t LiveRuntimes();
  // Stored messages beyond what the upload landed (session id -> acknowledged sequence).
  int64_t Unsent(const std::map<std::string, int64_t>& acked);
  // Whether the runtime exists and is STARTING or READY.
  bool RuntimeLive(const std::string& runtime_id);
  // Whether the session's current runtime is live, and (only then) stopped.
  Availability RuntimeAvailability(const std::string& session_id);
  // What the session's runs left beyond its conversation.
  api::ReadSessionDiagnosticsResult ReadDiagnostics(const api::ReadSessionDiagnosticsRequest& req);

  // The permission mode the run starts in (the adapter, the harness's arguments, whether they
  // could not be read, the assist, the session); throws what refuses it.
  std::string runMode(const std::shared_ptr<harness::Adapter>& adapter,
                      const std::vector<std::string>& args, bool args_failed,
                      const std::optional<harness::Assist>& assist, const model::Session& s);
  // The profile the run starts with; none when it takes none.
  std::optional<harness::Profile> runProfile(const std::string& harness,
                                             const std::optional<harness::Assist>& assist,
                                             const model::Session& s);
  // Inside a read: how the session's next run starts on the conversation it was forked from;
  // none when it goes on from its own.
  std::optional<harness::Fork> forkStart(store::Tx& tx,
                                         const std::shared_ptr<harness::Adapter>& adapter,
                                         const model::Session& s);
  // The harness run opened for a launch, with its live run; none when the adapter opened none.
  std::shared_ptr<LiveRun> openRun(const LaunchInputs& in, const launcher::StartSpec& spec,
                                   const model::Session& s);
  // The adapter's line channel of the runtime, which waits for `started` before it reads or
  // sends.
  std::shared_ptr<harness::LineChannel> lineChannel(const std::string& runtime_id,
                                                    std::shared_ptr<Gate> started);

  // The live run filed for the runtime, none when none is; adopt files one and starts its
  // observation pump; filedRuns counts them.
  std::shared_ptr<LiveRun> runOf(const std::string& runtime_id);
  void adopt(const std::string& runtime_id, std::shared_ptr<LiveRun> run);
  size_t filedRuns();
  // Files a run for runOf to find, without its pump; unfile takes it out again while it is still
  // the one filed for the runtime. pumpRun starts the pump of a run filed so.
  void file(const std::string& runtime_id, std::shared_ptr<LiveRun> run);
  void unfile(const std::string& runtime_id, const std::shared_ptr<LiveRun>& run);
  void pumpRun(std::shared_ptr<LiveRun> run);
  // The session's live run, when one is filed; the sessions of every run filed.
  std::shared_ptr<LiveRun> sessionRun(const std::string& session_id);
  std::set<std::string> runSessions();
  // Awaits the run's last observations once its harness finished it; release lets it go and
  // closes it.
  void finish(const std::string& runtime_id);
  void release(const std::string& runtime_id);
  // Takes every run filed and closes it, as the service stops.
  void closeRuns();

  // The runtime's input fence (live_run.h), made on first use. inputAllowed throws unless the
  // runtime is live and neither stopped nor closing; giveInput runs an action behind the fence
  // unless it is stopped or closing, giveClosing unless it is stopped; markClosing sets or
  // clears its closing mark.
  std::shared_ptr<InputFence> inputFence(const std::string& runtime_id);
  void inputAllowed(const std::string& runtime_id);
  void giveInput(const std::string& runtime_id, const std::function<void()>& action);
  void giveClosing(const std::string& runtime_id, const std::function<void()>& action);
  void markClosing(const std::string& runtime_id, bool closing);

  RunEngine(const RunEngine&) = delete;
  RunEngine& operator=(const RunEngine&) = delete;

 private:
  void pump(std::stop_token stop, std::shared_ptr<LiveRun> run);
  bool isClosing(const std::string& runtime_id);

  const Needs needs_;
  Starting& starting_;
  Stopping& stopping_;
  Conversation& conv_;
  Delivery& delivery_;
  Holders& holders_;
  Statuses& statuses_;
  IdleRestart& idle_;
  AgentNames& agents_;
  LauncherEvents& events_;
  diag::Diagnostics& diags_;
  Watchers& watching_;

  std::atomic<bool> leaving_{false};
  std::stop_source leave_;  // stopped by HostStopping: the hand-off asks stop waiting

  std::mutex runsMu_;  // guards runs_
  std::map<std::string, std::shared_ptr<LiveRun>> runs_;
  std::mutex fencesMu_;  // guards fences_
  std::map<std::string, std::shared_ptr<InputFence>> fences_;
};

}  // namespace quav::session::service
