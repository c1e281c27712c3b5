#include "app/module/session/harness/internal/obsq/obsq.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/wait.h"

namespace quav::session::harness::obsq {

namespace {
constexpr base::Duration kDrainFor = base::kSecond;

// How long a reader that finds nothing looks again before it sleeps: an emit within it finds the
// reader awake, so the emitter sends no wake-up and the reader loses no time waking. The reader
// looks again only while that pays: after a look that found nothing it sleeps at once, until a
// sleep ends within kSpin (an emitter that keeps pace again).
constexpr std::chrono::microseconds kSpin{20};

// Looks at `changes` until it moves on from `seen`, kSpin passes or the context ends; at once for
// a context that has ended already.
void Spin(const std::atomic<uint64_t>& changes, uint64_t seen, const base::Context& ctx) {
  if (ctx.Done()) return;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1; changes.load(std::memory_order_acquire) == seen; ++i) {
    if (i % 16 == 0 && (ctx.Cancelled() || std::chrono::steady_clock::now() >= until)) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}
}  // namespace

// What the queue and its stream share: the stream reads from it in the consumer's task, and it
// lives as long as either.
struct Queue::Core final : Source<Observation> {
  explicit Core(base::TimeSource& clock) : now(clock) {}

  std::optional<Observation> Recv(const base::Context& ctx) override;
  size_t RecvSome(std::deque<Observation>& out, size_t most, const base::Context& ctx) override;
  bool AwaitWaking(const base::Context& ctx,
                   const std::function<bool(const Observation&)>& wakes) override;
  // Waits until there is something to take or the stream has ended; whether there is an
  // observation to take. REQUIRES: lock holds mu.
  bool Await(std::unique_lock<std::mutex>& lock, const base::Context& ctx);
  // Whether o only supersedes the newest waiting observation. REQUIRES: mu held.
  bool Supersedes(const Observation& o) const;
  // Queues o, or folds it into the update still waiting. REQUIRES: mu held, the queue open.
  void Add(Observation&& o);
  // Whether a waiting reader is to be woken for what was just queued: only when no wake-up is
  // on its way already, so an emitter that keeps ahead of a waking reader wakes it once, not once
  // an observation. REQUIRES: mu held.
  bool Wake();
  // Whether the reader waiting in AwaitWaking is to be woken for o, just queued or folded into
  // the update waiting: once, for the first o its `wakes` holds for. REQUIRES: mu held.
  bool WakesPicky(const Observation& o);

  base::TimeSource& now;
  mutable std::mutex mu;             // guards the fields below
  std::condition_variable_any wake;  // a waiting reader has an observation or the end to take
  std::deque<Observation> queue;     // stamped, oldest first; unbounded
  int64_t seq = 0;                   // the last number given
  bool shut = false;
  bool fin = false;
  bool drain = false;
  base::Instant drainEnd{};  // while draining: when the drain is over, on `now`
  bool ended = false;        // the stream has ended: nothing more is queued or taken
  size_t readers = 0;        // readers waiting in Recv or RecvSome
  // Whether a reader that finds nothing is to look again before it sleeps (kSpin); guarded by
  // readMu.
  bool spinPays = true;
  bool woken = false;  // a wake-up went since a reader last looked
  // What wakes the reader waiting in AwaitWaking, while it waits; nullptr otherwise.
  const std::function<bool(const Observation&)>* wakes = nullptr;
  bool waking = false;  // an observation `wakes` holds for came while that reader waited
  // Moves on at each observation queued and at each end, for a reader's Spin; written under mu.
  std::atomic<uint64_t> changes{0};

  // Held by a reader while it takes, before mu; guards held. A reader takes everything queued at
  // once into held and hands it out from there, so mu is held only for a look and a swap, and an
  // emit seldom waits for a reader.
  std::mutex readMu;
  std::deque<Observation> held;  // taken from the queue, not handed out yet; oldest first
};

bool Queue::Core::Await(std::unique_lock<std::mutex>& lock, const base::Context& ctx) {
  auto settled = [&] {
    woken = false;  // a reader looks: a wake-up from now on must be sent anew
    return ended || shut || fin || !queue.empty() || !held.empty();
  };
  if (!settled() && spinPays) {
    const uint64_t seen = changes.load(std::memory_order_relaxed);
    lock.unlock();
    Spin(changes, seen, ctx);
    lock.lock();
  }
  if (!settled() && !ctx.Done()) {
    const auto slept = std::chrono::steady_clock::now();
    ++readers;
    base::Wait(wake, lock, ctx, settled);
    --readers;
    // A look pays again once an emit comes within one.
    spinPays = !queue.empty() && std::chrono::steady_clock::now() - slept < kSpin;
  }
  if (!ended) {
    // A close ends the stream at once; a drain once its second is over or nothing is left; a
    // finish once nothing is left.
    const bool over = shut && (!drain || now.Steady() >= drainEnd);
    if (over || ((shut || fin) && queue.empty() && held.empty())) ended = true;
  }
  if (ended) {
    queue.clear();
    held.clear();
    return false;
  }
  return !queue.empty() || !held.empty();  // nothing: the context ended first
}

std::optional<Observation> Queue::Core::Recv(const base::Context& ctx) {
  std::lock_guard reading(readMu);
  {
    std::unique_lock lock(mu);
    if (!Await(lock, ctx)) return std::nullopt;
    if (held.empty()) std::swap(held, queue);
  }
  std::optional<Observation> out(std::move(held.front()));
  held.pop_front();
  return out;
}

size_t Queue::Core::RecvSome(std::deque<Observation>& out, size_t most, const base::Context& ctx) {
  if (most == 0) return 0;
  std::lock_guard reading(readMu);
  std::unique_lock lock(mu);
  if (!Await(lock, ctx)) return 0;
  if (held.empty()) std::swap(held, queue);
  lock.unlock();
  const size_t n = std::min(most, held.size());
  if (n == held.size() && out.empty()) {
    std::swap(out, held);
  } else {
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(held.front()));
      held.pop_front();
    }
  }
  return n;
}

bool Queue::Core::AwaitWaking(const base::Context& ctx,
                              const std::function<bool(const Observation&)>& w) {
  std::lock_guard reading(readMu);
  std::unique_lock lock(mu);
  if (ended || shut || fin || std::any_of(held.begin(), held.end(), w) ||
      std::any_of(queue.begin(), queue.end(), w)) {
    return true;
  }
  wakes = &w;
  waking = false;
  base::Wait(wake, lock, ctx, [&] { return ended || shut || fin || waking; });
  wakes = nullptr;
  return true;
}

bool Queue::Core::WakesPicky(const Observation& o) {
  if (wakes == nullptr || waking || !(*wakes)(o)) return false;
  waking = true;
  return true;
}

bool Queue::Core::Wake() {
  if (readers == 0 || woken) return false;
  woken = true;
  return true;
}

bool Queue::Core::Supersedes(const Observation& o) const {
  if (o.Kind != KindMessage || o.Final || queue.empty()) return false;
  const Observation& last = queue.back();
  return last.Kind == KindMessage && !last.Final && last.MessageID == o.MessageID &&
         last.TurnID == o.TurnID;
}

void Queue::Core::Add(Observation&& o) {
  if (Supersedes(o)) {
    // The update still waiting takes the newer text in its place: a consumer that lags gets the
    // latest text once, not every step on the way.
    Observation& waiting = queue.back();
    if (o.Append) {
      waiting.Text += o.Text;
    } else {
      waiting.Text = std::move(o.Text);
      waiting.Append = false;
    }
    waiting.Model = std::move(o.Model);
    return;
  }
  o.Seq = ++seq;
  o.At = now.Now();
  queue.push_back(std::move(o));
}

Queue::Queue(base::TimeSource* clock)
    : core_(std::make_shared<Core>(clock != nullptr ? *clock : base::RealTime())) {}

Queue::~Queue() { CloseAndWait(); }

Receiver<Observation> Queue::Out() const { return Receiver<Observation>(core_); }

void Queue::CloseAndWait() {
  Shut(false);
  {
    std::lock_guard lock(core_->mu);
    core_->ended = true;
    core_->queue.clear();
    core_->changes.fetch_add(1, std::memory_order_release);
  }
  core_->wake.notify_all();
}

void Queue::Emit(std::vector<Observation> obs) {
  bool wake;
  {
    std::lock_guard lock(core_->mu);
    if (core_->shut || core_->ended) return;
    bool picky = false;
    for (Observation& o : obs) {
      core_->Add(std::move(o));
      picky = core_->WakesPicky(core_->queue.back()) || picky;
    }
    core_->changes.fetch_add(1, std::memory_order_release);
    wake = core_->Wake() || picky;
  }
  if (wake) core_->wake.notify_all();
}

void Queue::Emit(Observation&& o) {
  bool wake;
  {
    std::lock_guard lock(core_->mu);
    if (core_->shut || core_->ended) return;
    core_->Add(std::move(o));
    const bool picky = core_->WakesPicky(core_->queue.back());
    core_->changes.fetch_add(1, std::memory_order_release);
    wake = core_->Wake() || picky;
  }
  if (wake) core_->wake.notify_all();
}

void Queue::emitAdded(const std::string& turn, const std::string& message, std::string_view piece,
                      const std::string& model, FillRef fill) {
  bool wake;
  {
    std::lock_guard lock(core_->mu);
    if (core_->shut || core_->ended) return;
    Observation* waiting = core_->queue.empty() ? nullptr : &core_->queue.back();
    if (waiting != nullptr && waiting->Kind == KindMessage && !waiting->Final &&
        waiting->MessageID == message && waiting->TurnID == turn) {
      // As Add folds the update it would build.
      waiting->Text += piece;
      waiting->Model = model;
    } else {
      // Built in its place: an observation is large, and a consumer that keeps up takes one a
      // piece.
      Observation& o = core_->queue.emplace_back();
      try {
        fill(o);
      } catch (...) {
        core_->queue.pop_back();
        throw;
      }
      o.Seq = ++core_->seq;
      o.At = core_->now.Now();
    }
    const bool picky = core_->WakesPicky(core_->queue.back());
    core_->changes.fetch_add(1, std::memory_order_release);
    wake = core_->Wake() || picky;
  }
  if (wake) core_->wake.notify_all();
}

void Queue::Shut(bool drain) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->shut) return;  // the first close decides whether to drain
    core_->shut = true;
    core_->changes.fetch_add(1, std::memory_order_release);
    core_->drain = drain;
    if (drain) {
      core_->drainEnd = base::Later(core_->now.Steady(), kDrainFor);
    } else {
      core_->ended = true;
      core_->queue.clear();
    }
  }
  done_.Notify();
  core_->wake.notify_all();
}

void Queue::Finish() {
  {
    std::lock_guard lock(core_->mu);
    core_->fin = true;
    core_->changes.fetch_add(1, std::memory_order_release);
  }
  core_->wake.notify_all();
}

bool Queue::Closed() const {
  std::lock_guard lock(core_->mu);
  return core_->shut || core_->fin;
}

}  // namespace quav::session::harness::obsq
