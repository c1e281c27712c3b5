// Finding Kimi's log of a session and reading it as Kimi appends to it.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/internal/platform/home.h"
#include "app/module/session/harness/kimi/wire.h"

namespace quav::session::harness::kimi {

// The first non-empty answer wins: the configured path, the run's own KIMI_CODE_HOME, this
// process's, then .kimi-code under the user's home. A variable set to an empty text counts as
// unset. An empty result means that no home is known, which logPattern turns into an empty
// pattern.
std::string kimiHome(const std::string& configured, const RunSpec& spec) {
  if (!configured.empty()) return configured;
  if (auto it = spec.Env.find("KIMI_CODE_HOME"); it != spec.Env.end() && !it->second.empty()) {
    return it->second;
  }
  if (const char* env = std::getenv("KIMI_CODE_HOME"); env != nullptr && *env != '\0') {
    return env;
  }
  try {
    std::string home = platform::HomeDir();
    if (home.empty()) return {};
    return home + "/.kimi-code";
  } catch (const std::exception&) {
    return {};
  }
}

// The id goes into a path and a glob pattern as it stands, so what could leave its folder or match
// other names is refused.
bool plainSessionID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  if (id.find("..") != std::string_view::npos) return false;
  // The length 6 makes the NUL part of the searched set; a view built from the literal alone would
  // end before it.
  return id.find_first_of(std::string_view("/\\*?[\0", 6)) == std::string_view::npos;
}

bool plainTaskID(std::string_view id) { return plainSessionID(id); }

std::string logPattern(const std::string& home, std::string_view id) {
  if (home.empty() || !plainSessionID(id)) return {};
  std::string out;
  out.reserve(home.size() + id.size() + 48);
  // Escaped, the home matches only itself, so the * after sessions/ is the one wildcard: /a[1]
  // becomes /a\[1].
  for (char c : home) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  if (out.back() != '/') out += '/';
  out += "sessions/*/";
  out += id;
  out += "/agents/main/wire.jsonl";
  return out;
}

std::string findLog(const std::string& pattern) {
  if (pattern.empty()) return {};
  glob_t g{};
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  std::string found;
  // Several matches give no path, just as none does, because the pattern cannot tell which one is
  // meant.
  if (rc == 0 && g.gl_pathc == 1) found = g.gl_pathv[0];
  ::globfree(&g);
  return found;
}

std::string taskOutputFile(const std::string& logDir, std::string_view id) {
  if (logDir.empty() || !plainTaskID(id)) return {};
  std::string out = logDir;
  if (out.back() != '/') out += '/';
  out += "tasks/";
  out += id;
  out += "/output.log";
  return out;
}

namespace {

// The file at `path` opened for reading without blocking, when it is a regular file.
base::Fd OpenRegular(const std::string& path, struct stat& st) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fd;
  // Checked on the descriptor rather than the path, so the file judged is the file later read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) fd.Reset();
  return fd;
}

}  // namespace

bool LogTail::Open(const std::string& path, bool atEnd) {
  Close();
  struct stat st {};
  base::Fd fd = OpenRegular(path, st);
  if (!fd.valid()) return false;
  path_ = path;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  off_ = atEnd ? static_cast<int64_t>(st.st_size) : 0;
  if (atEnd && off_ > 0) {
    // Opened in the middle of a line: its rest is not a line of its own.
    char last = '\n';
    if (::pread(fd.get(), &last, 1, off_ - 1) == 1 && last != '\n') skipping_ = true;
  }
  fd_ = std::move(fd);
  return true;
}

void LogTail::Rewind() {
  off_ = 0;
  pending_.clear();
  skipping_ = false;
}

void LogTail::Close() {
  fd_.Reset();
  path_.clear();
  dev_ = 0;
  ino_ = 0;
  Rewind();
}

void LogTail::Pass(const base::Context& ctx, const std::function<void(std::string_view)>& line) {
  if (!fd_.valid()) return;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return;
  // A file now shorter than what was read was cut: reading starts over at 0 and the part line held
  // from before is dropped.
  if (static_cast<int64_t>(st.st_size) < off_) Rewind();
  if (!Drain(ctx, line) || ctx.Done()) return;
  // Another file at the path: what the old one still held has been read, the new one is read
  // whole. A path that is gone for now, or holds no regular file, keeps the old file.
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0 || (now.st_dev == dev_ && now.st_ino == ino_)) return;
  // `now` is filled again from the opened descriptor, so dev_ and ino_ describe fresh even if the
  // path changed after the stat.
  base::Fd fresh = OpenRegular(path_, now);
  if (!fresh.valid()) return;
  fd_ = std::move(fresh);
  dev_ = now.st_dev;
  ino_ = now.st_ino;
  Rewind();
  Drain(ctx, line);
}

// True at the end of the file or once ctx is done. False on a read error, which keeps Pass from
// leaving the old file while it may still hold unread lines.
bool LogTail::Drain(const base::Context& ctx, const std::function<void(std::string_view)>& line) {
  if (buf_.size() != kReadChunk) buf_.resize(kReadChunk);
  for (;;) {
    ssize_t n = ::pread(fd_.get(), buf_.data(), buf_.size(), off_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    if (n == 0) return true;
    off_ += n;
    Take(std::string_view(buf_.data(), static_cast<size_t>(n)), line);
    if (ctx.Done()) return true;
  }
}

void LogTail::Take(std::string_view bytes, const std::function<void(std::string_view)>& line) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (skipping_) return;
      // A part line over the bound is given up and its memory freed; skipping_ then discards the
      // rest up to its newline.
      if (pending_.size() + bytes.size() > kMaxPending) {
        std::string().swap(pending_);
        skipping_ = true;
        return;
      }
      pending_.append(bytes);
      return;
    }
    std::string_view piece = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    // A line that lies whole in this chunk is passed without copying, so the view is good only
    // during the call.
    if (pending_.empty()) {
      line(piece);
      continue;
    }
    if (pending_.size() + piece.size() <= kMaxPending) {
      pending_.append(piece);
      line(pending_);
    }
    pending_.clear();
    if (pending_.capacity() > kReadChunk * 4) std::string().swap(pending_);
  }
}

}  // namespace quav::session::harness::kimi
