/*
 * Validates, decodes, encodes and masks the named configurations kept per harness, and declares
 * the setting that stores them. JSON comes in through the Codec's Read, which leaves settings and
 * auth members as raw JSON text and turns config into TOML text; Write sends the same shape back
 * out. CheckProfileTable finds the adapter behind a harness name and passes it to CheckProfile,
 * which throws at the first broken rule. A profile rendered for people goes through Masked before
 * it is encoded, and a new display path has to do the same.
 */
#include "app/module/session/profile.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/module/session/codex_overlay.h"
#include "base/ascii.h"
#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "server/pkg/settings/table.h"

namespace quav::session {

namespace json = base::json;

namespace {

// Shown in place of a secret: an API key in auth or env.
constexpr std::string_view kMask = "********";

// The variables that move where a harness keeps its own files.
constexpr std::string_view kHomeMoving[] = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "HOME",
                                            "USERPROFILE"};

// Compares without regard to ASCII case, so codex_home is caught as well as CODEX_HOME; Windows
// treats the two as one variable.
bool HomeMoving(std::string_view key) {
  for (std::string_view v : kHomeMoving) {
    if (base::EqualFoldAscii(key, v)) return true;
  }
  return false;
}

bool IsBlank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// The same profile with every value that may be a key replaced by the mask.
Profile Masked(const Profile& p) {
  Profile m = p;
  // Auth values are raw JSON, so the mask goes in with its own quotes: "k1" and {"t":1} both
  // become "********", and WriteMembers still emits valid JSON.
  for (auto& [name, value] : m.Auth) {
    // A null member says nothing; any other may be a key, whatever its kind.
    if (base::TrimUnicodeSpace(value) != "null") value = fmt::format("\"{}\"", kMask);
  }
  // Env values are plain text, not JSON, so the mask goes in without quotes.
  for (auto& [name, value] : m.Env) value = kMask;
  return m;
}

// Values go out through Raw as they stand, so each must already be one complete JSON value; a bare
// text here would break the whole document.
void WriteMembers(base::record_json::Out& out, const JSONMembers& members) {
  out.w.BeginObject();
  for (const auto& [name, raw] : members) {
    out.Key(name);
    out.w.Raw(raw);
  }
  out.w.EndObject();
}

// Adds to what the map already holds: a repeated name keeps its last value, and a second object
// read into the same map merges with the first, while null empties it.
void ReadMembers(base::record_json::In& in, JSONMembers& members, std::string_view path) {
  namespace rji = base::record_json::internal;
  json::Token t = in.r.Next();
  if (rji::NullLeaves(in, t, path, "an object")) {
    members.clear();
    return;
  }
  if (t != json::Token::kBeginObject) rji::Mismatch(in, path, "an object", t);
  while (in.r.Next() != json::Token::kEndObject) {
    std::string name = in.r.Str();
    members.insert_or_assign(std::move(name), internal::RawValue(in.r));
  }
}

// config as given: a text, an object spelled as TOML, or nothing.
std::string ConfigOf(std::string_view raw) {
  std::string_view trimmed = base::TrimUnicodeSpace(raw);
  if (trimmed.empty() || trimmed == "null") return "";
  json::Reader r(trimmed);
  json::Token t = r.Peek();
  // The first token decides: the JSON string "a = 1" yields its text a = 1, {"a":1} is spelled as
  // TOML by DottedTOML, and 5 or [] is refused.
  if (t == json::Token::kString) {
    // Peek left the string unconsumed, so Next must take it before Str can return its text.
    r.Next();
    return r.Str();
  }
  if (t == json::Token::kBeginObject) return DottedTOML(trimmed);
  throw base::Error(fmt::format("config is the text of a config.toml, not {}", trimmed));
}

// Counted in code points, not bytes. The message in CheckProfileTable spells the number out, so
// the two change together.
constexpr size_t kProfileNameLimit = 64;

std::string Describe(std::string_view profile_name, std::string_view harness) {
  return fmt::format("profile {} of harness {}", profile_name, harness);
}

}  // namespace

bool Profile::Empty() const {
  return Settings.empty() && Auth.empty() && Env.empty() && IsBlank(Config);
}

Overlay Profile::CodexOverlay(std::string_view name) const {
  // The session:: qualifier is needed: unqualified, the name finds this member function, which
  // hides the free one.
  return session::CodexOverlay(Config, Auth, Env, name);
}

std::string Profile::String() const { return EncodeProfile(Masked(*this)); }

std::ostream& operator<<(std::ostream& os, const Profile& p) { return os << p.String(); }

Profile DecodeProfile(std::string_view json) { return base::record_json::Decode<Profile>(json); }

std::string EncodeProfile(const Profile& p) { return base::record_json::Encode(p); }

// Letters, marks and digits by Unicode category, spelled out: a bounded repetition of these
// classes is too large a program for a regular expression engine's DFA.
bool IsProfileName(std::string_view name) {
  // The decoding loop below steps by the size of each rune, so malformed UTF-8 is refused before
  // it starts.
  if (name.empty() || !base::ValidUTF8(name)) return false;
  size_t count = 0;
  for (size_t i = 0; i < name.size(); ++count) {
    // Tested before the next rune is read, so 64 pass and a 65th fails: 64 characters of three
    // bytes each, 192 bytes in all, are accepted.
    if (count == kProfileNameLimit) return false;
    base::Rune r = base::DecodeRune(name.substr(i));
    i += r.size;
    if (r.value == '.' || r.value == '_' || r.value == '-') continue;
    // The number category is wider than decimal digits, so ½ and Ⅳ pass too, while a space or '/'
    // has none of these bits.
    if ((U_GET_GC_MASK(static_cast<UChar32>(r.value)) &
         (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) {
      return false;
    }
  }
  return true;
}

void CheckProfile(const Profile& p, std::string_view harness, std::string_view profile_name,
                  std::string_view adapter) {
  const std::string d = Describe(profile_name, harness);
  // Comes before the adapter rules, so a blank profile gets this sentence whatever it runs on.
  if (p.Empty()) {
    throw base::Error(fmt::format(
        "{} lays nothing on: give it settings, auth, config or env, or leave it out", d));
  }
  if (!p.Settings.empty() && adapter != "claude") {
    throw base::Error(fmt::format(
        "{}: settings is the claude adapter's, and {} runs on {}; codex takes auth and config, "
        "every adapter env",
        d, harness, adapter));
  }
  // Always throws, so when auth and config are both misplaced the sentence names auth alone.
  auto codex_only = [&](std::string_view what) {
    throw base::Error(fmt::format(
        "{}: {} is the codex adapter's, and {} runs on {}; claude takes settings, every adapter "
        "env",
        d, what, harness, adapter));
  };
  if (!p.Auth.empty() && adapter != "codex") codex_only("auth");
  // Blank, not merely empty, is what counts: a claude profile with env entries and a config of one
  // newline passes.
  if (!IsBlank(p.Config) && adapter != "codex") codex_only("config");
  for (const auto& [key, value] : p.Settings) {
    if (Forbidden(key)) {
      // The command takes an agent's name, which the check does not know: the hint shows where
      // it goes.
      throw base::Error(fmt::format(
          "{} sets {}, which says who approves what the harness does: the agent's mode decides "
          "that (quav agent edit {} --mode), so leave it out of the profile",
          d, key, "<agent>"));
    }
  }
  // For codex the names tested below are those the overlay yields, not p.Env as written, so
  // whatever it puts in the environment meets the same rules. Building it here also brings its
  // failures out at check time.
  std::map<std::string, std::string> env = p.Env;
  if (adapter == "codex") {
    try {
      env = p.CodexOverlay(profile_name).Env;
    } catch (const base::Error& e) {
      // Keeps the overlay's failure as the cause and puts the profile and harness in front of its
      // text.
      throw base::Error(fmt::format("{}: {}", d, e.text()), std::current_exception());
    }
  }
  for (const auto& [key, value] : env) {
    if (HomeMoving(key)) {
      throw base::Error(fmt::format(
          "{} sets {}, which moves the harness's own files: a session's history, its resume and "
          "its import hang off it, so a profile may not move it",
          d, key));
    }
    if (Forbidden(key)) {
      throw base::Error(fmt::format(
          "{} sets {}, which says who approves what the harness does: the agent's mode decides "
          "that",
          d, key));
    }
  }
}

// Stops at the first failure in map order, by harness name and then profile name. An empty table
// passes, but a harness entry with no profiles does not.
void CheckProfileTable(const ProfileTable& table, const HarnessTable& harnesses) {
  for (const auto& [harness, profiles] : table) {
    auto h = harnesses.find(harness);
    if (h == harnesses.end()) {
      throw base::Error(
          fmt::format("profiles name harness {}, which session.harnesses does not: {}", harness,
                      Names(harnesses)));
    }
    if (profiles.empty()) {
      throw base::Error(fmt::format(
          "harness {} has an empty profile table: give it a profile or leave it out", harness));
    }
    for (const auto& [name, profile] : profiles) {
      if (!IsProfileName(name)) {
        throw base::Error(fmt::format(
            "profile name {} of harness {} must be 1 to 64 letters or digits of any script, '.', "
            "'_' or '-', with no space",
            base::Quote(name), harness));
      }
      // The adapter comes from the harness's entry, not its name: a harness called x that runs on
      // codex is held to the codex rules.
      CheckProfile(profile, harness, name, h->second.Adapter);
    }
  }
}

std::string MaskedProfiles(const ProfileTable& table) {
  ProfileTable masked;
  for (const auto& [harness, profiles] : table) {
    // Indexing creates the harness's entry before any profile is copied, so one without profiles
    // still keeps its key.
    ProfileMap& m = masked[harness];
    for (const auto& [name, profile] : profiles) m.emplace(name, Masked(profile));
  }
  return base::record_json::Encode(masked);
}

settings::Field ProfilesField() {
  settings::Field f = settings::Table<ProfileMap>(
      "profiles", std::nullopt, settings::Label("Harness profiles", "智能体程序配置档"),
      settings::Help(
          "Named configurations per harness that an agent may run on, laid over the "
          "harness's own for its runs alone.",
          "按智能体程序保存的命名配置，智能体可选其一，只为它的运行覆盖在程序自身配置之上。"),
      settings::Check([](const settings::SettingValue& v, const settings::Lookup& lookup) {
        const auto* table = std::get_if<settings::TableValue>(&v);
        if (table == nullptr) return;
        const ProfileTable* map = table->Map<ProfileMap>();
        if (map == nullptr) return;
        // Looked up when the check runs, so the profiles are judged against the harnesses that
        // this lookup resolves.
        CheckProfileTable(*map, ResolvedHarnesses(lookup));
      }));
  // Assigned after Table has built the field, so this masked form is the one that stays in effect.
  f.display = [](const settings::SettingValue& v) -> std::string {
    const auto* table = std::get_if<settings::TableValue>(&v);
    if (table == nullptr || table->Map<ProfileMap>() == nullptr) return "null";
    return MaskedProfiles(*table->Map<ProfileMap>());
  };
  return f;
}

}  // namespace quav::session

namespace quav::base::record_json {

void Codec<session::Profile>::Write(Out& out, const session::Profile& p) {
  out.w.BeginObject();
  if (!p.Settings.empty()) {
    out.Key("settings");
    session::WriteMembers(out, p.Settings);
  }
  if (!p.Auth.empty()) {
    out.Key("auth");
    session::WriteMembers(out, p.Auth);
  }
  // Tests for an empty string, not a blank one, so a whitespace config is written although
  // Profile::Empty ignores it.
  if (!p.Config.empty()) {
    out.Key("config");
    out.String(p.Config);
  }
  if (!p.Env.empty()) {
    out.Key("env");
    Codec<std::map<std::string, std::string>>::Write(out, p.Env);
  }
  out.w.EndObject();
}

void Codec<session::Profile>::Read(In& in, session::Profile& p, std::string_view path) {
  json::Token t = in.r.Next();
  // A null accepted here leaves p as the caller passed it, unlike a null under settings or auth,
  // which clears that map.
  if (internal::NullLeaves(in, t, path, kWant)) return;
  if (t != json::Token::kBeginObject) internal::Mismatch(in, path, kWant, t);
  static constexpr std::string_view kNames[] = {"settings", "auth", "config", "env"};
  while (in.r.Next() != json::Token::kEndObject) {
    std::string key = in.r.Str();
    std::string_view name;
    for (std::string_view n : kNames) {
      if (n == key) name = n;
    }
    // Folding is tried only after an exact match fails and only when the options allow it. Either
    // way name points into kNames, so the comparisons below see the canonical spelling.
    if (name.empty() && in.opts.fold_names) {
      for (std::string_view n : kNames) {
        if (internal::FoldEqual(n, key)) name = n;
      }
    }
    if (name.empty()) internal::UnknownField(key);
    std::string at = internal::MemberPath(path, name);
    if (name == "settings") {
      session::ReadMembers(in, p.Settings, at);
    } else if (name == "auth") {
      session::ReadMembers(in, p.Auth, at);
    } else if (name == "config") {
      // Taken raw because a text and an object are both accepted; ConfigOf tells them apart. A
      // repeated config replaces the earlier one.
      p.Config = session::ConfigOf(session::internal::RawValue(in.r));
    } else {
      Codec<std::map<std::string, std::string>>::Read(in, p.Env, at);
    }
  }
}

}  // namespace quav::base::record_json
