/*
 * Turns a Codex profile into command-line overrides and environment variables, and spells JSON
 * configurations as TOML. CodexOverlay parses the config, Flatten lays it out as dotted paths in a
 * sorted map, and the paths are checked before a provider and the key from CodexKey are worked in,
 * so the checks see what the profile wrote and not what is added here. DottedTOML starts from JSON
 * text instead: RawValue copies out the members, and TomlOfJSON spells them through the mutually
 * recursive SpellFrom and SpellJSON. Refusals are thrown as base::Error.
 */
#include "app/module/session/codex_overlay.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "plydoc/parse.h"
#include "plydoc/toml_text.h"

namespace quav::session {

namespace json = base::json;

namespace {

// One override while the overlay is computed: its TOML spelling, and its text when it is a TOML
// string (model_provider, openai_base_url and env_key are read as texts).
struct Setting {
  std::string toml;
  std::optional<std::string> text;
};
using SettingMap = std::map<std::string, Setting>;

// Fills the overrides with the table's values under their dotted paths; tables are walked, every
// other value (arrays of tables too) is kept whole.
void Flatten(SettingMap& out, const std::string& prefix, const toml::table& table) {
  for (auto&& [key, member] : table) {
    std::string_view name = key.str();
    // Paths are joined with dots, so a quoted key "a.b" would come out the same as member b of
    // table a.
    if (name.find('.') != std::string_view::npos) {
      throw base::Error(fmt::format(
          "its config.toml names {}, whose dot codex's -c would read as a table: name it "
          "without one",
          base::Quote(name)));
    }
    std::string path = prefix.empty() ? std::string(name) : prefix + "." + std::string(name);
    // An inline table counts as a table too: a = {b = 1} gives the path a.b. A table without
    // members leaves no override at all.
    if (const toml::table* inner = member.as_table()) {
      Flatten(out, path, *inner);
      continue;
    }
    Setting s{plydoc::tomlText(member, plydoc::InlineTables::kTight), std::nullopt};
    if (const auto* str = member.as_string()) s.text = str->get();
    out.insert_or_assign(std::move(path), std::move(s));
  }
}

Setting TextSetting(std::string text) {
  // The text is spelled before the next line moves it away; swapping the two would spell a
  // moved-from string.
  Setting s{plydoc::tomlString(text), std::nullopt};
  s.text = std::move(text);
  return s;
}

// The text at the key when it is a non-empty TOML string.
std::optional<std::string> NonEmptyText(const SettingMap& s, const std::string& key) {
  auto it = s.find(key);
  if (it == s.end() || !it->second.text || it->second.text->empty()) return std::nullopt;
  return it->second.text;
}

bool IsBlank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// ---- JSON to TOML ----

std::string SpellJSON(json::Reader& r);

// Spells the value whose first token `t` was already taken from the reader, and returns with the
// reader just past that value.
std::string SpellFrom(json::Reader& r, json::Token t) {
  switch (t) {
    case json::Token::kNumber:
      // The digits are copied and not converted, so 1.50 stays 1.50 and -2E+3 stays as it is.
      return std::string(r.NumberText());
    case json::Token::kString:
      return plydoc::tomlString(r.Str());
    case json::Token::kTrue:
      return "true";
    case json::Token::kFalse:
      return "false";
    case json::Token::kNull:
      throw base::Error("null has no TOML value");
    case json::Token::kBeginArray: {
      std::string out = "[";
      bool first = true;
      // Peek leaves an element's first token for SpellJSON to take; the closing bracket it stops
      // at is consumed after the loop.
      while (r.Peek() != json::Token::kEndArray) {
        if (!first) out += ", ";
        first = false;
        out += SpellJSON(r);
      }
      r.Next();
      return out + "]";
    }
    case json::Token::kBeginObject: {
      // The sorted map makes the spelling independent of the order in the JSON:
      // {"b":2,"a":[true,false]} becomes {a = [true, false], b = 2}. Should a key repeat, its last
      // value stays.
      std::map<std::string, std::string> members;
      while (r.Next() != json::Token::kEndObject) {
        // Copied out before SpellJSON moves the reader on to the value.
        std::string key = r.Str();
        members.insert_or_assign(std::move(key), SpellJSON(r));
      }
      std::string out = "{";
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ", ";
        first = false;
        out += TomlKey(key) + " = " + value;
      }
      return out + "}";
    }
    default:
      break;
  }
  throw base::Error("unexpected end of JSON input");
}

std::string SpellJSON(json::Reader& r) { return SpellFrom(r, r.Next()); }

}  // namespace

namespace internal {

// Copies one value token by token, counting open containers. For {"a":[1]} the depth goes 1, 2, 1,
// 0 and the loop ends there; a scalar leaves it at 0, so one pass is enough.
std::string RawValue(json::Reader& r) {
  std::string text;
  json::Writer w(text);
  int depth = 0;
  do {
    switch (r.Next()) {
      case json::Token::kBeginObject:
        w.BeginObject();
        ++depth;
        break;
      case json::Token::kEndObject:
        w.EndObject();
        --depth;
        break;
      case json::Token::kBeginArray:
        w.BeginArray();
        ++depth;
        break;
      case json::Token::kEndArray:
        w.EndArray();
        --depth;
        break;
      case json::Token::kString:
        // Keys and string values arrive as the same token kind, and the writer has to be told
        // which one it gets.
        if (r.IsKey()) {
          w.Key(r.Str());
        } else {
          w.String(r.Str());
        }
        break;
      case json::Token::kNumber:
        w.NumberText(r.NumberText());
        break;
      case json::Token::kTrue:
        w.Bool(true);
        break;
      case json::Token::kFalse:
        w.Bool(false);
        break;
      case json::Token::kNull:
        w.Null();
        break;
      case json::Token::kEnd:
        // Input that ends inside an open container can't bring the depth back to 0, so it has to
        // end the loop by throwing.
        throw base::Error("unexpected end of JSON input");
    }
  } while (depth > 0);
  return text;
}

}  // namespace internal

const std::vector<std::string_view>& ApprovalKeys() {
  static const std::vector<std::string_view> keys = {"permissions",
                                                     "defaultMode",
                                                     "dangerouslySkipPermissions",
                                                     "permissionPromptTool",
                                                     "approval_policy",
                                                     "sandbox_mode",
                                                     "approvals_reviewer",
                                                     "default_permissions",
                                                     "sandbox_workspace_write",
                                                     "profile"};
  return keys;
}

bool Forbidden(std::string_view key) {
  // Both sides are lowered because the list itself holds mixed case, such as defaultMode.
  std::string k = base::AsciiLower(base::TrimUnicodeSpace(key));
  for (std::string_view entry : ApprovalKeys()) {
    std::string e = base::AsciiLower(entry);
    if (k == e) return true;
    // The dot must follow the entry directly: "permissions.allow" lies under "permissions", while
    // "profiles.work.model" has an 's' where "profile" would need its dot.
    if (k.size() > e.size() && k.compare(0, e.size(), e) == 0 && k[e.size()] == '.') return true;
  }
  return false;
}

std::string CodexKey(const std::map<std::string, std::string>& auth) {
  std::string key;
  for (const auto& [name, raw] : auth) {  // a std::map: already in byte order
    std::string_view value = base::TrimUnicodeSpace(raw);
    if (name == "tokens") {
      // The values are JSON text, so a null member is the four letters null and counts as no
      // sign-in.
      if (value == "null") continue;
      throw base::Error(
          "its auth.json is a ChatGPT sign-in, which codex reads only from its own CODEX_HOME, "
          "where the person's history is too: give the profile an API key (OPENAI_API_KEY), or "
          "no auth.json to sign in as codex itself does");
    }
    if (name == "auth_mode" || name == "last_refresh") continue;
    if (name == "OPENAI_API_KEY") {
      if (value == "null") continue;
      std::optional<std::string> text;
      try {
        json::Reader r(value);
        if (r.Next() == json::Token::kString) {
          text = r.Str();
          // A string followed by more input is not one JSON string, so it is dropped and refused
          // below with the same sentence as a number or broken JSON.
          if (r.Next() != json::Token::kEnd) text.reset();
        }
      } catch (const json::SyntaxError&) {
        text.reset();
      }
      if (!text) throw base::Error("its auth.json's OPENAI_API_KEY is not a string");
      // A blank key becomes empty here, which CodexOverlay treats like having no key.
      key = std::string(base::TrimUnicodeSpace(*text));
      continue;
    }
    // Names not handled above are refused whatever their value, even null.
    throw base::Error(fmt::format(
        "its auth.json holds {}, which a run is not given: a profile's auth.json gives codex its "
        "OPENAI_API_KEY alone",
        name));
  }
  return key;
}

std::string TomlKey(std::string_view part) { return plydoc::tomlKey(part); }

std::string TomlOfJSON(std::string_view raw_value) {
  json::Reader r(raw_value);
  std::string out = SpellJSON(r);
  r.Next();  // only white space may follow
  return out;
}

std::string DottedTOML(std::string_view raw_object) {
  // The members as written, each value's text kept for its spelling.
  std::vector<std::pair<std::string, std::string>> members;
  try {
    json::Reader r(raw_object);
    json::Token t = r.Next();
    if (t != json::Token::kBeginObject) {
      throw base::Error("json: cannot unmarshal a value that is not an object into the config");
    }
    std::map<std::string, std::string> spelled_later;
    while (r.Next() != json::Token::kEndObject) {
      std::string key = r.Str();
      // The value is spelled below, in key order, so that the first failing key decides; here
      // its text is copied as it was written.
      std::string text = internal::RawValue(r);
      spelled_later.insert_or_assign(std::move(key), std::move(text));
    }
    r.Next();
    members.assign(spelled_later.begin(), spelled_later.end());
  } catch (const base::Error& e) {
    throw base::Error("config: " + e.text(), std::current_exception());
  }
  std::string out;
  for (const auto& [key, text] : members) {
    // RawValue writes compact JSON, so this matches a null member; the string "null" would still
    // have its quotes. A null deeper inside is not skipped and makes TomlOfJSON throw.
    if (text == "null") continue;
    std::string line;
    size_t start = 0;
    // Splits the key at its dots and spells the parts one by one, so "a..b" gives a."".b, its
    // empty middle part quoted.
    while (true) {
      size_t dot = key.find('.', start);
      if (!line.empty() || start > 0) line += '.';
      // At the last part `dot` is npos; the length is then far too large and substr cuts it to the
      // rest of the key.
      line += TomlKey(std::string_view(key).substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    try {
      line += " = " + TomlOfJSON(text);
    } catch (const base::Error& e) {
      // Puts the top-level key before the reason, as in "config: list: null has no TOML value".
      throw base::Error(fmt::format("config: {}: {}", key, e.text()), std::current_exception());
    }
    out += line + "\n";
  }
  return out;
}

Overlay CodexOverlay(std::string_view config, const std::map<std::string, std::string>& auth,
                     const std::map<std::string, std::string>& env, std::string_view name) {
  SettingMap over;
  if (!IsBlank(config)) {
    // The tree is walked by recursion; one that nests too deeply is refused unread.
    if (plydoc::tomlNestingBound(config) > 2 * plydoc::kMaxDepth) {
      throw base::Error(fmt::format("its config.toml does not read: nesting deeper than {} levels",
                                    plydoc::kMaxDepth));
    }
    toml::table table;
    try {
      table = toml::parse(config);
    } catch (const toml::parse_error& e) {
      const toml::source_position& at = e.source().begin;
      throw base::Error(fmt::format("its config.toml does not read: {} (line {}, column {})",
                                    e.description(), at.line, at.column));
    }
    Flatten(over, "", table);
  }
  for (const auto& [key, value] : over) {  // sorted: the first key that fails decides
    if (Forbidden(key)) {
      throw base::Error(fmt::format(
          "its config.toml sets {}, which says who approves what the harness does: the agent's "
          "mode decides that, so leave it out of the profile",
          key));
    }
    // Matching "projects." with its dot leaves a key that merely starts with the same letters
    // alone.
    if (key == "projects" || key.rfind("projects.", 0) == 0) {
      throw base::Error(fmt::format(
          "its config.toml sets {}, the folders codex trusts, which the agent's folder trust "
          "decides (quav agent edit --folder-trust), so leave it out of the profile",
          key));
    }
  }

  Overlay out;
  out.Env = env;
  std::string api_key = CodexKey(auth);
  // Moves the settings and `out` away, so it may run once per call and must come last; both uses
  // return its result at once.
  auto spelled = [&] {
    for (auto& [key, value] : over) out.Overrides.emplace(key, std::move(value.toml));
    return std::move(out);
  };
  if (api_key.empty()) return spelled();

  std::string provider;
  if (auto it = over.find("model_provider"); it != over.end()) {
    // Reached only with an API key; without one a model_provider of another kind is passed on as
    // written.
    if (!it->second.text) throw base::Error("its config.toml's model_provider is not a string");
    provider = *it->second.text;
  }
  // A provider the config names itself is kept, and from here on just its env_key matters.
  if (provider.empty() || provider == "openai") {
    provider = "quav-" + std::string(name);
    for (char& c : provider) {
      // A dot would split the provider's name into two parts of the path: "team.eu-2" gives
      // quav-team_eu-2.
      if (c == '.') c = '_';
    }
    // Replaces a model_provider of "openai" or "". The emplace calls below do the opposite and
    // keep what the config already set for this provider.
    over.insert_or_assign("model_provider", TextSetting(provider));
    std::string base_url =
        NonEmptyText(over, "openai_base_url").value_or(std::string(kOpenAIBaseURL));
    const std::string under = "model_providers." + provider + ".";
    over.emplace(under + "wire_api", TextSetting("responses"));
    over.emplace(under + "name", TextSetting(std::string(name)));
    over.emplace(under + "base_url", TextSetting(base_url));
  }
  const std::string env_key_at = "model_providers." + provider + ".env_key";
  std::string variable;
  // A variable named by the config is used as it is: env_key = "AZURE_KEY" puts the API key into
  // AZURE_KEY.
  if (auto named = NonEmptyText(over, env_key_at)) {
    variable = *named;
  } else {
    variable = "QUAV_PROFILE_";
    // "team.eu-2" gives TEAM_EU_2. In "café" the é is two bytes: the first becomes '_' and the
    // second is skipped, giving CAF_ and, with the suffix, CAF__API_KEY.
    for (char c : base::AsciiUpper(name)) {
      bool keep = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      // A character outside ASCII is one '_', however many bytes it takes.
      if (!keep && (static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
      variable += keep ? c : '_';
    }
    variable += "_API_KEY";
    // Overwrites, since an env_key that is empty or not a string may already sit here and emplace
    // would leave it.
    over.insert_or_assign(env_key_at, TextSetting(variable));
  }
  // The key wins over a variable of the same name in the profile's own env.
  out.Env.insert_or_assign(variable, api_key);
  return spelled();
}

}  // namespace quav::session
