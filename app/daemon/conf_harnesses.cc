/*
 * Turns the harness and profile tables of the session settings into what a run needs: a program
 * that can start, a default harness, and a profile with its settings file. HarnessesOf fills a
 * ConfHarnesses whose rows stay as read at start, while the default and the profiles are read
 * live. Program and List probe the search path and script interpreters through CannotStart on
 * every call. ProfileLookup goes from an agent to a profile name and hands it to the function
 * ProfileNamed built, which finds the live profile and passes it to Resolve; that may write a file
 * under the owner's folder.
 */
#include "app/daemon/conf_harnesses.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/conf/conf.h"
#include "app/internal/platform/process.h"
#include "app/module/session/settings.h"
#include "app/port/agent.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "server/pkg/settings/settings.h"
#include "server/pkg/settings/table.h"

namespace quav::daemon {
namespace {

namespace harness = session::harness;

// Whether something other than a folder is at the path (links followed).
bool FileAt(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// An unset variable and an empty one both come back as "". The null test is needed because a
// std::string must not be built from a null pointer.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The profile table a setting value holds; none for another value or the table none.
std::optional<session::ProfileTable> ProfilesIn(const settings::SettingValue& v) {
  const auto* table = std::get_if<settings::TableValue>(&v);
  if (table == nullptr) return std::nullopt;
  const session::ProfileTable* map = table->Map<session::ProfileMap>();
  if (map == nullptr) return std::nullopt;
  // Returned as a copy, so the result does not depend on how long v lives; LiveProfiles passes in
  // a value it has just read.
  return *map;
}

// A profile of the live table; none when the table or the profile is not there.
std::optional<session::Profile> Find(
    const std::function<std::optional<session::ProfileTable>()>& live, const std::string& harness,
    const std::string& profile) {
  // The table is read once and both lookups use that reading, so an edit in between cannot mix two
  // versions.
  std::optional<session::ProfileTable> table = live();
  if (!table) return std::nullopt;
  auto h = table->find(harness);
  if (h == table->end()) return std::nullopt;
  auto p = h->second.find(profile);
  if (p == h->second.end()) return std::nullopt;
  return p->second;
}

// One profile resolved for a run: the codex overlay when it has auth or a config, the settings
// file when it has settings.
harness::Profile Resolve(const session::Profile& p, const std::string& harness_name,
                         const std::string& profile_name, const std::string& adapter,
                         const std::string& owner_dir, const ClaudeSettingsFunc& claude_settings) {
  harness::Profile run;
  run.Name = profile_name;
  run.Env = p.Env;
  // A config of nothing but white space counts as none. Without auth or a config, run.Config stays
  // empty and run.Env stays the profile's own environment.
  if (!p.Auth.empty() || !base::TrimUnicodeSpace(p.Config).empty()) {
    session::Overlay overlay;
    try {
      overlay = p.CodexOverlay(profile_name);
    } catch (const std::exception& e) {
      // The error is thrown again with the profile and harness named, since the overlay is given
      // the profile name alone.
      throw base::Error(
          fmt::format("profile {} of harness {}: {}", profile_name, harness_name, e.what()));
    }
    run.Config = std::move(overlay.Overrides);
    // The overlay's environment replaces the one copied from the profile above; nothing is merged
    // here.
    run.Env = std::move(overlay.Env);
  }
  harness::JSONValues settings = p.Settings;
  // The hook gets the profile's own environment, not the overlay's. It runs before the emptiness
  // test, so settings it adds to a profile that had none still get a file, and a result it leaves
  // empty writes none.
  if (adapter == "claude" && claude_settings) settings = claude_settings(settings, p.Env);
  if (!settings.empty()) {
    run.SettingsPath = WriteProfileSettings(owner_dir, harness_name, profile_name, settings);
  }
  return run;
}

// The adapter of a row of the start-time table; empty for a name without one.
std::string AdapterOf(const session::HarnessTable& table, const std::string& name) {
  auto it = table.find(name);
  return it == table.end() ? std::string() : it->second.Adapter;
}

// Throws unless the raw text is exactly one JSON value.
void CheckJSON(std::string_view raw) {
  base::json::Reader r(raw);
  if (r.Peek() == base::json::Token::kEnd) throw base::Error("unexpected end of JSON input");
  r.SkipValue();
  r.Next();  // kEnd, or the reader's failure for what follows the value
}

}  // namespace

// ---- the table ----

std::string ConfHarnesses::Look(const std::string& name) const {
  // An injected LookPath takes over completely; otherwise PATH is read from the process
  // environment at each call.
  if (LookPath) return LookPath(name);
  return DefaultLookPath(name, EnvOr("PATH"));
}

// Checks in two steps: the word must resolve to a program, and if that program is a script, its
// interpreter must be there too. A failure is told in Reason, not thrown, and a success leaves
// Reason empty. When only the interpreter is lacking, Path still holds the script that was found.
Found ConfHarnesses::CannotStart(const std::string& word, const harness::StringMap& env) const {
  Found f;
  try {
    f.Path = Look(word);
  } catch (const std::exception&) {
    f.Path.clear();
    f.Reason = base::IsAbsPath(word) ? word + " does not exist or is not executable"
                                     : word + " is not found on the search path";
    return f;
  }
  session::Shebang sb = session::Interpreter(f.Path);
  if (sb.Interpreter.empty()) return f;
  // A word that is already the path is shown once; a bare name is shown with its place, such as
  // "claude (/usr/bin/claude)".
  const std::string program = word == f.Path ? word : fmt::format("{} ({})", word, f.Path);
  const std::string base_name = base::BasePath(sb.Interpreter);
  const std::string software = base_name == "node" ? "Node.js" : base_name;
  if (base::IsAbsPath(sb.Interpreter)) {
    if (FileAt(sb.Interpreter)) return f;
    f.Reason = fmt::format(
        "{} starts with \"{}\", and {} does not exist or is not executable: install {}, or name a "
        "program that needs none in session.harnesses",
        program, sb.Line, sb.Interpreter, software);
    return f;
  }
  // An interpreter without an absolute path is searched for in the row's own PATH when the row
  // sets one, even an empty one. Only a row without PATH falls back to Look.
  bool found = false;
  if (auto path = env.find("PATH"); path != env.end()) {
    std::string_view list = path->second;
    while (!found) {
      // With "/a::/b" the passes give "/a", "" and "/b"; the empty entry is skipped. The last
      // entry has no colon, so substr takes all that is left and the loop ends after testing it.
      size_t colon = list.find(':');
      std::string_view dir = list.substr(0, colon);
      if (!dir.empty() && FileAt(base::JoinPath(dir, sb.Interpreter))) found = true;
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  } else {
    try {
      Look(sb.Interpreter);
      found = true;
    } catch (const std::exception&) {
    }
  }
  if (found) return f;
  f.Reason = fmt::format(
      "{} starts with \"{}\", and {} is not found on the search path: install {}, or name a "
      "program that needs no {} in session.harnesses",
      program, sb.Line, sb.Interpreter, software, sb.Interpreter);
  return f;
}

// The adapter's usual install places are tried only when the command is the bare adapter name; a
// command that names anything else is never swapped for another program. If no place works either,
// the first result is returned, so the reason speaks of the configured word.
Found ConfHarnesses::Program(const session::Harness& row) const {
  const std::string word = row.Command.empty() ? std::string() : row.Command.front();
  Found first = CannotStart(word, row.Env);
  if (first.CanStart() || word != row.Adapter) return first;
  std::vector<std::string> apps =
      Apps ? Apps(row.Adapter) : PlatformApps(row.Adapter, EnvOr("HOME"));
  for (const std::string& app : apps) {
    Found f = CannotStart(app, row.Env);
    if (f.CanStart()) return f;
  }
  return first;
}

// An unknown harness gives "". One that cannot start gives its configured command word, so the
// caller still has a name to show or try.
std::string ConfHarnesses::Program(std::string_view name) const {
  auto it = Harnesses.find(std::string(name));
  if (it == Harnesses.end()) return "";
  Found f = Program(it->second);
  if (f.CanStart()) return f.Path;
  return it->second.Command.empty() ? std::string() : it->second.Command.front();
}

// The live default counts only if it names a row of the table read at start. If "b" is set live
// but the table holds just "a", DefaultHarness is returned, and that value is not checked here.
std::string ConfHarnesses::Default() {
  if (LiveDefault) {
    std::string live = LiveDefault();
    if (!live.empty() && Harnesses.count(live) != 0) return live;
  }
  return DefaultHarness;
}

std::vector<harness::Info> ConfHarnesses::List(const base::Context&) {
  // A live reader that answers none leaves the profiles out; the start-time Profiles stand in only
  // when there is no reader at all.
  std::optional<session::ProfileTable> live;
  if (LiveProfiles) {
    live = LiveProfiles();
  } else {
    live = Profiles;
  }
  std::vector<harness::Info> out;
  out.reserve(Harnesses.size());
  for (const auto& [name, row] : Harnesses) {  // a std::map: in byte order
    harness::Info info;
    info.Name = name;
    info.Adapter = row.Adapter;
    Found f = Program(row);
    info.Available = f.CanStart();
    info.Reason = f.Reason;
    if (f.CanStart()) {
      info.Program = f.Path;
    } else if (!row.Command.empty()) {
      info.Program = row.Command.front();
    }
    if (row.Command.size() > 1) info.Args.assign(row.Command.begin() + 1, row.Command.end());
    info.Env = row.Env;
    if (live) {
      if (auto ps = live->find(name); ps != live->end()) {
        for (const auto& [profile, p] : ps->second) info.Profiles.push_back(profile);  // sorted
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::string DefaultLookPath(const std::string& name, std::string_view path_env) {
  // A name with a slash is taken as a path and never searched for. It must be something other than
  // a folder with at least one execute bit set, and it is returned unchanged, which lets
  // CannotStart see that word and path are equal.
  if (name.find('/') != std::string::npos) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 || S_ISDIR(st.st_mode) ||
        (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
      throw base::Error(
          fmt::format("{}: does not exist or is not an executable file", base::Quote(name)));
    }
    return name;
  }
  return platform::LookPath(name, path_env);
}

std::vector<std::string> PlatformApps(std::string_view adapter, std::string_view home) {
  // Without a home there is no place to name, and an adapter holding a slash could lead out of
  // .local/bin. For "claude" and "/home/u" the answer is "/home/u/.local/bin/claude"; whether it
  // exists is left to CannotStart.
  if (adapter.empty() || home.empty() || adapter.find('/') != std::string_view::npos) return {};
  return {base::JoinPath({home, ".local/bin", adapter})};
}

// ---- from the configuration ----

std::function<std::optional<session::ProfileTable>()> LiveProfiles(conf::Config& cfg) {
  conf::LiveReader read = cfg.Live(*session::Settings(), "profiles");
  return [read]() { return ProfilesIn(read().V); };
}

ConfHarnesses HarnessesOf(conf::Config& cfg) {
  const settings::Module& m = *session::Settings();
  ConfHarnesses t;
  t.Harnesses = settings::TableOf<session::Harness>(cfg.Resolved(), m, "harnesses");
  t.Profiles = settings::TableOf<session::ProfileMap>(cfg.Resolved(), m, "profiles");
  t.LiveProfiles = LiveProfiles(cfg);
  conf::LiveReader live_default = cfg.Live(m, "default_harness");
  // What the folder says as the host starts: the default while the live one names a harness
  // of a table edited since, which waits for a restart.
  t.DefaultHarness = live_default().Text();
  t.LiveDefault = [live_default] { return live_default().Text(); };
  return t;
}

NamedProfileFunc ProfileNamed(conf::Config& cfg, std::string owner_dir,
                              ClaudeSettingsFunc claude_settings) {
  // Profiles are read again at each call of the returned function, while the harness rows, and so
  // the adapters, are a copy taken now. An edited profile applies to the next run; a changed
  // adapter does not.
  auto live = LiveProfiles(cfg);
  session::HarnessTable harnesses =
      settings::TableOf<session::Harness>(cfg.Resolved(), *session::Settings(), "harnesses");
  return [live = std::move(live), harnesses = std::move(harnesses), dir = std::move(owner_dir),
          claude = std::move(claude_settings)](
             const std::string& harness_name,
             const std::string& profile_name) -> std::optional<harness::Profile> {
    std::optional<session::Profile> p = Find(live, harness_name, profile_name);
    if (!p) return std::nullopt;
    return Resolve(*p, harness_name, profile_name, AdapterOf(harnesses, harness_name), dir, claude);
  };
}

AgentProfileLookupFunc ProfileLookup(conf::Config& cfg, std::string owner_dir,
                                     port::AgentProfiles* agents,
                                     ClaudeSettingsFunc claude_settings) {
  // Without agents the returned function is empty, so callers must test it before calling.
  // Otherwise the pointer is captured as it is, and agents must outlive the function.
  if (agents == nullptr) return {};
  NamedProfileFunc named = ProfileNamed(cfg, std::move(owner_dir), std::move(claude_settings));
  return [named = std::move(named), agents](
             const std::string& agent,
             const std::string& harness_name) -> std::optional<harness::Profile> {
    if (agent.empty()) return std::nullopt;
    std::optional<std::string> profile = agents->Profile(agent);
    if (!profile || profile->empty()) return std::nullopt;
    std::optional<harness::Profile> p = named(harness_name, *profile);
    if (p) return p;
    // An agent without a profile runs with none, but one whose named profile is missing for this
    // harness fails, rather than running silently without the environment and settings it asked
    // for.
    throw base::Error(
        fmt::format("this device keeps no profile {} for harness {} (session.profiles.{}.{})",
                    base::Quote(*profile), harness_name, harness_name, *profile));
  };
}

std::string WriteProfileSettings(const std::string& owner_dir, const std::string& harness_name,
                                 const std::string& profile_name,
                                 const harness::JSONValues& settings) {
  // The names become a file name: only names the settings accept, which hold no "/".
  if (!session::IsHarnessName(harness_name) || !session::IsProfileName(profile_name)) {
    throw base::Error(fmt::format("profile {} of harness {}: not a profile of session.profiles",
                                  base::Quote(profile_name), base::Quote(harness_name)));
  }
  std::string text;
  base::json::Writer w(text);
  w.BeginObject();
  for (const auto& [key, raw] : settings) {
    try {
      // Raw text is pasted into the object as it stands, so it has to be a single value: under key
      // "a", the text 1,"b":2 would otherwise add a second key. All values are checked before the
      // disk is touched.
      CheckJSON(raw);
    } catch (const std::exception& e) {
      throw base::Error(fmt::format("profile {} of harness {}: its settings are not JSON: {}",
                                    profile_name, harness_name, e.what()));
    }
    w.Key(key);
    w.Raw(raw);
  }
  w.EndObject();
  const std::string dir = base::JoinPath(owner_dir, "profiles");
  // Folder and file are open to the owner alone, as profile settings may hold credentials.
  base::MakeDirs(dir, 0700);
  const std::string path =
      base::JoinPath(dir, fmt::format("{}.{}.settings.json", harness_name, profile_name));
  // The same harness and profile give the same path, so a later run replaces the file; the atomic
  // write keeps a reader from seeing half of it.
  base::WriteFileAtomic(path, text, 0600);
  return path;
}

}  // namespace quav::daemon
