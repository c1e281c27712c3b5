// The seam between the session service and whatever runs harness programs: what a launcher must
// do (start a harness for a runtime, report the run's life as numbered events, stop it), the
// extras a launcher may offer, the records that cross the seam and its sentinel failures.
//
// The session service holds a Launcher and asks for an extra by dynamic_cast at the moment it
// needs it; a launcher without the extra leaves that step out. Queues handed out here are closed
// by the launcher once their stream ends or the caller's context ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/time.h"

namespace quav::platform {
class GroupLedger;
}  // namespace quav::platform

namespace quav::session::launcher {

// The version of this contract that Capabilities reports.
inline constexpr int kContractVersion = 1;

// What to start.
struct StartSpec {
  std::string RuntimeID;                   // unique among the launcher's live records
  std::string SessionID;                   // may be empty
  int64_t Generation = 0;                  // copied into every event of the run
  std::string Harness;                     // the name of a configured harness
  std::string WorkingDir;                  // empty: the host's current folder
  bool Resume = false;                     // start with the harness's resume arguments
  std::map<std::string, std::string> Env;  // variables set for this start
  std::vector<std::string> Args;           // after the harness's command (and resume arguments)
  std::vector<std::string> Unset;          // names removed from the inherited environment
};

enum class EventKind : int {
  kUnset = 0,
  EventStarted = 1,
  EventReady = 2,
  EventExited = 3,
  EventStartFailed = 4,
};

// One report of a run's life. Seq counts the run's events from 1 without gaps.
struct Event {
  std::string RuntimeID;
  int64_t Generation = 0;
  int64_t Seq = 0;
  EventKind Kind = EventKind::kUnset;
  base::Time At{};
  int PID = 0;              // EventStarted
  std::string PIDIdentity;  // EventStarted; empty when the process cannot tell one
  int ExitCode = 0;         // EventExited
  std::string Error;        // EventStartFailed

  // Whether nothing follows this event: kinds 3 and 4.
  bool Terminal() const;
};

// Whether an event of this kind ends its run's list.
bool Terminal(EventKind kind);

// The end of a run's standard error, already redacted.
struct ErrorTail {
  std::string Text;
  bool Dropped = false;  // the start was lost; Text begins at a line boundary inside the output
  bool Silent = false;   // the process never wrote a line on standard output
  bool Exited = false;
  int ExitCode = 0;        // meaningful when Exited
  bool NoProcess = false;  // no process was ever started for the run
};

struct Capabilities {
  int ContractVersion = 0;
  bool Resume = false;  // the harness can be started with Resume set
};

enum class LeftoverEnd : int {
  LeftoverGone = 0,       // nothing of the run's process group still ran
  LeftoverEnded = 1,      // its process group still ran and was ended
  LeftoverLeftAlone = 2,  // what may still run of it was left alone; Why says why
};

// The outcome of ending a run an earlier host left.
struct Leftover {
  LeftoverEnd End = LeftoverEnd::LeftoverGone;
  std::string Why;
};

inline constexpr base::Sentinel ErrUnknownHarness{"launcher: unknown harness"};
inline constexpr base::Sentinel ErrCapabilityNotSupported{"launcher: capability not supported"};
inline constexpr base::Sentinel ErrRuntimeAlreadyStarted{"launcher: runtime already started"};
inline constexpr base::Sentinel ErrUnknownRuntime{"launcher: unknown runtime"};
inline constexpr base::Sentinel ErrRuntimeNotRunning{"launcher: runtime is not running"};
inline constexpr base::Sentinel ErrShutDown{"launcher: shut down"};
inline constexpr base::Sentinel ErrFrameNotDelivered{"launcher: frame was not delivered"};
inline constexpr base::Sentinel ErrFrameUncertain{"launcher: frame delivery is uncertain"};

// The unknown-harness refusal: "launcher: unknown harness: <%q name> is not a configured
// harness", of kind ErrUnknownHarness.
base::Error UnknownHarness(const std::string& name);

// The longest standard-output line a run hands on, in bytes before its line feed: a longer one
// is refused, its bytes dropped as they come, and the lines around it go on as always. 16 MiB,
// the bound of a transcript's line: a harness writes the same records to its transcript, and the
// longest of them (a whole file read by a tool, an image as base64) stay well below it.
inline constexpr size_t kMaxLine = size_t{16} << 20;

// Standard-output lines as one read of the output brought them, oldest first, line ends
// removed: their bytes held once, each line a view of them that lives as long as the batch.
class LineBatch {
 public:
  // Where a line stands in the bytes.
  struct Span {
    size_t at = 0;
    size_t size = 0;
  };

  LineBatch() = default;
  // The lines at `spans` within `bytes`, which the batch holds as long as it lives, and the
  // lines refused among them for their length.
  LineBatch(std::shared_ptr<const char[]> bytes, std::vector<Span> spans, size_t refused = 0)
      : bytes_(std::move(bytes)), spans_(std::move(spans)), refused_(refused) {}
  // One line, copied.
  explicit LineBatch(std::string_view line);

  size_t size() const { return spans_.size(); }
  // Neither a line nor a refusal.
  bool empty() const { return spans_.empty() && refused_ == 0; }
  std::string_view operator[](size_t i) const {
    return {bytes_.get() + spans_[i].at, spans_[i].size};
  }
  // The lines over kMaxLine (or the splitter's own bound) that the output had among these and
  // that are not in the batch.
  size_t refused() const { return refused_; }

 private:
  std::shared_ptr<const char[]> bytes_;
  std::vector<Span> spans_;
  size_t refused_ = 0;
};

using EventQueue = std::shared_ptr<base::Queue<Event>>;
using LineQueue = std::shared_ptr<base::Queue<std::string>>;
using LineBatchQueue = std::shared_ptr<base::Queue<LineBatch>>;

// What every launcher does. All operations take the caller's context first.
class Launcher {
 public:
  virtual ~Launcher() = default;

  // Registers the run and starts its process. A refusal of the request (unknown harness, resume
  // not supported, duplicate runtime id, shut down) is thrown; a process that cannot start is
  // reported by an EventStartFailed event, and Start returns normally.
  virtual void Start(const base::Context& ctx, const StartSpec& spec) = 0;
  // A new subscription: the run's events from Seq 1 on, those emitted before the call included;
  // the queue closes after the terminal event or when ctx ends. ErrUnknownRuntime.
  virtual EventQueue Events(const base::Context& ctx, const std::string& runtime_id) = 0;
  // The unknown-harness refusal for a name that is not configured.
  virtual launcher::Capabilities Capabilities(const base::Context& ctx,
                                              const std::string& harness) = 0;
  // Asks the run to end within the launcher's own grace; does not wait for the end.
  virtual void Stop(const base::Context& ctx, const std::string& runtime_id) = 0;
};

// The harness's line I/O.
class Channel {
 public:
  virtual ~Channel() = default;
  // One item per line the process wrote on standard output, line ends removed; closed when the
  // output ends or ctx ends. One consumer per run: a second call is ErrRuntimeAlreadyStarted. A
  // line over kMaxLine may be left out.
  virtual LineQueue Lines(const base::Context& ctx, const std::string& runtime_id) = 0;
  // Writes the bytes and one line feed to the process's standard input.
  virtual void Send(const base::Context& ctx, const std::string& runtime_id,
                    std::string_view line) = 0;
};

// The harness's standard-output lines a batch at a time, for a consumer that keeps up with a
// harness that writes fast: the lines Channel::Lines hands out, in the same order, with one
// hand-off a batch instead of one a line; closed when the output ends or ctx ends. A run has one
// consumer of its lines, by either call: a second call of either is ErrRuntimeAlreadyStarted. A
// line over kMaxLine is not handed out: the batch that would have held it counts it refused.
class BatchChannel {
 public:
  virtual ~BatchChannel() = default;
  virtual LineBatchQueue LineBatches(const base::Context& ctx, const std::string& runtime_id) = 0;
};

// Stop with a grace the caller chooses.
class GraceStopper {
 public:
  virtual ~GraceStopper() = default;
  virtual void StopWithin(const base::Context& ctx, const std::string& runtime_id,
                          base::Duration grace) = 0;
};

// The run's standard-error tail. (A C++ class cannot share its method's name, hence the suffix.)
class ErrorOutputReader {
 public:
  virtual ~ErrorOutputReader() = default;
  // ErrUnknownRuntime for an id without a record.
  virtual ErrorTail ErrorOutput(const base::Context& ctx, const std::string& runtime_id) = 0;
};

// Dropping the record of a run that has ended, once nothing will ask for its events or its
// tail again, so that what the record holds (its tail, its process's tasks) goes with it.
class Forgetter {
 public:
  virtual ~Forgetter() = default;
  // A running or unknown run is left alone.
  virtual void Forget(const std::string& runtime_id) = 0;
};

// Ending the runs an earlier host left behind.
class Leftovers {
 public:
  virtual ~Leftovers() = default;
  virtual Leftover EndLeftover(const base::Context& ctx, int pid,
                               const std::string& pid_identity) = 0;
};

// Recording the process groups of the runs in the host's ledger from now on, so that the next
// host can end what this one leaves of them should it die (platform/groups.h).
class GroupRecorder {
 public:
  virtual ~GroupRecorder() = default;
  virtual void RecordGroups(std::shared_ptr<platform::GroupLedger> ledger) = 0;
};

// Stopping every run as the host closes, waiting for them within ctx; no start succeeds after.
class Shutdowner {
 public:
  virtual ~Shutdowner() = default;
  virtual void Shutdown(const base::Context& ctx) = 0;
};

}  // namespace quav::session::launcher
