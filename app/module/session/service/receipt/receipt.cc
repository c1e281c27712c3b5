/*
 * Lets one copy of a command run at a time by keeping its id in a map while it is in flight. Take
 * either inserts its own entry and returns a claim on it, or waits on the entry it found and
 * starts over. Releasing the claim removes the entry and wakes the waiters, who share ownership of
 * it and so can still use it once it has left the map.
 */
#include "app/module/session/service/receipt/receipt.h"

#include <exception>
#include <utility>

#include "base/error.h"
#include "base/signal.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"

namespace quav::session::receipt {

// One command in flight: its payload, and the signal its release fires.
struct Commands::Claim::Pending {
  explicit Pending(std::string p) : payload(std::move(p)) {}
  const std::string payload;
  base::Signal done;
};

std::string PayloadOf(const Named& named) { return Payload(named.Operation, named.RequestJSON); }

Commands::Claim::Claim(Commands* owner, std::string command_id, std::shared_ptr<Pending> pending)
    : owner_(owner), command_id_(std::move(command_id)), pending_(std::move(pending)) {}

Commands::Claim::Claim(Claim&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      command_id_(std::move(other.command_id_)),
      pending_(std::move(other.pending_)) {}

Commands::Claim& Commands::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // Gives up the claim held so far; overwriting it would leave its id in the map and block later
    // copies.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    command_id_ = std::move(other.command_id_);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

Commands::Claim::~Claim() { Release(); }

void Commands::Claim::Release() {
  if (owner_ == nullptr) return;
  // The owner is cleared first, so a second call, such as the destructor's, does nothing.
  std::exchange(owner_, nullptr)->Release(command_id_, pending_);
  pending_.reset();
}

Commands::Commands(store::Store* st, const base::Context* scope)
    : receipts_(st, kSession), scope_(scope) {}

Commands::Claim Commands::Take(const std::string& command_id, const std::string& payload) {
  auto mine = std::make_shared<Pending>(payload);
  for (;;) {
    std::shared_ptr<Pending> other;
    {
      std::lock_guard lock(commands_mu_);
      auto [it, made] = commands_.try_emplace(command_id, mine);
      if (!made) other = it->second;
    }
    if (!other) return Claim(this, command_id, std::move(mine));
    // The payload is const, so it can be read without the lock.
    if (other->payload != payload) throw fail::CommonCommandIdWasAlreadyUsed();
    if (!other->done.Wait(*scope_)) {
      throw fail::SessionLauncherCannotReached(base::ContextError(*scope_));
    }
    // The other copy is done; it may have failed without a receipt, so claim again rather than
    // assume a replay.
  }
}

void Commands::Release(const std::string& command_id, const std::shared_ptr<Pending>& pending) {
  {
    std::lock_guard lock(commands_mu_);
    // Erased before the signal fires, so a woken waiter does not find the finished entry again.
    commands_.erase(command_id);
  }
  // Fired outside commands_mu_: the waiters' wake-up takes the signal's own lock.
  pending->done.Notify();
}

}  // namespace quav::session::receipt
