// The program entry's share of the command line: the run's cancellation by SIGINT and SIGTERM,
// the command-line environment assembled from the process (terminal facts, language, session,
// the secret reader) and `run`, which hands one command line to the dispatcher.
//
// The interrupts reach the run through a self-pipe that the signal handler writes and the process's
// one watcher thread reads, which requests the live Interrupts' stop. The watcher is started by the
// first Interrupts and waits on its pipe until the process ends, when it is stopped and joined; a
// byte left by an earlier Interrupts carries that one's number and is dropped. A command line that
// printsOnly names waits on nothing: it keeps the signals' own actions and starts no thread. main
// also fixes the account-server client's user agent with the version and the variant, and takes the
// program's own path from /proc/self/exe.
#pragma once

#include <csignal>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/env.h"
#include "base/context.h"

namespace quav::session::launcher {
class Launcher;
}  // namespace quav::session::launcher

namespace quav::settings {
struct Module;
}  // namespace quav::settings

namespace quav::conf {
class Config;
using Modules = std::vector<std::shared_ptr<const settings::Module>>;
}  // namespace quav::conf

namespace quav::cmd {

// An environment variable's value and whether it is set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// While it lives, SIGINT and SIGTERM cancel its context instead of ending the process, also when
// SIGINT was inherited as ignored; the dispositions before it are put back when it goes. One at a
// time in a process; the first one starts the process's watcher thread, which stays until the
// process ends.
class Interrupts {
 public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  base::Context context() const { return base::Context(stop_.get_token()); }

 private:
  std::stop_source stop_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// Whether the command line only prints from the program's constant tables: `version` or `help`,
// once, with nothing beside it but the global switches (--json, --dry-run, --yes, --help, -h).
// Anything else, an unknown or misspelt word included, may wait on something and answers false.
bool printsOnly(const std::vector<std::string>& args);

// Whether the descriptor is a terminal: the terminal-mode query of it succeeds.
bool isTTY(int fd);

struct termSizeResult {
  int width = 0;
  int height = 0;
  bool ok = false;  // the size query succeeded and both sizes are above zero
};
// The size of the terminal behind standard output; a size it gives in part is kept, ok false.
termSizeResult termSize();

// The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty; empty when none is.
std::string langFrom(const EnvLookup& lookup);
// QUAV_SESSION exactly; empty when unset.
std::string sessionFrom(const EnvLookup& lookup);

// Writes the prompt to err, reads one line from the terminal (or whatever) behind fd with echo
// off, and writes a line end to err however the read ended; the terminal's mode is put back on
// every way out. Throws the context's failure when it ends first, and base::Error when the input
// ends before a line or holds more than a secret can be.
std::string readSecret(int fd, std::ostream& err, const std::string& prompt,
                       const base::Context& ctx);

// The settings modules of this build, in the order every configuration load takes them.
conf::Modules settingsModules();
// The configuration flag names of those modules, sorted: a constant table, so that a command
// line does not declare every module to read its flags (a test keeps it equal to
// conf::Flags(settingsModules())).
const std::vector<std::string>& confFlags();
// The configuration as the command line's configuration flags and the lookup say.
std::shared_ptr<conf::Config> loadConfig(const cli::Global& global, const EnvLookup& lookup);

// The command-line environment of this process. The streams must outlive it; standard input's
// descriptor 0 is where secrets are read and what a host started by a UI watches. args are the
// command line (what a host that leaves to start again is given); the launcher, when given, is
// the one a host composed in this process uses.
cli::Env buildEnv(const base::Context& ctx, std::istream& in, std::ostream& out, std::ostream& err,
                  const EnvLookup& lookup, const std::string& start_path,
                  const std::vector<std::string>& args = {},
                  session::launcher::Launcher* launcher = nullptr);

// Runs one command line (the arguments after the program's name) and answers its exit code. The
// launcher, when given, is the one a host composed in this process uses; an empty start path
// means that no host can be started in the background.
int run(const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
        std::ostream& out, std::ostream& err, const EnvLookup& lookup,
        session::launcher::Launcher* launcher, const std::string& start_path);

// "v0.0.100+" and the build's commit.
const std::string& versionText();

// The build variant: this build has no desktop app or workbench of its own.
inline constexpr std::string_view kVariant = "headless";

}  // namespace quav::cmd
