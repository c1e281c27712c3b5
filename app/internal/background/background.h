// The one background task a module holds from its start to its close: a thread of its own that
// runs the module's work with a context Close cancels. Close returns once the work has returned;
// a second Close, or one of a task never started, returns at once, and the destructor closes. An
// owner declares its task after what the work uses, so that dropping the owner ends the work
// first.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/context.h"

namespace quav::background {

class Task {
 public:
  Task() = default;
  // Close.
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Runs work on a thread of its own, given a context below the root that Close cancels. Once
  // per task.
  void Start(std::function<void(const base::Context&)> work);
  // Cancels the work's context and waits for the work to return. Idempotent.
  void Close();
  // Waits for work that ends on its own to return, its context left as it is.
  void Wait();

  // From Start until Close or Wait has waited for the work.
  bool Running() const { return thread_.joinable(); }
  // The context the work was given, cancelled once Close has begun. Only after Start.
  const base::Context& context() const { return scope_->context(); }

 private:
  std::unique_ptr<base::CancelScope> scope_;
  std::jthread thread_;
};

}  // namespace quav::background
