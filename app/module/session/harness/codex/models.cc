// The models a person may choose for a codex session, without starting the program: its own
// config.toml (with a host profile's keys laid over it) names the model, the provider and where
// the provider's key comes from, and the provider's own model list is asked through the
// process-wide model cache.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/internal/httpclient/url.h"
#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/codex/tomldoc.h"
#include "app/module/session/harness/internal/modelcache/modelcache.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/record_json.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "plydoc/parse.h"

namespace quav::session::harness::codex {
namespace {

// 1 << 20 is 1048576 bytes. The cap holds for config.toml, auth.json and the file of extra roots
// alike, and the text of kUnreadable spells it out as 1 MiB, so the two have to change together.
constexpr size_t kConfigLimit = 1 << 20;
// 4 << 20 is 4194304 bytes, for the model catalog alone. A catalog over the cap is reported with
// kNoCatalog, like one that is absent or malformed.
constexpr size_t kCatalogLimit = 4 << 20;

// Where the program calls OpenAI's API when nothing names another address.
constexpr std::string_view kOpenAIBase = "https://api.openai.com/v1";

// The reasons from here on reach the caller in ModelList.Reason. models_test.cc compares them word
// for word, so a new wording has to be made in both places.
constexpr std::string_view kNoLocation = "the program's configuration location is not available";
constexpr std::string_view kUnreadable =
    "the program's configuration could not be read within 1 MiB";
constexpr std::string_view kNotTOML = "the program's configuration is not valid TOML";
constexpr std::string_view kNoOverlay =
    "the profile's configuration keys could not be laid over the program's";
// This speaks of the `profile` key inside config.toml. Trouble with the host profile passed to
// ListModels is reported with kNoOverlay instead.
constexpr std::string_view kNoProfile = "the configuration's profile is not defined";
constexpr std::string_view kNoCatalog = "the configuration's model catalog could not be read";
constexpr std::string_view kBadURL =
    "the model provider URL must be HTTP or HTTPS without user information";
constexpr std::string_view kOwnAccount =
    "signed in with the program's own account; its models are not listed";
constexpr std::string_view kNoCredential =
    "the model provider has no credential for listing models";

// The sign-ins of the program's own account that auth.json may name.
constexpr std::string_view kAccountModes[] = {"chatgpt", "chatgptAuthTokens", "headers",
                                              "agentIdentity", "personalAccessToken"};

// One cache for every codex model list of the process; never destroyed, so no exit waits on a
// listing still running.
modelcache::Cache& codexModelCache() {
  // The first call builds the cache, and C++ runs this initialisation once even when threads race
  // to it. As all adapters share the object, a cache key has to hold whatever tells two callers'
  // answers apart.
  static auto* cache = new modelcache::Cache();
  return *cache;
}

// Reads an optional string member; false when it is there with another type.
bool readText(const toml::table& t, std::string_view key, std::string& out) {
  // A missing key counts as success and leaves `out` as it was, so the caller's default stands.
  // Only a value of another type, such as `model = 3`, is a failure.
  const toml::node* n = t.get(key);
  if (n == nullptr) return true;
  const toml::value<std::string>* s = n->as_string();
  if (s == nullptr) return false;
  out = s->get();
  return true;
}

// Reads an optional table of strings.
bool readTexts(const toml::table& t, std::string_view key,
               std::map<std::string, std::string>& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return true;
  const toml::table* inner = n->as_table();
  if (inner == nullptr) return false;
  // On a value that is not a string `out` may already hold the entries before it. That does no
  // harm as long as callers drop the whole record on false, as readProvider does.
  for (auto&& [k, v] : *inner) {
    const toml::value<std::string>* s = v.as_string();
    if (s == nullptr) return false;
    out[std::string(k.str())] = s->get();
  }
  return true;
}

// One member of the wrong type rejects the provider, and through decodeConfig the whole
// configuration. Keys that are not asked for here, such as a provider's `name`, are passed over
// without complaint.
std::optional<modelProvider> readProvider(const toml::table& t) {
  modelProvider p;
  if (!readText(t, "base_url", p.BaseURL) || !readText(t, "env_key", p.EnvKey) ||
      !readText(t, "experimental_bearer_token", p.ExperimentalBearerToken) ||
      !readTexts(t, "http_headers", p.HTTPHeaders) ||
      !readTexts(t, "env_http_headers", p.EnvHTTPHeaders) ||
      !readTexts(t, "query_params", p.QueryParams)) {
    return std::nullopt;
  }
  // The flag has to be a real TOML boolean: `requires_openai_auth = "true"` is a string and is
  // rejected. When it is absent, the default of modelProvider stays.
  if (const toml::node* n = t.get("requires_openai_auth")) {
    const toml::value<bool>* b = n->as_boolean();
    if (b == nullptr) return std::nullopt;
    p.RequiresOpenAIAuth = b->get();
  }
  return p;
}

// Turns the parsed tree into the few settings ListModels needs. A wrong type gives the same empty
// result as a syntax error does in readModelConfig, so `model = 3` is also reported with kNotTOML.
std::optional<modelConfig> decodeConfig(const toml::table& t) {
  modelConfig c;
  if (!readText(t, "model", c.Model) || !readText(t, "model_provider", c.ModelProvider) ||
      !readText(t, "model_catalog_json", c.ModelCatalogJSON) ||
      !readText(t, "openai_base_url", c.OpenAIBaseURL) || !readText(t, "profile", c.Profile)) {
    return std::nullopt;
  }
  if (const toml::node* n = t.get("profiles")) {
    const toml::table* profiles = n->as_table();
    if (profiles == nullptr) return std::nullopt;
    // Each profile is checked, not just the one `profile` selects, so a malformed entry nobody
    // uses still fails the read. Whether the selected name exists is left to ListModels.
    for (auto&& [name, v] : *profiles) {
      const toml::table* entry = v.as_table();
      if (entry == nullptr) return std::nullopt;
      modelProfile p;
      if (!readText(*entry, "model", p.Model) ||
          !readText(*entry, "model_provider", p.ModelProvider)) {
        return std::nullopt;
      }
      c.Profiles[std::string(name.str())] = std::move(p);
    }
  }
  if (const toml::node* n = t.get("model_providers")) {
    const toml::table* providers = n->as_table();
    if (providers == nullptr) return std::nullopt;
    // Providers are gathered under their table names, which is how ListModels finds the one in
    // `model_provider`. As with the profiles, one malformed entry spoils the whole result.
    for (auto&& [name, v] : *providers) {
      const toml::table* entry = v.as_table();
      if (entry == nullptr) return std::nullopt;
      std::optional<modelProvider> p = readProvider(*entry);
      if (!p) return std::nullopt;
      c.ModelProviders[std::string(name.str())] = std::move(*p);
    }
  }
  return c;
}

// Appends the TOML form of a JSON value to `out`; false when TOML cannot hold it (null, or an
// integer beyond int64), and then nothing is appended.
bool appendTOML(toml::array& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      out.push_back(v.get_ref<const std::string&>());
      return true;
    case Json::value_t::boolean:
      out.push_back(v.get<bool>());
      return true;
    case Json::value_t::number_integer:
      out.push_back(v.get<int64_t>());
      return true;
    case Json::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      // TOML integers are signed 64-bit. 9223372036854775807 still passes, while
      // 9223372036854775808 is turned away here instead of wrapping to a negative number in the
      // cast below.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out.push_back(static_cast<int64_t>(u));
      return true;
    }
    case Json::value_t::number_float:
      out.push_back(v.get<double>());
      return true;
    case Json::value_t::array: {
      // The items go into a local array that joins `out` only once all of them have converted. For
      // [1, null] the 1 is dropped with the local array and `out` stays as it was.
      toml::array a;
      for (const Json& item : v) {
        if (!appendTOML(a, item)) return false;
      }
      out.push_back(std::move(a));
      return true;
    }
    case Json::value_t::object: {
      toml::table t;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The converted node's type is known only at run time. A one-element array serves as a
        // slot for it, and visit then hands the node over with its concrete type, so that
        // insert_or_assign can move it into the table.
        toml::array one;
        if (!appendTOML(one, it.value())) return false;
        one[0].visit([&](auto&& node) { t.insert_or_assign(it.key(), std::move(node)); });
      }
      out.push_back(std::move(t));
      return true;
    }
    default:
      return false;
  }
}

// A header name as it goes on the wire ("x-team" is "X-Team"); a name that is no token stays as
// it is, and the request that carries it is refused.
std::string canonicalHeader(std::string_view name) {
  return base::http::CanonicalHeader(name).value_or(std::string(name));
}

// One model of a catalog file; a member of another kind makes the file unreadable.
struct CatalogEntry {
  std::optional<std::string> Slug;
  static constexpr auto kJsonMembers = std::tuple{rj::Member{"slug", &CatalogEntry::Slug}};
};

struct Catalog {
  // Either layer may be empty: without a list readCatalog returns no models, and an empty entry
  // inside the list is skipped.
  std::optional<std::vector<std::optional<CatalogEntry>>> Models;
  static constexpr auto kJsonMembers = std::tuple{rj::Member{"models", &Catalog::Models}};
};

// The models of a catalog file {"models": [{"slug": ...}, ...]}; none for anything else.
std::optional<std::vector<std::string>> readCatalog(std::string_view text) {
  // An empty optional and an empty vector mean different things to ListModels. The first ends the
  // listing with kNoCatalog, while the second, given for a bare `null` or a catalog without
  // models, adds nothing and lets the listing go on.
  std::optional<Json> doc = Parse(text);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  std::vector<std::string> out;
  if (doc->is_null()) return out;
  std::optional<Catalog> catalog = rpcjson::ReadTreeRecord<Catalog>(*doc);
  if (!catalog) return std::nullopt;
  if (!catalog->Models) return out;
  for (std::optional<CatalogEntry>& entry : *catalog->Models) {
    // File order is kept and repeats are let through, since `add` in ListModels drops them. Moving
    // the slug out is fine because `catalog` is local and goes away on return.
    if (entry && entry->Slug && !entry->Slug->empty()) out.push_back(std::move(*entry->Slug));
  }
  return out;
}

// What auth.json says about the credential.
struct authFile {
  std::string Mode;     // auth_mode
  std::string Key;      // OPENAI_API_KEY
  bool Tokens = false;  // "tokens" is there and not null
};

// auth.json as it reads; a name of another kind than a text makes it unreadable.
struct AuthLine {
  std::optional<std::string> Mode;
  std::optional<std::string> Key;
  // Held as a raw tree because only its presence matters. A default Json is null, so an absent
  // member and an explicit `"tokens": null` look the same to readAuth.
  Json Tokens;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"auth_mode", &AuthLine::Mode}, rj::Member{"OPENAI_API_KEY", &AuthLine::Key},
      rj::Member{"tokens", &AuthLine::Tokens, rpcjson::kTree}};
};

// An unreadable text gives nothing, and an empty document gives a record with no mode, key or
// tokens. ListModels ends up in the same place for both: no key comes from the file.
std::optional<authFile> readAuth(std::string_view text) {
  std::optional<Json> doc = Parse(text);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  authFile a;
  if (doc->is_null()) return a;
  std::optional<AuthLine> line = rpcjson::ReadTreeRecord<AuthLine>(*doc);
  if (!line) return std::nullopt;
  a.Mode = line->Mode.value_or("");
  a.Key = line->Key.value_or("");
  a.Tokens = !line->Tokens.is_null();
  return a;
}

}  // namespace

std::optional<modelConfig> readModelConfig(std::string_view text) {
  std::optional<toml::table> t = readTOML(text);
  if (!t) return std::nullopt;
  return decodeConfig(*t);
}

// Lays the profile's values over the document and writes the result out again as TOML. Each key is
// a dotted path and each value a JSON text, so {"a.b", "1"} over an empty document gives "[a]\nb =
// 1\n". The text is written from the parsed tree, so the layout of the input is not kept.
std::string overlaid(std::string_view document, const JSONValues& keys) {
  toml::table top;
  if (!base::TrimUnicodeSpace(document).empty()) {
    std::optional<toml::table> t = readTOML(document);
    if (!t) throw base::Error("the configuration is not valid TOML");
    top = std::move(*t);
  }
  for (const auto& [key, raw] : keys) {
    // The parts are views into `key`, which outlives them within this pass. "a.b" splits into "a"
    // and "b", and a trailing dot counts too: "empty." gives "empty" and an empty last part.
    std::vector<std::string_view> parts;
    for (size_t from = 0;;) {
      const size_t dot = key.find('.', from);
      parts.push_back(std::string_view(key).substr(from, dot - from));
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    if (parts.size() > static_cast<size_t>(plydoc::kMaxDepth)) {
      throw base::Error("a profile key nests deeper than the configuration may");
    }
    // A value the program's command line could not carry either is left out, as the launch
    // leaves it out.
    std::optional<Json> value = Parse(raw);
    if (!value) continue;
    toml::array one;
    // Converting before the walk below matters: a value that is left out, such as null, then
    // creates no parent tables. {"a.b", "null"} adds no empty [a].
    if (!appendTOML(one, *value)) continue;
    toml::table* at = &top;
    // Walks down to the table that will hold the last part. Whatever stands in the way and is no
    // table gives way to an empty one: with `y = 1` under [x], the key "x.y.z" turns y into a
    // table. An existing table is entered as it is, so its other keys survive.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      toml::node* n = at->get(parts[i]);
      if (n == nullptr || !n->is_table()) {
        at->insert_or_assign(parts[i], toml::table{});
        // Looked up again because the old pointer was null or belonged to the node just replaced.
        n = at->get(parts[i]);
      }
      at = n->as_table();
    }
    // The last part is replaced as a whole, not merged: a JSON object given for "model_providers"
    // drops the providers the document had there, while "model_providers.p.env_key" touches just
    // that one key.
    one[0].visit([&](auto&& node) { at->insert_or_assign(parts.back(), std::move(node)); });
  }
  return writeTOML(top);
}

// Settles the configured models first, then address, credential and headers, and only then asks
// the cache. Each obstacle on the way returns a "configured" list with a reason instead of
// throwing.
ModelList Adapter::ListModels(const base::Context& ctx, const std::string&, const StringMap& env,
                              const std::optional<Profile>& profile) {
  // The three seconds start running here, before the files are read, but it is the List call at
  // the end that is given this context.
  const base::Context bounded = ctx.WithTimeout(3 * base::kSecond);
  ModelList out;
  out.Status = "configured";
  // Returns a copy of `out` as filled so far. A refusal before the default model is settled
  // therefore carries no models, and a later one carries the model and any catalog entries already
  // added.
  auto refused = [&](std::string_view reason) {
    out.Reason = std::string(reason);
    return out;
  };

  std::string home;
  try {
    home = codexHome(env);
  } catch (const std::exception&) {
    return refused(kNoLocation);
  }
  std::string document;
  try {
    document = base::ReadRegularFile(base::JoinPath(home, "config.toml"), kConfigLimit);
  } catch (const std::exception& e) {
    // A missing config.toml is an ordinary state and goes on as an empty document. Any other
    // failure, such as a file over the limit or a folder in its place, ends the listing.
    if (!base::IsErrno(e, ENOENT)) return refused(kUnreadable);
  }
  std::optional<modelConfig> cfg = readModelConfig(document);
  if (!cfg) return refused(kNotTOML);
  if (profile && !profile->Config.empty()) {
    try {
      // The merged text replaces `document`, so the cache key below covers the profile's keys as
      // well. It is decoded again because a merge may be valid TOML and still have the wrong
      // shape, as with `model_providers = 3`.
      document = overlaid(document, profile->Config);
    } catch (const std::exception&) {
      return refused(kNoOverlay);
    }
    cfg = readModelConfig(document);
    if (!cfg) return refused(kNoOverlay);
  }

  // The model and the provider the program would start with.
  std::string model = cfg->Model;
  std::string provider = cfg->ModelProvider;
  if (!cfg->Profile.empty()) {
    auto it = cfg->Profiles.find(cfg->Profile);
    if (it == cfg->Profiles.end()) return refused(kNoProfile);
    // The selected profile overrides just what it sets: one that names only a model keeps the
    // top-level provider.
    if (!it->second.Model.empty()) model = it->second.Model;
    if (!it->second.ModelProvider.empty()) provider = it->second.ModelProvider;
  }
  if (profile) {
    // A host profile names its own model or none: the program's own default is not its.
    model.clear();
    // Read from the profile's own keys, not from the merged configuration, where the program's
    // default would show through. A value that is no JSON string leaves the model empty.
    if (auto it = profile->Config.find("model"); it != profile->Config.end()) {
      std::optional<Json> v = Parse(it->second);
      if (v && v->is_string()) model = *v;
    }
  }
  out.Default = model;
  if (!model.empty()) out.Models.push_back(model);
  // Keeps the first occurrence, so the default model stays in front: with default "m", the slugs
  // c1, m, c2, c1 give m, c1, c2.
  auto add = [&](const std::string& m) {
    for (const std::string& have : out.Models) {
      if (have == m) return;
    }
    out.Models.push_back(m);
  };

  std::string catalog;
  if (!cfg->ModelCatalogJSON.empty()) {
    const std::string path = base::IsAbsPath(cfg->ModelCatalogJSON)
                                 ? cfg->ModelCatalogJSON
                                 : base::JoinPath(home, cfg->ModelCatalogJSON);
    std::optional<std::vector<std::string>> slugs;
    try {
      catalog = base::ReadRegularFile(path, kCatalogLimit);
      slugs = readCatalog(catalog);
    } catch (const std::exception&) {
    }
    if (!slugs) return refused(kNoCatalog);
    for (const std::string& s : *slugs) add(s);
  }

  // Every variable read, with what it held: part of the cache key.
  StringMap looked;
  // An entry in `env` wins even when it is empty, which lets a caller mask a variable of the
  // process. Unset and empty are both recorded as "". Reading a variable in any other way would
  // let a change of it go unnoticed by the cache key.
  auto lookup = [&](const std::string& name) {
    std::string v;
    if (auto it = env.find(name); it != env.end()) {
      v = it->second;
    } else if (const char* h = std::getenv(name.c_str()); h != nullptr) {
      v = h;
    }
    looked[name] = v;
    return v;
  };

  const std::string name = provider.empty() ? "openai" : provider;
  static const modelProvider kNone;
  // Points at kNone or into `cfg`, so `cfg` must not be assigned again from here on. The name
  // openai needs no table of its own, but a table with that name is used when there is one.
  const modelProvider* p = &kNone;
  if (auto it = cfg->ModelProviders.find(name); it != cfg->ModelProviders.end()) {
    p = &it->second;
  } else if (name != "openai") {
    return refused("the model provider " + base::Quote(name) +
                   " is not defined in the configuration; only defined ones and openai are "
                   "listed");
  }

  std::string address = p->BaseURL;
  if (name == "openai" && address.empty()) {
    // Looked up before the choice, so the variable is in the cache key even when openai_base_url
    // wins. For openai the order is the table's base_url, openai_base_url, the variable, then
    // kOpenAIBase.
    const std::string from_env = lookup("OPENAI_BASE_URL");
    address = !cfg->OpenAIBaseURL.empty() ? cfg->OpenAIBaseURL : from_env;
  }
  if (address.empty()) address = std::string(kOpenAIBase);
  std::optional<httpclient::Url> url = httpclient::Url::Parse(address);
  if (!url || url->host.empty() || !url->userinfo.empty() ||
      (url->scheme != "http" && url->scheme != "https")) {
    return refused(kBadURL);
  }

  std::string key = p->ExperimentalBearerToken;
  if (key.empty() && !p->EnvKey.empty()) key = lookup(p->EnvKey);
  // Decided after the token and the variable have been tried. An empty env_key variable thus falls
  // through to auth.json for openai, or for a provider with requires_openai_auth, and for others
  // ends in kNoCredential.
  const bool takes_openai = key.empty() && (name == "openai" || p->RequiresOpenAIAuth);
  // A defined provider without base_url goes to kOpenAIBase. auth.json is then read even when a
  // key was already found, because a sign-in there can still end the listing.
  const bool no_address = name != "openai" && p->BaseURL.empty();
  std::string auth;
  if (takes_openai || no_address) {
    try {
      auth = base::ReadRegularFile(base::JoinPath(home, "auth.json"), kConfigLimit);
    } catch (const std::exception&) {
      auth.clear();
    }
    if (std::optional<authFile> a = readAuth(auth)) {
      bool own_account = a->Key.empty() && a->Tokens;
      // Without an address of its own, a provider is judged by auth_mode when there is one, and
      // that overrides the guess from tokens. "chatgpt" means the own account even beside a key,
      // while a mode outside kAccountModes does not, even with tokens.
      if (no_address && !a->Mode.empty()) {
        own_account = false;
        for (std::string_view m : kAccountModes) own_account = own_account || a->Mode == m;
      }
      if (own_account) return refused(kOwnAccount);
      if (takes_openai) key = a->Key;
    }
  }
  if (key.empty()) return refused(kNoCredential);

  modelcache::Endpoint endpoint;
  while (!url->path.empty() && url->path.back() == '/') url->path.pop_back();
  // Trailing slashes are gone by now, so "/api/v1" and "/api/v1/" both become "/api/v1/models".
  url->path += "/models";
  // A query written into the base address is dropped in both branches. "?old=1" with query_params
  // b = "x y" is sent as "?b=x+y".
  if (p->QueryParams.empty()) {
    url->query.clear();
    url->has_query = false;
  } else {
    httpclient::Query q(p->QueryParams.begin(), p->QueryParams.end());
    url->query = httpclient::EncodeQuery(q);
    url->has_query = true;
  }
  url->fragment.clear();
  endpoint.URL = std::move(*url);
  endpoint.Cursor = "after";
  for (const auto& [header, value] : p->HTTPHeaders)
    endpoint.Header.Set(canonicalHeader(header), value);
  for (const auto& [header, variable] : p->EnvHTTPHeaders) {
    // An empty or unset variable sends no header at all, rather than one with an empty value.
    const std::string value = lookup(variable);
    if (!value.empty()) endpoint.Header.Set(canonicalHeader(header), value);
  }
  {
    base::http::Header bearer;
    bearer.Set("Authorization", "Bearer " + key);
    endpoint.Auth.push_back(std::move(bearer));
  }
  endpoint.Proxy = modelcache::Proxy(lookup);
  {
    // Both variables are looked up before one is chosen, so both count in the cache key.
    // CODEX_CA_CERTIFICATE wins when it is not empty.
    const std::string own = lookup("CODEX_CA_CERTIFICATE");
    const std::string system = lookup("SSL_CERT_FILE");
    const std::string& path = own.empty() ? system : own;
    if (!path.empty()) {
      try {
        endpoint.CA = base::ReadRegularFile(path, kConfigLimit);
      } catch (const std::exception&) {
        // Roots that cannot be read add none.
      }
    }
  }

  // The key: everything read that shapes the answer, each piece after its length so that no two
  // different inputs run together into the same bytes.
  base::Sha256Hasher hash;
  // "ab" then "c" is hashed as "2:ab1:c", and "a" then "bc" as "1:a2:bc".
  auto piece = [&](std::string_view bytes) {
    const std::string size = std::to_string(bytes.size()) + ":";
    hash.Update(size);
    hash.Update(bytes);
  };
  piece(home);
  piece(document);
  piece(catalog);
  piece(auth);
  // The contents are hashed, not just the path, so a file of roots replaced in place leads to a
  // new key.
  piece(endpoint.CA);
  auto pieces = [&](const StringMap& vars) {
    piece(std::to_string(vars.size()));
    for (const auto& [k, v] : vars) {
      piece(k);
      piece(v);
    }
  };
  // Has to come after the last lookup, or a variable read later would be missing from the key. The
  // count written first by `pieces` marks where this map ends and `env` begins.
  pieces(looked);
  pieces(env);
  // A host profile without keys leaves `document` untouched yet clears the default model. Without
  // this piece it would share a key with a call that has no profile.
  piece(profile ? "profile" : "none");
  const modelcache::Key cache_key = hash.Finish();
  const base::Time now = Now != nullptr ? Now->Now() : base::RealTime().Now();
  // `out` goes along as the configured list, which is what the caller gets back when the provider
  // refuses or redirects. After a listing the provider's models follow the configured ones.
  return codexModelCache().List(bounded, now, cache_key, endpoint, out);
}

}  // namespace quav::session::harness::codex
