// Ordered streams between the tasks of a run and their one reader: a run's observations, a
// process's output lines. A stream without a buffer hands each item over only when the reader
// takes it, so a sender learns whether its item went out; one with a buffer takes items until it
// is full. Either side may close it; the reader still gets what was buffered before the close.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/wait.h"

namespace quav::session::harness {

template <typename T>
class Stream {
 public:
  // 0: no buffer, every Send waits for the reader.
  explicit Stream(size_t buffer = 0) : buffer_(buffer) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // True once the item is the reader's (taken, or buffered); false when the stream is closed or
  // the context ends first, and then the item was not delivered and never will be.
  bool Send(T item, const base::Context& ctx = {}) {
    std::unique_lock lock(mu_);
    if (buffer_ > 0) {
      base::Wait(cv_, lock, ctx, [&] { return closed_ || items_.size() < buffer_; });
      if (closed_ || items_.size() >= buffer_) return false;
      items_.push_back(std::move(item));
      cv_.notify_all();
      return true;
    }
    // One hand-over at a time: wait for the slot, then for the reader to take what is in it.
    if (!base::Wait(cv_, lock, ctx, [&] { return closed_ || items_.empty(); }) || closed_) {
      return false;
    }
    items_.push_back(std::move(item));
    const uint64_t ticket = ++offered_;
    cv_.notify_all();
    base::Wait(cv_, lock, ctx, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    items_.clear();  // still ours: take it back
    cv_.notify_all();
    return false;
  }

  // The next item; nothing once the stream is closed and empty, or when the context ends first.
  std::optional<T> Recv(const base::Context& ctx = {}) {
    std::unique_lock lock(mu_);
    base::Wait(cv_, lock, ctx, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    if (buffer_ == 0) taken_ = offered_;
    cv_.notify_all();
    return item;
  }

  // Ends the stream: sends fail from now on, a sender waiting for the reader gets its item back.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const size_t buffer_;
  mutable std::mutex mu_;  // guards items_, offered_, taken_ and closed_
  std::condition_variable_any cv_;
  std::deque<T> items_;
  uint64_t offered_ = 0;  // hand-overs offered (no buffer)
  uint64_t taken_ = 0;    // the last hand-over the reader took (no buffer)
  bool closed_ = false;
};

// The reader's side of a stream: it can only receive. Copies share the one stream.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Stream<T>> stream) : stream_(std::move(stream)) {}

  // Nothing at the end of the stream or when the context ends; a receiver without a stream is an
  // ended one.
  std::optional<T> Recv(const base::Context& ctx = {}) const {
    if (!stream_) return std::nullopt;
    return stream_->Recv(ctx);
  }
  explicit operator bool() const { return stream_ != nullptr; }
  bool operator==(const Receiver& o) const { return stream_ == o.stream_; }

 private:
  std::shared_ptr<Stream<T>> stream_;
};

}  // namespace quav::session::harness
