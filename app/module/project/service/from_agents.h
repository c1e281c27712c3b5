// What the project service takes of the agent module, which the host builds after it: lent once
// that module is built, before any call is served (project::Module::TakeAgents), and taken back as
// it closes.
#pragma once

#include "app/port/agent.h"
#include "app/port/lent.h"

namespace quav::project::service {

struct FromAgents {
  port::Lent<port::SkillAgents> Skills;  // none: no skill counts as selected
};

}  // namespace quav::project::service
