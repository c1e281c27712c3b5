// The runner, the program lookup, the environments, and what is read of git's and gh's output.
#include "app/caller/github/text.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "app/caller/github/run.h"
#include "app/caller/github/testing.h"
#include "app/internal/platform/proc_testutil.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "base/utf8.h"

namespace quav::github {
namespace {

using testing::Fakes;

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

Ran Shell(const base::Context& ctx, const std::string& script,
          const std::optional<std::string>& input = std::nullopt) {
  return RunIn(ctx, "", kEnv, input, "/bin/sh", {"-c", script});
}

TEST(Run, KeepsTheFirst64KiBOfEachStreamAndRunsToTheEnd) {
  Ran ran = Shell({}, "head -c 1048576 /dev/zero; head -c 100000 /dev/zero >&2; echo done >&2");
  EXPECT_FALSE(ran.error);
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, std::string(65536, '\0'));
  EXPECT_EQ(ran.err.size(), 65536u);
}

TEST(Run, GivesInputFolderAndEnvironment) {
  base::TempDir dir;
  Ran ran = RunIn({}, dir.path(), {"PATH=/usr/bin:/bin", "WHO=me"}, "the body\n", "/bin/sh",
                  {"-c", "cat; pwd; echo \"$WHO\"; echo oops >&2; exit 3"});
  EXPECT_EQ(ran.out, "the body\n" + dir.path() + "\nme\n");
  EXPECT_EQ(ran.err, "oops\n");
  EXPECT_EQ(base::TextOf(ran.error), "exit status 3");
  EXPECT_EQ(ran.code, 3);
  // A program that never reads a large input still ends, and its status is what counts.
  Ran ignoring = Shell({}, "exit 0", std::string(1 << 20, 'x'));
  EXPECT_FALSE(ignoring.error);
}

TEST(Run, AnEndedContextStartsNothing) {
  std::stop_source stop;
  stop.request_stop();
  Ran ran = Shell(base::Context(stop.get_token()), "touch /nonexistent/should-not-run");
  EXPECT_FALSE(ran.started);
  EXPECT_TRUE(base::Is(ran.error, base::ErrCanceled));
}

TEST(Run, AProgramThatIsNotThereFailsToStart) {
  Ran ran = RunIn({}, "", kEnv, std::nullopt, "/nonexistent/gh", {});
  EXPECT_FALSE(ran.started);
  EXPECT_TRUE(base::IsErrno(ran.error, ENOENT));
}

TEST(Run, TheEndOfTheContextKillsTheWholeGroup) {
  base::TempDir dir;
  std::string pid_file = dir.path() + "/pid";
  base::CancelScope scope{base::Context()};
  std::jthread cancel([&] {
    // Once the program's own child is there, the caller gives up.
    if (platform::testing::Await([&] { return std::filesystem::exists(pid_file + ".done"); })) {
      scope.Cancel();
    }
  });
  Ran ran =
      RunIn(scope.context(), "", kEnv, std::nullopt, "/bin/sh",
            {"-c", "sleep 600 & echo $! > " + pid_file + "; touch " + pid_file + ".done; wait"});
  EXPECT_TRUE(ran.started);
  EXPECT_EQ(base::TextOf(ran.error), "sh: context canceled");
  EXPECT_TRUE(base::Is(ran.error, base::ErrCanceled));
  pid_t child = std::stoi(base::ReadFile(pid_file));
  // The sleep was in the program's group: it is gone too (reaped by whoever adopted it).
  EXPECT_TRUE(platform::testing::Await([&] {
    std::string stat;
    try {
      stat = base::ReadFile("/proc/" + std::to_string(child) + "/stat");
    } catch (const base::Error&) {
      return true;
    }
    return stat.find(") Z ") != std::string::npos;
  }));
}

TEST(Find, LooksOnlyWhereItIsTold) {
  Fakes f;
  std::string folder_named_gh = f.Path("dirs/gh");
  base::MakeDirs(folder_named_gh);
  std::string plain = f.Path("plain");
  base::WriteFileAtomic(plain + "_gh", "not a program", 0644);

  // An explicit path alone is tried, even when the search path has one.
  EXPECT_EQ(FindProgram("gh", "/nonexistent/gh", {}, f.bin), "");
  EXPECT_EQ(FindProgram("gh", f.GhPath(), {}, ""), f.GhPath());
  // Empty entries are skipped, a folder of that name is no program.
  EXPECT_EQ(FindProgram("gh", "", {}, "::" + f.Path("dirs") + ":" + f.bin), f.GhPath());
  EXPECT_EQ(FindProgram("gh", "", {}, f.Path("dirs")), "");
  // Then the fallbacks, used as they are; a file that cannot run is none.
  EXPECT_EQ(FindProgram("gh", "", {plain + "_gh", f.GhPath()}, f.Path("dirs")), f.GhPath());
  EXPECT_EQ(FindProgram("gh", "", {plain + "_gh"}, ""), "");
}

TEST(Env, NoPromptsAndBatchSsh) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool batch;  // the batch-mode ssh command is added
  };
  const Case cases[] = {
      {"none set", {"HOME=/h"}, true},
      {"an empty GIT_SSH_COMMAND", {"GIT_SSH_COMMAND="}, true},
      {"a GIT_SSH program", {"GIT_SSH=/usr/bin/myssh"}, false},
      {"an own ssh command", {"GIT_SSH_COMMAND=ssh -i key"}, false},
      {"a lower-case name", {"git_ssh=/x"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = CloneEnv(c.env);
    bool batch =
        std::find(env.begin(), env.end(),
                  "GIT_SSH_COMMAND=ssh -o BatchMode=yes -o ConnectTimeout=10") != env.end();
    EXPECT_EQ(batch, c.batch) << c.name;
    for (const char* e : {"LC_ALL=C", "GIT_TERMINAL_PROMPT=0",
                          "GIT_ASKPASS=", "SSH_ASKPASS=", "GCM_INTERACTIVE=never"}) {
      EXPECT_NE(std::find(env.begin(), env.end(), e), env.end()) << c.name << ": " << e;
    }
  }

  std::vector<std::string> host = {"GIT_DIR=/r/.git",      "GIT_WORK_TREE=/r",
                                   "GIT_INDEX_FILE=/i",    "GIT_CEILING_DIRECTORIES=/",
                                   "GIT_CONFIG_COUNT=1",   "GIT_CONFIG_KEY_0=core.x",
                                   "GIT_CONFIG_GLOBAL=/g", "GIT_TRACE=1",
                                   "GIT_SSH=/s",           "HOME=/h"};
  // A clone drops only what would put it in another repository.
  std::vector<std::string> clone = CloneEnv(host);
  EXPECT_EQ(std::vector<std::string>(clone.begin(), clone.begin() + 7),
            (std::vector<std::string>{"GIT_CEILING_DIRECTORIES=/", "GIT_CONFIG_COUNT=1",
                                      "GIT_CONFIG_KEY_0=core.x", "GIT_CONFIG_GLOBAL=/g",
                                      "GIT_TRACE=1", "GIT_SSH=/s", "HOME=/h"}));
  // The scratch repository of the push check takes none of the host's repository or its
  // configuration either.
  EXPECT_EQ(WithoutRepositoryVars(host),
            (std::vector<std::string>{"GIT_TRACE=1", "GIT_SSH=/s", "HOME=/h"}));
}

TEST(Text, FirstLineCutAndCredentials) {
  EXPECT_EQ(FirstLine("\n  To https://github.com/o/r.git\n\n  ! [rejected] main  \nmore", "x"),
            "! [rejected] main");
  EXPECT_EQ(FirstLine(" \n\t\n", "no answer"), "no answer");

  EXPECT_EQ(Cut(std::string(500, 'a'), 400), std::string(399, 'a') + "…");
  EXPECT_EQ(Cut("short", 400), "short");
  EXPECT_EQ(Cut("ééééé", 4), "ééé…");
  EXPECT_EQ(Cut("éééé", 4), "éééé");

  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"fatal: unable to access 'https://bob:ghp_secret@github.com/o/r.git/': 403",
       "fatal: unable to access 'https://github.com/o/r.git/': 403"},
      {"https://x-access-token:p@ss@github.com/o/r", "https://github.com/o/r"},
      {"ssh://git@github.com/o/r and https://tok@h/x", "ssh://github.com/o/r and https://h/x"},
      {"git@github.com:o/r.git mail me@example.com", "git@github.com:o/r.git mail me@example.com"},
      {"https://github.com/o/r@main", "https://github.com/o/r@main"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutCredentials(c.in), c.want) << c.in;
}

TEST(Text, ProgressLines) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, int>> want;
  };
  const Case cases[] = {
      {"Receiving objects:  45% (9/20), 1.2 MiB | 3 MiB/s", {{"receiving", 45}}},
      {"remote: Counting objects: 100% (9/9), done.", {{"counting", 100}}},
      {"  Resolving deltas:   0% (0/1)  ", {{"resolving", 0}}},
      {"remote: Compressing objects: 250% (1/5)", {{"compressing", 100}}},
      {"Receiving objects: 99999999999999999999% (1/5)", {{"receiving", 100}}},
      {"remote: Enumerating objects: 9, done.", std::nullopt},
      {"Unpacking objects: 50% (1/2)", std::nullopt},
      {"receiving objects: 50%", std::nullopt},
      {"x Receiving objects: 50%", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<port::GitProgress> got = ReadProgress(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->Phase, c.want->first) << c.line;
      EXPECT_EQ(got->Percent, c.want->second) << c.line;
    }
  }
}

TEST(Text, TheProgressWriterPacesEachPhase) {
  base::FakeTime clock(base::Time{});
  std::vector<std::pair<std::string, int>> heard;
  ProgressWriter w([&](const port::GitProgress& p) { heard.emplace_back(p.Phase, p.Percent); },
                   clock);
  w.Write("Cloning into 'x'...\nremote: Counting objects:  10% (1/10)\r");
  w.Write("remote: Counting objects:  10% (1/10)\r");  // the same pair twice: once
  w.Write("remote: Counting objects:  20% (2/10)\rremote: Counting obj");
  clock.Advance(300 * base::kMillisecond);
  w.Write("ects:  30% (3/10)\r");  // a line split between writes, past the pause
  w.Write("remote: Counting objects:  40% (4/10)\r");
  w.Write("remote: Counting objects: 100% (10/10)\r");  // done: at once
  w.Write("Receiving objects:   5% (1/20)\n");          // a new phase: at once
  w.Write(std::string(10000, 'x') + "\nReceiving objects:  50% (10/20)\n");
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, int>>{
                       {"counting", 10}, {"counting", 30}, {"counting", 100}, {"receiving", 5}}));
  std::string said = w.Said();
  EXPECT_EQ(said.size(), ProgressWriter::kTailMax);
  EXPECT_EQ(said.substr(said.size() - 33), "\nReceiving objects:  50% (10/20)\n");

  // Without a callback it only keeps the tail.
  ProgressWriter quiet(nullptr, clock);
  quiet.Write("Receiving objects: 5%\n");
  EXPECT_EQ(quiet.Said(), "Receiving objects: 5%\n");
}

TEST(Text, CloneFailures) {
  struct Case {
    const char* output;
    const char* reason;
    port::Clone outcome;
  };
  const Case cases[] = {
      {"Cloning into 'x'...\nremote: Repository not found.\nfatal: repository "
       "'https://github.com/o/r.git/' not found\n",
       "no such repository these credentials can see (git over https)", port::Clone::CloneNotFound},
      {"ERROR: Repository Not Found",
       "no such repository these credentials can see (git over https)", port::Clone::CloneNotFound},
      {"fatal: could not read Username for 'https://github.com': terminal prompts disabled",
       "git over https: no credentials", port::Clone::CloneFailed},
      {"git@github.com: Permission denied (publickey).\nfatal: Could not read from remote",
       "git over https: no key GitHub takes", port::Clone::CloneFailed},
      {"Host key verification failed.\n", "git over https: github.com's ssh host key is not known",
       port::Clone::CloneFailed},
      {"Cloning into 'x'...\nwarning: odd\nfatal: the end\n", "git over https: fatal: the end",
       port::Clone::CloneFailed},
      {"Cloning into 'x'...\nwarning: odd\n", "git over https: warning: odd",
       port::Clone::CloneFailed},
      {"Cloning into 'x'...\r\nReceiving objects:  5% (1/20)\r\n\n", "git over https: no answer",
       port::Clone::CloneFailed},
  };
  for (const Case& c : cases) {
    auto [reason, outcome] = ClassifyClone(c.output, "git over https");
    EXPECT_EQ(reason, c.reason) << c.output;
    EXPECT_EQ(outcome, c.outcome) << c.output;
  }
  // git's own line is shortened.
  auto [reason, outcome] = ClassifyClone("fatal: " + std::string(300, 'z'), "git");
  EXPECT_EQ(base::RuneCount(reason), 5 + 160u);
}

TEST(Text, DryRunPushes) {
  struct Case {
    bool ok;
    const char* err;
    port::Push push;
    const char* says;
  };
  const Case cases[] = {
      {true, "", port::Push::PushAllowed, "may push (git over https)"},
      {false, "remote: Permission to o/r.git denied to bob.\nfatal: unable to access",
       port::Push::PushRefused, "bob may not push (git over https)"},
      {false, "remote: Repository not found.\n", port::Push::PushRefused,
       "no such repository these credentials can see (git over https)"},
      {false, "fatal: could not read Username for 'https://github.com': terminal prompts disabled",
       port::Push::PushUnknown, "git over https: no credentials"},
      {false, "git@github.com: Permission denied (publickey).", port::Push::PushUnknown,
       "git over https: no key GitHub takes"},
      {false,
       "To https://github.com/o/r.git\nfatal: unable to access 'https://u:tok@github.com/': x",
       port::Push::PushUnknown, "git over https: fatal: unable to access 'https://github.com/': x"},
      {false, "", port::Push::PushUnknown, "git over https: no answer"},
  };
  for (const Case& c : cases) {
    port::PushAnswer a = Classify(c.ok, c.err, "git over https");
    EXPECT_EQ(a.Push, c.push) << c.err;
    EXPECT_EQ(a.Says, c.says) << c.err;
  }
}

TEST(Text, PorcelainPushes) {
  const std::string out =
      "To /r.git\n"
      "=\trefs/heads/a:refs/heads/a\t[up to date]\n"
      "*\trefs/heads/b:refs/heads/new\t[new branch]\n"
      "!\trefs/heads/c:refs/heads/c\t [remote rejected] (pre-receive hook declined) \n"
      "Done\n";
  EXPECT_EQ(PushFlag(out, "refs/heads/a"), '=');
  EXPECT_EQ(PushFlag(out, "refs/heads/new"), '*');
  EXPECT_EQ(PushFlag(out, "refs/heads/c"), '!');
  EXPECT_EQ(PushFlag(out, "refs/heads/b"), std::nullopt);
  EXPECT_EQ(PushFlag("!!\trefs/heads/x:refs/heads/x\tx\n", "refs/heads/x"), std::nullopt);

  EXPECT_EQ(RejectedWhy(out, "error: ignored"), "[remote rejected] (pre-receive hook declined)");
  EXPECT_EQ(RejectedWhy("", "To https://u:t@h/r\nhint: x\nremote: no https://u:t@h/r here\n"),
            "remote: no https://h/r here");
  EXPECT_EQ(RejectedWhy("", "To x\n  ! [rejected]  main -> main (fetch first)\n"),
            "! [rejected]  main -> main (fetch first)");
  EXPECT_EQ(RejectedWhy("", "hint: something\n"), "hint: something");
  EXPECT_EQ(RejectedWhy("", ""), "no reason given");
}

TEST(Text, GhAnswers) {
  std::optional<port::GitHubRepo> fork = ReadRepoView(
      R"({"nameWithOwner":"me/tools","isFork":true,"defaultBranchRef":{"name":"trunk"},
          "parent":{"name":"tools","owner":{"login":"octo"}},"extra":[1,2]})");
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->Name, "me/tools");
  EXPECT_TRUE(fork->Fork);
  EXPECT_EQ(fork->DefaultBranch, "trunk");
  EXPECT_EQ(fork->Parent, "octo/tools");
  std::optional<port::GitHubRepo> plain = ReadRepoView(
      R"({"nameWithOwner":"octo/tools","isFork":false,"parent":null,"defaultBranchRef":null})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Parent, "");
  EXPECT_EQ(plain->DefaultBranch, "");
  EXPECT_FALSE(ReadRepoView(R"({"nameWithOwner":""})"));
  EXPECT_FALSE(ReadRepoView("not json"));
  EXPECT_FALSE(ReadRepoView(R"(["octo/tools"])"));

  const std::string list = R"([
    {"number":7,"url":"https://github.com/fork/tools/pull/7","headRefName":"feature",
     "isCrossRepository":true,"baseRefName":"main","headRefOid":"aaa","isDraft":false},
    {"number":8,"url":"https://github.com/octo/tools/pull/8","headRefName":"feature-2",
     "isCrossRepository":false},
    {"number":9,"url":"https://github.com/octo/tools/pull/9","headRefName":"feature",
     "isCrossRepository":false,"baseRefName":"main","headRefOid":"bbb","isDraft":true}])";
  auto found = ReadPullRequestList(list, "octo/tools", "feature");
  ASSERT_TRUE(found && *found);
  const port::PullRequest& pr = **found;
  EXPECT_EQ(pr.URL, "https://github.com/octo/tools/pull/9");
  EXPECT_EQ(pr.Repo, "octo/tools");
  EXPECT_EQ(pr.Head, "feature");
  EXPECT_EQ(pr.HeadOID, "bbb");
  EXPECT_EQ(pr.Base, "main");
  EXPECT_EQ(pr.Number, 9);
  EXPECT_TRUE(pr.Draft);
  EXPECT_TRUE(pr.Existed);
  // Only one from a fork with that branch name: not found.
  auto from_fork = ReadPullRequestList(
      R"([{"number":7,"url":"https://github.com/octo/tools/pull/7","headRefName":"feature",
           "isCrossRepository":true}])",
      "octo/tools", "feature");
  ASSERT_TRUE(from_fork);
  EXPECT_FALSE(*from_fork);
  auto other_host = ReadPullRequestList(
      R"([{"number":1,"url":"https://example.com/o/r/pull/1","headRefName":"x"}])", "o/r", "x");
  ASSERT_TRUE(other_host);
  EXPECT_FALSE(*other_host);
  EXPECT_FALSE(ReadPullRequestList("{}", "o/r", "x"));
  EXPECT_FALSE(ReadPullRequestList("", "o/r", "x"));
}

TEST(Text, PullRequestAddresses) {
  port::NewPullRequest want{"octo/tools", "feature", "main", "T", "B", true};
  std::optional<port::PullRequest> pr = Pulled("https://github.com/octo/tools/pull/12", want);
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->Repo, "octo/tools");
  EXPECT_EQ(pr->Number, 12);
  EXPECT_EQ(pr->Head, "feature");
  EXPECT_EQ(pr->Base, "main");
  EXPECT_TRUE(pr->Draft);
  EXPECT_FALSE(pr->Existed);
  EXPECT_EQ(pr->HeadOID, "");
  for (const char* bad :
       {"https://example.com/octo/tools/pull/12", "https://github.com/octo/tools/pull/12/",
        "https://github.com/octo/tools/pull/0", "https://githubxcom/octo/tools/pull/1",
        "see https://github.com/octo/tools/pull/12", "https://github.com/a/b/c/pull/1",
        "https://github.com/octo/tools/pull/99999999999999999999"}) {
    EXPECT_FALSE(Pulled(bad, want)) << bad;
  }
  EXPECT_EQ(AlreadyOpen("a pull request for branch \"feature\" into branch \"main\" already "
                        "exists:\nhttps://github.com/octo/tools/pull/5\n"),
            "https://github.com/octo/tools/pull/5");
  EXPECT_EQ(AlreadyOpen("already exists"), "");
  EXPECT_EQ(LastLine("Creating pull request...\n\nhttps://github.com/o/r/pull/3\n\n  \n"),
            "https://github.com/o/r/pull/3");
}

TEST(Text, GhAsCredentialHelper) {
  EXPECT_EQ(WebBase("  https://git.example/// "), "https://git.example");
  EXPECT_EQ(WebBase(" / "), "https://github.com");
  EXPECT_EQ(WebBase(""), "https://github.com");
  EXPECT_EQ(GhHelper(R"(C:\Program Files\it's\gh.exe)"),
            R"(!'C:/Program Files/it'\''s/gh.exe' auth git-credential)");
  EXPECT_EQ(GhFlags("/bin/gh", "https://github.com"),
            (std::vector<std::string>{"-c", "credential.https://github.com.helper=", "-c",
                                      "credential.https://github.com.helper=!'/bin/gh' auth "
                                      "git-credential"}));
}

}  // namespace
}  // namespace quav::github
