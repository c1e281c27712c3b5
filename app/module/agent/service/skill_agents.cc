#include "app/module/agent/service/skill_agents.h"

#include <exception>

#include "app/module/agent/service/service.h"

namespace quav::agent::service {

std::vector<std::string> SkillAgents::SkillSelectors(const std::string& skill_id) {
  std::shared_ptr<Service> svc = find_();
  if (!svc) return {};
  return svc->SkillSelectors(skill_id);
}

int64_t SkillAgents::UnselectEverywhere(const std::string& skill_id) {
  std::shared_ptr<Service> svc = find_();
  if (!svc) return 0;
  Unselected done = svc->UnselectEverywhere(skill_id);
  if (done.Failure) std::rethrow_exception(done.Failure);
  return done.Changed;
}

}  // namespace quav::agent::service
