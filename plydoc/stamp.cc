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

bool Watch::look(Entry& e, quav::base::Time now) {
  const Stamp seen = stampOf(e.at.path);
  if (seen != e.at.stamp) return false;
  if (e.trusted || !seen.exists) return true;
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
  // Read after `now`: a change from now on moves the times past the stamp's.
  e.trusted = settled(seen, now);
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
