#include "base/tasks.h"

#include <algorithm>
#include <utility>

#include "base/context.h"
#include "base/wait.h"

namespace quav::base {

Tasks::~Tasks() { Close(); }

bool Tasks::Start(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // The threads that ended have returned from their loops: joining them costs nothing.
  workers_.remove_if([](const std::unique_ptr<Worker>& w) { return w->ended; });
  // The last to wait waits longest: when its time is up, that of every one is.
  if (!idle_.empty() && idle_.back()->idle_until <= clock_->Steady()) {
    for (Worker* w : idle_) {
      w->quit = true;
      w->wake.notify_one();
    }
    idle_.clear();
  }
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(fn);
    w->stop = std::stop_source();
    w->busy = true;
    w->wake.notify_one();
    return true;
  }
  auto w = std::make_unique<Worker>();
  w->task = std::move(fn);
  w->busy = true;
  Worker* raw = w.get();
  w->thread = std::jthread([this, raw] { Loop(raw); });
  workers_.push_back(std::move(w));
  return true;
}

void Tasks::Loop(Worker* w) {
  std::unique_lock lock(mu_);
  for (;;) {
    const bool given =
        w->busy || Wait(w->wake, lock, Context().On(*clock_).WithDeadline(w->idle_until),
                        [&] { return w->busy || w->quit; });
    if (!given && !w->quit) {
      // Kept long enough: it leaves the waiting ones and ends.
      auto it = std::find(idle_.begin(), idle_.end(), w);
      if (it != idle_.end()) idle_.erase(it);
      break;
    }
    if (!w->busy) break;  // asked to end while waiting
    std::function<void(std::stop_token)> task = std::move(w->task);
    const std::stop_token stop = w->stop.get_token();
    lock.unlock();
    task(stop);
    task = nullptr;  // what the task holds goes before the task counts as ended
    lock.lock();
    w->busy = false;
    if (w->quit || idle_.size() >= kKeep) break;
    w->idle_until = Later(clock_->Steady(), kKeepFor);
    idle_.push_back(w);
  }
  w->ended = true;
}

void Tasks::Stop() { StopAll(false); }

void Tasks::Close() { StopAll(true); }

void Tasks::StopAll(bool close) {
  // The joins happen outside the lock: a task being joined may still start another.
  for (;;) {
    std::list<std::unique_ptr<Worker>> workers;
    {
      std::lock_guard lock(mu_);
      if (workers_.empty()) {
        if (close) closed_ = true;
        return;
      }
      workers.swap(workers_);
      idle_.clear();
      for (const std::unique_ptr<Worker>& w : workers) {
        if (w->busy) w->stop.request_stop();
        w->quit = true;
        w->wake.notify_one();
      }
    }
    workers.clear();  // each thread's loop returns once its task has ended, then it is joined
  }
}

}  // namespace quav::base
