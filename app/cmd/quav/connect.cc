// Reaching the resident host, and composing one in this process.
#include "app/cmd/quav/connect.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/cmd/quav/install.h"
#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/daemon/assembly.h"
#include "app/daemon/conf_harnesses.h"
#include "app/daemon/ensure.h"
#include "app/daemon/harness_connect.h"
#include "app/daemon/host.h"
#include "app/daemon/host_service.h"
#include "app/daemon/join.h"
#include "app/internal/hostlog/hostlog.h"
#include "app/internal/httpapi/server.h"
#include "app/internal/owners/owners.h"
#include "app/internal/store/store.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/terminal/pty/shells.h"
#include "app/pkg/client/client.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/record_json.h"
#include "server/pkg/settings/settings.h"

namespace quav::cmd {
namespace {

// The event stream whose open answer is a workbench's lease.
constexpr std::string_view kHostEvents = "/host/v1/events";

// A setting of a module this program reads by name only (its declaration lives with its module).
const settings::SettingValue& Setting(const conf::Config& cfg, std::string_view module,
                                      std::string_view key) {
  // Stops the program when the name is unknown, since only code in this file passes these names.
  // The reference points into the value that cfg handed out, so it must not be kept longer than
  // cfg.
  const settings::Value* v = cfg.Get(module, key);
  if (v == nullptr) {
    base::Fatal(fmt::format("settings: {}.{} was not declared or not resolved", module, key));
  }
  return v->V;
}

// A value of another type reads as empty text and does not fail; only a name that was never
// declared or resolved is fatal, in Setting.
std::string TextSetting(const conf::Config& cfg, std::string_view module, std::string_view key) {
  const auto* s = std::get_if<std::string>(&Setting(cfg, module, key));
  return s ? *s : std::string();
}

int64_t IntSetting(const conf::Config& cfg, std::string_view module, std::string_view key) {
  const auto* i = std::get_if<int64_t>(&Setting(cfg, module, key));
  return i ? *i : 0;
}

// Limits the value before narrowing it: 3000000000 becomes 2147483647, where a plain cast would
// give a negative number.
int ClampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The declared setting whose flag this is; nullptr for "config" and for names no module has.
const settings::Field* FieldOfFlag(const conf::Modules& modules, std::string_view flag) {
  // The flag is compared without its leading dashes, so callers strip them first. The first field
  // that matches wins, in the order of the modules and then of their fields.
  for (const auto& m : modules) {
    for (const settings::Field& f : m->Fields) {
      if (f.DeclaredNames().flag == flag) return &f;
    }
  }
  return nullptr;
}

// Writes *env only when it returns true. A flag that no module declares counts as not secret, so
// both callers leave it on the command line.
bool SecretFlag(const conf::Modules& modules, std::string_view flag, std::string* env) {
  const settings::Field* f = FieldOfFlag(modules, flag);
  if (f == nullptr || !f->Secret) return false;
  *env = f->DeclaredNames().env;
  return true;
}

// Whether the command takes the setting from the configuration folder or its default, as a
// host that recorded where it serves took both.
bool FromFolder(const conf::Config& cfg, std::string_view key) {
  // A value that came from anywhere but the file or the default, such as a flag, gives false, and
  // so does a setting that has no value.
  const settings::Value* v = cfg.Get("host", key);
  return v != nullptr &&
         (v->Source == settings::Source::kFile || v->Source == settings::Source::kDefault);
}

// Takes the join apart by moving its client and release out, so the argument is used up. Ended and
// EndWaits are not filled in here; Join adds them afterwards.
cli::Conn ConnOf(daemon::Joined joined) {
  cli::Conn conn;
  conn.Client = std::make_shared<client::Client>(std::move(joined.client));
  conn.Release = std::move(joined.release);
  conn.Resident = true;
  conn.Leased = joined.leased;
  return conn;
}

// The process that serves the socket, as the system names the other end of a connection to it,
// held by a descriptor of its own so that its number cannot come to mean another process; none
// when the system does not tell.
std::shared_ptr<base::Fd> ServingProcess(const std::string& socket) {
  sockaddr_un addr{};
  // The length must stay below the size of sun_path, so that the zeroed struct still ends the path
  // with a zero byte. With the 108 bytes Linux has there, a path of 107 fits and one of 108 gives
  // none.
  if (socket.empty() || socket.size() >= sizeof addr.sun_path) return nullptr;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  base::Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!conn.valid()) return nullptr;
  if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return nullptr;
  }
  // For a connected Unix socket the kernel reports the process that began listening on it. The pid
  // can be 0 when that process is not visible from this pid namespace, and no descriptor can be
  // opened for that.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) {
    return nullptr;
  }
  // Called by number through syscall, so no library wrapper is needed. A kernel without the call,
  // or a process already gone, gives -1, which the validity check below turns into none.
  auto process =
      std::make_shared<base::Fd>(static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0)));
  if (!process->valid()) return nullptr;
  return process;
}

// What the end of the host on the data folder waited for, as its log said last from `since` on.
// A log that cannot be read, or a line that does not read as one, says nothing.
std::vector<cli::unanswered> EndWaitsIn(const std::string& data_dir, base::Time since) {
  std::vector<cli::unanswered> out;
  try {
    const owners::Layout layout{.Root = data_dir};
    for (const hostlog::Entry& e : hostlog::Read(layout.Dir(layout.Current()), base::log::kWarn,
                                                 since, "http: the graceful end", 20)) {
      // Only these two messages carry the requests still held. An entry without the held attribute
      // is passed over and the search goes on; the first entry that has it is used alone, without
      // merging later ones.
      if (e.Msg != httpapi::Server::kEndWaits && e.Msg != httpapi::Server::kEndRanOut) continue;
      auto held = e.Attrs.find(std::string(httpapi::Server::kHeldKey));
      if (held == e.Attrs.end()) continue;
      // Fields this program does not know are skipped, so a log line that carries more than the
      // ones declared here still decodes.
      const auto lines = base::record_json::Decode<std::vector<httpapi::Server::Unanswered>>(
          held->second, {.skip_unknown = true});
      for (const httpapi::Server::Unanswered& h : lines)
        out.push_back({h.request, h.client_stalls});
      break;
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

// Waits until the process ends (its descriptor reads as ready then); false when ctx ends first.
// The wait is cut in slices, so that an interrupt, which ends ctx, is seen soon.
bool AwaitEnd(const base::Fd& process, const base::Context& ctx) {
  constexpr int kSliceMs = 100;
  for (;;) {
    if (ctx.Done()) return false;
    int slice = kSliceMs;
    // The slice never passes the deadline: with 30 ms left it is 30, with 5 s left it is 100. A
    // deadline already past gives 0, because a negative timeout would make poll wait without end.
    if (std::optional<base::Duration> left = ctx.Remaining()) {
      slice = static_cast<int>(std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*left).count(), 0, kSliceMs));
    }
    pollfd ready{process.get(), POLLIN, 0};
    const int n = ::poll(&ready, 1, slice);
    // A result of 0 is a slice that ran out, and EINTR is a signal that came in; both go round
    // again, where ctx is checked first.
    if (n > 0) return true;
    // A descriptor that cannot be waited on tells nothing more: no longer wait on it.
    if (n < 0 && errno != EINTR) return true;
  }
}

}  // namespace

// The message is formatted from dir before dir is moved into dir_, which holds because a base
// class is initialized before the members.
storeBusy::storeBusy(std::string dir, std::exception_ptr cause)
    : base::Error(
          fmt::format(
              "another quav process holds {}; wait for it, or run quav serve so commands share "
              "one host",
              dir),
          std::move(cause)),
      dir_(std::move(dir)) {}

// The host is handed plain pointers to the harness table and to the launcher built here, so both
// must outlive it. Members are destroyed in reverse order, which also gives the right order when
// opening the host fails and the half-filled parts are dropped.
struct ComposedHost::Parts {
  std::shared_ptr<conf::Config> config;
  std::unique_ptr<daemon::ConfHarnesses> harnesses;
  std::unique_ptr<session::launcher::pipes::Launcher> launcher;  // none when one was given
  std::shared_ptr<terminal::pty::Shells> shells;
  std::unique_ptr<daemon::Host> host;  // last: it goes before what it runs on
};

// host_ can read parts_ because parts_ is declared before it in the class. The host must already
// be in the parts: a null one would break Close and host().
ComposedHost::ComposedHost(std::unique_ptr<Parts> parts)
    : parts_(std::move(parts)), host_(parts_->host.get()) {}

// Close runs before the lock is taken, since it locks mu_ itself and the mutex is not recursive.
// The resets then go from the host down to what it ran on.
ComposedHost::~ComposedHost() {
  Close();
  std::lock_guard lock(mu_);
  parts_->host.reset();
  parts_->shells.reset();
  parts_->launcher.reset();
  parts_->harnesses.reset();
}

daemon::Host& ComposedHost::host() const { return *host_; }

// Only closes the host and leaves it in place, so the reference from host() stays valid until the
// destructor. The lock makes a second caller wait until the first close has finished.
void ComposedHost::Close() {
  std::lock_guard lock(mu_);
  parts_->host->Close();
}

std::vector<std::string> confArgs(const std::map<std::string, std::string>& flags) {
  std::vector<std::string> args;
  args.reserve(flags.size() * 2);
  // A std::map of std::string keeps its names in byte order.
  for (const auto& [name, value] : flags) {
    args.push_back("--" + name);
    args.push_back(value);
  }
  return args;
}

// Splits the flags in two. With vault-token declared secret, socket=S and vault-token=t and a
// grace of 90 s give the arguments --socket S --grace 1m30s --started-by-ui and the environment
// entry QUAV_VAULT_TOKEN=t.
hostCommand backgroundCommand(const std::map<std::string, std::string>& flags, base::Duration grace,
                              const conf::Modules& modules) {
  hostCommand out;
  std::map<std::string, std::string> shown;
  for (const auto& [name, value] : flags) {
    std::string env;
    if (SecretFlag(modules, name, &env)) {
      out.env.push_back(env + "=" + value);
    } else {
      shown.emplace(name, value);
    }
  }
  out.args = confArgs(shown);
  out.args.push_back("--grace");
  out.args.push_back(base::FormatDuration(grace));
  out.args.push_back("--started-by-ui");
  return out;
}

// Keeps the order of what remains. A secret flag given twice gives two environment entries, in the
// order they were given.
hostCommand withoutSecrets(const std::vector<std::string>& args, const conf::Modules& modules) {
  hostCommand out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string env;
    if (a.size() > 2 && a.starts_with("--")) {
      size_t eq = a.find('=');
      // Cuts the name out between the dashes and the equals sign: in --vault-token=b the sign is
      // at 13, so 11 characters are taken from position 2. Without a sign the rest of the argument
      // is the name.
      std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (SecretFlag(modules, name, &env)) {
        if (eq != std::string::npos) {
          out.env.push_back(env + "=" + a.substr(eq + 1));
        } else if (i + 1 < args.size()) {
          // Steps over the value as well, so that it does not reach the arguments in the next
          // round. A secret flag that ends the line with no value is dropped and adds no entry.
          out.env.push_back(env + "=" + args[++i]);
        }
        continue;
      }
    }
    out.args.push_back(a);
  }
  return out;
}

// With /home/u as the home folder this is /home/u/.quav/install.
std::string defaultRoot(const conf::Config& cfg) {
  return base::JoinPath(base::JoinPath(cfg.Fact("home"), ".quav"), "install");
}

Hosts::Hosts(Reaching reaching) : r_(std::move(reaching)) {}

const conf::Modules& Hosts::modules() const {
  // The list is settled at the first use and does not change afterwards, so the reference returned
  // stays good as long as this object. The guard lets const callers on several threads share it.
  std::call_once(modules_once_,
                 [this] { modules_ = r_.Modules.empty() ? settingsModules() : r_.Modules; });
  return modules_;
}

// Nothing is cached: each call loads again and gives its caller a configuration of its own. A Load
// given in Reaching replaces loadConfig altogether, and Lookup is then not consulted here.
std::shared_ptr<conf::Config> Hosts::load(const cli::Global& global) const {
  if (r_.Load) return r_.Load(global);
  return loadConfig(global, r_.Lookup);
}

std::optional<daemon::Joined> Hosts::joinServed(const conf::Config& cfg) const {
  // A socket or data folder named by a flag or a variable is what the person asked for, so the
  // recorded place must not override it.
  if (!FromFolder(cfg, "socket") || !FromFolder(cfg, "data_dir")) return std::nullopt;
  std::optional<daemon::ServedAt> at = daemon::ReadServedAt(cfg.Dir());
  const settings::Module& host = *conf::Host();
  // When the record agrees with the settings nothing has moved, and the caller's ordinary join
  // reaches that host. If the host recorded /a/s and the folder now says /b/s, they differ and the
  // join goes to /a/s.
  if (!at ||
      (at->socket == cfg.String(host, "socket") && at->data_dir == cfg.String(host, "data_dir"))) {
    return std::nullopt;
  }
  try {
    return daemon::Join(r_.Context, at->socket, daemon::kLeasePath);
  } catch (const base::Error& e) {
    // Only silence at the recorded place counts as no host. Other failures go to the caller, so
    // that it does not start or compose another host beside one that did answer.
    if (!base::Is(e, daemon::ErrNoHostAnswers)) throw;
  }
  return std::nullopt;  // it has gone: the settings as they are now hold
}

cli::Conn Hosts::Connect(const cli::Global& global) {
  // Comes before the load, so a command for another device's workbench works without reading a
  // configuration.
  if (!global.Host.empty()) return workbenchConn(global);
  std::shared_ptr<conf::Config> cfg = load(global);
  // Tried before the configured socket: after a folder edit nobody may answer there yet, and going
  // on would bring up a second host while the first still runs.
  if (std::optional<daemon::Joined> served = joinServed(*cfg)) {
    return ConnOf(std::move(*served));
  }
  const std::string& socket = cfg->String(*conf::Host(), "socket");
  if (!r_.StartPath.empty()) {
    return ConnOf(ensureHost(cfg, global));
  }
  try {
    return ConnOf(daemon::Join(r_.Context, socket, daemon::kLeasePath));
  } catch (const base::Error& e) {
    if (!base::Is(e, daemon::ErrNoHostAnswers)) throw;
  }
  composed c = composeHost(global, false);
  // Rethrows the stored exception itself, so a caller can still catch storeBusy by its type and
  // read the folder from it.
  if (c.error) std::rethrow_exception(c.error);
  std::shared_ptr<ComposedHost> host = c.host;
  cli::Conn conn;
  conn.Client =
      std::make_shared<client::Client>(client::Client::NewInProcess(host->host().Handler()));
  // The captured pointer keeps the composed host alive as long as a copy of Release exists.
  // Calling it again is harmless, as Close may be repeated.
  conn.Release = [host] { host->Close(); };
  return conn;
}

cli::Conn Hosts::Join(const cli::Global& global) {
  if (!global.Host.empty()) return workbenchConn(global);
  std::shared_ptr<conf::Config> cfg = load(global);
  if (std::optional<daemon::Joined> served = joinServed(*cfg)) {
    return ConnOf(std::move(*served));
  }
  try {
    const std::string socket = cfg->String(*conf::Host(), "socket");
    cli::Conn conn = ConnOf(daemon::Join(r_.Context, socket, daemon::kLeasePath));
    // Ended is set only when the process could be identified, so a caller has to check it before
    // use.
    if (std::shared_ptr<base::Fd> process = ServingProcess(socket)) {
      conn.Ended = [process](const base::Context& ctx) { return AwaitEnd(*process, ctx); };
    }
    // The folder is copied into the function because cfg may be gone by the time the function is
    // called.
    conn.EndWaits = [data_dir = cfg->String(*conf::Host(), "data_dir")](base::Time since) {
      return EndWaitsIn(data_dir, since);
    };
    return conn;
  } catch (const base::Error& e) {
    if (base::Is(e, daemon::ErrNoHostAnswers)) throw base::Error(cli::ErrNoHostRuns);
    throw;
  }
}

cli::Conn Hosts::workbenchConn(const cli::Global& global) {
  // The exception is caught inside the guarded function on purpose: one that left it would not
  // count as done, and the next call would connect again. The first call's address and timeout
  // hold for the run; later calls get its outcome whatever they pass.
  std::call_once(workbench_once_, [&] {
    try {
      std::shared_ptr<client::Client> c;
      {
        // The time limit covers only the making of the client. The event stream below is opened on
        // the run's own context, so it is not cut off when this scope ends.
        base::CancelScope limited(r_.Context.WithTimeout(global.Timeout));
        c = std::make_shared<client::Client>(
            client::Client::NewWorkbench(limited.context(), global.Host));
      }
      client::Release hold;
      try {
        hold = c->HoldStream(r_.Context, kHostEvents, global.Timeout);
      } catch (...) {
        c->CloseIdleConnections();
        throw;
      }
      // Each caller gets a copy of the connection, and the copies share this flag: the first
      // Release of any of them ends the lease, later ones do nothing. It sits behind a shared
      // pointer because a once_flag cannot be copied.
      auto once = std::make_shared<std::once_flag>();
      workbench_.Client = c;
      workbench_.Release = [c, hold, once] {
        std::call_once(*once, [&] {
          hold();
          c->CloseIdleConnections();
        });
      };
      workbench_.Resident = true;
      workbench_.Leased = true;
    } catch (...) {
      workbench_error_ = std::current_exception();
    }
  });
  if (workbench_error_) std::rethrow_exception(workbench_error_);
  return workbench_;
}

daemon::Joined Hosts::ensureHost(const std::shared_ptr<conf::Config>& config,
                                 const cli::Global& global) {
  const settings::Module& host = *conf::Host();
  const conf::Config& cfg = *config;
  // The options are filled in completely before any join is tried, but they serve only the last
  // step, when no host answers.
  daemon::EnsureOptions o;
  o.Socket = cfg.String(host, "socket");
  const std::string data_dir = cfg.String(host, "data_dir");
  o.Log = base::JoinPath(data_dir, "daemon.log");
  o.Within = cfg.Duration(host, "start_within");
  o.OwnScope = cfg.Bool(host, "own_scope");
  hostCommand command =
      backgroundCommand(global.ConfFlags, cfg.Duration(host, "daemon_grace"), modules());
  o.Args = std::move(command.args);
  o.Env = std::move(command.env);
  o.Exe = r_.StartPath;
  o.Version = r_.Version;
  o.Root = defaultRoot(cfg);
  // A release an install left prepared becomes current before a host starts from it.
  o.SwitchPrepared = true;
  o.Lookups = &releaseInstalls();
  if (std::ostream* err = r_.Stderr) {
    o.Out = [err](std::string_view text) { *err << text << std::flush; };
  }

  // Connect has already tried this, but a direct caller of this function may not have.
  if (std::optional<daemon::Joined> joined = joinServed(cfg)) return std::move(*joined);
  try {
    return daemon::Join(r_.Context, o.Socket, daemon::kLeasePath);
  } catch (const base::Error& e) {
    if (!base::Is(e, daemon::ErrNoHostAnswers)) throw;
  }
  return daemon::Ensure(r_.Context, o);
}

// Reports failures in the result instead of throwing. A failed load leaves config empty; a later
// failure leaves config set and host empty.
composed Hosts::composeHost(const cli::Global& global, bool resident) {
  composed out;
  try {
    out.config = load(global);
  } catch (...) {
    out.error = std::current_exception();
    return out;
  }
  const conf::Config& cfg = *out.config;
  auto parts = std::make_unique<ComposedHost::Parts>();
  parts->config = out.config;
  try {
    parts->harnesses = std::make_unique<daemon::ConfHarnesses>(daemon::HarnessesOf(*out.config));
    const base::Duration stop_grace =
        cfg.Duration(*session::launcher::pipes::Settings(), "stop_grace");

    daemon::Options o;
    o.Config = out.config;
    // The address stays valid when parts is moved into the ComposedHost below, because the table
    // sits on the heap behind its own pointer.
    o.Harnesses = parts->harnesses.get();
    o.Adapters = daemon::BuiltinAdapters();
    o.Version = r_.Version;
    o.Variant = "headless";
    o.Resident = resident;
    o.Self = r_.StartPath;
    o.Launcher = r_.Launcher;
    // A given launcher replaces both halves: no pipes launcher and no terminal shells are made,
    // and Terminals is left unset.
    if (o.Launcher == nullptr) {
      session::launcher::pipes::Options lo;
      // The program lookups capture this pointer, so the table must outlive the launcher;
      // ComposedHost resets the launcher first for that reason.
      daemon::ConfHarnesses* table = parts->harnesses.get();
      for (const auto& [name, row] : table->Harnesses) {
        session::launcher::pipes::Harness& h = lo.Harnesses[name];
        h.Command = row.Command;
        h.Env = row.Env;
        // Resolved at every launch, so a harness installed after the start is found.
        h.Program = [table, name = name] { return table->Program(name); };
      }
      lo.StopGrace = stop_grace;
      parts->launcher = std::make_unique<session::launcher::pipes::Launcher>(std::move(lo));
      o.Launcher = parts->launcher.get();

      terminal::pty::Options so;
      so.Shell = TextSetting(cfg, "terminal", "shell");
      so.Window = ClampInt(IntSetting(cfg, "terminal", "output_window"));
      so.GeometryWindow = ClampInt(IntSetting(cfg, "terminal", "geometry_window"));
      so.GeometryPage = ClampInt(IntSetting(cfg, "terminal", "geometry_page"));
      // Rounds down to whole milliseconds: 1.5 ms becomes 1.
      so.StopGrace = std::chrono::duration_cast<std::chrono::milliseconds>(stop_grace);
      // Clamped before the cast to an unsigned type, so -1 becomes 0 and not 4294967295.
      so.WindowsCodePage = static_cast<uint32_t>(
          std::clamp<int64_t>(IntSetting(cfg, "terminal", "code_page"), 0, UINT32_MAX));
      parts->shells = std::make_shared<terminal::pty::Shells>(std::move(so));
      o.Terminals = parts->shells;
    }
    if (!r_.StartPath.empty()) {
      o.HostService = daemon::NewHostService(out.config);
      o.HarnessConnect = daemon::NewHarnessConnect(out.config, r_.StartPath);
    }
    parts->host = daemon::Host::Open(std::move(o));
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    // The held store is recognized through the chain of causes and wrapped with the data folder's
    // name; the original stays inside as the cause. Other failures are passed on unchanged.
    if (base::Is(e, store::ErrHeld)) {
      out.error = std::make_exception_ptr(storeBusy(cfg.String(*conf::Host(), "data_dir"), e));
    } else {
      out.error = e;
    }
    return out;
  }
  // Made only once the host is open, since the constructor reads the host out of the parts.
  out.host = std::make_shared<ComposedHost>(std::move(parts));
  return out;
}

}  // namespace quav::cmd
