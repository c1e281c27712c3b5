// Kept commits (turn marks, worktree snapshots, fork marks) and the worktrees they keep: removal,
// restore, the keep limit and fork worktrees.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/pack/pack.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/settings_read.h"
#include "app/module/session/service/statuses.h"
#include "app/module/session/service/views.h"
#include "app/module/session/service/workspace.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

// Only a ".git" in the folder or in one above it (along its real path, which git walks) makes a
// work tree, or a git folder itself on that walk (its HEAD there), whose configuration may name a
// work tree elsewhere: with neither, git can only say the folder lies in no repository, and the
// first "git init" or clone above it shows at once. What cannot be looked at counts as one.
bool MayBeInWorkTree(const std::string& folder) {
  std::string at = RealFolder(folder);
  if (!base::IsAbsPath(at)) return true;
  for (;;) {
    for (const char* entry : {".git", "HEAD"}) {
      struct stat st;
      if (::lstat(base::JoinPath(at, entry).c_str(), &st) == 0) return true;
      if (errno != ENOENT && errno != ENOTDIR) return true;
    }
    std::string up = base::DirPath(at);
    if (up == at) return false;
    at = std::move(up);
  }
}

namespace {

std::string Trim(const std::string& s) { return std::string(base::TrimUnicodeSpace(s)); }

// Runs the function when the scope ends, whatever way it ends.
struct AtEnd {
  std::function<void()> fn;
  AtEnd() = default;
  AtEnd(const AtEnd&) = delete;
  AtEnd& operator=(const AtEnd&) = delete;
  ~AtEnd() {
    if (fn) fn();
  }
};

// Whether anything at all is at the path, its last link not followed.
bool Something(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether nothing is at the path, links followed.
bool Nothing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The working copy's changes, untracked files included, as git's status lists them.
std::optional<std::string> Status(const base::Context& ctx, const std::string& folder) {
  GitOutput r =
      WorkspaceGit(ctx, folder, {}, {"status", "--porcelain", "--untracked-files=all", "-z"});
  if (r.err) return std::nullopt;
  return r.out;
}

// Copies the folder's own index to `to`, its times with it, so that git, reading HEAD into the
// copy, keeps what it knows of the files HEAD has unchanged and hashes only the others; false
// when there is none to copy. The copy's time is the original's because git trusts what it knows
// of a file only when the file is older than the index.
bool SeedIndex(const base::Context& ctx, const std::string& folder, const std::string& to) {
  const GitOutput where =
      WorkspaceGit(ctx, folder, {}, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  const std::string from = Trim(where.out);
  struct stat st {};
  if (where.err || from.empty() || ::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                  ec)) {
    return false;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    std::filesystem::remove(to, ec);
    return false;
  }
  return true;
}

}  // namespace

// The steps of removal, restore and the keep limit that need the service's insides.
struct Workspace::KeepUnit {
  using Check = void (*)(Workspace&, store::Tx&, std::optional<uint64_t>, const model::Session&);

  static void version(std::optional<uint64_t> expected, const model::Session& se) {
    if (expected && *expected != static_cast<uint64_t>(se.Version)) {
      throw fail::SessionAtVersion(se.Version);
    }
  }

  static void removable(Workspace& s, store::Tx& tx, std::optional<uint64_t> expected,
                        const model::Session& se) {
    version(expected, se);
    if (!se.Worktree) throw fail::SessionNotInWorktree();
    if (se.Worktree->RemovedAt) throw fail::SessionWorktreeRemovedAlready();
    if (s.prOpen(se.ID)) throw fail::SessionPullRequestBeingOpenedFromWorktree();
    if (std::optional<model::Runtime> rt = s.core_.current(tx, se); rt && rt->Live()) {
      throw fail::SessionRunIsLive();
    }
    const std::string dir = RealFolder(Workspace::worktreeDir(se));
    for (const auto& [id, workdir] : dal::ActiveWorkdirs(tx, se.ID)) {
      if (!workdir.empty() && Within(RealFolder(workdir), dir)) {
        throw fail::SessionWorktreeShared(id);
      }
    }
  }

  static void restorable(Workspace&, store::Tx&, std::optional<uint64_t> expected,
                         const model::Session& se) {
    version(expected, se);
    if (!se.Worktree) throw fail::SessionNotInWorktree();
    if (!se.Worktree->RemovedAt) throw fail::SessionWorktreeThere();
  }

  // The write remove and restore share: the checks, the git work outside any transaction, then
  // the new worktree record written once per command id.
  template <class Res, class Req>
  static Res worktreeWrite(Workspace& s, const Req& req, Check check,
                           const std::function<model::Worktree(const model::Session&)>& act) {
    const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
    hostcontract::CheckID("id", req.ID);
    const std::optional<uint64_t> expected = hostcontract::ParseVersion(req.ExpectedVersion);
    const std::string payload = receipt::PayloadOf(req);
    receipt::Commands::Claim claim = s.commands_.Take(command_id, payload);
    if (auto stored = s.commands_.receipts().Replay<Res>(command_id, payload)) return *stored;

    model::Session se;
    try {
      s.st_->Read([&](store::Tx& tx) {
        se = s.core_.load(tx, req.ID);
        check(s, tx, expected, se);
      });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    const model::Worktree w = act(se);
    const base::Time at = s.core_.now();
    bool replayed = false;
    const auto write = [&](store::Tx& tx) {
      model::Session cur = s.core_.load(tx, req.ID);
      check(s, tx, expected, cur);
      cur.Worktree = w;
      cur.Version += 1;
      cur.UpdatedAt = at;
      dal::UpdateSession(tx, cur);
      dal::SetWorktree(tx, cur.ID, w);
      Res out;
      out.Session = std::make_shared<api::Session>(pack::Session(s.devc_, cur));
      out.Receipt = hostcontract::Receipt(command_id, cur.Version, s.core_.now());
      return out;
    };
    Res r = s.commands_.receipts().Written<Res>(command_id, payload, write, &replayed);
    if (replayed) return r;
    s.reports_.publishChanged();
    s.statuses_.notifyStatus(req.ID);
    return r;
  }

  // Takes the worktree away, keeping what it holds; the snapshot's commit id or empty.
  static std::string takeWorktree(Workspace& s, const model::Session& se) {
    const base::Context ctx = s.worktreeDeadline();
    const model::Worktree& w = *se.Worktree;
    const std::string dir = Workspace::worktreeDir(se);
    if (Nothing(dir)) {
      // Gone by hand: git forgets it, and nothing was kept.
      Workspace::gitIn(ctx, w.Repository, {}, {"worktree", "prune"});
      return w.Snapshot;
    }
    try {
      const GitOutput top = Workspace::gitIn(ctx, dir, {}, {"rev-parse", "--show-toplevel"});
      if (top.err || Trim(top.out).empty() || RealFolder(Trim(top.out)) != RealFolder(dir)) {
        throw fail::SessionNoGitWorktreeNowNothing(dir);
      }
      std::string kept;
      try {
        kept = s.snapshot(ctx, dir, w.BaseCommit, se.ID);
      } catch (const fail::Error&) {
        throw;
      } catch (const std::exception& e) {
        throw fail::SessionWhatHoldsCouldNotKept(dir, e.what());
      }
      // Only once what it holds is kept may the folder go.
      const GitOutput removed = Workspace::gitIn(
          ctx, w.Repository, {}, {"worktree", "remove", "--force", "--end-of-options", dir});
      if (removed.err) throw fail::SessionGitWouldNotRemoveWorktree(dir);
      return kept;
    } catch (const fail::Error&) {
      if (ctx.Done()) throw fail::SessionGitTimedOutNothingRemoved();
      throw;
    }
  }

  // Makes the removed worktree again at its place, with what its snapshot kept.
  static void makeAgain(Workspace& s, const model::Session& se) {
    const base::Context ctx = s.worktreeDeadline();
    const model::Worktree& w = *se.Worktree;
    const std::string dir = Workspace::worktreeDir(se);
    try {
      if (Something(dir)) throw fail::SessionThereAlreadyMoveAwayFirst(dir);
      const std::string parent = base::DirPath(dir);
      try {
        base::MakeDirs(parent, 0755);
      } catch (const std::exception& e) {
        throw fail::SessionRestoredWorktreeParentNotMade(parent, e.what());
      }
      try {
        s.worktreeAt(ctx, w.Repository, dir, w.BaseCommit, w.Snapshot);
      } catch (const fail::Error&) {
        throw;
      } catch (const std::exception& e) {
        throw fail::SessionGitCouldNotRestoreWorktree(dir, e.what());
      }
    } catch (const fail::Error&) {
      if (ctx.Done()) throw fail::SessionGitTimedOutNothingMade();
      throw;
    }
    if (!w.Snapshot.empty()) {
      Workspace::gitIn(ctx, w.Repository, {}, {"update-ref", "-d", "refs/quav/snapshots/" + se.ID});
    }
  }
};

// ---- kept commits ----

std::string Workspace::keepState(const base::Context& ctx, const std::string& folder,
                                 const std::string& ref, const std::string& message) {
  // A folder of this process's own (mode 0700) holds the index, so no other user of the shared
  // temporary folder can foresee, plant or read it; it goes with everything in it on every way
  // out.
  std::unique_ptr<base::TempDir> tmp;
  try {
    tmp = std::make_unique<base::TempDir>("quav-snapshot-index");
  } catch (const std::exception& e) {
    throw base::Error(std::string("no temporary index: ") + e.what(), std::current_exception());
  }
  const std::string index = base::JoinPath(tmp->path(), "index");
  std::vector<std::string> env = HostCommitIdentity();
  env.push_back("GIT_INDEX_FILE=" + index);

  auto run = [&](const std::vector<std::string>& extra, const std::vector<std::string>& args,
                 const char* why) {
    GitOutput r = gitIn(ctx, folder, extra, args);
    if (r.err) throw base::Error(why, r.err);
    return Trim(r.out);
  };
  // "." keeps the added changes to the folder and below; the rest is recorded as HEAD has it.
  // HEAD's tree into a copy of the folder's index, which the folder's own never sees; a fresh
  // index when there is none to copy or git will not take the copy.
  if (!SeedIndex(ctx, folder, index) ||
      gitIn(ctx, folder, env, {"read-tree", "--reset", "HEAD"}).err) {
    std::error_code ec;
    std::filesystem::remove(index, ec);
    run(env, {"read-tree", "HEAD"}, "git could not read its files");
  }
  run(env, {"add", "--all", "--", "."}, "git could not read its files");
  const std::string tree = run(env, {"write-tree"}, "git could not write its files");
  if (tree.empty()) throw base::Error("git could not write its files");
  const std::string commit =
      run(HostCommitIdentity(), {"commit-tree", tree, "-p", "HEAD", "-m", message},
          "git could not keep them");
  if (commit.empty()) throw base::Error("git could not keep them");
  run({}, {"update-ref", ref, commit}, "git could not keep them");
  return commit;
}

std::string Workspace::snapshot(const base::Context& ctx, const std::string& folder,
                                const std::string& base_commit, const std::string& session_id) {
  const GitOutput status =
      gitIn(ctx, folder, {}, {"status", "--porcelain", "--untracked-files=all", "-z"});
  if (status.err) throw base::Error("git could not read its status", status.err);
  const GitOutput head = gitIn(ctx, folder, {}, {"rev-parse", "HEAD"});
  if (head.err) throw base::Error("git could not read its HEAD", head.err);
  if (status.out.empty() && Trim(head.out) == base_commit) return "";
  return keepState(ctx, folder, "refs/quav/snapshots/" + session_id,
                   "quav: what session " + session_id + "'s worktree held when it was removed");
}

void Workspace::markTurn(const std::string& session_id) {
  if (ctx_.Cancelled()) return;
  model::Session s;
  try {
    st_->Read([&](store::Tx& tx) { s = core_.load(tx, session_id); });
  } catch (const std::exception&) {
    return;
  }
  if (s.Worktree && s.Worktree->RemovedAt) return;
  // A folder in no work tree is marked nowhere, whatever place the session works in: without a
  // ".git" at or above it no git need be asked (the work place below is then its folder too).
  if (s.Workdir.empty() || !MayBeInWorkTree(s.Workdir)) return;
  // The mark runs beside the turn, awaited by nobody: its deadline is kept in real time (ended
  // with the service all the same), so that it never counts among the waits on an injected
  // clock that the service's other work is timed by.
  const base::Context ctx = base::Context(ctx_.stop()).WithTimeout(worktreeTimeout());
  const std::string folder = views_.workPlace(ctx, s).first;
  if (folder.empty()) return;
  const GitOutput inside = gitIn(ctx, folder, {}, {"rev-parse", "--is-inside-work-tree"});
  if (inside.err || Trim(inside.out) != "true") return;
  try {
    keepState(ctx, folder, "refs/quav/turns/" + session_id,
              "quav: what session " + session_id + "'s folder held when a turn began");
  } catch (const std::exception&) {
    // A missing mark only limits what the turn view can show.
  }
}

void Workspace::worktreeAt(const base::Context& ctx, const std::string& repo,
                           const std::string& dir, const std::string& base_commit,
                           const std::string& kept) {
  const std::string start = kept.empty() ? base_commit : kept + "^1";
  const GitOutput added = gitIn(
      ctx, repo, {}, {"worktree", "add", "--quiet", "--detach", "--end-of-options", dir, start});
  if (added.err) throw base::Error("git could not add it", added.err);
  if (kept.empty()) return;
  // The kept files into the work tree, then the index back to HEAD: changes show unstaged and
  // untracked files untracked, as they were.
  GitOutput back = gitIn(ctx, dir, {}, {"read-tree", "-u", "--reset", kept});
  if (!back.err) back = gitIn(ctx, dir, {}, {"reset", "--quiet"});
  if (back.err) {
    gitIn(ctx, repo, {}, {"worktree", "remove", "--force", "--end-of-options", dir});
    throw base::Error("git could not bring back its files", back.err);
  }
}

// ---- the folder of a session's worktree ----

std::string Workspace::worktreeDir(const model::Session& s) {
  if (s.Worktree && !s.Worktree->Dir.empty()) return s.Worktree->Dir;
  if (s.Workdir.empty()) return s.Workdir;
  const GitOutput top = gitIn(base::Context(), s.Workdir, {}, {"rev-parse", "--show-toplevel"});
  const std::string t = Trim(top.out);
  if (top.err || t.empty()) return s.Workdir;
  return RealFolder(t);
}

// ---- removal and restore ----

api::RemoveSessionWorktreeResult Workspace::RemoveWorktree(
    const api::RemoveSessionWorktreeRequest& req) {
  return KeepUnit::worktreeWrite<api::RemoveSessionWorktreeResult>(
      *this, req, &KeepUnit::removable, [this](const model::Session& se) {
        const std::string kept = KeepUnit::takeWorktree(*this, se);
        model::Worktree w = *se.Worktree;
        w.RemovedAt = base::UnixMilli(core_.now());
        w.Snapshot = kept;
        return w;
      });
}

api::RestoreSessionWorktreeResult Workspace::RestoreWorktree(
    const api::RestoreSessionWorktreeRequest& req) {
  return KeepUnit::worktreeWrite<api::RestoreSessionWorktreeResult>(
      *this, req, &KeepUnit::restorable, [this](const model::Session& se) {
        KeepUnit::makeAgain(*this, se);
        model::Worktree w = *se.Worktree;
        w.RemovedAt.reset();
        w.Snapshot.clear();
        return w;
      });
}

// ---- the keep limit ----

void Workspace::keepWorktrees() {
  int64_t limit = LiveInt(opt_, "worktree_keep");
  if (limit <= 0) limit = DefaultInt("worktree_keep");
  std::vector<model::Session> held;
  try {
    st_->Read([&](store::Tx& tx) { held = dal::WorktreeSessions(tx); });
  } catch (const std::exception& e) {
    log_.Warn("the worktrees kept were not counted", {base::log::Err("error", e)});
    return;
  }
  for (size_t i = static_cast<size_t>(limit); i < held.size(); ++i) {
    api::RemoveSessionWorktreeRequest req;
    req.WriteMeta = std::make_shared<api::WriteMeta>();
    req.WriteMeta->CommandID = core_.newID("keep_");
    req.ID = held[i].ID;
    req.ExpectedVersion = std::to_string(held[i].Version);
    try {
      RemoveWorktree(req);
    } catch (const std::exception& e) {
      // Kept past the limit until a later pass may remove it.
      log_.Debug("a worktree past the keep limit was kept",
                 {{"session", held[i].ID}, base::log::Err("error", e)});
    }
  }
  dropOrphanWorktrees();
}

// ---- fork worktrees ----

Workspace::MadeWorktree Workspace::forkWorktree(const model::Session& parent, bool running,
                                                const std::string& fork_id) {
  const base::Context ctx = worktreeDeadline();
  const model::Worktree& pw = *parent.Worktree;
  const std::string parent_dir = worktreeDir(parent);
  const bool there = !pw.RemovedAt;

  std::string start;
  AtEnd drop_mark;
  if (!there) {
    start = pw.Snapshot;
  } else {
    if (running) {
      const GitOutput mark =
          gitIn(ctx, parent_dir, {},
                {"rev-parse", "--verify", "--quiet", "refs/quav/turns/" + parent.ID + "^{commit}"});
      if (!mark.err) start = Trim(mark.out);
    }
    if (start.empty()) {
      const std::string ref = "refs/quav/forks/" + fork_id;
      drop_mark.fn = [parent_dir, ref] {
        gitIn(base::Context(), parent_dir, {}, {"update-ref", "-d", ref});
      };
      try {
        start = keepState(ctx, parent_dir, ref,
                          "quav: what session " + parent.ID + "'s worktree held when session " +
                              fork_id + " was forked from it");
      } catch (const std::exception& e) {
        if (ctx.Done()) throw fail::SessionForkWorktreeTookTooLong();
        throw fail::SessionWorktreeCouldNotRead(parent.ID, e.what());
      }
    }
  }

  const std::string dir = freeWorktreeDir(pw.Repository, shortName(fork_id));
  try {
    worktreeAt(ctx, pw.Repository, dir, pw.BaseCommit, start);
  } catch (const std::exception& e) {
    if (ctx.Done()) throw fail::SessionForkWorktreeTookTooLong();
    throw fail::SessionGitCouldNotMakeFork(dir, e.what());
  }

  std::string rel = ".";
  if (Within(parent.Workdir, parent_dir)) {
    rel = base::RelPath(parent_dir, parent.Workdir).value_or(".");
  } else {
    const std::string real_work = RealFolder(parent.Workdir);
    const std::string real_dir = RealFolder(parent_dir);
    // A session folder above its worktree's top runs at the fork's top: never outside it.
    if (Within(real_work, real_dir)) rel = base::RelPath(real_dir, real_work).value_or(".");
  }

  MadeWorktree made;
  made.dir = dir;
  made.folder = rel == "." ? dir : base::JoinPath(dir, rel);
  made.w.Repository = pw.Repository;
  made.w.Base = pw.Base;
  made.w.BaseCommit = pw.BaseCommit;
  made.w.Clone = pw.Clone;
  made.w.FetchedAt = pw.FetchedAt;
  made.w.FetchFailed = pw.FetchFailed;
  made.w.Dir = dir;
  made.w.ForkedFrom = parent_dir;
  if (!start.empty()) {
    const std::optional<std::string> status = Status(ctx, dir);
    made.w.Carried = status && !status->empty();
  }
  return made;
}

}  // namespace quav::session::service
