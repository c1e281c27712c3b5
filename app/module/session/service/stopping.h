// Stopping runs: a busy turn settled before its run stops (interrupted, and waited for a short
// while), the live runtime marked stopped with its stop intent and its launcher asked to end it,
// and a run held on its folder-trust question ended at once. The service owns one, which
// reaches the service through its core (core.h) and the run engine's input fence, the
// conversation and the statuses through Stopping::Needs (built in service.cc); the host's stop,
// a shutdown, an archive, a move of a session's place and the linger reach it.
//
// Lock order: the stopping holds no lock of its own. settle takes store reads of its own, the
// runtime's input fence (GiveClosing and MarkClosing, each alone) and a live run's `stateMu`
// briefly, and waits on the session's change with none held; it is called with the per-session
// lock and `opening_` held, or with none. stopLiveAs and endHeld run inside the caller's write:
// stopLiveAs holds the runtime's input fence from the runtime's write to its stopped mark, and
// makes the launcher's stop call under it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "base/signal.h"
#include "base/time.h"

namespace quav::session::service {

class Conversation;
class Statuses;
struct InputFence;

class Stopping : private Part {
 public:
  // What the stopping takes of the rest of the service beyond its core (core.h). The settings it
  // reads through the core: Launcher.
  struct Needs {
    // The runtime's input fence, made on first use (RunEngine::inputFence); an action run behind it
    // unless it is stopped (RunEngine::giveClosing); its closing mark set or cleared
    // (RunEngine::markClosing).
    std::function<std::shared_ptr<service::InputFence>(const std::string&)> InputFence;
    std::function<void(const std::string&, const std::function<void()>&)> GiveClosing;
    std::function<void(const std::string&, bool)> MarkClosing;
    // The session's change signal, closed by its next change (Service::changes).
    std::function<std::shared_ptr<base::Signal>(const std::string&)> Changes;
    // The conversation, whose open turns end with a held run.
    service::Conversation* Conversation = nullptr;
    // The statuses, told that a busy run is stopping.
    service::Statuses* Statuses = nullptr;
  };

  Stopping(Core& core, Needs needs);

  // Settles the session's live run (the runtime when given) before it stops: marks it closing,
  // and a busy turn or running subagents are interrupted and waited for a while, the turn to end
  // with `why`. The undo it gives clears the closing mark and the reason, for a stop that did not
  // land.
  std::function<void()> settle(const std::string& session_id,
                               const std::optional<std::string>& runtime_id,
                               const std::string& why);
  // Inside a write: stops the session's live run with the intent; the runtime as stopped, none
  // when there was none to stop.
  std::optional<model::Runtime> stopLiveAs(store::Tx& tx, const std::string& intent,
                                           const model::Session& s);
  // Inside a write: the run held on its folder-trust question ended at once with the intent.
  void endHeld(store::Tx& tx, model::Runtime& rt, const std::string& intent, base::Time at);

  Stopping(const Stopping&) = delete;
  Stopping& operator=(const Stopping&) = delete;

 private:
  const Needs needs_;
  Conversation& conv_;
  Statuses& statuses_;
};

}  // namespace quav::session::service
