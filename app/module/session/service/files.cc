// The files of a session's folder: finding them, telling why a path is no file of it, and
// reading, stating and opening them. Files are opened beneath the real folder that holds them
// through a confined folder handle, so the file opened is the one that was checked.
#include "app/module/session/service/files.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/httpcontent/media_type.h"
#include "app/internal/platform/beneath.h"
#include "app/internal/platform/dir.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/activity_git.h"
#include "app/module/session/service/files_part.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/settings_read.h"
#include "app/module/session/service/views.h"
#include "app/port/desktop.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// The path with every link resolved; nothing when that fails.
std::optional<std::string> Resolve(const std::string& path) { return base::RealPath(path); }

// The elements of a relative path ("." has none).
std::vector<std::string> Elements(std::string_view rel) {
  // Empty and "." elements are dropped but ".." is kept: "a//./b/" gives {"a", "b"}, "../b" gives
  // {"..", "b"}.
  std::vector<std::string> out;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    std::string_view e = rel.substr(0, slash);
    if (!e.empty() && e != ".") out.emplace_back(e);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

// The bases a path is tried against: the path itself when absolute, else the written folders.
std::vector<std::string> BasesOf(const SessionFolder& f, const std::string& path) {
  // The empty base marks an absolute path for Joined, so such a path gets one try even when
  // `written` is empty.
  if (base::IsAbsPath(path)) return {""};
  return f.written;
}

// find and why both build their candidates here, so a refusal is explained for the same path that
// was tried.
std::string Joined(const std::string& base, const std::string& path) {
  return base.empty() ? base::CleanPath(path) : base::JoinPath(base, path);
}

base::Time TimeOf(const platform::FileInfo& info) {
  return base::Time(std::chrono::nanoseconds(info.mtime_ns));
}

// Reads up to n bytes from the offset, to the end of the file or n.
std::string ReadUpTo(int fd, size_t n, const std::string& name) {
  // The whole buffer is allocated up front, so the caller must keep n bounded.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // pread takes its own offset, so the descriptor's read position stays where it was.
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw base::ErrnoError("read " + name, errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  // Cuts off the unfilled zeros, which Utf8Text would otherwise take for zero bytes of the file.
  out.resize(got);
  return out;
}

}  // namespace

bool FilePath(std::string_view text) {
  if (text.size() > kFilePathMax || base::TrimUnicodeSpace(text).empty()) return false;
  if (!base::ValidUTF8(text)) return false;
  for (const char c : text) {
    // char may be signed: without the cast, bytes from 0x80 up would be negative, count as below
    // 32, and names such as "café" would be refused.
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return false;
  }
  return true;
}

// Counts how many elements the workdir lies below the top with links resolved, then climbs that
// many in the workdir's own text. With /alias linking to /real, top /real and workdir /alias/a/b
// give "a/b", two steps up, so /alias.
std::string SameForm(const std::string& top, const std::string& workdir) {
  if (top.empty() || workdir.empty()) return top;
  const std::string real_top = RealFolder(top);
  std::optional<std::string> rel = base::RelPath(real_top, RealFolder(workdir));
  // The workdir is not below the top, so there is nothing to climb. The slash in "../" matters: a
  // folder named "..c" is still below.
  if (!rel || *rel == ".." || rel->starts_with("../") || base::IsAbsPath(*rel)) return top;
  std::string up = base::CleanPath(workdir);
  for (size_t i = 0, n = Elements(*rel).size(); i < n; ++i) up = base::DirPath(up);
  // Climbing goes by text, so a link in the middle of the workdir can lead elsewhere; the climbed
  // path is taken only if it resolves to the top.
  return RealFolder(up) == real_top ? up : top;
}

Utf8Cut Utf8Text(std::string_view bytes, size_t limit) {
  Utf8Cut out;
  // The caller must pass at least one byte beyond the limit for a longer file to show as cut.
  out.cut = bytes.size() > limit;
  if (out.cut) bytes = bytes.substr(0, limit);
  // Searched after shortening, so a zero byte past the limit does not matter. A fresh Utf8Cut also
  // resets `cut`, so bytes that are not text never report one.
  if (bytes.find('\0') != std::string_view::npos) return Utf8Cut{};
  if (!base::ValidUTF8(bytes)) {
    if (!out.cut) return Utf8Cut{};
    bool valid = false;
    // A UTF-8 character has at most four bytes, so a cut leaves at most three of one. "a" plus a
    // three-byte character with limit 3 fails at drop 1 and gives "a" at drop 2. At least one byte
    // must remain.
    for (size_t drop = 1; drop <= 3 && drop < bytes.size(); ++drop) {
      if (base::ValidUTF8(bytes.substr(0, bytes.size() - drop))) {
        bytes = bytes.substr(0, bytes.size() - drop);
        valid = true;
        break;
      }
    }
    if (!valid) return Utf8Cut{};
  }
  if (out.cut) {
    // Runs after the partial character is dropped: "a\nb" plus half a character becomes "a\nb",
    // then "a\n". A first line longer than the limit stays as it is.
    if (const size_t lf = bytes.rfind('\n'); lf != std::string_view::npos) {
      bytes = bytes.substr(0, lf + 1);
    }
  }
  out.text.assign(bytes);
  out.is_text = true;
  return out;
}

// ---- the folder ----

std::string SessionFolder::holder(const std::string& resolved) const {
  // The order of `real` decides when folders nest: a file in the workdir is held by the workdir,
  // not by the repository top listed after it.
  for (const std::string& f : real) {
    if (Within(resolved, f)) return f;
  }
  return "";
}

// A base that fails is skipped rather than ending the search, since a name missing from the
// workdir may exist in the repository top.
std::optional<SessionFolder::Found> SessionFolder::find(const std::string& path) const {
  for (const std::string& b : BasesOf(*this, path)) {
    const std::string joined = Joined(b, path);
    std::optional<std::string> resolved = Resolve(joined);
    if (!resolved) continue;
    // Judged on the resolved path, so a link into another of the session's folders is accepted and
    // one leading outside is not.
    std::string folder = holder(*resolved);
    if (folder.empty()) continue;
    try {
      if (!platform::Stat(*resolved).Regular()) continue;
    } catch (const std::exception&) {
      // The file can vanish between resolving and stating; that counts as not found under this
      // base.
      continue;
    }
    // `joined` keeps a link's own path for the answer, while `resolved` and `folder` are what the
    // open works from.
    return Found{joined, std::move(*resolved), std::move(folder)};
  }
  return std::nullopt;
}

std::optional<SessionFolder::Under> SessionFolder::under(const std::string& cleaned) const {
  // Compares text without touching the disk. `real` is tried as well, so an absolute path given
  // with its links resolved is recognized too.
  for (const std::vector<std::string>* list : {&written, &real}) {
    for (const std::string& f : *list) {
      if (!Within(cleaned, f)) continue;
      return Under{f, Elements(base::RelPath(f, cleaned).value_or("."))};
    }
  }
  return std::nullopt;
}

int SessionFolder::why(const std::string& path) const {
  // Meant for a path that find refused. For a folder "dir" in the workdir, the workdir scores 3
  // and the repository top, which lacks it, 1; the answer is 3.
  int best = 0;
  for (const std::string& b : BasesOf(*this, path)) {
    std::optional<Under> u = under(Joined(b, path));
    if (!u) continue;
    // Starts from "there but no file" and is lowered by the first step that fails; a path naming
    // the folder itself has no steps and stays 3.
    int score = 3;
    std::string step = u->folder;
    for (const std::string& e : u->elems) {
      step = base::JoinPath(step, e);
      platform::FileInfo st;
      try {
        // Lstat looks at the step itself, so a link is seen as a link and its target can be
        // judged.
        st = platform::Lstat(step);
      } catch (const std::exception&) {
        score = 1;
        break;
      }
      if (st.Link()) {
        std::optional<std::string> target = Resolve(step);
        // A link that resolves into a session folder is passed and the walk goes on through it; a
        // dangling one scores like one leading outside.
        if (!target || !holds(*target)) {
          score = 2;
          break;
        }
      }
    }
    best = std::max(best, score);
  }
  return best;
}

// ---- opening ----

bool FileGone(const std::exception& e) noexcept {
  // These are what a swap after the check looks like: the name removed, a link in its place
  // (ELOOP), or a folder turned into something else (ENOTDIR). Failures such as a denied
  // permission are left out and reported as read errors.
  return base::Is(e, base::ErrNotRegular) || base::Is(e, platform::ErrEscapes) ||
         base::IsErrno(e, ENOENT) || base::IsErrno(e, ELOOP) || base::IsErrno(e, ENOTDIR);
}

SessionFileBytes OpenFileBytes(const std::string& folder, const std::string& name,
                               const std::string& path) {
  const std::vector<std::string> elems = Elements(name);
  // Reached when the name is empty or ".", that is, when it names the folder itself.
  if (elems.empty()) throw base::Error(base::ErrNotRegular, name + " is not a regular file");
  platform::Dir root = platform::Dir::Open(folder);
  // Below the folder with no link on the way or at the end, and a pipe put there cannot hang
  // the open.
  platform::FileInfo st;
  base::Fd fd = root.OpenFileFd(name, &st);
  SessionFileBytes out;
  out.MediaType = httpcontent::DetectMediaType(ReadUpTo(fd.get(), httpcontent::kSniffBytes, name));
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) throw base::ErrnoError("seek " + name, errno);
  // Moved once the reads are done; if an earlier step throws, `fd` still owns the descriptor and
  // closes it.
  out.File = std::move(fd);
  out.Path = path;
  out.Size = st.size;
  out.ModTime = TimeOf(st);
  return out;
}

// ---- the files part ----

SessionFolder Files::folderOf(const std::string& session_id) {
  model::Session s;
  try {
    st_->Read([&](store::Tx& tx) { s = core_.load(tx, session_id); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  SessionFolder f;
  // With both lists empty, find matches nothing and why answers 0, so every path is reported as
  // outside.
  if (s.Workdir.empty() || (s.Worktree && s.Worktree->RemovedAt)) return f;
  // One limit covers both the work place lookup and the git call.
  const base::Context limit = ctx_.WithTimeout(ActivityLimit(opt_));
  const std::string place = views_.workPlace(limit, s).first;
  const std::string top =
      SameForm(GitLine(limit, s.Workdir, {"rev-parse", "--show-toplevel"}), s.Workdir);
  // Each list drops its own duplicates, so two written forms of one folder give two entries in
  // `written` and one in `real`; the same index need not mean the same folder.
  auto add = [](std::vector<std::string>& list, std::string p) {
    for (const std::string& have : list) {
      if (have == p) return;
    }
    list.push_back(std::move(p));
  };
  // This order is the search order for relative paths. An empty top or work place is skipped
  // below.
  for (const std::string* c : std::array<const std::string*, 3>{&place, &s.Workdir, &top}) {
    if (c->empty() || !base::IsAbsPath(*c)) continue;
    const std::string cleaned = base::CleanPath(*c);
    add(f.written, cleaned);
    add(f.real, RealFolder(cleaned));
  }
  return f;
}

SessionFileBytes Files::OpenSessionFileBytes(const std::string& id, const std::string& path) {
  hostcontract::CheckID("id", id);
  if (!FilePath(path)) throw fail::SessionFilePathRequired();
  const SessionFolder folder = folderOf(id);
  std::optional<SessionFolder::Found> found = folder.find(path);
  if (!found) {
    // 0 and 2 share the default: the path, or a link on it, leads outside the folders.
    switch (folder.why(path)) {
      case 1:
        throw fail::SessionFileMissingSessionFolder(path);
      case 3:
        throw fail::SessionNotFileOfFolder(path);
      default:
        throw fail::SessionPathOutsideSessionFolder(path);
    }
  }
  if (filesFound_) filesFound_(found->path);
  // Relative to the holding folder and free of links when checked, so a link met while opening was
  // put there afterwards.
  const std::string name = base::RelPath(found->folder, found->resolved).value_or("");
  try {
    return OpenFileBytes(found->folder, name, found->path);
  } catch (const std::exception& e) {
    if (FileGone(e)) throw fail::SessionFileMissingSessionFolder(path);
    throw fail::SessionCouldNotRead(path, e.what());
  }
}

api::ReadSessionFileResult Files::ReadSessionFile(const api::ReadSessionFileRequest& req) {
  SessionFileBytes f = OpenSessionFileBytes(req.ID, req.Path);
  int64_t limit = LiveInt(opt_, "preview_bytes");
  if (limit <= 0) limit = DefaultInt("preview_bytes");
  auto file = std::make_shared<api::SessionFile>();
  file->Path = f.Path;
  file->Size = f.Size;
  file->ModifiedAt = hostcontract::Timestamp(f.ModTime);
  file->MediaType = f.MediaType;
  file->PreviewBytes = limit;
  if (req.ReadText.value_or(false)) {
    std::string bytes;
    try {
      // One byte more than the limit shows whether the file goes on. With limit 10, a 14-byte file
      // yields 11 bytes, and Utf8Text reports the cut.
      bytes = ReadUpTo(f.File.get(), static_cast<size_t>(limit) + 1, f.Path);
    } catch (const std::exception& e) {
      throw fail::SessionCouldNotRead(req.Path, e.what());
    }
    Utf8Cut t = Utf8Text(bytes, static_cast<size_t>(limit));
    // For bytes that are not text, Text and Cut stay unset and the rest of the answer still
    // stands.
    if (t.is_text) {
      file->Text = std::move(t.text);
      if (t.cut) file->Cut = true;
    }
  }
  api::ReadSessionFileResult r;
  r.File = std::move(file);
  return r;
}

api::StatSessionFilesResult Files::StatSessionFiles(const api::StatSessionFilesRequest& req) {
  hostcontract::CheckID("id", req.ID);
  int64_t most = LiveInt(opt_, "preview_paths");
  if (most <= 0) most = DefaultInt("preview_paths");
  const std::vector<std::string>& paths = req.GetPaths();
  if (paths.empty() || static_cast<int64_t>(paths.size()) > most) {
    throw fail::SessionPreviewPathCountOutOfRange(most);
  }
  // Checked before folderOf, which reads the store and runs git; one bad path refuses the whole
  // request.
  for (const std::string& p : paths) {
    if (!FilePath(p)) throw fail::SessionEmptyPath();
  }
  // Worked out once, so all paths of the request are judged against the same folders.
  const SessionFolder folder = folderOf(req.ID);
  std::vector<std::shared_ptr<api::FoundFile>> files;
  files.reserve(paths.size());
  for (const std::string& p : paths) {
    auto one = std::make_shared<api::FoundFile>();
    one->Asked = p;
    if (std::optional<SessionFolder::Found> found = folder.find(p)) {
      one->Found = true;
      one->Path = std::move(found->path);
    }
    // One entry per asked path, in the asked order, repeats included; a path not found keeps its
    // entry without Path.
    files.push_back(std::move(one));
  }
  api::StatSessionFilesResult r;
  r.Files = std::move(files);
  return r;
}

api::OpenSessionFileResult Files::OpenSessionFile(const api::OpenSessionFileRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  if (!FilePath(req.Path)) throw fail::SessionFilePathRequired();
  const int32_t line = req.Line.value_or(1);
  if (line < 1) throw fail::SessionLineNotPositive();
  if (opt_.Opener == nullptr) throw fail::SessionHostOpensNoProgram();
  const std::string payload = receipt::PayloadOf(req);
  // Copies of one command wait here for the first; the program is started outside any store
  // transaction, and only a started program leaves a receipt.
  receipt::Commands::Claim claim = commands_.Take(command_id, payload);
  // Must follow the claim: a copy that waited there now finds the first one's receipt and returns
  // it without starting the program again.
  if (auto stored = commands_.receipts().Replay<api::OpenSessionFileResult>(command_id, payload))
    return *stored;

  const SessionFolder folder = folderOf(req.ID);
  std::optional<SessionFolder::Found> found = folder.find(req.Path);
  // Unlike reading, opening gives one answer whatever the reason, so why is not asked.
  if (!found) throw fail::SessionNotFileOfFolder(req.Path);
  std::vector<std::string> words;
  const std::string line_text = std::to_string(line);
  // An empty list leaves `words` empty, and the opener gets just the path.
  for (const std::string& w : LiveList(opt_, "open_command"))
    words.push_back(OpenWord(w, found->path, line_text));
  try {
    opt_.Opener->Open(ctx_.WithTimeout(ActivityLimit(opt_)), words, found->path,
                      base::DirPath(found->path));
  } catch (const std::exception& e) {
    // Thrown before a receipt is written, so the same command id can be tried again.
    throw fail::SessionProgramOpenCouldNotStarted(req.Path, e.what());
  }
  const base::Time at = core_.now();
  api::OpenSessionFileResult r;
  const auto write = [&](store::Tx&) {
    api::OpenSessionFileResult out;
    out.Path = found->path;
    out.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
    return out;
  };
  r = commands_.receipts().Written<api::OpenSessionFileResult>(command_id, payload, write);
  return r;
}

std::string OpenWord(std::string_view word, std::string_view path, std::string_view line) {
  std::string out;
  out.reserve(word.size());
  for (size_t i = 0; i < word.size();) {
    // Inserted text is not scanned again, so a path that contains "{line}" stays intact.
    // "{{path}}" copies the first brace, replaces from the second, and ends with a brace. Near the
    // end compare sees fewer than six characters and simply differs.
    if (word.compare(i, 6, "{path}") == 0) {
      out += path;
      i += 6;
    } else if (word.compare(i, 6, "{line}") == 0) {
      out += line;
      i += 6;
    } else {
      out += word[i++];
    }
  }
  return out;
}

}  // namespace quav::session::service
