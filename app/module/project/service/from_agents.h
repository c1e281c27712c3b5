// What the project service takes of the agent module, which the host builds after it. The host
// hands it over once that module is built, before any call is served (project::Module::TakeAgents);
// from then on it is read without a lock.
#pragma once

#include "app/port/agent.h"

namespace quav::project::service {

struct FromAgents {
  port::SkillAgents* Skills = nullptr;  // none: no skill counts as selected
};

}  // namespace quav::project::service
