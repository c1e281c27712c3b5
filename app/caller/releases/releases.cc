/*
 * Fetches one named file of a release into memory, from an http or https address or from a folder,
 * and refuses one larger than the caller's limit. Fetch picks the source. With a partial folder
 * set it first tries FetchResuming, which keeps the bytes on disk next to a small JSON record, so
 * that a broken download can go on later. A lock file lets one fetch at a time use those files; a
 * fetch that does not get it downloads straight into memory.
 */
#include "app/caller/releases/releases.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <tuple>

#include "app/internal/httpclient/url.h"
#include "base/error.h"
#include "base/file.h"
#include "base/number.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/record_json.h"
#include "base/sha256.h"
#include "base/time.h"
#include "base/url.h"

namespace quav::releases {

// Names a download's partial files after its address: the first 12 bytes of the hash as 24 hex
// digits. The same address gives the same name, which is how a later fetch finds what an earlier
// one left, and no character of the address reaches the file system.
std::string PartStem(std::string_view address) {
  base::Sha256Digest d = base::Sha256(address);
  return base::Hex(std::span<const uint8_t>(d.data(), 12));
}

namespace {

// What is remembered beside the partial bytes: the address they came from and the marks the server
// gave that version of the file.
struct PartMeta {
  std::string URL{};
  std::string ETag{};
  std::string LastModified{};
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"url", &PartMeta::URL},
      base::record_json::Member{"etag", &PartMeta::ETag, base::record_json::kOmitEmpty},
      base::record_json::Member{"last_modified", &PartMeta::LastModified,
                                base::record_json::kOmitEmpty},
  };
  // The mark sent as If-Range, with the ETag preferred over the date. Empty when the server gave
  // neither, and then the bytes held are not resumed.
  std::string Validator() const { return !ETag.empty() ? ETag : LastModified; }
};

// The status line's text: "404 Not Found".
std::string StatusLine(int status) {
  static const std::pair<int, const char*> kTexts[] = {
      {200, "OK"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, text] : kTexts) {
    if (code == status) return fmt::format("{} {}", code, text);
  }
  // A status outside the table, such as 418, reads "418 status code 418".
  return fmt::format("{} status code {}", status, status);
}

// The address as failures name it: a password in it masked.
std::string Shown(const httpclient::Url& u) {
  // Works on a copy, since the request still needs the real address. "user:secret" becomes
  // "user:xxxxx"; a user name without a colon stays as it is.
  httpclient::Url shown = u;
  size_t colon = shown.userinfo.find(':');
  if (colon != std::string::npos) shown.userinfo = shown.userinfo.substr(0, colon + 1) + "xxxxx";
  return shown.String();
}

// A 404 or 410 carries ENOENT as its cause, the errno that opening a missing file in a folder
// gives, so both sources report a missing file alike.
[[noreturn]] void Missing(const std::string& shown, int status) {
  std::string text =
      fmt::format("releases: {} answered {}: {}", shown, StatusLine(status), std::strerror(ENOENT));
  throw base::Error(std::move(text),
                    std::make_exception_ptr(base::ErrnoError("fetch " + shown, ENOENT)));
}

[[noreturn]] void Answered(const std::string& shown, int status) {
  throw base::Error(fmt::format("releases: {} answered {}", shown, StatusLine(status)));
}

[[noreturn]] void TooLarge(std::string_view name, int64_t limit) {
  throw base::Error(fmt::format("releases: {} is larger than {} bytes", name, limit));
}

// An absent, malformed or negative length all count as unknown; the callers turn that into -1.
std::optional<int64_t> Length(const base::http::Header& h) {
  std::string v = h.Get("Content-Length");
  if (v.empty()) return std::nullopt;
  std::optional<int64_t> n = base::ParseDecimal<int64_t>(v);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

struct Range {
  int64_t start = 0, total = 0;
};

// "bytes START-END/TOTAL", START >= 0, END >= START, TOTAL > END.
std::optional<Range> ContentRange(const std::string& text) {
  int64_t start = 0, end = 0, total = 0;
  int used = 0;
  // "bytes 100-199/200" gives start 100 and total 200. A total of "*" stops the scan at two
  // numbers, so a range of unknown size is refused.
  if (std::sscanf(text.c_str(), "bytes %" SCNd64 "-%" SCNd64 "/%" SCNd64 "%n", &start, &end, &total,
                  &used) != 3) {
    return std::nullopt;
  }
  if (start < 0 || end < start || total <= end) return std::nullopt;
  return Range{start, total};
}

// Reads a folder's file through the limit, with progress.
std::string ReadFolderFile(const std::string& path, std::string_view name, int64_t limit,
                           const port::FetchProgressFn& progress) {
  base::Fd fd;
  do {
    fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) throw base::ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw base::ErrnoError("stat " + path, errno);
  // Used for progress only. The loop reads until the end of the file or the limit, whatever size
  // was stated here.
  const int64_t total = std::max<int64_t>(st.st_size, 0);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    // Reads at most one byte past the limit, which tells a file of exactly limit bytes from a
    // larger one. With a limit of 10, 11 bytes may be read; reaching 11 makes want 0 and the check
    // after the loop throws.
    size_t want = static_cast<size_t>(
        std::min<int64_t>(sizeof buf, limit + 1 - static_cast<int64_t>(out.size())));
    if (want == 0) break;
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::ErrnoError("read " + path, errno);
    out.append(buf, static_cast<size_t>(n));
    if (progress) progress(static_cast<int64_t>(out.size()), total);
    if (n == 0) break;
  }
  if (static_cast<int64_t>(out.size()) > limit) TooLarge(name, limit);
  return out;
}

// A modification time in the future gives a negative age, so such a file never counts as old.
int64_t AgeNs(const struct stat& st) {
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return base::Now().time_since_epoch().count() - mtime;
}

// One resumable download's files.
struct Part {
  std::string data, meta, lock;
  // Leaves the lock in place, because Drop runs while the fetch still holds it. Results are
  // ignored, as either file may not exist.
  void Drop() const {
    ::unlink(data.c_str());
    ::unlink(meta.c_str());
  }
};

// Removes what the partial folder has held for more than a week; failures are nobody's.
void SweepParts(const std::string& folder) {
  std::vector<std::string> names;
  try {
    names = base::ListDir(folder);
  } catch (const base::Error&) {
    return;
  }
  // Names are not checked, so the folder should hold nothing but partial downloads. lstat judges a
  // symbolic link by its own age, not by that of its target.
  for (const std::string& n : names) {
    std::string path = folder + "/" + n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && AgeNs(st) > kSweepAfter.count()) ::unlink(path.c_str());
  }
}

// Takes the lock of a download; false when another fetch holds it (a stale one is removed, and
// this fetch still goes without resuming).
bool LockPart(const std::string& lock) {
  int fd;
  do {
    // O_EXCL makes creating the file the test itself, so of two fetches only one succeeds. The
    // file's existence is the lock, which is why the descriptor is not kept.
    fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  struct stat st {};
  if (errno == EEXIST && ::lstat(lock.c_str(), &st) == 0 && AgeNs(st) > kStaleLock.count()) {
    ::unlink(lock.c_str());
  }
  return false;
}

}  // namespace

std::string Releases::Fetch(const base::Context& ctx, std::string_view base_text,
                            std::string_view name, int64_t limit,
                            const port::FetchProgressFn& progress) {
  // Two dots in a row are refused anywhere in the name, so "../x" cannot climb out of the folder;
  // "a..b" is refused as well.
  if (name.empty() || name.find("..") != std::string_view::npos) {
    throw base::Error(fmt::format("releases: {} is not a file of a release", base::Quote(name)));
  }
  std::optional<httpclient::Url> url = httpclient::Url::Parse(base_text);
  if (url && (url->scheme == "http" || url->scheme == "https")) {
    url->path = base::JoinPath(url->path, name);
    // A base without a path would otherwise let the name run straight into the host.
    if (!url->path.starts_with('/')) url->path = "/" + url->path;
    const std::string address = url->String();
    const std::string shown = Shown(*url);
    // Holds a client for this call alone when the options bring none. It is declared out here so
    // that it outlives each use of the pointer.
    std::optional<httpclient::Client> own;
    httpclient::Client* client = options_.Client.get();
    if (client == nullptr) client = &own.emplace();

    if (!options_.Partial.empty()) {
      // Needed because an empty result is ambiguous: it may be an empty file, or mean that
      // resuming was not possible and the plain download below should run.
      bool handled = false;
      std::string got =
          FetchResuming(ctx, *client, address, shown, limit, name, progress, &handled);
      if (handled) return got;
    }

    httpclient::Request req;
    req.url = address;
    req.timeout = options_.Timeout;
    std::string body;
    int64_t total = -1;
    bool over = false;
    // Returning false declines the body of an answer other than 200; its status is judged after
    // Do. A stated length over the limit fails before the body is read.
    req.on_head = [&](int status, const base::http::Header& h) {
      if (status != 200) return false;
      total = Length(h).value_or(-1);
      if (total > limit) TooLarge(name, limit);
      return true;
    };
    req.on_body = [&](std::string_view piece) {
      // The length may be missing, so the limit is counted here too. With a limit of 10 and 8
      // bytes held, room is 3: a piece of 5 is cut to 3, the body reaches 11, and over stops the
      // transfer.
      size_t room = static_cast<size_t>(limit + 1 - static_cast<int64_t>(body.size()));
      body.append(piece.substr(0, std::min(room, piece.size())));
      if (progress) progress(static_cast<int64_t>(body.size()), std::max<int64_t>(total, 0));
      over = static_cast<int64_t>(body.size()) > limit;
      return !over;
    };
    httpclient::Response resp = client->Do(ctx, req);
    if (resp.status == 404 || resp.status == 410) Missing(shown, resp.status);
    if (resp.status != 200) Answered(shown, resp.status);
    if (over) TooLarge(name, limit);
    return body;
  }
  std::string folder(base_text);
  if (std::optional<base::Url> u = base::TryParseUrl(base_text); u && u->scheme == "file") {
    // Percent escapes in a file address are undone, so "/srv/a%20b" means the folder "/srv/a b"; a
    // path that cannot be unescaped is used as written.
    folder = base::Unescape(u->path, base::Escaping::kPath).value_or(u->path);
  }
  return ReadFolderFile(folder + "/" + std::string(name), name, limit, progress);
}

// Downloads through the files in the partial folder. It returns with *handled still false when the
// folder cannot be made or the lock is not gained. After that it either returns the whole file or
// throws.
std::string Releases::FetchResuming(const base::Context& ctx, httpclient::Client& client,
                                    const std::string& address, const std::string& shown,
                                    int64_t limit, std::string_view name,
                                    const port::FetchProgressFn& progress, bool* handled) const {
  const std::string& folder = options_.Partial;
  try {
    base::MakeDirs(folder, 0700);
  } catch (const base::Error&) {
    return "";
  }
  const std::string stem = folder + "/" + PartStem(address);
  const Part part{stem + ".part", stem + ".part.json", stem + ".part.lock"};
  if (!LockPart(part.lock)) return "";
  *handled = true;
  // Removes the lock on each way out, exceptions included. It exists only once the lock was taken,
  // so it does not remove one that another fetch holds.
  struct Unlock {
    const std::string& lock;
    ~Unlock() { ::unlink(lock.c_str()); }
  } unlock{part.lock};

  PartMeta meta;
  int64_t held = 0;
  try {
    PartMeta read = base::record_json::Decode<PartMeta>(base::ReadFile(part.meta, 64 << 10),
                                                        {.skip_unknown = true});
    // Bytes recorded for another address are not used. A missing or unreadable record ends the
    // same way: meta stays empty, held stays 0 and the download starts afresh.
    if (read.URL == address) {
      meta = read;
      struct stat st {};
      if (::stat(part.data.c_str(), &st) == 0) held = st.st_size;
    }
  } catch (const base::Error&) {
  }
  const std::string validator = meta.Validator();
  // Without a validator the server cannot be asked whether the bytes held still belong to its
  // current file, so they count for nothing.
  int64_t start = validator.empty() ? 0 : held;

  httpclient::Request req;
  req.url = address;
  req.timeout = options_.Timeout;
  if (start > 0) {
    // With 500 bytes held this asks for "bytes=500-". If-Range makes the server send that rest
    // only while the validator still matches, and the whole file with a 200 otherwise.
    req.header.Set("Range", fmt::format("bytes={}-", start));
    req.header.Set("If-Range", validator);
  }
  int64_t expected = -1;
  bool answered = false;  // the answer's head came, and the body is being copied
  int64_t copied = 0;
  base::Fd out;
  std::exception_ptr write_failure;
  req.on_head = [&](int status, const base::http::Header& h) {
    if (status == 200) {
      expected = Length(h).value_or(-1);
      meta = PartMeta{address, h.Get("ETag"), h.Get("Last-Modified")};
      base::WriteFileAtomic(part.meta, base::record_json::Encode(meta), 0600);
      // The body now replaces the bytes held, so the counts below must begin at 0 again.
      start = 0;
    } else if (status == 206) {
      std::string text = h.Get("Content-Range");
      std::optional<Range> r = ContentRange(text);
      // The body is appended to the file, so it must begin exactly where the held bytes end;
      // another start would leave a gap or an overlap.
      if (!r || r->start != start) {
        part.Drop();
        throw base::Error(fmt::format("releases: {} answered the range {}, not from {}", shown,
                                      base::Quote(text), start));
      }
      // The size of the whole file, not of the part being sent, so it can be compared with held
      // later.
      expected = r->total;
    } else if (status == 404 || status == 410) {
      part.Drop();
      Missing(shown, status);
    } else if (status == 416) {
      part.Drop();
      Answered(shown, status);
    } else {
      // Other statuses, such as 503, leave the partial files alone for a later try.
      Answered(shown, status);
    }
    if (expected > limit) {
      part.Drop();
      TooLarge(name, limit);
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (status == 200 ? O_TRUNC : O_APPEND);
    do {
      out.Reset(::open(part.data.c_str(), flags, 0600));
    } while (!out.valid() && errno == EINTR);
    if (!out.valid()) throw base::ErrnoError("open " + part.data, errno);
    answered = true;
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    // Counts the resumed bytes too, again with one byte to spare. With a limit of 100, start 60
    // and 40 copied, room is 1. It cannot begin below 1, since a resumed start lies below a total
    // already checked against the limit.
    const int64_t room = limit - start + 1 - copied;
    std::string_view take = piece.substr(
        0, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(piece.size()))));
    if (int err = base::WriteAll(out.get(), take); err != 0) {
      // Kept aside because returning false only stops the transfer; the reason is picked up after
      // Do.
      write_failure = std::make_exception_ptr(base::ErrnoError("write " + part.data, err));
      return false;
    }
    copied += static_cast<int64_t>(take.size());
    if (progress) progress(start + copied, std::max<int64_t>(expected, 0));
    return copied < limit - start + 1;
  };
  std::exception_ptr failure;
  try {
    client.Do(ctx, req);
  } catch (...) {
    // Before the answer came: the partial files stay as they are.
    if (!answered) throw;
    failure = std::current_exception();
  }
  if (!failure && write_failure) failure = write_failure;
  // Closed by hand and not by the destructor, since a close can still report a failed write. The
  // earliest failure wins: the transfer's, then the write's, then this one.
  int close_err = out.Close();
  if (!failure && close_err != 0) {
    failure = std::make_exception_ptr(base::ErrnoError("close " + part.data, close_err));
  }
  held = start + copied;
  // Comes before the failure check, so bytes past the limit are dropped and not kept for resuming.
  if (held > limit) {
    part.Drop();
    TooLarge(name, limit);
  }
  if (failure) {
    // Without a validator the bytes held can never be resumed.
    if (meta.Validator().empty()) part.Drop();
    std::rethrow_exception(failure);
  }
  // With no length stated, or a length of 0, the end of the transfer is taken as the end of the
  // file. The result is read back from disk because earlier fetches may have written its first
  // bytes, and it must be read before Drop.
  if (expected <= 0 || held >= expected) {
    std::string data = base::ReadFile(part.data);
    part.Drop();
    SweepParts(folder);
    return data;
  }
  // The transfer ended early without an error. The partial files stay, so after 600 of 1000 bytes
  // the next fetch can ask for the rest from 600, given a validator.
  throw base::Error(fmt::format("releases: {} ended at {} of {} bytes", name, held, expected));
}

}  // namespace quav::releases
