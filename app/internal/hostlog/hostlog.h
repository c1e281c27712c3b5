// The resident host's own log: JSON lines in host.log of the owner folder, rotated by size into
// host.log.1 (newest) .. host.log.<Keep>, and read back newest first with level, time and text
// filters for the host's log listing. Reading needs no open Log and takes no lock, so it works
// on any folder's files, also while a host writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace quav::hostlog {

// Writing to a closed log.
inline constexpr base::Sentinel ErrClosed{"file already closed"};
// A line past the reader's line limit.
inline constexpr base::Sentinel ErrTooLong{"token too long"};

inline constexpr int64_t kDefaultMaxBytes = 10 * 1024 * 1024;
inline constexpr int kDefaultKeep = 3;
// The longest line Read takes, its line end included.
inline constexpr size_t kMaxLine = 1024 * 1024;
// Read looks at host.log and at most this many rotated files after it.
inline constexpr int kMaxRotatedRead = 65;
inline constexpr int kDefaultLimit = 200;

struct Options {
  int64_t MaxBytes = 0;          // the size past which the file rotates; 10 MiB when 0 or less
  int Keep = 0;                  // rotated files kept; 3 when 0 or less
  int Level = base::log::kInfo;  // the lowest level the logger from Logger() writes
};

// One line read back.
struct Entry {
  base::Time At{};    // zero when the line's time is missing or unreadable
  std::string Level;  // as written
  std::string Msg;
  std::map<std::string, std::string> Attrs;  // every other key, its value as text
};

class Log {
 public:
  // Opens (creating with mode 0600) host.log in the folder for appending. Throws the failure of
  // opening it or of reading its size.
  static std::unique_ptr<Log> Open(std::string dir, Options opt = {});
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends one whole record line, rotating first when it would bring a non-empty file past
  // MaxBytes. Returns the bytes written. Throws ErrClosed after Close, the failure of reopening
  // host.log when a rotation fails (the record is then lost; the next Write tries again), or the
  // file write's failure.
  size_t Write(std::string_view record);
  // A logger whose JSON-lines handler writes each record through Write, at the options' Level
  // and above. Records that cannot be written are dropped. The logger may outlive this Log; it
  // then writes nothing.
  base::log::Logger Logger() const;
  // Closes the file; a second Close does nothing. Throws the close failure.
  void Close();

  const Options& options() const;

 private:
  struct State;
  explicit Log(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// What Read found before a failure ended it.
class ReadError : public base::Error {
 public:
  ReadError(std::vector<Entry> entries, std::exception_ptr cause);
  // The entries of the log files before the one that failed.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The entries of the folder's log files, newest first: those at `level` or above (an entry whose
// level is no level name passes), not before `since`, whose whole line holds `text` in any
// case, at most `limit` of them (200 when 0 or less). A missing host.log is skipped; the first
// missing rotated file ends the reading. Damaged lines are skipped. Throws ReadError (with the
// entries of the earlier files) when a file cannot be opened or read or holds a line longer
// than kMaxLine.
std::vector<Entry> Read(const std::string& dir, int level, std::optional<base::Time> since,
                        std::string_view text, int limit);

namespace internal {

// The reader's bulk search for a text filter: where in s a line holding the lowered ASCII needle
// (not empty) may begin, ASCII case ignored, or where a byte of 0x80 or above stands (Unicode's
// lowering may turn such a character into the needle's letters), whichever comes first; npos
// when neither. Exposed for its tests and fuzz target.
size_t Candidate(std::string_view s, std::string_view needle);
// The same answer without the wider comparisons that Candidate uses where the processor has
// them.
size_t CandidateNarrow(std::string_view s, std::string_view needle);

}  // namespace internal

}  // namespace quav::hostlog
