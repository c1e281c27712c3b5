// Profile import: the ways of calling a model that the program's own config.toml and auth.json
// describe (the top-level settings, each named profile, each provider nothing else names), each
// offered as a candidate with what it takes, what it leaves out and why, and where its key comes
// from. Only where the program calls, with which key and on which model is taken: approvals,
// folders, commands, hooks and tool servers stay with the program's own configuration and the
// host's modes.
#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/codex/tomldoc.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "app/module/session/harness/routines.h"
#include "base/ascii.h"
#include "base/error.h"
#include "base/file.h"
#include "base/float.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/record_json.h"
#include "base/utf8.h"

namespace quav::session::harness::codex {
namespace {

// Bounds the config and auth texts separately. The upload check compares with a strict
// greater-than, so a text of exactly 1048576 bytes is read and one byte more is refused.
constexpr size_t kFileLimit = 1 << 20;

// Top-level keys copied into the table that the default, profile and provider candidates all start
// from. Apart from model_providers, profiles and agents, which readCodex handles on their own, a
// top-level key missing here ends up in the read's Dropped list with the reason reasonOf gives it.
constexpr std::string_view kTopTaken[] = {
    "model",
    "model_provider",
    "openai_base_url",
    "model_reasoning_effort",
    "model_context_window",
    "model_auto_compact_token_limit",
    "model_catalog_json",
    "review_model",
    "service_tier",
    "disable_response_storage",
};
// Narrower than the top-level list: a profile that sets review_model or openai_base_url has that
// key dropped, and the top-level value, if there is one, still applies to its candidate.
constexpr std::string_view kProfileTaken[] = {
    "model", "model_provider", "model_reasoning_effort", "model_catalog_json", "service_tier",
};
constexpr std::string_view kAgentsTaken[] = {
    "default_subagent_model",
    "default_subagent_reasoning_effort",
};
// Provider keys copied as they stand. experimental_bearer_token is absent because candidate()
// takes it out as the secret before consulting this list, and http_headers is filtered header by
// header before the list is reached.
constexpr std::string_view kProviderTaken[] = {
    "name",
    "base_url",
    "wire_api",
    "env_key",
    "query_params",
    "env_http_headers",
    "requires_openai_auth",
    "http_headers",
};
// Keys listed in a candidate's Models for display. Each is also in kTopTaken, so what is shown is
// also what Build writes out.
constexpr std::string_view kShown[] = {
    "model",        "review_model",         "model_reasoning_effort",
    "service_tier", "model_context_window", "model_auto_compact_token_limit",
};

constexpr std::string_view kDefaultReason =
    "not where codex calls, with which key or on which model, which is all a profile takes";
constexpr std::string_view kAgentRoles =
    "the agent roles name files and folders of their own, which a profile does not carry";
constexpr std::string_view kNotVerified =
    "not verified for a profile: it may run a command or name a file";
constexpr std::string_view kCredentialHeader =
    "it looks like a credential: keep its value in an environment variable and name it in "
    "env_http_headers";
constexpr std::string_view kAuthSource = "auth.json OPENAI_API_KEY";

// Exact, case-sensitive match. The list is a template parameter because the key arrays differ in
// length.
bool among(std::string_view key, const auto& list) {
  for (std::string_view k : list) {
    if (k == key) return true;
  }
  return false;
}

// Why a key is left out; the default for keys without a reason of their own.
std::string_view reasonOf(std::string_view key) {
  // Built once, on the first call. The map holds views, and so does the return value, which works
  // because keys and reasons are all string literals that live as long as the program.
  static const std::map<std::string_view, std::string_view> reasons = [] {
    std::map<std::string_view, std::string_view> m;
    for (std::string_view k : {"approval_policy", "approvals_reviewer", "sandbox_mode",
                               "default_permissions", "sandbox_workspace_write"}) {
      m[k] = "who approves what codex does is the agent's mode, not a profile's";
    }
    m["profile"] =
        "the profiles are laid over the top-level keys here, one candidate each, so no profile "
        "is chosen";
    m["projects"] = "the folders codex trusts are the agent's folder trust, not a profile's";
    m["notify"] = "runs a command";
    m["hooks"] = "already read from codex's own configuration: laid over it they would run twice";
    m["mcp_servers"] = "already read from codex's own configuration";
    m["plugins"] = "already read from codex's own configuration";
    return m;
  }();
  auto it = reasons.find(key);
  return it == reasons.end() ? kDefaultReason : it->second;
}

// A value as a candidate shows it: numbers in decimal, true or false, text unchanged.
std::string shown(const toml::node& n) {
  // Text is returned without TOML quotes, and floating-point values go through the base formatter;
  // everything else, integers and booleans included, is left to tomlText.
  if (const toml::value<std::string>* s = n.as_string()) return s->get();
  if (const toml::value<double>* f = n.as_floating_point()) return base::FormatFloatG(f->get());
  return tomlText(n);
}

// The member's text when it is a string.
std::optional<std::string> textAt(const toml::table& t, std::string_view key) {
  if (const toml::node* n = t.get(key)) {
    if (const toml::value<std::string>* s = n->as_string()) return s->get();
  }
  return std::nullopt;
}

// What every candidate is made from.
struct codexSource {
  const toml::table* doc = nullptr;
  // Points into the parsed document, so that document has to outlive this object. Being an ordered
  // map, it also fixes the order in which provider candidates are offered.
  std::map<std::string, const toml::table*> providers;
  std::string authKey;   // auth.json's OPENAI_API_KEY, trimmed
  bool chatgpt = false;  // auth.json holds a sign-in of the program's own account

  ProfileCandidate candidate(const std::string& id, const std::string& kind,
                             const std::string& name, const toml::table& cdoc) const;
};

// Turns one merged table, cdoc, into a candidate: the models to show, then the address and key,
// then warnings and a possible block, and last the Build closure. The caller has already laid the
// profile's or provider's keys over the shared ones, so nothing here needs to know which kind it
// is making beyond copying the label.
ProfileCandidate codexSource::candidate(const std::string& id, const std::string& kind,
                                        const std::string& name, const toml::table& cdoc) const {
  ProfileCandidate c;
  c.ID = id;
  c.Kind = kind;
  c.Name = name;
  for (std::string_view k : kShown) {
    if (const toml::node* n = cdoc.get(k)) c.Models[std::string(k)] = shown(*n);
  }
  if (const toml::table* agents = cdoc["agents"].as_table()) {
    for (std::string_view k : kAgentsTaken) {
      if (const toml::node* n = agents->get(k)) c.Models["agents." + std::string(k)] = shown(*n);
    }
  }

  const std::string provider = textAt(cdoc, "model_provider").value_or("");
  // False when no provider is set and also for "openai" itself. Those two cases call the built-in
  // provider, so the address comes from openai_base_url and the key from auth.json; any other name
  // goes through its model_providers table.
  const bool names = !provider.empty() && provider != "openai";
  if (!names) c.BaseURL = textAt(cdoc, "openai_base_url").value_or("");

  std::string secret;
  toml::table taken;
  // Collects into taken the provider fields that may be carried and into bearer its token. An
  // undefined provider leaves both empty and only earns a warning, since the name may still mean
  // something to the program.
  if (names) {
    auto it = providers.find(provider);
    if (it == providers.end()) {
      c.Warnings.push_back(fmt::format(
          "model_providers does not define {}: the profile names it as it is, which only a "
          "provider of codex's own answers",
          base::Quote(provider)));
    }
    std::string bearer;
    if (it != providers.end()) {
      for (auto&& [key, value] : *it->second) {
        const std::string k(key.str());
        // The token is lifted out before the list check, so it reaches neither taken nor Dropped.
        // That keeps it out of the config text Build writes; it travels only as the secret.
        if (k == "experimental_bearer_token") {
          if (const toml::value<std::string>* s = value.as_string()) {
            bearer = std::string(base::TrimUnicodeSpace(s->get()));
          }
          continue;
        }
        // Filtered one header at a time, so a credential-like header does not cost the others.
        // With X-Api-Key and X-Team, the first is reported under its full dotted path and the
        // second is kept.
        if (k == "http_headers") {
          const toml::table* headers = value.as_table();
          if (headers == nullptr) continue;
          toml::table kept;
          for (auto&& [header, v] : *headers) {
            if (looksLikeCredential(header.str())) {
              c.Dropped.push_back(
                  {"model_providers." + provider + ".http_headers." + std::string(header.str()),
                   std::string(kCredentialHeader)});
            } else {
              kept.insert_or_assign(header, v);
            }
          }
          // With no header left, the table is omitted altogether instead of being written empty.
          if (!kept.empty()) taken.insert_or_assign(key, std::move(kept));
          continue;
        }
        if (among(k, kProviderTaken)) {
          taken.insert_or_assign(key, value);
        } else {
          c.Dropped.push_back({"model_providers." + provider + "." + k, std::string(kNotVerified)});
        }
      }
    }
    if (std::optional<std::string> base_url = textAt(taken, "base_url");
        base_url && !base_url->empty()) {
      c.BaseURL = *base_url;
    }
    // The key is chosen in a fixed order: the provider's own bearer token, then auth.json's key if
    // requires_openai_auth is true, then the variable in env_key. EnvVar is set only in the third
    // case, so a candidate never carries a secret and asks for a variable at once. If none
    // applies, a key in auth.json is left behind with a warning, so it is not sent to a provider
    // that did not ask for it.
    const toml::value<bool>* openai_auth = taken["requires_openai_auth"].as_boolean();
    const std::string env_key = textAt(taken, "env_key").value_or("");
    if (!bearer.empty()) {
      secret = bearer;
      c.SecretSource = "model_providers." + provider + ".experimental_bearer_token";
    } else if (openai_auth != nullptr && openai_auth->get() && !authKey.empty()) {
      secret = authKey;
      c.SecretSource = std::string(kAuthSource);
    } else if (!env_key.empty()) {
      c.EnvVar = env_key;
    } else if (!authKey.empty()) {
      c.Warnings.emplace_back(
          "auth.json's key is not used by this provider, which names no env_key and does not "
          "require OpenAI auth: it is not taken");
    }
  } else if (!authKey.empty()) {
    secret = authKey;
    c.SecretSource = std::string(kAuthSource);
  }
  // Only the masked form is put in a visible field; the full secret is held by the Build closure.
  if (!secret.empty()) {
    c.HasSecret = true;
    c.SecretHint = MaskSecret(secret);
  }
  if (chatgpt) {
    c.Warnings.emplace_back(
        "auth.json holds a ChatGPT sign-in, which codex reads only from its own folder: it is "
        "not taken");
  }
  // The auth.json key is checked along with the chosen secret, so a placeholder there is
  // considered even when this provider does not use it. This test comes first, so its message wins
  // over the one for an empty configuration.
  if (ProxyPlaceholder(c.BaseURL, {secret, authKey})) {
    c.Blocked =
        "this is a local proxy's placeholder (a program such as CC Switch takes the "
        "configuration over, with a key it manages itself), not a configuration of its own";
  } else if (cdoc.empty() && secret.empty() && !names) {
    c.Blocked = chatgpt ? "this is a ChatGPT sign-in, which codex reads only from its own folder, "
                          "where the person's history is too: it cannot be imported"
                        : "nothing here says where codex calls, with which key or on which model";
  }

  // The body is built from copies, so a candidate outlives the documents it was read from.
  auto doc = std::make_shared<const toml::table>(cdoc);
  // taken is moved here, so every read of it has to come before this line. Shared constant tables
  // let copies of the closure use the same data without copying it.
  auto provider_table = std::make_shared<const toml::table>(std::move(taken));
  // The caller decides at build time whether the secret goes along. The second argument is unnamed
  // because this adapter does not use it.
  c.Build = [doc, names, provider_table, provider, secret](bool take_secret,
                                                           const std::vector<std::string>&) {
    ProfileBody body;
    // Works on a fresh copy, so Build can be called repeatedly, with or without the secret, and
    // one call does not affect the next.
    toml::table out = *doc;
    // Only the provider this candidate calls is written. If nothing of it was kept, the config
    // still names it through model_provider but holds no model_providers table.
    if (names && !provider_table->empty()) {
      toml::table providers;
      providers.insert_or_assign(provider, *provider_table);
      out.insert_or_assign("model_providers", std::move(providers));
    }
    // Auth holds JSON text, so the key is encoded with its quotes: sk-1 becomes "sk-1". A bearer
    // token is stored under the same member name.
    if (take_secret && !secret.empty()) body.Auth["OPENAI_API_KEY"] = Encode(Json(secret));
    if (!out.empty()) body.Config = writeTOML(out);
    return body;
  };
  return c;
}

// What a profile takes of auth.json: the key when it is a text, and whether "tokens" is there and
// not null.
struct CredentialsLine {
  std::optional<std::string> Key;
  Json Tokens;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"OPENAI_API_KEY", &CredentialsLine::Key, rj::kLenient},
                 rj::Member{"tokens", &CredentialsLine::Tokens, rpcjson::kTree}};
};

// Sorts the document's top-level keys into shared, dropped and handled elsewhere, then makes the
// candidates: one per profile, one per provider nothing names, and the default. Everything read
// from doc by pointer is used before this returns.
ProfileRead readCodex(const std::string& origin, const toml::table& doc, const Json& credentials) {
  codexSource src;
  src.doc = &doc;
  if (const toml::table* providers = doc["model_providers"].as_table()) {
    for (auto&& [name, v] : *providers) {
      // An entry that is not a table is skipped, so naming it later gives the same warning as an
      // undefined provider.
      if (const toml::table* t = v.as_table()) src.providers[std::string(name.str())] = t;
    }
  }
  // Blank credentials arrive as a null value; the fallback record then means no key and no
  // sign-in.
  const CredentialsLine auth =
      rpcjson::ReadTreeRecord<CredentialsLine>(credentials).value_or(CredentialsLine{});
  if (auth.Key) src.authKey = std::string(base::TrimUnicodeSpace(*auth.Key));
  src.chatgpt = !auth.Tokens.is_null();

  ProfileRead read;
  read.Origin = origin;
  toml::table base;
  toml::table agents_taken;
  for (auto&& [key, value] : doc) {
    const std::string k(key.str());
    if (among(k, kTopTaken)) {
      base.insert_or_assign(key, value);
      continue;
    }
    // Skipped without a Dropped entry, because both tables are read below and report what they
    // leave out on their own candidates.
    if (k == "model_providers" || k == "profiles") continue;
    if (k == "agents") {
      if (const toml::table* agents = value.as_table()) {
        for (auto&& [ak, av] : *agents) {
          if (among(ak.str(), kAgentsTaken)) {
            agents_taken.insert_or_assign(ak, av);
          } else {
            read.Dropped.push_back({"agents." + std::string(ak.str()), std::string(kAgentRoles)});
          }
        }
      }
      continue;
    }
    std::string reason(reasonOf(k));
    // The folder count is added so that the paths themselves need not be listed; three project
    // tables give "(3 folders)".
    if (const toml::table* projects = k == "projects" ? value.as_table() : nullptr) {
      reason += fmt::format(" ({} folders)", projects->size());
    }
    read.Dropped.push_back({k, std::move(reason)});
  }
  // An empty agents table must not be added: it would make base non-empty, and candidate() would
  // then not block a default that has nothing to call with.
  if (!agents_taken.empty()) base.insert_or_assign("agents", std::move(agents_taken));

  // Providers already reached by the top-level settings or by some profile. They get no candidate
  // of their own.
  std::set<std::string> named;
  if (std::optional<std::string> p = textAt(base, "model_provider"); p && !p->empty()) {
    named.insert(*p);
  }

  std::vector<ProfileCandidate> profiles;
  if (const toml::table* all = doc["profiles"].as_table()) {
    for (auto&& [pname, pvalue] : *all) {
      const toml::table* profile = pvalue.as_table();
      if (profile == nullptr) continue;
      const std::string name(pname.str());
      // Each profile starts from its own copy of base, and its keys replace the shared ones. With
      // a top-level model "gpt-5" and effort "high", a profile that sets only model "o3" gives
      // "o3" with "high".
      toml::table pdoc = base;
      std::vector<ProfileDrop> dropped;
      for (auto&& [key, value] : *profile) {
        if (among(key.str(), kProfileTaken)) {
          pdoc.insert_or_assign(key, value);
        } else {
          dropped.push_back({"profiles." + name + "." + std::string(key.str()),
                             std::string(reasonOf(key.str()))});
        }
      }
      if (std::optional<std::string> p = textAt(*profile, "model_provider"); p && !p->empty()) {
        named.insert(*p);
      }
      // The prefix keeps ids apart: a profile called "default" becomes "profile:default" and does
      // not clash with the default candidate.
      ProfileCandidate c = src.candidate("profile:" + name, "profile", name, pdoc);
      // Appended after the call, so the provider's drops come first and the profile's own follow.
      c.Dropped.insert(c.Dropped.end(), dropped.begin(), dropped.end());
      profiles.push_back(std::move(c));
    }
  }

  std::vector<ProfileCandidate> providers;
  for (const auto& [name, table] : src.providers) {
    if (named.count(name) != 0 || name == "openai") continue;
    toml::table pdoc = base;
    // Overrides a top-level model_provider, so the candidate calls this provider and not the one
    // the default uses.
    pdoc.insert_or_assign("model_provider", name);
    ProfileCandidate c = src.candidate("provider:" + name, "provider", name, pdoc);
    if (!pdoc.contains("model")) c.Warnings.emplace_back("no model is named: give the profile one");
    providers.push_back(std::move(c));
  }

  ProfileCandidate def = src.candidate("default", "default", "codex-default", base);
  // A blocked default is noise beside other candidates, but alone it is kept, because its Blocked
  // text tells the person why nothing can be imported. As a result, Candidates is never empty.
  if (def.Blocked.empty() || (profiles.empty() && providers.empty())) {
    read.Candidates.push_back(std::move(def));
  }
  for (auto& c : profiles) read.Candidates.push_back(std::move(c));
  for (auto& c : providers) read.Candidates.push_back(std::move(c));
  return read;
}

}  // namespace

// Matches substrings after lowering ASCII case, so it errs towards dropping: "X-Author" contains
// "auth" and counts as a credential too. An empty name does not match.
bool looksLikeCredential(std::string_view name) {
  const std::string lower = base::AsciiLower(name);
  for (std::string_view word : {"auth", "token", "secret", "key", "cookie", "password"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Gets both texts from the upload or from the program's folder, parses them and hands them to
// readCodex. A problem along the way becomes a ProfileRefusal that carries the origin, which is
// empty only when the folder itself could not be determined.
ProfileRead Adapter::ReadProfiles(const StringMap& env, const ProfileSource& source) {
  std::string origin;
  std::string text;
  std::string auth_text;
  if (source.Uploaded) {
    origin = "uploaded";
    if (source.Text.size() > kFileLimit || source.AuthText.size() > kFileLimit) {
      throw ProfileRefusal("a file's text is larger than 1 MiB", origin);
    }
    text = source.Text;
    auth_text = source.AuthText;
  } else {
    try {
      origin = codexHome(env);
    } catch (const std::exception&) {
      throw ProfileRefusal("the program's configuration location is not available", "");
    }
    // Set once either file has been read, even if it is empty, so an empty file is told apart from
    // a missing one.
    bool any = false;
    for (auto [name, into] :
         {std::pair{"config.toml", &text}, std::pair{"auth.json", &auth_text}}) {
      try {
        *into = base::ReadRegularFile(base::JoinPath(origin, name), kFileLimit);
        any = true;
      } catch (const std::exception& e) {
        // Only a missing file is tolerated, since either one alone is enough. Another failure,
        // such as a directory in its place or a file over the limit, refuses the whole read
        // instead of importing half a configuration.
        if (base::IsErrno(e, ENOENT)) continue;
        throw ProfileRefusal(
            fmt::format("{} under {} could not be read within 1 MiB", name, origin), origin);
      }
    }
    if (!any) {
      throw ProfileRefusal(
          fmt::format("there is neither config.toml nor auth.json under {}", origin), origin);
    }
  }

  toml::table doc;
  if (!base::TrimUnicodeSpace(text).empty()) {
    // Stays 0 when the parser reports no position, and the message then omits the line number.
    int64_t line = 0;
    std::optional<toml::table> t = readTOML(text, &line);
    if (!t) {
      throw ProfileRefusal(line > 0 ? fmt::format("config.toml is not valid TOML (line {})", line)
                                    : std::string("config.toml is not valid TOML"),
                           origin);
    }
    doc = std::move(*t);
  }
  Json credentials;
  if (!base::TrimUnicodeSpace(auth_text).empty()) {
    std::optional<Json> v = Parse(auth_text);
    // Valid JSON is not enough: null and [1] parse but are refused here. Blank text never gets
    // this far and leaves credentials null.
    if (!v || !v->is_object()) throw ProfileRefusal("auth.json is not a JSON object", origin);
    credentials = std::move(*v);
  }
  return readCodex(origin, doc, credentials);
}

}  // namespace quav::session::harness::codex
