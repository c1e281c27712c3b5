#include "app/module/session/harness/internal/obsq/obsq.h"

#include <optional>
#include <utility>

#include "base/wait.h"

namespace quav::session::harness::obsq {

namespace {
constexpr base::Duration kDrainFor = base::kSecond;
}  // namespace

Queue::Queue(base::TimeSource* clock)
    : now_(clock != nullptr ? *clock : base::RealTime()),
      pump_([this](std::stop_token stop) { Pump(std::move(stop)); }) {}

Queue::~Queue() { CloseAndWait(); }

void Queue::CloseAndWait() {
  Close();
  // The owner's stop ends a drain and any wait of the pump.
  pump_.request_stop();
  wake_.notify_all();
  std::lock_guard lock(join_mu_);
  if (pump_.joinable()) pump_.join();
}

void Queue::Emit(std::vector<Observation> obs) {
  {
    std::lock_guard lock(mu_);
    if (shut_) return;
    for (Observation& o : obs) {
      if (Supersedes(o)) {
        // The update still waiting takes the newer text in its place: a consumer that lags
        // gets the latest text once, not every step on the way.
        Observation& waiting = queue_.back();
        if (o.Append) {
          waiting.Text += o.Text;
        } else {
          waiting.Text = std::move(o.Text);
          waiting.Append = false;
        }
        waiting.Model = std::move(o.Model);
        continue;
      }
      o.Seq = ++seq_;
      o.At = now_.Now();
      queue_.push_back(std::move(o));
    }
  }
  wake_.notify_all();
}

bool Queue::Supersedes(const Observation& o) const {
  if (o.Kind != KindMessage || o.Final || queue_.empty()) return false;
  const Observation& last = queue_.back();
  return last.Kind == KindMessage && !last.Final && last.MessageID == o.MessageID &&
         last.TurnID == o.TurnID;
}

void Queue::Emit(Observation o) {
  std::vector<Observation> one;
  one.push_back(std::move(o));
  Emit(std::move(one));
}

void Queue::Shut(bool drain) {
  {
    std::lock_guard lock(mu_);
    if (shut_) return;  // the first close decides whether to drain
    shut_ = true;
    drain_ = drain;
  }
  done_.Notify();
  done_src_.request_stop();
  wake_.notify_all();
}

void Queue::Finish() {
  {
    std::lock_guard lock(mu_);
    fin_ = true;
  }
  wake_.notify_all();
}

bool Queue::Closed() const {
  std::lock_guard lock(mu_);
  return shut_ || fin_;
}

void Queue::Pump(std::stop_token stop) {
  // While watching done_, a hand-over ends with the close; once draining, with the deadline.
  base::Context ctx(done_src_.get_token());
  const base::Context owner(stop);
  bool draining = false;
  for (;;) {
    std::optional<Observation> next;
    {
      std::unique_lock lock(mu_);
      base::Wait(wake_, lock, owner, [&] { return !queue_.empty() || shut_ || fin_; });
      if (queue_.empty() || stop.stop_requested()) break;  // nothing left, or the owner went
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // A copy goes out first: a hand-over cut short by the close drops what it was given.
    bool sent = out_->Send(*next, ctx);
    while (!sent) {
      if (draining || stop.stop_requested()) break;
      {
        std::lock_guard lock(mu_);
        if (!drain_) break;
      }
      draining = true;
      ctx = base::Context(stop).On(now_).WithTimeout(kDrainFor);
      // The stream gave the observation back untaken, so it can be offered again.
      sent = out_->Send(std::move(*next), ctx);
    }
    if (!sent) break;
  }
  out_->Close();
}

}  // namespace quav::session::harness::obsq
