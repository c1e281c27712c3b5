// A shell's output window: a ring of the last bytes the shell wrote, addressed by offsets counted
// from the shell's start, with the size changes that say which columns and rows each stretch of
// output was produced for. Readers that attach late read from an offset of their own, long-poll
// for more and replay the sizes in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/terminal/service/contract.h"
#include "base/context.h"

namespace quav::terminal::pty {

class Window {
 public:
  // Writes output that must land before a size change, with the window's lock already held.
  using HeldWriter = std::function<void(std::string_view)>;
  // Drains what the process wrote before a size change into the writer and makes the change;
  // answers true when the change's offset in the output could not be made exact. A failure it
  // throws records nothing.
  using RetainedChange = std::function<bool(const HeldWriter&)>;

  // max bytes of output kept; at most geometry_max size records kept, geometry_page returned by
  // one read; the first record is {0, cols, rows}.
  Window(int max, int geometry_max, int geometry_page, int cols, int rows);

  // Appends output; never fails and never waits for readers.
  void Write(std::string_view bytes);
  // Records a size change after `change` ran under the window's lock; refused with
  // ErrShellNotRunning once the window has ended.
  void ResizeRetained(int cols, int rows, const RetainedChange& change);
  // The same for a change that drains nothing and is always exact.
  void Resize(int cols, int rows, const std::function<void()>& change);
  // No more output or sizes come; later calls do nothing.
  void End();
  // The oldest offset still held.
  int64_t Start() const;

  // Output from `from`, at most max bytes, waiting up to `wait` on the context's clock (or the
  // context's end) for something to change when there is nothing at or after `from`. With a
  // cursor (the number of the last size record the reader has, 0 for none) it is a geometry
  // read. Never fails.
  service::Chunk ReadOutput(const base::Context& ctx, int64_t from, int max,
                            std::chrono::milliseconds wait,
                            std::optional<int64_t> cursor = std::nullopt);

 private:
  void WriteHeld(std::string_view bytes);
  size_t Anchor(int64_t offset) const;
  void TrimGeometry();
  void Wake();
  int64_t StartHeld() const;

  const int max_;
  const int geometry_max_;
  const int geometry_page_;

  // The ring's bytes, mapped on their own: pages output never reached cost no memory, and all of
  // them go back to the system with the window, not to an allocator that may keep them.
  class Ring {
   public:
    Ring() = default;
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    // n bytes of zeros; throws std::bad_alloc.
    void Make(size_t n);
    bool empty() const { return data_ == nullptr; }
    char* data() const { return data_; }
    size_t size() const { return size_; }

   private:
    char* data_ = nullptr;
    size_t size_ = 0;
  };

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any changed_;
  uint64_t changes_ = 0;  // grows at every write, size change and the end; wakes readers
  Ring ring_;             // max_ bytes once the first write came
  int64_t next_ = 0;      // offset of the next byte = bytes the shell produced
  bool ended_ = false;
  std::deque<service::Geometry> geometry_;  // by offset; never empty
  int64_t geometry_base_ = 1;               // number of geometry_.front()
  std::optional<int64_t> geometry_uncertain_;
  bool geometry_lost_ = false;  // records dropped because too many were kept
};

}  // namespace quav::terminal::pty
