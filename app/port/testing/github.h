// GitHub's faces held in memory. FakeRepoClones is the repository clones (port::RepoClones): each
// call answers as told (no such repository until a test says otherwise), counted, its progress
// reported as told, held at a gate where the test says; a made clone is made by the test's hook.
// FakePullRequests is the pull requests (port::PullRequests): each call recorded and answered as
// told (an empty repository, no open pull request, a push that moves nothing), the first of a
// given kind held where the test says. FakeRepoAccess is the push check (port::RepoAccess): it
// answers as told (cannot tell, by default) and records what it was asked and the time it had.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/errors.h"
#include "app/port/github.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/time.h"

namespace quav::port::testing {

class FakeRepoClones : public port::RepoClones {
 public:
  // Where a call stops until the test lets it go.
  struct Gate {
    base::Signal entered;
    base::Signal release;
  };

  port::CloneAnswer clone_answer{port::Clone::CloneNotFound, "", "", ""};
  port::CloneAnswer fetch_answer{port::Clone::CloneNotFound, "", "", ""};
  // Reported once by each call before it answers, when set.
  std::optional<port::GitProgress> clone_progress;
  std::optional<port::GitProgress> fetch_progress;
  // Makes the clone in the folder when the answer is CloneMade; it may fill the answer in.
  std::function<void(const std::string& folder, port::CloneAnswer& answer)> make;
  std::atomic<int> clones{0};
  std::atomic<int> fetches{0};

  // The next call waits at the gate; one whose context ends there fails.
  std::shared_ptr<Gate> Hold() {
    std::lock_guard lock(mu_);
    gate_ = std::make_shared<Gate>();
    return gate_;
  }
  // The via of the last fetch.
  std::string FetchedVia() {
    std::lock_guard lock(mu_);
    return via_;
  }

  port::CloneAnswer Clone(const base::Context& ctx, std::string_view, std::string_view,
                          std::string_view folder, const port::ProgressFn& progress) override {
    ++clones;
    if (progress && clone_progress) progress(*clone_progress);
    if (!Pass(ctx)) return {port::Clone::CloneFailed, "", "", "no answer in time"};
    port::CloneAnswer a;
    {
      std::lock_guard lock(mu_);
      a = clone_answer;
    }
    if (a.Clone == port::Clone::CloneMade && make) make(std::string(folder), a);
    return a;
  }
  port::CloneAnswer Fetch(const base::Context& ctx, std::string_view, std::string_view via,
                          const port::ProgressFn& progress) override {
    ++fetches;
    {
      std::lock_guard lock(mu_);
      via_ = std::string(via);
    }
    if (progress && fetch_progress) progress(*fetch_progress);
    if (!Pass(ctx)) return {port::Clone::CloneFailed, std::string(via), "", "no answer in time"};
    std::lock_guard lock(mu_);
    return fetch_answer;
  }

 private:
  // Through the gate, when there is one; false when the context ended there.
  bool Pass(const base::Context& ctx) {
    std::shared_ptr<Gate> g;
    {
      std::lock_guard lock(mu_);
      g.swap(gate_);
    }
    if (!g) return true;
    g->entered.Notify();
    return g->release.Wait(ctx);
  }

  std::mutex mu_;  // guards gate_, via_ and the answers while a call reads them
  std::shared_ptr<Gate> gate_;
  std::string via_;
};

class FakePullRequests : public port::PullRequests {
 public:
  std::mutex mu;  // guards every field below but the two signals
  std::vector<std::string> calls;
  port::GitHubRepo repo;
  std::exception_ptr repo_err, find_err, create_err, push_err;
  // The answers of Find in turn; none once they are used up.
  std::deque<std::optional<port::PullRequest>> finds;
  port::PullRequest created;
  std::optional<port::NewPullRequest> asked;
  // The first call whose text begins with `hold` tells `entered` and waits for `release`; when
  // its context ends first it fails as GitHub out of reach would.
  std::string hold;
  base::Signal entered, release;

  port::GitHubRepo Repo(const base::Context& ctx, std::string_view r) override {
    Enter(ctx, "repo " + std::string(r));
    std::lock_guard lock(mu);
    if (repo_err) std::rethrow_exception(repo_err);
    return repo;
  }
  std::optional<port::PullRequest> Find(const base::Context& ctx, std::string_view r,
                                        std::string_view head) override {
    Enter(ctx, "find " + std::string(r) + " " + std::string(head));
    std::lock_guard lock(mu);
    if (find_err) std::rethrow_exception(find_err);
    if (finds.empty()) return std::nullopt;
    std::optional<port::PullRequest> f = finds.front();
    finds.pop_front();
    return f;
  }
  port::PullRequest Create(const base::Context& ctx, const port::NewPullRequest& pr) override {
    Enter(ctx, "create");
    std::lock_guard lock(mu);
    asked = pr;
    if (create_err) std::rethrow_exception(create_err);
    return created;
  }
  bool Push(const base::Context& ctx, std::string_view, std::string_view remote,
            std::string_view local, std::string_view remote_branch) override {
    Enter(ctx, PushCall(remote, local, remote_branch));
    std::lock_guard lock(mu);
    if (push_err) std::rethrow_exception(push_err);
    return false;
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

 protected:
  // A push as the calls record it.
  static std::string PushCall(std::string_view remote, std::string_view local,
                              std::string_view remote_branch) {
    return "push " + std::string(remote) + " " + std::string(local) + ":" +
           std::string(remote_branch);
  }
  // Records the call and holds it when it is the one to hold.
  void Enter(const base::Context& ctx, const std::string& call) {
    bool held = false;
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
      held = !hold.empty() && call.rfind(hold, 0) == 0;
      if (held) hold.clear();
    }
    if (!held) return;
    entered.Notify();
    if (!release.Wait(ctx)) {
      throw port::PullRequestError(port::PullRequestFailure::FailureUnreachable,
                                   "github.com did not answer");
    }
  }
};

class FakeRepoAccess : public port::RepoAccess {
 public:
  port::PushAnswer answer{port::Push::PushUnknown, ""};
  int calls = 0;
  std::string asked;                        // owner/name of the last call
  std::optional<base::Duration> remaining;  // the last call's context's time left

  port::PushAnswer Push(const base::Context& ctx, std::string_view owner,
                        std::string_view name) override {
    ++calls;
    asked = std::string(owner) + "/" + std::string(name);
    remaining = ctx.Remaining();
    return answer;
  }
};

}  // namespace quav::port::testing
