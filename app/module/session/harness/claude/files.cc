// The program's files as the adapter knows them: its configuration folder, transcripts kept,
// settings that turn its hooks off, skills, and the settings written for a profile.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {

std::string claudeDir(const StringMap*) { throw base::Error("claude: not built yet"); }
std::string configDirVar(const std::string&, const StringMap&) { return {}; }
std::string homeOf(const std::string&, const StringMap&) { return {}; }
std::string settingsPath(const std::string&, const StringMap&) {
  throw base::Error("claude: not built yet");
}
bool kept(const StringMap&, const std::string&, const std::string&) { return true; }
bool rootRefused(const StringMap&, const UidFunc&) { return false; }
std::string Adapter::SkillsRoot() { throw base::Error("claude: not built yet"); }
SkillsRead Adapter::ReadSkills(const std::string&) { return {}; }
std::string Adapter::NativeHooksOff(const base::Context&, const std::string&, const std::string&,
                                    const StringMap&) {
  return {};
}
JSONValues ProfileSettings(const JSONValues& settings, const StringMap&) { return settings; }

}  // namespace quav::session::harness::claude
