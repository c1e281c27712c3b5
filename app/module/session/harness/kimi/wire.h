// Kimi's own event log of a session (wire.jsonl): where it lies, how its lines are read as they
// are appended, and the record each line decodes into. These pieces know nothing of a run; the
// run's follower (follow.cc) and the folding of events into turns (log.cc, tasks.cc) use them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "app/module/session/harness/internal/rpcjson/rpcjson.h"
#include "base/context.h"
#include "base/file.h"
#include "base/record_json.h"

namespace quav::session::harness::kimi {

using rpcjson::Json;

// ---- finding the log ----

// Kimi's home folder for a run: the adapter's own setting, else KIMI_CODE_HOME of the run's
// environment, else of this process, else ".kimi-code" in the user's home folder; empty when
// none can be found.
std::string kimiHome(const std::string& configured, const RunSpec& spec);

// Whether a session id may stand as one folder name in the log's path: not empty, not "." or
// "..", and holding none of "/", "\\", "..", "*", "?", "[" or a NUL. Kimi makes its ids itself,
// but they arrive over the protocol, so one that could reach outside the home or widen the
// search is never made into a pattern.
bool plainSessionID(std::string_view id);

// The glob(3) pattern of a session's log: home/sessions/*/id/agents/main/wire.jsonl, the home's
// own glob characters escaped so that they match themselves. Empty for an empty home or an id
// that plainSessionID refuses.
std::string logPattern(const std::string& home, std::string_view id);

// The one file that matches the pattern; empty when none does, more than one does, or the
// pattern is empty or bad.
std::string findLog(const std::string& pattern);

// Whether a task id of the log may name a folder of its own under the log's folder (the same
// test as plainSessionID).
bool plainTaskID(std::string_view id);

// The output file of a background task: logDir/tasks/id/output.log; empty when the folder is
// not known or the id is not a plain name.
std::string taskOutputFile(const std::string& logDir, std::string_view id);

// ---- reading it as it grows ----

// Bytes read from the file at a time.
inline constexpr size_t kReadChunk = size_t{64} << 10;
// The most of an unfinished line that is held; a longer line is passed over up to its newline.
inline constexpr size_t kMaxPending = size_t{16} << 20;

// One followed log file. It is opened without blocking and only when it is a regular file (a
// FIFO or device put in its place is never waited on), and each pass reads what was appended
// since the last one, in whole lines. A file cut shorter than what was read is read again from
// its start; a file replaced at its path (another file now stands there) is read to its end and
// then the new one is read from its start. Not safe for use from two threads at once.
class LogTail {
 public:
  LogTail() = default;
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;

  // Opens the file at `path`, at its end when `atEnd` (what it holds is not replayed), else at
  // its start. False, and nothing held, when it cannot be opened or is not a regular file.
  bool Open(const std::string& path, bool atEnd);
  bool open() const { return fd_.valid(); }
  const std::string& path() const { return path_; }
  // Goes back to the start of the file, forgetting any unfinished line.
  void Rewind();
  void Close();

  // Reads what was appended and hands each whole line (without its newline) to `line`, in
  // order; an unfinished last line waits for its newline. Stops early when the context ends. A
  // read error ends the pass; the next one reads on.
  void Pass(const base::Context& ctx, const std::function<void(std::string_view)>& line);

  // What was consumed so far, for tests: the file offset read up to.
  int64_t offset() const { return off_; }

 private:
  // Reads the open file from off_ to its end. False on a read error.
  bool Drain(const base::Context& ctx, const std::function<void(std::string_view)>& line);
  void Take(std::string_view bytes, const std::function<void(std::string_view)>& line);

  std::string path_;
  base::Fd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t off_ = 0;
  std::string pending_;    // the unfinished last line, at most kMaxPending bytes
  bool skipping_ = false;  // an over-long line is being passed over up to its newline
  std::string buf_;
};

// ---- the log's records ----

struct WireError {
  std::string code;
  std::string message;
  int64_t statusCode = 0;  // "details"."statusCode"
};

// "event" of "context.append_loop_event".
struct WireLoopEvent {
  std::string type;    // "tool.call" or "tool.result"
  std::string turnID;  // Kimi's turn number, as a decimal text
  std::string toolCallID;
  std::string name;
  Json args;    // as logged; null when absent
  Json output;  // "result"."output", as logged; null when absent
  bool isError = false;
};

// "info" of "task.started" and "task.terminated".
struct WireTaskInfo {
  std::string taskID;
  std::string description;
  std::string status;
  bool detached = false;
  std::string command;
  std::optional<int64_t> exitCode;  // none when absent or null
  std::string parentToolCallID;
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"taskId", &WireTaskInfo::taskID, base::record_json::kLenient},
      base::record_json::Member{"description", &WireTaskInfo::description,
                                base::record_json::kLenient},
      base::record_json::Member{"status", &WireTaskInfo::status, base::record_json::kLenient},
      base::record_json::Member{"detached", &WireTaskInfo::detached, base::record_json::kLenient},
      base::record_json::Member{"command", &WireTaskInfo::command, base::record_json::kLenient},
      base::record_json::Member{"exitCode", &WireTaskInfo::exitCode, rpcjson::kWhole,
                                base::record_json::kLenient},
      base::record_json::Member{"parentToolCallId", &WireTaskInfo::parentToolCallID,
                                base::record_json::kLenient}};
};

// One line of the log. Names it does not know are ignored, absent ones read as empty.
struct WireEvent {
  std::string type;
  std::optional<int64_t> turnID;
  std::string originKind;          // "origin"."kind"
  std::string originName;          // "origin"."name"
  std::vector<std::string> input;  // the "text" of each "input" entry
  std::string reason;
  std::string outcome;
  std::optional<WireError> error;
  std::string role;                // "message"."message"."role"
  std::vector<std::string> texts;  // its content items of type "text" whose text is not blank
  std::optional<WireLoopEvent> event;
  std::optional<WireTaskInfo> info;
  std::string outputTail;
  std::string subagentID;
  std::string parentToolCallID;
  std::string subagentName;
  std::string description;
  std::string model;
  bool runInBackground = false;
  std::string objective;
  std::optional<int64_t> tokenBudget;  // "budgetLimits"."tokenBudget"
  std::string status;
  std::optional<int64_t> tokensUsed;
  std::optional<int64_t> wallClockMs;
  std::string actor;
};

// None for a line that is not a JSON object.
std::optional<WireEvent> decodeWire(std::string_view line);

// Whether two lists of prompt texts are the same once each is joined with blanks and every run
// of white space is one blank.
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The end reason of a failed "turn.ended": by the error's code and status code first, then by
// its message as any error text of Kimi's is sorted.
EndReason classifyLogged(const WireEvent& e);

// The id of the background task a shell tool's result says it started, or empty: the text says
// "status: running" on a line of its own, and its first line beginning "task_id: " gives the id.
std::string backgroundTask(std::string_view text);

}  // namespace quav::session::harness::kimi
