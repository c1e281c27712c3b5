// The reading of the account server's event streams, in parts that need no connection: the
// framing of the lines (EventFramer), the undoing of the body's content encoding
// (BodyDecoder) and the idle timer that ends a stream gone quiet (IdleTimer). Client::Events
// (client.h) puts them together over one streamed request.
//
// The framing is line by line, not by blank lines: every "data: " line is one call of the
// handler under the last "event: " name (which no blank line resets), "retry: " sets the time
// the server asks to be reconnected after, and every other line is passed over. Lines may grow
// to 16 MiB; the body may be gzip or Zstandard (a window of at most 8 MiB).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/caller/server/client.h"
#include "base/duration.h"
#include "base/error.h"

namespace quav::base {
class TimeSource;
}  // namespace quav::base

namespace quav::server {

// The body of a stream could not be read: a line past the limit, an encoding that does not
// decode, a compressed body cut short.
class ReadFailure : public base::Error {
 public:
  using base::Error::Error;
};

class EventFramer {
 public:
  // The line buffer starts at kStartBytes and grows for one line up to kMaxLine.
  static constexpr size_t kStartBytes = size_t{64} << 10;
  static constexpr size_t kMaxLine = size_t{16} << 20;

  // on_data, when set, runs before each data line is handed on (the idle timer's restart).
  // Both must outlive the framer.
  EventFramer(const EventFn& handler, const std::function<void()>& on_data);

  // Reads a piece of the body. Throws ReadFailure for a line longer than kMaxLine; what the
  // handler throws comes out unchanged.
  void Feed(std::string_view piece);
  // The end of the body: a last line without its line feed still counts.
  void Finish();
  // The last valid retry time read; zero for none.
  base::Duration Retry() const { return retry_; }

 private:
  void Line(std::string_view line);

  const EventFn& handler_;
  const std::function<void()>& on_data_;
  std::string partial_;  // the line read so far, when a piece ended inside it
  std::string event_;
  base::Duration retry_{0};
};

class BodyDecoder {
 public:
  using Sink = std::function<void(std::string_view decoded)>;
  virtual ~BodyDecoder() = default;

  // The decoder of a Content-Encoding value ("", "identity", "gzip" or "zstd", in any case).
  // Throws base::Error for another: "the server sent the stream as "br", which this quav does
  // not read".
  static std::unique_ptr<BodyDecoder> For(std::string_view encoding);

  // Decodes a piece into the sink. Throws ReadFailure for bytes that do not decode; what the
  // sink throws comes out unchanged.
  virtual void Feed(std::string_view piece, const Sink& sink) = 0;
  // The end of the body; throws ReadFailure when it ended inside compressed data.
  virtual void Finish(const Sink& sink) = 0;
};

// Calls fire once, on a task of its own, when Restart has not been called for `idle` on the
// clock's steady time (counted from the timer's start). Restart costs a read of the clock.
class IdleTimer {
 public:
  IdleTimer(base::TimeSource& clock, base::Duration idle, std::function<void()> fire);
  // Stops the timer; fire does not run after it returns.
  ~IdleTimer();
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  void Restart();
  bool Fired() const { return fired_.load(); }

 private:
  void Run(const std::stop_token& stop);

  base::TimeSource& clock_;
  const base::Duration idle_;
  std::function<void()> fire_;
  std::atomic<int64_t> deadline_;  // a steady reading of clock_, in its ticks
  std::atomic<bool> fired_{false};
  std::mutex mu_;  // guards nothing but the wait below
  std::condition_variable_any cv_;
  std::jthread task_;  // last: it reads everything above
};

}  // namespace quav::server
