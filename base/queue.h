// A hand-off queue between threads: many producers, many consumers, optionally bounded, closed
// once by either side. Pop waits for an item, the close, or the end of the caller's context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/wait.h"

namespace quav::base {

template <typename T>
class Queue {
 public:
  // 0 means unbounded.
  explicit Queue(size_t capacity = 0) : capacity_(capacity) {}

  // Adds an item; waits for room when the queue is bounded and full. False (the item is dropped)
  // when the queue is closed or the context ends first.
  bool Push(T item, const Context& ctx = {}) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      auto room = [&] { return closed_ || items_.size() < capacity_; };
      ++pushers_;
      const bool got = base::Wait(not_full_, lock, ctx, room);
      --pushers_;
      if (!got || closed_) return false;
    }
    if (closed_) return false;
    return PushLocked(std::move(item), lock);
  }

  // Adds an item only when there is room now; false when full or closed.
  bool TryPush(T item) {
    std::unique_lock lock(mu_);
    if (closed_ || (capacity_ > 0 && items_.size() >= capacity_)) return false;
    return PushLocked(std::move(item), lock);
  }

  // The next item; nothing when the queue is closed and empty, or the context ends first. Items
  // pushed before the close are still handed out.
  std::optional<T> Pop(const Context& ctx = {}) {
    std::unique_lock lock(mu_);
    ++poppers_;
    base::Wait(not_empty_, lock, ctx, [&] { return closed_ || !items_.empty(); });
    --poppers_;
    return PopLocked(lock);
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  // Refuses further pushes and wakes every waiter.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // One item frees one waiter: a push wakes one popper, a pop one pusher waiting for room, and
  // neither wakes anyone when nobody waits. A waiter that finds what it waited for takes it even
  // when its context ended meanwhile, so a wake-up is never spent on one that leaves with the
  // item or the room still there. A context that ends ends its own wait alone: the others look
  // and wait on.
  //
  // REQUIRES: lock holds mu_; it is released before the waiter is woken.
  bool PushLocked(T item, std::unique_lock<std::mutex>& lock) {
    items_.push_back(std::move(item));
    const bool wake = poppers_ > 0;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }
  // REQUIRES: lock holds mu_; it is released before the waiter is woken.
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    const bool wake = pushers_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;                  // guards items_, closed_, poppers_ and pushers_
  std::condition_variable_any not_empty_;  // poppers wait on it
  std::condition_variable_any not_full_;   // pushers wait on it for room
  std::deque<T> items_;
  bool closed_ = false;
  size_t poppers_ = 0;  // callers of Pop waiting or about to
  size_t pushers_ = 0;  // callers of Push waiting for room or about to
};

}  // namespace quav::base
