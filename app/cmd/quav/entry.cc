// The program entry's share of the command line.
#include "app/cmd/quav/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/cmd/quav/connect.h"
#include "app/cmd/quav/install.h"
#include "app/cmd/quav/mcp.h"
#include "app/cmd/quav/release.h"
#include "app/cmd/quav/serve.h"
#include "app/cmd/quav/terminal.h"
#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/conf/update_settings.h"
#include "app/daemon/conf_harnesses.h"
#include "app/internal/store/settings.h"
#include "app/module/agent/settings.h"
#include "app/module/link/settings.h"
#include "app/module/plugin/settings.h"
#include "app/module/project/settings.h"
#include "app/module/records/settings.h"
#include "app/module/secretary/settings.h"
#include "app/module/session/harness/codex/codex.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/settings.h"
#include "app/module/speech/handler/handler.h"
#include "app/module/terminal/handler/handler.h"
#include "app/ui/cli/cli.h"
#include "app/ui/cli/hooks.h"
#include "base/error.h"
#include "base/file.h"
#include "base/wait.h"

namespace quav::cmd {
namespace {

// What the signal handler reaches: the write end of the watcher's pipe while an Interrupts
// lives (-1 otherwise), and the live one's number, the byte it writes.
volatile sig_atomic_t g_interrupt_fd = -1;
volatile sig_atomic_t g_interrupt_id = 0;

void OnInterrupt(int) {
  int saved = errno;
  int fd = g_interrupt_fd;
  if (fd >= 0) {
    char c = static_cast<char>(g_interrupt_id);
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  }
  errno = saved;
}

// The process's one watcher: a task that turns the handler's bytes into the live Interrupts'
// stop being requested. It is started by the first Interrupts and waits on its pipe until the
// process ends, when it is stopped and joined: the next Interrupts of the process finds it
// running, and a short command pays for its start and end once.
class Watcher {
 public:
  Watcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw base::ErrnoError("pipe", errno);
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
    // A handler never blocks on a full pipe: one byte waiting is as good as many.
    ::fcntl(write_.get(), F_SETFL, O_NONBLOCK);
    task_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  int write_fd() const { return write_.get(); }

  // The stop that a byte of that number requests; none: such bytes are dropped.
  void Aim(unsigned char id, std::optional<std::stop_source> target) {
    std::lock_guard lock(mu_);
    id_ = id;
    target_ = std::move(target);
  }

 private:
  void Loop(const std::stop_token& stop) {
    const base::Context ctx(stop);
    for (;;) {
      if (base::AwaitFd(read_.get(), POLLIN, ctx) != 0) return;
      char c;
      ssize_t n = ::read(read_.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      if (target_ && static_cast<unsigned char>(c) == id_) target_->request_stop();
    }
  }

  base::Fd read_;
  base::Fd write_;
  std::mutex mu_;  // guards id_ and target_
  // The live Interrupts' number and stop; a byte of an earlier one, still in the pipe when it
  // went, finds another number and is dropped.
  unsigned char id_ = 0;
  std::optional<std::stop_source> target_;
  std::jthread task_;  // last: its loop uses the members above
};

Watcher& TheWatcher() {
  static Watcher w;
  return w;
}

// A secret longer than this is no secret typed at a prompt.
constexpr size_t kSecretMax = 64 * 1024;

// The configuration flag names of settingsModules(), sorted.
const char* const kConfFlags[] = {
#include "app/cmd/quav/conf_flags.inc"
};

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Interrupts::Interrupts() {
  Watcher& w = TheWatcher();
  // One at a time in a process: the number is the previous one's and one.
  const unsigned char id = static_cast<unsigned char>(g_interrupt_id + 1);
  w.Aim(id, stop_);
  g_interrupt_id = id;
  g_interrupt_fd = w.write_fd();
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  // Restarted calls: the work a signal ends watches the context, not EINTR.
  sa.sa_flags = SA_RESTART;
  // Installed whatever the disposition before, an inherited SIG_IGN included.
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
}

Interrupts::~Interrupts() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  g_interrupt_fd = -1;
  TheWatcher().Aim(static_cast<unsigned char>(g_interrupt_id), std::nullopt);
}

bool printsOnly(const std::vector<std::string>& args) {
  static constexpr std::string_view kSwitches[] = {"--json", "--dry-run", "--yes", "--help", "-h"};
  int commands = 0;
  for (const std::string& a : args) {
    if (std::find(std::begin(kSwitches), std::end(kSwitches), a) != std::end(kSwitches)) continue;
    if (a != "version" && a != "help") return false;
    ++commands;
  }
  return commands == 1;
}

bool isTTY(int fd) {
  struct termios t;
  return ::tcgetattr(fd, &t) == 0;
}

termSizeResult termSize() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row, ws.ws_col > 0 && ws.ws_row > 0};
}

std::string langFrom(const EnvLookup& lookup) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> v = lookup(name);
    if (v && !v->empty()) return *v;
  }
  return "";
}

std::string sessionFrom(const EnvLookup& lookup) { return lookup("QUAV_SESSION").value_or(""); }

std::string readSecret(int fd, std::ostream& err, const std::string& prompt,
                       const base::Context& ctx) {
  // Echo goes off before the prompt shows, so that nothing typed after the prompt is shown.
  struct termios before {};
  bool tty = ::tcgetattr(fd, &before) == 0;
  struct Restore {
    int fd;
    bool tty;
    const struct termios& before;
    ~Restore() {
      if (tty) ::tcsetattr(fd, TCSANOW, &before);
    }
  } restore{fd, tty, before};
  if (tty) {
    struct termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) throw base::ErrnoError("turn echo off", errno);
  }
  err << prompt << std::flush;
  // The line end is written however the read ends.
  struct LineEnd {
    std::ostream& err;
    ~LineEnd() { err << '\n' << std::flush; }
  } line_end{err};

  // The context's end wakes the wait for input through a pipe of its own.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw base::ErrnoError("pipe", errno);
  base::Fd wake_read(wake[0]);
  base::Fd wake_write(wake[1]);
  struct Wake {
    int fd;
    void operator()() const {
      char c = 'x';
      [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
    }
  };
  std::stop_callback<Wake> on_stop(ctx.stop(), Wake{wake_write.get()});

  std::string line;
  for (;;) {
    if (ctx.Done()) throw base::ContextError(ctx);
    int timeout = -1;
    if (std::optional<base::Duration> left = ctx.Remaining()) {
      timeout = static_cast<int>(std::min<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1, 1 << 30));
    }
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::ErrnoError("read secret", errno);
    }
    if (fds[1].revents != 0) throw base::ContextError(ctx);
    if (fds[0].revents == 0) continue;
    // One byte at a time, so that nothing after the line is taken from a pipe.
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw base::ErrnoError("read secret", errno);
    }
    if (got == 0) {
      if (line.empty()) throw base::Error("read secret: the input ended before a line");
      break;
    }
    if (c == '\n') break;
    if (line.size() >= kSecretMax) throw base::Error("read secret: the line is too long");
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

conf::Modules settingsModules() {
  return {conf::Host(),
          conf::Harness(),
          store::Settings(),
          agent::Settings(),
          link::Settings(),
          session::Settings(),
          records::Settings(),
          project::Settings(),
          secretary::Settings(),
          session::launcher::pipes::Settings(),
          session::harness::codex::Settings(),
          terminal::handler::DeclareSettings(),
          speech::handler::DeclareSettings(),
          plugin::Settings(),
          conf::Update()};
}

const std::vector<std::string>& confFlags() {
  static const std::vector<std::string> names(std::begin(kConfFlags), std::end(kConfFlags));
  return names;
}

std::shared_ptr<conf::Config> loadConfig(const cli::Global& global, const EnvLookup& lookup) {
  conf::Inputs in;
  in.Flags = global.ConfFlags;
  in.Env = [lookup](std::string_view name) { return lookup(name); };
  return conf::Config::Load(settingsModules(), std::move(in));
}

cli::Env buildEnv(const base::Context& ctx, std::istream& in, std::ostream& out, std::ostream& err,
                  const EnvLookup& lookup, const std::string& start_path,
                  const std::vector<std::string>& args, session::launcher::Launcher* launcher) {
  cli::Env env;
  // From the constant table itself: confFlags() would keep a second copy for the whole run.
  env.ConfFlags.assign(std::begin(kConfFlags), std::end(kConfFlags));
  env.Stdout = &out;
  env.Stderr = &err;
  env.Stdin = &in;
  env.StdoutTTY = isTTY(STDOUT_FILENO);
  env.StdinTTY = isTTY(STDIN_FILENO);
  // A terminal that gives its width but no height still has lines of that width.
  if (env.StdoutTTY) env.Columns = termSize().width;
  env.Version = versionText();
  env.Variant = std::string(kVariant);
  env.Lang = langFrom(lookup);
  env.Session = sessionFrom(lookup);
  env.Context = ctx;
  env.Terminal = terminalEntry(ctx, out, err);
  std::ostream* err_stream = &err;
  env.ReadSecret = [err_stream, ctx](const std::string& prompt) {
    // The process's standard input, not the Stdin field, which may be a pipe of a test.
    return readSecret(STDIN_FILENO, *err_stream, prompt, ctx);
  };
  env.Headless = true;

  // One loader, one ensure, one composer and one workbench connection for the whole run.
  Reaching reaching;
  reaching.Context = ctx;
  reaching.Lookup = lookup;
  reaching.StartPath = start_path;
  reaching.Launcher = launcher;
  reaching.Stderr = &err;
  reaching.Version = env.Version;
  auto hosts = std::make_shared<Hosts>(std::move(reaching));
  env.Connect = [hosts](const cli::Global& g) { return hosts->Connect(g); };
  env.Join = [hosts](const cli::Global& g) { return hosts->Join(g); };
  env.Configured = [hosts](const cli::Global& g, const std::string& harness) {
    try {
      return daemon::HarnessesOf(*hosts->load(g)).Harnesses.count(harness) > 0;
    } catch (const std::exception&) {
      return false;
    }
  };
  serveRun serving;
  serving.Args = args;
  serving.Stdin = STDIN_FILENO;
  env.Serve = [hosts, serving](const cli::Global& g, base::Duration grace, bool started_by_ui) {
    return serveRole(*hosts, serving, g, grace, started_by_ui);
  };
  env.MCP = mcpEntry(hosts, ctx);
  env.Install = [hosts, ctx, start_path](const cli::Global& g, const cli::InstallOptions& o,
                                         std::ostream& w) {
    putInstall(ctx, *hosts->load(g), w, o, start_path);
  };
  std::string home = lookup("HOME").value_or("");
  env.DesktopElsewhere = [start_path, home] { return desktopElsewhere(start_path, home); };
  releaseCommands(env, lookup);
  return env;
}

int run(const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
        std::ostream& out, std::ostream& err, const EnvLookup& lookup,
        session::launcher::Launcher* launcher, const std::string& start_path) {
  cli::Env env = buildEnv(ctx, in, out, err, lookup, start_path, args, launcher);
  return cli::Run(args, env, cli::routeHooks());
}

}  // namespace quav::cmd
