/*
 * Serialises work by id: Take counts the caller in under composing_, then blocks on the id's own
 * mutex, and the returned Held undoes both through Release and Leave. Counting before waiting
 * keeps an entry alive while a caller is queued on it.
 */
#include "app/module/secretary/service/attempts.h"

#include <chrono>
#include <utility>

namespace quav::secretary::service {

CommandAttempts::Held::Held(Held&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      id_(std::move(o.id_)),
      a_(std::exchange(o.a_, nullptr)) {}

CommandAttempts::Held& CommandAttempts::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    // The lock already held goes first; overwriting a_ would leave it locked for good.
    Release();
    owner_ = std::exchange(o.owner_, nullptr);
    id_ = std::move(o.id_);
    a_ = std::exchange(o.a_, nullptr);
  }
  return *this;
}

void CommandAttempts::Held::Release() {
  if (a_ == nullptr) return;
  // Unlocking comes before Leave, which may free the mutex. The exchange nulls a_, so a second
  // call does nothing.
  a_->lock.unlock();
  owner_->Leave(id_, std::exchange(a_, nullptr));
}

CommandAttempts::Held CommandAttempts::Take(const std::string& id) {
  Attempt* a;
  {
    std::lock_guard lock(composing_);
    auto& slot = attempts_[id];
    if (!slot) slot = std::make_unique<Attempt>();
    // The pointer outlives changes to the map, as each Attempt is its own allocation.
    a = slot.get();
    ++a->users;
  }
  changed_.notify_all();
  a->lock.lock();
  return Held(this, id, a);
}

void CommandAttempts::Leave(const std::string& id, Attempt* a) {
  {
    std::lock_guard lock(composing_);
    if (--a->users == 0) attempts_.erase(id);
  }
  changed_.notify_all();
}

size_t CommandAttempts::Users(const std::string& id) const {
  std::lock_guard lock(composing_);
  auto it = attempts_.find(id);
  return it == attempts_.end() ? 0 : it->second->users;
}

size_t CommandAttempts::Entries() const {
  std::lock_guard lock(composing_);
  return attempts_.size();
}

bool CommandAttempts::AwaitUsers(const std::string& id, size_t n) const {
  std::unique_lock lock(composing_);
  // An id with no entry does not pass, even for n = 0.
  return changed_.wait_for(lock, std::chrono::minutes(1), [&] {
    auto it = attempts_.find(id);
    return it != attempts_.end() && it->second->users >= n;
  });
}

}  // namespace quav::secretary::service
