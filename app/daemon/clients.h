// The count of the resident host's clients and the waits built on it. The host lives as long as
// somebody uses it: every lease, the waiting starter of a host that a command started and every
// open event stream of the web workbench is a client, foreground or background. The serve loop
// leaves once nobody at all has been there for its grace time and no session is busy, or restarts
// onto a newer release once only background clients have remained for a while; from the moment
// it decides to leave it refuses new clients, so that a late command starts or joins the next
// host instead.
//
// The waits are measured on the injected clock's steady time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app/port/host.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/signal.h"

namespace quav::daemon {

// One kind of quiet read together with the queue to watch for its next change.
struct Quiet {
  bool Holds = false;     // the quiet of that kind holds now (for Presence: somebody is there)
  base::Instant Since{};  // its mark on the clients' clock
  std::shared_ptr<const base::Signal> Changed;  // fires at the next change of the count
};

// The client count of one serving state. Quiet for idling means no client at all, measured from
// when the count last fell to 0; quiet for restarting means no foreground client, measured from
// when the last one left. Marks are readings of the clock's steady time.
class Clients : public port::Presence {
 public:
  // `clock` must outlive the record.
  explicit Clients(base::TimeSource* clock);

  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // Counts a new client; false (nothing counted) once the host is leaving.
  bool Hello(bool background);
  // A client ends; a bye with no matching hello leaves the counts at 0.
  void Bye(bool background);
  // Clients now, foreground and background together.
  int Count();
  // Background clients now.
  int Background();
  // front: (no foreground client, when the last one left); otherwise (no client, when the count
  // last fell to 0); with the current change queue.
  Quiet State(bool front);
  // (anybody present, when the count last fell to 0, the change queue).
  Quiet Presence();
  // The same with the moment the last one left as a wall time.
  port::PresenceNow PresentNow() override;
  // Restarts the quiet clocks of the kinds of quiet that hold now.
  void Rest();
  // Serving begins: new clients are welcome again and the quiet clocks restart.
  void Open();
  // Sets leaving and answers true when the quiet of that kind holds and has lasted at least d;
  // otherwise false and nothing changes.
  bool Leave(bool front, base::Duration d);

  base::TimeSource& clock() const { return *clock_; }

 private:
  void mark(base::Instant now);
  void signal();

  base::TimeSource* const clock_;
  std::mutex mu_;  // guards n_, bg_, since_, front_since_, leaving_ and changed_
  int n_ = 0;
  int bg_ = 0;
  base::Instant since_;
  base::Instant front_since_;
  bool leaving_ = false;
  std::shared_ptr<base::Signal> changed_ = std::make_shared<base::Signal>();
};

// Whether sessions are busy; an absent test means never busy.
using BusyTest = std::function<bool()>;
// The current change queue of what the busy test reads; absent (or answering none) when there is
// nothing to watch, and then only the context ends a busy wait.
using ChangeQueue = std::function<std::shared_ptr<const base::Signal>()>;
// Whether the host should restart now; an absent test never says yes.
using RestartTest = std::function<bool()>;

// Returns once the quiet of that kind has lasted d; throws the context's error when it ends first.
void WaitForQuiet(const base::Context& ctx, Clients& clients, bool front, base::Duration d);

// Returns once the busy test says not busy, answering whether it had to wait; throws the
// context's error when the context ends while busy.
bool WaitWhileBusy(const base::Context& ctx, const BusyTest& busy, const ChangeQueue& changes);

// Returns when the host should leave as idle (it then refuses new clients); a grace of 0 or less
// never idles out. Throws the context's error when it ends first.
void WaitForIdle(const base::Context& ctx, Clients& clients, base::Duration grace,
                 const BusyTest& busy, const ChangeQueue& changes);
// The same with the grace read again at every change of the count and as the quiet runs out, so
// that a grace changed while the host serves (through a command, itself a client) is the one
// the host leaves by; 0 or less waits for the next change.
void WaitForIdle(const base::Context& ctx, Clients& clients,
                 const std::function<base::Duration()>& grace, const BusyTest& busy,
                 const ChangeQueue& changes);

// Returns when the host should leave to restart: only background clients have remained for
// restart_idle and the restart test says yes. Throws the context's error when it ends first.
void WaitToRestart(const base::Context& ctx, Clients& clients, base::Duration restart_idle,
                   const RestartTest& restart);

}  // namespace quav::daemon
