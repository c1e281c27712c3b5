// The models a person may choose for a claude session: worked out from the same settings files
// and variables the program takes its own from, and, when the program would call the provider's
// API with a key or token, the provider's listing through the process-wide model cache.
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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
#include "app/module/session/harness/internal/modelcache/modelcache.h"
#include "base/ascii.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/utf8.h"

namespace quav::session::harness::claude {

// The order matters: ListModels treats the first kModelKeys names as model names, which a profile
// replaces as a group. A new model variable belongs among them, with kModelKeys raised to match.
// All values also go into the cache key. The lookup is case-sensitive, so the proxy names stand in
// both spellings.
const std::array<std::string_view, 21> modelVariables = {
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_FABLE_MODEL",
    "ANTHROPIC_MODEL",
    "CLAUDE_CODE_SUBAGENT_MODEL",
    "ANTHROPIC_SMALL_FAST_MODEL",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_CUSTOM_HEADERS",
    "NODE_EXTRA_CA_CERTS",
    "HTTPS_PROXY",
    "HTTP_PROXY",
    "NO_PROXY",
    "https_proxy",
    "http_proxy",
    "no_proxy",
};

// Spaces around the word and its case do not count, so " Yes " is true, but "y" and "enabled" are
// not.
bool truthy(std::string_view text) {
  const std::string v = base::AsciiLower(base::TrimUnicodeSpace(text));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// Nothing is returned when the text is not an object or a wanted member has the wrong type. A
// member that is missing or null leaves its field empty, so {"model": null} decodes and {"model":
// 3} does not.
std::optional<modelSettings> decodeModelSettings(std::string_view bytes) {
  std::optional<JSONValues> doc = jsonMembers(bytes, true);
  if (!doc) return std::nullopt;
  modelSettings s;
  for (const auto& [key, raw] : *doc) {
    if (raw == "null") continue;
    if (key == "env") {
      std::optional<JSONValues> env = jsonMembers(raw, true);
      if (!env) return std::nullopt;
      // The entries stay raw JSON and are not checked here. A number among them does not spoil the
      // file; envText passes over it later.
      s.Env = std::move(*env);
    } else if (key == "model" || key == "apiKeyHelper") {
      std::optional<std::string> text = jsonText(raw);
      if (!text) return std::nullopt;
      (key == "model" ? s.Model : s.APIKeyHelper) = std::move(*text);
    }
  }
  return s;
}

namespace {

// The provider's own API, for a key given without a base address.
constexpr std::string_view kPublicAPI = "https://api.anthropic.com";

constexpr std::string_view kNoLocation = "the user settings location is not available";
// The pins are listed in this order. Every alias needs its pin variable in modelVariables, because
// ListModels looks the name up without checking that it was found.
constexpr std::array<std::string_view, 4> kAliases = {"opus", "sonnet", "haiku", "fable"};
constexpr size_t kModelKeys = 7;  // the first seven model variables name models

bool isAlias(std::string_view name) {
  for (std::string_view a : kAliases) {
    if (a == name) return true;
  }
  return false;
}

// For "opus" this gives ANTHROPIC_DEFAULT_OPUS_MODEL.
std::string pinOf(std::string_view alias) {
  return "ANTHROPIC_DEFAULT_" + base::AsciiUpper(alias) + "_MODEL";
}

// Merges b over a: env entries of b win, b's texts when not empty.
void mergeOver(modelSettings& a, const modelSettings& b) {
  // Entries are replaced name by name, so those that b does not mention stay. Unlike an empty
  // model, an empty string in b's env does replace a's value.
  for (const auto& [k, v] : b.Env) a.Env[k] = v;
  if (!b.Model.empty()) a.Model = b.Model;
  if (!b.APIKeyHelper.empty()) a.APIKeyHelper = b.APIKeyHelper;
}

// A value that is not a string gives nothing, just as a missing one does, so the caller goes on to
// its next source. An empty string is a value and ends the search.
std::optional<std::string> envText(const modelSettings& s, const std::string& name) {
  auto it = s.Env.find(name);
  if (it == s.Env.end()) return std::nullopt;
  return jsonText(it->second);
}

// The one cache of the process; never destroyed, so no exit waits on a listing.
modelcache::Cache& sharedCache() {
  // Set up once, on the first call, even when several threads come at the same time.
  static auto* cache = new modelcache::Cache();
  return *cache;
}

}  // namespace

// The configured list is built first, since it is the answer whenever the provider cannot be
// asked: each refusal returns it with a reason, and the cache gets it as the list to extend or
// fall back on.
ModelList Adapter::ListModels(const base::Context& ctx, const std::string&, const StringMap& env,
                              const std::optional<Profile>& profile) {
  // The three seconds run on the context's clock and start before the files are read, but only the
  // listing is held to them.
  const base::Context bounded = ctx.WithTimeout(3 * base::kSecond);

  // The user settings.
  std::string path;
  std::string bytes;
  // Trouble with the file is noted and not returned at once, because the variables can still fill
  // the configured list.
  bool no_path = false, unreadable = false, undecodable = false;
  modelSettings user;
  try {
    path = settingsPath("", env);
  } catch (const std::exception&) {
    no_path = true;
  }
  if (!no_path) {
    bool read = false;
    try {
      bytes = readSettingsFile(path);
      read = true;
    } catch (const base::ErrnoError& e) {
      // A missing file is normal and means no user settings; any other error is a reason not to
      // ask the provider.
      unreadable = e.err() != ENOENT;
    } catch (const std::exception&) {
      unreadable = true;
    }
    if (read) {
      std::optional<modelSettings> s;
      // A file holding just null counts as undecodable, although a null member inside an object is
      // merely skipped.
      if (base::TrimUnicodeSpace(bytes) != "null") s = decodeModelSettings(bytes);
      if (s) {
        user = std::move(*s);
      } else {
        undecodable = true;
      }
    }
  }

  // The profile, laid over the user settings and over an overlay of its own.
  modelSettings overlay;
  // A profile without a settings file counts even if it is empty. One that names a file counts
  // only once that file or its inline settings decode; otherwise the list is built as if there
  // were no profile.
  bool profiled = profile.has_value() && profile->SettingsPath.empty();
  if (profile && !profile->SettingsPath.empty()) {
    try {
      if (auto s = decodeModelSettings(readSettingsFile(profile->SettingsPath))) {
        mergeOver(user, *s);
        mergeOver(overlay, *s);
        profiled = true;
      }
    } catch (const std::exception&) {
      // A profile settings file that cannot be read is passed over.
    }
  }
  // Merged after the file, so the inline settings win over it.
  if (profile && !profile->Settings.empty()) {
    if (auto s = decodeModelSettings(jsonObject(profile->Settings))) {
      mergeOver(user, *s);
      mergeOver(overlay, *s);
      profiled = true;
    }
  }

  // The variables' values.
  std::map<std::string, std::string> value;
  for (size_t i = 0; i < modelVariables.size(); ++i) {
    const std::string name(modelVariables[i]);
    // Under a profile a model name comes from its settings, then from its variables, and is
    // otherwise empty. It does not fall back to the user's settings or environment.
    if (profiled && i < kModelKeys) {
      if (auto v = envText(overlay, name)) {
        value[name] = std::move(*v);
      } else if (auto p = profile->Env.find(name); p != profile->Env.end()) {
        value[name] = p->second;
      } else {
        value[name] = "";
      }
      continue;
    }
    // Settings win over the given environment, and that wins over the process's own. An empty
    // entry in env still counts as found, which keeps the process's value out.
    if (auto v = envText(user, name)) {
      value[name] = std::move(*v);
    } else if (auto e = env.find(name); e != env.end()) {
      value[name] = e->second;
    } else if (const char* h = std::getenv(name.c_str()); h != nullptr) {
      value[name] = h;
    } else {
      value[name] = "";
    }
  }
  // The name must be one of modelVariables, as the result of find is used unchecked. The map does
  // not change after this point, so the references handed out stay valid.
  auto val = [&](std::string_view name) -> const std::string& {
    return value.find(std::string(name))->second;
  };

  // The configured list.
  ModelList list;
  list.Status = "configured";
  // Keeps the order of first mention. Under a profile the bare aliases are dropped, so only real
  // model names are offered.
  auto add = [&](const std::string& name) {
    if (name.empty()) return;
    if (profiled && isAlias(name)) return;
    for (const std::string& m : list.Models) {
      if (m == name) return;
    }
    list.Models.push_back(name);
  };
  if (!profiled) {
    list.Models = {"sonnet", "opus", "haiku"};
    if (!val("ANTHROPIC_DEFAULT_FABLE_MODEL").empty()) add("fable");
  }
  // With opus pinned to op-4 the list gains op-4 after the aliases, and the label of opus becomes
  // op-4.
  for (std::string_view alias : kAliases) {
    const std::string& pinned = val(pinOf(alias));
    if (pinned.empty()) continue;
    if (!profiled) list.Labels[std::string(alias)] = pinned;
    add(pinned);
  }
  const std::string& settings_model = profiled ? overlay.Model : user.Model;
  list.Default = !val("ANTHROPIC_MODEL").empty() ? val("ANTHROPIC_MODEL") : settings_model;
  // A profile does not offer aliases, so an alias as default is replaced by its pin: opus pinned
  // to big gives big, and an alias without a pin gives an empty default.
  if (profiled && isAlias(list.Default)) list.Default = val(pinOf(list.Default));
  add(val("ANTHROPIC_MODEL"));
  if (!isAlias(settings_model)) add(settings_model);
  add(val("CLAUDE_CODE_SUBAGENT_MODEL"));
  add(val("ANTHROPIC_SMALL_FAST_MODEL"));

  // Whether the provider can be asked.
  auto refused = [&](std::string_view reason) {
    list.Reason = std::string(reason);
    return list;
  };
  if (no_path) return refused(kNoLocation);
  if (unreadable) return refused("the user settings could not be read within 1 MiB");
  if (undecodable) return refused("the user settings are not a JSON object with model settings");
  if (truthy(val("CLAUDE_CODE_USE_BEDROCK")) || truthy(val("CLAUDE_CODE_USE_VERTEX")) ||
      truthy(val("CLAUDE_CODE_USE_FOUNDRY"))) {
    return refused("models are listed only by that provider");
  }
  const std::string& token = val("ANTHROPIC_AUTH_TOKEN");
  const std::string& key = val("ANTHROPIC_API_KEY");
  // The helper matters only when no token or key was found; with either at hand the listing can go
  // on.
  if (!user.APIKeyHelper.empty() && token.empty() && key.empty()) {
    return refused("credentials come from apiKeyHelper, which quav does not run");
  }
  std::string base_url = val("ANTHROPIC_BASE_URL");
  // Without a base address a key leads to the public API, while a token alone does not.
  if (base_url.empty()) {
    if (key.empty())
      return refused("signed in with the program's own account; its models are not listed");
    base_url = std::string(kPublicAPI);
  }
  std::optional<httpclient::Url> url = httpclient::Url::Parse(base_url);
  if (!url || url->host.empty() || !url->userinfo.empty() ||
      (url->scheme != "http" && url->scheme != "https")) {
    return refused("the model provider URL must be HTTP or HTTPS without user information");
  }
  if (token.empty() && key.empty()) {
    return refused("the configured provider has no token or API key for listing models");
  }

  // The listing endpoint.
  modelcache::Endpoint endpoint;
  while (!url->path.empty() && url->path.back() == '/') url->path.pop_back();
  // Slashes at the end are gone by now, so a base path of /gateway/ becomes /gateway/v1/models.
  // The query and fragment of the base address are replaced or cleared.
  url->path += "/v1/models";
  url->query = "limit=1000";
  url->has_query = true;
  url->fragment.clear();
  endpoint.URL = std::move(*url);
  endpoint.Cursor = "after_id";
  {
    std::string_view rest = val("ANTHROPIC_CUSTOM_HEADERS");
    while (!rest.empty()) {
      // One header per line. Without a further line break the position is npos, and substr then
      // takes the whole rest.
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::optional<std::string> name =
          base::http::CanonicalHeader(base::TrimUnicodeSpace(line.substr(0, colon)));
      if (!name) continue;
      // Set replaces, so of two lines with the same name the later one is sent.
      endpoint.Header.Set(*name, base::TrimUnicodeSpace(line.substr(colon + 1)));
    }
  }
  // Set after the custom headers, so that none of them can change the version.
  endpoint.Header.Set("Anthropic-Version", "2023-06-01");
  {
    // The sets of credentials are alternatives, tried in order. A token and a key go together in
    // one set. A token alone is sent as a bearer first and then, in a second set, as the key.
    base::http::Header first;
    if (!token.empty()) first.Set("Authorization", "Bearer " + token);
    if (!key.empty()) first.Set("X-Api-Key", key);
    endpoint.Auth.push_back(std::move(first));
    if (!token.empty() && key.empty()) {
      base::http::Header second;
      second.Set("X-Api-Key", token);
      endpoint.Auth.push_back(std::move(second));
    }
  }
  // Proxies are looked up among the collected values, so those from the settings count as well as
  // those from the environment.
  endpoint.Proxy = modelcache::Proxy([&](const std::string& name) {
    auto it = value.find(name);
    return it == value.end() ? std::string() : it->second;
  });
  if (const std::string& ca = val("NODE_EXTRA_CA_CERTS"); !ca.empty()) {
    try {
      // The contents go into the cache key below, so a changed file under the same path is
      // noticed.
      endpoint.CA = readSettingsFile(ca);
    } catch (const std::exception&) {
      // An extra CA file that cannot be read adds nothing.
    }
  }

  // The key: everything that shapes the answer.
  std::string material;
  {
    // Written as JSON so that the borders between the parts are kept: "ab" and "c" cannot give the
    // same text as "a" and "bc".
    base::json::Writer w(material);
    w.BeginArray();
    w.String(path);
    w.String(bytes);
    w.String(user.Model);
    w.String(user.APIKeyHelper);
    w.BeginObject();
    for (const auto& [k, v] : value) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
    w.String(endpoint.CA);
    w.BeginObject();
    for (const auto& [k, v] : env) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
    w.Bool(profiled);
    w.String(overlay.Model);
    w.EndArray();
  }
  // The material holds the credentials in plain text; just its hash serves as the key.
  const modelcache::Key cache_key = base::Sha256(material);
  // This clock tells the cache the present time and is separate from the context's clock, which
  // bounds the wait.
  const base::Time now = Now != nullptr ? Now->Now() : base::RealTime().Now();
  return sharedCache().List(bounded, now, cache_key, endpoint, list);
}

}  // namespace quav::session::harness::claude
