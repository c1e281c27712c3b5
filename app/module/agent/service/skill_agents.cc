/*
 * Forwards both calls to the service, and turns a failure carried in its result into an exception.
 */
#include "app/module/agent/service/skill_agents.h"

#include <exception>

#include "app/module/agent/service/service.h"

namespace quav::agent::service {

std::vector<std::string> SkillAgents::SkillSelectors(const std::string& skill_id) {
  return svc_.SkillSelectors(skill_id);
}

int64_t SkillAgents::UnselectEverywhere(const std::string& skill_id) {
  Unselected done = svc_.UnselectEverywhere(skill_id);
  // Failure is tested first, so a count never comes back beside one.
  if (done.Failure) std::rethrow_exception(done.Failure);
  return done.Changed;
}

}  // namespace quav::agent::service
