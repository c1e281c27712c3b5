// The session-op wake: the one-shot broadcast the session op server waits on. Whatever may have
// moved the copy's session ops (frames of the session feed, reports, login changes) fires it; a
// waiter takes the current signal, and firing installs a fresh one in the same locked step, so a
// waiter that takes it after a change waits for the next one.
#pragma once

#include <memory>
#include <mutex>

#include "base/signal.h"

namespace quav::records::service {

class OpsWake {
 public:
  OpsWake() : wake_(std::make_shared<base::Signal>()) {}
  OpsWake(const OpsWake&) = delete;
  OpsWake& operator=(const OpsWake&) = delete;

  // Fires the current signal and puts a fresh one in its place.
  void moved() {
    std::lock_guard lock(mu_);
    wake_->Notify();
    wake_ = std::make_shared<base::Signal>();
  }
  // The signal the next moved fires.
  std::shared_ptr<const base::Signal> next() const {
    std::lock_guard lock(mu_);
    return wake_;
  }

 private:
  mutable std::mutex mu_;  // guards wake_
  std::shared_ptr<base::Signal> wake_;
};

}  // namespace quav::records::service
