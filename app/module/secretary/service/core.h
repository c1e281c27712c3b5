// What every part of the secretary service reaches of the service itself: what the service shares
// with its parts (its store, clock, log and options, its receipted writes, the change mark, the
// main loop's wake, its life and its tasks) and the state on this host that every part checks.
// `Service` implements it and hands each part a reference at its construction, which the part
// keeps through its `Part` base; a part reaches a sibling part through a pointer in its own
// `Needs`, set by the service before the first call.
//
// Lock order: the change mark's and the wake's locks are leaves, taken under any other and with
// none taken under them. choices() and state() read the hosting part's caches (their own locks,
// held only to copy fields) and the conversation's reason; a part calls them with no lock of its
// own held.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "app/module/secretary/service/options.h"
#include "app/port/server.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/signal.h"

namespace quav::base {
class Tasks;
}  // namespace quav::base

namespace quav::secretary::service {

class Writes;

// The change mark: moved by every change of what the secretary shows, each move firing the
// signal that stood before it.
class ChangeMark {
 public:
  uint64_t Value() const {
    std::lock_guard lock(mu_);
    return mark_;
  }
  // Fired at the next move.
  std::shared_ptr<const base::Signal> Moved() const {
    std::lock_guard lock(mu_);
    return moved_;
  }
  // The mark and the signal of its next move, read together.
  std::pair<uint64_t, std::shared_ptr<const base::Signal>> Read() const {
    std::lock_guard lock(mu_);
    return {mark_, moved_};
  }
  void Move() {
    std::shared_ptr<base::Signal> fired;
    {
      std::lock_guard lock(mu_);
      ++mark_;
      fired = std::exchange(moved_, std::make_shared<base::Signal>());
    }
    fired->Notify();
  }

 private:
  mutable std::mutex mu_;  // a leaf lock: guards mark_ and moved_
  uint64_t mark_ = 0;
  std::shared_ptr<base::Signal> moved_ = std::make_shared<base::Signal>();
};

// The main loop's wake: room for one pending signal, so that signals sent together make one
// round and one sent during a round makes the next.
class Wake {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    signal_->Notify();
  }
  // The signal the loop waits on.
  std::shared_ptr<const base::Signal> Signal() {
    std::lock_guard lock(mu_);
    return signal_;
  }
  // After the loop's wait: a signal that fired is replaced, one not fired yet stays pending.
  void Settle() {
    std::lock_guard lock(mu_);
    if (signal_->Notified()) signal_ = std::make_shared<base::Signal>();
  }

 private:
  std::mutex mu_;  // a leaf lock: guards signal_
  std::shared_ptr<base::Signal> signal_ = std::make_shared<base::Signal>();
};

class Core {
 protected:
  Core() = default;
  ~Core() = default;

 public:
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // ---- what the service shares; each lives as long as the service ----
  // None on a host that keeps no secretary tables (a test's).
  virtual store::Store* store() = 0;
  virtual base::TimeSource& clock() = 0;
  virtual const base::log::Logger& log() = 0;
  virtual const Options& options() = 0;
  // The receipted writes under "secretary"; each write that ran moves the mark.
  virtual Writes& writes() = 0;
  virtual ChangeMark& mark() = 0;
  virtual Wake& wake() = 0;
  // Stopped as the service closes.
  virtual std::stop_token done() = 0;
  // The tasks the service owns, ended with it.
  virtual base::Tasks& tasks() = 0;

  // ---- the state on this host ----
  // The effective choices now, over the account's values as last read.
  virtual Choices choices() = 0;
  // The state under the choices: off, unavailable, elsewhere, claiming or ready (with why the
  // last opening failed).
  virtual StateNow stateWith(const Choices& c) = 0;
  StateNow state() { return stateWith(choices()); }
};

// Each part derives privately from Part, which keeps the core and the handles the parts' code
// knows it by (its options, clock and writes), with the small steps they share.
class Part {
 protected:
  explicit Part(Core& core)
      : core_(core), opt_(core.options()), now_(&core.clock()), writes_(core.writes()) {}

  void moveMark() { core_.mark().Move(); }
  void signalWake() { core_.wake().Notify(); }
  bool closing() { return core_.done().stop_requested(); }
  StateNow state() { return core_.state(); }
  Choices choices() { return core_.choices(); }
  // "prefix" and the time now, as StampedID gives it.
  std::string commandID(std::string_view prefix) { return StampedID(prefix, now_->Now()); }
  // The service's life bounded to d from now, on its clock.
  base::Context bounded(base::Duration d) {
    return base::Context(core_.done()).On(*now_).WithTimeout(d);
  }
  // The value of a small fact (secretary_state); empty for none, without a store, or when the
  // store cannot be read.
  std::string stateValue(const std::string& key);
  // The signed-in login; none without a link, or when it cannot be read.
  std::optional<port::Login> login() {
    if (opt_.Link == nullptr) return std::nullopt;
    try {
      return opt_.Link->CurrentLogin();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  Core& core_;
  const Options& opt_;
  base::TimeSource* const now_;
  Writes& writes_;
};

}  // namespace quav::secretary::service
