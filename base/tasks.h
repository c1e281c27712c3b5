// The background tasks an object starts and owns, a std::jthread each: those that have finished
// are joined as new ones start, so a long-lived owner does not pile up ended threads, and the
// rest are asked to stop and joined when the owner stops them or goes.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quav::base {

class Tasks {
 public:
  Tasks() = default;
  // Close.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts fn on a thread of its own, given that thread's stop token. False, and fn never runs,
  // once Close has returned.
  bool Start(std::function<void(std::stop_token)> fn);
  // Asks every task to stop and joins it, those that tasks start meanwhile too, until none is
  // left. Tasks started after it returns run as before. Never from a task of its own.
  void Stop();
  // Stop, and no task starts from then on.
  void Close();

 private:
  void StopAll(bool close);

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;  // guards tasks_ and closed_
  std::list<Task> tasks_;
  bool closed_ = false;
};

}  // namespace quav::base
