// The serve loop: runs an assembled Host as the resident host on its Unix-domain socket until the
// host leaves. It makes a fresh token, listens, answers the reserved paths itself (/-/lease,
// /-/notices, /-/web), hands every other request to the host's gateway, counts the clients that
// hold the host and decides when and why it leaves.
//
//   try {
//     daemon::Serve(run_ctx, *host, {.Socket = socket, .Grace = grace});
//   } catch (const base::Error& e) {
//     if (base::Is(e, daemon::ErrLeftToSwitch)) ...  // start the host again
//   }
//   host->Close();
//
// The token is written 0600 beside the socket, which is bound 0600 under a private umask in a 0700
// folder, and every request's token is compared in constant time (SameSecret). Leases on
// handed-over connections count as clients. As the host leaves, reads, event streams and the
// waits of hand-off asks are cancelled while writes may finish (EndsWithHost, shared with the
// workbench), every notice stream is closed, the workbench and the socket server are shut down
// gracefully and then forcibly, and the token and socket files are removed on every way out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/daemon/clients.h"
#include "app/daemon/host.h"
#include "app/internal/httpapi/server.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/signal.h"

namespace quav::gzipped {
class Tree;
}  // namespace quav::gzipped

namespace quav::daemon {

// Why a host left when its caller should start it again; recognised by identity (base::Is).
inline constexpr base::Sentinel ErrLeftToSwitch{
    "daemon: the host left to run another owner's store"};
inline constexpr base::Sentinel ErrLeftToRestart{"daemon: the host left to start again"};
inline constexpr base::Sentinel ErrLeftToUpdate{
    "daemon: the host left to restart on a newer binary"};

// The servers' graceful end ran out, its time given, with these requests still being answered;
// of base::ErrDeadlineExceeded's kind (its cause). Its text: "daemon: the graceful end of the
// host's servers ran out after 30s with GET /a (its client stopped reading the answer) still
// being answered".
class GracefulEndRanOut : public base::Error {
 public:
  // Its method and path, and whether its answer waits for its client to read.
  using Held = httpapi::Server::Unanswered;
  GracefulEndRanOut(base::Duration within, std::vector<Held> held);

  base::Duration within() const { return within_; }
  const std::vector<Held>& held() const { return held_; }

 private:
  base::Duration within_;
  std::vector<Held> held_;
};

// Every field has a default, so that callers name only those they set.
struct ServeOptions {
  // The socket's path; the token file is this path with ".token" appended.
  std::string Socket{};
  // How long the host stays after its last client has gone; 0 or less: until it is stopped.
  base::Duration Grace{};
  // The grace as it is now, when it follows a setting: read whenever the clients change or fall
  // quiet, and by the host's status; none: Grace. Whether the host can restart itself is
  // decided by Grace, at the start.
  std::function<base::Duration()> GraceNow{};
  // The loopback address (host:port) of the web workbench; empty: no workbench.
  std::string Web{};
  // The workbench's pages and files; none: the workbench serves the module API only.
  std::shared_ptr<const gzipped::Tree> Assets{};
  // The workbench's current language.
  std::function<std::string()> Language{};
  // How long a workbench entry code stays valid.
  base::Duration OpenWithin{};
  // Where the workbench keeps its address, base path and token between starts.
  std::string WebKeep{};
  // How long the workbench remembers a browser.
  base::Duration Remember{};
  // Called once, when all serving tasks run, with the workbench's address or an empty text.
  std::function<void(const std::string&)> Ready{};
  // The update-restart check; none: the host never restarts by itself for an update.
  RestartTest Restart{};
  // How long only background clients must have been there before an update restart.
  base::Duration RestartIdle{};
  // The busy probe (Busy of the host).
  BusyProbe Busy{};
  // Fires when the UI that started this host stops waiting for it; none when no UI waits.
  std::shared_ptr<const base::Signal> Starter{};
  // How long the servers' graceful end may take, on the host's clock.
  base::Duration ShutdownWithin = std::chrono::seconds(30);
  // Told when the graceful end ran out with a request still being answered: a handler blocked
  // in a call that heeds no cancellation may then hold the rest of the way out for good, and the
  // caller bounds it. None: nothing is told. When the host leaves for no reason to start again,
  // Serve then fails with GracefulEndRanOut.
  std::function<void()> Overran{};
  // Told once, as the host begins to leave, why it leaves, as its event streams' last frame says
  // it ("stop", "signal", "idle", "restart", "switch", "update"). None: nothing is told.
  std::function<void(std::string_view why)> Leaving{};
};

// Serves the host until it leaves. Returns when it was stopped (Stopper of its serving state, or
// ctx ended) or had no client for its grace time. Throws base::Error of ErrLeftToSwitch,
// ErrLeftToRestart or ErrLeftToUpdate when it left to be started again, and any other base::Error
// when another host answers on the socket (its socket and token file are left as they are), or
// when listening, the token file, the workbench or the server failed. A socket that nobody
// listens on any more is replaced. Every way out after they were made removes the token file and
// then the socket file; the caller closes the host next.
void Serve(const base::Context& ctx, Host& host, ServeOptions opts);

}  // namespace quav::daemon
