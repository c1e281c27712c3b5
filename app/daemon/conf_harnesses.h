// The host's harness table from the session settings: which harness programs sessions can run on
// this device, which one is the default, where each program is found and, when one cannot
// start, the sentence that says why. Also the harness profiles resolved into what a run needs
// (the codex overlay, the claude settings file written into the owner's folder), the profile a
// hosted agent runs with, and the live profile table.
//
// Program lookups are never cached: a harness installed after the host started is found at its
// next start, and one removed is listed as unavailable at the next listing.
//
// A script's #! interpreter is looked for in the row's own PATH when it sets one, and ~/.local/bin
// is the one application install tried for a program named after its adapter. A profile's claude
// settings are written whole, 0600, to profiles/ (0700) of the owner's folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/harness_table.h"
#include "app/module/session/profile.h"

namespace quav::conf {
class Config;
}  // namespace quav::conf

namespace quav::port {
class AgentProfiles;
}  // namespace quav::port

namespace quav::daemon {

// Whether a program can start: the path it was found at (empty when it was not found), and
// the sentence that says why it cannot start (empty when it can).
struct Found {
  std::string Path;
  std::string Reason;
  bool CanStart() const { return Reason.empty(); }
  bool operator==(const Found&) const = default;
};

// The harness table, built once from the resolved settings and only read afterwards: used from
// any task without locks. Each live reader re-reads the configuration folder on the caller's
// task.
class ConfHarnesses final : public session::harness::Table {
 public:
  // Finds a program: its path, or a throw when it is not found (any failure will do). A name
  // holding "/" is only checked.
  using LookPathFunc = std::function<std::string(const std::string& name)>;
  // Further places where an application install of the harness of that adapter lives.
  using AppsFunc = std::function<std::vector<std::string>(const std::string& adapter)>;

  // session.harnesses as resolved at start.
  session::HarnessTable Harnesses;
  // session.profiles as resolved at start.
  session::ProfileTable Profiles;
  // The live session.profiles; none when the live value is not a profile table. Absent: the
  // start-time table.
  std::function<std::optional<session::ProfileTable>()> LiveProfiles;
  // session.default_harness as the folder said it at start.
  std::string DefaultHarness;
  // The live session.default_harness in its text form; absent: the start-time default.
  std::function<std::string()> LiveDefault;
  // Absent: the executable search on the host's PATH (DefaultLookPath).
  LookPathFunc LookPath;
  // Absent: PlatformApps with the host's HOME.
  AppsFunc Apps;

  // The default harness: the live default when it names a row of the start-time table, else
  // the start-time default.
  std::string Default() override;
  // Every row as an Info, sorted by name; never fails.
  std::vector<session::harness::Info> List(const base::Context& ctx) override;
  // The program to start for the harness of that name: the found path; the command's first
  // word when it cannot start (the launcher then says why); empty for a name without a row.
  std::string Program(std::string_view name) const;

  // The program of a row: its command's first word looked up, then, when that word is the
  // adapter's name, the application installs of that adapter. A program that cannot start
  // keeps the first word's sentence.
  Found Program(const session::Harness& row) const;
  // Whether a program word can start with the row's env: found by the search, and, for a
  // script, its #! interpreter found too (in the row's own PATH when the env sets one).
  Found CannotStart(const std::string& word, const session::harness::StringMap& env) const;

 private:
  std::string Look(const std::string& name) const;
};

// The executable search on a search path (folders separated by ":"): a name holding "/" must be
// an executable file other than a folder; any other name is looked for in each non-empty folder.
// Throws when nothing is found.
std::string DefaultLookPath(const std::string& name, std::string_view path_env);

// The candidate application installs of an adapter's program on this system, given the home
// folder: a Linux install that put the program in the user's ~/.local/bin, which the search path
// of a host started by the user's service manager often lacks. Empty without a home folder or an
// adapter name.
std::vector<std::string> PlatformApps(std::string_view adapter, std::string_view home);

// The table from the configuration's session settings, with its live readers; LookPath and Apps
// are left absent. The configuration must outlive it.
ConfHarnesses HarnessesOf(conf::Config& cfg);

// The live session.profiles of the configuration: none when the live value is not a profile
// table. The configuration must outlive the reader.
std::function<std::optional<session::ProfileTable>()> LiveProfiles(conf::Config& cfg);

// The claude adapter's settings for a profile's run (the profile's settings and env): what is
// written as its settings file.
using ClaudeSettingsFunc = std::function<session::harness::JSONValues(
    const session::harness::JSONValues& settings, const session::harness::StringMap& env)>;

// A named profile as a run gets it (harness name, profile name); none when the live table has no
// such profile. Throws "profile <p> of harness <h>: <cause>" when its codex overlay fails, and
// the write's failure when its settings file cannot be written.
using NamedProfileFunc = std::function<std::optional<session::harness::Profile>(
    const std::string& harness, const std::string& profile)>;

// The reader of named profiles over the live table, writing settings files into the owner's
// folder. A row of the start-time table whose adapter is "claude" has its profile's settings
// passed through claude_settings when one is given (as they are otherwise).
NamedProfileFunc ProfileNamed(conf::Config& cfg, std::string owner_dir,
                              ClaudeSettingsFunc claude_settings = {});

// An agent's profile for a harness (agent name, harness name); none for no agent, an unknown
// agent or one with no profile. Throws the agent module's failure, the profile's, or "this
// device keeps no profile "<p>" for harness <h> (session.profiles.<h>.<p>)" when the live
// table lacks the profile the agent names.
using AgentProfileLookupFunc = std::function<std::optional<session::harness::Profile>(
    const std::string& agent, const std::string& harness)>;

// The agent-profile reader over the agent module's, which outlives it; absent when that is.
AgentProfileLookupFunc ProfileLookup(conf::Config& cfg, std::string owner_dir,
                                     port::AgentProfiles* agents,
                                     ClaudeSettingsFunc claude_settings = {});

// Writes a profile's settings object (member name to its JSON text) as
// "<harness>.<profile>.settings.json" in the folder "profiles" of the owner's folder (made 0700
// when missing), whole and with mode 0600, replacing what was there; gives the file's path.
// Throws "profile <p> of harness <h>: its settings are not JSON: <cause>", a refusal of names
// that are not harness and profile names, or the file system's failure.
std::string WriteProfileSettings(const std::string& owner_dir, const std::string& harness,
                                 const std::string& profile,
                                 const session::harness::JSONValues& settings);

}  // namespace quav::daemon
