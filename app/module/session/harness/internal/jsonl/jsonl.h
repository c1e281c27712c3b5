// The file side of reading agents' transcripts: JSON lines, one record a line, appended to while
// the agent runs. It finds a conversation's transcript, opens it under fixed limits, hands its
// lines one by one to a callback, reads only a file's first and most recent lines, and tells
// whether a file changed between two looks. It never interprets a record.
//
// A file is always named by a folder and a name inside it; the name may not lead out of the
// folder and a final link is never followed. Failures are exceptions; a missing file is the
// system's not-found failure (platform::IsNotFound).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/platform/beneath.h"
#include "app/module/session/harness/internal/jsonl/scan.h"
#include "base/context.h"

namespace quav::session::harness {
struct ActivitySpec;
}  // namespace quav::session::harness

namespace quav::session::harness::jsonl {

// A transcript opened for reading; it stops after 128 MiB even if the file grows.
class FileReader : public Reader {
 public:
  explicit FileReader(Opened opened);
  size_t Read(char* buf, size_t n) override;
  const platform::FileInfo& info() const { return opened_.info; }
  void Close() { opened_.file.Close(); }

 private:
  Opened opened_;
  int64_t left_ = kMaxFileBytes;
};

// Opens `name` inside `folder` (see OpenFile).
std::unique_ptr<FileReader> Open(const std::string& folder, std::string_view name);

using LineFunc = std::function<bool(int64_t n, std::string_view b)>;
using GapFunc = std::function<void(int64_t n, std::string_view reason)>;

// Hands every line to `line` (number and bytes; false stops) and every line that cannot be
// handed over to `gap` (number and kLineTooLong or kUnfinished). Throws a read failure.
void Each(Reader& r, const LineFunc& line, const GapFunc& gap);

using BytesFunc = std::function<bool(std::string_view b)>;

// Reads a whole transcript once. An unfinished last line is ignored (the agent may still be
// writing it); an over-long line makes the call throw ErrInvalid after the rest was handed over.
// Once the context has ended, its error.
void Activity(const base::Context& ctx, const std::string& folder, std::string_view name,
              const BytesFunc& line);

// The first line of a file (none when it is over 16 MiB; empty for an empty file), after
// handing `line` the lines that lie wholly within the last `budget` bytes, newest first. The
// middle of the file is never read and there is no size limit.
std::optional<std::string> Edges(const base::Context& ctx, const std::string& folder,
                                 std::string_view name, int64_t budget, const BytesFunc& line);

// The path, relative to `root`, of `file` in the first folder (by name) one level below
// `root`/`sub` that holds it as a regular file; not found otherwise.
std::string FindFolderFile(const base::Context& ctx, const std::string& root, std::string_view sub,
                           std::string_view file);

// The path, relative to `root`, of the first regular file whose base name `test` accepts, in
// the trees below `root`/<each folder> walked depth first in name order without following
// links; not found otherwise.
std::string FindActivityFile(const base::Context& ctx, const std::string& root,
                             const std::vector<std::string>& folders,
                             const std::function<bool(std::string_view base)>& test);

// Where transcripts were found, by root and id, so that a lookup walks the disk once.
class Paths {
 public:
  explicit Paths(size_t max) : max_(max) {}

  // The cached relative path while it still names a regular file below `root`; else what
  // `lookup` gives (stored), or its failure (the key forgotten).
  std::string Find(const std::string& root, std::string_view id,
                   const std::function<std::string()>& lookup);

 private:
  const size_t max_;
  std::mutex mu_;  // guards found_; never held while the disk is read or the lookup runs
  std::map<std::string, std::string> found_;
};

// The one shared by the adapters; their ids begin with their own prefix.
Paths& TranscriptPaths();

// The folder of the program's files for the conversation an `ActivitySpec` names: what `folder`
// gives, a relative one taken inside the session's working folder. A conversation id that is empty
// or holds a slash or a backslash fails first, with the platform's not-exist failure "<missing>
// \"<id>\"".
std::string ConversationFolder(const ActivitySpec& spec, std::string_view missing,
                               const std::function<std::string()>& folder);

// The information of `folder`/`name` without following a final link; none on any failure.
std::optional<platform::FileInfo> Lstat(const std::string& folder, std::string_view name);

// Whether two looks show the same, unchanged file: both none, or the same file with equal mode
// bits, size and modification time.
bool Unchanged(const std::optional<platform::FileInfo>& a,
               const std::optional<platform::FileInfo>& b);

}  // namespace quav::session::harness::jsonl
