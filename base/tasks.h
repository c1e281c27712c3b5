// The background tasks an object starts and owns, each on a std::jthread of the object's own: a
// thread whose task has ended waits, a few at most and for kKeepFor at most, to run the object's
// next task instead of ending (a long-lived owner that starts a task for each piece of work pays
// for a thread only when more run at once than a moment before, and keeps none once the work has
// passed), those beyond it end and are joined as new tasks start, and every one is asked to stop
// and joined when the owner stops them or goes.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"

namespace quav::base {

class Tasks {
 public:
  // How long a thread whose task has ended waits for the next.
  static constexpr Duration kKeepFor = 10 * kSecond;

  // The threads' wait for a next task is measured on clock (null: the real one).
  explicit Tasks(TimeSource* clock = nullptr) : clock_(clock != nullptr ? clock : &RealTime()) {}
  // Close.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts fn on a thread of the object's own, given a stop token of its own. False, and fn
  // never runs, once Close has returned.
  bool Start(std::function<void(std::stop_token)> fn);
  // Asks every task to stop and joins its thread, those that tasks start meanwhile too, until none
  // is left; the threads waiting for a task end too. Tasks started after it returns run as
  // before. Never from a task of its own.
  void Stop();
  // Stop, and no task starts from then on.
  void Close();

 private:
  // Threads kept waiting for a next task at most.
  static constexpr size_t kKeep = 2;

  // A thread and the task it runs; every field but thread guarded by mu_.
  struct Worker {
    std::function<void(std::stop_token)> task;  // the task given and not yet taken
    std::stop_source stop;                      // the stop of the task it runs
    bool busy = false;                          // given a task, until the task has ended
    bool quit = false;                          // ends once its task has
    bool ended = false;                         // its loop has returned
    Instant idle_until{};                       // waiting: until then, on clock_
    std::condition_variable_any wake;
    std::jthread thread;  // last: its loop uses the fields above
  };

  void Loop(Worker* w);
  void StopAll(bool close);

  TimeSource* const clock_;

  std::mutex mu_;  // guards workers_, idle_, closed_ and every worker's fields
  std::list<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;  // of workers_, waiting for a task, the last to wait last
  bool closed_ = false;
};

}  // namespace quav::base
