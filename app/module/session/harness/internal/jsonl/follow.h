// The follower of growing transcripts. For each followed file it keeps a state that the caller
// folds lines into and the offset up to which the file was folded, so a later call folds only
// the lines appended since; a file that was replaced, cut short or rewritten just before that
// offset is folded again from the start into a fresh state. A large unread span is decoded on
// several threads before its records are folded in order.
//
// The follower knows nothing of the state: the caller gives a function that makes a fresh one,
// one that folds a line (or a decoded record) into it, and one that reads the result out.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/internal/platform/beneath.h"
#include "app/module/session/harness/internal/jsonl/scan.h"
#include "base/context.h"

namespace quav::session::harness::jsonl {

inline constexpr size_t kTailBytes = 64;
// Unread bytes from which Decoded decodes on several threads.
inline constexpr int64_t kParallelFrom = int64_t{4} << 20;
// Line bytes gathered before a batch is folded.
inline constexpr size_t kBatchBytes = size_t{8} << 20;
inline constexpr int kMaxDecoders = 8;
inline constexpr size_t kLinesPerClaim = 64;

// The processors this program may run on (its affinity), at least 1.
int UsableProcessors();

namespace follow_internal {

// A lock of one slot whose waiter gives up when its context ends.
class Slot {
 public:
  bool Acquire(const base::Context& ctx);
  void Release();

 private:
  std::mutex mu_;  // guards held_
  std::condition_variable_any cv_;
  bool held_ = false;
};

struct Followed {
  explicit Followed(std::string k) : key(std::move(k)) {}
  const std::string key;
  Slot lock;
  // The rest is touched only by the holder of `lock`.
  std::shared_ptr<void> state;  // none before the first fold and after a read failure
  std::optional<platform::FileInfo> info;
  int64_t off = 0;   // folded so far; always a line's end
  std::string tail;  // up to kTailBytes before off, as they were read
  bool gap = false;  // a closed over-long line was passed over since state was made
};

struct Folded {
  int64_t end = 0;  // consumed from where the pass began; always a line's end
  bool gap = false;
  bool tail_gap = false;  // the input ended in an unclosed over-long line
  bool cancelled = false;
  std::exception_ptr err;
};

using FreshFn = std::function<std::shared_ptr<void>()>;
using PassFn = std::function<Folded(void* state, Reader& r, int64_t unread)>;
using FinishFn = std::function<void(void* state)>;

class Core {
 public:
  explicit Core(size_t max) : max_(max) {}

  std::shared_ptr<Followed> Get(const std::string& key);
  void Fold(const base::Context& ctx, const std::string& folder, std::string_view name,
            std::string_view third, const FreshFn& fresh, const PassFn& pass,
            const FinishFn& finish);

  int workers() const { return workers_.load(); }
  void set_workers(int n) { workers_.store(n); }

 private:
  const size_t max_;
  std::atomic<int> workers_{std::min(UsableProcessors(), kMaxDecoders)};
  std::mutex mu_;  // guards files_ and order_, not the followed files themselves
  std::list<std::shared_ptr<Followed>> order_;  // most recently asked for first
  std::unordered_map<std::string, std::list<std::shared_ptr<Followed>>::iterator> files_;
};

// The plain pass: each line to `line` as it is read.
Folded FoldLines(const base::Context& ctx, Reader& r,
                 const std::function<bool(std::string_view)>& line);

struct BatchLine {
  size_t at = 0;  // where its bytes begin in the batch buffer
  size_t len = 0;
  bool gap = false;  // a placeholder for a line over 16 MiB
  int64_t start = 0;
  int64_t end = 0;
};

// Decodes every non-gap line of the batch into recs, at its own position, on `workers`
// threads claiming kLinesPerClaim lines at a time. A decode failure is thrown after all
// threads ended.
template <typename R, typename Decode>
void DecodeAll(const std::vector<BatchLine>& lines, const std::string& buf, std::vector<R>& recs,
               const Decode& decode, int workers) {
  recs.resize(lines.size());
  std::atomic<size_t> next{0};
  std::mutex err_mu;  // guards err
  std::exception_ptr err;
  auto work = [&] {
    try {
      for (;;) {
        size_t from = next.fetch_add(kLinesPerClaim);
        if (from >= lines.size()) return;
        size_t to = std::min(lines.size(), from + kLinesPerClaim);
        for (size_t i = from; i < to; ++i) {
          if (!lines[i].gap)
            recs[i] = decode(std::string_view(buf).substr(lines[i].at, lines[i].len));
        }
      }
    } catch (...) {
      std::lock_guard lock(err_mu);
      if (!err) err = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<size_t>(workers));
    for (int i = 0; i < workers; ++i) threads.emplace_back(work);
  }
  if (err) std::rethrow_exception(err);
}

// The batch pass: lines gathered up to kBatchBytes, decoded together, applied in file order.
template <typename T, typename R>
Folded FoldBatches(const base::Context& ctx, Reader& r, T& state,
                   const std::function<R(std::string_view)>& decode,
                   const std::function<bool(T&, R&)>& apply, int workers) {
  Folded out;
  std::string buf;
  buf.reserve(kBatchBytes + kBufferBytes);
  std::vector<BatchLine> lines;
  std::vector<R> recs;
  int64_t folded_end = 0;
  bool stopped = false;
  int64_t stopped_at = 0;
  // True when the whole batch went through.
  auto fold_batch = [&]() -> bool {
    DecodeAll(lines, buf, recs, decode, workers);
    for (size_t i = 0; i < lines.size(); ++i) {
      const BatchLine& l = lines[i];
      if (l.gap) {
        out.gap = true;
        folded_end = l.end;
        continue;
      }
      if (ctx.Done()) {
        out.cancelled = true;
        return false;
      }
      if (!apply(state, recs[i])) {
        stopped = true;
        stopped_at = l.start;
        return false;
      }
      folded_end = l.end;
    }
    recs.clear();
    buf.clear();
    lines.clear();
    return true;
  };
  ScanResult res = ScanAt(
      r,
      [&](int64_t, std::string_view b, int64_t start, int64_t end) {
        if (ctx.Done()) {
          out.cancelled = true;
          return false;
        }
        lines.push_back(BatchLine{buf.size(), b.size(), false, start, end});
        buf.append(b);
        if (buf.size() < kBatchBytes) return true;
        return fold_batch();
      },
      [&](int64_t, std::string_view reason, bool closed, int64_t start, int64_t end) {
        if (reason == kUnfinished) return;
        if (closed) {
          lines.push_back(BatchLine{0, 0, true, start, end});
        } else {
          out.tail_gap = true;
        }
      });
  if (res.err) {
    out.end = folded_end;
    out.err = res.err;
  } else if (stopped) {
    out.end = stopped_at;
    out.tail_gap = false;
  } else if (out.cancelled) {
    out.end = folded_end;
  } else if (fold_batch()) {
    out.end = res.off;
  } else if (stopped) {
    out.end = stopped_at;
    out.tail_gap = false;
  } else {
    out.end = folded_end;
  }
  return out;
}

}  // namespace follow_internal

// The followed files of one kind of transcript, at most `max` of them; the least recently asked
// for is forgotten first. Calls for one file are folded one after another, calls for different
// files side by side.
template <typename T>
class Cache {
 public:
  explicit Cache(size_t max) : core_(max) {}

  using Fresh = std::function<T()>;
  using Finish = std::function<void(T&)>;

  // Folds the lines appended to `folder`/`name` since the last call into the state kept under
  // (folder, name, third), then calls `finish` with it (under the file's lock: copy out what
  // you keep). A false from `line` stops before that line; the next call folds it again.
  // Throws: the context's error (the lines folded so far stay folded); an open or read failure
  // (the state is dropped); ErrInvalid while the state holds a line over 16 MiB, or when the
  // file ends in one; what `finish` throws.
  void Activity(const base::Context& ctx, const std::string& folder, std::string_view name,
                std::string_view third, const Fresh& fresh,
                const std::function<bool(T&, std::string_view)>& line, const Finish& finish) {
    core_.Fold(
        ctx, folder, name, third, FreshFn(fresh),
        [&](void* s, Reader& r, int64_t) {
          T& state = *static_cast<T*>(s);
          return follow_internal::FoldLines(ctx, r,
                                            [&](std::string_view b) { return line(state, b); });
        },
        FinishFn(finish));
  }

  // As Activity, with each line decoded into a record first: on several threads when at least
  // kParallelFrom bytes are unread and two or more decoders may run, else line by line. `decode`
  // must be safe to run on several threads at once, must not touch the state, and must not
  // throw (a record that does not decode says so itself). Records are applied in file order.
  template <typename R>
  void Decoded(const base::Context& ctx, const std::string& folder, std::string_view name,
               std::string_view third, const Fresh& fresh,
               const std::function<R(std::string_view)>& decode,
               const std::function<bool(T&, R&)>& apply, const Finish& finish) {
    const int workers = core_.workers();
    core_.Fold(
        ctx, folder, name, third, FreshFn(fresh),
        [&](void* s, Reader& r, int64_t unread) {
          T& state = *static_cast<T*>(s);
          if (unread >= kParallelFrom && workers >= 2) {
            return follow_internal::FoldBatches<T, R>(ctx, r, state, decode, apply, workers);
          }
          return follow_internal::FoldLines(ctx, r, [&](std::string_view b) {
            R rec = decode(b);
            return apply(state, rec);
          });
        },
        FinishFn(finish));
  }

  // How many threads decode a batch; the usable processors (at most 8) unless set.
  void set_workers(int n) { core_.set_workers(n); }

 private:
  static std::function<std::shared_ptr<void>()> FreshFn(const Fresh& fresh) {
    return [&fresh] { return std::static_pointer_cast<void>(std::make_shared<T>(fresh())); };
  }
  static std::function<void(void*)> FinishFn(const Finish& finish) {
    return [&finish](void* s) { finish(*static_cast<T*>(s)); };
  }

  follow_internal::Core core_;
};

}  // namespace quav::session::harness::jsonl
