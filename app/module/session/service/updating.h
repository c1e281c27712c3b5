// Updating sessions: a session's title, launch preferences (model, effort) and Agent changed, and
// its mode set, each a write applied once per command id; a change of preferences or mode is
// handed to the live run now, after its turn or at its next start (the tuning says which). The
// service owns one, which reaches the service through its core (core.h) and the tuning, the
// statuses and the Agents through Updating::Needs (built in service.cc).
//
// Lock order: the updating holds no lock of its own. A person's update takes its command id's
// claim, then the tuning's hand-over to the live run (tuning.h), then a store transaction; the
// host's naming of a session (updateAs under its own receipt service) takes no claim.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/module/session/service/core.h"
// The hosted Agents, and the requests and results of the updates.
#include "server/api/model/agent.h"
#include "server/api/model/session.h"

namespace quav::session::service {

class Statuses;
class Tuning;

class Updating : private Part {
 public:
  // What the updating takes of the rest of the service beyond its core (core.h). The settings it
  // reads through the core: Assist.
  struct Needs {
    // The hosted Agent of the name; none when there is none (Sessions::agentNamed).
    std::function<std::shared_ptr<api::HostedAgent>(const std::string&)> AgentNamed;
    // The tuning, which hands a change of settings to the live run.
    service::Tuning* Tuning = nullptr;
    // The statuses, told that a session's settings changed.
    service::Statuses* Statuses = nullptr;
  };

  Updating(Core& core, Needs needs);

  api::UpdateSessionResult Update(const api::UpdateSessionRequest& req);
  api::SetSessionModeResult SetMode(const api::SetSessionModeRequest& req);
  // Update under the receipt service; with `naming` the update is the host's own naming of the
  // session after its harness's title, refused once the title is the person's.
  api::UpdateSessionResult updateAs(const api::UpdateSessionRequest& req,
                                    const std::string& service, bool naming);

  Updating(const Updating&) = delete;
  Updating& operator=(const Updating&) = delete;

 private:
  const Needs needs_;
};

}  // namespace quav::session::service
