#include "app/daemon/host.h"

#include <utility>

#include "app/daemon/assembly.h"
#include "app/module/session/module.h"
#include "app/module/session/service/statuses.h"

namespace quav::daemon {

void Serving::Begin(base::Duration grace, bool can_restart, std::function<void()> stop,
                    std::function<void()> again) {
  clients_.Open();
  std::lock_guard lock(mu_);
  grace_ = grace;
  can_restart_ = can_restart;
  stop_ = std::move(stop);
  again_ = std::move(again);
}

void Serving::End() {
  std::lock_guard lock(mu_);
  stop_ = nullptr;
  again_ = nullptr;
}

base::Duration Serving::Grace() {
  std::lock_guard lock(mu_);
  return grace_;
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

std::unique_ptr<Host> Host::ForServing(std::shared_ptr<base::http::Handler> handler,
                                       base::TimeSource* clock, BusyProbe busy) {
  std::unique_ptr<Host> h(new Host());
  h->handler_ = std::move(handler);
  h->serving_ = std::make_unique<Serving>(clock);
  h->busy_ = std::move(busy);
  return h;
}

}  // namespace quav::daemon
