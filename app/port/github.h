// GitHub, reached through the git and gh programs: pull requests for the session workspace,
// the push check of the records copy engine, and repository clones. All given by app/caller/github:
// PullRequests and RepoClones are taken by the session module, RepoAccess by the records module.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace quav::port {

struct NewPullRequest {
  std::string Repo{};  // owner/name
  std::string Head{};  // branch
  std::string Base{};  // branch
  std::string Title{};
  std::string Body{};
  bool Draft = false;
};

struct PullRequest {
  std::string URL{};
  std::string Repo{};
  std::string Head{};
  std::string HeadOID{};  // the head commit
  std::string Base{};
  int64_t Number = 0;
  bool Draft = false;
  bool Existed = false;  // it was already open
};

struct GitHubRepo {
  std::string Name{};  // owner/name
  std::string DefaultBranch{};
  std::string Parent{};  // the repository it was forked from; empty when none
  bool Fork = false;
};

// A clone or fetch in progress.
struct GitProgress {
  std::string Phase{};
  int Percent = 0;
};

enum class Clone : int {
  CloneFailed = 0,
  CloneMade = 1,      // cloned or fetched
  CloneNotFound = 2,  // no such repository these credentials can see
};

struct CloneAnswer {
  port::Clone Clone = port::Clone::CloneFailed;
  std::string Via{};   // "gh" when git used gh's credentials, "git" otherwise
  std::string URL{};   // the remote address used
  std::string Says{};  // the reason of a failure
};

enum class Push : int {
  PushUnknown = 0,  // could not tell
  PushAllowed = 1,  // may push
  PushRefused = 2,  // may not push, or no such repository
};

struct PushAnswer {
  port::Push Push = port::Push::PushUnknown;
  std::string Says{};  // the reason, in words
};

using ProgressFn = std::function<void(const GitProgress&)>;

// Pull requests through gh. Failures are PullRequestError records (app/port/errors.h) or the
// context's own.
class PullRequests {
 public:
  virtual ~PullRequests() = default;
  virtual PullRequest Create(const base::Context& ctx, const NewPullRequest& pr) = 0;
  // The open pull request of that head; none when there is none.
  virtual std::optional<PullRequest> Find(const base::Context& ctx, std::string_view repo,
                                          std::string_view head) = 0;
  // True when the remote branch moved, false when it was already up to date.
  virtual bool Push(const base::Context& ctx, std::string_view folder, std::string_view remote,
                    std::string_view local_branch, std::string_view remote_branch) = 0;
  virtual GitHubRepo Repo(const base::Context& ctx, std::string_view repo) = 0;
};

// Whether this machine may push to a repository. It does not fail: it answers with an outcome.
class RepoAccess {
 public:
  virtual ~RepoAccess() = default;
  virtual PushAnswer Push(const base::Context& ctx, std::string_view owner,
                          std::string_view name) = 0;
};

// Repository clones. They do not fail: they answer with an outcome and a reason.
class RepoClones {
 public:
  virtual ~RepoClones() = default;
  virtual CloneAnswer Clone(const base::Context& ctx, std::string_view owner, std::string_view name,
                            std::string_view folder, const ProgressFn& progress) = 0;
  // Fetches an existing clone the way it was made (via is the clone's Via).
  virtual CloneAnswer Fetch(const base::Context& ctx, std::string_view folder, std::string_view via,
                            const ProgressFn& progress) = 0;
};

}  // namespace quav::port
