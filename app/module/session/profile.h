// Harness profiles: named configurations kept per harness in session.profiles, laid over the
// harness program's own configuration for one agent's runs. The record, its JSON form, the check
// every writer of profiles runs, and the table setting's declaration.
//
// A profile may hold API keys (auth members, env values): its text form (String) and the table's
// display form (MaskedProfiles) mask them; only the stored and written JSON forms keep them.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "app/module/session/harness_table.h"
#include "app/module/session/overlay.h"  // IWYU pragma: export
#include "base/record_json.h"
#include "server/pkg/settings/settings.h"

namespace quav::session {

// Member name to the member's JSON text, numbers kept as written.
using JSONMembers = std::map<std::string, std::string>;

struct Profile {
  JSONMembers Settings;  // claude: its settings object
  JSONMembers Auth;      // codex: the content of its auth.json
  std::string Config;    // codex: the text of its config.toml
  std::map<std::string, std::string> Env;

  // Nothing to lay on: no settings, auth or env, and a blank config.
  bool Empty() const;

  // The codex overrides and environment of this profile under its name. Throws the overlay's
  // sentence.
  session::Overlay CodexOverlay(std::string_view name) const;

  // A text form for logs and debugging, with the values of auth members and env entries masked.
  std::string String() const;

  bool operator==(const Profile&) const = default;
};

// Also masked; so that a test failure or a stray log line never prints a key.
std::ostream& operator<<(std::ostream& os, const Profile& p);

// Profile name to profile.
using ProfileMap = std::map<std::string, Profile>;
// Harness name to its profiles: the value of session.profiles.
using ProfileTable = std::map<std::string, ProfileMap>;

// A profile from its JSON text (settings, auth, config and env only; config as a text or as an
// object written as TOML). Throws the reader's failure or the config sentence.
Profile DecodeProfile(std::string_view json);
// The JSON text, empty members left out, a config always as its text.
std::string EncodeProfile(const Profile& p);

// Whether the name is 1 to 64 letters, marks or digits of any script, '.', '_' or '-'.
bool IsProfileName(std::string_view name);

// The check every writer of profiles runs: the profile as one of the harness's (named
// `profile_name`), whose adapter is `adapter`. Throws the first failing sentence.
void CheckProfile(const Profile& p, std::string_view harness, std::string_view profile_name,
                  std::string_view adapter);

// The check of a whole profile table against the configured harnesses.
void CheckProfileTable(const ProfileTable& table, const HarnessTable& harnesses);

// The table with its keys kept and the values of auth members and env entries masked, as the
// setting is shown to a person.
std::string MaskedProfiles(const ProfileTable& table);

// The declaration of session.profiles, checked against the session.harnesses resolved before it.
settings::Field ProfilesField();

}  // namespace quav::session

namespace quav::base::record_json {

// A profile's JSON form: settings and auth as objects of any JSON members, config as a text (an
// object is read as the TOML it spells), env as an object of texts. Member names fold as the
// read options say; any other member is refused.
template <>
struct Codec<session::Profile> {
  static constexpr std::string_view kWant = "an object";
  static bool Empty(const session::Profile& p) { return p.Empty(); }
  static void Write(Out& out, const session::Profile& p);
  static void Read(In& in, session::Profile& p, std::string_view path);
};

}  // namespace quav::base::record_json
