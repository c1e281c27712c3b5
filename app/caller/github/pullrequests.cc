// Pull requests through gh, and the push of a branch through git, for the session workspace.
#include <cerrno>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/github/github.h"
#include "app/caller/github/run.h"
#include "app/caller/github/text.h"
#include "app/port/errors.h"
#include "base/error.h"
#include "base/utf8.h"

namespace quav::github {
namespace {

using port::PullRequestError;
using port::PullRequestFailure;

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (Contains(s, p)) return true;
  }
  return false;
}

[[noreturn]] void Fail(PullRequestFailure kind, std::string says) {
  throw PullRequestError(kind, std::move(says));
}

std::string GhPath(const Access& access) {
  std::string gh = access.FindGh();
  if (!gh.empty()) return gh;
  if (!access.Gh.empty()) Fail(PullRequestFailure::FailureNoGh, "no gh at " + access.Gh);
  Fail(PullRequestFailure::FailureNoGh, "no gh is installed");
}

std::vector<std::string> GhEnv(const Access& access) {
  std::vector<std::string> env = access.StartEnv();
  env.insert(env.end(), {"GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1", "NO_COLOR=1",
                         "GH_HOST=" + std::string(kHost)});
  // gh may run git for its own ends: that must not ask either.
  AppendNoPrompts(env);
  AppendBatchSsh(env);
  return env;
}

Ran RunGh(const base::Context& ctx, const Access& access, const std::vector<std::string>& args,
          const std::optional<std::string>& input = std::nullopt) {
  return RunIn(ctx, "", GhEnv(access), input, GhPath(access), args);
}

// Throws what a failed gh run means.
[[noreturn]] void GhFailure(const base::Context& ctx, const Ran& ran, std::string_view label) {
  if (ctx.Done()) throw base::ContextError(ctx);
  if (!ran.started && base::IsErrno(ran.error, ENOENT)) {
    Fail(PullRequestFailure::FailureNoGh, "no gh is installed");
  }
  std::string text = WithoutCredentials(ran.err);
  std::string line = FirstLine(text, WithoutCredentials(base::TextOf(ran.error)));
  if (ran.code == 4 || Contains(text, "gh auth login")) {
    Fail(PullRequestFailure::FailureGhSignedOut, "gh is not signed in to " + std::string(kHost));
  }
  if (Unreachable(text)) {
    Fail(PullRequestFailure::FailureUnreachable, "GitHub could not be reached: " + line);
  }
  if (ContainsAny(text, {"HTTP 403", "Could not resolve to a Repository",
                         "does not have the correct permissions", "Resource not accessible"})) {
    Fail(PullRequestFailure::FailureForbidden, "GitHub refused: " + line);
  }
  if (Contains(text, "No commits between")) {
    Fail(PullRequestFailure::FailureNoCommits, "GitHub says: " + line);
  }
  Fail(PullRequestFailure::FailureOther, std::string(label) + ": " + line);
}

// The environment of a push: none of the host's GIT_ variables but those that choose ssh, and
// nothing that could ask.
std::vector<std::string> PushEnv(const std::vector<std::string>& from) {
  std::vector<std::string> env;
  for (const std::string& e : from) {
    std::string_view name = EnvName(e);
    if (name.substr(0, 4) != "GIT_" || name == "GIT_SSH" || name == "GIT_SSH_COMMAND" ||
        name == "GIT_SSH_VARIANT") {
      env.push_back(e);
    }
  }
  AppendNoPrompts(env);
  return env;
}

bool BadRef(std::string_view s, bool branch) {
  if (s.empty() || s.front() == '-') return true;
  return branch && (Contains(s, ":") || Contains(s, " "));
}

}  // namespace

port::GitHubRepo PullRequests::Repo(const base::Context& ctx, std::string_view repo) {
  const std::string label = "gh repo view " + std::string(repo);
  // A name that gh would take for an option names no repository.
  if (repo.empty() || repo.front() == '-') {
    Fail(PullRequestFailure::FailureOther,
         WithoutCredentials(label) + " answered nothing readable");
  }
  Ran ran = RunGh(ctx, access,
                  {"repo", "view", std::string(repo), "--json",
                   "nameWithOwner,isFork,parent,defaultBranchRef"});
  if (ran.error) GhFailure(ctx, ran, WithoutCredentials(label));
  std::optional<port::GitHubRepo> got = ReadRepoView(ran.out);
  if (!got) {
    Fail(PullRequestFailure::FailureOther,
         WithoutCredentials(label) + " answered nothing readable");
  }
  return *got;
}

std::optional<port::PullRequest> PullRequests::Find(const base::Context& ctx, std::string_view repo,
                                                    std::string_view head) {
  Ran ran = RunGh(
      ctx, access,
      {"pr", "list", "--repo", std::string(repo), "--head", std::string(head), "--state", "open",
       "--json", "number,url,isDraft,baseRefName,headRefName,headRefOid,isCrossRepository",
       "--limit", "10"});
  if (ran.error) GhFailure(ctx, ran, "gh pr list");
  std::optional<std::optional<port::PullRequest>> got = ReadPullRequestList(ran.out, repo, head);
  if (!got) Fail(PullRequestFailure::FailureOther, "gh pr list answered nothing readable");
  return *got;
}

port::PullRequest PullRequests::Create(const base::Context& ctx, const port::NewPullRequest& pr) {
  std::vector<std::string> args = {"pr",     "create", "--repo",  pr.Repo,  "--head",      pr.Head,
                                   "--base", pr.Base,  "--title", pr.Title, "--body-file", "-"};
  if (pr.Draft) args.emplace_back("--draft");
  Ran ran = RunGh(ctx, access, args, pr.Body);
  if (ran.error) {
    if (std::optional<port::PullRequest> open = Pulled(AlreadyOpen(ran.err), pr)) {
      open->Existed = true;
      return *open;
    }
    GhFailure(ctx, ran, "gh pr create");
  }
  if (std::optional<port::PullRequest> made = Pulled(LastLine(ran.out), pr)) return *made;
  Fail(PullRequestFailure::FailureOther, "gh pr create answered no pull request's address");
}

bool PullRequests::Push(const base::Context& ctx, std::string_view folder, std::string_view remote,
                        std::string_view local_branch, std::string_view remote_branch) {
  std::string git = access.FindGit();
  if (git.empty()) Fail(PullRequestFailure::FailureOther, "git is not installed");
  if (BadRef(remote, false) || BadRef(local_branch, true) || BadRef(remote_branch, true)) {
    Fail(PullRequestFailure::FailureOther, "no branch to push");
  }
  const std::string dir(folder);
  std::vector<std::string> env = PushEnv(access.StartEnv());
  if (!HasEnv(env, "GIT_SSH_COMMAND") && !HasEnv(env, "GIT_SSH")) {
    // The person's own ssh command is kept, only made unable to ask.
    Ran config = RunIn(ctx, dir, env, std::nullopt, git, {"config", "--get", "core.sshCommand"});
    std::string ssh(base::TrimUnicodeSpace(config.out));
    if (config.error || ssh.empty()) ssh = "ssh";
    env.push_back("GIT_SSH_COMMAND=" + ssh + " -o BatchMode=yes -o ConnectTimeout=10");
  }
  const std::string destination = "refs/heads/" + std::string(remote_branch);
  Ran push = RunIn(ctx, dir, env, std::nullopt, git,
                   {"push", "--porcelain", std::string(remote),
                    "refs/heads/" + std::string(local_branch) + ":" + destination});
  std::optional<char> flag = PushFlag(push.out, destination);
  if (!push.error && flag != '!') return flag.has_value() && *flag != '=';
  if (ctx.Done()) throw base::ContextError(ctx);

  std::string text = WithoutCredentials(push.err);
  std::string line = FirstLine(text, WithoutCredentials(base::TextOf(push.error)));
  if (flag == '!') {
    Fail(PullRequestFailure::FailurePushRejected,
         "the remote refused " + std::string(remote_branch) + ": " + RejectedWhy(push.out, text));
  }
  if (ContainsAny(text, {"could not read Username", "terminal prompts disabled",
                         "Authentication failed", "Invalid username or password",
                         "Permission denied (publickey", "Host key verification failed"})) {
    Fail(PullRequestFailure::FailureNoCredentials, "git has no credentials GitHub takes: " + line);
  }
  if (Unreachable(text)) {
    Fail(PullRequestFailure::FailureUnreachable, "GitHub could not be reached: " + line);
  }
  if (DeniedLogin(text) || ContainsAny(text, {"Repository not found", "HTTP 403"})) {
    Fail(PullRequestFailure::FailureForbidden, "GitHub refused the push: " + line);
  }
  if (ContainsAny(text, {"hook declined", "failed to push", "[rejected]", "[remote rejected]"})) {
    Fail(PullRequestFailure::FailurePushRejected,
         "the push was refused: " + RejectedWhy(push.out, text));
  }
  Fail(PullRequestFailure::FailureOther, "git push: " + line);
}

}  // namespace quav::github
