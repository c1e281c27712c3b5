// The tuning of live runs: a change of model, effort or permission mode carried into the
// session's live run, taken NOW when its harness is at its prompt, kept on the run for the end of
// its turn (AFTER_TURN) when the harness is busy, else left for the next start (NEXT_START),
// which reads the session's row. The service owns one Tuning and gives it what it needs of the
// rest (Tuning::Needs). The row stays the service's: Update and SetMode check the request, claim
// its command id and write the row; the tuning gives the change to the run before that write
// (give), words what the run took inside it (noteNow), keeps a change for the turn's end after
// it (keep), and hands a kept change over once the turn has ended (kickTune). What a run keeps
// for its turn's end lives on the run (LiveRun::pend and the rest, tune.cc).
//
// Lock order: the tuning holds no lock of its own. It gives to the harness behind the runtime's
// input fence (Needs::GiveInput) with no lock of the service held, and records what came of it
// afterwards in a store transaction of its own; noteNow runs inside the caller's write. A live
// run's `stateMu` is taken only for short edits of what the run keeps, with no other lock under
// it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/host_note.h"
#include "app/module/session/service/live_run.h"
#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"

namespace quav::api {
enum class SettingsApplied : int64_t;
}  // namespace quav::api

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::session::service {

struct Options;

class Tuning {
 public:
  // What the tuning takes of the rest of the service. The store, the options, the log, the
  // context, the tasks and the watchers are the service's and outlive the Tuning; the calls go
  // back into the service.
  struct Needs {
    store::Store* Store = nullptr;
    // The settings it reads (LauncherTimeout).
    const Options* Opt = nullptr;
    base::log::Logger Log;
    // The service's context: it ends as the service stops.
    const base::Context* Scope = nullptr;
    // The service's tasks, on which a kept change is handed over, and the count of its tuning
    // jobs that Drain waits for.
    base::Tasks* Tasks = nullptr;
    Watchers* Watching = nullptr;
    // The service's time now.
    std::function<base::Time()> Now;
    // The session's row (refused as the API refuses an unknown session) and its current runtime.
    std::function<model::Session(store::Tx&, const std::string&)> Load;
    std::function<std::optional<model::Runtime>(store::Tx&, const model::Session&)> Current;
    // The live run of the runtime, none when it has none.
    std::function<std::shared_ptr<LiveRun>(const std::string&)> RunOf;
    // Gives input behind the runtime's input fence.
    std::function<void(const std::string&, const std::function<void()>&)> GiveInput;
    // Inside a write: the host's note in the runtime's conversation.
    std::function<void(store::Tx&, const model::Runtime&, base::Time, const HostNote&)> WriteHost;
    // Tells the session's watchers that its conversation changed.
    std::function<void(const std::string&)> Notify;
    // Whether the session has a live runtime waiting at its prompt (Service::AtPrompt).
    std::function<bool(const std::string&)> AtPrompt;
  };

  explicit Tuning(Needs needs);
  Tuning(const Tuning&) = delete;
  Tuning& operator=(const Tuning&) = delete;

  // The session's live run when it can take the change while it runs (its harness tunes live and
  // takes each field asked for), none otherwise; none too when the session is not at the
  // expected version.
  std::shared_ptr<LiveRun> tunable(const std::string& session_id, const std::string& model,
                                   const std::string& effort, const std::string& mode,
                                   std::optional<uint64_t> expected);
  // A change given to the session's live run before the row is written: the run (none when no
  // live run can take it) and when the change applies (NEXT_START without a run). A refusal of
  // the harness is thrown, after what the run took of it is recorded.
  struct Given {
    std::shared_ptr<LiveRun> run;
    api::SettingsApplied applies{};
  };
  Given give(const std::string& session_id, const harness::Settings& change,
             std::optional<uint64_t> expected);
  // Inside a write: the note that the run took a model or effort change now, when its runtime is
  // still live; whether it was written.
  bool noteNow(store::Tx& tx, const std::shared_ptr<LiveRun>& run, base::Time at,
               const std::string& ext, const std::string& model, const std::string& effort);
  // After the row is written: keeps a change for the end of the run's turn (`was` holds the
  // row's values before it), handed over at once when the turn ended meanwhile.
  void keep(const std::string& session_id, const std::shared_ptr<LiveRun>& run,
            const harness::Settings& change, const harness::Settings& was);
  // Hands the change the run keeps for its turn's end to the harness, on a task of its own.
  void kickTune(const std::shared_ptr<LiveRun>& run);
  // The same on the caller's thread: what kickTune's task runs.
  void tunePending(const std::shared_ptr<LiveRun>& run);
  // The note of a model or effort change; "after_turn" words it as taken at the turn's end.
  static HostNote settingsNote(const std::string& ext, const std::string& model,
                               const std::string& effort, const std::string& applies);

 private:
  // What a run made of a change: when it applies, what it took although it failed, the failure.
  struct Tuned {
    api::SettingsApplied applies{};
    harness::Settings took;
    std::exception_ptr err;
  };
  Tuned tune(const std::shared_ptr<LiveRun>& run, const std::string& model,
             const std::string& effort, const std::string& mode);
  void tookPart(const std::shared_ptr<LiveRun>& run, const std::string& session_id,
                const harness::Settings& took);

  // What the service gives (Needs), under the names its code knows them by.
  base::Time now() { return needs_.Now(); }
  model::Session load(store::Tx& tx, const std::string& id) { return needs_.Load(tx, id); }
  std::optional<model::Runtime> current(store::Tx& tx, const model::Session& s) {
    return needs_.Current(tx, s);
  }
  std::shared_ptr<LiveRun> runOf(const std::string& runtime_id) { return needs_.RunOf(runtime_id); }
  void giveInput(const std::string& runtime_id, const std::function<void()>& action) {
    needs_.GiveInput(runtime_id, action);
  }
  void writeHost(store::Tx& tx, const model::Runtime& rt, base::Time at, const HostNote& note) {
    needs_.WriteHost(tx, rt, at, note);
  }
  void notify(const std::string& session_id) { needs_.Notify(session_id); }
  bool AtPrompt(const std::string& session_id) { return needs_.AtPrompt(session_id); }

  const Needs needs_;
  store::Store* const st_;
  const Options& opt_;
  const base::log::Logger& log_;
  const base::Context& ctx_;
  base::Tasks& tasks_;
  Watchers& watching_;
};

}  // namespace quav::session::service
