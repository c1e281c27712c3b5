#include "plydoc/stamp.h"

#include <sys/stat.h>

#include <atomic>

#include "plydoc/snapshot.h"
#include "plydoc/source.h"

namespace plydoc {

namespace {

std::atomic<uint64_t> g_reads{0};

int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
}

}  // namespace

void countRead() { g_reads.fetch_add(1, std::memory_order_relaxed); }

uint64_t readsSoFar() { return g_reads.load(std::memory_order_relaxed); }

Stamp stampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Stamp{};
  return stampOf(st);
}

Stamp stampOf(const struct stat& st) {
  Stamp s;
  s.exists = true;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.mode = static_cast<uint32_t>(st.st_mode);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime = Nanos(st.st_mtim);
  s.ctime = Nanos(st.st_ctim);
  return s;
}

Stamped stampNow(const std::string& path) {
  Stamped out;
  out.path = path;
  out.taken = quav::base::Now();
  out.stamp = stampOf(path);
  return out;
}

bool settled(const Stamp& s, quav::base::Time at) {
  if (!s.exists) return true;  // nothing there has no times to trust
  const int64_t before = (at - kStampMargin).time_since_epoch().count();
  return s.mtime < before && s.ctime < before;
}

Watch::Watch(std::shared_ptr<const Snapshot> snap) : snap_(std::move(snap)) {
  for (const Stamped& s : snap_->Stamps) {
    Entry e;
    e.at = s;
    e.folder = s.path == snap_->Dir;
    e.trusted = settled(s.stamp, s.taken);
    entries_.push_back(std::move(e));
  }
}

Watch::Watch(Stamped before) {
  Entry e;
  e.at = std::move(before);
  e.folder = true;
  e.trusted = settled(e.at.stamp, e.at.taken);
  entries_.push_back(std::move(e));
}

bool Watch::Unchanged(quav::base::Time now) {
  for (Entry& e : entries_) {
    if (!look(e, now)) return false;
  }
  return true;
}

namespace {

int Compare(const struct timespec& a, const struct timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

// Whether the file system's clock had passed the path's change times when it was last read:
// its access time, which a read sets from that same clock while it is not past them (relatime,
// the default, and strictatime), is later than both. Every change from then on is stamped later
// still, so the stamp would move. Never so where access times are not kept (noatime); an access
// time set by hand past them would be believed.
bool clockPassed(const struct stat& st) {
  return Compare(st.st_atim, st.st_mtim) > 0 && Compare(st.st_atim, st.st_ctim) > 0;
}

}  // namespace

bool Watch::look(Entry& e, quav::base::Time now) {
  struct stat st;
  const bool found = ::stat(e.at.path.c_str(), &st) == 0;
  const Stamp seen = found ? stampOf(st) : Stamp{};
  if (seen != e.at.stamp) {
    // The folder's own stamp moves with any name made or removed in it, the configuration's or
    // not (the host's files beside it): the same folder whose listing shows the names the
    // opening found still holds what it read, its files being entries of their own.
    const Stamp& was = e.at.stamp;
    if (!e.folder || !found || !was.exists || seen.dev != was.dev || seen.ino != was.ino ||
        !S_ISDIR(st.st_mode) || !sameListing(e.at.path)) {
      return false;
    }
    e.at.stamp = seen;
    e.trusted = clockPassed(st) || settled(seen, now);
    return true;
  }
  if (e.trusted || !found) return true;
  // Too recent to trust: what the path holds must be what the opening read.
  if (e.folder) {
    if (!sameListing(e.at.path)) return false;
  } else {
    const std::string* held = snap_ ? snap_->recorded(e.at.path) : nullptr;
    if (held == nullptr) return false;
    try {
      if (readDocumentFile(e.at.path) != *held) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Read after the look and after `now`: a change from then on moves the times past the
  // stamp's, once the file system's clock is seen past them or they are older than the margin.
  e.trusted = clockPassed(st) || settled(seen, now);
  return true;
}

bool Watch::sameListing(const std::string& dir) {
  folderListing now;
  try {
    now = listFolder(dir);
  } catch (const std::exception&) {
    return false;
  }
  if (!snap_) {
    for (bool found : now.entrypoints) {
      if (found) return false;
    }
    return true;
  }
  return snap_->sameListing(now);
}

}  // namespace plydoc
