// The hosted-agent module as the host holds it: the store's agent steps migrated, the service
// started, its routes, and its offer loop running from New to Close.
#pragma once

#include <functional>
#include <memory>

#include "app/internal/background/background.h"
#include "app/module/agent/service/faces.h"
#include "app/module/agent/service/service.h"
#include "app/module/agent/service/skill_agents.h"

namespace quav::base::http {
class Handler;
}

namespace quav::store {
class Store;
}

namespace quav::agent {

struct Module {
  std::unique_ptr<service::Service> Service;
  // The references as the session service carries renames over.
  std::unique_ptr<service::SessionFaces> Faces;
  // The agents as the project service's skills see them.
  std::unique_ptr<service::SkillAgents> Skills;
  std::shared_ptr<base::http::Handler> Handler;
  // Ends the offer loop and returns once it has returned. Idempotent.
  void Close() { task.Close(); }

  // Runs Service->Run; declared last, so that a module dropped without Close ends it before the
  // service goes.
  background::Task task;
};

// Migrates the store under "agent", builds and starts the service, its handler and its offer
// loop. Throws what the migration or the start throws.
std::shared_ptr<Module> New(store::Store* st, service::Options opt);

}  // namespace quav::agent
