// The project module as the host holds it: the store's project steps migrated and the project
// service built over them. It serves no routes and runs no task, so it has nothing to close:
// the host hands its service to the modules that answer and drive it.
#pragma once

#include <memory>

#include "app/module/project/service/personal_faces.h"
#include "app/module/project/service/service.h"

namespace quav::store {
class Store;
}

namespace quav::project {

struct Module {
  // What the service takes of the agent module; before the service, which reads it.
  service::FromAgents FromAgents;
  std::unique_ptr<service::Service> Service;
  // The personal work as the records serve it signed out and the link hands it over.
  std::unique_ptr<service::PersonalFaces> Personal;

  // The agent module's face, lent once that module is built and before any call is served, until
  // its lender takes it back.
  void TakeAgents(port::SkillAgents* skills, port::Lender& from) {
    FromAgents.Skills.Lend(skills, from);
  }
};

// Migrates the store under "project", then builds the service, which reads what the module is
// handed of the agent module (the options' Agents are the module's). Throws what the migration
// throws, and the service's refusal of options without their Local test.
std::shared_ptr<Module> New(store::Store* st, service::Options opt);

}  // namespace quav::project
