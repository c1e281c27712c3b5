// A run's observation queue: observations from any task of the run are stamped with the run's
// next sequence number and the time, and handed one at a time, in that order, to the one
// consumer of the run's Observations stream. Emitting never waits for the consumer. The queue
// also carries the run's end: finished (everything delivered, then the stream ends), closed
// (stop at once) or closed with a drain of at most one second.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/module/session/harness/observation.h"
#include "app/module/session/harness/stream.h"
#include "base/clock.h"
#include "base/signal.h"

namespace quav::session::harness::obsq {

class Queue {
 public:
  // Makes the queue and starts its pump. `clock` stamps At and measures the drain; the system's
  // clock when none.
  explicit Queue(base::TimeSource* clock = nullptr);
  static std::unique_ptr<Queue> New(base::TimeSource* clock = nullptr) {
    return std::make_unique<Queue>(clock);
  }
  // CloseAndWait.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // The output stream, what the run's Observations gives; it ends when the pump ends.
  Receiver<Observation> Out() const { return Receiver<Observation>(out_); }
  // Notified once the queue is shut (Close or CloseDrain, not Finish).
  const base::Signal& Done() const { return done_; }

  // Stamps the observations (Seq, At: whatever was there is overwritten) and queues them in
  // order; dropped, using no numbers, once the queue is shut. A non-final KindMessage whose
  // message (same MessageID and TurnID) has a non-final update as the newest observation still
  // waiting is not queued: that update takes its Text (on the end of its own when the newer one
  // carries Append) and Model and keeps its number and time.
  void Emit(std::vector<Observation> obs);
  void Emit(Observation o);

  // Shuts the queue: the pump ends the first time it has to wait for the consumer.
  void Close() { Shut(false); }
  // Shuts the queue: the pump goes on delivering for at most 1 s (on the clock) from when it
  // noticed.
  void CloseDrain() { Shut(true); }
  // Shuts the queue as Close does, cuts a drain short too, and returns once the pump has ended
  // and with it the output: the pump ends the first time it would wait for the consumer, so a
  // slow consumer cannot hold this up. Safe to call again and from several tasks at once.
  void CloseAndWait();
  // The stream ends once everything queued is delivered, however long the consumer takes.
  void Finish();
  // Shut or finished.
  bool Closed() const;

 private:
  void Shut(bool drain);
  // Whether o only supersedes the newest waiting observation (mu_ held).
  bool Supersedes(const Observation& o) const;
  void Pump(std::stop_token stop);

  base::TimeSource& now_;
  const std::shared_ptr<Stream<Observation>> out_ = std::make_shared<Stream<Observation>>(0);
  base::Signal done_;
  std::stop_source done_src_;  // stopped with done_, to cut short the pump's hand-over

  mutable std::mutex mu_;  // guards queue_, seq_, shut_, fin_, drain_
  std::condition_variable_any wake_;
  std::deque<Observation> queue_;  // stamped, oldest first; unbounded
  int64_t seq_ = 0;                // the last number given
  bool shut_ = false;
  bool fin_ = false;
  bool drain_ = false;

  std::mutex join_mu_;  // serialises the joins of pump_
  std::jthread pump_;   // last: starts once everything above is made
};

}  // namespace quav::session::harness::obsq
