// Dropping the git traces of deleted sessions, and worktree folders no session holds.
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/activity_git.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/workspace.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

// A folder younger than this may be a worktree whose session is being written right now.
constexpr base::Duration kOrphanAge = base::kHour;

// The short-name level under a repository's folder: eight hex digits, "-2" to "-9" when taken.
const RE2& ShortNamePattern() {
  // Only the eight digits are captured, so "0badcafe-2" yields "0badcafe", the part that is later
  // matched against the ends of session ids.
  static const RE2 re("^([0-9a-f]{8})(?:-[2-9])?$");
  return re;
}

// Whether the path is a folder itself, not a link to one.
bool IsPlainFolder(const std::string& path) {
  // With stat in place of lstat a link would pass as the folder it points to, and the sweep could
  // follow it out of the root.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Splits on runs of blanks, tabs and line ends, so no empty word comes out. Git allows none of
// these characters in a ref name, so each word of the ref listing is one whole ref.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) {
      ++i;
    }
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n' && text[j] != '\t' &&
           text[j] != '\r') {
      ++j;
    }
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// The steps of dropping git traces that need the service's insides.
struct Workspace::GoneUnit {
  // Whether another active session works in the folder or inside it; true when that cannot be
  // read.
  static bool worksIn(Workspace& s, const std::string& session_id, const std::string& folder) {
    std::map<std::string, std::string> others;
    try {
      s.st_->Read([&](store::Tx& tx) { others = dal::ActiveWorkdirs(tx, session_id); });
    } catch (const std::exception&) {
      // A failed read counts as in use, which makes the caller leave the worktree alone.
      return true;
    }
    // Both sides are resolved before comparing, so a session that reaches the folder through a
    // link still counts. One working in "<folder>/sub" holds the folder too.
    const std::string real = RealFolder(folder);
    for (const auto& [id, workdir] : others) {
      if (!workdir.empty() && Within(RealFolder(workdir), real)) return true;
    }
    return false;
  }

  // Deletes each of the refs that exists; nothing is reported.
  static void dropRefs(const base::Context& ctx, const std::string& repo,
                       const std::vector<std::string>& refs) {
    if (repo.empty()) return;
    for (const std::string& ref : refs) {
      // A session may have only some of its refs, so a missing one is passed over and the rest are
      // still tried.
      if (Workspace::gitIn(ctx, repo, {}, {"rev-parse", "--verify", "--quiet", ref}).err) continue;
      Workspace::gitIn(ctx, repo, {}, {"update-ref", "-d", ref});
    }
  }

  // Removes one worktree that no session holds, with the refs its session left behind.
  static void dropOrphan(Workspace& s, const std::string& folder, const std::string& id_part,
                         const std::set<std::string>& known) {
    const base::Context ctx = s.worktreeDeadline();
    // A linked worktree has a ".git" file; a ".git" folder is a repository of its own.
    struct stat st {};
    // lstat matters here: a ".git" that is a link to another worktree's file is not a regular
    // file, so its folder is left.
    if (::lstat(base::JoinPath(folder, ".git").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return;
    }
    const std::string top = GitLine(ctx, folder, {"rev-parse", "--show-toplevel"});
    // The folder comes in already resolved. A different top level means git's settings point to a
    // work tree elsewhere, and removal must not act on that.
    if (top.empty() || RealFolder(top) != folder) return;
    const std::string common =
        GitLine(ctx, folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (common.empty()) return;
    // "/x/repo/.git" gives "/x/repo", while a bare "/x/repo.git" is used as it is. The later steps
    // run from there because the worktree itself will be gone.
    const std::string repo = base::BasePath(common) == ".git" ? base::DirPath(common) : common;
    // Work nobody holds is still someone's work: a worktree with changes git would lose stays.
    const GitOutput status =
        Workspace::gitIn(ctx, folder, {}, {"status", "--porcelain", "--untracked-files=all", "-z"});
    // An unreadable status is treated like a dirty one, since the forced removal below would not
    // stop for changes.
    if (status.err || !status.out.empty()) {
      s.log_.Warn("a worktree no session holds has uncommitted changes; it was left",
                  {{"dir", folder}});
      return;
    }
    if (Workspace::gitIn(ctx, repo, {},
                         {"worktree", "remove", "--force", "--end-of-options", folder})
            .err) {
      s.log_.Warn("a worktree no session holds was not removed", {{"dir", folder}});
      return;
    }
    const GitOutput refs =
        Workspace::gitIn(ctx, repo, {},
                         {"for-each-ref", "--format=%(refname)", "refs/quav/snapshots/",
                          "refs/quav/turns/", "refs/quav/forks/"});
    if (refs.err) return;
    std::vector<std::string> leftover;
    for (const std::string& ref : Words(refs.out)) {
      const std::string last = ref.substr(ref.rfind('/') + 1);
      // The folder name carries just the last eight digits of an id, so "deadbeef" fits both
      // "...11deadbeef" and "...22deadbeef"; the known set spares the one that still has a
      // session. The size test comes first because the subtraction would wrap for a shorter name.
      if (last.size() >= id_part.size() &&
          last.compare(last.size() - id_part.size(), id_part.size(), id_part) == 0 &&
          known.count(last) == 0) {
        leftover.push_back(ref);
      }
    }
    dropRefs(ctx, repo, leftover);
  }
};

void Workspace::dropDeletedGit(const model::Session& before) {
  const base::Context ctx = worktreeDeadline();
  // Without a worktree the refs are looked for from the session's own folder; git finds the
  // repository from a subfolder as well.
  std::string repo = before.Workdir;
  if (before.Worktree) {
    const model::Worktree& w = *before.Worktree;
    repo = w.Repository;
    const std::string dir = worktreeDir(before);
    // Once RemovedAt is set, whatever is at that path now is not this session's to delete. Unlike
    // the sweep, this removal does not stop for uncommitted changes.
    if (!w.RemovedAt && !prOpen(before.ID) && !dir.empty() &&
        !GoneUnit::worksIn(*this, before.ID, dir)) {
      struct stat st {};
      // Only ENOENT means gone. Any other failure to look goes on to the removal, whose error is
      // logged.
      const bool gone = ::stat(dir.c_str(), &st) != 0 && errno == ENOENT;
      const GitOutput r =
          gone ? gitIn(ctx, repo, {}, {"worktree", "prune"})
               : gitIn(ctx, repo, {}, {"worktree", "remove", "--force", "--end-of-options", dir});
      if (r.err) {
        log_.Warn("a deleted session's worktree was not removed",
                  {{"session", before.ID}, {"dir", dir}});
      }
    }
  }
  // Reached even when the worktree was kept or its removal failed.
  GoneUnit::dropRefs(ctx, repo,
                     {"refs/quav/snapshots/" + before.ID, "refs/quav/turns/" + before.ID,
                      "refs/quav/forks/" + before.ID});
}

void Workspace::dropOrphanWorktrees() {
  std::string root;
  std::vector<std::string> repos;
  try {
    root = worktreeRoot();
    repos = base::ListDir(root);
  } catch (const std::exception&) {
    return;
  }
  dal::PlaceLists places;
  try {
    st_->Read([&](store::Tx& tx) { places = dal::Places(tx); });
  } catch (const std::exception&) {
    // Without the store's lists every worktree would look unheld, so the sweep gives up.
    return;
  }
  const std::set<std::string> known(places.IDs.begin(), places.IDs.end());
  std::vector<std::string> dirs, workdirs;
  for (const std::string& d : places.Dirs) {
    if (!d.empty()) dirs.push_back(RealFolder(d));
  }
  for (const std::string& w : places.Workdirs) {
    if (!w.empty()) workdirs.push_back(RealFolder(w));
  }
  // The places were read once, before the inner folders are listed. A worktree made in between is
  // missing from them, and this age limit is what spares it.
  const base::Time young = core_.now() - kOrphanAge;

  for (const std::string& repo_name : repos) {
    const std::string repo_path = base::JoinPath(root, repo_name);
    if (!IsPlainFolder(repo_path)) continue;
    std::vector<std::string> names;
    try {
      names = base::ListDir(repo_path);
    } catch (const std::exception&) {
      continue;
    }
    for (const std::string& name : names) {
      std::string id_part;
      if (!RE2::FullMatch(name, ShortNamePattern(), &id_part)) continue;
      const std::string joined = base::JoinPath(repo_path, name);
      if (!IsPlainFolder(joined)) continue;
      const std::string path = RealFolder(joined);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      // Whole milliseconds: 5 s and 250,000,000 ns become 5250.
      const base::Time modified = base::FromUnixMilli(
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);
      // If now is 12:00, a folder changed at 11:30 is skipped, and one changed at exactly 11:00 is
      // considered.
      if (modified > young) continue;
      bool held = false;
      // A recorded worktree folder must match exactly, while a working folder also holds the
      // worktree from any depth inside it.
      for (const std::string& d : dirs) held = held || d == path;
      for (const std::string& w : workdirs) held = held || Within(w, path);
      if (held) continue;
      GoneUnit::dropOrphan(*this, path, id_part, known);
    }
  }
}

}  // namespace quav::session::service
