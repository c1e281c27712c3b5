/*
 * Runs work on a thread of its own and ends it by cancelling its context, then joining.
 */
#include "app/internal/background/background.h"

#include <utility>

namespace quav::background {

Task::~Task() { Close(); }

void Task::Start(std::function<void(const base::Context&)> work) {
  scope_ = std::make_unique<base::CancelScope>(base::Context());
  // The thread holds a reference into scope_, so the scope must outlive the work.
  thread_ = std::jthread([work = std::move(work), &ctx = scope_->context()] { work(ctx); });
}

void Task::Close() {
  if (scope_) scope_->Cancel();
  Wait();
}

void Task::Wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace quav::background
