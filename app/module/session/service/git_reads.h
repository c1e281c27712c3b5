// The workspace's small read-only git questions, asked through the read-only git runner: which
// commit a name is, what a session's changes are counted from, the switches that keep a
// repository's content filters from running, and a private index that shows untracked files as
// added ones. None of them ever writes to the repository or its index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace quav::api {
struct ChangeCommit;
struct SessionChanges;
}  // namespace quav::api

namespace quav::base {
class TempDir;
}

namespace quav::session::model {
struct Worktree;
}

namespace quav::session::service {

// Whether the failure is a passed deadline or a cancellation.
bool IsDeadline(const std::exception_ptr& e);

// Why a folder's changes cannot be read at all, asked before any diff: "unreadable" (no folder),
// "worktree_removed", "not_repository" or "no_head"; null when they can be read.
const char* ChangesBarred(const base::Context& ctx, const std::string& folder,
                          const std::optional<model::Worktree>& worktree);

// The full id of the commit the name resolves to, or empty (also for a name beginning "-").
std::string CommitOf(const base::Context& ctx, const std::string& folder, const std::string& name);

// The name of the base a folder's changes are measured from, or empty: the worktree's recorded
// base, then its base commit (each only when it resolves and is not HEAD), the hint, the current
// branch's upstream, and what origin's HEAD points to.
std::string ChangeBase(const base::Context& ctx, const std::string& folder,
                       const std::optional<model::Worktree>& worktree, const std::string& hint);

struct DiffBase {
  std::string from = "HEAD";  // the commit the changes are counted from
  std::string base;           // the base found, empty when none
  int32_t ahead = 0;          // commits from `from` to HEAD, when they were counted
};
// The merge base of HEAD and the change base, else HEAD; count_ahead counts the commits since.
DiffBase DiffFrom(const base::Context& ctx, const std::string& folder,
                  const std::optional<model::Worktree>& worktree, const std::string& hint,
                  bool count_ahead);

// The "-c" pairs that switch off every clean, process and required filter the repository
// configures, in git's order; nothing when the configuration could not be read.
std::optional<std::vector<std::string>> NoFilters(const base::Context& ctx,
                                                  const std::string& folder);

// A private copy of the repository's index in which every untracked, not ignored file carries
// git's intent-to-add mark; every other entry is kept as it is, those of files deleted from the
// work tree included. The copy lives in a folder of its own made for it under the system's
// temporary folder; the folder and all in it go with the object.
class NewFilesIndex {
 public:
  NewFilesIndex(NewFilesIndex&&) noexcept;
  NewFilesIndex& operator=(NewFilesIndex&&) noexcept;
  ~NewFilesIndex();
  // The environment entry that makes git use the copy: "GIT_INDEX_FILE=<path>".
  const std::vector<std::string>& env() const { return env_; }

 private:
  friend NewFilesIndex NewFiles(const base::Context&, const std::string&,
                                const std::vector<std::string>&);
  NewFilesIndex();
  std::unique_ptr<base::TempDir> dir_;
  std::vector<std::string> env_;
};
// Makes the index within half the time the context has left (1 s without a deadline). Throws
// the failure, with the shortened time's own failure in its chain when that time ran out;
// nothing is left behind then.
NewFilesIndex NewFiles(const base::Context& ctx, const std::string& folder,
                       const std::vector<std::string>& filters);

// One record of git's "diff --numstat -z" output (renames off): the path as git wrote it and
// its line counts, 0 and 0 for a binary file.
struct NumstatRecord {
  std::string_view path;
  int64_t added = 0, removed = 0;
  bool binary = false;
};
// Hands every record of the output to `each`, in order, skipping empty ones; false at the first
// record that is not "<added>\t<removed>\t<path>" with decimal counts of at least 0 (or "-\t-\t"
// for a binary file), or as soon as `each` says false.
bool EachNumstat(std::string_view out, const std::function<bool(const NumstatRecord&)>& each);

// The sums of git's "diff --numstat -z" output.
struct NumstatCount {
  int64_t added = 0, removed = 0;
  int32_t files = 0, binary = 0;
};
// Adds every record of the output to the counts; false at the first record that is not
// "<added>\t<removed>\t<path>" with decimal counts (or "-\t-\t" for a binary file), the counts of
// the records before it kept.
bool CountNumstat(std::string_view out, NumstatCount& count);

// ---- the changes view (changes.cc) ----

// What git's "diff --name-status -z" output (renames off) says of each path: "added",
// "deleted", "changed" (the file's type changed) or "modified".
struct PathStatus {
  std::string path;
  const char* status;
};
// The records in git's order; nothing when the output is not pairs of a status and a path.
std::optional<std::vector<PathStatus>> ReadNameStatus(std::string_view out);

// The commits of git's "log -z --format=%H%x1f%ct%x1f%s" output, in its order; a record without
// its three parts or with a time that is no decimal number is left out.
std::vector<std::shared_ptr<api::ChangeCommit>> ReadCommits(std::string_view out);

// The branch's commits after `from` up to HEAD, newest first, at most 50; none when git fails.
std::vector<std::shared_ptr<api::ChangeCommit>> BranchCommits(const base::Context& ctx,
                                                              const std::string& folder,
                                                              const std::string& from);

// The text with every byte that is not UTF-8 replaced by U+FFFD.
std::string ValidText(std::string_view text);

// Whether the text can name a changed file: 1 to 4096 bytes of UTF-8 without control
// characters, not beginning "/" or "-", no part between "/" empty, "." or "..".
bool ChangedPath(std::string_view text);

// What one read of the changes view is asked.
struct ChangesQuery {
  std::string path;      // the file whose patch is wanted; empty for none
  std::string view;      // "branch", "unstaged", "staged", "commit" or "turn"
  std::string commit;    // the commit view's id or prefix; empty for the newest
  std::string turn_ref;  // the reference of the session's turn mark
  size_t patch_limit = 0;
};
// The changes of the folder as the view shows them; never fails: what git could not tell comes
// back UNAVAILABLE with a reason word. The folder, the path's check against the files and the
// time of the answer are the caller's.
api::SessionChanges ReadChanges(const base::Context& ctx, const std::string& folder,
                                const std::optional<model::Worktree>& worktree,
                                const std::string& hint, const ChangesQuery& q);

}  // namespace quav::session::service
