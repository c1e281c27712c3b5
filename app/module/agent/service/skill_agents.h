// The service's agents as skills see them, the service found at each call: a host builds the
// skills before the agent module.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "app/port/agent.h"

namespace quav::agent::service {

class Service;

class SkillAgents final : public port::SkillAgents {
 public:
  // The service as it stands at each call, null before it exists: no agent selects anything
  // then.
  explicit SkillAgents(std::function<std::shared_ptr<Service>()> find) : find_(std::move(find)) {}

  std::vector<std::string> SkillSelectors(const std::string& skill_id) override;
  int64_t UnselectEverywhere(const std::string& skill_id) override;

 private:
  std::function<std::shared_ptr<Service>()> find_;
};

}  // namespace quav::agent::service
