/*
 * Holds the state a running serve shares with its Host, and the calls through which the serve loop
 * reaches the host, session and plugin modules. Serving guards its values with one mutex and hands
 * out copies of the functions, so callers run them without the lock. The calls that need a module
 * look it up in the assembly each time and do nothing, or answer false, null or an empty name,
 * when it or its service is absent. Busy falls back to the stored probe instead, so a host from
 * ForServing, which has no assembly, can go through the same calls.
 */
#include "app/daemon/host.h"

#include <exception>
#include <memory>
#include <utility>

#include "app/daemon/assembly.h"
#include "app/module/host/module.h"
#include "app/module/plugin/module.h"
#include "app/module/plugin/service/service.h"
#include "app/module/session/module.h"
#include "app/module/session/service/statuses.h"

namespace quav::daemon {

void Serving::Begin(std::function<base::Duration()> grace, bool can_restart,
                    std::function<void()> stop, std::function<void()> again) {
  clients_.Open();
  std::lock_guard lock(mu_);
  grace_ = std::move(grace);
  can_restart_ = can_restart;
  stop_ = std::move(stop);
  again_ = std::move(again);
}

// Affects only later calls of Stopper and Restarter: a copy handed out earlier can still be called
// after this.
void Serving::End() {
  std::lock_guard lock(mu_);
  stop_ = nullptr;
  again_ = nullptr;
}

base::Duration Serving::Grace() {
  std::function<base::Duration()> grace;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the function alive if Begin replaces grace_ before the call below.
    grace = grace_;
  }
  // Read outside the lock: a live setting reads the configuration folder.
  return grace ? grace() : base::Duration{};
}

bool Serving::CanRestart() {
  std::lock_guard lock(mu_);
  return can_restart_;
}

std::function<void()> Serving::Stopper() {
  std::lock_guard lock(mu_);
  return stop_;
}

std::function<void()> Serving::Restarter() {
  std::lock_guard lock(mu_);
  return again_;
}

Host::~Host() { Close(); }

// Both functions of the session probe hold the module by shared pointer, so the probe can be kept
// without keeping this Host.
BusyProbe Host::Busy() const {
  std::shared_ptr<session::Module> m = assembly_ ? assembly_->session() : nullptr;
  if (!m || !m->Service) return busy_;
  // Asked by the serve loop while it serves this host, before Close.
  return BusyProbe{
      .Busy =
          [m] {
            try {
              return m->Service->statuses().Busy() > 0;
            } catch (const std::exception&) {
              // Work that cannot be counted may be under way: waiting is the safe side.
              return true;
            }
          },
      .Changed = [m]() -> std::shared_ptr<const base::Signal> {
        return m->Service->statuses().Changed();
      },
  };
}

void Host::StartStartupChecks(const base::Context& ctx) {
  std::shared_ptr<host::Module> m = assembly_ ? assembly_->host() : nullptr;
  if (m && m->Service) m->Service->StartStartupChecks(ctx);
}

void Host::CheckForUpdate(const base::Context& ctx) {
  std::shared_ptr<host::Module> m = assembly_ ? assembly_->host() : nullptr;
  if (m && m->Service) m->Service->AutoUpdateRoutine(ctx);
}

void Host::StartPlugins() {
  std::shared_ptr<plugin::Module> m = assembly_ ? assembly_->plugin() : nullptr;
  if (m && m->Service) m->Service->Start();
}

std::pair<std::string, bool> Host::AdmitPlugin(std::string_view token,
                                               const base::http::Request& r) {
  std::shared_ptr<plugin::Module> m = assembly_ ? assembly_->plugin() : nullptr;
  if (!m || !m->Service) return {"", false};
  return m->Service->Admit(token, r);
}

bool Host::RestartForUpdate() const {
  std::shared_ptr<host::Module> h = assembly_ ? assembly_->host() : nullptr;
  std::shared_ptr<session::Module> s = assembly_ ? assembly_->session() : nullptr;
  if (!h || !h->Service || !s || !s->Service) return false;
  if (!h->Service->NewerWaiting()) return false;
  try {
    // With a release waiting, one busy session makes the count 1 and the answer false; at 0 it is
    // true.
    return s->Service->statuses().Busy() == 0;
  } catch (const std::exception&) {
    // The opposite value to the probe in Busy but the same effect: a count that fails puts the
    // restart off.
    return false;
  }
}

bool Host::SwitchPreparedOnLeave() {
  std::shared_ptr<host::Module> m = assembly_ ? assembly_->host() : nullptr;
  return m && m->Service && m->Service->SwitchPreparedOnLeave();
}

// Null is not a signal that never fires: a caller has to test the pointer before waiting on it.
std::shared_ptr<const base::Signal> Host::UpdateRestartRequested() const {
  std::shared_ptr<host::Module> m = assembly_ ? assembly_->host() : nullptr;
  return m && m->Service ? m->Service->RestartRequested() : nullptr;
}

std::shared_ptr<const base::Signal> Host::UpdateRestartNow() const {
  std::shared_ptr<host::Module> m = assembly_ ? assembly_->host() : nullptr;
  return m && m->Service ? m->Service->RestartNowRequested() : nullptr;
}

std::unique_ptr<Host> Host::ForServing(std::shared_ptr<base::http::Handler> handler,
                                       base::TimeSource* clock, BusyProbe busy) {
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<Host> h(new Host());
  h->handler_ = std::move(handler);
  // Needed even in this bare host, as serving() dereferences the pointer without a test.
  h->serving_ = std::make_unique<Serving>(clock);
  h->busy_ = std::move(busy);
  return h;
}

}  // namespace quav::daemon
