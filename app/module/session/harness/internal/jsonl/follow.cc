/*
 * Folds the newly appended bytes of a growing file into a kept state, one caller per file at a
 * time. Core::Fold looks up the file's entry, takes its slot, opens the file and decides whether
 * the kept state still fits; the pass then reads from the stored offset, and finish runs last. The
 * mutex over the map is held just for the lookup, so a slow fold does not hold up calls for other
 * files. The offset moves on before an ended context or a gap is reported, so the lines already
 * folded are not folded again.
 */
#include "app/module/session/harness/internal/jsonl/follow.h"

#include <sched.h>

#include <utility>

#include "base/wait.h"

namespace quav::session::harness::jsonl {

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace follow_internal {

bool Slot::Acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!base::Wait(cv_, lock, ctx, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

void Slot::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

std::shared_ptr<Followed> Core::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = files_.find(key); it != files_.end()) {
    // Splicing moves the node without invalidating iterators, so those stored in files_ stay good.
    order_.splice(order_.begin(), order_, it->second);
    return *it->second;
  }
  order_.push_front(std::make_shared<Followed>(key));
  files_[key] = order_.begin();
  while (order_.size() > max_) {
    // A call still folding a forgotten file has its own shared_ptr, so the entry outlives its
    // removal here.
    files_.erase(order_.back()->key);
    order_.pop_back();
  }
  return order_.front();
}

namespace {

// Whether the followed state still applies to the open file.
bool Continues(const Followed& f, const platform::File& file, const platform::FileInfo& info) {
  if (!f.info || !info.SameFile(*f.info)) return false;
  if (info.size < f.off) return false;
  if (f.tail.empty()) return f.off == 0;
  std::string now(f.tail.size(), '\0');
  // With off 103 and a 64-byte tail, bytes 39 to 102 are compared; a change before byte 39 is not
  // seen.
  const int64_t from = f.off - static_cast<int64_t>(now.size());
  try {
    size_t got = 0;
    while (got < now.size()) {
      size_t n = file.ReadAt(now.data() + got, now.size() - got, from + static_cast<int64_t>(got));
      if (n == 0) return false;
      got += n;
    }
  } catch (const base::Error&) {
    return false;
  }
  return now == f.tail;
}

class Held {
 public:
  explicit Held(Slot& s) : s_(s) {}
  ~Held() { s_.Release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Slot& s_;
};

}  // namespace

void Core::Fold(const base::Context& ctx, const std::string& folder, std::string_view name,
                std::string_view third, const FreshFn& fresh, const PassFn& pass,
                const FinishFn& finish) {
  std::string key = folder;
  // The NUL keeps the parts apart: "a" with "bc" and "ab" with "c" give different keys.
  key += '\0';
  key += name;
  key += '\0';
  key += third;
  std::shared_ptr<Followed> f = Get(key);
  if (!f->lock.Acquire(ctx)) ThrowContextError(ctx);
  Held held(f->lock);
  // Declared after `held`, so the file is closed before the lock is released.
  Opened o;
  try {
    o = OpenFile(folder, name);
  } catch (...) {
    f->state.reset();
    throw;
  }
  if (!f->state || !Continues(*f, o.file, o.info)) {
    f->state = fresh();
    f->off = 0;
    f->tail.clear();
    f->gap = false;
  }
  f->info = o.info;
  const int64_t size = o.info.size;
  Folded res;
  std::exception_ptr err;
  if (f->off < size) {
    // The section ends at the size taken at opening, so bytes appended meanwhile wait for the next
    // call.
    SectionReader r(o.file, f->off, size - f->off);
    res = pass(f->state.get(), r, size - f->off);
    if (res.gap) f->gap = true;
    err = res.err;
    if (res.end > 0) {
      f->off += res.end;
      std::string tail(static_cast<size_t>(std::min<int64_t>(f->off, kTailBytes)), '\0');
      try {
        size_t got = 0;
        while (got < tail.size()) {
          size_t n = o.file.ReadAt(tail.data() + got, tail.size() - got,
                                   f->off - static_cast<int64_t>(tail.size() - got));
          if (n == 0) throw base::Error("read " + std::string(name) + ": the file shrank");
          got += n;
        }
        f->tail = std::move(tail);
      } catch (...) {
        if (!err) err = std::current_exception();
      }
    }
  }
  // Without a state the next call starts over at offset 0, whatever off says now.
  if (err) f->state.reset();
  if (ctx.Done() || res.cancelled) ThrowContextError(ctx);
  if (err) std::rethrow_exception(err);
  // f->gap lasts until a fresh state is made; tail_gap counts for this call alone, since off stays
  // before the unclosed line.
  if (f->gap || res.tail_gap) throw base::Error(ErrInvalid);
  finish(f->state.get());
}

Folded FoldLines(const base::Context& ctx, Reader& r,
                 const std::function<bool(std::string_view)>& line) {
  Folded out;
  ScanResult res = Scan(
      r,
      [&](int64_t, std::string_view b) {
        if (ctx.Done()) {
          out.cancelled = true;
          return false;
        }
        return line(b);
      },
      [&](int64_t, std::string_view reason, bool closed) {
        // A last line without its line feed is no gap; it is left for a later call.
        if (reason == kUnfinished) return;
        if (closed) {
          out.gap = true;
        } else {
          out.tail_gap = true;
        }
      });
  out.end = res.off;
  out.err = res.err;
  return out;
}

}  // namespace follow_internal
}  // namespace quav::session::harness::jsonl
