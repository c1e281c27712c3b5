// The serve role: `quav serve` makes this process the resident host of the device. It composes
// the host, waits for a store another process holds when a UI started it or it has a grace,
// serves it on the socket until it leaves and then, when it left to restart or to switch owners,
// starts it again in the background.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/ui/cli/env.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/signal.h"

namespace quav::conf {
class Config;
}  // namespace quav::conf
namespace quav::daemon {
class GracefulEndRanOut;
}  // namespace quav::daemon

namespace quav::cmd {

class Hosts;

// Why the host left, as the leaving steps act on it: at most one of the first three is set.
struct leaveMarks {
  bool restart = false;      // it was asked to start again
  bool ownerSwitch = false;  // it left to run another owner's store
  bool update = false;       // it left to run a newer release
  bool installed = false;    // a prepared release was switched in as it left
};

// What a host started again is given.
struct relaunchSpec {
  std::string StartPath;  // empty: there is nothing to start it from
  std::string Version;
  std::string Root;               // the default install root
  std::vector<std::string> Args;  // this process's own command line, secrets taken out
  std::vector<std::string> Env;   // the secrets, as environment entries
  std::string Log;                // daemon.log in the data folder
  std::string Socket;             // where it serves
};

// Starts the host again as the marks say, writing on err where it went, what it did not do or
// what failed.
// Answers 0, or 7 when starting it again failed: a host that should run again and does not is a
// failure of the command.
int relaunchOnLeave(const leaveMarks& marks, const relaunchSpec& spec, std::ostream& err);

// Reads a descriptor to its end (end of input or a failure) on a task of its own and then fires
// its signal; what it reads is dropped. The task ends when it fires or when the watch goes.
class stdinWatch {
 public:
  explicit stdinWatch(int fd);
  ~stdinWatch();
  stdinWatch(const stdinWatch&) = delete;
  stdinWatch& operator=(const stdinWatch&) = delete;

  std::shared_ptr<const base::Signal> signal() const { return signal_; }

 private:
  std::shared_ptr<base::Signal> signal_ = std::make_shared<base::Signal>();
  base::Fd wake_read_;   // readable once the watch goes
  base::Fd wake_write_;  // written once, by the stop callback
  std::jthread reader_;  // reads fd until its end, then notifies signal_
};

// The watch of fd when it is a pipe (the UI that started this host waits on its other end);
// none otherwise.
std::unique_ptr<stdinWatch> uiStopsWaiting(int fd);

// What the role takes from the run beside its ways to a host.
struct serveRun {
  std::vector<std::string> Args;  // this process's own arguments, for a start again
  int Stdin = 0;                  // the descriptor the starting UI waits on
  // The pause between looks at a store another process holds.
  base::Duration Tick = 100 * base::kMillisecond;
};

// Whether a host answers on host.socket: a lease taken and given back at once.
bool hostAnswers(const Hosts& hosts, const conf::Config& cfg);

// The line that says the servers' graceful end ran out, with what it was still answering.
std::string sayRanOut(const daemon::GracefulEndRanOut& e);

// This program as a person runs it from the terminal it was started in: `quav` and `quav serve`
// where the search path (PATH of lookup) finds this program, self, by that name; else its path,
// from the working folder when it lies beneath it, and for the serve role that path and "serve",
// or "make run" where make runs a build beneath the working folder (MAKELEVEL set).
struct ownCommands {
  std::string program;
  std::string serve;
};
ownCommands ownCommandsOf(
    const std::string& self,
    const std::function<std::optional<std::string>(std::string_view)>& lookup);

// Writes that a host already runs and how to stop it, with the commands as this terminal runs
// them where they are not `quav`; answers 7.
int sayHostRuns(std::ostream& err, base::Duration grace,
                const ownCommands& own = {"quav", "quav serve"});

// The role; answers the process's exit code. Everything it says goes to the run's Stderr.
int serveRole(Hosts& hosts, const serveRun& run, const cli::Global& global, base::Duration grace,
              bool started_by_ui);

}  // namespace quav::cmd
