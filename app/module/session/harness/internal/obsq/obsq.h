// A run's observation queue: observations from any task of the run are stamped with the run's
// next sequence number and the time, and handed one at a time, in that order, to the one
// consumer of the run's Observations stream. Emitting never waits for the consumer, and the
// consumer takes the observations straight from the queue in its own task, all that are queued
// at each take: no task stands between them, so a run that emits as fast as it is read costs no
// hand-off an observation. A consumer that finds nothing looks again for a moment before it
// sleeps, so an emitter that keeps pace seldom has to wake it; once a look finds nothing, the
// consumer sleeps at once until an emit comes within a look again. The queue also carries the run's
// end: finished (everything delivered, then the stream ends), closed (stop at once) or closed
// with a drain of at most one second.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/module/session/harness/observation.h"
#include "app/module/session/harness/stream.h"
#include "base/clock.h"
#include "base/signal.h"

namespace quav::session::harness::obsq {

class Queue {
 public:
  // Makes the queue. `clock` stamps At and measures the drain; the system's clock when none.
  explicit Queue(base::TimeSource* clock = nullptr);
  static std::unique_ptr<Queue> New(base::TimeSource* clock = nullptr) {
    return std::make_unique<Queue>(clock);
  }
  // CloseAndWait.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // The output stream, what the run's Observations gives; it outlives the queue, and ends as
  // the queue's end says.
  Receiver<Observation> Out() const;
  // Notified once the queue is shut (Close or CloseDrain, not Finish).
  const base::Signal& Done() const { return done_; }

  // Stamps the observations (Seq, At: whatever was there is overwritten) and queues them in
  // order; dropped, using no numbers, once the queue is shut or its stream has ended. A
  // non-final KindMessage whose message (same MessageID and TurnID) has a non-final update as the
  // newest observation still in the queue (not taken by the consumer yet) is not queued: that
  // update takes its Text (on the end of its own when the newer one carries Append) and Model and
  // keeps its number and time.
  void Emit(std::vector<Observation> obs);
  void Emit(Observation&& o);
  void Emit(const Observation& o) { Emit(Observation(o)); }
  // Emit of a non-final update of the message `message` of turn `turn` that carries only the
  // text it adds (Append), `piece`, and names `model`: what a streamed reply is made of. When
  // that update would fold into the one still waiting, `piece` goes on its text and `model`
  // becomes its model, and nothing is built, so a consumer that lags costs no observation a
  // piece. Else `fill`, called as fill(Observation&), writes the update into a new observation
  // where the queue keeps it (it is never moved on the way); it runs under the queue's lock, so
  // it must not call the queue, and it gives the update the same TurnID and MessageID.
  template <class Fill>
  void EmitAdded(const std::string& turn, const std::string& message, std::string_view piece,
                 const std::string& model, Fill&& fill) {
    emitAdded(turn, message, piece, model, FillRef(fill));
  }

  // Shuts the queue: the stream ends at once; what the consumer has not taken is dropped.
  void Close() { Shut(false); }
  // Shuts the queue: the consumer may go on taking what is queued for at most 1 s (on the
  // clock) from now.
  void CloseDrain() { Shut(true); }
  // Shuts the queue as Close does and cuts a drain short too: the stream has ended when it
  // returns, whatever the consumer does. Safe to call again and from several tasks at once.
  void CloseAndWait();
  // The stream ends once everything queued is delivered, however long the consumer takes.
  void Finish();
  // Shut or finished.
  bool Closed() const;

 private:
  struct Core;

  void Shut(bool drain);
  // A reference to a callable that fills an observation, without a copy or an allocation.
  class FillRef {
   public:
    template <class F>
    FillRef(F&& f)  // NOLINT: made from the lambda at the call
        : f_(&f), call_([](void* p, Observation& o) {
            (*static_cast<std::remove_reference_t<F>*>(p))(o);
          }) {}
    void operator()(Observation& o) const { call_(f_, o); }

   private:
    void* f_;
    void (*call_)(void*, Observation&);
  };
  void emitAdded(const std::string& turn, const std::string& message, std::string_view piece,
                 const std::string& model, FillRef fill);

  const std::shared_ptr<Core> core_;
  base::Signal done_;
};

}  // namespace quav::session::harness::obsq
