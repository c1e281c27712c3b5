// GitHub as this device reaches it: through the git program and GitHub's own command-line program
// gh, never over a connection of the host's own. Access is the push check (may this device push
// to a repository?) and the clones and fetches of the session workspace; PullRequests reads a
// repository's facts, finds and opens pull requests and pushes a branch.
//
// Nothing here prompts: every run carries GIT_TERMINAL_PROMPT=0, empty ask-pass programs,
// GCM_INTERACTIVE=never and ssh in batch mode, so a missing credential fails instead of asking.
// Every run leads a process group of its own that is killed when the caller's context ends, and
// keeps at most 64 KiB of each output stream. Texts shown to a person never carry the user
// information of an address.
//
//   github::Access access;
//   access.Gh = settings.gh;  // empty: look it up
//   port::PushAnswer may = access.Push(ctx.WithTimeout(20 * base::kSecond), "octo", "tools");
//
// The push check falls back to a dry-run push from a scratch repository made with mkdtemp, with the
// host's repository-locating GIT_* variables removed, so that a host started inside a repository
// never commits into it. Clones try git with gh's credentials, plain https, then ssh, removing the
// folder between ways, and hand progress lines to the callback at most every 250 ms. A branch is
// never force-pushed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/github.h"
#include "base/context.h"

namespace quav::github {

// GitHub's own host name and web address.
inline constexpr std::string_view kHost = "github.com";
inline constexpr std::string_view kWeb = "https://github.com";

// Where the programs are and what environment they start from. A plain value: it holds no state
// of its own, so any number of calls may run at once, each with its own processes.
class Access final : public port::RepoAccess, public port::RepoClones {
 public:
  // The path of gh; when set, only this path is tried.
  std::string Gh{};
  // Where else gh is looked for after the search path; none: /opt/homebrew/bin/gh and
  // /usr/local/bin/gh.
  std::optional<std::vector<std::string>> Fallbacks{};
  // The search path for both programs; empty: this process's PATH.
  std::string Path{};
  // NAME=value entries the programs start from; none: this process's environment.
  std::optional<std::vector<std::string>> Env{};
  // GitHub's web address for clones and fetches; blank: GitHub's own, and then ssh is tried too.
  std::string GitHub{};

  // Whether this device may push to owner/name: through gh's view of the repository when gh is
  // signed in, else by a dry-run push from a scratch repository over https, then ssh. Never
  // fails: trouble becomes PushUnknown with what each way answered.
  port::PushAnswer Push(const base::Context& ctx, std::string_view owner,
                        std::string_view name) override;

  // Clones owner/name into folder without checking anything out, trying git with gh's
  // credentials, then git over https, then (for GitHub's own address) git over ssh. The folder is
  // deleted before each way and after a failure.
  port::CloneAnswer Clone(const base::Context& ctx, std::string_view owner, std::string_view name,
                          std::string_view folder, const port::ProgressFn& progress) override;

  // Fetches the clone's origin the way the clone was made ("gh": with gh's credentials while gh
  // is still found).
  port::CloneAnswer Fetch(const base::Context& ctx, std::string_view folder, std::string_view via,
                          const port::ProgressFn& progress) override;

  // The path of gh (Gh, else the search path, else the fallbacks) or of git (the search path
  // only); empty when there is none.
  std::string FindGh() const;
  std::string FindGit() const;
  // Env, or this process's environment.
  std::vector<std::string> StartEnv() const;
  // Path, or this process's PATH.
  std::string SearchPath() const;
};

// The pull-request port over gh and git. Failures are port::PullRequestError, or the context's
// own error when it ended.
class PullRequests final : public port::PullRequests {
 public:
  PullRequests() = default;
  explicit PullRequests(Access access) : access(std::move(access)) {}

  // The repository's name as GitHub spells it, its default branch and what it is a fork of.
  port::GitHubRepo Repo(const base::Context& ctx, std::string_view repo) override;
  // The open pull request from head in repo (none from a fork), among the first ten.
  std::optional<port::PullRequest> Find(const base::Context& ctx, std::string_view repo,
                                        std::string_view head) override;
  // Opens the pull request; one open already for that head is answered with Existed set.
  port::PullRequest Create(const base::Context& ctx, const port::NewPullRequest& pr) override;
  // Pushes local_branch to remote_branch of remote, never forcing; true when the remote branch
  // moved.
  bool Push(const base::Context& ctx, std::string_view folder, std::string_view remote,
            std::string_view local_branch, std::string_view remote_branch) override;

  Access access;
};

}  // namespace quav::github
