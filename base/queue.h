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
      if (!base::Wait(cv_, lock, ctx, room) || closed_) return false;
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
    base::Wait(cv_, lock, ctx, [&] { return closed_ || !items_.empty(); });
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
    cv_.notify_all();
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
  // REQUIRES: lock holds mu_; it is released before the waiters are woken.
  bool PushLocked(T item, std::unique_lock<std::mutex>& lock) {
    items_.push_back(std::move(item));
    lock.unlock();
    cv_.notify_all();
    return true;
  }
  // REQUIRES: lock holds mu_; it is released before the waiters are woken.
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quav::base
