// What the pipes launcher keeps of a run's output: standard output cut into lines, the queue of
// those lines with its one consumer, and the tail of standard error.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/module/session/launcher/launcher.h"
#include "base/context.h"

namespace quav::session::launcher::pipes {

// The caller's context and a task's own stop token as one context: either ends it.
class JointScope {
 public:
  JointScope(const base::Context& ctx, std::stop_token own);
  JointScope(const JointScope&) = delete;
  JointScope& operator=(const JointScope&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  struct Stopper {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Stopper> from_caller_;
  std::stop_callback<Stopper> from_task_;
  base::Context ctx_;
};

// Read buffers of LineSplitter::kRead bytes, handed back as the batches that hold them go and
// handed out again for later reads: a read then fills memory it filled before instead of fresh
// pages. Kept alive by every batch lent from it.
class ReadBuffers : public std::enable_shared_from_this<ReadBuffers> {
 public:
  // Buffers kept for later reads at most.
  static constexpr size_t kKeep = 8;

  // A buffer of LineSplitter::kRead bytes, one handed back when there is one.
  std::unique_ptr<char[]> Get();
  // The buffer, of LineSplitter::kRead bytes, as a batch's bytes: it comes back here when the
  // last holder lets it go.
  std::shared_ptr<const char[]> Lend(std::unique_ptr<char[]> buf);

 private:
  void Back(const char* buf);

  std::mutex mu_;  // guards kept_
  std::vector<std::unique_ptr<char[]>> kept_;
};

// Standard output cut into lines where it was read, a batch of whole lines a read: each read
// goes into Room(), Added(n) takes its n bytes in, and Take() hands over the lines completed so
// far. A line ends at a line feed, with the carriage returns before it removed, and empty lines
// are dropped. A line longer than a read stays, growing the room, until its line feed comes; one
// longer than the bound (its bytes before the line feed) is refused: its bytes are dropped as
// they come, up to its line feed, the batch in which it passed the bound counts it, and the
// room goes back to its first size.
class LineSplitter {
 public:
  // What a read gets at first, and the room below which it is grown.
  static constexpr size_t kRead = 64 * 1024;
  static constexpr size_t kLeast = 4 * 1024;

  // `most`: the longest line kept.
  explicit LineSplitter(size_t most = kMaxLine);
  LineSplitter(const LineSplitter&) = delete;
  LineSplitter& operator=(const LineSplitter&) = delete;

  // Where the next read goes: at least kLeast bytes.
  std::span<char> Room();
  // The first n bytes of Room() were read.
  void Added(size_t n);
  // The whole lines added so far, oldest first; empty when none.
  LineBatch Take();
  // At the end of the output: the whole lines and the last one, which had no line feed.
  LineBatch Rest();

 private:
  LineBatch Cut(size_t cut, std::vector<LineBatch::Span> spans, size_t refused);

  const size_t most_;
  std::shared_ptr<ReadBuffers> buffers_;
  std::unique_ptr<char[]> buf_;  // the line in progress first, from offset 0
  size_t cap_ = 0;
  size_t len_ = 0;
  size_t scanned_ = 0;     // bytes from 0 known to hold no line feed
  size_t last_lines_ = 0;  // lines in the last batch: room made for as many in the next
  bool refusing_ = false;  // the line in progress is refused: its bytes go until its line feed
};

// Standard-output lines, oldest first, handed to one consumer by a delivering task, a line or a
// batch at a time. Until the consumer comes every line is kept, so none written early is lost;
// once the consumer's context has ended nobody can read them any more, and later lines are
// dropped rather than kept. A batch that finds nothing ahead of it and room in the consumer's
// queue of batches goes straight there, without the delivering task.
class LineBuffer {
 public:
  // Lines the consumer's queue of lines holds ahead of its reads.
  static constexpr size_t kHandOff = 256;
  // Batches the consumer's queue of batches holds ahead of its reads.
  static constexpr size_t kBatchHandOff = 4;

  LineBuffer() = default;
  // Stops the delivering task.
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  void Add(std::string line);
  // The batch's lines after those added before; an empty batch adds nothing. With a fed consumer
  // (Feed) the batch is fed within the call, once those ahead of it are taken. True when it was
  // fed so and the consumer asked for the next lines to gather.
  bool Add(LineBatch lines);
  // No more lines will come; the consumer's queue closes after the last.
  void End();
  // The consumer's queue, a line an item, delivered until the lines end or ctx ends; nullptr
  // when a queue was taken before.
  LineQueue Take(const base::Context& ctx);
  // The same, a batch an item: the batches as they were added.
  LineBatchQueue TakeBatches(const base::Context& ctx);
  // The batches as they were added, each given to `take`: those added before on the caller's
  // task, later ones within Add, on the adding task, which waits for those ahead. Returns once
  // the lines have ended or ctx has ended, with no call of `take` running then or after (later
  // lines are dropped); false at once when a consumer took the lines before. What `take` throws
  // is dropped; what it answers, Add answers (true: let the next lines gather).
  using Feeder = std::function<bool(LineBatch&)>;
  bool Feed(const base::Context& ctx, const Feeder& take);
  // Lines not yet handed to the consumer.
  size_t Pending() const;

 private:
  // Hands a batch to the consumer's queue; false once the consumer is gone.
  using Push = std::function<bool(LineBatch&, const base::Context&)>;
  // Starts the delivering task, which hands batches on by `push` and closes the consumer's
  // queue by `close`; false when a queue was taken before. `direct`, when given, is the queue
  // that Add may hand batches to itself.
  bool Start(const base::Context& ctx, Push push, std::function<void()> close,
             LineBatchQueue direct = nullptr);
  void Deliver(std::stop_token own, base::Context ctx, const Push& push,
               const std::function<void()>& close);

  mutable std::mutex mu_;  // guards the fields below up to task_
  std::condition_variable_any wake_;
  std::deque<LineBatch> queue_;  // none empty
  size_t pending_ = 0;           // the lines in queue_
  LineBatchQueue direct_;        // the consumer's queue of batches
  // The consumer fed within Add; set while Feed runs.
  const Feeder* feed_ = nullptr;
  // The delivering task (or Feed, or Add feeding) holds batches it has not handed on.
  bool handing_ = false;
  bool ended_ = false;
  bool taken_ = false;
  bool gone_ = false;  // the consumer's context ended
  std::jthread task_;  // last: it uses the members above
};

// The end of a run's standard error: the last kKeep bytes written.
class ErrTail {
 public:
  static constexpr size_t kKeep = 69632;   // 68 KiB kept
  static constexpr size_t kServe = 65536;  // 64 KiB served

  void Write(std::string_view bytes);
  // The redacted text from a line boundary on, and whether its start was lost. Unless
  // `complete`, a last line without a line feed is left out: it may still be growing.
  std::pair<std::string, bool> Read(const std::vector<std::string>& secrets, bool complete) const;

 private:
  mutable std::mutex mu_;  // guards buf_ and dropped_
  std::string buf_;
  bool dropped_ = false;
};

}  // namespace quav::session::launcher::pipes
