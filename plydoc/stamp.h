// Telling that a configuration folder still holds what an opening of it read, without reading
// it again: the stamps a load takes of the folder and of every file it reads (Stamp, Stamped),
// and Watch, which compares them with what stat says now.
//
// A write within the same tick of the file system's clock as the one before it can leave size and
// times as they were, so a stamp proves nothing while the file's times are that recent: such a
// file is read and compared byte for byte with what the snapshot holds (the folder is listed
// again) until the file system's clock is seen past its times (its access time, which a read
// sets from that clock, is later than them) or they are older than kStampMargin, and only then
// trusted alone. A folder's stamp that moved while its listing shows the same names (a file
// that is none of the configuration's made or removed beside it) is taken as its new stamp.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time.h"

namespace plydoc {

class Snapshot;

// How long after its last change a stamp is taken to be final: well past the coarsest time step
// of the file systems a configuration lives on (two seconds) and the lag of the kernel's clock.
inline constexpr quav::base::Duration kStampMargin = 3 * quav::base::kSecond;

// What stat says of a path, links followed.
struct Stamp {
  bool exists = false;  // stat succeeded
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since the epoch
  int64_t ctime = 0;
  bool operator==(const Stamp&) const = default;
};
Stamp stampOf(const std::string& path);
// The same of what an fstat (or stat) found.
Stamp stampOf(const struct stat& st);

// A stamp of one path, and the wall time read just before it was taken.
struct Stamped {
  std::string path;
  Stamp stamp;
  quav::base::Time taken;
};
Stamped stampNow(const std::string& path);

// Whether what the stamp shows cannot have been followed, in the same tick, by a change that
// leaves it as it is: its times are older than the margin at `at`.
bool settled(const Stamp& s, quav::base::Time at);

// Whether a folder still holds what one opening of it read. Not safe for concurrent use.
class Watch {
 public:
  // A snapshot's folder, its names and every file it read.
  explicit Watch(std::shared_ptr<const Snapshot> snap);
  // A folder that held no entrypoint, or was not there, when `before` was taken: unchanged while
  // it still holds none.
  explicit Watch(Stamped before);

  // Whether nothing the opening read has changed. `now` is the wall time, read before the look.
  // Reads nothing but the stamps of settled files; a file not yet settled is read and compared.
  bool Unchanged(quav::base::Time now);

 private:
  struct Entry {
    Stamped at;
    bool folder = false;
    bool trusted = false;
  };
  bool look(Entry& e, quav::base::Time now);
  bool sameListing(const std::string& dir);

  std::shared_ptr<const Snapshot> snap_;  // none for a folder without an entrypoint
  std::vector<Entry> entries_;
};

// How many documents this process has read and folders it has listed for configurations, so
// that a test can tell that a look at a folder read nothing.
uint64_t readsSoFar();

}  // namespace plydoc
