// Finding or starting the resident host. Ensure joins a host that answers on the socket; when
// none does it starts one detached (`<exe> serve <args>`, in a session of its own, its output
// appended to a log), waits for it to answer and says, on failure, what it last wrote. Relaunch
// starts a host again without waiting, after the host left to restart, switch owners or update.
//
// The started host has exactly descriptors 0 to 2, standard input a pipe the starter holds, its
// output appended to daemon.log and extra environment entries beside the process's own (the secrets
// that stay off its command line); with OwnScope it runs in a user scope of systemd-run when that
// is on the PATH and a user manager runs. A host that never answered is killed; one that answered
// or was relaunched is reaped by a watch of this process's when it ends first, and runs on when
// this process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/daemon/join.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/record_json.h"

namespace quav::daemon {

// One managed install of the program, as the self-update side keeps it.
class Install {
 public:
  virtual ~Install() = default;
  // Makes the release prepared in the background the current version, when one is prepared;
  // throws when its folder is gone or the install's record cannot be saved.
  virtual void Switch() = 0;
};

// The install lookups a start needs.
class Installs {
 public:
  virtual ~Installs() = default;
  // The path of the install's current command when exe belongs to a managed install, else exe.
  virtual std::string Stable(const std::string& exe, const std::string& version,
                             const std::string& root) const = 0;
  // The install exe belongs to; throws when it belongs to none or its record cannot be read.
  virtual std::unique_ptr<Install> Find(const std::string& exe, const std::string& version,
                                        const std::string& root) const = 0;
};

// Until the self-update side is built the program belongs to no install.
const Installs& NoInstalls();

// The waits of Ensure, on the clock of its context.
struct EnsureTimes {
  base::Duration Tick = std::chrono::milliseconds(50);  // between joining tries
  base::Duration Notice = std::chrono::seconds(3);      // before the waiting notice
  base::Duration AfterExit = std::chrono::seconds(2);   // of polling after the host exited
  base::Duration Kill = std::chrono::seconds(2);        // after the limit, before the kill
  base::Duration DefaultWithin = std::chrono::seconds(120);
};

struct EnsureOptions {
  // The host's socket; its token file is this path and ".token".
  std::string Socket;
  // The program to start the host from.
  std::string Exe;
  // What follows "serve" on the started host's command line.
  std::vector<std::string> Args;
  // Receives the started host's standard output and standard error.
  std::string Log;
  // How long the new host may take to answer; 0 or less: DefaultWithin.
  base::Duration Within{};
  // Where the waiting and switch notices go; none: silence.
  std::function<void(std::string_view)> Out;
  std::string Version;
  // The default install root, to find the install Exe belongs to.
  std::string Root;
  // Switch the install to a prepared release before starting.
  bool SwitchPrepared = false;
  // NAME=VALUE entries the started host gets beside this process's environment (replacing any of
  // the same name): settings that must not show on its command line.
  std::vector<std::string> Env;
  // Start the host in a systemd user scope of its own (systemd-run --user --scope), so that the
  // end of the login session the caller runs in does not take it along; without systemd-run on
  // the started host's PATH or a user manager (XDG_RUNTIME_DIR/systemd/private) it starts as
  // without.
  bool OwnScope = false;
  // The install lookups; none: NoInstalls().
  const Installs* Lookups = nullptr;
  EnsureTimes Times;
};

// Where a resident host serves, kept in its configuration folder while it serves when it took
// both host.socket and host.data_dir from that folder or their defaults: a folder edit sets them
// for the next start, and the commands that read the edited folder meanwhile still find, stop
// or step aside for the host that runs.
struct ServedAt {
  int64_t pid = 0;
  std::string socket;
  std::string data_dir;
  static constexpr auto kJsonMembers =
      std::tuple{base::record_json::Member{"pid", &ServedAt::pid},
                 base::record_json::Member{"socket", &ServedAt::socket},
                 base::record_json::Member{"data_dir", &ServedAt::data_dir}};
};

// The record's file in the configuration folder; no configuration document reads it.
inline constexpr std::string_view kServedAtName = ".host-serving.json";

// Writes the record whole, owner-only, making the folder (0700) when it is missing. Throws the
// failure.
void KeepServedAt(const std::string& config_dir, const ServedAt& at);
// Removes the record while it is still this one (another host may have written its own since).
void DropServedAt(const std::string& config_dir, const ServedAt& at) noexcept;
// The record; none when there is none or it does not read as one (at most 64 KiB are read).
std::optional<ServedAt> ReadServedAt(const std::string& config_dir) noexcept;

// Joins the host on opts.Socket, or starts one and joins it once it answers. The started host's
// standard input is a pipe held until this returns. A host that answers but stays too busy to
// grant the lease is joined without one (Join), and no host is started beside it.
Joined Ensure(const base::Context& ctx, const EnsureOptions& opts);

// Starts `exe args...` detached with no standard input and its output appended to log, and
// returns its process id once it has started; nobody waits for it, and it is reaped when it ends.
// The log's folder is not made. env holds NAME=VALUE entries given beside this process's
// environment.
int Relaunch(const std::string& exe, const std::string& version, const std::string& root,
             const std::vector<std::string>& args, const std::string& log,
             const Installs* installs = nullptr, const std::vector<std::string>& env = {});

// The command that starts argv in a user scope of its own: systemd-run's path and its
// arguments before argv, found through the PATH and XDG_RUNTIME_DIR of env (NAME=VALUE
// entries); empty when systemd-run is not found or no user manager runs.
std::vector<std::string> ScopePrefix(const std::vector<std::string>& env);

// The binary a new host is started from: the install's stable command, after a switch to a
// prepared release when opts.SwitchPrepared is set.
std::string StartExe(const EnsureOptions& opts);
// Switches the install opts.Exe belongs to, to its prepared release (a failure is only noticed
// on opts.Out), then gives the stable command; opts.Exe when it belongs to no install.
std::string SwitchBeforeStart(const EnsureOptions& opts);

// The last line the log holds beyond offset, for a message: at most 1 MiB is read, a leading
// "quav: " dropped, a line over 500 bytes cut to 500 and "…"; "it wrote nothing" when there is
// none, "its log cannot be read" when it cannot be opened.
std::string LastLine(const std::string& path, int64_t offset);

}  // namespace quav::daemon
