#include "base/tasks.h"

#include <utility>

namespace quav::base {

Tasks::~Tasks() { Close(); }

bool Tasks::Start(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  tasks_.remove_if([](const Task& t) { return t.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([fn = std::move(fn), finished](std::stop_token stop) {
    fn(std::move(stop));
    finished->store(true);
  });
  tasks_.push_back(Task{std::move(thread), std::move(finished)});
  return true;
}

void Tasks::Stop() { StopAll(false); }

void Tasks::Close() { StopAll(true); }

void Tasks::StopAll(bool close) {
  // The joins happen outside the lock: a task being joined may still start another.
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) {
        if (close) closed_ = true;
        return;
      }
      tasks.swap(tasks_);
    }
    tasks.clear();  // each jthread is asked to stop, then joined
  }
}

}  // namespace quav::base
