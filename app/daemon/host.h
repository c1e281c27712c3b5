// The host: one owner's store and the modules built over it, assembled by Open in a fixed order
// and ended by Close in the reverse one. The serve loop (serve.h) serves a Host on the socket;
// the program entry opens it, serves it and closes it.
//
// Open makes the host's prompt set before it opens anything, chooses the owner folder, opens the
// store with the owner's device id (the store's wins and is written back to who.json), makes the
// gateway and, for a resident host, the host log and its JSON-lines logger. It then runs the build
// table (assembly.h): agent, session, speech and terminal are built today, one function and one
// line each; the agent module is built without the account link, so it offers nothing. Each module
// is mounted under its route-table service; then receipts are swept and a pending sign-in is taken
// up. Close shuts the shells and the launcher down, tells the session service the host stops and
// drains it, closes the modules in the assembly's written order, the last built first (one that
// throws does not stop the others), then closes the store and the host log.
//
// The wiring of the agent module (agent_wiring.cc) gives it the host's work board, the harness
// table's rows with their adapters' efforts, models and modes, the profiles session.profiles keeps
// and, for a resident host only, agents.offered; the session service then gets the agents'
// references, choices, profiles, folder trust and preamble text, and GiveAgents runs once at start.
// The session wiring (session_wiring.cc) fills the service's options from the settings (the live
// ones through live readers), the in-process caller over the gateway, the profile table in its
// written form and the host's notifier: none with session.notify off, else the one given to Open,
// else host.notify_command's, else AppFirst over the host's notices and then the platform's
// notifier. The session module gets one github::Access, with Gh from project.gh when that setting
// is declared, as its clones, and a PullRequests over it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/daemon/clients.h"
#include "app/daemon/notices.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/http.h"
#include "base/queue.h"
#include "base/signal.h"

namespace quav::conf {
class Config;
}  // namespace quav::conf

namespace quav::port {
class Notifier;
class Opener;
class Server;
}  // namespace quav::port

namespace quav::session::launcher {
class Launcher;
}  // namespace quav::session::launcher

namespace quav::session::harness {
class Table;
class Adapters;
}  // namespace quav::session::harness

namespace quav::terminal::service {
class Shells;
}  // namespace quav::terminal::service

namespace quav::daemon {

class Assembly;
class HostService;
class HarnessConnect;
class OwnerStores;
struct ModuleBuilder;

// What the program entry gives Open.
struct Options {
  // The loaded configuration with its resolved settings; required.
  std::shared_ptr<conf::Config> Config;
  // Starts harness processes; required. Must outlive the Host.
  session::launcher::Launcher* Launcher = nullptr;
  // The shells the terminal module drives; none: the terminal module refuses to open any.
  std::shared_ptr<terminal::service::Shells> Terminals;
  // The configured harness table; required by the session module. Must outlive the Host.
  session::harness::Table* Harnesses = nullptr;
  // The account-server port; none: the host has no account server.
  port::Server* Server = nullptr;
  // Harness adapters by name; none: the built-in ones.
  std::shared_ptr<const session::harness::Adapters> Adapters;
  // The clock; none: the system clock. Must outlive the Host.
  base::TimeSource* Now = nullptr;
  // Where desktop notices go; none: the host's own (host.notify_command, else the desktop apps
  // that follow it and then the platform's notifier). Must outlive the Host.
  port::Notifier* Notifier = nullptr;
  // Opens a session's files in the person's program; none: the platform's opener. Must outlive
  // the Host.
  port::Opener* Opener = nullptr;
  std::string Version;    // logged at start
  std::string Variant;    // the build variant's name
  bool Resident = false;  // this process is the resident background host
  std::string Self;       // the program's own executable; empty when not known
  // The autostart keeper (NewHostService); none when the program does not know its own path.
  std::shared_ptr<daemon::HostService> HostService;
  // Keeps the quav entry in the configuration of claude and codex (NewHarnessConnect); none:
  // this host leaves it alone, and the doctor has no connect check.
  std::shared_ptr<daemon::HarnessConnect> HarnessConnect;
};

// The serving state a Host shares with whoever serves it: the client count, the desktop apps
// that follow its notices, and while a serve runs its grace time, whether it can restart itself,
// and the functions that stop or restart it.
class Serving {
 public:
  explicit Serving(base::TimeSource* clock) : clients_(clock) {}

  Clients& clients() { return clients_; }
  // Lives as long as the Host, so that its notifier may tell the apps from assembly to close.
  Notices& notices() { return notices_; }

  // A serve begins: the client count opens (clearing its leaving mark, restarting its quiet
  // clocks), then the four values are set. The grace is read at each call of Grace.
  void Begin(std::function<base::Duration()> grace, bool can_restart, std::function<void()> stop,
             std::function<void()> again);
  // The serve ended: no stop or restart function any more; grace and can-restart stay.
  void End();
  // The serve's grace as it is now; 0 before the first serve.
  base::Duration Grace();
  bool CanRestart();
  // None when not serving.
  std::function<void()> Stopper();
  // None when not serving or when the serve cannot restart.
  std::function<void()> Restarter();

 private:
  Clients clients_;
  Notices notices_;
  std::mutex mu_;  // guards grace_, can_restart_, stop_ and again_
  std::function<base::Duration()> grace_;
  bool can_restart_ = false;
  std::function<void()> stop_;
  std::function<void()> again_;
};

// Work under way that a restart or an idle stop waits for, and the signal of its next change.
struct BusyProbe {
  BusyTest Busy;
  ChangeQueue Changed;
};

class Host {
 public:
  // Assembles the host (throws base::Error; what was opened is closed again first).
  static std::unique_ptr<Host> Open(Options opt);
  // The same with another build table, for tests (assembly.h: Builders gives the host's own).
  static std::unique_ptr<Host> Open(Options opt, const std::vector<ModuleBuilder>& builders);

  // Closes.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Ends the host in its fixed order; a second call does nothing.
  void Close();

  // The module gateway: what the socket serves outside its reserved paths.
  const std::shared_ptr<base::http::Handler>& Handler() const { return handler_; }
  // The device id the owner's store records.
  const std::string& DeviceID() const { return device_id_; }
  // The eleven module names in build order, built or not.
  const std::vector<std::string>& Services() const { return services_; }

  Serving& serving() { return *serving_; }
  // Asks the serve loop to leave for another owner's store; one request waits at most, a
  // second one meanwhile is dropped. Never blocks.
  void RequestSwitch() { switching_.TryPush(true); }
  base::Queue<bool>& switching() { return switching_; }
  // From the session service: busy while sessions start, work or need the person (or when that
  // cannot be read); none without a session module.
  BusyProbe Busy() const;

  // The host module's startup device checks, started on tasks of their own that end with ctx;
  // nothing without the host module. The serve loop calls it as it begins to serve.
  void StartStartupChecks(const base::Context& ctx);
  // The automatic update routine, until ctx ends; at once without the host module or with
  // update.auto off.
  void CheckForUpdate(const base::Context& ctx);
  // The serve loop's test for restarting onto a newer release: true only when a newer release
  // waits and no session is busy (and that can be told).
  bool RestartForUpdate() const;
  // Starts the installed plugins that may run; nothing without a plugin module.
  void StartPlugins();
  // Whose token a foreign bearer token is: (plugin, true) for a running plugin's, admitted to
  // the request; ("", false) when it is no plugin's. Throws the refusal of an operation the
  // plugin was not granted.
  std::pair<std::string, bool> AdmitPlugin(std::string_view token, const base::http::Request& r);
  // Whether a prepared release was switched to as the host leaves; false without one.
  bool SwitchPreparedOnLeave();
  // The host module's asks to leave for the release a person installed: once no session is busy,
  // and at once. None without the host module.
  std::shared_ptr<const base::Signal> UpdateRestartRequested() const;
  std::shared_ptr<const base::Signal> UpdateRestartNow() const;

  // For tests of the serve loop: a host of nothing but a handler, its serving state on the
  // clock, and an optional busy probe.
  static std::unique_ptr<Host> ForServing(std::shared_ptr<base::http::Handler> handler,
                                          base::TimeSource* clock, BusyProbe busy = {});

 private:
  Host() = default;

  std::shared_ptr<base::http::Handler> handler_;
  std::string device_id_;
  std::vector<std::string> services_;
  std::unique_ptr<Serving> serving_;
  base::Queue<bool> switching_{1};
  BusyProbe busy_;  // for ForServing
  session::launcher::Launcher* launcher_ = nullptr;
  std::shared_ptr<terminal::service::Shells> terminals_;
  // The assembled modules; none for a ForServing host.
  std::unique_ptr<Assembly> assembly_;
  bool closed_ = false;  // set by the first Close
};

}  // namespace quav::daemon
