// The repository each session folder lies in, looked up in the background.
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/activity_git.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/workspace.h"
#include "base/context.h"
#include "base/path.h"
#include "base/signal.h"
#include "base/utf8.h"

namespace quav::session::service {
namespace {

// Folders looked up per read of the store.
constexpr int64_t kLookupBatch = 100;
// One lookup of a folder, its worktree's repository included.
constexpr base::Duration kLookupLimit = 10 * base::kSecond;
// After a command write, how long the loop lets further writes gather before its next pass.
constexpr base::Duration kSettle = 300 * base::kMillisecond;

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::optional<model::Repository> Workspace::repositoryAt(const base::Context& ctx,
                                                         const std::string& folder) {
  // An empty or relative folder would be asked about in this process's working folder.
  if (!base::IsAbsPath(folder)) return std::nullopt;
  // A folder with no ".git" or git folder at or above it is in no repository: git is not run.
  if (!MayBeInWorkTree(folder)) return std::nullopt;
  const std::string text = GitLine(
      ctx, folder,
      {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir", "--git-common-dir"});
  const std::vector<std::string_view> lines = Lines(text);
  if (lines.size() != 3) return std::nullopt;
  for (std::string_view l : lines) {
    if (base::TrimUnicodeSpace(l).empty()) return std::nullopt;
  }
  const std::string git_dir = base::CleanPath(base::TrimUnicodeSpace(lines[1]));
  std::string common = base::CleanPath(base::TrimUnicodeSpace(lines[2]));
  // A folder is in a linked worktree when its own git folder is not the repository's: the main
  // work tree of a repository whose git folder lies elsewhere (a submodule's, say) is not one.
  const bool linked = RealFolder(git_dir) != RealFolder(common);
  if (base::BasePath(common) == ".git") common = base::DirPath(common);
  return model::Repository{common, linked};
}

std::optional<model::Repository> Workspace::repositoryOf(const base::Context& ctx,
                                                         const std::string& folder,
                                                         const std::optional<model::Worktree>& w) {
  const base::Context limit = ctx.WithTimeout(kLookupLimit);
  std::optional<model::Repository> found = repositoryAt(limit, folder);
  if (found || !w) return found;
  // The worktree's folder is gone: it still belongs to the repository it was made from.
  if (std::optional<model::Repository> made = repositoryAt(limit, w->Repository)) {
    return model::Repository{made->Top, true};
  }
  return std::nullopt;
}

// Nothing is kept between passes: the store's write signal wakes the loop, and the session rows
// say which folders are left to look up.
int64_t Workspace::lookUpRepositories(const base::Context& ctx) {
  int64_t looked = 0;
  bool changed = false;
  for (;;) {
    if (ctx.Done()) break;
    std::vector<dal::Unlooked> batch;
    try {
      st_->Read([&](store::Tx& tx) { batch = dal::UnlookedFolders(tx, kLookupBatch); });
    } catch (const std::exception& e) {
      log_.Warn("repositories: folders not read", {base::log::Err("error", e)});
      break;
    }
    if (batch.empty()) break;
    bool stop = false;
    for (const dal::Unlooked& u : batch) {
      const std::optional<model::Repository> repo = repositoryOf(ctx, u.Workdir, u.Worktree);
      // A lookup cut short by the end is no answer: the folder is asked about again next time.
      if (ctx.Done()) {
        stop = true;
        break;
      }
      try {
        st_->CommitDerived([&](store::Tx& tx) {
          if (dal::SetRepository(tx, u.Workdir, repo)) changed = true;
        });
      } catch (const std::exception& e) {
        log_.Warn("repositories: not recorded", {base::log::Err("error", e)});
        stop = true;
        break;
      }
      ++looked;
    }
    // What was found goes out with the next upload.
    if (changed) core_.wakeUpload();
    changed = false;
    if (stop) break;
  }
  return looked;
}

void Workspace::runRepositories(std::stop_token stop) {
  if (!opt_.ServeOps) return;
  base::CancelScope scope(ctx_);
  std::stop_callback by_task(stop, [&scope] { scope.Cancel(); });
  const base::Context& ctx = scope.context();
  const base::Signal never;
  for (;;) {
    // Taken before the pass, so that a write during it starts the next one.
    const std::shared_ptr<base::Signal> wrote = st_->Wrote();
    try {
      const int64_t n = lookUpRepositories(ctx);
      log_.Debug("repositories looked up", {{"folders", n}});
    } catch (const std::exception& e) {
      log_.Warn("repositories: a pass failed", {base::log::Err("error", e)});
    }
    if (!wrote->Wait(ctx)) return;
    const base::Context settle = ctx.WithTimeout(kSettle);
    log_.Debug("repositories wait for writes to settle");
    never.Wait(settle);
    if (ctx.Done()) return;
  }
}

}  // namespace quav::session::service
