// The push check: gh's answer when it has one, else a dry-run push from a scratch repository
// with the real git.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/github/github.h"
#include "app/caller/github/testing.h"
#include "app/internal/platform/proc_testutil.h"
#include "base/context.h"

namespace quav::github {
namespace {

using testing::Fakes;
using testing::Git;
using testing::MakeRepo;
using Args = std::vector<std::string>;

// gh signed in as bob, whose view of octo/tools is the given shell text.
std::string SignedIn(const std::string& repo_answer) {
  return "if [ \"$4\" = user ]; then echo bob; exit 0; fi\n"
         "if [ \"$4\" = repos/octo/tools ]; then " +
         repo_answer + "; fi\n";
}

// git's answers to the dry-run pushes over https and over ssh.
std::string DryRuns(const std::string& https, const std::string& ssh) {
  return "case \"$*\" in\n"
         "  'push --dry-run --no-verify --porcelain https://github.com/'*) " +
         https +
         ";;\n"
         "  'push --dry-run --no-verify --porcelain git@github.com:'*) " +
         ssh +
         ";;\n"
         "esac\n";
}

TEST(PushCheck, ASignedInGhAnswersAlone) {
  struct Case {
    const char* answer;
    port::Push push;
    const char* says;
  };
  const Case cases[] = {
      {"echo true; exit 0", port::Push::PushAllowed, "bob may push (gh)"},
      {"echo false; exit 0", port::Push::PushRefused, "bob has read access only (gh)"},
      {"echo 'gh: Not Found (HTTP 404)' >&2; exit 1", port::Push::PushRefused,
       "no such repository that bob can see (gh)"},
  };
  for (const Case& c : cases) {
    Fakes f;
    f.GhAnswers(SignedIn(c.answer));
    port::PushAnswer a = f.Access().Push({}, "octo", "tools");
    EXPECT_EQ(a.Push, c.push) << c.answer;
    EXPECT_EQ(a.Says, c.says) << c.answer;
    EXPECT_EQ(f.Calls("gh"),
              (std::vector<Args>{{"api", "--hostname", "github.com", "user", "--jq", ".login"},
                                 {"api", "--hostname", "github.com", "repos/octo/tools", "--jq",
                                  ".permissions.push"}}));
    EXPECT_TRUE(f.Calls("git").empty()) << "git is not started after gh's clear answer";
    auto env = f.EnvOf("gh", 1);
    EXPECT_EQ(env["GH_PROMPT_DISABLED"], "1");
    EXPECT_EQ(env["GH_NO_UPDATE_NOTIFIER"], "1");
    EXPECT_EQ(env["NO_COLOR"], "1");
    EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
  }
}

TEST(PushCheck, SignedOutAndNoGitCannotTell) {
  Fakes f({.gh = true, .git = false});
  f.GhAnswers("echo 'To get started with GitHub CLI, please run:  gh auth login' >&2; exit 4\n");
  port::PushAnswer a = f.Access().Push({}, "octo", "tools");
  EXPECT_EQ(a.Push, port::Push::PushUnknown);
  EXPECT_EQ(a.Says, "gh is not signed in to github.com; git is not installed");
  EXPECT_EQ(f.Calls("gh").size(), 1u);
}

TEST(PushCheck, ADryRunPushFromAScratchRepository) {
  Fakes f;
  // gh has no clear answer; https://github.com/ is a bare repository here.
  f.GhAnswers(SignedIn("echo; exit 0"));
  std::string remotes = f.Path("remotes");
  Git(f, "", {"init", "-q", "--bare", remotes + "/octo/tools.git"});
  f.GitConfig("[url \"file://" + remotes + "/\"]\n\tinsteadOf = https://github.com/\n");

  port::PushAnswer a = f.Access().Push({}, "octo", "tools");
  EXPECT_EQ(a.Push, port::Push::PushAllowed);
  EXPECT_EQ(a.Says, "may push (git over https)") << "a clear git answer comes without gh's note";
  EXPECT_EQ(
      f.Calls("git"),
      (std::vector<Args>{
          {"init", "-q"},
          {"-c", "user.name=quav", "-c", "user.email=quav@localhost", "-c", "commit.gpgsign=false",
           "commit", "-q", "--no-verify", "--allow-empty", "-m", "quav push check"},
          {"push", "--dry-run", "--no-verify", "--porcelain", "https://github.com/octo/tools.git",
           "HEAD:refs/heads/quav-push-check"}}));
  // Nothing was pushed.
  EXPECT_EQ(Git(f, remotes + "/octo/tools.git", {"for-each-ref"}), "");

  // The scratch repository: a fresh folder of this user alone, gone afterwards.
  std::vector<std::string> where = f.WhereOf(1);
  std::string tmp = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(where[0].substr(0, tmp.size() + 17), tmp + "/quav-push-check-");
  EXPECT_GT(where[0].size(), tmp.size() + 17);
  EXPECT_EQ(where[1], "700");
  EXPECT_FALSE(std::filesystem::exists(where[0]));
  EXPECT_EQ(f.WhereOf(3)[0], where[0]);

  auto env = f.EnvOf("git", 3);
  EXPECT_EQ(env["LC_ALL"], "C");
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
  EXPECT_EQ(env["GCM_INTERACTIVE"], "never");
  EXPECT_EQ(env["GIT_SSH_COMMAND"], "ssh -o BatchMode=yes -o ConnectTimeout=10");
  EXPECT_TRUE(env.count("GIT_ASKPASS") == 1 && env["GIT_ASKPASS"].empty());
  EXPECT_TRUE(env.count("SSH_ASKPASS") == 1 && env["SSH_ASKPASS"].empty());
}

TEST(PushCheck, WhatEachGitWayAnswered) {
  struct Case {
    const char* name;
    std::string https;
    std::string ssh;
    port::Push push;
    const char* says;
  };
  const Case cases[] = {
      {"no credentials either way",
       "echo \"fatal: could not read Username for 'https://github.com': terminal prompts "
       "disabled\" >&2; exit 128",
       "echo 'git@github.com: Permission denied (publickey).' >&2; exit 128",
       port::Push::PushUnknown,
       "gh is not installed; git over https: no credentials; git over ssh: no key GitHub takes"},
      {"ssh refuses",
       "echo \"fatal: unable to access 'https://bob:ghp_x@github.com/octo/tools.git/': The "
       "requested URL returned error: 500\" >&2; exit 128",
       "echo 'ERROR: Permission to octo/tools.git denied to carol.' >&2; exit 128",
       port::Push::PushRefused, "carol may not push (git over ssh)"},
      {"a reason of git's own, credentials cut",
       "echo \"fatal: unable to access 'https://bob:ghp_x@github.com/octo/tools.git/': The "
       "requested URL returned error: 500\" >&2; exit 128",
       "echo 'ssh: connect to host github.com port 22: Connection timed out' >&2; exit 128",
       port::Push::PushUnknown,
       "gh is not installed; git over https: fatal: unable to access "
       "'https://github.com/octo/tools.git/': The requested URL returned error: 500; git over "
       "ssh: ssh: connect to host github.com port 22: Connection timed out"},
  };
  for (const Case& c : cases) {
    Fakes f;
    github::Access access = f.Access();
    // A configured gh that is not there: no gh, though the search path has one.
    access.Gh = f.Path("nowhere/gh");
    f.GitAnswers(DryRuns(c.https, c.ssh));
    port::PushAnswer a = access.Push({}, "octo", "tools");
    EXPECT_EQ(a.Push, c.push) << c.name;
    EXPECT_EQ(a.Says, c.says) << c.name;
    EXPECT_TRUE(f.Calls("gh").empty()) << c.name;
    std::vector<Args> calls = f.Calls("git");
    ASSERT_EQ(calls.size(), 4u) << c.name;
    EXPECT_EQ(calls[3], (Args{"push", "--dry-run", "--no-verify", "--porcelain",
                              "git@github.com:octo/tools.git", "HEAD:refs/heads/quav-push-check"}));
  }
}

TEST(PushCheck, AnEndedContextTriesNoFurtherWay) {
  Fakes f({.gh = false});
  f.GitAnswers(DryRuns("touch \"$FAKE_DIR/started\"; sleep 600 & wait", "exit 0"));
  base::CancelScope scope{base::Context()};
  std::jthread cancel([&] {
    if (platform::testing::Await([&] { return std::filesystem::exists(f.dir + "/started"); })) {
      scope.Cancel();
    }
  });
  port::PushAnswer a = f.Access().Push(scope.context(), "octo", "tools");
  EXPECT_EQ(a.Push, port::Push::PushUnknown);
  EXPECT_EQ(a.Says, "gh is not installed; git over https: no answer");
  EXPECT_EQ(f.Calls("git").size(), 3u) << "no ssh attempt";
  EXPECT_FALSE(std::filesystem::exists(f.WhereOf(1)[0]));
}

// A host started inside someone's repository (GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE set in
// its environment) must not make the check's commit there.
TEST(PushCheck, TheHostsRepositoryVariablesStayOut) {
  Fakes f({.gh = false});
  std::string mine = f.Path("mine");
  MakeRepo(f, mine, {"a.txt"});
  std::string head = Git(f, mine, {"rev-parse", "HEAD"});
  std::string index = base::ReadFile(mine + "/.git/index");

  struct Var {
    const char* name;
    std::string value;
  };
  const Var vars[] = {{"GIT_DIR", mine + "/.git"},
                      {"GIT_WORK_TREE", mine},
                      {"GIT_INDEX_FILE", mine + "/.git/index"},
                      {"FAKE_DIR", f.dir},
                      {"REAL_GIT", testing::kRealGit}};
  for (const Var& v : vars) ::setenv(v.name, v.value.c_str(), 1);
  f.GitAnswers(DryRuns("echo 'remote: Permission to octo/tools.git denied to bob.' >&2; exit 128",
                       "exit 0"));
  github::Access access;  // this process's environment
  access.Path = f.bin;
  access.Fallbacks = std::vector<std::string>{};
  port::PushAnswer a = access.Push({}, "octo", "tools");
  for (const Var& v : vars) ::unsetenv(v.name);

  EXPECT_EQ(a.Push, port::Push::PushRefused);
  EXPECT_EQ(a.Says, "bob may not push (git over https)");
  ASSERT_EQ(f.Calls("git").size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    auto env = f.EnvOf("git", n);
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) {
      EXPECT_EQ(env.count(name), 0u) << name << " reached git call " << n;
    }
  }
  EXPECT_EQ(Git(f, mine, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(Git(f, mine, {"rev-list", "--all", "--count"}), "1");
  EXPECT_EQ(base::ReadFile(mine + "/.git/index"), index);
}

}  // namespace
}  // namespace quav::github
