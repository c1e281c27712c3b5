#include "app/module/session/launcher/pipes/output.h"

#include "app/module/session/launcher/redact.h"
#include "base/wait.h"

namespace quav::session::launcher::pipes {

JointScope::JointScope(const base::Context& ctx, std::stop_token own)
    : from_caller_(ctx.stop(), Stopper{&source_}),
      from_task_(std::move(own), Stopper{&source_}),
      ctx_(ctx.WithStop(source_.get_token())) {}

LineBuffer::~LineBuffer() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void LineBuffer::Add(std::string line) {
  bool was_empty;
  {
    std::lock_guard lock(mu_);
    if (gone_) return;
    was_empty = queue_.empty();
    queue_.push_back(std::move(line));
  }
  // The delivering task waits only for an empty queue.
  if (was_empty) wake_.notify_all();
}

void LineBuffer::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  wake_.notify_all();
}

size_t LineBuffer::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

LineQueue LineBuffer::Take(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (taken_) return nullptr;
  taken_ = true;
  auto out = std::make_shared<base::Queue<std::string>>(kHandOff);
  task_ = std::jthread([this, ctx, out](std::stop_token own) { Deliver(own, ctx, out); });
  return out;
}

void LineBuffer::Deliver(std::stop_token own, base::Context caller, LineQueue out) {
  JointScope scope(caller, std::move(own));
  const base::Context& ctx = scope.ctx();
  std::unique_lock lock(mu_);
  for (;;) {
    if (!base::Wait(wake_, lock, ctx, [&] { return !queue_.empty() || ended_; })) break;
    if (queue_.empty()) {  // ended, and every line delivered
      out->Close();
      return;
    }
    // Everything queued goes in one turn, so a consumer that keeps up costs no hand-off a line.
    std::deque<std::string> batch;
    batch.swap(queue_);
    lock.unlock();
    bool sent = true;
    for (std::string& line : batch) {
      if (!(sent = out->Push(std::move(line), ctx))) break;
    }
    lock.lock();
    if (!sent) break;
  }
  // The consumer is gone: what is queued, and what comes later, has nobody to read it.
  gone_ = true;
  queue_.clear();
  queue_.shrink_to_fit();
  lock.unlock();
  out->Close();
}

void ErrTail::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  if (buf_.size() > kKeep) {
    buf_.erase(0, buf_.size() - kKeep);
    dropped_ = true;
  }
}

std::pair<std::string, bool> ErrTail::Read(const std::vector<std::string>& secrets,
                                           bool complete) const {
  std::string text;
  bool dropped;
  {
    std::lock_guard lock(mu_);
    text = buf_;
    dropped = dropped_;
  }
  if (dropped) {
    size_t lf = text.find('\n');
    text.erase(0, lf == std::string::npos ? text.size() : lf + 1);
  }
  if (!complete) {
    size_t lf = text.rfind('\n');
    text.erase(lf == std::string::npos ? 0 : lf + 1);
  }
  text = Redact(text, secrets);
  if (text.size() > kServe) {
    text.erase(0, text.size() - kServe);
    size_t lf = text.find('\n');
    text.erase(0, lf == std::string::npos ? text.size() : lf + 1);
    dropped = true;
  }
  return {std::move(text), dropped};
}

}  // namespace quav::session::launcher::pipes
