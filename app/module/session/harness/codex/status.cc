// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

std::string Srun::status(const base::Context&) { return {}; }
std::pair<int64_t, std::string> Srun::git(const base::Context&, const std::vector<std::string>&) {
  return {};
}
std::string Srun::diff(const base::Context&) { return {}; }
CommandOut Srun::skillsCommand(const base::Context&, const std::string&) { return {}; }
CommandOut Srun::apps(const base::Context&) { return {}; }
std::string renderAccount(const Json&) { return {}; }
std::string renderLimits(const Json&) { return {}; }
std::string window(int64_t) { return {}; }
std::string renderHooks(const Json&) { return {}; }
std::string renderApps(const Json&) { return {}; }
std::string renderPlugins(const Json&) { return {}; }
std::string renderSkills(const Json&) { return {}; }
bool hasSkill(const Json&, const std::string&) { return false; }

}  // namespace quav::session::harness::codex
