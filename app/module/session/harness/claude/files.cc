// The program's files as the adapter knows them: its configuration folder, transcripts kept,
// settings that turn its hooks off, skills, and the settings written for a profile.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/platform/home.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/claude/settings.h"
#include "app/module/session/harness/internal/skillfile/skillfile.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"

namespace quav::session::harness::claude {

namespace {

// Shared text of the error thrown when the home variable a run's environment names is empty.
constexpr std::string_view kNoHome = "claude: home directory is not set";

// A variable from env when env has it (even empty), else from this process; none when unset.
std::optional<std::string> Lookup(const StringMap* env, const std::string& name) {
  // An entry in env hides the process's value even when it is empty. With CLAUDE_CONFIG_DIR set to
  // "" in env and to /c in the process, the result is "", not /c.
  if (env != nullptr) {
    auto it = env->find(name);
    if (it != env->end()) return it->second;
  }
  if (const char* v = std::getenv(name.c_str()); v != nullptr) return std::string(v);
  return std::nullopt;
}

// The home folder a run's environment names: USERPROFILE where the platform has it, else HOME
// (the program's own home on this system); none when env names neither.
const std::string* EnvHome(const StringMap& env) {
  // The first name present decides. A present but empty USERPROFILE throws instead of moving on to
  // HOME, so callers must expect an exception as well as null. The returned pointer refers into
  // env and lasts only as long as that entry.
  for (const char* name : {"USERPROFILE", "HOME"}) {
    auto it = env.find(name);
    if (it == env.end()) continue;
    if (it->second.empty()) throw base::Error(std::string(kNoHome));
    return &it->second;
  }
  return nullptr;
}

// A relative path taken inside dir when dir is given.
std::string Inside(const std::string& dir, const std::string& path) {
  // An empty path stays empty rather than turning into dir, because settingsPath reads an empty
  // result as "no folder configured". With dir /work, "cfg" gives /work/cfg and "/cfg" is
  // unchanged.
  if (path.empty() || dir.empty() || base::IsAbsPath(path)) return path;
  return base::JoinPath(dir, path);
}

}  // namespace

// With a null env only this process's environment counts. A relative CLAUDE_CONFIG_DIR is returned
// as it stands, so a caller that has a working folder must resolve it, as kept does.
std::string claudeDir(const StringMap* env) {
  std::optional<std::string> config = Lookup(env, "CLAUDE_CONFIG_DIR");
  if (config && !config->empty()) return *config;
  if (env != nullptr) {
    if (const std::string* home = EnvHome(*env)) return base::JoinPath(*home, ".claude");
  }
  return base::JoinPath(platform::HomeDir(), ".claude");
}

// Empty when the variable is unset or empty; a relative value is resolved against dir.
std::string configDirVar(const std::string& dir, const StringMap& env) {
  std::optional<std::string> config = Lookup(&env, "CLAUDE_CONFIG_DIR");
  return Inside(dir, config.value_or(std::string()));
}

std::string homeOf(const std::string& dir, const StringMap& env) {
  if (const std::string* home = EnvHome(env)) return Inside(dir, *home);
  return Inside(dir, platform::HomeDir());
}

// The home folder is looked up only when no configuration folder is set, so a configured run never
// meets the empty-home error. A configured /c gives /c/settings.json, with no .claude step; home
// /h gives /h/.claude/settings.json.
std::string settingsPath(const std::string& dir, const StringMap& env) {
  std::string config = configDirVar(dir, env);
  if (!config.empty()) return base::JoinPath(config, "settings.json");
  return base::JoinPath({homeOf(dir, env), ".claude", "settings.json"});
}

// Tells whether a transcript for id exists in a direct subfolder of projects. Doubt counts as
// kept: an id with a path separator, a folder that can't be determined, or a projects folder that
// can't be opened all give true. Only a missing projects folder, or a scan without a match, gives
// false.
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
    // stat follows symbolic links, so a link to a folder is searched too. Entries that can't be
    // examined are skipped.
    if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    struct stat fst {};
    const std::string candidate = base::JoinPath(sub, file);
    // errno is read only after stat has failed. A refused permission counts as found, since the
    // file may be there.
    if (::stat(candidate.c_str(), &fst) == 0 || errno == EACCES) {
      found = true;
      // Leaves the loop instead of returning, so that closedir still runs.
      break;
    }
  }
  ::closedir(d);
  return found;
}

// True only for user id 0 with neither exemption set. IS_SANDBOX must be exactly "1", while any
// non-empty CLAUDE_CODE_BUBBLEWRAP exempts, even "0". A given euid function replaces the system
// call.
bool rootRefused(const StringMap& env, const UidFunc& euid) {
  const uid_t uid = euid ? euid() : ::geteuid();
  if (uid != 0) return false;
  if (Lookup(&env, "IS_SANDBOX").value_or(std::string()) == "1") return false;
  if (!Lookup(&env, "CLAUDE_CODE_BUBBLEWRAP").value_or(std::string()).empty()) return false;
  return true;
}

// Splits an object into its members, keeping each value as raw JSON text, so nested values and
// number spellings survive unchanged. A repeated key keeps its last value. With whole set,
// anything after the closing brace makes the result none.
std::optional<JSONValues> jsonMembers(std::string_view text, bool whole) {
  using base::json::Token;
  try {
    base::json::Reader r(text);
    if (r.Next() != Token::kBeginObject) return std::nullopt;
    JSONValues out;
    while (r.Next() == Token::kString) {
      std::string key = r.Str();
      // The value's text runs from after the member's colon to where skipping it stops.
      const size_t from = r.Offset();
      r.SkipValue();
      std::string_view raw = text.substr(from, r.Offset() - from);
      // A slice of " : 1" becomes " 1" here and "1" after trimming. When the slice holds no colon,
      // npos + 1 wraps to 0 and nothing is cut.
      raw.remove_prefix(raw.find(':') + 1);
      out[std::move(key)] = std::string(base::TrimUnicodeSpace(raw));
    }
    if (whole && r.Next() != Token::kEnd) return std::nullopt;
    return out;
  } catch (const base::json::SyntaxError&) {
    return std::nullopt;
  }
}

// Decodes one raw value as kept by jsonMembers. The quote must come first, so leading space,
// numbers and objects all give none, as does text after the string.
std::optional<std::string> jsonText(std::string_view raw) {
  using base::json::Token;
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  try {
    base::json::Reader r(raw);
    if (r.Next() != Token::kString) return std::nullopt;
    std::string s = r.Str();
    if (r.Next() != Token::kEnd) return std::nullopt;
    return s;
  } catch (const base::json::SyntaxError&) {
    return std::nullopt;
  }
}

std::string jsonString(std::string_view text) {
  std::string out;
  base::json::AppendString(out, text, false);
  return out;
}

// Values are written as they are, so each must already be valid JSON; plain text has to go through
// jsonString first.
std::string jsonObject(const JSONValues& members) {
  std::string out;
  base::json::Writer w(out, false);
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    w.Raw(v);
  }
  w.EndObject();
  return out;
}

std::string readSettingsFile(const std::string& path) {
  return base::ReadRegularFile(path, static_cast<size_t>(kSettingsLimit));
}

std::string Adapter::SkillsRoot() { return claudeDir(nullptr); }

// The skills folder is joined straight onto home, with no .claude step between.
SkillsRead Adapter::ReadSkills(const std::string& home) {
  SkillsRead read;
  read.Folder = base::JoinPath(home, "skills");
  skillfile::ReadResult r = skillfile::Read(read.Folder, "", 1, false, 500);
  read.Skills = std::move(r.skills);
  read.More = r.more;
  return read;
}

// Files are read from user to project to local settings, and a later true or false overrides an
// earlier one. True in the user file and false in the project file gives an empty answer; true in
// the local file names that file.
std::string Adapter::NativeHooksOff(const base::Context& ctx, const std::string&,
                                    const std::string& dir, const StringMap& env) {
  std::vector<std::string> files;
  try {
    files.push_back(settingsPath(dir, env));
  } catch (const std::exception&) {
    // No home folder: the user settings file is left out.
  }
  files.push_back(base::JoinPath({dir, ".claude", "settings.json"}));
  files.push_back(base::JoinPath({dir, ".claude", "settings.local.json"}));

  std::string answer;
  for (const std::string& file : files) {
    // Cancelling ends the scan but still returns the answer reached so far.
    if (ctx.Done()) break;
    std::string bytes;
    try {
      bytes = readSettingsFile(file);
    } catch (const std::exception&) {
      // An unreadable file leaves the earlier answer standing, as does one that doesn't parse or
      // lacks the key.
      continue;
    }
    std::optional<JSONValues> doc = jsonMembers(bytes, true);
    if (!doc) continue;
    auto it = doc->find("disableAllHooks");
    if (it == doc->end()) continue;
    // The comparison is on raw JSON text, so the quoted string "true" matches neither branch and
    // changes nothing.
    if (it->second == "true") {
      answer = "disableAllHooks in " + file;
    } else if (it->second == "false") {
      answer.clear();
    }
  }
  return answer;
}

namespace {

// The profile variables a pinned profile fixes, so the person's own settings cannot choose its
// models.
constexpr std::array<std::string_view, 11> kProfileModelVariables = {
    "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
    "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
    "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_FABLE_MODEL",
    "ANTHROPIC_MODEL",
    "CLAUDE_CODE_SUBAGENT_MODEL",
    "ANTHROPIC_SMALL_FAST_MODEL",
};

// The variables by which a profile names its own endpoint, key or cloud provider.
constexpr std::array<std::string_view, 6> kProfileEndpointVariables = {
    "ANTHROPIC_BASE_URL",      "ANTHROPIC_AUTH_TOKEN",   "ANTHROPIC_API_KEY",
    "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY",
};

}  // namespace

// Returns settings unchanged unless the profile counts as pinned. Then it fills in the model
// variables the profile left out, taking their values from env. Here env is searched directly,
// without Lookup's fallback to the process.
JSONValues ProfileSettings(const JSONValues& settings, const StringMap& env) {
  JSONValues vars;
  if (auto it = settings.find("env"); it != settings.end()) {
    std::optional<JSONValues> members = jsonMembers(it->second, true);
    // An env member that isn't an object can't be merged into, so the settings pass through
    // untouched.
    if (!members) return settings;
    vars = std::move(*members);
  }
  bool pinned = settings.contains("apiKeyHelper");
  for (std::string_view name : kProfileEndpointVariables) {
    if (pinned) break;
    const std::string key(name);
    auto e = env.find(key);
    // A variable the profile itself lists pins it even with an empty value; one from env must be
    // non-empty.
    pinned = vars.contains(key) || (e != env.end() && !e->second.empty());
  }
  if (!pinned) return settings;

  JSONValues out = settings;
  for (std::string_view name : kProfileModelVariables) {
    const std::string key(name);
    // The profile's own choice wins over env. If it lists only ANTHROPIC_BASE_URL and env has
    // ANTHROPIC_MODEL=m1, then m1 is added along with entries for the other ten names.
    if (vars.contains(key)) continue;
    auto e = env.find(key);
    vars[key] = jsonString(e != env.end() ? e->second : std::string());
  }
  // Replaces the whole env member, which is why vars started from the profile's own entries.
  out["env"] = jsonObject(vars);
  if (!out.contains("model")) out["model"] = jsonString("");
  return out;
}

}  // namespace quav::session::harness::claude
