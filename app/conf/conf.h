// The host's configuration: which configuration folder it reads, how that folder was chosen, and
// every setting of the given modules as resolved once at load from flags, environment variables,
// the folder's documents and the defaults. Edits (Set, Reset) write the folder and never change
// the values in use; live readers see the folder as it is at every call.
//
// Load chooses the folder (--config, QUAV_CONFIG or QEL_CONFIG, else ~/.quav), opens it with
// plydoc::Open (entrypoint, includes, env files, interpolation) and hands the effective tree,
// without retired settings, to settings::Resolve with the flags, the environment and an origin
// function built on Snapshot::Inspect. Set and Reset find where a value is authored (Inspect), plan
// one edit of that JSON document (Snapshot::Plan), resolve the candidate tree to refuse an edit
// that would break the configuration, and commit it under the folder's lock file (Plan::Commit:
// revisions and variables checked again, an atomic replace). Every document is read as a regular
// file bounded by plydoc::kMaxDocumentBytes.
//
// A live reader resolves the folder again only when it changed: the last resolution is kept with
// a plydoc::Watch over the stamps of the folder and of every file it read, and a read that finds
// them all as they were (files changed too recently to be judged by their stamps compared byte
// for byte) answers from it. The listing (List) and the folder's revision now (CurrentRevision)
// answer from the same resolution. A folder that cannot be read or resolved is read again at
// every call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "server/pkg/settings/settings.h"

namespace plydoc {
class Snapshot;
class Value;
class Watch;
}  // namespace plydoc

namespace quav::conf {

// The kinds of refusal of an edit; each refusal is a settings::Refusal of one of these kinds (or
// settings::ErrInvalidValue).
inline constexpr base::Sentinel ErrNoSuchSetting{"conf: no such setting"};
inline constexpr base::Sentinel ErrSetByFlagOrVariable{"conf: set by a flag or a variable"};
inline constexpr base::Sentinel ErrConfigurationChanged{"conf: the configuration changed"};
inline constexpr base::Sentinel ErrAuthoredElsewhere{
    "conf: authored in a document quav does not rewrite"};

using Modules = std::vector<std::shared_ptr<const settings::Module>>;

// What Load takes from outside.
struct Inputs {
  // The configuration flags given on the command line, by name without hyphens ("config" for
  // --config, and the settings' flag names such as "data-dir").
  std::map<std::string, std::string> Flags;
  // Reads one environment variable; empty means the process environment.
  settings::EnvFunc Env;
  // The system whose rules apply ("windows", "linux", ...); empty means this one.
  std::string GOOS;
  // The user's home folder; empty means the one the platform reports.
  std::string Home;
  // The wall clock by which the live readers judge whether a file's stamp can be trusted; none
  // means the system's.
  base::TimeSource* Clock = nullptr;
};

// One setting in a listing: the value in use and, when the setting waits for a restart and the
// folder now gives it another value, the value it would take. A setting that does not wait is in
// use as the folder says it now: the host reads it live (Live, ModuleSettings).
struct Entry {
  settings::Value Value;
  std::optional<settings::Value> Pending;
};

struct Listing {
  std::vector<Entry> Entries;
  std::string Revision;
  std::string Problem;  // why the folder cannot be read or resolved now; empty when it can
};

class Config;

// A live reader: the setting's value as the folder says it now.
using LiveReader = std::function<settings::Value()>;

class Config : public std::enable_shared_from_this<Config> {
 public:
  // Loads the configuration: chooses the folder, opens it and resolves the modules. Throws a
  // settings::Refusal (ErrInvalidValue) when the folder cannot be used, or the resolution's own
  // error.
  static std::shared_ptr<Config> Load(Modules modules, Inputs inputs);

  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& DirSource() const { return dir_source_; }
  const std::string& DirOrigin() const { return dir_origin_; }

  // Whether a settings module of that name was given to Load.
  bool Declares(std::string_view module) const;
  // The values resolved at load; they never change.
  const settings::Resolved& Resolved() const { return resolved_; }
  std::vector<settings::Value> All() const { return resolved_.All(); }
  std::optional<std::string> Env(std::string_view name) const { return resolved_.Env(name); }
  std::string Fact(std::string_view name) const { return resolved_.Fact(name); }
  // One setting's value resolved at load, each read noted (ReadAsLoaded).
  const settings::Value* Get(std::string_view module, std::string_view key) const;
  bool Bool(const settings::Module& m, std::string_view key) const;
  int64_t Int(const settings::Module& m, std::string_view key) const;
  const std::string& String(const settings::Module& m, std::string_view key) const;
  base::Duration Duration(const settings::Module& m, std::string_view key) const;
  // The full names of the settings read so far through Get and the typed reads above, sorted. A
  // host that keeps such a value runs with it until it restarts, so each of them a host reads
  // should be declared to wait for one; a command reads the folder afresh each time it runs.
  std::vector<std::string> ReadAsLoaded() const;

  // host.web_listen as loaded; empty when it is "off" (no web workbench).
  std::string WebListen() const;
  // The revision of the folder as opened at load: "empty" without a snapshot.
  std::string Revision() const;
  // The revision of the folder as it is now: "empty" without an entrypoint. Throws the refusal
  // of a folder that cannot be opened.
  std::string CurrentRevision() const;

  // The settings in use beside what the folder says now. Never fails.
  Listing List() const;
  // The declared field of a setting of this machine by its full name, or ErrNoSuchSetting.
  const settings::Field& Field(std::string_view name) const;
  // Writes one setting's value (command-line text) into the folder; answers the new revision.
  // `revision` is the one the caller last read (empty to skip the comparison).
  std::string Set(std::string_view name, std::string_view text, std::string_view revision);
  // Removes one setting's value from the folder; answers the new revision.
  std::string Reset(std::string_view name, std::string_view revision);

  // Readers of one setting as the folder says it at each call. Live falls back to the value
  // resolved at load when the folder cannot be read or resolved; LiveOrError's reader throws a
  // refusal worded for a person instead. Both stop the program for a setting not resolved at
  // load, and for one declared to wait for a restart, which the listing shows as pending while
  // the host runs with its value at load. The Config must outlive its readers (they hold it).
  LiveReader Live(const settings::Module& module, std::string_view key);
  LiveReader LiveOrError(const settings::Module& module, std::string_view key);

 private:
  struct Opened;  // a snapshot of the folder, or none
  struct Sources;

  Config() = default;

  struct Fresh;  // the last live resolution and the watch over what it read

  Opened OpenFolder() const;
  static plydoc::Watch WatchOf(const Opened& opened);
  Sources SourcesOf(const Opened& opened) const;
  settings::Resolved ResolveWith(const Sources& sources) const;
  // Makes fresh_ the folder as it is now: kept while its watch finds the folder unchanged, else
  // opened and resolved again. Throws what opening or resolving throws; `revision`, when given,
  // is set to the revision of a folder that opened. REQUIRES: fresh_mu_ held.
  void Refresh(std::string* revision) const;
  // The setting as the folder says it now (none when it is not resolved); throws what opening or
  // resolving the folder throws.
  std::optional<settings::Value> Current(std::string_view module, std::string_view key) const;
  std::string Write(const settings::Field& field, const std::optional<plydoc::Value>& value,
                    std::string_view revision);
  void Overridden(const settings::Field& field) const;
  const settings::Value& LiveStart(const settings::Module& module, std::string_view key) const;

  settings::Resolved resolved_;
  std::string dir_;
  std::string dir_source_;
  std::string dir_origin_;
  Modules mods_;
  Inputs in_;
  std::shared_ptr<const plydoc::Snapshot> snap_;

  mutable std::mutex read_mu_;
  mutable std::set<const settings::Field*> read_;  // guarded by read_mu_

  mutable std::mutex fresh_mu_;
  mutable std::unique_ptr<Fresh> fresh_;  // guarded by fresh_mu_; none while the folder fails
};

// The sorted names of the configuration flags (without hyphens) for these modules: "config" and
// the flag of every setting of this machine that is not a table.
std::vector<std::string> Flags(const Modules& modules);

// The tree without the settings that earlier versions accepted and that a configuration may still
// hold (copied only when something is removed); a retired module's object goes when nothing but
// retired keys is in it.
plydoc::Value WithoutRetiredSettings(const plydoc::Value& tree);

}  // namespace quav::conf
