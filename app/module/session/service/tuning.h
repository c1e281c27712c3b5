// The tuning of live runs: a change of model, effort or permission mode carried into the
// session's live run, taken NOW when its harness is at its prompt, kept on the run for the end of
// its turn (AFTER_TURN) when the harness is busy, else left for the next start (NEXT_START),
// which reads the session's row. The service owns one Tuning, which reaches the service through
// its core (core.h). The row stays the service's: Update and SetMode check the request, claim
// its command id and write the row; the tuning gives the change to the run before that write
// (give), words what the run took inside it (noteNow), keeps a change for the turn's end after
// it (keep), and hands a kept change over once the turn has ended (kickTune). What a run keeps
// for its turn's end lives on the run (LiveRun::pend and the rest, tune.cc).
//
// Lock order: the tuning holds no lock of its own. It gives to the harness behind the runtime's
// input fence (the core's giveInput) with no lock of the service held, and records what came of it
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
#include "app/module/session/service/core.h"
#include "app/module/session/service/host_note.h"
#include "app/module/session/service/live_run.h"
#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"

namespace quav::api {
enum class SettingsApplied : int64_t;
}  // namespace quav::api

namespace quav::session::service {

class Conversation;

class Tuning : private Part {
 public:
  // What the tuning takes of the rest of the service beyond its core (core.h). Both are the
  // service's and outlive the Tuning.
  // The settings it reads through the core: LauncherTimeout.
  struct Needs {
    // The count of the service's tuning jobs, which Drain waits for.
    Watchers* Watching = nullptr;
    // The conversation, whose one writer writes the notes of what a run took.
    service::Conversation* Conversation = nullptr;
  };

  Tuning(Core& core, Needs needs);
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

  Watchers& watching_;
  Conversation& conv_;
};

}  // namespace quav::session::service
