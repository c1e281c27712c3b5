// A claude profile made from a settings document: the person's own settings file or an uploaded
// text, read into one candidate that says what it would take, what it leaves out and why.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/httpclient/url.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/claude/settings.h"
#include "app/module/session/harness/routines.h"
#include "base/ascii.h"
#include "base/error.h"

namespace quav::session::harness::claude {

namespace {

constexpr std::string_view kNotObject = "the settings are not a JSON object";
constexpr std::string_view kNotString = "it is not a string, which claude's env takes";
constexpr std::string_view kNotTable = "it is not a table of strings";
constexpr std::string_view kNotTaken =
    "not where claude calls, with which key or on which model, which is all a profile takes";
constexpr std::string_view kHelperWarning =
    "apiKeyHelper is a command that claude runs to get a key: take it only if you trust it";
constexpr std::string_view kPlaceholder =
    "this is a local proxy's placeholder (a program such as CC Switch takes the settings over, "
    "with a key it manages itself), not a configuration of its own";
constexpr std::string_view kNoProfileNeeded =
    "the settings' env names no endpoint, key or model: claude signs in with its own account, so "
    "no profile is needed";

constexpr std::string_view kModes =
    "who approves what claude does is the agent's mode, not a profile's";

// Why well-known settings stay out of a profile.
const std::map<std::string_view, std::string_view>& settingsReasons() {
  static const std::map<std::string_view, std::string_view> reasons = {
      {"permissions", kModes},
      {"defaultMode", kModes},
      {"dangerouslySkipPermissions", kModes},
      {"skipDangerousModePermissionPrompt", kModes},
      {"permissionPromptTool", kModes},
      {"hooks",
       "already in effect from claude's own settings: laid over them they would run twice"},
      {"mcpServers", "already read from claude's own settings"},
      {"enabledPlugins", "already read from claude's own settings"},
      {"sandbox", "a run's sandbox is not what a profile says"},
      {"statusLine", "runs a command, and is the person's own"},
  };
  return reasons;
}

// The top-level settings a profile takes.
bool profileKey(std::string_view key) {
  return key == "env" || key == "model" || key == "modelOverrides" || key == "apiKeyHelper";
}

// The model variables less the proxies and the extra CA: what makes a profile one of its own.
const std::vector<std::string>& profileVariables() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (std::string_view name : modelVariables) {
      const std::string upper = base::AsciiUpper(name);
      if (upper.ends_with("_PROXY") || name == "NODE_EXTRA_CA_CERTS") continue;
      out.emplace_back(name);
    }
    return out;
  }();
  return names;
}

}  // namespace

std::string hostLabel(std::string_view address) {
  std::optional<httpclient::Url> url = httpclient::Url::Parse(address);
  if (!url || url->host.empty()) return {};
  const std::string name = base::AsciiLower(url->host);
  const size_t first = name.find_first_not_of("0123456789.:");
  if (first == std::string::npos) return {};
  const size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

ProfileCandidate claudeCandidate(const JSONValues& doc) {
  ProfileCandidate c;
  c.ID = "settings";
  c.Kind = "settings";

  // The env: texts kept, anything else dropped by name.
  StringMap env;
  if (auto it = doc.find("env"); it != doc.end()) {
    std::optional<JSONValues> members = jsonMembers(it->second, true);
    if (members) {
      for (const std::string& name : sortedKeys(*members)) {
        if (std::optional<std::string> text = jsonText(members->at(name))) {
          env[name] = std::move(*text);
        } else {
          c.Dropped.push_back({"env." + name, std::string(kNotString)});
        }
      }
    } else {
      c.Dropped.push_back({"env", std::string(kNotTable)});
    }
  }
  auto kept = [&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };

  c.BaseURL = kept("ANTHROPIC_BASE_URL");
  for (std::string_view name : modelVariables) {
    const std::string key(name);
    if (!key.ends_with("_MODEL")) continue;
    if (std::string v = kept(key); !v.empty()) c.Models[key] = std::move(v);
  }
  std::optional<std::string> model;
  if (auto it = doc.find("model"); it != doc.end()) model = jsonText(it->second);
  if (model && !model->empty()) c.Models["model"] = *model;

  const std::string token = kept("ANTHROPIC_AUTH_TOKEN");
  const std::string key = kept("ANTHROPIC_API_KEY");
  if (!token.empty() || !key.empty()) {
    const bool is_token = !token.empty();
    c.HasSecret = true;
    c.SecretHint = MaskSecret(is_token ? token : key);
    c.SecretSource = is_token ? "env.ANTHROPIC_AUTH_TOKEN" : "env.ANTHROPIC_API_KEY";
  }
  bool helper = false;
  if (auto it = doc.find("apiKeyHelper"); it != doc.end())
    helper = jsonText(it->second).has_value();
  if (helper) {
    c.OptIns.push_back("apiKeyHelper");
    c.OptInWarnings["apiKeyHelper"] = std::string(kHelperWarning);
  }
  if (doc.contains("modelOverrides")) c.Unvalidated.push_back("modelOverrides");

  for (const std::string& name : sortedKeys(doc)) {
    if (profileKey(name)) continue;
    auto reason = settingsReasons().find(name);
    c.Dropped.push_back(
        {name, std::string(reason != settingsReasons().end() ? reason->second : kNotTaken)});
  }

  const std::string label = hostLabel(c.BaseURL);
  c.Name = label.empty() ? "claude-default" : "claude-" + label;

  if (ProxyPlaceholder(c.BaseURL, {token, key})) {
    c.Blocked = std::string(kPlaceholder);
  } else if (!helper && std::none_of(profileVariables().begin(), profileVariables().end(),
                                     [&](const std::string& n) { return !kept(n).empty(); })) {
    c.Blocked = std::string(kNoProfileNeeded);
  }

  // Build keeps copies of what it takes, so the candidate outlives the document.
  std::optional<std::string> raw_model, raw_overrides, raw_helper;
  if (auto it = doc.find("model"); it != doc.end()) raw_model = it->second;
  if (auto it = doc.find("modelOverrides"); it != doc.end()) raw_overrides = it->second;
  if (auto it = doc.find("apiKeyHelper"); it != doc.end()) raw_helper = it->second;
  c.Build = [env, raw_model, raw_overrides, raw_helper](bool take_secret,
                                                        const std::vector<std::string>& opt_ins) {
    ProfileBody body;
    JSONValues vars;
    for (const auto& [name, v] : env) {
      if (!take_secret && (name == "ANTHROPIC_AUTH_TOKEN" || name == "ANTHROPIC_API_KEY")) continue;
      vars[name] = jsonString(v);
    }
    if (!vars.empty()) body.Settings["env"] = jsonObject(vars);
    if (raw_model) body.Settings["model"] = *raw_model;
    if (raw_overrides) body.Settings["modelOverrides"] = *raw_overrides;
    if (raw_helper && std::find(opt_ins.begin(), opt_ins.end(), "apiKeyHelper") != opt_ins.end()) {
      body.Settings["apiKeyHelper"] = *raw_helper;
    }
    return body;
  };
  return c;
}

ProfileRead Adapter::ReadProfiles(const StringMap& env, const ProfileSource& source) {
  std::string origin;
  std::string bytes;
  auto refuse = [&](std::string_view text) {
    throw ProfileRefusal("claude: " + std::string(text), origin);
  };
  if (source.Uploaded) {
    origin = "uploaded";
    if (source.Text.size() > static_cast<size_t>(kSettingsLimit)) {
      refuse("the settings text is larger than 1 MiB");
    }
    bytes = source.Text;
  } else {
    try {
      origin = settingsPath("", env);
    } catch (const std::exception&) {
      refuse("the user settings location is not available");
    }
    try {
      bytes = readSettingsFile(origin);
    } catch (const base::ErrnoError& e) {
      if (e.err() == ENOENT) refuse("there is no settings file at " + origin);
      refuse("the settings file at " + origin + " could not be read within 1 MiB");
    } catch (const std::exception&) {
      refuse("the settings file at " + origin + " could not be read within 1 MiB");
    }
  }
  std::optional<JSONValues> doc = jsonMembers(bytes, false);
  if (!doc) refuse(kNotObject);
  ProfileRead read;
  read.Origin = origin;
  read.Candidates.push_back(claudeCandidate(*doc));
  return read;
}

}  // namespace quav::session::harness::claude
