// The session workspace: the folders, worktrees, clones, forks and pull requests of the sessions,
// the part of the service that works on git and the disk rather than on runs. The service owns
// one and gives it what it needs of the rest (Workspace::Needs); nothing here reaches the
// service's insides.
//
// Lock order: the workspace's own locks are leaves. `clones_->mu` and `prMu_` are held only for
// short reads and edits of their own state, with no other lock taken inside them and no call into
// the service or git made under them. `prMu_` may be taken inside a store transaction and with a
// command's claim held (the worktree removal's check); `clones_->mu` is taken with no lock of the
// service held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "app/module/session/model/model.h"
#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::api {
struct CreateFolderRequest;
struct CreateFolderResult;
}  // namespace quav::api

namespace quav::session::service {

struct Options;

// The name and address the host writes its own stashes and kept commits under, so that they
// never take the person's identity and never fail for want of one. Passed to git as extra
// environment, in this order; a caller may append more entries to the list it gets.
inline std::vector<std::string> HostCommitIdentity() {
  return {"GIT_AUTHOR_NAME=quav", "GIT_AUTHOR_EMAIL=quav@localhost", "GIT_COMMITTER_NAME=quav",
          "GIT_COMMITTER_EMAIL=quav@localhost"};
}

class Workspace {
 public:
  // What the workspace takes of the rest of the service. The store, the options, the context and
  // the tasks are the service's and outlive the workspace; the calls go back into the service
  // and are never made with a lock of the workspace held.
  struct Needs {
    store::Store* Store = nullptr;
    // The settings it reads (the session.* workspace options among them).
    const Options* Opt = nullptr;
    base::log::Logger Log;
    // The service's context: it ends as the service stops.
    const base::Context* Scope = nullptr;
    // The service's tasks, which the background work of the workspace runs in.
    base::Tasks* Tasks = nullptr;
    // What was written goes out with the next upload.
    std::function<void()> WakeUpload;
    // Publishes the session list after sessions changed.
    std::function<void()> Publish;
  };

  explicit Workspace(Needs needs);
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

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
  void wakeUpload() { needs_.WakeUpload(); }
  void publish() { needs_.Publish(); }

  const Needs needs_;
  store::Store* const st_;
  const Options& opt_;
  const base::log::Logger& log_;
  const base::Context& ctx_;
  base::Tasks& tasks_;
};

}  // namespace quav::session::service
