// The service's agents as skills see them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/port/agent.h"

namespace quav::agent::service {

class Service;

class SkillAgents final : public port::SkillAgents {
 public:
  // The service must outlive the face.
  explicit SkillAgents(Service& svc) : svc_(svc) {}

  std::vector<std::string> SkillSelectors(const std::string& skill_id) override;
  int64_t UnselectEverywhere(const std::string& skill_id) override;

 private:
  Service& svc_;
};

}  // namespace quav::agent::service
