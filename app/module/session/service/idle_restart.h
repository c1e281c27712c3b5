// Idle restarts: a session's live run ended and started again in its place only when nothing is
// lost or changed by it, the agent idle at its prompt with nothing pending and the new run
// starting the way the old one did (told by the fingerprint of its launch, StartedOn). The
// service owns one, which reaches the service through its core (core.h) and the run engine's
// ending, starting and launch choices through IdleRestart::Needs (built in service.cc).
//
// Lock order: the idle restart holds no lock of its own. RestartIdle takes the per-session lock
// first, and under it the end's and the start's (EndAndWait and StartAs take `opening_`, then a
// store transaction, as the service's order says: service.h); underWay is read inside the
// caller's store transaction and takes the service's `runsMu_` (the core's runOf), a leaf.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "app/module/session/service/harnesses/harnesses.h"
// The requests of the ends and starts it asks for.
#include "server/api/model/session.h"

namespace quav::session::service {

class IdleRestart : private Part {
 public:
  // What the idle restart takes of the rest of the service beyond its core (core.h): the run
  // engine's steps, each with the locks its own header names. The settings it reads through the
  // core: Assist.
  struct Needs {
    // Ends the run the request names and waits for its end (Opening::endAndWait: the request, the
    // receipt service, whether it is a restart for new settings).
    std::function<void(const api::ShutdownSessionRequest&, const std::string&, bool)> EndAndWait;
    // Starts a run (Starting::startAs: the request, the receipt service, resume, unarchive).
    std::function<void(const api::StartSessionRequest&, const std::string&, bool, bool)> StartAs;
    // Inside a read: whether the session's next run can resume its conversation.
    std::function<bool(store::Tx&, const model::Session&)> CanResume;
    // The mode a run starts in (RunEngine::runMode: the adapter, the harness's arguments, whether
    // reading them failed, the launch choices, the session); throws when it cannot start.
    std::function<std::string(const std::shared_ptr<harness::Adapter>&,
                              const std::vector<std::string>&, bool,
                              const std::optional<harness::Assist>&, const model::Session&)>
        RunMode;
    // The profile a run of the harness starts with (RunEngine::runProfile); throws when none fits.
    std::function<std::optional<harness::Profile>(
        const std::string&, const std::optional<harness::Assist>&, const model::Session&)>
        RunProfile;
    // Inside a read: how the session's next run starts on the conversation it was forked from
    // (RunEngine::forkStart); none when it goes on from its own.
    std::function<std::optional<harness::Fork>(store::Tx&, const std::shared_ptr<harness::Adapter>&,
                                               const model::Session&)>
        ForkStart;
    // The harness table, which says what each harness can do.
    harnesses::Harnesses* Harnesses = nullptr;
  };

  IdleRestart(Core& core, Needs needs);

  // Ends the runtime the caller saw idle and starts a new run in its place, only when the agent
  // is idle at its prompt with nothing pending and the new run would start as the old one did.
  // Returns without error also when the run was already replaced.
  void RestartIdle(const std::string& command_id, const std::string& session_id,
                   const std::string& runtime_id);
  // Inside a read: why the session's run `runtime_id` is not idle with nothing pending (its
  // current runtime is `rt`); empty when it is.
  std::string underWay(store::Tx& tx, const std::optional<model::Runtime>& rt,
                       const std::string& runtime_id, const model::Session& s);

  IdleRestart(const IdleRestart&) = delete;
  IdleRestart& operator=(const IdleRestart&) = delete;

 private:
  // Inside a read: why a new run of the session would not start as the run `runtime_id` did;
  // none when it would.
  std::exception_ptr startRefusal(store::Tx& tx, const std::string& runtime_id,
                                  const model::Session& s);

  const Needs needs_;
  harnesses::Harnesses& harnesses_;
};

}  // namespace quav::session::service
