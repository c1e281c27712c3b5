// Launcher events into runtime rows: what a launcher reports as it starts a process (started,
// ready) is filed with the start's own write (takeStarted); one watcher task per started runtime
// applies the later events of its run in store transactions of their own, those that are there at
// once in one, and the process's exit with the notes its end calls for. The service owns one,
// which reaches the service through its core (core.h) and the run engine's end of a run, the
// conversation and the statuses through LauncherEvents::Needs (built in service.cc).
//
// Lock order: the launcher events hold no lock of their own. A watcher waits on its queue with no
// lock held; observe commits in a store transaction of its own, taking under it the service's
// `runsMu_` (the core's runOf) and a live run's `stateMu` briefly, and tells the watchers and the
// statuses once it has landed. takeStarted runs inside the start's own write.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "app/module/session/launcher/launcher.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "base/signal.h"
#include "base/time.h"

namespace quav::session::service {

class Conversation;
class Statuses;
class Watchers;

class LauncherEvents : private Part {
 public:
  // What the launcher events take of the rest of the service beyond its core (core.h). The
  // settings they read through the core: Launcher and TurnEnded.
  struct Needs {
    // The run engine's steps (run_engine.h): the run's last observations awaited before its end
    // is applied (RunEngine::finish), and its live run let go once it is (RunEngine::release).
    std::function<void(const std::string&)> Finish;
    std::function<void(const std::string&)> Release;
    // The count of the watchers running, which Drain waits for.
    Watchers* Watching = nullptr;
    // The conversation, whose open turns end with the run.
    service::Conversation* Conversation = nullptr;
    // The statuses, told of each event applied.
    service::Statuses* Statuses = nullptr;
  };

  LauncherEvents(Core& core, Needs needs);

  // A runtime just started, subscribed to: the queue of its events and the first one not
  // applied. None when the launcher has none to give.
  struct Subscribed {
    launcher::EventQueue queue;
    std::optional<launcher::Event> next;
  };
  // Subscribes to a runtime just started and puts on its row, in the start's own transaction,
  // the process id and readiness its launcher has already reported; the subscription, and the
  // first event not applied, go to its watcher.
  Subscribed takeStarted(store::Tx& tx, const model::Runtime& rt);
  // Starts the runtime's watcher; with `settled`, it subscribes at once (or takes `from`'s
  // subscription) and applies nothing before the signal.
  void watch(const model::Runtime& rt, std::shared_ptr<base::Signal> settled = nullptr,
             Subscribed from = {});
  // A launcher event applied to its runtime in a commit of its own, tried again while the store
  // fails; `tail` is what the launcher kept of the process's error output.
  void observe(const std::optional<launcher::ErrorTail>& tail, const launcher::Event& e);
  // Events of one run applied in order in one commit; only a terminal last one is tried again.
  void observe(const std::optional<launcher::ErrorTail>& tail,
               std::span<const launcher::Event> events);
  // What the launcher kept of the runtime's error output; none when it keeps none.
  std::optional<launcher::ErrorTail> errorTail(const std::string& runtime_id);
  // Inside a write: the host's notice in the runtime's session.
  void notice(store::Tx& tx, const std::string& text, base::Time at, const model::Runtime& rt);
  // Inside a write: the process's exit applied to the runtime row, with the notes its end
  // reason calls for.
  void exited(store::Tx& tx, model::Runtime& rt, const std::optional<launcher::ErrorTail>& tail,
              base::Time at, const model::Session& s);

  LauncherEvents(const LauncherEvents&) = delete;
  LauncherEvents& operator=(const LauncherEvents&) = delete;

  // ---- test seams ----
  // Called before each commit of a launcher event (a throw there fails that commit).
  void onEvent(std::function<void(const launcher::Event&)> f) { observeHook_ = std::move(f); }

 private:
  void watchTask(const model::Runtime& rt, const base::Signal* settled, Subscribed from);

  const Needs needs_;
  Watchers& watching_;
  Conversation& conv_;
  Statuses& statuses_;
  std::function<void(const launcher::Event&)> observeHook_;  // onEvent
};

}  // namespace quav::session::service
