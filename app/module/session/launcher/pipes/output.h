// What the pipes launcher keeps of a run's output: the queue of standard-output lines with its
// one consumer, and the tail of standard error.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/module/session/launcher/launcher.h"
#include "base/context.h"

namespace quav::session::launcher::pipes {

// The caller's context and a task's own stop token as one context: either ends it.
class JointScope {
 public:
  JointScope(const base::Context& ctx, std::stop_token own);
  JointScope(const JointScope&) = delete;
  JointScope& operator=(const JointScope&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  struct Stopper {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Stopper> from_caller_;
  std::stop_callback<Stopper> from_task_;
  base::Context ctx_;
};

// Standard-output lines, oldest first, handed to one consumer by a delivering task. Until the
// consumer comes every line is kept, so none written early is lost; once the consumer's context
// has ended nobody can read them any more, and later lines are dropped rather than kept.
class LineBuffer {
 public:
  // Lines the consumer's queue holds ahead of its reads.
  static constexpr size_t kHandOff = 256;

  LineBuffer() = default;
  // Stops the delivering task.
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  void Add(std::string line);
  // No more lines will come; the consumer's queue closes after the last.
  void End();
  // The consumer's queue, delivered until the lines end or ctx ends; nullptr when it was taken
  // before.
  LineQueue Take(const base::Context& ctx);
  // Lines not yet handed to the consumer.
  size_t Pending() const;

 private:
  void Deliver(std::stop_token own, base::Context ctx, LineQueue out);

  mutable std::mutex mu_;  // guards queue_, ended_, taken_ and gone_
  std::condition_variable_any wake_;
  std::deque<std::string> queue_;
  bool ended_ = false;
  bool taken_ = false;
  bool gone_ = false;  // the consumer's context ended
  std::jthread task_;  // last: it uses the members above
};

// The end of a run's standard error: the last kKeep bytes written.
class ErrTail {
 public:
  static constexpr size_t kKeep = 69632;   // 68 KiB kept
  static constexpr size_t kServe = 65536;  // 64 KiB served

  void Write(std::string_view bytes);
  // The redacted text from a line boundary on, and whether its start was lost. Unless
  // `complete`, a last line without a line feed is left out: it may still be growing.
  std::pair<std::string, bool> Read(const std::vector<std::string>& secrets, bool complete) const;

 private:
  mutable std::mutex mu_;  // guards buf_ and dropped_
  std::string buf_;
  bool dropped_ = false;
};

}  // namespace quav::session::launcher::pipes
