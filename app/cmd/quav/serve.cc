// The serve role.
#include "app/cmd/quav/serve.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/cmd/quav/connect.h"
#include "app/cmd/quav/install.h"
#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/conf/update_settings.h"
#include "app/daemon/ensure.h"
#include "app/daemon/host.h"
#include "app/daemon/join.h"
#include "app/daemon/serve.h"
#include "app/internal/store/store.h"
#include "app/ui/cli/flows.h"
#include "app/ui/cli/language.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/heap.h"
#include "base/path.h"
#include "server/pkg/feedkinds/feedkinds.h"

namespace quav::cmd {
namespace {

constexpr char kWaitsOnStdin[] = "QUAV_UI_WAITS_ON_STDIN";
constexpr char kLeaving[] = "quav: the UI that started this host no longer waits for it; leaving\n";

bool Held(const std::exception_ptr& e) { return e && base::Is(e, store::ErrHeld); }

// The allocator's arenas a host keeps at most. The host's threads mostly wait; the few that work
// at once share two with little contention (each thread's own cache takes most small blocks).
constexpr int kHeapArenas = 2;

// How much longer the way out may take once the servers' graceful end gave up on a request.
constexpr base::Duration kOverrunWithin = 10 * base::kSecond;

// Ends the process when the way out outlives its bound. A request blocked in a call that heeds
// no cancellation (the open of a pipe, a lock another such request holds) would keep the
// server's close, and the modules' closes behind it, waiting for good; the host's children end
// with it by their death signal, and the next start removes its socket and token.
class LeaveBound {
 public:
  LeaveBound(std::ostream& err, base::Duration graceful) : err_(err), graceful_(graceful) {}

  // Starts the bound; once.
  void Arm() {
    std::lock_guard lock(mu_);
    if (task_.joinable()) return;
    task_ = std::jthread([this](std::stop_token stop) {
      if (!base::RealTime().SleepFor(base::Context(stop), kOverrunWithin)) return;
      err_ << fmt::format(
                  "quav: a request was still being answered {} after the host began to leave, "
                  "and {} more did not end it; the host ends without waiting for it\n",
                  base::FormatDuration(graceful_), base::FormatDuration(kOverrunWithin))
           << std::flush;
      ::_exit(7);
    });
  }
  // The way out is over.
  void Disarm() {
    std::lock_guard lock(mu_);
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
  }

 private:
  std::ostream& err_;
  const base::Duration graceful_;
  std::mutex mu_;  // guards task_
  std::jthread task_;
};

// Whether the host takes the setting from the configuration folder or its default.
bool FromFolder(const conf::Config& cfg, std::string_view key) {
  const settings::Value* v = cfg.Get("host", key);
  return v != nullptr &&
         (v->Source == settings::Source::kFile || v->Source == settings::Source::kDefault);
}

void AnnounceServing(std::ostream& err, const std::string& device, const std::string& socket,
                     base::Duration grace, bool started_by_ui, const std::string& web) {
  if (grace <= base::Duration::zero()) {
    // A host a UI started runs apart, its words in daemon.log: no Ctrl-C reaches it.
    if (started_by_ui) {
      err << cli::sayf("quav: serving device {} on {}; stop with quav host stop\n", device, socket);
    } else {
      err << cli::sayf("quav: serving device {} on {}; stop with Ctrl-C\n", device, socket);
    }
  } else {
    err << cli::sayf("quav: serving device {} on {} until {} after the last UI leaves\n", device,
                     socket, base::FormatDuration(grace));
  }
  if (!web.empty()) err << cli::sayf("quav: web workbench at {} (open it with quav web)\n", web);
  err << std::flush;
}

}  // namespace

std::string sayRanOut(const daemon::GracefulEndRanOut& e) {
  const std::string within = base::FormatDuration(e.within());
  std::vector<cli::unanswered> answering;
  for (const daemon::GracefulEndRanOut::Held& h : e.held()) {
    answering.push_back({h.request, h.client_stalls});
  }
  const std::string held = cli::saidAnswers(answering);
  if (held.empty()) {
    return cli::sayf(
        "quav: the graceful end of the host's servers ran out after {}; the host left without "
        "waiting longer\n",
        within);
  }
  return cli::sayf(
      "quav: the graceful end of the host's servers ran out after {} with {} still being "
      "answered; the host left without finishing it\n",
      within, held);
}

stdinWatch::stdinWatch(int fd) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw base::ErrnoError("pipe", errno);
  wake_read_.Reset(wake[0]);
  wake_write_.Reset(wake[1]);
  reader_ = std::jthread([this, fd](std::stop_token stop) {
    std::stop_callback wake_up(stop, [this] {
      char c = 'x';
      [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &c, 1);
    });
    char buf[4096];
    for (;;) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) {
        if (n >= 0) return;  // the watch goes: nobody listens any more
        break;
      }
      if (fds[0].revents == 0) continue;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
    }
    try {
      signal_->Notify();
    } catch (const std::exception&) {
      // A lock that cannot be taken leaves the starter counted until the host leaves.
    }
  });
}

stdinWatch::~stdinWatch() {
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
}

std::unique_ptr<stdinWatch> uiStopsWaiting(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;
  return std::make_unique<stdinWatch>(fd);
}

int relaunchOnLeave(const leaveMarks& marks, const relaunchSpec& spec, std::ostream& err) {
  auto again = [&](std::string_view why) {
    try {
      const int pid = daemon::Relaunch(spec.StartPath, spec.Version, spec.Root, spec.Args, spec.Log,
                                       &releaseInstalls(), spec.Env);
      err << cli::sayf(
                 "quav: the host left {} and goes on in the background as process {}, serving "
                 "{}; its output goes to {}\n",
                 cli::said(why), pid, spec.Socket, spec.Log)
          << std::flush;
      return 0;
    } catch (const std::exception& e) {
      err << cli::sayf("quav: the host left {} and could not start again: {}\n", cli::said(why),
                       e.what())
          << std::flush;
      return 7;
    }
  };
  if (marks.restart) return again("to restart");
  if (marks.ownerSwitch) {
    if (spec.StartPath.empty()) {
      err << cli::said("quav: the host left to switch accounts; the next UI starts it again\n")
          << std::flush;
      return 0;
    }
    return again("to switch accounts");
  }
  if (marks.update) {
    if (!marks.installed) {
      err << cli::said(
                 "quav: the host left for an update that did not install; the next UI starts it "
                 "again\n")
          << std::flush;
      return 0;
    }
    return again("for an update");
  }
  return 0;
}

bool hostAnswers(const Hosts& hosts, const conf::Config& cfg) {
  try {
    if (std::optional<daemon::Joined> served = hosts.joinServed(cfg)) {
      served->release();
      return true;
    }
    daemon::Joined joined = daemon::Join(hosts.reaching().Context,
                                         cfg.String(*conf::Host(), "socket"), daemon::kLeasePath);
    joined.release();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

ownCommands ownCommandsOf(
    const std::string& self,
    const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  ownCommands out{"quav", "quav serve"};
  if (self.empty()) return out;
  struct stat me {};
  if (::stat(self.c_str(), &me) != 0) return out;
  // The search path finds this very program by its name: it is quav here.
  const std::string path = lookup("PATH").value_or("");
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    const std::string dir = end > at ? path.substr(at, end - at) : ".";
    struct stat found {};
    if (::stat((dir + "/quav").c_str(), &found) == 0 && found.st_dev == me.st_dev &&
        found.st_ino == me.st_ino) {
      return out;
    }
    at = end + 1;
  }
  // Else its path: from the working folder when it lies beneath it, as a checkout's build does.
  std::string cwd;
  if (char* real = ::realpath(".", nullptr); real != nullptr) {
    cwd = real;
    std::free(real);
  }
  const bool beneath = !cwd.empty() && cwd != "/" && self.starts_with(cwd + "/");
  out.program = beneath ? self.substr(cwd.size() + 1) : self;
  // make runs the host of a checkout's build from the checkout (make run): the same starts it.
  out.serve = beneath && lookup("MAKELEVEL") ? "make run" : out.program + " serve";
  return out;
}

int sayHostRuns(std::ostream& err, base::Duration grace, const ownCommands& own) {
  const bool stays = grace <= base::Duration::zero();
  std::string which =
      stays ? std::string(cli::said("stays until it is stopped; stop it (quav host stop)"))
            : cli::sayf("stops {} after its last UI closes; close it", base::FormatDuration(grace));
  err << cli::sayf(
      "quav: a host is already running for this device: another quav serve, or one an "
      "open UI (a workbench page, quav desktop) started, which {}, then run quav serve "
      "again\n",
      which);
  // The commands as this terminal runs them, where quav is not on its search path.
  if (own.program != "quav" || own.serve != "quav serve") {
    if (stays) {
      err << cli::sayf("quav: in this terminal: {} host stop, then {}\n", own.program, own.serve);
    } else {
      err << cli::sayf("quav: in this terminal, once it has stopped: {}\n", own.serve);
    }
  }
  // This build has no workbench page or desktop window of its own (kVariant): the first line
  // names UIs it never shows, so the last says where such a host comes from.
  err << cli::sayf(
             "quav: this build has no workbench page or desktop window: such a host was started "
             "by a quav command, and {} host status says how many UIs hold it open\n",
             own.program)
      << std::flush;
  return 7;
}

int serveRole(Hosts& hosts, const serveRun& run, const cli::Global& global, base::Duration grace,
              bool started_by_ui) {
  // Before the host starts its threads: an arena for nearly each of them, as the allocator makes
  // by default, would keep what every one of them ever freed.
  base::LimitHeapArenas(kHeapArenas);
  const Reaching& r = hosts.reaching();
  std::ostream& err = *r.Stderr;
  const base::Context& ctx = r.Context;
  const settings::Module& hs = *conf::Host();
  const ownCommands here = ownCommandsOf(r.StartPath, r.Lookup);
  // The feed kinds table is checked before the host composes anything that keeps a copy of the
  // account's feeds: a bad table stops the program here.
  feedkinds::Load();
  // A host on this system has no console window of its own to hide.

  // No child of this host inherits the starter's wait.
  std::unique_ptr<stdinWatch> watch;
  if (std::optional<std::string> waits = r.Lookup(kWaitsOnStdin)) {
    ::unsetenv(kWaitsOnStdin);
    if (*waits == "1" && started_by_ui) watch = uiStopsWaiting(run.Stdin);
  }
  const std::shared_ptr<const base::Signal> starter = watch ? watch->signal() : nullptr;
  auto starter_left = [&] { return starter && starter->Notified(); };

  // The host of this configuration may serve where it started, before a folder edit set
  // host.socket or host.data_dir for the next start: none is started beside it, on the new
  // place.
  {
    std::shared_ptr<conf::Config> cfg;
    try {
      cfg = hosts.load(global);
    } catch (const std::exception&) {
      // The composer below says why the configuration cannot be loaded.
    }
    bool runs = false;
    if (cfg) {
      try {
        if (std::optional<daemon::Joined> served = hosts.joinServed(*cfg)) {
          served->release();
          runs = true;
        }
      } catch (const std::exception&) {
        runs = true;  // it answered, though not as it should: it runs all the same
      }
    }
    if (runs) {
      if (started_by_ui) return 0;
      if (r.Lookup("QUAV_STARTED_BY").value_or("") == "service") {
        err << cli::said(
                   "quav: a host is already running for this device; the service starts none\n")
            << std::flush;
        return 0;
      }
      return sayHostRuns(err, cfg->Duration(hs, "daemon_grace"), here);
    }
  }

  composed c = hosts.composeHost(global, true);
  const bool waits_for_store = started_by_ui || grace > base::Duration::zero();
  if (Held(c.error) && waits_for_store) {
    const base::Duration within = c.config->Duration(hs, "start_within");
    const std::string dir = c.config->String(hs, "data_dir");
    base::TimeSource& clock = ctx.clock();
    const base::Instant deadline = base::Later(clock.Steady(), within);
    const base::Signal never;
    for (bool first = true; Held(c.error); first = false) {
      if (hostAnswers(hosts, *c.config)) {
        if (started_by_ui) return 0;
        return sayHostRuns(err, c.config->Duration(hs, "daemon_grace"), here);
      }
      if (starter_left()) {
        err << cli::said(kLeaving) << std::flush;
        return 0;
      }
      if (first) {
        err << cli::sayf(
                   "quav: another quav process holds {}; waiting for it to let go, at most {} "
                   "(host.start_within)\n",
                   dir, base::FormatDuration(within))
            << std::flush;
      }
      if (clock.Steady() >= deadline) {
        err << cli::sayf(
                   "quav: another quav process holds {} and has not let go of it in {} "
                   "(host.start_within)\n",
                   dir, base::FormatDuration(within))
            << std::flush;
        return 7;
      }
      (starter ? *starter : never).WaitUntil(ctx, base::Later(clock.Steady(), run.Tick));
      if (ctx.Done()) {
        err << cli::sayf("quav: interrupted while another quav process held {}\n", dir)
            << std::flush;
        return 130;
      }
      c = hosts.composeHost(global, true);
    }
  }

  if (c.error) {
    if (Held(c.error) && !started_by_ui && hostAnswers(hosts, *c.config)) {
      if (r.Lookup("QUAV_STARTED_BY").value_or("") == "service") {
        err << cli::said(
                   "quav: a host is already running for this device; the service starts none\n")
            << std::flush;
        return 0;
      }
      return sayHostRuns(err, c.config->Duration(hs, "daemon_grace"), here);
    }
    err << "quav: " << base::TextOf(c.error) << '\n' << std::flush;
    return 7;
  }
  if (starter_left()) {
    c.host->Close();
    err << cli::said(kLeaving) << std::flush;
    return 0;
  }

  conf::Config& cfg = *c.config;
  daemon::Host& host = c.host->host();
  const std::string data_dir = cfg.String(hs, "data_dir");
  daemon::ServeOptions so;
  so.Socket = cfg.String(hs, "socket");
  so.Grace = grace;
  if (started_by_ui) {
    // A host a UI started stays for host.daemon_grace, as the setting says while it serves; the
    // --grace it was given is what the setting said when it was started.
    so.GraceNow = [live = cfg.Live(hs, "daemon_grace"), grace] {
      settings::Value v = live();
      const auto* d = std::get_if<base::Duration>(&v.V);
      return d ? *d : grace;
    };
  }
  // This build serves no web workbench: no Web address and no assets.
  so.Language = [live = cfg.Live(hs, "language")] {
    settings::Value v = live();
    const auto* s = std::get_if<std::string>(&v.V);
    return s ? *s : std::string();
  };
  so.OpenWithin = cfg.Duration(hs, "web_open_within");
  so.WebKeep = base::JoinPath(data_dir, "web.json");
  so.Remember = cfg.Duration(hs, "web_remember");
  // Where this host serves, for the commands that read host.socket or host.data_dir after an
  // edit set them for the next start; a place given by a flag or a variable they read as well.
  std::optional<daemon::ServedAt> served_at;
  if (FromFolder(cfg, "socket") && FromFolder(cfg, "data_dir")) {
    served_at = daemon::ServedAt{.pid = ::getpid(), .socket = so.Socket, .data_dir = data_dir};
  }
  so.Ready = [&err, &cfg, &served_at, device = host.DeviceID(), socket = so.Socket, grace,
              started_by_ui](const std::string& web) {
    if (served_at) {
      try {
        daemon::KeepServedAt(cfg.Dir(), *served_at);
      } catch (const std::exception& e) {
        err << cli::sayf("quav: where this host serves could not be recorded: {}\n", e.what());
      }
    }
    AnnounceServing(err, device, socket, grace, started_by_ui, web);
  };
  // A host a UI started, with no grace and a known start path, may restart itself: onto a newer
  // release when one waits, and when asked to (host restart).
  if (started_by_ui && grace <= base::Duration::zero() && !r.StartPath.empty()) {
    so.Restart = [&host] { return host.RestartForUpdate(); };
  }
  if (so.Restart && cfg.Get("update", "restart_idle") != nullptr) {
    so.RestartIdle = cfg.Duration(*conf::Update(), "restart_idle");
  }
  so.Busy = host.Busy();
  so.Starter = starter;

  // A stop asked from elsewhere, or a signal from another process, ends this host without a
  // word in its own terminal otherwise.
  so.Leaving = [&err](std::string_view why) {
    if (why == "stop") err << cli::said("quav: the host left: it was stopped (quav host stop)\n");
    if (why == "signal") {
      err << cli::said("quav: the host left: its process was interrupted or told to end\n");
    }
    err << std::flush;
  };
  LeaveBound bound(err, so.ShutdownWithin);
  so.Overran = [&bound] { bound.Arm(); };

  leaveMarks marks;
  int code = 0;
  try {
    daemon::Serve(ctx, host, so);
  } catch (const std::exception& e) {
    if (base::Is(e, daemon::ErrLeftToRestart)) {
      marks.restart = true;
    } else if (base::Is(e, daemon::ErrLeftToSwitch)) {
      marks.ownerSwitch = true;
    } else if (base::Is(e, daemon::ErrLeftToUpdate)) {
      marks.update = true;
    } else if (const auto* ran_out = base::As<daemon::GracefulEndRanOut>(e)) {
      err << sayRanOut(*ran_out) << std::flush;
      code = 7;
    } else {
      err << "quav: " << e.what() << '\n' << std::flush;
      code = 7;
    }
  }

  if (served_at) daemon::DropServedAt(cfg.Dir(), *served_at);
  marks.installed = host.SwitchPreparedOnLeave();
  c.host->Close();
  bound.Disarm();
  hostCommand own = withoutSecrets(run.Args, hosts.modules());
  relaunchSpec spec;
  spec.StartPath = r.StartPath;
  spec.Version = r.Version;
  spec.Root = defaultRoot(cfg);
  spec.Args = std::move(own.args);
  spec.Env = std::move(own.env);
  spec.Log = base::JoinPath(data_dir, "daemon.log");
  spec.Socket = so.Socket;
  int again = relaunchOnLeave(marks, spec, err);
  return code != 0 ? code : again;
}

}  // namespace quav::cmd
