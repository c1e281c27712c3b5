// Clones and fetches with the real git, from bare repositories in the test's folder; the ways
// that would need GitHub over the network are answered by the git shim instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/github/github.h"
#include "app/caller/github/testing.h"
#include "app/internal/platform/proc_testutil.h"
#include "base/context.h"
#include "base/file.h"

namespace quav::github {
namespace {

using testing::Fakes;
using testing::Git;
using testing::MakeRepo;
using Args = std::vector<std::string>;

const Args kFixed = {"-c", "gc.auto=0", "-c", "maintenance.auto=false"};

Args Concat(std::initializer_list<Args> parts) {
  Args out;
  for (const Args& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Args GhFlagsFor(const Fakes& f, const std::string& base) {
  std::string key = "credential." + base + ".helper";
  return {"-c", key + "=", "-c", key + "=!'" + f.GhPath() + "' auth git-credential"};
}

// GitHub at a folder of bare repositories: octo/tools there, with two commits.
struct Remote {
  explicit Remote(const Fakes& f) : root(f.Path("remotes")), base("file://" + root) {
    MakeRepo(f, f.Path("work"), {"a.txt", "b.txt"}, root + "/octo/tools.git");
  }
  std::string root;
  std::string base;
};

TEST(Clone, WithGhsCredentialsFirstAndItsProgress) {
  Fakes f;
  Remote remote(f);
  github::Access access = f.Access();
  access.GitHub = remote.base + "//";
  std::string folder = f.Path("clones/tools");
  base::MakeDirs(folder);
  base::WriteFileAtomic(folder + "/left-over", "x");

  std::vector<port::GitProgress> heard;
  port::CloneAnswer a = access.Clone({}, "octo", "tools", folder,
                                     [&](const port::GitProgress& p) { heard.push_back(p); });
  EXPECT_EQ(a.Clone, port::Clone::CloneMade) << a.Says;
  EXPECT_EQ(a.Via, "gh");
  EXPECT_EQ(a.URL, remote.base + "/octo/tools.git");
  EXPECT_EQ(a.Says, "");
  EXPECT_EQ(f.Calls("git"),
            (std::vector<Args>{Concat({GhFlagsFor(f, remote.base),
                                       kFixed,
                                       {"clone", "--no-checkout", "--progress", "--",
                                        remote.base + "/octo/tools.git", folder}})}));
  // Cloned without a checkout, into a folder emptied first.
  EXPECT_EQ(Git(f, folder, {"rev-list", "--count", "origin/main"}), "2");
  EXPECT_FALSE(std::filesystem::exists(folder + "/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/left-over"));

  // The objects were received; every phase git showed was heard at its end, at once.
  std::map<std::string, int> last;
  for (const port::GitProgress& p : heard) last[p.Phase] = p.Percent;
  EXPECT_EQ(last.count("receiving"), 1u);
  for (const auto& [phase, percent] : last) EXPECT_EQ(percent, 100) << phase;

  auto env = f.EnvOf("git", 1);
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
  EXPECT_EQ(env["GCM_INTERACTIVE"], "never");
  EXPECT_EQ(env["GIT_SSH_COMMAND"], "ssh -o BatchMode=yes -o ConnectTimeout=10");
}

TEST(Clone, NoGitTouchesNothing) {
  Fakes f({.gh = true, .git = false});
  std::string folder = f.Path("clones/tools");
  base::MakeDirs(folder);
  base::WriteFileAtomic(folder + "/keep", "x");
  port::CloneAnswer a = f.Access().Clone({}, "octo", "tools", folder, nullptr);
  EXPECT_EQ(a.Clone, port::Clone::CloneFailed);
  EXPECT_EQ(a.Says, "git is not installed");
  EXPECT_TRUE(std::filesystem::exists(folder + "/keep"));
}

// The three ways against GitHub's own address, in order, each forced to fail or answered here.
TEST(Clone, TheWaysInOrderAndTheirReasons) {
  const std::string https = "https://github.com/octo/tools.git";
  const std::string ssh = "git@github.com:octo/tools.git";
  const std::string no_user =
      "echo \"fatal: could not read Username for 'https://github.com': terminal prompts "
      "disabled\" >&2; exit 128";
  const std::string not_found =
      "echo 'remote: Repository not found.' >&2; echo \"fatal: repository "
      "'https://github.com/octo/tools.git/' not found\" >&2; exit 128";
  const std::string no_key =
      "echo 'git@github.com: Permission denied (publickey).' >&2; echo 'fatal: Could not read "
      "from remote repository.' >&2; exit 128";
  struct Case {
    const char* name;
    bool gh;
    std::string gh_way, https_way, ssh_way;
    port::Clone outcome;
    std::string says;
  };
  const Case cases[] = {
      {"every way fails", true, no_user, no_user, no_key, port::Clone::CloneFailed,
       "git with gh's credentials: no credentials; git over https: no credentials; git over ssh: "
       "no key GitHub takes"},
      {"every way finds none", true, not_found, not_found,
       "echo 'ERROR: Repository not found.' >&2; exit 128", port::Clone::CloneNotFound,
       "no such repository these credentials can see (git with gh's credentials); no such "
       "repository these credentials can see (git over https); no such repository these "
       "credentials can see (git over ssh)"},
      {"one finds none, one has no credentials", false, "", not_found, no_key,
       port::Clone::CloneFailed,
       "no such repository these credentials can see (git over https); git over ssh: no key "
       "GitHub takes"},
      {"the host key is not known", false, "", no_user,
       "echo 'Host key verification failed.' >&2; exit 128", port::Clone::CloneFailed,
       "git over https: no credentials; git over ssh: github.com's ssh host key is not known"},
  };
  for (const Case& c : cases) {
    Fakes f({.gh = c.gh});
    // The gh way is told from the plain https way by its credential flags.
    std::string script = "case \"$*\" in\n";
    if (c.gh) script += "  -c\\ credential.*) " + c.gh_way + ";;\n";
    script += "  *' -- " + https + " '*) " + c.https_way + ";;\n";
    script += "  *' -- " + ssh + " '*) " + c.ssh_way + ";;\n";
    script += "esac\n";
    f.GitAnswers(script);
    std::string folder = f.Path("clones/tools");
    port::CloneAnswer a = f.Access().Clone({}, "octo", "tools", folder, nullptr);
    EXPECT_EQ(a.Clone, c.outcome) << c.name;
    EXPECT_EQ(a.Says, c.says) << c.name;
    EXPECT_EQ(a.Via, "") << c.name;
    EXPECT_EQ(a.URL, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder)) << c.name;
    std::vector<Args> want;
    if (c.gh) {
      want.push_back(Concat({GhFlagsFor(f, "https://github.com"),
                             kFixed,
                             {"clone", "--no-checkout", "--progress", "--", https, folder}}));
    }
    want.push_back(Concat({kFixed, {"clone", "--no-checkout", "--progress", "--", https, folder}}));
    want.push_back(Concat({kFixed, {"clone", "--no-checkout", "--progress", "--", ssh, folder}}));
    EXPECT_EQ(f.Calls("git"), want) << c.name;
  }
}

TEST(Clone, OverSshWhenHttpsHasNoCredentials) {
  Fakes f({.gh = false});
  Remote remote(f);
  f.GitAnswers(
      "case \"$*\" in *' -- https://github.com/'*) echo 'fatal: Authentication failed for "
      "https://github.com/' >&2; exit 128;; esac\n");
  f.GitConfig("[url \"" + remote.base + "/\"]\n\tinsteadOf = git@github.com:\n");
  std::string folder = f.Path("clones/tools");
  port::CloneAnswer a = f.Access().Clone({}, "octo", "tools", folder, nullptr);
  EXPECT_EQ(a.Clone, port::Clone::CloneMade) << a.Says;
  EXPECT_EQ(a.Via, "git");
  EXPECT_EQ(a.URL, "git@github.com:octo/tools.git");
  EXPECT_EQ(Git(f, folder, {"rev-list", "--count", "origin/main"}), "2");
}

TEST(Clone, AnAddressWithCredentialsIsNeverShown) {
  Fakes f({.gh = false});
  github::Access access = f.Access();
  access.GitHub = "https://bob:ghp_secret@git.example/";
  // The address given to git keeps them: git needs them.
  f.GitAnswers(
      "case \"$*\" in *' -- https://bob:ghp_secret@git.example/octo/tools.git '*) "
      "echo \"fatal: unable to access 'https://bob:ghp_secret@git.example/octo/tools.git/': "
      "The requested URL returned error: 500\" >&2; exit 128;; esac\n");
  port::CloneAnswer failed = access.Clone({}, "octo", "tools", f.Path("c1"), nullptr);
  EXPECT_EQ(failed.Says,
            "git over https: fatal: unable to access 'https://git.example/octo/tools.git/': The "
            "requested URL returned error: 500");

  f.GitAnswers("case \"$*\" in *' clone '*) exit 0;; esac\n");
  port::CloneAnswer made = access.Clone({}, "octo", "tools", f.Path("c2"), nullptr);
  EXPECT_EQ(made.Clone, port::Clone::CloneMade);
  EXPECT_EQ(made.URL, "https://git.example/octo/tools.git");
}

TEST(Clone, AnEndedContextEndsTheClone) {
  Fakes f;
  f.GitAnswers(
      "echo $$ > \"$FAKE_DIR/pid\"; sleep 600 & echo $! > \"$FAKE_DIR/child\"; "
      "touch \"$FAKE_DIR/started\"; wait\n");
  base::CancelScope scope{base::Context()};
  std::jthread cancel([&] {
    if (platform::testing::Await([&] { return std::filesystem::exists(f.dir + "/started"); })) {
      scope.Cancel();
    }
  });
  std::string folder = f.Path("clones/tools");
  port::CloneAnswer a = f.Access().Clone(scope.context(), "octo", "tools", folder, nullptr);
  EXPECT_EQ(a.Clone, port::Clone::CloneFailed);
  EXPECT_EQ(a.Says, "git with gh's credentials: no answer; no answer in time");
  EXPECT_EQ(f.Calls("git").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder));
  // What git started went with it.
  std::string child = base::ReadFile(f.dir + "/child");
  child.pop_back();
  EXPECT_TRUE(platform::testing::Await([&] {
    std::error_code ec;
    if (!std::filesystem::exists("/proc/" + child, ec)) return true;
    std::string stat;
    try {
      stat = base::ReadFile("/proc/" + child + "/stat");
    } catch (const base::Error&) {
      return true;
    }
    return stat.find(") Z ") != std::string::npos;
  }));
}

TEST(Fetch, BringsTheCloneUpToDate) {
  Fakes f;
  Remote remote(f);
  github::Access access = f.Access();
  access.GitHub = remote.base;
  std::string folder = f.Path("clones/tools");
  ASSERT_EQ(access.Clone({}, "octo", "tools", folder, nullptr).Clone, port::Clone::CloneMade);
  // One more commit on GitHub.
  std::string work = f.Path("work");
  base::WriteFileAtomic(work + "/c.txt", "c");
  Git(f, work, {"add", "c.txt"});
  Git(f, work, {"commit", "-q", "-m", "c"});
  Git(f, work, {"push", "-q", remote.root + "/octo/tools.git", "main"});

  port::CloneAnswer a = access.Fetch({}, folder, "gh", nullptr);
  EXPECT_EQ(a.Clone, port::Clone::CloneMade) << a.Says;
  EXPECT_EQ(a.Via, "gh");
  EXPECT_EQ(a.URL, "");
  EXPECT_EQ(Git(f, folder, {"rev-list", "--count", "origin/main"}), "3");
  EXPECT_EQ(f.Calls("git").back(),
            Concat({{"-C", folder},
                    GhFlagsFor(f, remote.base),
                    kFixed,
                    {"fetch", "--prune", "--no-recurse-submodules", "--progress", "origin"}}));
}

TEST(Fetch, AGhCloneWithoutGhFetchesWithPlainGit) {
  Fakes f({.gh = false});
  Remote remote(f);
  github::Access access = f.Access();
  access.GitHub = remote.base;
  std::string folder = f.Path("clones/tools");
  ASSERT_EQ(access.Clone({}, "octo", "tools", folder, nullptr).Clone, port::Clone::CloneMade);
  std::filesystem::remove_all(remote.root);

  port::CloneAnswer a = access.Fetch({}, folder, "gh", nullptr);
  EXPECT_EQ(a.Clone, port::Clone::CloneFailed);
  EXPECT_EQ(a.Via, "gh");
  EXPECT_EQ(a.Says.substr(0, 12), "git: fatal: ") << a.Says;
  EXPECT_EQ(f.Calls("git").back(),
            Concat({{"-C", folder},
                    kFixed,
                    {"fetch", "--prune", "--no-recurse-submodules", "--progress", "origin"}}));

  // A repository gone for these credentials is told as such.
  f.GitAnswers("echo 'remote: Repository not found.' >&2; exit 128\n");
  port::CloneAnswer gone = access.Fetch({}, folder, "git", nullptr);
  EXPECT_EQ(gone.Clone, port::Clone::CloneNotFound);
  EXPECT_EQ(gone.Says, "no such repository these credentials can see (git)");
}

}  // namespace
}  // namespace quav::github
