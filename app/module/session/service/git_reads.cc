// The workspace's small git questions, asked through the read-only git runner.
#include "app/module/session/service/git_reads.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/model/model.h"
#include "app/module/session/service/activity_git.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/views.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// The nearest existing folder at or above an absolute path; empty past the top.
std::string ExistingFolder(std::string path, const std::function<bool(const std::string&)>& is) {
  // Each pass tests the path itself before moving to its parent: when /a is the one folder there
  // is, /a/b/c is tried, then /a/b, then /a, which is returned.
  while (!path.empty()) {
    try {
      if (is(path)) return path;
    } catch (...) {
      // a folder that cannot be looked at is no folder to start from
    }
    // The root has already been tested by now and has nothing above it. A relative path gets its
    // one test and is not climbed.
    if (path == "/" || !base::IsAbsPath(path)) return "";
    path = base::DirPath(path);
  }
  return "";
}

}  // namespace

// Gives the folder whose changes are shown and a hint for their base. The session's own folder
// with no hint is the answer unless the work path is shown to lie in another work tree of the same
// repository, so a git question that gives nothing falls back to it.
std::pair<std::string, std::string> Views::workPlace(const base::Context& ctx,
                                                     const model::Session& s) {
  const std::pair<std::string, std::string> own{s.Workdir, ""};
  if (s.Worktree || s.WorkPath.empty() || s.Workdir.empty()) return own;
  const std::string start =
      ExistingFolder(s.WorkPath, [this](const std::string& p) { return needs_.IsFolder(p); });
  if (start.empty()) return own;
  const std::string there = GitLine(ctx, start, {"rev-parse", "--show-toplevel"});
  const std::string here = GitLine(ctx, s.Workdir, {"rev-parse", "--show-toplevel"});
  if (there.empty() || here.empty() || RealFolder(there) == RealFolder(here)) return own;
  // Linked work trees of one repository have different top levels but share one common git
  // directory, while a nested clone has its own. The path must be absolute: git may otherwise
  // print ".git" in both folders, and two unrelated repositories would compare equal.
  const std::vector<std::string> common{"rev-parse", "--path-format=absolute", "--git-common-dir"};
  const std::string a = GitLine(ctx, there, common);
  if (a.empty()) return own;
  const std::string b = GitLine(ctx, here, common);
  if (b.empty() || RealFolder(a) != RealFolder(b)) return own;
  // The hint comes from the session's own folder: the upstream of its branch, else the branch's
  // name. With a detached HEAD both questions give nothing and the hint stays empty.
  std::string hint =
      GitLine(ctx, here, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (hint.empty()) hint = GitLine(ctx, here, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  return {there, hint};
}

// ---- commits and bases ----

std::string CommitOf(const base::Context& ctx, const std::string& folder, const std::string& name) {
  // A name starting with a dash could be taken for an option. The "^{commit}" suffix peels an
  // annotated tag to its commit and makes git refuse a name that leads to a tree or a blob.
  if (name.empty() || name.front() == '-') return "";
  return GitLine(ctx, folder,
                 {"rev-parse", "--verify", "--quiet", "--end-of-options", name + "^{commit}"});
}

// Tries candidates from the most specific to the most general: the recorded worktree base, its
// recorded commit, the caller's hint, the branch's upstream, and last the default branch of
// origin. The answer is a name rather than a hash, or empty when nothing is found.
std::string ChangeBase(const base::Context& ctx, const std::string& folder,
                       const std::optional<model::Worktree>& worktree, const std::string& hint) {
  auto names_commit = [&](const std::string& name) {
    // HEAD is refused as a recorded base because its merge base with HEAD is HEAD itself, which
    // would hide all committed work.
    return !name.empty() && name != "HEAD" && !CommitOf(ctx, folder, name).empty();
  };
  if (worktree) {
    if (names_commit(worktree->Base)) return worktree->Base;
    if (names_commit(worktree->BaseCommit)) return worktree->BaseCommit;
  }
  if (!hint.empty() && !CommitOf(ctx, folder, hint).empty()) return hint;
  std::string up =
      GitLine(ctx, folder, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (!up.empty()) return up;
  return GitLine(ctx, folder, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"});
}

DiffBase DiffFrom(const base::Context& ctx, const std::string& folder,
                  const std::optional<model::Worktree>& worktree, const std::string& hint,
                  bool count_ahead) {
  DiffBase d;
  const std::string found = ChangeBase(ctx, folder, worktree, hint);
  if (found.empty()) return d;
  // The diff starts where the branch left its base, not at the base's tip, so commits the base
  // gained since do not show up as undone. If main went from B to C and HEAD is D on top of B,
  // from is B and ahead is 1.
  const std::string merge = GitLine(ctx, folder, {"merge-base", "--end-of-options", "HEAD", found});
  if (merge.empty()) return d;
  d.from = merge;
  d.base = found;
  if (count_ahead) {
    const std::string n = GitLine(ctx, folder, {"rev-list", "--count", merge + "..HEAD"});
    int32_t v = 0;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    // The whole output must be a number; otherwise ahead keeps its default.
    if (ec == std::errc() && end == n.data() + n.size() && !n.empty()) d.ahead = v;
  }
  return d;
}

// ---- content filters ----

std::optional<std::vector<std::string>> NoFilters(const base::Context& ctx,
                                                  const std::string& folder) {
  // Clean and process filters are programs git runs on work tree files while adding or comparing
  // them. Their configured keys are listed here so that each can be overridden on the command
  // line.
  GitOutput r = ActivityGitEnv(ctx, folder, {},
                               {"config", "--null", "--name-only", "--get-regexp",
                                "^filter\\..*\\.(clean|process|required)$"});
  // No key matched: git says so by exit status 1 and no output.
  if (r.err && !(r.out.empty() && r.code == 1)) return std::nullopt;
  std::vector<std::string> pairs;
  std::string_view rest = r.out;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view key = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (key.empty()) continue;
    pairs.emplace_back("-c");
    // The key filter.x.clean becomes "-c" and "filter.x.clean=", an empty command. The required
    // flag has to be turned off too, since git fails when a required filter has no command to run.
    pairs.push_back(std::string(key) + (key.ends_with(".required") ? "=false" : "="));
  }
  return pairs;
}

// ---- the index with untracked files ----

NewFilesIndex::NewFilesIndex() = default;
NewFilesIndex::NewFilesIndex(NewFilesIndex&&) noexcept = default;
NewFilesIndex& NewFilesIndex::operator=(NewFilesIndex&&) noexcept = default;
NewFilesIndex::~NewFilesIndex() = default;

namespace {

// Copies the index at `from` to the new file `to`, with the modification time of the original
// as both its times, so that git's check of entries racily clean against the index judges the
// copy as it would the original. A missing original leaves no copy: git then starts an index.
void CopyIndex(const std::string& from, const std::string& to) {
  // Without O_NONBLOCK, opening a FIFO at this path would wait for a writer before the
  // regular-file check below could refuse it.
  base::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in.valid()) return;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) throw base::ErrnoError("stat " + from, errno);
  if (!S_ISREG(st.st_mode)) throw base::Error("the index " + from + " is not a regular file");
  base::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) throw base::ErrnoError("create " + to, errno);
  base::CopyAll(in.get(), from, out.get(), to);
  // Set after the copying, as each write moves the modification time. Git compares an entry by
  // content when the entry is not older than the index; a copy dated now would make it trust the
  // cached state and miss a same-size edit made right after the index was written.
  const struct timespec times[2] = {st.st_mtim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) throw base::ErrnoError("set the times of " + to, errno);
  // Closing can report a write error that came late, so the copy counts as made only after it.
  if (int e = out.Close(); e != 0) throw base::ErrnoError("close " + to, e);
}

}  // namespace

NewFilesIndex NewFiles(const base::Context& ctx, const std::string& folder,
                       const std::vector<std::string>& filters) {
  // Git is asked for the path because a linked work tree keeps its index elsewhere than in
  // .git/index of its folder.
  const std::string real =
      GitLine(ctx, folder, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (real.empty()) throw base::Error("no index path");
  NewFilesIndex made;
  // The result owns this directory, and its environment names the copy inside, so it must outlive
  // the git commands that use that environment.
  made.dir_ = std::make_unique<base::TempDir>("quav-changes-index");
  const std::string copy = made.dir_->path() + "/index";
  CopyIndex(real, copy);
  const std::optional<base::Duration> left = ctx.Remaining();
  // Adding many untracked files can be slow, so it gets half of the time left: with 10 seconds
  // remaining, 5 stay for the caller's later questions.
  const base::Context half = ctx.WithTimeout(left ? *left / 2 : base::kSecond);
  made.env_ = {"GIT_INDEX_FILE=" + copy};
  // Files deleted from the work tree stay in the copy: "add ." would take them out of it, and
  // the work tree's changes against the index would then not show them.
  std::vector<std::string> args = filters;
  // The filters come first because "-c" is an option of git itself and must stand before the
  // subcommand. Intent-to-add records the paths without their content, which is enough for a diff
  // to show the files as new.
  for (const char* a :
       {"add", "--intent-to-add", "--ignore-removal", "--ignore-errors", "--", "."}) {
    args.push_back(a);
  }
  GitOutput r = ActivityGitEnv(half, folder, made.env_, args);
  if (r.err) {
    if (half.Done()) {
      // The context's error is attached as the cause, so that running out of time can be told
      // apart from a failure of git itself.
      throw base::Error(base::TextOf(r.err) + ": " + base::ContextError(half).what(),
                        std::make_exception_ptr(base::ContextError(half)));
    }
    std::rethrow_exception(r.err);
  }
  return made;
}

// ---- the changes' line counts ----

namespace {

// The next NUL-ended piece of the output, taken off its front.
std::string_view NextPiece(std::string_view& rest) {
  // A last piece without its NUL is taken whole and empties the rest, so loops over the output
  // always end.
  const size_t end = rest.find('\0');
  const std::string_view piece = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return piece;
}

bool Count(std::string_view s, int64_t& v) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The sign is checked because from_chars accepts "-5", and the end because it stops quietly at
  // the "x" of "5x".
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && v >= 0;
}

}  // namespace

// Reads records of the form added, tab, removed, tab, path. It stops with false at the first bad
// record or when the callback refuses, after the earlier records were already handed over. Paths
// are views into the output and live no longer than it.
bool EachNumstat(std::string_view out, const std::function<bool(const NumstatRecord&)>& each) {
  while (!out.empty()) {
    const std::string_view rec = NextPiece(out);
    if (rec.empty()) continue;
    const size_t t1 = rec.find('\t');
    if (t1 == std::string_view::npos) return false;
    // Just the first two tabs separate fields; later ones belong to the path.
    const size_t t2 = rec.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return false;
    const std::string_view a = rec.substr(0, t1), r = rec.substr(t1 + 1, t2 - t1 - 1);
    NumstatRecord n;
    n.path = rec.substr(t2 + 1);
    // Git prints two dashes for a binary file. One dash beside a number goes on to Count and is
    // refused.
    if (a == "-" && r == "-") {
      n.binary = true;
    } else if (!Count(a, n.added) || !Count(r, n.removed)) {
      return false;
    }
    if (!each(n)) return false;
  }
  return true;
}

bool CountNumstat(std::string_view out, NumstatCount& count) {
  return EachNumstat(out, [&](const NumstatRecord& n) {
    if (count.files == INT32_MAX) return false;
    // Both sums are formed aside first, so a record that would overflow leaves the earlier totals
    // untouched. The totals add to what the caller passed in.
    int64_t added = 0, removed = 0;
    if (__builtin_add_overflow(count.added, n.added, &added) ||
        __builtin_add_overflow(count.removed, n.removed, &removed)) {
      return false;
    }
    ++count.files;
    if (n.binary) ++count.binary;
    count.added = added;
    count.removed = removed;
    return true;
  });
}

// ---- the changes view's listings ----

std::optional<std::vector<PathStatus>> ReadNameStatus(std::string_view out) {
  // Expects one path after each status, as git prints with rename detection off.
  std::vector<PathStatus> list;
  while (!out.empty()) {
    const std::string_view status = NextPiece(out);
    if (status.empty()) continue;
    if (out.empty()) return std::nullopt;  // a status without its path
    const std::string_view path = NextPiece(out);
    if (path.empty()) return std::nullopt;
    // The first letter decides, and letters other than A, D and T read as modified.
    const char* word = status[0] == 'A'   ? "added"
                       : status[0] == 'D' ? "deleted"
                       : status[0] == 'T' ? "changed"
                                          : "modified";
    list.push_back({std::string(path), word});
  }
  return list;
}

std::string ValidText(std::string_view text) {
  if (base::ValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    const base::Rune r = base::DecodeRune(text);
    // A size of 1 marks a byte that does not decode. A genuine U+FFFD in the text takes three
    // bytes and is copied as it stands.
    if (r.value == base::kRuneError && r.size == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

std::vector<std::shared_ptr<api::ChangeCommit>> ReadCommits(std::string_view out) {
  // The seconds a base::Time can hold; a commit time beyond them is shown at the nearest end.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
  std::vector<std::shared_ptr<api::ChangeCommit>> list;
  while (!out.empty()) {
    std::string_view piece = NextPiece(out);
    while (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
    const size_t u1 = piece.find('\x1f');
    // A malformed record is skipped and the rest still read, unlike the numstat reader, which
    // stops. The subject is all that follows the second separator, so it may hold further ones.
    if (u1 == std::string_view::npos) continue;
    const size_t u2 = piece.find('\x1f', u1 + 1);
    if (u2 == std::string_view::npos) continue;
    const std::string_view at = piece.substr(u1 + 1, u2 - u1 - 1);
    int64_t secs = 0;
    const auto [end, ec] = std::from_chars(at.data(), at.data() + at.size(), secs);
    if (at.empty() || ec != std::errc() || end != at.data() + at.size()) continue;
    // Clamped before the conversion, which could overflow otherwise: 99999999999 becomes
    // 9223372036.
    secs = std::clamp(secs, -kMaxSeconds, kMaxSeconds);
    auto c = std::make_shared<api::ChangeCommit>();
    c->Commit = std::string(piece.substr(0, u1));
    c->Subject = ValidText(piece.substr(u2 + 1));
    c->At = base::FormatRFC3339Milli(base::Time(std::chrono::seconds(secs)));
    list.push_back(std::move(c));
  }
  return list;
}

std::vector<std::shared_ptr<api::ChangeCommit>> BranchCommits(const base::Context& ctx,
                                                              const std::string& folder,
                                                              const std::string& from) {
  GitOutput r = ActivityGitEnv(ctx, folder, {},
                               {"log", "--max-count=50", "-z", "--format=%H%x1f%ct%x1f%s",
                                "--end-of-options", from + "..HEAD", "--"});
  // A failed log looks the same to the caller as a branch without commits.
  if (r.err) return {};
  return ReadCommits(r.out);
}

bool IsDeadline(const std::exception_ptr& e) {
  return base::Is(e, base::ErrDeadlineExceeded) || base::Is(e, base::ErrCanceled);
}

// Gives the reason the changes cannot be shown, or null when they can. A removed worktree is
// settled before git is asked, since git could otherwise find a repository in a folder above.
const char* ChangesBarred(const base::Context& ctx, const std::string& folder,
                          const std::optional<model::Worktree>& worktree) {
  if (folder.empty()) return "unreadable";
  if (worktree && worktree->RemovedAt) return "worktree_removed";
  const GitOutput inside = ActivityGitEnv(ctx, folder, {}, {"rev-parse", "--is-inside-work-tree"});
  // The output matters as well as the status: inside a .git directory git succeeds but prints
  // "false".
  if (inside.err || base::TrimUnicodeSpace(inside.out) != "true") return "not_repository";
  // A repository without a first commit has a HEAD that names no commit, so there is nothing to
  // compare with.
  if (ActivityGitEnv(ctx, folder, {}, {"rev-parse", "--verify", "HEAD"}).err) return "no_head";
  return nullptr;
}

}  // namespace quav::session::service
