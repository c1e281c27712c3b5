// Reaching the resident host from a command line: the host of another device's workbench named
// with --host, a resident host that answers on the socket, one started in the background and
// waited for, or, when no start path is known, a host composed in this process for one command.
// The same composer builds the resident host of `quav serve`.
//
//   Hosts hosts(reaching);           // one per run
//   cli::Conn conn = hosts.Connect(global);
//   ... conn.Client->DoJSON(...) ...
//   conn.Release();
//
// A host composed here gets the harness table, the host's built-in adapters
// (daemon::BuiltinAdapters), the pipes launcher and pty shells unless a launcher is given, and the
// keepers when a start path is known. A host started in the background gets its secret settings
// through its environment under their QUAV_ variables, never on its command line.
#pragma once

#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/cmd/quav/entry.h"
#include "app/daemon/join.h"
#include "app/ui/cli/env.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quav::daemon {
class Host;
}  // namespace quav::daemon

namespace quav::cmd {

// A host cannot be composed because another process holds its store. Its cause is the store's
// held-writer failure (store::ErrHeld), found by identity through it.
class storeBusy : public base::Error {
 public:
  storeBusy(std::string dir, std::exception_ptr cause);
  // The data folder (host.data_dir).
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// A host assembled in this process and what it runs on (its harness table, launcher and terminal
// shells), which live as long as it does. Close ends the host first, then what it ran on.
class ComposedHost {
 public:
  struct Parts;
  explicit ComposedHost(std::unique_ptr<Parts> parts);
  ~ComposedHost();
  ComposedHost(const ComposedHost&) = delete;
  ComposedHost& operator=(const ComposedHost&) = delete;

  daemon::Host& host() const;
  // Closes the host; a second call does nothing. Safe from any thread.
  void Close();

 private:
  std::mutex mu_;  // guards parts_ while Close runs
  std::unique_ptr<Parts> parts_;
  daemon::Host* host_;
};

// What composeHost gives: the configuration (none only when it could not be loaded), the host or
// the failure of loading or opening it (a held store as storeBusy).
struct composed {
  std::shared_ptr<conf::Config> config;
  std::shared_ptr<ComposedHost> host;
  std::exception_ptr error;
};

// The configuration flags as command-line arguments: "--" and the name, then the value, in the
// byte order of the names. None for an empty map.
std::vector<std::string> confArgs(const std::map<std::string, std::string>& flags);

// A command line for a host started in the background: its arguments, and the environment
// entries that carry what must not be read off its command line.
struct hostCommand {
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=VALUE
};

// The arguments after "serve" of a host started for a command: confArgs of the flags, "--grace"
// and the grace as a duration text, "--started-by-ui". A flag of a secret setting of the modules
// goes into the environment under the setting's variable instead.
hostCommand backgroundCommand(const std::map<std::string, std::string>& flags, base::Duration grace,
                              const conf::Modules& modules);

// A command line as given (`serve --x v --y=w ...`), with the flags of secret settings taken out
// of it and into environment entries: what a host started again is given.
hostCommand withoutSecrets(const std::vector<std::string>& args, const conf::Modules& modules);

// Where a managed install of this program lives by default: .quav/install in the home folder.
std::string defaultRoot(const conf::Config& cfg);

// What the functions that reach a host share within one run.
struct Reaching {
  base::Context Context;
  EnvLookup Lookup;
  // Where a background host is started from; empty: none can be started.
  std::string StartPath;
  // The launcher a composed host uses; none: the pipes launcher and terminal shells built here.
  session::launcher::Launcher* Launcher = nullptr;
  // Where notices for the person go (the waiting line, a release left for the next start).
  std::ostream* Stderr = nullptr;
  std::string Version;
  // The configuration of a command line; absent: loadConfig with Lookup.
  std::function<std::shared_ptr<conf::Config>(const cli::Global&)> Load;
  // The settings modules whose secret settings stay off a host's command line; empty:
  // settingsModules().
  conf::Modules Modules;
};

// The ways to a host of one run. Its workbench connection is made once, under a guard, and its
// outcome kept for every later call of the run.
class Hosts {
 public:
  explicit Hosts(Reaching reaching);
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  // A connection that makes sure a resident host runs, starting one in the background when a
  // start path is known; else joins one that answers, else composes one here for the command.
  // Throws the load's, Ensure's or the composer's failure (storeBusy for a held store).
  cli::Conn Connect(const cli::Global& global);
  // A connection to a host that already runs; cli::ErrNoHostRuns when none answers.
  cli::Conn Join(const cli::Global& global);
  // The run's one connection to the workbench at global.Host, or the failure of making it.
  cli::Conn workbenchConn(const cli::Global& global);
  // The resident host through daemon::Ensure; throws its failure.
  daemon::Joined ensureHost(const std::shared_ptr<conf::Config>& config, const cli::Global& global);
  // A host built in this process; never throws.
  composed composeHost(const cli::Global& global, bool resident);
  // The host that serves this configuration where it started, when a folder edit has since set
  // host.socket or host.data_dir for the next start: joined there. None when no such host
  // answers, or when this command takes either setting from a flag or a variable.
  std::optional<daemon::Joined> joinServed(const conf::Config& cfg) const;

  // The configuration of a command line, as every function here loads it.
  std::shared_ptr<conf::Config> load(const cli::Global& global) const;
  const Reaching& reaching() const { return r_; }
  const conf::Modules& modules() const;

 private:
  const Reaching r_;
  mutable std::once_flag modules_once_;
  mutable conf::Modules modules_;  // written once under modules_once_
  std::once_flag workbench_once_;
  // Written once under workbench_once_, only read after it.
  cli::Conn workbench_;
  std::exception_ptr workbench_error_;
};

}  // namespace quav::cmd
