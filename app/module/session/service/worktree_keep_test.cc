// Kept commits on real repositories: turn marks, snapshots, removing and restoring a worktree,
// the keep limit and fork worktrees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/internal/platform/process.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/workspace_testing.h"
#include "base/file.h"
#include "base/path.h"
#include "server/api/fail/catalogue.h"

namespace quav::session::service {

// The workspace's own steps these tests call, on the service's workspace.
class KeepSteps {
 public:
  using Made = Workspace::MadeWorktree;
  // The deadline is built anew for each call, so the 60 seconds count from the call itself and a
  // git that hangs fails the test instead of blocking the whole run.
  static std::string KeepState(Service& s, const std::string& folder, const std::string& ref) {
    return s.workspace().keepState(base::Context().WithTimeout(60 * base::kSecond), folder, ref,
                                   "m");
  }
  // Gives back the id of the kept commit, or an empty string when the folder holds nothing beyond
  // `base`; the callers below tell the two outcomes apart by that alone.
  static std::string Snapshot(Service& s, const std::string& folder, const std::string& base,
                              const std::string& id) {
    return s.workspace().snapshot(base::Context().WithTimeout(60 * base::kSecond), folder, base,
                                  id);
  }
  // Hands back nothing, so a test has to look for the ref refs/quav/turns/<session id> in the
  // repository to learn whether a mark was made.
  static void MarkTurn(Service& s, const std::string& id) { s.workspace().markTurn(id); }
  static void KeepWorktrees(Service& s) { s.workspace().keepWorktrees(); }
  // `running` picks the starting point: true takes the parent's last turn mark, false takes what
  // the parent's worktree holds now, or its snapshot once that worktree is removed.
  static Made Fork(Service& s, const model::Session& parent, bool running, const std::string& id) {
    return s.workspace().forkWorktree(parent, running, id);
  }
  // AddWorktreeSession needs this so that its worktrees lie at the path the service itself would
  // work out for the repository.
  static std::string RepoFolder(const std::string& repo) { return Workspace::repoFolder(repo); }
};

namespace {

// Pads the decimal number on the left with 'a' to 32 characters, so Id(12) is "se_", thirty 'a's
// and "12". Ids sort by number only among numbers with equally many digits: Id(11) sorts before
// Id(9), because '1' comes before 'a'. The keep limit test relies on this order and stays within
// one digit.
std::string Id(int n) {
  std::string hex = std::to_string(n);
  return "se_" + std::string(32 - hex.size(), 'a') + hex;
}

std::string Read(const std::string& path) { return base::ReadFile(path); }

class KeepTest : public WorkspaceTest {
 protected:
  // Makes the repository but no service, since a test may still have to change settings first;
  // each test therefore calls Start before it uses svc_.
  void SetUp() override {
    WorkspaceTest::SetUp();
    repo_ = In("repo");
    // The ignore rule for *.log is what makes x.log an ignored file in the tests below, and
    // gone.txt is there to be deleted.
    MakeRepo(
        repo_,
        {{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}, {".gitignore", "*.log\n"}, {"gone.txt", "g\n"}});
    head_ = GitTrim(repo_, {"rev-parse", "HEAD"});
  }
  // `tune` runs after the default options are built and before the service is created, the one
  // moment at which a test can still change them. With `fake_clock` false the options get no clock
  // of the test's, so the service's deadlines do not hang on clock_.
  void Start(std::function<void(Options&)> tune = nullptr, bool fake_clock = true) {
    Options o = WorkspaceOpts(fake_clock ? &clock_ : nullptr);
    if (tune) tune(o);
    svc_ = Service::New(st_.get(), std::move(o));
  }
  // A worktree of repo_ at HEAD made as the host makes one, and a session working in it (or in
  // the sub-folder given), last updated `updated` ms after the epoch.
  model::Session AddWorktreeSession(const std::string& id, int64_t updated = 0,
                                    const std::string& sub = "") {
    // The folder's name is the last eight characters of the id, "aaaaaaa1" for Id(1). Ids used
    // within one test must differ in those characters, or the second `git worktree add` would meet
    // the first one's folder.
    const std::string dir =
        base::JoinPath({worktree_root_, KeepSteps::RepoFolder(repo_), id.substr(id.size() - 8)});
    // Only the parent is made here; git creates the worktree's own folder.
    base::MakeDirs(base::DirPath(dir), 0755);
    // Detached, so that no branch is created and several worktrees can stand on the same commit at
    // once.
    Git(repo_, {"worktree", "add", "--quiet", "--detach", dir, head_});
    model::Session s;
    s.ID = id;
    s.ProjectID = "p";
    s.Title = "t";
    s.Harness = "echo";
    s.State = model::State::kActive;
    s.Version = 1;
    s.UpdatedAt = base::FromUnixMilli(updated);
    // Workdir may lie below the worktree's top while Worktree.Dir stays the top; removal and
    // forking have to tell the two apart.
    s.Workdir = sub.empty() ? dir : base::JoinPath(dir, sub);
    model::Worktree w;
    w.Repository = repo_;
    w.Base = "main";
    w.BaseCommit = head_;
    w.Dir = dir;
    s.Worktree = w;
    // The row goes straight into the store, past the service's own way of creating a session, so
    // it starts at exactly version 1 with the update time given.
    st_->Commit([&](store::Tx& tx) { dal::InsertSession(tx, s); });
    return s;
  }
  model::Session Row(const std::string& id) {
    std::optional<model::Session> s;
    st_->Read([&](store::Tx& tx) { s = dal::GetSession(tx, id); });
    // EXPECT instead of ASSERT, because ASSERT returns from the function without a value and so
    // works only in functions that return void.
    EXPECT_TRUE(s);
    return s.value_or(model::Session{});
  }
  // The command id decides what a second request means: the same one again is a replay answered
  // from the receipt, while a new one is judged against the session's present state.
  template <class R>
  R Req(const std::string& command, const std::string& id) {
    R r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = id;
    return r;
  }

  std::string repo_, head_;
};

// ---- turn marks ----

TEST_F(KeepTest, TurnMarkKeepsTheWorkTreeAndLeavesIndexStashAndHeadAlone) {
  Start();
  // A stash entry, a staged change, an unstaged change, a deletion, an untracked and an ignored
  // file.
  Put(base::JoinPath(repo_, "a.txt"), "stashed\n");
  // Stashing puts a.txt back to its committed "a", so the stash entry ("stashed") and the staged
  // change made next ("staged") are two separate things that the mark must leave alone.
  Git(repo_, {"stash", "-q"});
  Put(base::JoinPath(repo_, "a.txt"), "staged\n");
  Git(repo_, {"add", "a.txt"});
  Put(base::JoinPath(repo_, "sub/b.txt"), "changed\n");
  std::filesystem::remove(base::JoinPath(repo_, "gone.txt"));
  Put(base::JoinPath(repo_, "new.txt"), "new\n");
  Put(base::JoinPath(repo_, "x.log"), "ignored\n");
  // These three are read before the mark and compared with the same commands afterwards; anything
  // the mark staged, stashed or checked out would show as a difference.
  const std::string stash = GitTrim(repo_, {"stash", "list"});
  const std::string index = Git(repo_, {"diff", "--cached", "--name-status"});
  const std::string branch = GitTrim(repo_, {"symbolic-ref", "HEAD"});

  // The index is written in a private folder under the temporary folder: a clean filter on every
  // added file records where git was told to put it.
  const std::string tmp = In("tmp");
  base::MakeDirs(tmp, 0755);
  const std::string spy = In("spy.log");
  Put(base::JoinPath(repo_, ".gitattributes"), "*.txt filter=spy\n");
  // Git runs the clean filter whenever it adds a matching file, with GIT_INDEX_FILE in its
  // environment. Each run appends one line, the index path and the octal mode of its folder, while
  // that folder still exists. The closing `cat` passes the content through unchanged, so the mark
  // still holds the real text.
  Git(repo_,
      {"config", "filter.spy.clean",
       "sh -c 'echo \"$GIT_INDEX_FILE $(stat -c %a \"$(dirname \"$GIT_INDEX_FILE\")\")\" >> " +
           spy + "; cat'"});
  const char* was = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string old = was ? was : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  AddSession(kSession, model::State::kActive, "echo", repo_);
  KeepSteps::MarkTurn(*svc_, kSession);
  // A mark that fails takes its index folder away too.
  const std::string empty = In("empty");
  base::MakeDirs(empty, 0755);
  Git(empty, {"init", "-q"});
  // A repository with neither a commit nor a file makes the step fail. It runs while TMPDIR still
  // points to `tmp`, so the check for an empty `tmp` at the end covers this failure as well as the
  // mark that succeeded.
  EXPECT_EQ(base::TextOf(base::Thrown([&] { KeepSteps::KeepState(*svc_, empty, "refs/quav/x"); })),
            "git could not read its files");
  // A variable that was not set is unset again, since an empty TMPDIR is not the same as none.
  if (was) {
    ::setenv("TMPDIR", old.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  const std::string mark = "refs/quav/turns/" + std::string(kSession);
  ASSERT_TRUE(Resolves(repo_, mark));
  // The mark is a commit on top of HEAD: its first parent is the commit the folder stood on.
  EXPECT_EQ(GitTrim(repo_, {"rev-parse", mark + "^1"}), head_);
  EXPECT_EQ(GitTrim(repo_, {"show", mark + ":a.txt"}), "staged");
  EXPECT_EQ(GitTrim(repo_, {"show", mark + ":sub/b.txt"}), "changed");
  EXPECT_EQ(GitTrim(repo_, {"show", mark + ":new.txt"}), "new");
  // A deletion is kept by the file being absent from the mark's tree, even though it was never
  // staged.
  EXPECT_FALSE(Resolves(repo_, mark + ":gone.txt"));
  EXPECT_FALSE(Resolves(repo_, mark + ":x.log"));
  EXPECT_EQ(
      GitTrim(repo_, {"log", "-1", "--format=%an %cn %s", mark}),
      "quav quav quav: what session " + std::string(kSession) + "'s folder held when a turn began");
  // Nothing of the folder's own state moved.
  EXPECT_EQ(GitTrim(repo_, {"rev-parse", "HEAD"}), head_);
  EXPECT_EQ(GitTrim(repo_, {"symbolic-ref", "HEAD"}), branch);
  EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-status"}), index);
  EXPECT_EQ(GitTrim(repo_, {"stash", "list"}), stash);

  const std::string seen = Read(spy);
  ASSERT_FALSE(seen.empty());
  // A line reads "<tmp>/<private folder>/<index file> 700". Cutting at the first space parts path
  // from mode; one DirPath gives the private folder and a second one gives `tmp`.
  const std::string first = seen.substr(0, seen.find('\n'));
  const std::string path = first.substr(0, first.find(' '));
  EXPECT_EQ(base::DirPath(base::DirPath(path)), tmp) << first;
  // rfind with position 0 can match only at the very start, so this tests for a prefix; whatever
  // follows it in the folder's name is left open.
  EXPECT_EQ(base::BasePath(base::DirPath(path)).rfind("quav-snapshot-index", 0), 0u) << first;
  EXPECT_EQ(first.substr(first.find(' ') + 1), "700") << first;
  EXPECT_TRUE(base::ListDir(tmp).empty()) << "the index's folder stays behind";
}

TEST_F(KeepTest, TurnMarkOfASubFolderSessionDiffersOnlyUnderItsFolder) {
  Start();
  Put(base::JoinPath(repo_, "a.txt"), "outside\n");
  Put(base::JoinPath(repo_, "sub/b.txt"), "inside\n");
  AddSession(kSession, model::State::kActive, "echo", base::JoinPath(repo_, "sub"));
  KeepSteps::MarkTurn(*svc_, kSession);
  const std::string mark = "refs/quav/turns/" + std::string(kSession);
  // a.txt was changed too, but it lies outside the session's folder, so the mark holds it as HEAD
  // does and the diff names one file only.
  EXPECT_EQ(GitTrim(repo_, {"diff", "--name-only", "HEAD", mark}), "sub/b.txt");
}

TEST_F(KeepTest, NoMarkWithoutACommitOrForARemovedWorktree) {
  Start();
  const std::string empty = In("empty");
  base::MakeDirs(empty, 0755);
  Git(empty, {"init", "-q"});
  Put(base::JoinPath(empty, "f.txt"), "f\n");
  AddSession(kSession, model::State::kActive, "echo", empty);
  // Without a commit the mark is skipped quietly and must not throw, while asking for a snapshot
  // of the same folder fails with a message.
  KeepSteps::MarkTurn(*svc_, kSession);
  EXPECT_EQ(GitTrim(empty, {"for-each-ref", "refs/quav/"}), "");
  EXPECT_EQ(base::TextOf(base::Thrown([&] { KeepSteps::Snapshot(*svc_, empty, "", "x"); })),
            "git could not read its HEAD");

  model::Session s = AddWorktreeSession(Id(2));
  st_->Commit([&](store::Tx& tx) {
    // Only the row says the worktree is removed; its folder is still on disk. The missing mark
    // therefore shows that the recorded state is enough to stop the step.
    s.Worktree->RemovedAt = 1;
    dal::SetWorktree(tx, s.ID, *s.Worktree);
  });
  KeepSteps::MarkTurn(*svc_, s.ID);
  EXPECT_EQ(GitTrim(repo_, {"for-each-ref", "refs/quav/"}), "");
}

// A folder with no ".git" in it or above it is in no repository: a turn there runs no git at all.
// Once it becomes one, the next turn marks it; a session whose folder is a link into a repository
// is marked too, as git finds the repository along the link's target.
TEST_F(KeepTest, NoGitForATurnOutsideEveryRepositoryUntilTheFolderBecomesOne) {
  // Walks from the real path up to the root, where DirPath returns its own argument. A ".git"
  // anywhere on the way would put the plain folder inside a repository, and git would then run
  // with good reason, so the test is skipped.
  for (std::string at = RealFolder(In(""));; at = base::DirPath(at)) {
    if (Exists(base::JoinPath(at, ".git"))) GTEST_SKIP() << "the test's folder lies in " << at;
    if (base::DirPath(at) == at) break;
  }
  Start();
  // A git first on the search path that notes each run, then runs the real one.
  const char* was = std::getenv("PATH");
  const std::string path = was ? was : "";
  const std::string spy = In("spy");
  const std::string runs = In("git-runs");
  // The real git is looked up in the saved search path and written into the script as a full path;
  // looked up by name at run time, the script would find itself first and run in circles.
  Put(base::JoinPath(spy, "git"), "#!/bin/sh\necho \"$*\" >> '" + runs + "'\nexec '" +
                                      platform::LookPath("git", path) + "' \"$@\"\n");
  ::chmod(base::JoinPath(spy, "git").c_str(), 0755);
  ::setenv("PATH", (spy + ":" + path).c_str(), 1);
  // Puts PATH back in the destructor, so that it also happens when an ASSERT leaves the test
  // early. It only refers to `path`, which is declared earlier and so outlives it.
  struct Restore {
    const std::string& path;
    ~Restore() { ::setenv("PATH", path.c_str(), 1); }
  } restore{path};
  // The notes file appears with the first run, so a missing file means that git has not run.
  auto noted = [&] { return Exists(runs) ? Read(runs) : ""; };

  const std::string plain = In("plain");
  base::MakeDirs(plain, 0755);
  AddSession(kSession, model::State::kActive, "echo", plain);
  KeepSteps::MarkTurn(*svc_, kSession);
  EXPECT_EQ(noted(), "") << "git ran for a folder in no repository";

  const std::string link = In("link");
  // Neither the link nor the folders above it hold a ".git"; only the target, sub in repo_, lies
  // below one. A search along the link's own path would miss it.
  ASSERT_EQ(::symlink(base::JoinPath(repo_, "sub").c_str(), link.c_str()), 0);
  AddSession(Id(3), model::State::kActive, "echo", link);
  KeepSteps::MarkTurn(*svc_, Id(3));
  EXPECT_TRUE(Resolves(repo_, "refs/quav/turns/" + Id(3)));

  // The session and its folder are the same as in the first part, so the earlier answer "no
  // repository" must not be remembered from one turn to the next.
  MakeRepo(plain);
  KeepSteps::MarkTurn(*svc_, kSession);
  EXPECT_TRUE(Resolves(plain, "refs/quav/turns/" + std::string(kSession)));
}

TEST_F(KeepTest, TurnMarkInTheMiddleOfAConflictLeavesTheConflictAsItIs) {
  Start();
  Git(repo_, {"checkout", "-q", "-b", "other"});
  Put(base::JoinPath(repo_, "a.txt"), "theirs\n");
  Git(repo_, {"commit", "-q", "-am", "theirs"});
  Git(repo_, {"checkout", "-q", "main"});
  Put(base::JoinPath(repo_, "a.txt"), "ours\n");
  Git(repo_, {"commit", "-q", "-am", "ours"});
  // A merge that stops at a conflict exits with an error, which Git reports by throwing; here that
  // is the wanted outcome.
  EXPECT_THROW(Git(repo_, {"merge", "-q", "other"}), std::exception);
  const std::string head = GitTrim(repo_, {"rev-parse", "HEAD"});
  // Lists the unmerged index entries, the base, ours and theirs versions of a.txt. Adding the file
  // to the real index would fold them into one resolved entry, which the comparison at the end
  // would show.
  const std::string conflicted = Git(repo_, {"ls-files", "-u"});
  ASSERT_NE(conflicted, "");

  AddSession(kSession, model::State::kActive, "echo", repo_);
  KeepSteps::MarkTurn(*svc_, kSession);
  const std::string mark = "refs/quav/turns/" + std::string(kSession);
  ASSERT_TRUE(Resolves(repo_, mark));
  EXPECT_EQ(GitTrim(repo_, {"rev-parse", mark + "^1"}), head);
  // The mark takes the file as it lies in the folder, conflict markers included, and does not
  // choose a side.
  EXPECT_NE(GitTrim(repo_, {"show", mark + ":a.txt"}).find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(Git(repo_, {"ls-files", "-u"}), conflicted);
}

// ---- snapshots ----

TEST_F(KeepTest, SnapshotOnlyWhenTheWorktreeHoldsSomethingBeyondItsBase) {
  Start();
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> change;
    bool kept;
  };
  // "Beyond its base" covers both uncommitted files and commits. After "new commit only" the
  // status is clean, so the case is kept only because HEAD is compared with the base; an ignored
  // file alone does not count.
  const std::vector<Case> cases = {
      {"no change", [](const std::string&) {}, false},
      {"only ignored", [](const std::string& d) { Put(base::JoinPath(d, "x.log"), "l\n"); }, false},
      {"untracked only", [](const std::string& d) { Put(base::JoinPath(d, "u.txt"), "u\n"); },
       true},
      {"new commit only",
       [](const std::string& d) {
         Put(base::JoinPath(d, "c.txt"), "c\n");
         Git(d, {"add", "c.txt"});
         Git(d, {"commit", "-q", "-m", "c"});
       },
       true},
      {"deleted file",
       [](const std::string& d) { std::filesystem::remove(base::JoinPath(d, "a.txt")); }, true},
  };
  int n = 10;
  for (const Case& c : cases) {
    const model::Session s = AddWorktreeSession(Id(++n));
    c.change(s.Worktree->Dir);
    const std::string kept = KeepSteps::Snapshot(*svc_, s.Worktree->Dir, head_, s.ID);
    EXPECT_EQ(!kept.empty(), c.kept) << c.name;
    // Looked up from repo_ although the snapshot was taken in the worktree: linked worktrees share
    // these refs with their repository, so the ref outlives the worktree's folder.
    EXPECT_EQ(Resolves(repo_, "refs/quav/snapshots/" + s.ID), c.kept) << c.name;
    if (c.kept) {
      EXPECT_FALSE(Resolves(repo_, kept + ":x.log")) << c.name;
    }
  }
}

TEST_F(KeepTest, RemoveThenRestoreGivesBackTheSameFilesUnstaged) {
  Start();
  const model::Session s = AddWorktreeSession(Id(1));
  const std::string dir = s.Worktree->Dir;
  Put(base::JoinPath(dir, "c.txt"), "committed\n");
  Git(dir, {"add", "c.txt"});
  Git(dir, {"commit", "-q", "-m", "c"});
  // A commit made on the detached HEAD, which no branch points to. The snapshot has to keep it
  // reachable, and the restore must put HEAD back on it, neither on the base nor on the snapshot
  // commit.
  const std::string head = GitTrim(dir, {"rev-parse", "HEAD"});
  Put(base::JoinPath(dir, "a.txt"), "changed\n");
  Put(base::JoinPath(dir, "sub/b.txt"), "staged\n");
  Git(dir, {"add", "sub/b.txt"});
  std::filesystem::remove(base::JoinPath(dir, "gone.txt"));
  Put(base::JoinPath(dir, "new/u.txt"), "untracked\n");
  Put(base::JoinPath(dir, "x.log"), "ignored\n");
  const std::string branches = Git(repo_, {"branch", "--list"});

  const auto removed =
      svc_->workspace().RemoveWorktree(Req<api::RemoveSessionWorktreeRequest>("rm1", s.ID));
  EXPECT_FALSE(Exists(dir));
  model::Session row = Row(s.ID);
  ASSERT_TRUE(row.Worktree);
  // Exact equality works because the service runs on the test's clock.
  EXPECT_EQ(row.Worktree->RemovedAt, base::UnixMilli(clock_.Now()));
  ASSERT_FALSE(row.Worktree->Snapshot.empty());
  // The row was inserted at version 1, and the removal counts as one write.
  EXPECT_EQ(row.Version, 2);
  // The row and the ref must name the same commit: the row tells a restore what to take, and the
  // ref keeps git from collecting it.
  EXPECT_EQ(GitTrim(repo_, {"rev-parse", "refs/quav/snapshots/" + s.ID}), row.Worktree->Snapshot);
  EXPECT_EQ(removed.Receipt->Outcome, api::WriteOutcome::APPLIED);
  // The same request again is answered from its receipt; git is not asked.
  EXPECT_EQ(svc_->workspace()
                .RemoveWorktree(Req<api::RemoveSessionWorktreeRequest>("rm1", s.ID))
                .Receipt->Outcome,
            api::WriteOutcome::REPLAYED);
  // A new command id is no replay, so this request gets as far as the row and finds the worktree
  // removed already.
  ExpectFail(
      [&] {
        svc_->workspace().RemoveWorktree(Req<api::RemoveSessionWorktreeRequest>("rm2", s.ID));
      },
      fail::SessionWorktreeRemovedAlready());

  svc_->workspace().RestoreWorktree(Req<api::RestoreSessionWorktreeRequest>("rs1", s.ID));
  row = Row(s.ID);
  EXPECT_FALSE(row.Worktree->RemovedAt);
  EXPECT_EQ(row.Worktree->Snapshot, "");
  EXPECT_EQ(GitTrim(dir, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(Read(base::JoinPath(dir, "a.txt")), "changed\n");
  EXPECT_EQ(Read(base::JoinPath(dir, "sub/b.txt")), "staged\n");
  EXPECT_EQ(Read(base::JoinPath(dir, "new/u.txt")), "untracked\n");
  EXPECT_FALSE(Exists(base::JoinPath(dir, "gone.txt")));
  // Ignored files are not part of a snapshot, so a removal loses them for good.
  EXPECT_FALSE(Exists(base::JoinPath(dir, "x.log")));
  // sub/b.txt was staged before the removal. Its content returns but its staged state does not,
  // because the snapshot holds files and not the index.
  EXPECT_EQ(Git(dir, {"diff", "--cached", "--name-only"}), "");
  // The first column is the index and the second the folder, so " M" is an unstaged change. c.txt
  // is missing from the list because it belongs to the restored HEAD commit, and
  // --untracked-files=all names new/u.txt where git would otherwise show just new/.
  EXPECT_EQ(Git(dir, {"status", "--porcelain", "--untracked-files=all"}),
            " M a.txt\n D gone.txt\n M sub/b.txt\n?? new/u.txt\n");
  // Once the files are back the ref is dropped together with the row's Snapshot, so the session's
  // next removal starts without an old one.
  EXPECT_FALSE(Resolves(repo_, "refs/quav/snapshots/" + s.ID));
  EXPECT_EQ(Git(repo_, {"branch", "--list"}), branches);
  ExpectFail(
      [&] {
        svc_->workspace().RestoreWorktree(Req<api::RestoreSessionWorktreeRequest>("rs2", s.ID));
      },
      fail::SessionWorktreeThere());
}

TEST_F(KeepTest, ACleanWorktreeIsRemovedWithoutSnapshotAndComesBackAtItsBase) {
  Start();
  const model::Session s = AddWorktreeSession(Id(1));
  svc_->workspace().RemoveWorktree(Req<api::RemoveSessionWorktreeRequest>("rm1", s.ID));
  EXPECT_EQ(Row(s.ID).Worktree->Snapshot, "");
  EXPECT_FALSE(Resolves(repo_, "refs/quav/snapshots/" + s.ID));
  svc_->workspace().RestoreWorktree(Req<api::RestoreSessionWorktreeRequest>("rs1", s.ID));
  // With an empty Snapshot in the row, the restore falls back on the recorded base commit.
  EXPECT_EQ(GitTrim(s.Worktree->Dir, {"rev-parse", "HEAD"}), head_);
  EXPECT_EQ(Git(s.Worktree->Dir, {"status", "--porcelain", "--untracked-files=all"}), "");
}

TEST_F(KeepTest, RemovalRefusalsLeaveTheFolder) {
  Start();
  // What the worktree holds cannot be kept (a ref is in the way of its snapshot): it stays.
  const model::Session a = AddWorktreeSession(Id(1));
  Put(base::JoinPath(a.Worktree->Dir, "u.txt"), "work\n");
  // Git cannot hold a ref and another ref below the same name, so this one blocks
  // refs/quav/snapshots/<id> and makes the snapshot fail while the worktree itself is in order.
  Git(repo_, {"update-ref", "refs/quav/snapshots/" + a.ID + "/in-the-way", head_});
  ExpectFail(
      [&] {
        svc_->workspace().RemoveWorktree(Req<api::RemoveSessionWorktreeRequest>("rm1", a.ID));
      },
      fail::SessionWhatHoldsCouldNotKept(a.Worktree->Dir, "git could not keep them"));
  EXPECT_EQ(Read(base::JoinPath(a.Worktree->Dir, "u.txt")), "work\n");
  EXPECT_FALSE(Row(a.ID).Worktree->RemovedAt);

  // Another active session works inside it.
  const model::Session b = AddWorktreeSession(Id(2));
  // The other session works in a sub-folder and not at the top, so the check has to ask whether a
  // folder lies inside the worktree; comparing for equality would miss it.
  AddSession(Id(3), model::State::kActive, "echo", base::JoinPath(b.Worktree->Dir, "sub"));
  ExpectFail(
      [&] {
        svc_->workspace().RemoveWorktree(Req<api::RemoveSessionWorktreeRequest>("rm2", b.ID));
      },
      fail::SessionWorktreeShared(Id(3)));
  EXPECT_TRUE(Exists(b.Worktree->Dir));

  // A folder that is no worktree top any more.
  const model::Session c = AddWorktreeSession(Id(4));
  Git(repo_, {"worktree", "remove", "--force", c.Worktree->Dir});
  // An ordinary folder now stands at the recorded path. Its content is not git's to give back, so
  // the removal must refuse it instead of deleting whatever is there.
  base::MakeDirs(c.Worktree->Dir, 0755);
  ExpectFail(
      [&] {
        svc_->workspace().RemoveWorktree(Req<api::RemoveSessionWorktreeRequest>("rm3", c.ID));
      },
      fail::SessionNoGitWorktreeNowNothing(c.Worktree->Dir));
  EXPECT_TRUE(Exists(c.Worktree->Dir));

  // A restore onto a folder that is there.
  ExpectFail(
      [&] {
        // Session a still has its folder because its removal was refused above.
        svc_->workspace().RestoreWorktree(Req<api::RestoreSessionWorktreeRequest>("rs1", a.ID));
      },
      fail::SessionWorktreeThere());
  // Neither for a session without a worktree, nor at another version.
  AddSession(Id(5), model::State::kActive, "echo", repo_);
  ExpectFail(
      [&] {
        svc_->workspace().RemoveWorktree(Req<api::RemoveSessionWorktreeRequest>("rm4", Id(5)));
      },
      fail::SessionNotInWorktree());
  auto req = Req<api::RemoveSessionWorktreeRequest>("rm5", a.ID);
  // The refusal names the row's real version, still 1, which also shows that the refused removal
  // and restore of session a wrote nothing to it.
  req.ExpectedVersion = "7";
  ExpectFail([&] { svc_->workspace().RemoveWorktree(req); }, fail::SessionAtVersion(1));
}

TEST_F(KeepTest, ARemovalThatOutlivesItsDeadlineSaysSoAndRemovesNothing) {
  // The deadline in real time: the monitor never answers, so it passes whatever the machine's
  // speed.
  settings_.Set("worktree_timeout", base::kSecond);
  Start({}, false);
  const model::Session s = AddWorktreeSession(Id(1));
  Put(base::JoinPath(s.Worktree->Dir, "u.txt"), "work\n");
  // git's status asks a file-system monitor that never answers.
  const std::string hook = In("monitor.sh");
  Put(hook, "#!/bin/sh\nexec sleep 600\n");
  ::chmod(hook.c_str(), 0755);
  // Set in the repository's shared configuration, so it holds for the linked worktree as well.
  Git(repo_, {"config", "core.fsmonitor", hook});
  ExpectFail(
      [&] {
        svc_->workspace().RemoveWorktree(Req<api::RemoveSessionWorktreeRequest>("rm1", s.ID));
      },
      fail::SessionGitTimedOutNothingRemoved());
  // Taken out again before anything else, or a later git status here would wait on the same hook.
  Git(repo_, {"config", "--unset", "core.fsmonitor"});
  EXPECT_EQ(base::ReadFile(base::JoinPath(s.Worktree->Dir, "u.txt")), "work\n");
  EXPECT_FALSE(Row(s.ID).Worktree->RemovedAt);
}

TEST_F(KeepTest, AFolderDeletedByHandIsRecordedRemovedAndARestoreAtItsPlaceIsRefused) {
  Start();
  const model::Session s = AddWorktreeSession(Id(1));
  // Only the folder goes; git's own record of the worktree stays in the repository. The removal
  // has to clear that record too, which the worktree list below checks.
  std::filesystem::remove_all(s.Worktree->Dir);
  svc_->workspace().RemoveWorktree(Req<api::RemoveSessionWorktreeRequest>("rm1", s.ID));
  EXPECT_TRUE(Row(s.ID).Worktree->RemovedAt);
  EXPECT_EQ(Row(s.ID).Worktree->Snapshot, "");
  EXPECT_EQ(Git(repo_, {"worktree", "list", "--porcelain"}).find(s.Worktree->Dir),
            std::string::npos);
  // Even an empty folder at the old place stops the restore, and the message names the path to
  // move away.
  base::MakeDirs(s.Worktree->Dir, 0755);
  ExpectFail(
      [&] {
        svc_->workspace().RestoreWorktree(Req<api::RestoreSessionWorktreeRequest>("rs1", s.ID));
      },
      fail::SessionThereAlreadyMoveAwayFirst(s.Worktree->Dir));
}

// ---- the keep limit ----

TEST_F(KeepTest, TheKeepLimitRemovesTheOldestAndKeepsWhatTheyHeld) {
  // The limit is set through `tune`, so it is in place before the service is created.
  Start([this](Options&) { settings_.Set("worktree_keep", int64_t{2}); });
  std::vector<model::Session> s;
  for (int i = 1; i <= 6; ++i) s.push_back(AddWorktreeSession(Id(i), i * 1000));
  // Sessions 4 and 5 tie on their update time: the lower id counts as the newer.
  st_->Commit([&](store::Tx& tx) {
    // Session 5 drops from 5000 to 4000 ms, the time of session 4. From newest to oldest the order
    // is now 6, 4, 5, 3, 2, 1: a limit of two keeps 6 and 4, and the other four are up for
    // removal.
    s[4].UpdatedAt = s[3].UpdatedAt;
    dal::UpdateSession(tx, s[4]);
  });
  Put(base::JoinPath(s[0].Worktree->Dir, "u.txt"), "oldest's work\n");
  // Session 2's worktree has another session in it: refused, kept past the limit.
  AddSession(Id(9), model::State::kActive, "echo", s[1].Worktree->Dir);

  KeepSteps::KeepWorktrees(*svc_);

  // The indexes are one below the session numbers: 5, 3 and 1 are removed. Session 1 comes after
  // the refused session 2 in age, so one refusal must not end the pass.
  for (int i : {0, 2, 4}) {
    EXPECT_FALSE(Exists(s[i].Worktree->Dir)) << i;
    EXPECT_TRUE(Row(s[i].ID).Worktree->RemovedAt) << i;
  }
  for (int i : {1, 3, 5}) {
    EXPECT_TRUE(Exists(s[i].Worktree->Dir)) << i;
    EXPECT_FALSE(Row(s[i].ID).Worktree->RemovedAt) << i;
  }
  const std::string kept = Row(s[0].ID).Worktree->Snapshot;
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(GitTrim(repo_, {"show", kept + ":u.txt"}), "oldest's work");
  // Session 3 held nothing beyond its base, so it is removed without a snapshot.
  EXPECT_EQ(Row(s[2].ID).Worktree->Snapshot, "");
}

// ---- fork worktrees ----

TEST_F(KeepTest, AForkStartsFromTheTurnMarkWhileItsParentWorks) {
  Start();
  const model::Session parent = AddWorktreeSession(Id(1), 0, "sub");
  const std::string dir = parent.Worktree->Dir;
  Put(base::JoinPath(dir, "sub/b.txt"), "as the turn began\n");
  KeepSteps::MarkTurn(*svc_, parent.ID);
  // Written after the mark, so the two forks below can be told apart by which text they hold.
  Put(base::JoinPath(dir, "sub/b.txt"), "in the middle of the turn\n");

  const KeepSteps::Made during = KeepSteps::Fork(*svc_, parent, true, Id(2));
  // `dir` is the new worktree's top and `folder` the place the fork works in, at the same
  // sub-folder as its parent.
  EXPECT_EQ(during.folder, base::JoinPath(during.dir, "sub"));
  EXPECT_EQ(Read(base::JoinPath(during.dir, "sub/b.txt")), "as the turn began\n");
  // HEAD stands on the parent's commit and not on the mark, so the carried text shows up in the
  // fork as an uncommitted change.
  EXPECT_EQ(GitTrim(during.dir, {"rev-parse", "HEAD"}), head_);
  EXPECT_EQ(during.w.ForkedFrom, dir);
  EXPECT_EQ(during.w.BaseCommit, head_);
  EXPECT_TRUE(during.w.Carried);

  // An idle parent: what its worktree holds now, through a fork mark that is gone afterwards.
  const KeepSteps::Made idle = KeepSteps::Fork(*svc_, parent, false, Id(3));
  EXPECT_EQ(Read(base::JoinPath(idle.dir, "sub/b.txt")), "in the middle of the turn\n");
  EXPECT_FALSE(Resolves(repo_, "refs/quav/forks/" + Id(3)));
  // Taking the fork mark must not stage or reset anything in the parent: its change is still there
  // and still unstaged.
  EXPECT_EQ(Git(parent.Worktree->Dir, {"status", "--porcelain"}), " M sub/b.txt\n");
}

TEST_F(KeepTest, AForkOfARemovedWorktreeStartsFromItsSnapshotOrCleanAtItsBase) {
  Start();
  const model::Session kept = AddWorktreeSession(Id(1));
  Put(base::JoinPath(kept.Worktree->Dir, "u.txt"), "kept\n");
  svc_->workspace().RemoveWorktree(Req<api::RemoveSessionWorktreeRequest>("rm1", kept.ID));
  // The row is read again because `kept` was copied before the removal and knows neither RemovedAt
  // nor the snapshot that the fork starts from.
  const KeepSteps::Made a = KeepSteps::Fork(*svc_, Row(kept.ID), false, Id(2));
  EXPECT_EQ(Read(base::JoinPath(a.dir, "u.txt")), "kept\n");
  EXPECT_TRUE(a.w.Carried);

  const model::Session clean = AddWorktreeSession(Id(3));
  svc_->workspace().RemoveWorktree(Req<api::RemoveSessionWorktreeRequest>("rm2", clean.ID));
  const KeepSteps::Made b = KeepSteps::Fork(*svc_, Row(clean.ID), false, Id(4));
  EXPECT_EQ(Git(b.dir, {"status", "--porcelain", "--untracked-files=all"}), "");
  EXPECT_EQ(GitTrim(b.dir, {"rev-parse", "HEAD"}), head_);
  // Carried tells whether the fork took over kept work; a start at the bare base commit leaves it
  // false.
  EXPECT_FALSE(b.w.Carried);
}

}  // namespace
}  // namespace quav::session::service
