// The workspace's git runner and where session worktrees live: the worktree root, one folder a
// repository under it, one folder a session in that; and making a session's worktree and place.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/service/service.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"

namespace quav::session::service {

GitOutput Service::gitIn(const base::Context& ctx, const std::string& folder,
                         const std::vector<std::string>& extra_env,
                         const std::vector<std::string>& args) {
  return WorkspaceGit(ctx, folder, extra_env, args);
}

base::Duration Service::worktreeTimeout() const {
  return opt_.WorktreeTimeout > base::Duration::zero() ? opt_.WorktreeTimeout : base::kMinute;
}

base::Context Service::worktreeDeadline() { return ctx_.WithTimeout(worktreeTimeout()); }

std::string Service::worktreeRoot() {
  const std::string set =
      opt_.WorktreeRoot ? std::string(base::TrimUnicodeSpace(opt_.WorktreeRoot())) : "";
  if (!set.empty()) {
    if (!base::IsAbsPath(set)) throw fail::SessionSessionWorktreeRootMustAbsolute(set);
    return base::CleanPath(set);
  }
  if (!opt_.DataDir.empty()) return base::JoinPath(opt_.DataDir, "worktrees");
  return base::JoinPath(std::filesystem::temp_directory_path().string(), "quav-worktrees");
}

std::string Service::repoFolder(const std::string& repo) {
  std::string name = base::BasePath(repo);
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) c = '-';
  }
  return name + "-" + base::Sha256Hex(repo).substr(0, 8);
}

std::string Service::shortName(const std::string& session_id) {
  return session_id.size() <= 8 ? session_id : session_id.substr(session_id.size() - 8);
}

std::string Service::freeWorktreeDir(const std::string& repo, const std::string& short_name) {
  const std::string parent = base::JoinPath(worktreeRoot(), repoFolder(repo));
  std::string chosen;
  for (int i = 1; i <= 9 && chosen.empty(); ++i) {
    std::string candidate = base::JoinPath(parent, short_name);
    if (i > 1) candidate += "-" + std::to_string(i);
    struct stat st {};
    // Only a plain "nothing there" frees a name; any other answer counts as taken.
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) chosen = candidate;
  }
  if (chosen.empty()) throw fail::SessionSessionSWorktreeFoldersUnder(parent);
  try {
    base::MakeDirs(parent, 0755);
  } catch (const std::exception& e) {
    throw fail::SessionCouldNotMake(parent, e.what());
  }
  return chosen;
}

bool Service::inRepository(const std::string& folder) {
  const GitOutput r =
      gitIn(worktreeDeadline(), RealFolder(folder), {}, {"rev-parse", "--show-toplevel"});
  return !r.err && !base::TrimUnicodeSpace(r.out).empty();
}

// ---- built with the worktree makes ----

Service::MadeWorktree Service::makeWorktree(const std::string&, const std::string&,
                                            const std::string&, bool) {
  throw fail::SessionHostCannotMakeWorktreesYet();
}

Service::MadeWorktree Service::makeCloneWorktree(const CloneReady&, const std::string&,
                                                 const std::string&) {
  throw fail::SessionHostCannotMakeCloneWorktreesYet();
}

void Service::dropWorktree(const MadeWorktree& made) {
  gitIn(worktreeDeadline(), made.w.Repository, {},
        {"worktree", "remove", "--force", "--end-of-options", made.dir});
}

bool Service::placeOpen(store::Tx&, const model::Session&) { return false; }

void Service::placeable(store::Tx&, std::optional<int64_t>, const model::Session&) {
  throw fail::SessionHostDoesNotServe("session.SetSessionPlace");
}

api::SetSessionPlaceResult Service::SetPlace(const api::SetSessionPlaceRequest&) {
  throw fail::SessionHostDoesNotServe("session.SetSessionPlace");
}

}  // namespace quav::session::service
