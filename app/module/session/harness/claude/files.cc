// The program's files as the adapter knows them: its configuration folder, transcripts kept,
// settings that turn its hooks off, skills, and the settings written for a profile.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/platform/home.h"
#include "app/module/session/harness/claude/run.h"
#include "base/error.h"
#include "base/path.h"

namespace quav::session::harness::claude {

namespace {

constexpr std::string_view kNoHome = "claude: home directory is not set";

// A variable from env when env has it (even empty), else from this process; none when unset.
std::optional<std::string> Lookup(const StringMap* env, const std::string& name) {
  if (env != nullptr) {
    auto it = env->find(name);
    if (it != env->end()) return it->second;
  }
  if (const char* v = std::getenv(name.c_str()); v != nullptr) return std::string(v);
  return std::nullopt;
}

// A relative path taken inside dir when dir is given.
std::string Inside(const std::string& dir, const std::string& path) {
  if (path.empty() || dir.empty() || base::IsAbsPath(path)) return path;
  return base::JoinPath(dir, path);
}

}  // namespace

std::string claudeDir(const StringMap* env) {
  std::optional<std::string> config = Lookup(env, "CLAUDE_CONFIG_DIR");
  if (config && !config->empty()) return *config;
  if (env != nullptr) {
    auto it = env->find("USERPROFILE");
    if (it != env->end()) {
      if (it->second.empty()) throw base::Error(std::string(kNoHome));
      return base::JoinPath(it->second, ".claude");
    }
  }
  return base::JoinPath(platform::HomeDir(), ".claude");
}

std::string configDirVar(const std::string& dir, const StringMap& env) {
  std::optional<std::string> config = Lookup(&env, "CLAUDE_CONFIG_DIR");
  return Inside(dir, config.value_or(std::string()));
}

std::string homeOf(const std::string& dir, const StringMap& env) {
  auto it = env.find("USERPROFILE");
  if (it != env.end()) {
    if (it->second.empty()) throw base::Error(std::string(kNoHome));
    return Inside(dir, it->second);
  }
  return Inside(dir, platform::HomeDir());
}

std::string settingsPath(const std::string& dir, const StringMap& env) {
  std::string config = configDirVar(dir, env);
  if (!config.empty()) return base::JoinPath(config, "settings.json");
  return base::JoinPath({homeOf(dir, env), ".claude", "settings.json"});
}

bool kept(const StringMap& env, const std::string& dir, const std::string& id) {
  if (id.find('/') != std::string::npos || id.find('\\') != std::string::npos) return true;
  std::string folder;
  try {
    folder = Inside(dir, claudeDir(&env));
  } catch (const std::exception&) {
    return true;
  }
  const std::string projects = base::JoinPath(folder, "projects");
  DIR* d = ::opendir(projects.c_str());
  if (d == nullptr) return errno != ENOENT;
  const std::string file = id + ".jsonl";
  bool found = false;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    const std::string sub = base::JoinPath(projects, std::string(name));
    struct stat st {};
    if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    struct stat fst {};
    const std::string candidate = base::JoinPath(sub, file);
    if (::stat(candidate.c_str(), &fst) == 0 || errno == EACCES) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool rootRefused(const StringMap& env, const UidFunc& euid) {
  const uid_t uid = euid ? euid() : ::geteuid();
  if (uid != 0) return false;
  if (Lookup(&env, "IS_SANDBOX").value_or(std::string()) == "1") return false;
  if (!Lookup(&env, "CLAUDE_CODE_BUBBLEWRAP").value_or(std::string()).empty()) return false;
  return true;
}

std::string Adapter::SkillsRoot() { throw base::Error("claude: not built yet"); }
SkillsRead Adapter::ReadSkills(const std::string&) { return {}; }
std::string Adapter::NativeHooksOff(const base::Context&, const std::string&, const std::string&,
                                    const StringMap&) {
  return {};
}
JSONValues ProfileSettings(const JSONValues& settings, const StringMap&) { return settings; }

}  // namespace quav::session::harness::claude
