// The session workspace: the folders, worktrees, clones, forks and pull requests of the sessions,
// the part of the service that works on git and the disk rather than on runs. The service owns
// one, which reaches the service through its core (core.h) and its sibling parts through
// Workspace::Needs; nothing here reaches the service's insides.
//
// Lock order: the workspace's locks are leaves, after any of the service's (service.h), held only
// for short reads and edits of their own state, with no other lock, git run or call back into the
// service under them. `prMu_` is taken with a command id's claim held (an opening) and inside a
// store transaction with the claim held (the worktree removal's check); `clones_->mu` with no lock
// of the service held (also from the clone port's progress reports).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/activity_git.h"
#include "app/module/session/service/core.h"
#include "app/module/session/service/host_note.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/receipts.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "base/time.h"

namespace quav::api {
struct CreateFolderRequest;
struct CreateFolderResult;
struct CreateSessionRequest;
struct CreateSessionResult;
struct CreateSessionPullRequestRequest;
struct CreateSessionPullRequestResult;
struct GetSessionChangesRequest;
struct GetSessionChangesResult;
struct ListFoldersRequest;
struct ListFoldersResult;
struct ListSessionClonesRequest;
struct ListSessionClonesResult;
struct ForkSessionRequest;
struct ForkSessionResult;
struct RemoveSessionWorktreeRequest;
struct RemoveSessionWorktreeResult;
struct RestoreSessionWorktreeRequest;
struct RestoreSessionWorktreeResult;
struct SetSessionPlaceRequest;
struct SetSessionPlaceResult;
}  // namespace quav::api

namespace quav::session::service {

class Conversation;
class Reports;
class Statuses;
class Stopping;
class Views;
struct Spec;

// A ready clone of a repository, as a caller inside the host gives it to CreateAs.
struct CloneReady {
  std::string Repo;  // the repository
  std::string Dir;   // the clone's folder
  base::Time FetchedAt{};
  bool FetchFailed = false;
};

// The name and address the host writes its own stashes and kept commits under, so that they
// never take the person's identity and never fail for want of one. Passed to git as extra
// environment, in this order; a caller may append more entries to the list it gets.
inline std::vector<std::string> HostCommitIdentity() {
  return {"GIT_AUTHOR_NAME=quav", "GIT_AUTHOR_EMAIL=quav@localhost", "GIT_COMMITTER_NAME=quav",
          "GIT_COMMITTER_EMAIL=quav@localhost"};
}

class Workspace : private Part {
 public:
  // What the workspace takes of the rest of the service beyond its core (core.h). The parts are
  // the service's and outlive the workspace; the calls go back into the service and are never
  // made with a lock of the workspace held.
  // The settings it reads through the core: the session.* workspace options among them.
  struct Needs {
    // Told that a session's status changed.
    service::Statuses* Statuses = nullptr;
    // Publishes the session list after sessions changed.
    service::Reports* Reports = nullptr;
    // The folder the session's agent works in and its base branch (Views::workPlace).
    service::Views* Views = nullptr;
    // Inside a write: the host's note in the runtime's conversation (Conversation::writeHost).
    service::Conversation* Conversation = nullptr;
    // Inside a write: the session's live run stopped as its place moves (Stopping::stopLiveAs).
    service::Stopping* Stopping = nullptr;
    // The cleaned absolute folder, which must exist and be a folder (the service's CheckWorkdir).
    std::function<std::string(const std::string&)> CheckWorkdir;
    // The person's home folder; throws when there is none.
    std::function<std::string()> Home;
    // Creates a session as a caller inside the host does (a fork of a session of this device).
    std::function<api::CreateSessionResult(const api::CreateSessionRequest&, const Spec&)> CreateAs;
  };

  Workspace(Core& core, Needs needs);
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // The workspace's git runner: git ARGS in the folder with this process's environment less every
  // GIT_ entry, then GIT_TERMINAL_PROMPT=0 and the extra entries; in a process group of its own,
  // ended with the context; standard error dropped; at most 4 MiB of output (more fails the run
  // with ErrActivityOutputTooLarge). The output is kept also when the run failed.
  static GitOutput gitIn(const base::Context& ctx, const std::string& folder,
                         const std::vector<std::string>& extra_env,
                         const std::vector<std::string>& args);

  // ---- worktrees and the session's place (worktree.cc) ----
  // A worktree just made for a session; the caller's until the session row holding it is written.
  struct MadeWorktree {
    std::string folder;  // where the session runs: the same relative folder in the worktree
    std::string dir;     // the worktree's top folder
    model::Worktree w;   // the record stored with the session
  };
  api::SetSessionPlaceResult SetPlace(const api::SetSessionPlaceRequest& req);
  // session.worktree_timeout.
  base::Duration worktreeTimeout() const;
  // A fresh deadline of worktreeTimeout on the service's context.
  base::Context worktreeDeadline();
  // The folder worktrees are made under; throws SessionWorktreeRootNotAbsolute.
  std::string worktreeRoot();
  // The folder name of a repository under the root: its last element made safe, "-" and 8 hex
  // digits of the SHA-256 of the path as given.
  static std::string repoFolder(const std::string& repo);
  // A session's short name: the last eight characters of its id.
  static std::string shortName(const std::string& session_id);
  // A free folder for a new worktree of the repository; its parent exists, it does not.
  std::string freeWorktreeDir(const std::string& repo, const std::string& short_name);
  // Whether the folder lies in a git work tree; never fails.
  bool inRepository(const std::string& folder);
  // A new worktree of the folder's repository at the base (or what the folder is on), carrying
  // the folder's uncommitted and untracked changes when asked; throws typed errors.
  MadeWorktree makeWorktree(const std::string& folder, const std::string& base,
                            const std::string& short_name, bool carry);
  // A new worktree of a ready clone at the base (or its default branch).
  MadeWorktree makeCloneWorktree(const CloneReady& clone, const std::string& base,
                                 const std::string& short_name);
  // Removes a made worktree again; reports nothing.
  void dropWorktree(const MadeWorktree& made);
  // Whether a session's place may still change: an ACTIVE Agent session of a person with no turn.
  bool placeOpen(store::Tx& tx, const model::Session& s);
  // Throws when the place may not change (the expected version first).
  void placeable(store::Tx& tx, std::optional<int64_t> expected, const model::Session& s);

  // ---- kept commits, removal, restore, the limit (worktree_keep.cc) ----
  api::RemoveSessionWorktreeResult RemoveWorktree(const api::RemoveSessionWorktreeRequest& req);
  api::RestoreSessionWorktreeResult RestoreWorktree(const api::RestoreSessionWorktreeRequest& req);
  // What a folder holds written as a commit under the reference, the folder's index, HEAD, branch
  // and stash untouched; its id. Throws plain errors.
  std::string keepState(const base::Context& ctx, const std::string& folder, const std::string& ref,
                        const std::string& message);
  // The worktree's state kept under refs/quav/snapshots/<session>; empty when it holds nothing
  // beyond its base commit.
  std::string snapshot(const base::Context& ctx, const std::string& folder,
                       const std::string& base_commit, const std::string& session_id);
  // The session's folder as a turn begins, kept under refs/quav/turns/<session>; never fails.
  void markTurn(const std::string& session_id);
  // Adds a worktree at the base commit, or at a kept commit's parent with the kept files in it.
  void worktreeAt(const base::Context& ctx, const std::string& repo, const std::string& dir,
                  const std::string& base_commit, const std::string& kept);
  // The fork's own worktree, made from what the parent's worktree holds (its turn mark while a
  // turn of the parent runs).
  MadeWorktree forkWorktree(const model::Session& parent, bool running, const std::string& fork_id);
  // Removes the oldest worktrees past the keep limit, then sweeps orphan worktrees.
  void keepWorktrees();
  // The folder of the session's worktree.
  static std::string worktreeDir(const model::Session& s);

  // ---- git traces (worktree_gone.cc) ----
  // The worktree and refs of a deleted session, when nothing else needs them; reports nothing.
  void dropDeletedGit(const model::Session& before);
  // Removes the worktree folders under the root that no session holds.
  void dropOrphanWorktrees();

  // ---- changes (changes.cc) and the folder picker (folders.cc) ----
  api::GetSessionChangesResult Changes(const api::GetSessionChangesRequest& req);
  api::ListFoldersResult ListFolders(const api::ListFoldersRequest& req);

  // ---- forks (fork.cc) ----
  api::ForkSessionResult Fork(const api::ForkSessionRequest& req);
  // The copy a fork takes of its parent, made inside the creation's write (fork.h).
  struct ForkCopy;
  // Checks the parent, fills the new session's fork point, generation and current runtime, and
  // gives what writeFork copies.
  std::shared_ptr<ForkCopy> forkOf(store::Tx& tx, const std::string& parent_id, model::Session& s);
  // The parent's title as a fork's default title.
  static std::string forkTitle(const ForkCopy& copy);
  // Writes the fork's copied turns and messages after the new session was inserted.
  void writeFork(store::Tx& tx, base::Time at, const model::Session& s, const ForkCopy& copy);

  // ---- pull requests (pullrequest.cc) ----
  api::CreateSessionPullRequestResult CreatePullRequest(
      const api::CreateSessionPullRequestRequest& req);
  // Whether one is being opened for the session.
  bool prOpen(const std::string& session_id);

  // ---- repository clones (clone.cc) ----
  api::ListSessionClonesResult ListClones(const api::ListSessionClonesRequest& req);
  struct CloneWait {
    std::optional<CloneReady> ready;
    bool done = false;
    std::exception_ptr err;
  };
  // Why the repository name cannot be cloned here; empty when it can.
  static std::string cloneRepoWhy(const std::string& repo);
  // Joins or starts the clone or fetch of the repository for the key; never waits.
  CloneWait cloneFor(const std::string& key, const std::string& repo);
  // The ready clone the key waits for, once its attempt ended well.
  std::optional<CloneReady> readyFor(const std::string& key);
  // The key no longer waits (forget: after use; cancel: true when it was waiting).
  void forgetClone(const std::string& key);
  bool cancelClone(const std::string& key);
  // Fires at the next end of any clone attempt.
  std::shared_ptr<base::Signal> clonesMoved();

  // ---- folders (moved.cc, folder_create.cc) ----
  api::CreateFolderResult CreateFolder(const api::CreateFolderRequest& req);
  // Moves the folders of this owner's sessions that lay in `from` (or below it) to the same place
  // in `to`; the number of sessions changed.
  int64_t FolderMoved(const std::string& from, const std::string& to);
  // Brings home the sessions whose folders lie in another owner folder under `owners` that no
  // longer exists (`names`: the owner folders that do), into `mine`; the number changed.
  int64_t FoldersHome(const std::string& owners, const std::vector<std::string>& names,
                      const std::string& mine);

  // ---- repositories of folders (repository.cc) ----
  std::optional<model::Repository> repositoryAt(const base::Context& ctx,
                                                const std::string& folder);
  std::optional<model::Repository> repositoryOf(const base::Context& ctx, const std::string& folder,
                                                const std::optional<model::Worktree>& w);
  // Looks up the repositories of the folders not looked at yet; the number looked up.
  int64_t lookUpRepositories(const base::Context& ctx);
  // The background loop of lookUpRepositories.
  void runRepositories(std::stop_token stop);

 private:
  // The clone registry and the steps of clones and fetches (clone.cc).
  struct CloneState;
  struct CloneUnit;
  static std::shared_ptr<CloneState> newCloneState();
  // The steps of the other parts, each in the file named beside it.
  struct WorktreeUnit;     // worktree.cc
  struct KeepUnit;         // worktree_keep.cc
  struct GoneUnit;         // worktree_gone.cc
  struct PullRequestUnit;  // pullrequest.cc
  struct ForkUnit;         // fork.cc

  const Needs needs_;
  Statuses& statuses_;
  Reports& reports_;
  Views& views_;
  Conversation& conv_;
  const std::shared_ptr<CloneState> clones_;
  std::mutex prMu_;
  std::set<std::string> prOpening_;  // the sessions a pull request is being opened for
};

}  // namespace quav::session::service
