// The hosted-agent module as the host holds it: the store's agent steps migrated, the service, its
// routes, and its offer loop running from Start to Close.
#pragma once

#include <functional>
#include <memory>

#include "app/internal/background/background.h"
#include "app/module/agent/service/faces.h"
#include "app/module/agent/service/service.h"
#include "app/module/agent/service/skill_agents.h"
#include "app/port/lent.h"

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
  // What the module lends the modules built before it: the skills' agents to the projects.
  port::Lender Lends;
  // Once every module is built and handed its faces: starts the service (the older offered rows
  // turned into agents, the agents published) and the offer loop. Once.
  void Start();
  // Takes back what it lent, then ends the offer loop and returns once it has returned; before
  // Start, there is none. Idempotent.
  void Close() {
    Lends.TakeBack();
    task.Close();
  }

  // Runs Service->Run; declared last, so that a module dropped without Close ends it before the
  // service goes.
  background::Task task;
};

// Migrates the store under "agent", builds the service and its handler; nothing runs until Start.
// Throws what the migration throws.
std::shared_ptr<Module> New(store::Store* st, service::Options opt);

}  // namespace quav::agent
