#include "app/daemon/host.h"

#include <utility>

#include "app/daemon/assembly.h"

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

std::unique_ptr<Host> Host::ForServing(std::shared_ptr<base::http::Handler> handler,
                                       base::TimeSource* clock, BusyProbe busy) {
  std::unique_ptr<Host> h(new Host());
  h->handler_ = std::move(handler);
  h->serving_ = std::make_unique<Serving>(clock);
  h->busy_ = std::move(busy);
  return h;
}

}  // namespace quav::daemon
