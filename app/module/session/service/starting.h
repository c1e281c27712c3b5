// Starting runs: the write that records a new runtime for an ACTIVE session and starts its
// process, idempotent by command id, and the launch inside it, which opens the harness run, hands
// it to the launcher and files it; a start whose write did not land is abandoned (its run unfiled
// and closed, its process stopped). The service owns one, which reaches the service through its
// core (core.h) and the run engine's opening, filing and pumping of runs, the harness table, the
// diagnostics, the conversation, the holders and the launcher events through Starting::Needs
// (built in service.cc); the StartSession operation, opening, idle restart, the commands and the
// session ops start runs through it.
//
// Lock order: the starting holds no lock of its own. startAs takes its command id's claim (for
// the person's own receipts), then the start's write; the run is filed under the run engine's
// `runsMu_` inside that write. It is called with the per-session lock and `opening_` held by the
// callers that take them, or with none.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/launcher/launcher.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "base/signal.h"
#include "base/time.h"
// The requests and results of the starts.
#include "server/api/model/session.h"

namespace quav::session::diag {
class Diagnostics;
}  // namespace quav::session::diag

namespace quav::session::harnesses {
class Harnesses;
}  // namespace quav::session::harnesses

namespace quav::session::service {

class Conversation;
class Holders;
class LauncherEvents;

// What a start's write hands back to its outer steps.
struct Launched {
  std::shared_ptr<LiveRun> run;
  std::optional<model::Runtime> runtime;  // set once the launcher accepted the start
  // Raised once the start's write has landed and its run's pump started, or the start gave up:
  // its watcher, started with the launch, applies the run's later events from then on.
  std::shared_ptr<base::Signal> settled;
  // The run is filed for runOf: done inside the start's write, so that whoever reads the
  // runtime as the write left it finds the run; undone by abandon.
  bool filed = false;
};

// What a start opens its run with: the adapter, the conversation it resumes, the harness's
// command, and the choices the run starts on.
struct LaunchInputs {
  std::shared_ptr<harness::Adapter> adapter;
  std::string conversation;
  std::string program;
  std::vector<std::string> args;
  harness::StringMap env;
  bool resume = false;
  bool unarchive = false;
  bool trusted = false;
  std::optional<harness::Assist> assist;
  std::string mode;
  std::optional<harness::Fork> fork;
};

class Starting : private Part {
 public:
  // What the starting takes of the rest of the service beyond its core (core.h). The settings it
  // reads through the core: Launcher, Instructions, Assist and Agents.
  struct Needs {
    // The run engine's steps: the harness run opened for a launch, filed for runOf and taken out
    // again while it is still the one filed, and its observation pump started.
    std::function<std::shared_ptr<LiveRun>(const LaunchInputs&, const launcher::StartSpec&,
                                           const model::Session&)>
        OpenRun;
    std::function<void(const std::string&, std::shared_ptr<LiveRun>)> File;
    std::function<void(const std::string&, const std::shared_ptr<LiveRun>&)> Unfile;
    std::function<void(std::shared_ptr<LiveRun>)> PumpRun;
    // The permission mode the run starts in (the adapter, the harness's arguments, whether
    // they could not be read, the assist, the session); throws what refuses it.
    std::function<std::string(const std::shared_ptr<harness::Adapter>&,
                              const std::vector<std::string>&, bool,
                              const std::optional<harness::Assist>&, const model::Session&)>
        RunMode;
    // Inside a read: how the session's next run starts on the conversation it was forked from;
    // none when it goes on from its own.
    std::function<std::optional<harness::Fork>(store::Tx&, const std::shared_ptr<harness::Adapter>&,
                                               const model::Session&)>
        ForkStart;
    // Whether the host is leaving: no run starts then.
    std::function<bool()> Leaving;
    // The harness table, which says what each harness can do.
    harnesses::Harnesses* Harnesses = nullptr;
    // The diagnostics, which keep each started run's secrets.
    diag::Diagnostics* Diags = nullptr;
    // The conversation, cut off from the run before and told of a lost context.
    service::Conversation* Conversation = nullptr;
    // The holders, whose failed mark a start clears.
    service::Holders* Holders = nullptr;
    // The launcher events, which watch each run launched.
    service::LauncherEvents* Events = nullptr;
  };

  Starting(Core& core, Needs needs);

  // A new runtime for the session under the receipt service (the person's own takes the command
  // id's claim too); with `resume` the run goes on from the session's conversation, with
  // `unarchive` the harness unarchives it first.
  api::StartSessionResult startAs(const api::StartSessionRequest& req, const std::string& service,
                                  bool resume, bool unarchive);
  // Throws unless the session's folder is there: not a removed worktree, and a folder.
  void folderThere(const model::Session& s);

  Starting(const Starting&) = delete;
  Starting& operator=(const Starting&) = delete;

 private:
  // The opened run is handed back in `out` also when the launch then fails, so that the caller
  // closes it.
  void launch(store::Tx& tx, const LaunchInputs& in, base::Time at, const model::Session& s,
              const model::Runtime& rt, Launched& out);
  // A launch whose write did not land (or runs again): its run unfiled and closed, its process
  // stopped, its watcher let go; `out` is left empty.
  void abandon(Launched& out);
  // Whether the run's folder is trusted: the secretary's always, a person's as its Agent says.
  bool trusts(const model::Session& s);

  const Needs needs_;
  harnesses::Harnesses& harnesses_;
  diag::Diagnostics& diags_;
  Conversation& conv_;
  Holders& holders_;
  LauncherEvents& events_;
};

}  // namespace quav::session::service
