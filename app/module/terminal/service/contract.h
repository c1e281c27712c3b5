// What the terminal service needs of whatever runs shells: start and stop them, type into them,
// read their output window and change their size. The pseudo-console shells implement it; the
// service never starts a process itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"

namespace quav::terminal::service {

inline constexpr base::Sentinel ErrNoShells{"terminal: no shells on this host"};
inline constexpr base::Sentinel ErrUnknownShell{"terminal: unknown shell"};
inline constexpr base::Sentinel ErrShellNotRunning{"terminal: shell not running"};
inline constexpr base::Sentinel ErrHostLeaving{"terminal: the host is leaving"};

// One size change: from output offset Offset on, the terminal is Cols by Rows.
struct Geometry {
  int64_t Offset = 0;
  int Cols = 0;
  int Rows = 0;
  bool operator==(const Geometry&) const = default;
};

// The answer to one output read.
struct Chunk {
  // Geometry reads only: the number of the last size record the reader now has.
  std::optional<int64_t> GeometryNext;
  // Geometry reads only: more records follow than this read returned; Data stops where the
  // first one not returned begins.
  bool GeometryMore = false;
  // Geometry reads only: records the reader needed are gone, or the read reaches a size change
  // whose offset was inexact.
  bool GeometryDropped = false;
  std::vector<::quav::terminal::service::Geometry> Geometry;
  std::string Data;  // output bytes from Offset up to Next
  int64_t Offset = 0;
  int64_t Next = 0;
  bool Dropped = false;  // the asked start had left the window; Data starts later
  bool Ended = false;    // the shell ended and this read reaches the end of its output
};

// How a shell ended.
struct End {
  bool Exited = false;  // the process ran and exited
  int ExitCode = 0;     // when Exited
  std::string Error;    // why it did not run, when not Exited
  bool operator==(const End&) const = default;
};

// The reading and writing part of the shells.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void Input(const base::Context& ctx, std::string_view id, std::string_view data) = 0;
  virtual Chunk Output(const base::Context& ctx, std::string_view id, int64_t from, int max,
                       std::chrono::milliseconds wait) = 0;
  virtual void Resize(const base::Context& ctx, std::string_view id, int cols, int rows) = 0;
};

class Shells : public Stream {
 public:
  // A queue that yields the shell's End once it has ended and is then closed; closed alone when
  // the context ends first.
  virtual std::shared_ptr<base::Queue<End>> Ended(const base::Context& ctx,
                                                  std::string_view id) = 0;
  // Drops an ended shell; a running one stays.
  virtual void Forget(std::string_view id) = 0;
  virtual void Start(const base::Context& ctx, std::string_view id, std::string_view dir, int cols,
                     int rows) = 0;
  // Asks the shell to stop and returns at once.
  virtual void Stop(const base::Context& ctx, std::string_view id) = 0;
};

// Shells that also answer reads that carry a geometry cursor.
class GeometryShells {
 public:
  virtual ~GeometryShells() = default;
  virtual Chunk OutputGeometry(const base::Context& ctx, std::string_view id, int64_t from, int max,
                               std::chrono::milliseconds wait, int64_t cursor) = 0;
};

// Shells that tell a shell's end to a callback, so that following a shell needs no task waiting
// for it: `ended` runs once with the End, on the thread that ends the shell (at once, on the
// caller's, when it has ended), and may call Forget; when ctx ends first, `cancelled` runs
// instead, once, and `ended` never. Throws ErrUnknownShell.
class EndWatch {
 public:
  virtual ~EndWatch() = default;
  virtual void OnEnd(const base::Context& ctx, std::string_view id,
                     std::function<void(const End&)> ended, std::function<void()> cancelled) = 0;
};

// Shells that the host can shut down as it closes: no shell starts after, and the running ones
// are stopped and waited for within ctx.
class Shutdowner {
 public:
  virtual ~Shutdowner() = default;
  virtual void Shutdown(const base::Context& ctx) = 0;
};

}  // namespace quav::terminal::service
