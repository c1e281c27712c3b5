#include "app/module/session/launcher/pipes/output.h"

#include <algorithm>
#include <cstring>

#include "app/module/session/launcher/redact.h"
#include "base/queue.h"
#include "base/wait.h"

namespace quav::session::launcher::pipes {

JointScope::JointScope(const base::Context& ctx, std::stop_token own)
    : from_caller_(ctx.stop(), Stopper{&source_}),
      from_task_(std::move(own), Stopper{&source_}),
      ctx_(ctx.WithStop(source_.get_token())) {}

std::unique_ptr<char[]> ReadBuffers::Get() {
  {
    std::lock_guard lock(mu_);
    if (!kept_.empty()) {
      std::unique_ptr<char[]> buf = std::move(kept_.back());
      kept_.pop_back();
      return buf;
    }
  }
  return std::unique_ptr<char[]>(new char[LineSplitter::kRead]);
}

std::shared_ptr<const char[]> ReadBuffers::Lend(std::unique_ptr<char[]> buf) {
  return std::shared_ptr<const char[]>(
      buf.release(), [self = shared_from_this()](const char* b) { self->Back(b); });
}

void ReadBuffers::Back(const char* buf) {
  // Lent from a buffer of ours, so ours to write again.
  std::unique_ptr<char[]> back(const_cast<char*>(buf));
  std::lock_guard lock(mu_);
  if (kept_.size() < kKeep) kept_.push_back(std::move(back));
}

LineSplitter::LineSplitter(size_t most)
    : most_(most), buffers_(std::make_shared<ReadBuffers>()), buf_(buffers_->Get()), cap_(kRead) {}

std::span<char> LineSplitter::Room() {
  if (cap_ - len_ < kLeast) {
    // Only a line without its line feed yet fills the room: Take cut off the lines before it. The
    // room grows to the bound and a read past it, where Take refuses the line.
    size_t cap = std::max(std::min(2 * cap_, most_ + kRead), len_ + kLeast);
    std::unique_ptr<char[]> grown(new char[cap]);
    std::memcpy(grown.get(), buf_.get(), len_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  return {buf_.get() + len_, cap_ - len_};
}

void LineSplitter::Added(size_t n) { len_ += std::min(n, cap_ - len_); }

LineBatch LineSplitter::Take() {
  std::vector<LineBatch::Span> spans;
  spans.reserve(last_lines_);
  const char* b = buf_.get();
  size_t from = 0;  // where the line in progress starts
  size_t at = scanned_;
  size_t refused = 0;
  if (refusing_) {
    // What came of a refused line goes, up to its line feed.
    const void* lf = std::memchr(b, '\n', len_);
    from = at = lf == nullptr ? len_ : static_cast<size_t>(static_cast<const char*>(lf) - b) + 1;
    refusing_ = lf == nullptr;
  }
  while (at < len_) {
    const void* lf = std::memchr(b + at, '\n', len_ - at);
    if (lf == nullptr) break;
    size_t end = static_cast<size_t>(static_cast<const char*>(lf) - b);
    if (end - from > most_) {
      ++refused;  // it passed the bound within this read, line feed and all
    } else {
      size_t last = end;
      while (last > from && b[last - 1] == '\r') --last;
      if (last > from) spans.push_back({from, last - from});
    }
    from = at = end + 1;
  }
  if (!refusing_ && len_ - from > most_) {
    // The line in progress has passed the bound: refused now, its bytes go as they come.
    ++refused;
    refusing_ = true;
  }
  if (refusing_) from = len_;
  // What follows the last line feed was searched: it moves to the front below.
  scanned_ = len_ - from;
  LineBatch lines = Cut(from, std::move(spans), refused);
  if (refusing_ && cap_ != kRead) {
    // Nothing of the refused line is kept: the room grown for it goes.
    buf_ = buffers_->Get();
    cap_ = kRead;
  }
  return lines;
}

LineBatch LineSplitter::Rest() {
  // The last line ends as though a line feed followed it.
  Room();
  buf_[len_++] = '\n';
  return Take();
}

LineBatch LineSplitter::Cut(size_t cut, std::vector<LineBatch::Span> spans, size_t refused) {
  const size_t rest = len_ - cut;
  LineBatch lines;
  if (!spans.empty()) last_lines_ = spans.size();
  if (refused > 0) {
    // Only the kept lines' bytes go with the batch, not those of the lines refused among them.
    size_t size = 0;
    for (const LineBatch::Span& sp : spans) size += sp.size;
    std::unique_ptr<char[]> bytes(new char[size]);
    size_t at = 0;
    for (LineBatch::Span& sp : spans) {
      std::memcpy(bytes.get() + at, buf_.get() + sp.at, sp.size);
      sp.at = at;
      at += sp.size;
    }
    lines = LineBatch(std::move(bytes), std::move(spans), refused);
    std::memmove(buf_.get(), buf_.get() + cut, rest);
  } else if (!spans.empty() && cut >= kRead / 2) {
    // Mostly lines: the buffer goes with them, and the line in progress starts another.
    std::unique_ptr<char[]> next;
    size_t cap = kRead;
    if (rest + kLeast <= kRead) {
      next = buffers_->Get();
    } else {
      cap = rest + kRead;
      next.reset(new char[cap]);
    }
    std::memcpy(next.get(), buf_.get() + cut, rest);
    std::shared_ptr<const char[]> bytes;
    if (cap_ == kRead) {
      bytes = buffers_->Lend(std::move(buf_));
    } else {
      bytes = std::move(buf_);  // grown for a long line: not kept
    }
    lines = LineBatch(std::move(bytes), std::move(spans));
    buf_ = std::move(next);
    cap_ = cap;
  } else {
    if (!spans.empty()) {
      // The bytes and their count in one allocation.
      std::shared_ptr<char[]> bytes = std::make_shared_for_overwrite<char[]>(cut);
      std::memcpy(bytes.get(), buf_.get(), cut);
      lines = LineBatch(std::move(bytes), std::move(spans));
    }
    std::memmove(buf_.get(), buf_.get() + cut, rest);
  }
  len_ = rest;
  return lines;
}

LineBuffer::~LineBuffer() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void LineBuffer::Add(std::string line) { Add(LineBatch(line)); }

namespace {

bool Feed(const LineBuffer::Feeder& take, LineBatch& lines) {
  try {
    return take(lines);
  } catch (...) {
    // The consumer could not take them: they are passed over, and the reading goes on.
    return false;
  }
}

}  // namespace

bool LineBuffer::Add(LineBatch lines) {
  if (lines.empty()) return false;
  bool was_empty;
  {
    std::unique_lock lock(mu_);
    if (gone_) return false;
    if (feed_ != nullptr) {
      // The consumer's task is still taking what came before it: this batch waits for that, as
      // the reading waits for a batch taken here, rather than queue behind a consumer that may
      // never catch up.
      wake_.wait(lock, [&] { return gone_ || (queue_.empty() && !handing_); });
      if (gone_) return false;
      // Fed here, on the adding task: only this task adds, so nothing overtakes the batch, and
      // Feed does not return while it is being taken.
      const Feeder& take = *feed_;
      handing_ = true;
      lock.unlock();
      const bool gather = pipes::Feed(take, lines);
      lines = {};
      lock.lock();
      handing_ = false;
      if (gone_) wake_.notify_all();  // Feed is waiting for this call to end
      return gather && !gone_;
    }
    was_empty = queue_.empty();
    // Nothing ahead of it, and only this lock pushes: room seen now is room at the push.
    if (was_empty && !handing_ && direct_ && direct_->Size() < kBatchHandOff) {
      if (!direct_->TryPush(std::move(lines))) gone_ = true;  // closed by the consumer
      return false;
    }
    pending_ += lines.size();
    queue_.push_back(std::move(lines));
  }
  // The delivering task waits only for an empty queue.
  if (was_empty) wake_.notify_all();
  return false;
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
  return pending_;
}

LineQueue LineBuffer::Take(const base::Context& ctx) {
  auto out = std::make_shared<base::Queue<std::string>>(kHandOff);
  auto push = [out](LineBatch& lines, const base::Context& c) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (c.Done() || !out->Push(std::string(lines[i]), c)) return false;
    }
    return true;
  };
  if (!Start(ctx, push, [out] { out->Close(); })) return nullptr;
  return out;
}

LineBatchQueue LineBuffer::TakeBatches(const base::Context& ctx) {
  auto out = std::make_shared<base::Queue<LineBatch>>(kBatchHandOff);
  auto push = [out](LineBatch& lines, const base::Context& c) {
    return out->Push(std::move(lines), c);
  };
  if (!Start(
          ctx, push, [out] { out->Close(); }, out))
    return nullptr;
  return out;
}

bool LineBuffer::Feed(const base::Context& ctx, const Feeder& take) {
  std::unique_lock lock(mu_);
  if (taken_) return false;
  taken_ = true;
  feed_ = &take;
  // The batches added before are fed here; one added meanwhile waits in Add for them, and Add
  // feeds it and every later one itself: nothing is queued once feed_ is set.
  while (base::Wait(wake_, lock, ctx, [&] { return !queue_.empty() || ended_; }) &&
         !queue_.empty()) {
    std::deque<LineBatch> batches;
    batches.swap(queue_);
    pending_ = 0;
    handing_ = true;
    lock.unlock();
    for (LineBatch& lines : batches) {
      if (ctx.Done()) break;
      pipes::Feed(take, lines);
    }
    batches.clear();
    lock.lock();
    handing_ = false;
    wake_.notify_all();  // an Add waits for these to be taken
  }
  // Ended, or the consumer is gone: nothing is fed from now on, once a batch being fed is taken.
  gone_ = true;
  feed_ = nullptr;
  queue_.clear();
  pending_ = 0;
  wake_.notify_all();  // nor waits in Add
  wake_.wait(lock, [&] { return !handing_; });
  return true;
}

bool LineBuffer::Start(const base::Context& ctx, Push push, std::function<void()> close,
                       LineBatchQueue direct) {
  std::lock_guard lock(mu_);
  if (taken_) return false;
  taken_ = true;
  direct_ = std::move(direct);
  task_ = std::jthread([this, ctx, push = std::move(push), close = std::move(close)](
                           std::stop_token own) { Deliver(std::move(own), ctx, push, close); });
  return true;
}

void LineBuffer::Deliver(std::stop_token own, base::Context caller, const Push& push,
                         const std::function<void()>& close) {
  JointScope scope(caller, std::move(own));
  const base::Context& ctx = scope.ctx();
  std::unique_lock lock(mu_);
  for (;;) {
    if (!base::Wait(wake_, lock, ctx, [&] { return !queue_.empty() || ended_; })) break;
    if (queue_.empty()) {  // ended, and every line delivered
      close();
      return;
    }
    // Everything queued goes in one turn, so a consumer that keeps up costs no hand-off a line.
    std::deque<LineBatch> batches;
    batches.swap(queue_);
    pending_ = 0;
    handing_ = true;
    lock.unlock();
    // A push finds room even after the consumer has gone (a queue takes what fits), so the
    // consumer's end is looked at before each batch.
    bool sent = true;
    for (LineBatch& lines : batches) {
      if (!(sent = !ctx.Done() && push(lines, ctx))) break;
    }
    batches.clear();
    lock.lock();
    handing_ = false;
    if (!sent) break;
  }
  // The consumer is gone: what is queued, and what comes later, has nobody to read it.
  gone_ = true;
  queue_.clear();
  queue_.shrink_to_fit();
  pending_ = 0;
  direct_ = nullptr;
  lock.unlock();
  close();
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
