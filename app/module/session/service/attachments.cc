// Attachments of what a person sends to a session: bytes stored in a folder of the session's
// own under the data folder, or a file of this device referred to where it lies; reading a
// stored one back; and the start-up removal of the folders of this owner's sessions that are
// gone. Everything below the data folder is opened through folder handles that follow no
// symbolic link.
#include "app/module/session/service/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/httpcontent/media_type.h"
#include "app/internal/platform/beneath.h"
#include "app/internal/platform/dir.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/attachment.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/files_part.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/settings_read.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// The largest value at which the attachment_bytes setting is honoured. It equals kReadBackBytes,
// so data that passed the check in AttachSessionFile also reads back whole.
constexpr int64_t kMostLimit = 16777216;
// The most bytes read back of a stored attachment.
constexpr size_t kReadBackBytes = 16777216;
// In bytes, and only for the part taken from the person's name. The stored name puts 64 hex digits
// and a dash in front, so it reaches 64 + 1 + 120 = 185 bytes at most.
constexpr size_t kNameMax = 120;
// Counts the dot too: ".gz" is 3, while a dot followed by twenty letters is 21 and is not kept as
// an extension.
constexpr size_t kExtensionMax = 16;
constexpr char kFolder[] = "attachments";
// Marks a file still being written. A stored name begins with a hex digit, so it cannot start with
// this prefix, and ReadSessionAttachment can refuse by the prefix alone.
constexpr char kTemporary[] = "upload_";

bool Kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

int ErrnoOf(const std::exception& e) {
  // Zero stands for a failure that carries no errno; it equals neither ELOOP nor ENOTDIR, so the
  // callers' comparisons simply do not match.
  const auto* err = dynamic_cast<const base::ErrnoError*>(&e);
  return err == nullptr ? 0 : err->err();
}

// A failure of the system, as the API words it (inside a handler, with the failure as its cause).
[[noreturn]] void Unreachable(const std::exception& e) {
  throw fail::SessionLauncherCannotReached(e).Because(std::current_exception());
}

// The data folder as a handle. The person may have placed it behind a symbolic link, so the
// path is resolved first; nothing below it is reached through a link.
platform::Dir OpenDataDir(const std::string& path) {
  // realpath allocates the buffer, hence the free. When it fails, for instance on a missing
  // folder, the path is opened as given and that open reports the failure.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return platform::Dir::Open(real ? std::string(real.get()) : path);
}

}  // namespace

std::string AttachmentName(std::string_view name) {
  std::string whole(name);
  for (char& c : whole) {
    if (c == '\\') c = '/';
  }
  // An empty name is read as ".", which the trimming below turns into nothing and so into
  // "attachment". The view points into whole, which must stay unchanged from here on.
  std::string_view last = whole.empty() ? std::string_view(".") : std::string_view(whole);
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) {
    last.remove_prefix(slash + 1);
  }
  std::string safe;
  while (!last.empty()) {
    // Decoded by character, so that a letter of several bytes becomes a single underscore: a
    // two-byte accented letter gives one, not two.
    const base::Rune r = base::DecodeRune(last);
    safe += r.size == 1 && Kept(last.front()) ? last.front() : '_';
    last.remove_prefix(r.size);
  }
  const size_t first = safe.find_first_not_of('.');
  // Leading dots go so that the result can be neither a hidden file nor "..". With nothing but
  // dots left, safe becomes empty and the erase below has nothing to do.
  safe = first == std::string::npos ? std::string() : safe.substr(first);
  safe.erase(safe.find_last_not_of('.') + 1);
  if (safe.size() > kNameMax) {
    // The last dot decides what the extension is. A 200-byte name ending in ".tar.gz" keeps its
    // first 120 - 3 = 117 bytes and ".gz".
    const size_t dot = safe.rfind('.');
    if (dot != std::string::npos && safe.size() - dot <= kExtensionMax) {
      safe = safe.substr(0, kNameMax - (safe.size() - dot)) + safe.substr(dot);
    } else {
      safe.resize(kNameMax);
    }
  }
  return safe.empty() ? "attachment" : safe;
}

int64_t Files::attachmentLimit() {
  // Read at each call, so a changed setting applies to the next attachment. A value out of range
  // falls back to the default and is not clamped: 16777217 gives the default, not 16777216.
  const int64_t v = LiveInt(opt_, "attachment_bytes");
  return v <= 0 || v > kMostLimit ? DefaultInt("attachment_bytes") : v;
}

// Checks what the request alone can show, then runs the write under its command id. The same
// command with the same payload gets the recorded result back without writing again; with another
// payload it is refused.
api::AttachSessionFileResult Files::AttachSessionFile(const api::AttachSessionFileRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  // The id becomes a folder name under the attachments folder, where "." would mean that folder
  // itself and ".." the data folder above it.
  if (req.ID == "." || req.ID == "..") throw fail::SessionIdMustNameSession();
  const std::string name = hostcontract::Text("name", req.Name, 255);
  // Equal when both are given and when neither is, so one comparison refuses both cases.
  if (req.Path.has_value() == req.Data.has_value()) throw fail::SessionProvideExactlyOnePathData();
  const int64_t limit = attachmentLimit();
  if (req.Path && !base::IsAbsPath(*req.Path)) throw fail::SessionPathMustAbsolute();
  if (req.Data && (req.Data->empty() || static_cast<int64_t>(req.Data->size()) > limit)) {
    throw fail::SessionAttachmentSizeOutOfRange(limit);
  }
  const auto write = [&](store::Tx& tx) {
    // The session is loaded and its state checked in the transaction that records the receipt, so
    // a refusal here leaves no receipt and the command id stays free.
    model::Session s = core_.load(tx, req.ID);
    if (s.State != model::State::kActive) throw fail::SessionAttachmentsRequireActiveSession();
    api::AttachSessionFileResult out;
    if (req.Path) {
      out.Path = attachInPlace(*req.Path, limit);
    } else {
      // The folder is recorded as this owner's in the same write; one whose write failed stays.
      dal::KeepAttachmentFolder(tx, s.ID);
      // The file is in place before the transaction commits. If the commit then fails, a repeat of
      // the same command and name renames onto the same file instead of adding a second one.
      out.Path = writeAttachment(s.ID, command_id, name, *req.Data);
    }
    out.Receipt = hostcontract::Receipt(command_id, std::nullopt, core_.now());
    return out;
  };
  return commands_.Written<api::AttachSessionFileResult>(command_id, receipt::PayloadOf(req),
                                                         write);
}

// Proves that the file can be read whole and is within the limit, then returns only its cleaned
// path; nothing is copied. Links are followed here, unlike below the data folder, and the path
// returned is the link's own.
std::string Files::attachInPlace(const std::string& path, int64_t limit) {
  const std::string clean = base::CleanPath(path);
  platform::FileInfo info;
  try {
    // Examined before it is opened, so that a pipe or a folder is refused without an open.
    info = platform::Stat(clean);
  } catch (const std::exception&) {
    throw fail::SessionPathMustNameReadableRegular();
  }
  if (!info.Regular()) throw fail::SessionPathMustNameReadableRegular();
  if (info.size < 1 || info.size > limit) throw fail::SessionAttachedFileSizeOutOfRange(limit);
  // Opened without blocking, so that a pipe put there in between cannot hang the write.
  base::Fd fd;
  do {
    fd.Reset(::open(clean.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) throw fail::SessionPathMustNameReadableRegular();
  struct stat st {};
  // The name may have come to mean another file since the Stat, so the kind is checked again on
  // the open handle, which can no longer change its file.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw fail::SessionPathMustNameReadableRegular();
  }
  if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0)
    ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  std::string bytes;
  // One byte more than the limit is asked for, which is enough to tell a file that is too long:
  // with a limit of 64, reading 65 bytes proves it without reading the rest.
  if (const int err = base::ReadAll(fd.get(), bytes, static_cast<size_t>(limit) + 1); err != 0) {
    Unreachable(base::ErrnoError("read " + clean, err));
  }
  fd.Close();
  // Judged by the bytes read, since the file may have grown or been emptied after its size was
  // examined.
  if (bytes.empty() || static_cast<int64_t>(bytes.size()) > limit) {
    throw fail::SessionAttachmentSizeOutOfRange(limit);
  }
  return clean;
}

// Stores bytes for callers that have no attach request. It keeps no receipt and checks neither the
// size nor the session, so the same command and name replace the earlier file.
std::string Files::storeAttachment(const std::string& session_id, const std::string& command_id,
                                   const std::string& name, std::string_view bytes) {
  if (!base::IsAbsPath(opt_.DataDir)) throw fail::SessionHostHasNoAbsoluteData();
  try {
    // Committed before any file exists, so that a folder left by a failure further on is still
    // known as this owner's and pruneAttachments can remove it once the session is gone.
    st_->Commit([&](store::Tx& tx) { dal::KeepAttachmentFolder(tx, session_id); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return writeAttachment(session_id, command_id, name, bytes);
}

// Writes under a temporary name and renames at the end, so a reader finds under the stored name
// either a whole file or none.
std::string Files::writeAttachment(const std::string& session_id, const std::string& command_id,
                                   const std::string& name, std::string_view bytes) {
  platform::Dir folder = attachmentDir(session_id, true);
  const std::string stored = base::Sha256Hex(command_id) + "-" + AttachmentName(name);
  const std::string temporary = core_.newID(kTemporary);
  base::Fd fd;
  try {
    fd = folder.Create(temporary, 0600);
  } catch (const std::exception& e) {
    Unreachable(e);
  }
  // The first failure among write, flush and close wins; a close failure counts on its own.
  int err = base::WriteAll(fd.get(), bytes);
  std::string step = "write ";
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose bytes
  // never reached the disk.
  if (err == 0 && ::fsync(fd.get()) != 0) {
    err = errno;
    step = "flush ";
  }
  if (const int closed = fd.Close(); err == 0 && closed != 0) {
    err = closed;
    step = "close ";
  }
  try {
    // Thrown inside the try so that a failed write, flush or close takes the same way out as a
    // failed rename, with the temporary file removed.
    if (err != 0) throw base::ErrnoError(step + temporary, err);
    folder.Rename(temporary, stored);
  } catch (const std::exception& e) {
    try {
      folder.Remove(temporary);
    } catch (const std::exception&) {
      // The rename's failure is the one to tell.
    }
    Unreachable(e);
  }
  ::fsync(folder.fd());  // the new name made durable; a failure here loses nothing written
  // Built from the configured folder, not the resolved one, because ReadSessionAttachment compares
  // paths as text against this same form.
  return base::JoinPath({opt_.DataDir, kFolder, session_id, stored});
}

// Goes down one folder at a time, each opened from the handle of the one above, so a link swapped
// in higher up cannot redirect the rest. With create false nothing is made, and a missing folder
// means the attachment is gone.
platform::Dir Files::attachmentDir(const std::string& session_id, bool create) {
  if (!base::IsAbsPath(opt_.DataDir)) throw fail::SessionHostHasNoAbsoluteData();
  platform::Dir at;
  try {
    at = OpenDataDir(opt_.DataDir);
  } catch (const std::exception& e) {
    Unreachable(e);
  }
  for (const std::string& name : {std::string(kFolder), session_id}) {
    if (create) {
      try {
        at.MakeDir(name, 0700, true);
      } catch (const std::exception& e) {
        Unreachable(e);
      }
    }
    platform::FileInfo info;
    try {
      info = at.Lstat(name);
    } catch (const std::exception& e) {
      if (!create && platform::IsNotFound(e)) throw fail::SessionAttachmentGone();
      throw fail::SessionAttachmentDirectoriesMustNotSymbolic();
    }
    // Also applied right after MakeDir, because a link may already have stood under that name.
    if (info.Link() || !info.Dir()) throw fail::SessionAttachmentDirectoriesMustNotSymbolic();
    try {
      at = at.OpenDir(name);
    } catch (const std::exception& e) {
      // A link or a file swapped in since it was examined.
      if (const int errno_of = ErrnoOf(e); errno_of == ELOOP || errno_of == ENOTDIR) {
        throw fail::SessionAttachmentDirectoriesMustNotSymbolic();
      }
      if (!create && platform::IsNotFound(e)) throw fail::SessionAttachmentGone();
      Unreachable(e);
    }
  }
  return at;
}

api::ReadSessionAttachmentResult Files::ReadSessionAttachment(
    const api::ReadSessionAttachmentRequest& req) {
  hostcontract::CheckID("id", req.ID);
  if (req.ID == "." || req.ID == "..") throw fail::SessionIdMustNameSession();
  try {
    st_->Read([&](store::Tx& tx) { core_.load(tx, req.ID); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (!base::IsAbsPath(opt_.DataDir)) throw fail::SessionHostHasNoAbsoluteData();
  if (!base::IsAbsPath(req.Path)) throw fail::SessionPathNotAttachment();
  const std::string clean = base::CleanPath(req.Path);
  const std::string name = base::BasePath(clean);
  // The cleaned parent must equal the session's own folder as text. A path that climbs out with
  // ".." into another session's folder cleans to that folder and is refused, as is one in a
  // subfolder.
  if (base::DirPath(clean) != base::JoinPath({opt_.DataDir, kFolder, req.ID}) || name == "." ||
      name.starts_with(kTemporary)) {
    throw fail::SessionPathNotAttachment();
  }
  platform::Dir folder = attachmentDir(req.ID, false);
  platform::FileInfo info;
  try {
    info = folder.Lstat(name);
  } catch (const std::exception& e) {
    if (platform::IsNotFound(e)) throw fail::SessionAttachmentGone();
    Unreachable(e);
  }
  // Lstat does not follow a link, so a stored name replaced by a link is refused here.
  if (!info.Regular()) throw fail::SessionPathNotAttachment();
  std::string bytes;
  try {
    platform::File file = folder.OpenFile(name);
    for (char buf[64 * 1024]; bytes.size() < kReadBackBytes;) {
      // The last read is cut to what remains of the cap, so bytes cannot pass it; 16777216 bytes
      // take at least 256 reads of 65536.
      const size_t got = file.Read(buf, std::min(sizeof buf, kReadBackBytes - bytes.size()));
      if (got == 0) break;
      bytes.append(buf, got);
    }
  } catch (const std::exception& e) {
    // The file was regular a moment ago, so this is one swapped between the Lstat and the open.
    if (base::Is(e, base::ErrNotRegular)) throw fail::SessionPathNotAttachment();
    if (platform::IsNotFound(e)) throw fail::SessionAttachmentGone();
    Unreachable(e);
  }
  api::ReadSessionAttachmentResult out;
  out.Name = name;
  // Detected from the leading bytes and not from the name, and before bytes is moved into the
  // result below.
  out.MediaType =
      httpcontent::DetectMediaType(std::string_view(bytes).substr(0, httpcontent::kSniffBytes));
  out.Data = std::move(bytes);
  return out;
}

void Files::pruneAttachments() {
  // Without a usable data folder there is nothing to prune, and start-up goes on; storing and
  // reading refuse in the same case.
  if (!base::IsAbsPath(opt_.DataDir)) return;
  platform::Dir data;
  try {
    data = OpenDataDir(opt_.DataDir);
  } catch (const std::exception& e) {
    if (platform::IsNotFound(e)) return;
    Unreachable(e);
  }
  platform::FileInfo info;
  try {
    info = data.Lstat(kFolder);
  } catch (const std::exception& e) {
    if (platform::IsNotFound(e)) return;
    Unreachable(e);
  }
  if (info.Link() || !info.Dir()) throw fail::SessionAttachmentDirectoriesMustNotSymbolic();
  platform::Dir folders;
  std::vector<platform::Dir::Entry> entries;
  try {
    folders = data.OpenDir(kFolder);
    // The whole listing is gathered first, so that the removals below do not change a folder still
    // being read.
    for (std::vector<platform::Dir::Entry> batch; !(batch = folders.Next(256)).empty();) {
      for (platform::Dir::Entry& e : batch) entries.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    if (platform::IsNotFound(e)) return;
    if (const int errno_of = ErrnoOf(e); errno_of == ELOOP || errno_of == ENOTDIR) {
      throw fail::SessionAttachmentDirectoriesMustNotSymbolic();
    }
    Unreachable(e);
  }
  for (const platform::Dir::Entry& e : entries) {
    // Plain files and links are left alone even when a row names them.
    if (e.type != platform::Dir::Type::Folder) continue;
    bool gone = false;
    bool ours = false;
    try {
      st_->Read([&](store::Tx& tx) {
        gone = !dal::GetSession(tx, e.name).has_value();
        // Looked up only for a session that is gone; a live session's folder is kept whatever its
        // row says.
        ours = gone && dal::AttachmentFolderKept(tx, e.name);
      });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    // A folder whose session another owner's store may hold is not this owner's to remove.
    if (!gone || !ours) continue;
    try {
      // Removed before its row is forgotten. If the removal fails, the row stays and the next
      // start tries again; the other order would leave a folder that no longer counts as this
      // owner's.
      folders.RemoveAll(e.name);
    } catch (const std::exception& err) {
      Unreachable(err);
    }
    try {
      st_->Commit([&](store::Tx& tx) { dal::ForgetAttachmentFolder(tx, e.name); });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
  }
}

}  // namespace quav::session::service
