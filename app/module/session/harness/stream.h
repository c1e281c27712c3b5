// Ordered streams between the tasks of a run and their one reader: a run's observations, a
// process's output lines. A stream without a buffer hands each item over only when the reader
// takes it, so a sender learns whether its item went out; one with a buffer takes items until it
// is full. Either side may close it; the reader still gets what was buffered before the close.
// A reader may also read from a source of another kind, one that makes each item in the reader's
// own task as it is asked for, so that a fast writer costs no hand-off between tasks an item.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/context.h"
#include "base/wait.h"

namespace quav::session::harness {

// What a Receiver reads from.
template <typename T>
class Source {
 public:
  virtual ~Source() = default;
  // The next item; nothing at the end, or when the context ends first (an item already there is
  // still taken then).
  virtual std::optional<T> Recv(const base::Context& ctx) = 0;
  // Up to `most` items, oldest first, on the end of `out`, waiting only for the first: as many
  // as Recv would give one after another without waiting. How many came; 0 as for Recv's
  // nothing.
  virtual size_t RecvSome(std::deque<T>& out, size_t most, const base::Context& ctx) {
    if (most == 0) return 0;
    std::optional<T> item = Recv(ctx);
    if (!item) return 0;
    out.push_back(std::move(*item));
    size_t n = 1;
    const base::Context ready = ctx.WithStop(Stopped());
    for (; n < most && (item = Recv(ready)); ++n) out.push_back(std::move(*item));
    return n;
  }
  // Waits, taking nothing, until an item is there that `wakes` holds for, the stream ends or the
  // context ends: items it does not hold for come in meanwhile without waking the reader, to be
  // read after. False when the source cannot wait so (the reader then waits its own way).
  virtual bool AwaitWaking(const base::Context& ctx, const std::function<bool(const T&)>& wakes) {
    (void)ctx;
    (void)wakes;
    return false;
  }

 protected:
  // A stop token already stopped: a context of it takes only what is there.
  static std::stop_token Stopped() {
    static const std::stop_source stopped = [] {
      std::stop_source s;
      s.request_stop();
      return s;
    }();
    return stopped.get_token();
  }
};

template <typename T>
class Stream final : public Source<T> {
 public:
  // 0: no buffer, every Send waits for the reader.
  explicit Stream(size_t buffer = 0) : buffer_(buffer) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // True once the item is the reader's (taken, or buffered); false when the stream is closed or
  // the context ends first, and then the item was not delivered and never will be.
  bool Send(const T& item, const base::Context& ctx = {}) { return Send(T(item), ctx); }
  bool Send(T&& item, const base::Context& ctx = {}) {
    std::unique_lock lock(mu_);
    if (buffer_ > 0) {
      if (!closed_ && items_.size() >= buffer_) {
        ++senders_;
        base::Wait(cv_, lock, ctx, [&] { return closed_ || items_.size() < buffer_; });
        --senders_;
      }
      if (closed_ || items_.size() >= buffer_) return false;
      items_.push_back(std::move(item));
      WakeReaders();
      return true;
    }
    // One hand-over at a time: wait for the slot, then for the reader to take what is in it.
    ++senders_;
    const bool slot = base::Wait(cv_, lock, ctx, [&] { return closed_ || items_.empty(); });
    if (!slot || closed_) {
      --senders_;
      return false;
    }
    items_.push_back(std::move(item));
    const uint64_t ticket = ++offered_;
    WakeReaders();
    base::Wait(cv_, lock, ctx, [&] { return closed_ || taken_ >= ticket; });
    --senders_;
    if (taken_ >= ticket) return true;
    items_.clear();  // still ours: take it back
    cv_.notify_all();
    return false;
  }

  // The next item; nothing once the stream is closed and empty, or when the context ends first.
  std::optional<T> Recv(const base::Context& ctx = {}) override {
    std::unique_lock lock(mu_);
    if (!AwaitItem(lock, ctx)) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    Taken();
    return item;
  }

  size_t RecvSome(std::deque<T>& out, size_t most, const base::Context& ctx = {}) override {
    if (most == 0) return 0;
    std::unique_lock lock(mu_);
    if (!AwaitItem(lock, ctx)) return 0;
    const size_t n = std::min(most, items_.size());
    if (n == items_.size() && out.empty()) {
      std::swap(out, items_);
    } else {
      for (size_t i = 0; i < n; ++i) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
      }
    }
    Taken();
    return n;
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
  // Waits for an item, the close or the context's end; whether there is an item. REQUIRES: lock
  // holds mu_.
  bool AwaitItem(std::unique_lock<std::mutex>& lock, const base::Context& ctx) {
    auto ready = [&] {
      woken_ = false;  // a reader looks: a wake-up from now on must be sent anew
      return closed_ || !items_.empty();
    };
    if (!ready()) {
      ++readers_;
      base::Wait(cv_, lock, ctx, ready);
      --readers_;
    }
    return !items_.empty();
  }
  // A reader waits and no wake-up is on its way to one: one goes. A writer that keeps ahead of a
  // waking reader so sends one wake-up, not one an item. REQUIRES: mu_ held.
  void WakeReaders() {
    if (readers_ == 0 || woken_) return;
    woken_ = true;
    cv_.notify_all();
  }
  // After items were taken: the senders waiting for room or for their hand-over look again.
  // REQUIRES: mu_ held.
  void Taken() {
    if (buffer_ == 0) taken_ = offered_;
    if (senders_ > 0) cv_.notify_all();
  }

  const size_t buffer_;
  // guards items_, offered_, taken_, closed_, readers_, senders_ and woken_
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // readers and senders wait on it
  std::deque<T> items_;
  uint64_t offered_ = 0;  // hand-overs offered (no buffer)
  uint64_t taken_ = 0;    // the last hand-over the reader took (no buffer)
  bool closed_ = false;
  size_t readers_ = 0;  // readers waiting
  size_t senders_ = 0;  // senders waiting, for room, the slot or their hand-over
  bool woken_ = false;  // a wake-up for the readers went since a reader last looked
};

// The reader's side of a stream or another source: it can only receive. Copies share the one
// source.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Source<T>> stream) : stream_(std::move(stream)) {}

  // Nothing at the end of the stream or when the context ends; a receiver without a stream is an
  // ended one.
  std::optional<T> Recv(const base::Context& ctx = {}) const {
    if (!stream_) return std::nullopt;
    return stream_->Recv(ctx);
  }
  // Up to `most` items, waiting only for the first (Source::RecvSome); none without a stream.
  size_t RecvSome(std::deque<T>& out, size_t most, const base::Context& ctx = {}) const {
    if (!stream_) return 0;
    return stream_->RecvSome(out, most, ctx);
  }
  // Source::AwaitWaking; false without a stream.
  bool AwaitWaking(const base::Context& ctx, const std::function<bool(const T&)>& wakes) const {
    if (!stream_) return false;
    return stream_->AwaitWaking(ctx, wakes);
  }
  explicit operator bool() const { return stream_ != nullptr; }
  bool operator==(const Receiver& o) const { return stream_ == o.stream_; }

 private:
  std::shared_ptr<Source<T>> stream_;
};

}  // namespace quav::session::harness
