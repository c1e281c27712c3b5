// The activity view of a session, the read-only git runner and the git reads beneath the view,
// tried on real repositories (and a stand-in git where the real one cannot show the case), and
// the activity figures of an Agent.
#include "app/module/session/service/session_activity.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/platform/collect.h"
#include "app/internal/platform/process.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/activity_git.h"
#include "app/module/session/service/git_reads.h"
#include "app/module/session/service/service_testing.h"
#include "base/build_tree_testing.h"
#include "base/env_testing.h"
#include "base/signal.h"
#include "base/temp_dir.h"

namespace quav::session::service {

// Hands the tests the two Views methods they drive directly, with a summary and an input built by
// hand instead of read from the store.
class ActivityViewPeer {
 public:
  using Input = Views::ActivityInput;
  static std::shared_ptr<api::SessionActivity> Activity(Service& s, const api::SessionSummary& sum,
                                                        const Input& in) {
    return s.views().activity(sum, in);
  }
  static std::pair<std::string, std::string> WorkPlace(Service& s, const model::Session& row) {
    return s.views().workPlace(base::Context(), row);
  }
};

namespace {

using base::testing::ScopedEnv;

namespace fs = std::filesystem;
using State = api::SessionActivityState;
using Peer = ActivityViewPeer;

// A shell command run in the folder with git's identity set and the person's git configuration
// out of the way; the test fails when it does.
void Sh(const std::string& dir, const std::string& cmd) {
  platform::CollectSpec spec;
  spec.Path = "/bin/sh";
  spec.Argv = {"sh", "-c", cmd};
  spec.Dir = dir;
  // Inherited GIT_ variables are dropped because one such as GIT_DIR would send the commands to
  // another repository; PATH and the rest stay, so the shell finds its tools.
  for (std::string& e : platform::Environ()) {
    if (!e.starts_with("GIT_")) spec.Env.push_back(std::move(e));
  }
  for (const char* e : {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=t",
                        "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=t",
                        "GIT_COMMITTER_EMAIL=t@example.com"}) {
    spec.Env.push_back(e);
  }
  const platform::Collected c =
      platform::Collect(base::Context().WithTimeout(30 * base::kSecond), spec);
  // ASSERT_TRUE leaves this function, not the test that called it: the failure is recorded and the
  // test runs on with a half-made repository, so the first failure printed is the one to look at.
  ASSERT_TRUE(c.Ended && c.Code == 0) << cmd << ": " << c.Output;
}

// A run of the session that has ended, for its turns to belong to.
void EndedRuntime(store::Tx& tx, const std::string& id, const std::string& session) {
  // The row is written in the caller's transaction, so a turn inserted later in the same commit
  // finds its runtime. Its exited state also keeps the session from counting as live.
  model::Runtime rt;
  rt.ID = id;
  rt.SessionID = session;
  rt.Generation = 1;
  rt.State = model::RuntimeState::kExited;
  dal::InsertRuntime(tx, rt);
}

// A repository with one committed file of one line on the branch main.
std::string Repo(const std::string& dir) {
  // Naming the branch makes the repository independent of git's default branch name. The expected
  // counts in the tests below build on this one line: overwriting a.txt with another line is one
  // added and one removed.
  fs::create_directories(dir);
  Sh(dir,
     "git init -q -b main && printf 'one\\n' > a.txt && git add a.txt && "
     "git commit -qm first");
  return dir;
}

// A stand-in git with that shell body, first on PATH while the object lives.
class FakeGit {
 public:
  explicit FakeGit(const std::string& body) {
    const std::string bin = dir_.path() + "/bin";
    fs::create_directories(bin);
    base::WriteFileAtomic(bin + "/git", "#!/bin/sh\n" + body + "\n", 0755);
    path_.emplace("PATH", bin + ":" + std::getenv("PATH"));
  }

 private:
  // Declared before path_, so it is destroyed after it: PATH stops naming the folder before the
  // folder is deleted.
  base::TempDir dir_{"quav-fake-git"};
  std::optional<ScopedEnv> path_;
};

// ---- the runner ----

TEST(ActivityGit, RunsGitWithoutThePersonsConfigurationOrLocks) {
  FakeGit git("printf '%s\\n' \"$@\"; echo ---; echo \"cwd=$(pwd -P)\"; env; exit 3");
  ScopedEnv stray("GIT_DIR", "/elsewhere");
  base::TempDir dir;
  const GitOutput r =
      ActivityGitEnv(base::Context(), dir.path(), {"QUAV_EXTRA=1"}, {"status", "--short"});
  EXPECT_EQ(base::TextOf(r.err), "exit status 3");
  EXPECT_EQ(r.code, 3);
  const std::string args = r.out.substr(0, r.out.find("---"));
  // The file system monitor is switched off ahead of the subcommand, where git expects its own
  // options, and the caller's arguments follow unchanged.
  EXPECT_EQ(args, "-c\ncore.fsmonitor=false\nstatus\n--short\n");
  for (const char* want : {"\nGIT_CONFIG_NOSYSTEM=1\n", "\nGIT_CONFIG_GLOBAL=/dev/null\n",
                           "\nGIT_OPTIONAL_LOCKS=0\n", "\nQUAV_EXTRA=1\n"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(r.out.find("GIT_DIR="), std::string::npos);
  // pwd -P prints the path with links resolved, so the expected one is made canonical too; a
  // temporary folder may lie behind a link.
  EXPECT_NE(r.out.find("\ncwd=" + fs::canonical(dir.path()).string() + "\n"), std::string::npos);
}

TEST(ActivityGit, KeepsItsOutputWithinBounds) {
  // The runner puts two arguments of its own first, -c and core.fsmonitor=false, so the third is
  // the first one the test gives: the number of bytes to print.
  FakeGit git("head -c \"$3\" /dev/zero | tr '\\0' x");
  base::TempDir dir;
  const base::Context ctx;
  // Of 25 bytes the first 10 are kept and cut is set, with no error, as the caller asked for at
  // most that many. Exactly 10 bytes fill the bound without being cut.
  GitOutput few = ActivityGitAtMost(ctx, dir.path(), 10, {}, {"25"});
  EXPECT_EQ(few.out, std::string(10, 'x'));
  EXPECT_TRUE(few.cut);
  EXPECT_FALSE(few.err);
  GitOutput all = ActivityGitAtMost(ctx, dir.path(), 10, {}, {"10"});
  EXPECT_EQ(all.out.size(), 10u);
  EXPECT_FALSE(all.cut);

  GitOutput most = ActivityGitEnv(ctx, dir.path(), {}, {std::to_string(kActivityOutputMax)});
  EXPECT_FALSE(most.err);
  EXPECT_EQ(most.out.size(), kActivityOutputMax);
  // One byte past the general bound is an error here, not a quiet cut, because a caller that
  // wanted everything would misread a part as the whole. The bytes up to the bound are still
  // handed back.
  GitOutput over = ActivityGitEnv(ctx, dir.path(), {}, {std::to_string(kActivityOutputMax + 1)});
  EXPECT_TRUE(base::Is(over.err, ErrActivityOutputTooLarge));
  EXPECT_EQ(over.out.size(), kActivityOutputMax);
}

TEST(ActivityGit, ASlowGitIsKilledAtTheContextsEnd) {
  // With exec the sleep takes the shell's place, so killing the process the runner started ends
  // the sleep too and leaves no child holding the output open.
  FakeGit git("exec sleep 60");
  base::TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  GitOutput r = ActivityGitEnv(base::Context().WithTimeout(200 * base::kMillisecond), dir.path(),
                               {}, {"status"});
  EXPECT_TRUE(base::Is(r.err, base::ErrDeadlineExceeded)) << base::TextOf(r.err);
  // Ten seconds is far above the 200 ms limit, to spare a busy machine, yet well below the 60
  // seconds an unkilled sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // GitLine has no way to tell an error: a git that ran out of time gives an empty line.
  EXPECT_EQ(GitLine(base::Context().WithTimeout(100 * base::kMillisecond), dir.path(), {"x"}), "");
}

// ---- the record reader ----

TEST(CountNumstat, SumsRecordsAndStopsAtABadOne) {
  // In want the order is added, removed, files, binary. It holds the figures left in n after the
  // call, for refused outputs too.
  struct Case {
    std::string name, out;
    bool ok;
    NumstatCount want;
  };
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, at which a plain literal would end. Literals are split
  // after \0 where a digit follows, because \02 would be read as a single octal character and
  // swallow the start of the next record.
  const std::vector<Case> cases = {
      {"empty", "", true, {}},
      {"lines",
       "3\t0\ta.txt\0"
       "2\t5\tdir/b.txt\0"s,
       true,
       {5, 5, 2, 0}},
      {"binary",
       "-\t-\tlogo.png\0"
       "1\t1\tc\0"s,
       true,
       {1, 1, 2, 1}},
      {"a tab in the path", "1\t2\tx\ty\0"s, true, {1, 2, 1, 0}},
      {"empty records skipped",
       "\0\0"
       "4\t0\td\0\0"s,
       true,
       {4, 0, 1, 0}},
      {"no trailing zero", "4\t1\td"s, true, {4, 1, 1, 0}},
      {"two fields",
       "1\t1\ta\0"
       "7\t7\0"s,
       false,
       {1, 1, 1, 0}},
      {"one field", "junk\0"s, false, {}},
      {"negative", "-1\t0\ta\0"s, false, {}},
      {"half binary", "-\t3\ta\0"s, false, {}},
      {"not a number", "1x\t0\ta\0"s, false, {}},
      {"plus sign", "+1\t0\ta\0"s, false, {}},
      {"past 64 bits", "99999999999999999999\t0\ta\0"s, false, {}},
      {"sum past 64 bits",
       "9223372036854775807\t0\ta\0"
       "1\t0\tb\0"s,
       false,
       {9223372036854775807, 0, 1, 0}},
  };
  // Records before a bad one stay counted and the bad one adds nothing. In the last case the first
  // record brings added to 9223372036854775807, the largest signed 64-bit value; one more does not
  // fit, so the count of files stays at 1.
  for (const Case& c : cases) {
    NumstatCount n;
    EXPECT_EQ(CountNumstat(c.out, n), c.ok) << c.name;
    EXPECT_EQ(n.added, c.want.added) << c.name;
    EXPECT_EQ(n.removed, c.want.removed) << c.name;
    EXPECT_EQ(n.files, c.want.files) << c.name;
    EXPECT_EQ(n.binary, c.want.binary) << c.name;
  }
}

// ---- the git reads on real repositories ----

class GitReadsTest : public ::testing::Test {
 protected:
  // Must stay ahead of root_, which is initialised from it: members are set up in the order of
  // their declaration.
  base::TempDir tmp_;
  const std::string root_ = tmp_.path();
  const base::Context ctx_{};
};

TEST_F(GitReadsTest, CommitsAndBases) {
  const std::string repo = Repo(root_ + "/r");
  // Leaves feat checked out two commits ahead of main, which gives the ahead count of 2 below and
  // makes feat the HEAD that the later clone copies.
  Sh(repo,
     "git checkout -q -b feat && printf 'x\\ny\\n' > b.txt && git add b.txt && "
     "git commit -qm second && printf 'z\\n' > c.txt && git add c.txt && git commit -qm third");
  const std::string main = CommitOf(ctx_, repo, "main");
  EXPECT_EQ(main.size(), 40u);
  EXPECT_EQ(CommitOf(ctx_, repo, "no-such-branch"), "");
  // A name that looks like an option must not be taken as one by git; like an unknown or empty
  // name, it gives an empty string.
  EXPECT_EQ(CommitOf(ctx_, repo, "--all"), "");
  EXPECT_EQ(CommitOf(ctx_, repo, ""), "");

  model::Worktree wt;
  wt.Base = "main";
  // The base comes back as the name that was recorded, not as its commit id; DiffFrom below tells
  // both, the id in from and the name in base.
  EXPECT_EQ(ChangeBase(ctx_, repo, wt, ""), "main");
  // A recorded base that is HEAD or names nothing is passed over for the base commit, the hint.
  wt.Base = "HEAD";
  wt.BaseCommit = main;
  EXPECT_EQ(ChangeBase(ctx_, repo, wt, ""), main);
  wt.Base = "gone";
  wt.BaseCommit = "";
  EXPECT_EQ(ChangeBase(ctx_, repo, wt, "main"), "main");
  EXPECT_EQ(ChangeBase(ctx_, repo, std::nullopt, "gone"), "");

  const DiffBase d = DiffFrom(ctx_, repo, std::nullopt, "main", true);
  EXPECT_EQ(d.from, main);
  EXPECT_EQ(d.base, "main");
  EXPECT_EQ(d.ahead, 2);
  // The last argument asks for the count of commits ahead. Without it the count stays 0, which is
  // how GitChanges calls it, since it has no use for the number.
  EXPECT_EQ(DiffFrom(ctx_, repo, std::nullopt, "main", false).ahead, 0);
  const DiffBase none = DiffFrom(ctx_, repo, std::nullopt, "", true);
  // With no base to be found the diff starts from HEAD, so what remains is the uncommitted work.
  EXPECT_EQ(none.from, "HEAD");
  EXPECT_EQ(none.base, "");

  // The upstream, then what origin's HEAD points to.
  const std::string clone = root_ + "/clone";
  Sh(root_, "git clone -q r clone");
  // With --no-track the branch has no upstream, so the base falls to origin's HEAD, which is feat,
  // the branch checked out in r when it was cloned. Checking out main afterwards makes a branch
  // that tracks origin/main, and this upstream wins over origin's HEAD.
  Sh(clone, "git checkout -q -b topic --no-track origin/main");
  EXPECT_EQ(ChangeBase(ctx_, clone, std::nullopt, ""), "origin/feat");
  Sh(clone, "git checkout -q main");
  EXPECT_EQ(ChangeBase(ctx_, clone, std::nullopt, ""), "origin/main");
}

TEST_F(GitReadsTest, FilterSwitches) {
  const std::string repo = Repo(root_ + "/r");
  // An empty list means that there are no filters to switch off; a failure is nullopt instead, as
  // the broken configuration at the end shows. GitChanges goes on after the first and gives up on
  // the second.
  EXPECT_EQ(NoFilters(ctx_, repo), std::vector<std::string>{});
  // The smudge command gets no switch: it runs when git writes files out, while a diff of the work
  // tree runs the clean side. A required filter must be made optional too, or git would fail once
  // its command is empty.
  Sh(repo,
     "git config filter.lfs.clean 'git-lfs clean' && git config filter.lfs.required true && "
     "git config filter.crypt.process crypt && git config filter.crypt.smudge x");
  EXPECT_EQ(NoFilters(ctx_, repo),
            (std::vector<std::string>{"-c", "filter.lfs.clean=", "-c", "filter.lfs.required=false",
                                      "-c", "filter.crypt.process="}));
  Sh(repo, "printf '[broken\\n' >> .git/config");
  EXPECT_FALSE(NoFilters(ctx_, repo));
}

TEST_F(GitReadsTest, TheIndexOfNewFilesIsPrivateAndGoesAway) {
  const std::string repo = Repo(root_ + "/r");
  Sh(repo, "printf 'new\\n' > n.txt");
  const std::string tmp = root_ + "/tmp";
  fs::create_directories(tmp);
  // Sends temporary files to a folder of the test's own, so whatever lies in it was made by
  // NewFiles and can be counted.
  ScopedEnv tmpdir("TMPDIR", tmp);
  const std::string before = base::ReadFile(repo + "/.git/index");
  {
    NewFilesIndex index = NewFiles(ctx_, repo, {});
    const std::vector<fs::path> made{fs::directory_iterator(tmp), fs::directory_iterator()};
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].filename().string().starts_with("quav-changes-index."));
    struct stat st;
    ASSERT_EQ(::stat(made[0].c_str(), &st), 0);
    // The directory is open to its owner alone, so other users of the machine cannot read the file
    // names in the copied index.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string copy = made[0].string() + "/index";
    EXPECT_EQ(index.env(), std::vector<std::string>{"GIT_INDEX_FILE=" + copy});
    // Seen through the private index the untracked n.txt is a new file, so a plain diff against
    // HEAD lists it. This is what lets GitChanges count untracked files with a single diff.
    GitOutput staged = ActivityGitEnv(ctx_, repo, index.env(), {"diff", "--name-only", "HEAD"});
    EXPECT_EQ(staged.out, "n.txt\n");
  }
  // Leaving the block destroyed the index object and its directory with it, while the repository's
  // own index is the same byte for byte.
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_EQ(base::ReadFile(repo + "/.git/index"), before);
  // Outside a repository nothing is made.
  EXPECT_EQ(base::FailureText([&] { NewFiles(ctx_, tmp, {}); }), "no index path");
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(GitReadsTest, ReasonsTheChangesCannotBeRead) {
  const std::string plain = root_ + "/plain";
  fs::create_directories(plain);
  const std::string empty = root_ + "/empty";
  fs::create_directories(empty);
  Sh(empty, "git init -q");
  const std::string repo = Repo(root_ + "/r");
  model::Worktree removed;
  // The folder given with this record is a healthy repository, so the reason can come from the
  // record alone: a removal time that is set bars the read.
  removed.RemovedAt = 1;
  // The context is cancelled, not run out of time, yet the reason is timeout as well, because
  // GitChanges just asks whether the context is done.
  base::CancelScope ended(ctx_);
  ended.Cancel();
  struct Case {
    std::string name;
    base::Context ctx;
    std::string folder;
    std::optional<model::Worktree> wt;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no folder", ctx_, "", std::nullopt, "unreadable"},
      {"worktree removed", ctx_, repo, removed, "worktree_removed"},
      {"not a repository", ctx_, plain, std::nullopt, "not_repository"},
      {"a missing folder", ctx_, root_ + "/gone", std::nullopt, "not_repository"},
      {"no commit", ctx_, empty, std::nullopt, "no_head"},
      {"the time is up", ended.context(), repo, std::nullopt, "timeout"},
  };
  for (const Case& c : cases) {
    const api::GitActivity g = GitChanges(c.ctx, c.folder, c.wt, "");
    EXPECT_EQ(g.State, State::UNAVAILABLE) << c.name;
    EXPECT_EQ(g.Reason, c.reason) << c.name;
    EXPECT_EQ(g.Files, 0) << c.name;
  }
}

TEST_F(GitReadsTest, CountsTheChangesOfTheWorkTree) {
  struct Case {
    std::string name, setup;
    NumstatCount want;
  };
  // Overwriting a.txt gives 1 and 1; a binary file counts as a file but adds no lines; a rename is
  // one file removed and one added. The failing filter is required, so git would refuse the diff
  // if it ran; switched off, it leaves the one appended line. Ignore rules and attributes are kept
  // under .git/info so that they do not show up as untracked files themselves.
  const std::vector<Case> cases = {
      {"an untracked file of three lines", "printf 'a\\nb\\nc\\n' > new.txt", {3, 0, 1, 0}},
      {"an ignored file", "printf 'x\\n' > .git/info/exclude && printf 'a\\n' > x", {}},
      {"a changed line", "printf 'two\\n' > a.txt", {1, 1, 1, 0}},
      {"a binary change",
       "printf '\\000\\001' > b.bin && git add b.bin && git commit -qm bin && "
       "printf '\\000\\002\\003' > b.bin",
       {0, 0, 1, 1}},
      {"a rename is two files", "git mv a.txt moved.txt", {1, 1, 2, 0}},
      {"a failing clean filter",
       "git config filter.bad.clean false && git config filter.bad.required true && "
       "printf '*.txt filter=bad\\n' > .git/info/attributes && printf 'two\\n' >> a.txt",
       {1, 0, 1, 0}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a repository of its own, r0, r1 and so on, because the setups change the
    // configuration and the history.
    const std::string repo = Repo(root_ + fmt::format("/r{}", n++));
    // Of these setups just git mv leaves something staged, as the binary case commits what it
    // adds. That is why the check of the index at the end expects names for the rename and nothing
    // for the others.
    Sh(repo, c.setup);
    const api::GitActivity g = GitChanges(ctx_, repo, std::nullopt, "");
    EXPECT_EQ(g.State, State::AVAILABLE) << c.name << ": " << g.Reason.value_or("");
    EXPECT_FALSE(g.Reason) << c.name;
    EXPECT_EQ(g.Added, c.want.added) << c.name;
    EXPECT_EQ(g.Removed, c.want.removed) << c.name;
    EXPECT_EQ(g.Files, c.want.files) << c.name;
    EXPECT_EQ(g.BinaryFiles, c.want.binary) << c.name;
    // Reading never leaves the index changed.
    EXPECT_EQ(
        ActivityGitEnv(ctx_, repo, {}, {"diff", "--cached", "--no-renames", "--name-only"}).out,
        c.name == "a rename is two files" ? "a.txt\nmoved.txt\n" : "")
        << c.name;
  }
}

TEST_F(GitReadsTest, ChangesInsideSubmodulesAreNotCounted) {
  const std::string sub = Repo(root_ + "/sub");
  const std::string repo = Repo(root_ + "/r");
  // Git refuses by default to clone a submodule from a local path, so the file protocol is allowed
  // for this one command.
  Sh(repo,
     "git -c protocol.file.allow=always submodule --quiet add ../sub sub && "
     "git commit -qm sub");
  // The submodule gets both a new commit and an uncommitted line. Either would make it show as
  // changed in the outer repository if the diff did not ignore submodules altogether.
  Sh(repo + "/sub", "printf 'more\\n' >> a.txt && git commit -qam more && printf 'x\\n' >> a.txt");
  const api::GitActivity g = GitChanges(ctx_, repo, std::nullopt, "");
  EXPECT_EQ(g.State, State::AVAILABLE);
  EXPECT_EQ(g.Files, 0);
  EXPECT_EQ(g.Added, 0);
}

TEST_F(GitReadsTest, CommittedChangesCountFromTheBase) {
  const std::string repo = Repo(root_ + "/r");
  Sh(repo,
     "git checkout -q -b feat && printf 'x\\ny\\n' > b.txt && git add b.txt && "
     "git commit -qm second && printf 'z\\n' > u.txt");
  model::Worktree wt;
  wt.Base = "main";
  const api::GitActivity g = GitChanges(ctx_, repo, wt, "");
  // The two files are b.txt, committed on feat with two lines, and the untracked u.txt with one,
  // so three lines are added since main.
  EXPECT_EQ(g.Files, 2);
  EXPECT_EQ(g.Added, 3);
  // Without a base the changes are the work tree's against HEAD.
  EXPECT_EQ(GitChanges(ctx_, repo, std::nullopt, "").Files, 1);
  // The hint alone does what the recorded base did above: the committed b.txt counts again beside
  // u.txt.
  EXPECT_EQ(GitChanges(ctx_, repo, std::nullopt, "main").Files, 2);
}

// ---- the view through the service ----

// A harness table of one entry, "echo", run by the adapter "reader"; it can fail to list.
class ReaderTable : public harness::Table {
 public:
  std::string Default() override { return "echo"; }
  std::vector<harness::Info> List(const base::Context&) override {
    // Thrown out of List, this is what ActivityHarness keeps in err, which makes the subagents
    // part UNAVAILABLE rather than UNSUPPORTED.
    if (fail) throw base::Error("the table could not be read");
    harness::Info i;
    i.Name = "echo";
    i.Adapter = adapter;
    i.Program = FAKE_HARNESS;
    i.Env = {{"HOME", "/home/agent"}};
    i.Available = true;
    return {i};
  }
  std::atomic<bool> fail{false};
  std::string adapter = "reader";
};

// Adds the activity capability to the echo adapter, notes each question it is asked and answers
// with whatever function the test has put in.
class ReaderAdapter : public harness::echo::Adapter, public harness::ActivityReader {
 public:
  std::vector<harness::Subagent> Subagents(const base::Context& ctx,
                                           const harness::ActivitySpec& spec) override {
    {
      // The lock covers the note and is gone before answer runs, because an answer may block until
      // its context ends.
      std::lock_guard lock(mu);
      asked.push_back(spec);
    }
    return answer(ctx);
  }
  std::function<std::vector<harness::Subagent>(const base::Context&)> answer =
      [](const base::Context&) { return std::vector<harness::Subagent>{}; };
  std::mutex mu;  // guards asked
  std::vector<harness::ActivitySpec> asked;
};

class ActivityViewTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The test keeps its own pointer to the registered adapter, so it can change the answer later
    // and read back what was asked.
    adapters_.Register("reader", reader_);
    StartLauncher();
  }
  // The activity timeout runs on the service's clock: the tests that let it pass use the real one.
  void New(base::Duration timeout = 2 * base::kSecond, bool real_clock = false) {
    // Without a clock to use the service runs on the real one; on the test's clock time stands
    // still unless the test moves it, and the activity timeout would not pass.
    Options o = Opts(real_clock ? nullptr : &clock_);
    o.Harnesses = &readers_;
    settings_.Set("activity_timeout", timeout);
    o.Settings = &settings_;
    svc_ = Service::New(st_.get(), std::move(o));
  }
  // No runtime is set, so the session does not count as live and the tasks part is asked without
  // one.
  api::SessionSummary Summary(const std::string& name = "echo") {
    api::SessionSummary s;
    s.Session = std::make_shared<api::Session>();
    s.Session->Harness = name;
    return s;
  }
  // The session record stays empty, so Views::activity skips the search for a work place and reads
  // this directory as it is.
  Peer::Input In(const std::string& dir) {
    Peer::Input in;
    in.directory = dir;
    in.conversation = "conv-1";
    return in;
  }
  api::SubagentActivity Subagents(const std::string& harness_name, bool live) {
    api::SubagentActivity out;
    // Starts the part the way Views::activity does, since ReadSubagents relies on its caller for
    // the UNSUPPORTED state and the empty list.
    out.State = State::UNSUPPORTED;
    out.Items.emplace();
    ReadSubagents(base::Context(), &readers_, &adapters_,
                  SubagentQuery{harness_name, "conv-1", root_, live}, out);
    return out;
  }
  std::shared_ptr<ReaderAdapter> reader_ = std::make_shared<ReaderAdapter>();
  ReaderTable readers_;
};

TEST_F(ActivityViewTest, AReadSessionShowsItsWholeActivity) {
  // The 120 ms at the end show the fraction being trimmed: the view is to say .12Z, not .120Z.
  clock_.Set(base::FromUnixMilli(1'800'000'000'120));
  New();
  const std::string repo = Repo(root_ + "/r");
  Sh(repo, "printf 'a\\nb\\nc\\n' > new.txt");
  AddSession(kSession, model::State::kActive, "echo", repo);
  // The conversation, the ended run and its turn go in together. The turn names the run by its id,
  // so the run is inserted first.
  st_->Commit([&](store::Tx& tx) {
    dal::SetHarnessConversation(tx, kSession, "conv-9");
    EndedRuntime(tx, "rt_1", kSession);
    model::Turn t;
    t.ID = "tu_1";
    t.ExtID = "tu_1";
    t.RuntimeID = "rt_1";
    t.SessionID = kSession;
    t.State = model::TurnState::kEnded;
    t.Usage = model::Usage{100, 20, 5, 40, 7, false};
    dal::InsertTurn(tx, t);
  });
  // One subagent with every field the view can carry and one with the bare three show both sides
  // of the conversion. Kind is set as well but has no place in the view.
  harness::Subagent full;
  full.ID = "a1";
  full.Label = "Explore";
  full.Status = "done";
  full.Kind = "task";
  full.Model = "m-1";
  full.RunID = "r1";
  full.RunLabel = "first";
  full.Phase = "reading";
  full.StartedAt = base::FromUnixMilli(1'700'000'000'500);
  full.EndedAt = base::FromUnixMilli(1'700'000'001'000);
  full.Tokens = 12;
  full.Usage = harness::SubagentUsage{1, 2, 3, 4};
  full.ToolUses = 2;
  harness::Subagent bare;
  bare.ID = "a2";
  bare.Label = "Plan";
  bare.Status = "running";
  reader_->answer = [&](const base::Context&) { return std::vector{full, bare}; };

  api::GetSessionRequest req;
  req.ID = kSession;
  req.Activity = true;
  // Goes the whole way through the service, so the conversation, the directory and the usage come
  // from the store and not from the test.
  const api::GetSessionResult r = svc_->sessions().Get(req);
  ASSERT_TRUE(r.Activity);
  const api::SessionActivity& a = *r.Activity;
  EXPECT_EQ(a.ObservedAt, "2027-01-15T08:00:00.12Z");
  EXPECT_EQ(a.Git->State, State::AVAILABLE);
  EXPECT_EQ(a.Git->Files, 1);
  EXPECT_EQ(a.Git->Added, 3);
  ASSERT_TRUE(a.Tasks);
  EXPECT_EQ(a.Tasks->State, State::AVAILABLE);
  EXPECT_TRUE(a.Tasks->Items->empty());
  ASSERT_TRUE(a.Usage);
  EXPECT_EQ(a.Usage->Turns, 1);
  EXPECT_EQ(a.Usage->Input, 100);
  EXPECT_EQ(a.Usage->Reasoning, 7);

  EXPECT_EQ(a.Subagents->State, State::AVAILABLE);
  ASSERT_EQ(a.Subagents->Items->size(), 2u);
  const api::SessionSubagent& f = *(*a.Subagents->Items)[0];
  EXPECT_EQ(f.ID, "a1");
  EXPECT_EQ(f.Model, "m-1");
  EXPECT_EQ(f.RunID, "r1");
  EXPECT_EQ(f.RunLabel, "first");
  EXPECT_EQ(f.Phase, "reading");
  EXPECT_EQ(f.StartedAt, "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(f.EndedAt, "2023-11-14T22:13:21Z");
  EXPECT_EQ(f.Tokens, 12);
  EXPECT_EQ(f.ToolUses, 2);
  ASSERT_TRUE(f.Usage);
  EXPECT_EQ(f.Usage->CacheWrite, 3);
  const api::SessionSubagent& b = *(*a.Subagents->Items)[1];
  EXPECT_EQ(b.Status, "running");
  // Fields the adapter left empty or zero must be absent, so that a client can tell unknown from
  // zero.
  for (bool absent : {!b.Model, !b.RunID, !b.RunLabel, !b.Phase, !b.StartedAt, !b.EndedAt,
                      !b.Tokens, !b.Usage, !b.ToolUses}) {
    EXPECT_TRUE(absent);
  }
  std::lock_guard lock(reader_->mu);
  ASSERT_EQ(reader_->asked.size(), 1u);
  // The spec joins several sources: the conversation and directory from the session, the
  // environment from the harness table, and live as false because the session's one run has
  // exited.
  EXPECT_EQ(reader_->asked[0],
            (harness::ActivitySpec{"conv-9", repo, {{"HOME", "/home/agent"}}, false}));
}

TEST_F(ActivityViewTest, TheSubagentsPartSaysWhyItIsMissing) {
  New();
  std::string harness_name;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    State state;
    std::optional<std::string> reason;
  };
  // The name ech is a prefix of echo and still finds nothing, as names must match exactly. ENOENT
  // is told as a missing transcript, while an error without that code is merely unreadable.
  const std::vector<Case> cases = {
      {"an adapter without the capability", [&] { readers_.adapter = "echo"; }, State::UNSUPPORTED,
       std::nullopt},
      {"an adapter this host lacks", [&] { readers_.adapter = "nowhere"; }, State::UNSUPPORTED,
       std::nullopt},
      {"a harness not listed", [&] { harness_name = "ech"; }, State::UNSUPPORTED, std::nullopt},
      {"the table failing", [&] { readers_.fail = true; }, State::UNAVAILABLE, "unreadable"},
      {"a missing transcript",
       [&] {
         reader_->answer = [](const base::Context&) -> std::vector<harness::Subagent> {
           throw base::ErrnoError("open transcript.jsonl", ENOENT);
         };
       },
       State::UNAVAILABLE, "no_transcript"},
      {"an unreadable transcript",
       [&] {
         reader_->answer = [](const base::Context&) -> std::vector<harness::Subagent> {
           throw base::Error("line 3 is not JSON");
         };
       },
       State::UNAVAILABLE, "unreadable"},
      {"no subagents", [] {}, State::AVAILABLE, std::nullopt},
  };
  for (const Case& c : cases) {
    // Everything a case may change is put back first, so that no case inherits the failure
    // arranged by the one before it.
    readers_.adapter = "reader";
    readers_.fail = false;
    harness_name = "echo";
    reader_->answer = [](const base::Context&) { return std::vector<harness::Subagent>{}; };
    c.arrange();
    const api::SubagentActivity s = Subagents(harness_name, false);
    EXPECT_EQ(s.State, c.state) << c.name;
    EXPECT_EQ(s.Reason, c.reason) << c.name;
    // The list is there, though empty, in every state, so a reader need not check for it before
    // going through it.
    ASSERT_TRUE(s.Items) << c.name;
    EXPECT_TRUE(s.Items->empty()) << c.name;
  }
  // A live runtime tells the adapter the transcript may still grow.
  Subagents("echo", true);
  std::lock_guard lock(reader_->mu);
  EXPECT_TRUE(reader_->asked.back().Live);
  EXPECT_EQ(reader_->asked.back().Conversation, "conv-1");
  EXPECT_EQ(reader_->asked.back().Directory, root_);
}

TEST_F(ActivityViewTest, ASlowGitTimesOutAloneWhileTheSubagentsAnswer) {
  New(300 * base::kMillisecond, true);
  const std::string repo = Repo(root_ + "/r");
  FakeGit git("exec sleep 60");
  const std::shared_ptr<api::SessionActivity> a = Peer::Activity(*svc_, Summary(), In(repo));
  EXPECT_EQ(a->Git->State, State::UNAVAILABLE);
  EXPECT_EQ(a->Git->Reason, "timeout");
  EXPECT_EQ(a->Subagents->State, State::AVAILABLE);
}

TEST_F(ActivityViewTest, SlowSubagentsTimeOutAloneWhileGitAnswers) {
  New(3 * base::kSecond, true);
  base::Signal never;
  reader_->answer = [&](const base::Context& ctx) -> std::vector<harness::Subagent> {
    // Nobody raises the signal, so the wait ends with the context. The error thrown next is then
    // the context's own, which ReadSubagents tells as a timeout.
    never.Wait(ctx);
    throw base::ContextError(ctx);
  };
  const std::string repo = Repo(root_ + "/r");
  Sh(repo, "printf 'two\\n' >> a.txt");
  const std::shared_ptr<api::SessionActivity> a = Peer::Activity(*svc_, Summary(), In(repo));
  EXPECT_EQ(a->Subagents->State, State::UNAVAILABLE);
  EXPECT_EQ(a->Subagents->Reason, "timeout");
  EXPECT_EQ(a->Git->State, State::AVAILABLE);
  EXPECT_EQ(a->Git->Added, 1);
}

TEST_F(ActivityViewTest, NoWorkdirIsUnreadable) {
  New();
  // An empty directory fails the git part alone; usage, tasks and the time of the view are filled
  // in all the same.
  const std::shared_ptr<api::SessionActivity> a = Peer::Activity(*svc_, Summary(), In(""));
  EXPECT_EQ(a->Git->State, State::UNAVAILABLE);
  EXPECT_EQ(a->Git->Reason, "unreadable");
  ASSERT_TRUE(a->Usage);
  ASSERT_TRUE(a->Tasks);
  EXPECT_FALSE(a->ObservedAt.empty());
  EXPECT_EQ(ToldAt(base::Time{}), std::nullopt);
}

TEST_F(ActivityViewTest, TheWorkPlaceIsAnotherWorktreeOfTheSameRepository) {
  New();
  const std::string repo = Repo(root_ + "/r");
  // Makes a second worktree of the same repository on the new branch feat, while the first one
  // stays on main.
  Sh(repo, "git worktree add -q -b feat ../other");
  const std::string other = root_ + "/other";
  const std::string elsewhere = Repo(root_ + "/elsewhere");
  model::Session s;
  s.ID = kSession;
  s.Workdir = repo;
  struct Case {
    std::string name, work_path;
    bool own_worktree;
    std::pair<std::string, std::string> want;
  };
  // Each result is the folder to read and a hint for its base. The other worktree is found even
  // from a path that does not exist yet, and comes with main, the branch of the session's own
  // folder. A session with its own worktree keeps its folder wherever the work path points.
  const std::vector<Case> cases = {
      {"a file not yet made in the other worktree", other + "/src/new.cc", false, {other, "main"}},
      {"the other worktree itself", other, false, {other, "main"}},
      {"no work path", "", false, {repo, ""}},
      {"inside its own folder", repo + "/a.txt", false, {repo, ""}},
      {"another repository", elsewhere + "/a.txt", false, {repo, ""}},
      {"outside any repository", "/", false, {repo, ""}},
      {"a session with its own worktree", other, true, {repo, ""}},
  };
  for (const Case& c : cases) {
    s.WorkPath = c.work_path;
    // Clears the worktree a case before may have left; an empty one is enough for the session to
    // count as having its own.
    s.Worktree.reset();
    if (c.own_worktree) s.Worktree.emplace();
    EXPECT_EQ(Peer::WorkPlace(*svc_, s), c.want) << c.name;
  }
  // The view reads the other worktree, counted from the branch it follows.
  Sh(other, "printf 'b\\n' > b.txt && git add b.txt && git commit -qm b && printf 'c\\n' > c.txt");
  Peer::Input in = In(repo);
  s.WorkPath = other + "/c.txt";
  s.Worktree.reset();
  // A session with an id is what makes Views::activity look for the work place instead of using
  // the input's directory, which is still repo here.
  in.session = s;
  const std::shared_ptr<api::SessionActivity> a = Peer::Activity(*svc_, Summary(), in);
  EXPECT_EQ(a->Git->State, State::AVAILABLE);
  // The committed b.txt and the untracked c.txt. Without the hint of main the diff would start at
  // HEAD and find c.txt alone.
  EXPECT_EQ(a->Git->Files, 2);
}

// ---- an Agent's activity ----

class AgentActivityTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    StartLauncher();
    NewService(&clock_);
  }
  void Agent(const std::string& id, base::Time created) {
    AddSession(id);
    st_->Commit([&](store::Tx& tx) {
      // The name and the time of creation are written straight into the row after AddSession, so a
      // session can be as old as the test needs while the clock stands still.
      tx.Exec("UPDATE session_session SET agent_name = ?, created_at = ? WHERE id = ?", "mia",
              base::UnixMilli(created), id);
      // The runtime's id is the session's with its se_ cut off and rt_ put before it. Turn builds
      // the same id, so it needs a session that Agent has made.
      EndedRuntime(tx, "rt_" + id.substr(3), id);
    });
  }
  void Turn(const std::string& id, const std::string& session, model::TurnState state,
            base::Duration took) {
    st_->Commit([&](store::Tx& tx) {
      model::Turn t;
      t.ID = id;
      t.ExtID = id;
      t.RuntimeID = "rt_" + session.substr(3);
      t.SessionID = session;
      t.State = state;
      // The turn opens an hour before now, well inside a window of a day, and ends took later; the
      // average is worked out from these two times.
      t.OpenedAt = clock_.Now() - base::kHour;
      t.EndedAt = t.OpenedAt + took;
      dal::InsertTurn(tx, t);
    });
  }
  api::GetAgentActivityResult Of(std::optional<int32_t> days) {
    api::GetAgentActivityRequest req;
    req.AgentName = "mia";
    req.Days = days;
    return svc_->views().AgentActivity(req);
  }
};

TEST_F(AgentActivityTest, DaysAreCheckedAndDefaultToThirty) {
  // 0 and 366 lie just outside the range on either side, so they pin down both ends.
  for (int32_t days : {0, 366, -1}) {
    std::exception_ptr e = base::Thrown([&] { Of(days); });
    EXPECT_EQ(KeyOf(e), "session.days_must_1") << days;
    EXPECT_EQ(base::As<fail::Error>(e)->Message(), "days must be 1 to 365");
  }
  api::GetAgentActivityRequest bad;
  bad.AgentName = "no such/agent";
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->views().AgentActivity(bad); })),
            "session.agent_s_name_1_64");

  const base::Time now = clock_.Now();
  // 29 and 31 days ago lie on either side of the default window of 30 days, so one session is
  // counted; 365 days take in both and a single day neither.
  Agent(fmt::format("se_{:032}", 1), now - 29 * 24 * base::kHour);
  Agent(fmt::format("se_{:032}", 2), now - 31 * 24 * base::kHour);
  const api::GetAgentActivityResult r = Of(std::nullopt);
  EXPECT_EQ(r.Days, 30);
  EXPECT_EQ(r.Since, hostcontract::Timestamp(now - 30 * 24 * base::kHour));
  EXPECT_EQ(r.Sessions, 1);
  EXPECT_EQ(r.Turns, 0);
  // With no turns there is nothing to divide by, and the average is told as 0.
  EXPECT_EQ(r.AverageTurnMs, 0);
  EXPECT_EQ(Of(365).Sessions, 2);
  EXPECT_EQ(Of(1).Sessions, 0);
}

TEST_F(AgentActivityTest, AveragesTheEndedTurns) {
  const std::string a = fmt::format("se_{:032}", 1), b = fmt::format("se_{:032}", 2);
  Agent(a, clock_.Now());
  Agent(b, clock_.Now());
  Turn("tu_1", a, model::TurnState::kEnded, 1500 * base::kMillisecond);
  Turn("tu_2", a, model::TurnState::kEnded, 1000 * base::kMillisecond);
  Turn("tu_3", b, model::TurnState::kFailed, 1 * base::kMillisecond);
  const api::GetAgentActivityResult r = Of(7);
  EXPECT_EQ(r.Sessions, 2);
  EXPECT_EQ(r.Succeeded, 1);
  EXPECT_EQ(r.Failed, 1);
  EXPECT_EQ(r.Turns, 3);
  // The failed turn counts in the average too: 1500, 1000 and 1 ms make 2501, and a third of that
  // is 833.67, cut down to 833.
  EXPECT_EQ(r.AverageTurnMs, 833);
}

}  // namespace
}  // namespace quav::session::service
