// The hosted agents of this device as skills see them: which select a skill, and taking it off
// them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quav::port {

class SkillAgents {
 public:
  virtual ~SkillAgents() = default;
  // The names of the agents whose selected skills hold the id, by agent name.
  virtual std::vector<std::string> SkillSelectors(const std::string& skill_id) = 0;
  // Takes the skill off every agent that selects it; how many changed. Throws the failure that
  // stopped it.
  virtual int64_t UnselectEverywhere(const std::string& skill_id) = 0;
};

}  // namespace quav::port
