// Pull requests through the fake gh, and pushes of a branch with the real git to a bare
// repository.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "app/caller/github/github.h"
#include "app/caller/github/testing.h"
#include "app/port/errors.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"

namespace quav::github {
namespace {

using port::PullRequestFailure;
using testing::Fakes;
using testing::Git;
using testing::MakeRepo;
using Args = std::vector<std::string>;

// The failure fn throws; a test failure when it throws nothing or something else.
port::PullRequestError Failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const port::PullRequestError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a pull-request error: " << e.what();
    return port::PullRequestError(PullRequestFailure::FailureOther, "");
  }
  ADD_FAILURE() << "no failure";
  return port::PullRequestError(PullRequestFailure::FailureOther, "");
}

TEST(PullRequests, ARepositorysFacts) {
  Fakes f;
  f.GhAnswers(
      "echo '{\"nameWithOwner\":\"me/tools\",\"isFork\":true,\"defaultBranchRef\":"
      "{\"name\":\"main\"},\"parent\":{\"name\":\"tools\",\"owner\":{\"login\":\"octo\"}}}'\n"
      "exit 0\n");
  PullRequests prs(f.Access());
  port::GitHubRepo repo = prs.Repo({}, "me/tools");
  EXPECT_EQ(repo.Name, "me/tools");
  EXPECT_TRUE(repo.Fork);
  EXPECT_EQ(repo.Parent, "octo/tools");
  EXPECT_EQ(repo.DefaultBranch, "main");
  EXPECT_EQ(f.Calls("gh"), (std::vector<Args>{{"repo", "view", "me/tools", "--json",
                                               "nameWithOwner,isFork,parent,defaultBranchRef"}}));
  auto env = f.EnvOf("gh", 1);
  EXPECT_EQ(env["GH_HOST"], "github.com");
  EXPECT_EQ(env["GH_PROMPT_DISABLED"], "1");
  EXPECT_EQ(env["GH_NO_UPDATE_NOTIFIER"], "1");
  EXPECT_EQ(env["NO_COLOR"], "1");
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");

  f.GhAnswers("echo '{}'; exit 0\n");
  port::PullRequestError e = Failure([&] { prs.Repo({}, "me/tools"); });
  EXPECT_EQ(e.Kind(), PullRequestFailure::FailureOther);
  EXPECT_EQ(e.Says(), "gh repo view me/tools answered nothing readable");
  // A name gh would read as an option is not passed to it.
  e = Failure([&] { prs.Repo({}, "--web"); });
  EXPECT_EQ(e.Kind(), PullRequestFailure::FailureOther);
  EXPECT_EQ(f.Calls("gh").size(), 2u);
}

TEST(PullRequests, FindsTheOpenOneOfTheBranch) {
  Fakes f;
  f.GhAnswers(
      "cat <<'EOF'\n"
      "[{\"number\":3,\"url\":\"https://github.com/someone/tools/pull/3\",\"headRefName\":"
      "\"feature\",\"isCrossRepository\":true},\n"
      " {\"number\":4,\"url\":\"https://github.com/octo/tools/pull/4\",\"headRefName\":"
      "\"feature\",\"isCrossRepository\":false,\"baseRefName\":\"main\",\"headRefOid\":"
      "\"abc123\",\"isDraft\":false}]\n"
      "EOF\n"
      "exit 0\n");
  PullRequests prs(f.Access());
  std::optional<port::PullRequest> pr = prs.Find({}, "octo/tools", "feature");
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->Number, 4);
  EXPECT_EQ(pr->URL, "https://github.com/octo/tools/pull/4");
  EXPECT_EQ(pr->HeadOID, "abc123");
  EXPECT_TRUE(pr->Existed);
  EXPECT_EQ(f.Calls("gh"),
            (std::vector<Args>{{"pr", "list", "--repo", "octo/tools", "--head", "feature",
                                "--state", "open", "--json",
                                "number,url,isDraft,baseRefName,headRefName,headRefOid,"
                                "isCrossRepository",
                                "--limit", "10"}}));

  f.GhAnswers("echo '[]'; exit 0\n");
  EXPECT_FALSE(prs.Find({}, "octo/tools", "feature"));
  f.GhAnswers("echo 'Showing 0 of 0'; exit 0\n");
  port::PullRequestError e = Failure([&] { prs.Find({}, "octo/tools", "feature"); });
  EXPECT_EQ(e.Says(), "gh pr list answered nothing readable");
}

TEST(PullRequests, OpensOneWithItsBodyOnStandardInput) {
  Fakes f;
  f.GhAnswers(
      "cat > \"$FAKE_DIR/body\"\n"
      "echo 'Creating pull request for feature into main in octo/tools'\n"
      "echo; echo 'https://github.com/octo/tools/pull/12'; echo; echo '  '\n"
      "exit 0\n");
  PullRequests prs(f.Access());
  port::NewPullRequest want{"octo/tools",      "feature",      "main",
                            "Fix --the tests", "Line 1\n-x\n", true};
  port::PullRequest pr = prs.Create({}, want);
  EXPECT_EQ(pr.URL, "https://github.com/octo/tools/pull/12");
  EXPECT_EQ(pr.Repo, "octo/tools");
  EXPECT_EQ(pr.Number, 12);
  EXPECT_EQ(pr.Head, "feature");
  EXPECT_EQ(pr.Base, "main");
  EXPECT_TRUE(pr.Draft);
  EXPECT_FALSE(pr.Existed);
  EXPECT_EQ(base::ReadFile(f.dir + "/body"), "Line 1\n-x\n");
  EXPECT_EQ(f.Calls("gh"), (std::vector<Args>{{"pr", "create", "--repo", "octo/tools", "--head",
                                               "feature", "--base", "main", "--title",
                                               "Fix --the tests", "--body-file", "-", "--draft"}}));
}

TEST(PullRequests, OneOpenAlreadyIsLinked) {
  Fakes f;
  f.GhAnswers(
      "echo 'a pull request for branch \"feature\" into branch \"main\" already exists:' >&2\n"
      "echo 'https://github.com/octo/tools/pull/5' >&2\n"
      "exit 1\n");
  PullRequests prs(f.Access());
  port::PullRequest pr = prs.Create({}, {"octo/tools", "feature", "main", "T", "", false});
  EXPECT_EQ(pr.Number, 5);
  EXPECT_TRUE(pr.Existed);
  EXPECT_EQ(pr.HeadOID, "");
  EXPECT_EQ(pr.Head, "feature");
  EXPECT_EQ(pr.Base, "main");
  EXPECT_EQ(f.Calls("gh").back().back(), "-") << "no --draft";
}

TEST(PullRequests, AnAnswerThatIsNoPullRequest) {
  for (const char* last :
       {"https://example.com/octo/tools/pull/12", "https://github.com/octo/tools/pull/12/",
        "https://github.com/octo/tools/pull/0"}) {
    Fakes f;
    f.GhAnswers(std::string("echo 'https://github.com/octo/tools/pull/1'; echo '") + last +
                "'; exit 0\n");
    PullRequests prs(f.Access());
    port::PullRequestError e = Failure([&] {
      prs.Create({}, {"octo/tools", "feature", "main", "T", "", false});
    });
    EXPECT_EQ(e.Kind(), PullRequestFailure::FailureOther) << last;
    EXPECT_EQ(e.Says(), "gh pr create answered no pull request's address") << last;
  }
}

TEST(PullRequests, WhatAFailedGhMeans) {
  struct Case {
    const char* answer;
    PullRequestFailure kind;
    const char* says;
  };
  const Case cases[] = {
      {"exit 4", PullRequestFailure::FailureGhSignedOut, "gh is not signed in to github.com"},
      {"echo 'To get started with GitHub CLI, please run:  gh auth login' >&2; exit 1",
       PullRequestFailure::FailureGhSignedOut, "gh is not signed in to github.com"},
      {"echo 'error connecting to api.github.com' >&2; exit 1",
       PullRequestFailure::FailureUnreachable,
       "GitHub could not be reached: error connecting to api.github.com"},
      {"echo 'pull request create failed: GraphQL: Resource not accessible by integration' >&2; "
       "exit 1",
       PullRequestFailure::FailureForbidden,
       "GitHub refused: pull request create failed: GraphQL: Resource not accessible by "
       "integration"},
      {"echo 'pull request create failed: GraphQL: No commits between main and feature' >&2; "
       "exit 1",
       PullRequestFailure::FailureNoCommits,
       "GitHub says: pull request create failed: GraphQL: No commits between main and feature"},
      {"echo; echo 'failed to run git: https://bob:tok@github.com/o/r' >&2; exit 1",
       PullRequestFailure::FailureOther, "gh pr create: failed to run git: https://github.com/o/r"},
      {"exit 2", PullRequestFailure::FailureOther, "gh pr create: exit status 2"},
  };
  for (const Case& c : cases) {
    Fakes f;
    f.GhAnswers(std::string(c.answer) + "\n");
    PullRequests prs(f.Access());
    port::PullRequestError e = Failure([&] {
      prs.Create({}, {"octo/tools", "feature", "main", "T", "", false});
    });
    EXPECT_EQ(e.Kind(), c.kind) << c.answer;
    EXPECT_EQ(e.Says(), c.says) << c.answer;
  }
}

TEST(PullRequests, NoGh) {
  Fakes f({.gh = false});
  PullRequests prs(f.Access());
  port::PullRequestError e = Failure([&] { prs.Find({}, "octo/tools", "feature"); });
  EXPECT_EQ(e.Kind(), PullRequestFailure::FailureNoGh);
  EXPECT_EQ(e.Says(), "no gh is installed");
  prs.access.Gh = "/nonexistent/gh";
  e = Failure([&] { prs.Repo({}, "octo/tools"); });
  EXPECT_EQ(e.Kind(), PullRequestFailure::FailureNoGh);
  EXPECT_EQ(e.Says(), "no gh at /nonexistent/gh");
}

TEST(PullRequests, AnEndedContextIsItsOwnFailure) {
  Fakes f;
  f.GhAnswers("exit 0\n");
  PullRequests prs(f.Access());
  std::stop_source stop;
  stop.request_stop();
  try {
    prs.Find(base::Context(stop.get_token()), "octo/tools", "feature");
    ADD_FAILURE() << "no failure";
  } catch (const port::PullRequestError& e) {
    ADD_FAILURE() << e.what();
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, base::ErrCanceled));
  }
}

// A work repository with main and a branch feature, and a bare remote origin that has main.
class BranchPush : public ::testing::Test {
 protected:
  void SetUp() override {
    work = f.Path("work");
    bare = f.Path("origin.git");
    MakeRepo(f, work, {"a.txt"}, bare);
    Git(f, work, {"remote", "add", "origin", bare});
    Git(f, work, {"checkout", "-q", "-b", "feature"});
    Commit("b.txt");
  }
  void Commit(const std::string& name) {
    base::WriteFileAtomic(work + "/" + name, name);
    Git(f, work, {"add", name});
    Git(f, work, {"commit", "-q", "-m", name});
  }
  bool Push(const std::string& local = "feature", const std::string& remote_branch = "feature") {
    return prs.Push({}, work, "origin", local, remote_branch);
  }

  Fakes f;
  PullRequests prs{f.Access()};
  std::string work;
  std::string bare;
};

TEST_F(BranchPush, MovesTheBranchOnceAndNeverForces) {
  EXPECT_TRUE(Push());
  EXPECT_EQ(Git(f, bare, {"rev-parse", "refs/heads/feature"}), Git(f, work, {"rev-parse", "HEAD"}));
  EXPECT_FALSE(Push()) << "up to date";
  Commit("c.txt");
  EXPECT_TRUE(Push()) << "a fast-forward";
  EXPECT_EQ(f.Calls("git").back(),
            (Args{"push", "--porcelain", "origin", "refs/heads/feature:refs/heads/feature"}));
  EXPECT_EQ(f.Calls("git")[0], (Args{"config", "--get", "core.sshCommand"}));
  auto env = f.EnvOf("git", 2);
  EXPECT_EQ(env["GIT_SSH_COMMAND"], "ssh -o BatchMode=yes -o ConnectTimeout=10");
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
  EXPECT_EQ(env["LC_ALL"], "C");
  EXPECT_EQ(env.count("GIT_CONFIG_NOSYSTEM"), 0u) << "no GIT_ variable of the host";

  // Work the remote has and this branch lacks is not overwritten.
  Git(f, work, {"reset", "-q", "--hard", "HEAD~1"});
  Commit("d.txt");
  port::PullRequestError e = Failure([&] { Push(); });
  EXPECT_EQ(e.Kind(), PullRequestFailure::FailurePushRejected);
  EXPECT_EQ(e.Says().substr(0, 30), "the remote refused feature: [r") << e.Says();
  EXPECT_NE(Git(f, bare, {"rev-parse", "refs/heads/feature"}), Git(f, work, {"rev-parse", "HEAD"}));
}

TEST_F(BranchPush, TheRemotesHookRefuses) {
  std::string hook = bare + "/hooks/pre-receive";
  base::WriteFileAtomic(hook, "#!/bin/sh\necho 'no pushes today' >&2\nexit 1\n", 0755);
  port::PullRequestError e = Failure([&] { Push(); });
  EXPECT_EQ(e.Kind(), PullRequestFailure::FailurePushRejected);
  EXPECT_EQ(e.Says(), "the remote refused feature: [remote rejected] (pre-receive hook declined)");
}

TEST_F(BranchPush, KeepsTheConfiguredSshCommand) {
  Git(f, work, {"config", "core.sshCommand", "ssh -i /keys/mine"});
  EXPECT_TRUE(Push());
  EXPECT_EQ(f.EnvOf("git", 2)["GIT_SSH_COMMAND"],
            "ssh -i /keys/mine -o BatchMode=yes -o ConnectTimeout=10");
}

TEST_F(BranchPush, NamesThatAreNoBranchesRunNothing) {
  struct Case {
    const char* remote;
    const char* local;
    const char* remote_branch;
  };
  const Case cases[] = {
      {"origin", "-f", "feature"},       {"origin", "feature", "new branch"},
      {"origin", "a:b", "feature"},      {"-origin", "feature", "feature"},
      {"", "feature", "feature"},        {"origin", "feature", ""},
      {"origin", "feature", "x:refs/y"},
  };
  for (const Case& c : cases) {
    port::PullRequestError e =
        Failure([&] { prs.Push({}, work, c.remote, c.local, c.remote_branch); });
    EXPECT_EQ(e.Kind(), PullRequestFailure::FailureOther) << c.local;
    EXPECT_EQ(e.Says(), "no branch to push") << c.local;
  }
  EXPECT_TRUE(f.Calls("git").empty());
}

TEST_F(BranchPush, WhatAFailedPushMeans) {
  struct Case {
    const char* err;
    PullRequestFailure kind;
    const char* says;
  };
  const Case cases[] = {
      {"fatal: could not read Username for 'https://github.com': terminal prompts disabled",
       PullRequestFailure::FailureNoCredentials,
       "git has no credentials GitHub takes: fatal: could not read Username for "
       "'https://github.com': terminal prompts disabled"},
      {"fatal: unable to access 'https://bob:ghp_tok@github.com/o/r.git/': Could not resolve "
       "host: github.com",
       PullRequestFailure::FailureUnreachable,
       "GitHub could not be reached: fatal: unable to access 'https://github.com/o/r.git/': "
       "Could not resolve host: github.com"},
      {"remote: Permission to o/r.git denied to bob.\nfatal: unable to access "
       "'https://x:y@github.com/o/r.git/': The requested URL returned error: 403",
       PullRequestFailure::FailureForbidden,
       "GitHub refused the push: remote: Permission to o/r.git denied to bob."},
      {"To https://github.com/o/r.git\n ! [remote rejected] feature -> feature (hook declined)"
       "\nerror: failed to push some refs",
       PullRequestFailure::FailurePushRejected,
       "the push was refused: ! [remote rejected] feature -> feature (hook declined)"},
      {"fatal: something else", PullRequestFailure::FailureOther,
       "git push: fatal: something else"},
  };
  f.GitAnswers("case \"$1\" in push) cat \"$FAKE_DIR/push.err\" >&2; exit 128;; esac\n");
  for (const Case& c : cases) {
    base::WriteFileAtomic(f.dir + "/push.err", std::string(c.err) + "\n");
    port::PullRequestError e = Failure([&] { Push(); });
    EXPECT_EQ(e.Kind(), c.kind) << c.err;
    EXPECT_EQ(e.Says(), c.says) << c.err;
  }
}

TEST_F(BranchPush, TheHostsGitVariablesStayOut) {
  std::vector<std::string> env = f.Env();
  env.insert(env.end(),
             {"GIT_DIR=" + f.Path("elsewhere/.git"), "GIT_WORK_TREE=/", "GIT_SSH_VARIANT=ssh"});
  prs.access.Env = env;
  EXPECT_TRUE(Push());
  auto seen = f.EnvOf("git", 2);
  EXPECT_EQ(seen.count("GIT_DIR"), 0u);
  EXPECT_EQ(seen.count("GIT_WORK_TREE"), 0u);
  EXPECT_EQ(seen["GIT_SSH_VARIANT"], "ssh");
}

}  // namespace
}  // namespace quav::github
