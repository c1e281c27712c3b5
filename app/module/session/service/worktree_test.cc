// The workspace's git runner and worktree folders, on real git.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/module/session/dal/turn.h"
#include "app/module/session/service/workspace_testing.h"
#include "base/env_testing.h"
#include "server/api/fail/catalogue.h"

namespace quav::session::service {

// The workspace's own steps these tests call, on the service's workspace.
class WorktreeSteps {
 public:
  using Made = Workspace::MadeWorktree;
  // The environment comes first here but second in gitIn, so a call reads as variables, folder,
  // arguments. The 30-second limit ends a git that hangs, so a broken runner fails its test
  // instead of stalling the whole suite.
  static GitOutput GitIn(const std::vector<std::string>& env, const std::string& dir,
                         const std::vector<std::string>& args) {
    return Workspace::gitIn(base::Context().WithTimeout(30 * base::kSecond), dir, env, args);
  }
  static std::string Root(Service& s) { return s.workspace().worktreeRoot(); }
  static std::string RepoFolder(const std::string& repo) { return Workspace::repoFolder(repo); }
  // Picks a name without making that folder, though the call does create the folder above it.
  static std::string Free(Service& s, const std::string& repo, const std::string& name) {
    return s.workspace().freeWorktreeDir(repo, name);
  }
  static bool InRepository(Service& s, const std::string& folder) {
    return s.workspace().inRepository(folder);
  }
  // The fixed default short name lets tests spell out the folder they expect, and makes a second
  // call for the same repository collide with the first on purpose. Mind the order: carry comes
  // before short_name here and after it in makeWorktree.
  static Workspace::MadeWorktree Make(Service& s, const std::string& folder,
                                      const std::string& base, bool carry = false,
                                      const std::string& short_name = "0badcafe") {
    return s.workspace().makeWorktree(folder, base, short_name, carry);
  }
  // There is no carry here: a clone's worktree starts from a commit alone.
  static Workspace::MadeWorktree MakeClone(Service& s, const CloneReady& clone,
                                           const std::string& base,
                                           const std::string& short_name = "0badcafe") {
    return s.workspace().makeCloneWorktree(clone, base, short_name);
  }
  static void Drop(Service& s, const Workspace::MadeWorktree& made) {
    s.workspace().dropWorktree(made);
  }
};

namespace {

using base::testing::ScopedEnv;

class WorktreeFolders : public WorkspaceTest {};

TEST_F(WorktreeFolders, RunnerIgnoresTheHostsGitVariablesButTakesTheCallers) {
  // With no files given, MakeRepo commits a single README holding "hello\n"; the listings and
  // contents checked in these tests count on that.
  MakeRepo(In("repo"));
  MakeRepo(In("other"), {{"x", "other\n"}});
  // A host started inside another repository's variables still reads the folder it names.
  ScopedEnv dir("GIT_DIR", In("other/.git"));
  // All three variables point at the other repository, as they would for a program started from
  // one of its hooks. Any one that reached git would bend an answer below: the top folder would be
  // the other's, or the listing would show x instead of README.
  ScopedEnv tree("GIT_WORK_TREE", In("other"));
  ScopedEnv index("GIT_INDEX_FILE", In("other/.git/index"));
  GitOutput top = WorktreeSteps::GitIn({}, In("repo"), {"rev-parse", "--show-toplevel"});
  ASSERT_FALSE(top.err);
  EXPECT_EQ(base::TrimUnicodeSpace(top.out), In("repo"));
  GitOutput files = WorktreeSteps::GitIn({}, In("repo"), {"ls-files"});
  EXPECT_EQ(files.out, "README\n");

  // A caller's own index reaches git: an empty one lists nothing.
  GitOutput own =
      WorktreeSteps::GitIn({"GIT_INDEX_FILE=" + In("empty-index")}, In("repo"), {"ls-files"});
  // Git treats an index file that does not exist as an empty index and succeeds. The error is
  // checked first because a failed run could leave the output empty as well.
  ASSERT_FALSE(own.err);
  EXPECT_EQ(own.out, "");
}

TEST_F(WorktreeFolders, OutputPastFourMebibytesFailsTheRun) {
  MakeRepo(In("repo"));
  // 5 << 20 is 5,242,880 bytes, a mebibyte more than the 4,194,304 in the test's name, so the run
  // has to stop partway through the file.
  Put(In("repo/big"), std::string(5 << 20, 'a'));
  Git(In("repo"), {"add", "big"});
  // ":big" names the blob in the index, so adding the file is enough and no commit is needed.
  GitOutput r = WorktreeSteps::GitIn({}, In("repo"), {"cat-file", "-p", ":big"});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::Is(r.err, ErrActivityOutputTooLarge));
  // The output up to the limit is returned beside the error, cut at exactly that size, so a caller
  // must look at err before trusting out.
  EXPECT_EQ(r.out.size(), kActivityOutputMax);
}

TEST_F(WorktreeFolders, RootFromTheSettingTheDataFolderOrTheTemporaryFolder) {
  NewWorkspace();
  EXPECT_EQ(WorktreeSteps::Root(*svc_), In("worktrees"));
  // Blanks around the setting are trimmed and the path is then cleaned: "elsewhere/./x/.." loses
  // the "." and lets "x/.." cancel out, leaving "elsewhere" with no trailing slash. The same
  // service sees the new value, so the setting is read on each call and not kept from
  // construction.
  worktree_root_ = "  " + In("elsewhere/./x/..") + "\t";
  EXPECT_EQ(WorktreeSteps::Root(*svc_), In("elsewhere"));
  // A relative root would depend on the folder the process happens to run in, so it is refused,
  // and the error repeats the setting's text.
  worktree_root_ = "relative/folder";
  ExpectFail([&] { WorktreeSteps::Root(*svc_); },
             fail::SessionWorktreeRootNotAbsolute("relative/folder"));
  worktree_root_ = "";
  EXPECT_EQ(WorktreeSteps::Root(*svc_), In("data/worktrees"));

  // The setting is still empty from the step above. With the data folder cleared too, the system's
  // temporary folder is the last resort.
  Options o = WorkspaceOpts();
  o.DataDir.clear();
  // The old service goes first, so two of them are not open on the same store.
  svc_.reset();
  svc_ = Service::New(st_.get(), std::move(o));
  EXPECT_EQ(WorktreeSteps::Root(*svc_),
            (std::filesystem::temp_directory_path() / "quav-worktrees").string());
}

TEST_F(WorktreeFolders, RepositoryFolderNames) {
  // A name is the path's last element, a "-", then eight characters from the hash: "/home/p/app"
  // gives "app-" and eight more, 12 in all. In "we:ird\x01" the colon and the control byte each
  // become "-", giving "we-ird-" before the joining "-". "/" has no last element and gets "-" in
  // its place, hence "--".
  struct Case {
    std::string repo, prefix;
  } cases[] = {
      {"/home/p/app", "app-"},
      {"/home/p/app/", "app-"},
      {"/", "--"},
      {"/home/p/we:ird\x01", "we-ird--"},
  };
  for (const Case& c : cases) {
    const std::string name = WorktreeSteps::RepoFolder(c.repo);
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << c.repo << " gave " << name;
    EXPECT_EQ(name.size(), c.prefix.size() + 8) << name;
    // A separator in the name would turn one folder under the root into several levels.
    EXPECT_EQ(name.find_first_of("/\\:"), std::string::npos) << name;
  }
  // The same last element in two places gives two folders; the path is hashed as given.
  EXPECT_NE(WorktreeSteps::RepoFolder("/a/app"), WorktreeSteps::RepoFolder("/b/app"));
  // The trailing slash leaves the readable part alone but changes the hash. Callers therefore have
  // to pass one spelling of a repository's path, or its worktrees end up in two folders.
  EXPECT_NE(WorktreeSteps::RepoFolder("/a/app"), WorktreeSteps::RepoFolder("/a/app/"));
}

TEST_F(WorktreeFolders, FreeFolderTakesTheFirstNameNothingHolds) {
  NewWorkspace();
  const std::string repo = In("repo");
  const std::string first = WorktreeSteps::Free(*svc_, repo, "0badcafe");
  EXPECT_EQ(first, base::JoinPath(In("worktrees"), WorktreeSteps::RepoFolder(repo) + "/0badcafe"));
  struct stat st {};
  // The parent exists after the call while the folder itself does not, since git is to create that
  // one. The name is not reserved either: asking again before anything is made there gives the
  // same answer.
  EXPECT_EQ(::stat(base::DirPath(first).c_str(), &st), 0);
  EXPECT_NE(::stat(first.c_str(), &st), 0);

  base::MakeDirs(first, 0755);
  // Suffixes start at 2, and whatever sits at the path counts as taken, not just folders. With the
  // bare name and "-2" held, the answer is "-3".
  Put(first + "-2", "a plain file is taken too");
  EXPECT_EQ(WorktreeSteps::Free(*svc_, repo, "0badcafe"), first + "-3");
  // This fills "-3" to "-9". Together with the bare name and "-2", nine names are now held, and
  // the search gives up instead of trying "-10". The error names the parent folder, where the
  // leftovers are.
  for (int i = 3; i <= 9; ++i) base::MakeDirs(first + "-" + std::to_string(i), 0755);
  ExpectFail([&] { WorktreeSteps::Free(*svc_, repo, "0badcafe"); },
             fail::SessionWorktreeFoldersThere(base::DirPath(first)));
}

TEST_F(WorktreeFolders, InRepositoryOnlyInsideAWorkTree) {
  NewWorkspace();
  MakeRepo(In("repo"));
  base::MakeDirs(In("repo/sub"), 0755);
  base::MakeDirs(In("plain"), 0755);
  EXPECT_TRUE(WorktreeSteps::InRepository(*svc_, In("repo")));
  EXPECT_TRUE(WorktreeSteps::InRepository(*svc_, In("repo/sub")));
  // Git searches upward from a folder, so this holds as long as the test's root does not itself
  // lie inside a repository.
  EXPECT_FALSE(WorktreeSteps::InRepository(*svc_, In("plain")));
  // A folder that does not exist is a plain no, not a thrown failure.
  EXPECT_FALSE(WorktreeSteps::InRepository(*svc_, In("missing")));
  // Git does find the repository from inside .git, but there is no work tree there to base a
  // session's files on. Finding a repository is thus not enough for a yes.
  EXPECT_FALSE(WorktreeSteps::InRepository(*svc_, In("repo/.git")));
}

// ---- making worktrees ----

namespace {

// The folders of the repository's worktrees, its own checkout first.
std::vector<std::string> Worktrees(const std::string& repo) {
  // Porcelain output gives each worktree a block of lines such as "worktree /r", "HEAD ..." and
  // "branch ...", and only the first kind is kept. The repository's own checkout is counted, so a
  // size of 1 means no added worktree is registered and 3 means two are.
  std::vector<std::string> out;
  const std::string list = Git(repo, {"worktree", "list", "--porcelain"});
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    // A last line without a newline still counts; at then moves past the end and stops the loop.
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(at, end - at);
    // 9 is the length of "worktree " with its space, so the path is kept whole even if it contains
    // spaces.
    if (line.rfind("worktree ", 0) == 0) out.push_back(line.substr(9));
    at = end + 1;
  }
  return out;
}

// A fifo nothing ever writes to: a script that reads it blocks until it is killed.
std::string Fifo(const std::string& path) {
  // Opening a fifo for reading blocks until some process opens it for writing, which is what makes
  // a script hang here without using any processor time.
  if (::mkfifo(path.c_str(), 0600) != 0) throw base::ErrnoError("mkfifo " + path, errno);
  return path;
}

// Lets go of whatever still waits on the fifo (nothing should: the runner ends git's group).
void Release(const std::string& fifo) {
  // Without O_NONBLOCK this open would itself wait for a reader. With it, the open fails at once
  // when nobody is reading; if a reader is left, opening and closing the write end hands it end of
  // file and lets it exit.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// The executable mode matters: git skips a hook that is not executable, and a test relying on the
// hook to block would then run straight through.
void Script(const std::string& path, const std::string& body) {
  Put(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace

class MakeWorktree : public WorkspaceTest {};

TEST_F(MakeWorktree, RefusalsBeforeAnyWorktree) {
  NewWorkspace();
  MakeRepo(In("repo"));
  Git(In("repo"), {"tag", "v1"});
  base::MakeDirs(In("plain"), 0755);
  // Refusals about a base name the repository's resolved top folder, while the one about a missing
  // repository names the folder as it was given.
  const std::string top = RealFolder(In("repo"));
  // A base has to name a commit. "HEAD^{tree}" and "HEAD:README" are real objects of the wrong
  // kind, and "--orphan=x" must be refused as a name before git can take it for an option. " nope
  // " comes back as "nope", so the base is trimmed before it is looked up and reported.
  struct Case {
    std::string name, folder, base;
    bool carry;
    fail::Error want;
  } cases[] = {
      {"outside every repository", In("plain"), "", false,
       fail::SessionFolderNoGitRepositoryNew(In("plain"))},
      {"carrying with a base", In("repo"), "v1", true,
       fail::SessionUncommittedChangesBroughtIntoWorktree()},
      {"a base like an option", In("repo"), "--orphan=x", false,
       fail::SessionNoBranchTagCommit("--orphan=x", top)},
      {"a tree", In("repo"), "HEAD^{tree}", false,
       fail::SessionNoBranchTagCommit("HEAD^{tree}", top)},
      {"a blob", In("repo"), "HEAD:README", false,
       fail::SessionNoBranchTagCommit("HEAD:README", top)},
      {"nothing of that name", In("repo"), " nope ", false,
       fail::SessionNoBranchTagCommit("nope", top)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFail([&] { WorktreeSteps::Make(*svc_, c.folder, c.base, c.carry); }, c.want);
  }
  // The single entry is the repository's own checkout: no refusal left a worktree registered.
  EXPECT_EQ(Worktrees(In("repo")).size(), 1u);
  EXPECT_FALSE(Exists(In("repo/--orphan=x")));
}

TEST_F(MakeWorktree, ThroughALinkIntoASubFolder) {
  NewWorkspace();
  MakeRepo(In("repo"), {{"README", "hello\n"}, {"sub/deep/file", "x\n"}});
  // The tag stays on the first commit while main moves to the second, so a worktree from v1 and
  // one from the branch differ both in commit and in README.
  Git(In("repo"), {"tag", "v1"});
  Put(In("repo/README"), "later\n");
  Git(In("repo"), {"commit", "-qam", "second"});
  // The link points at repo/sub, so "link/deep" is really repo/sub/deep. A textual comparison with
  // the repository's path would not find that.
  ASSERT_EQ(::symlink(In("repo/sub").c_str(), In("link").c_str()), 0);
  const std::string top = RealFolder(In("repo"));

  // The folder's branch is the base when none is named.
  WorktreeSteps::Made made = WorktreeSteps::Make(*svc_, In("link/deep"), "");
  // The repository folder's name is hashed from the resolved top, so reaching the repository
  // through a link or directly leads to the same place under the root.
  const std::string dir =
      base::JoinPath(In("worktrees"), WorktreeSteps::RepoFolder(top) + "/0badcafe");
  EXPECT_EQ(made.dir, dir);
  // The place within the repository is carried over: the folder resolves to sub/deep under the
  // top, so the session's folder is sub/deep under the worktree. For the top itself, as with the
  // tag below, folder and dir are equal.
  EXPECT_EQ(made.folder, dir + "/sub/deep");
  EXPECT_EQ(made.w.Repository, top);
  EXPECT_EQ(made.w.Base, "main");
  EXPECT_EQ(made.w.BaseCommit, GitTrim(In("repo"), {"rev-parse", "HEAD"}));
  EXPECT_EQ(made.w.Dir, dir);
  EXPECT_FALSE(made.w.Carried);
  EXPECT_EQ(base::ReadFile(made.folder + "/file"), "x\n");
  // Detached: the folder's branch stays the folder's own.
  EXPECT_EQ(GitTrim(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");

  // A named tag, in the next free folder.
  WorktreeSteps::Made tagged = WorktreeSteps::Make(*svc_, In("repo"), "v1");
  // The first worktree still holds the default short name, so the same name yields "-2".
  EXPECT_EQ(tagged.dir, dir + "-2");
  EXPECT_EQ(tagged.folder, dir + "-2");
  EXPECT_EQ(tagged.w.Base, "v1");
  EXPECT_EQ(tagged.w.BaseCommit, GitTrim(In("repo"), {"rev-parse", "v1^{commit}"}));
  EXPECT_EQ(base::ReadFile(tagged.dir + "/README"), "hello\n");
  EXPECT_EQ(Worktrees(In("repo")).size(), 3u);

  WorktreeSteps::Drop(*svc_, tagged);
  EXPECT_FALSE(Exists(tagged.dir));
  // The count falls from 3 to 2 because dropping also clears git's own record of the worktree, not
  // just the folder on disk.
  EXPECT_EQ(Worktrees(In("repo")).size(), 2u);
}

TEST_F(MakeWorktree, CarryingBringsTheFoldersChanges) {
  NewWorkspace();
  MakeRepo(In("repo"), {{"README", "hello\n"}, {".gitignore", "ignored.txt\n"}});
  // One example of each kind of change follows: an edited tracked file, a staged new one, an
  // untracked executable, an untracked link, an ignored file and a repository nested in the
  // folder. The first four are to be carried, the last two left behind.
  Put(In("repo/README"), "changed\n");
  Put(In("repo/staged"), "staged\n");
  Git(In("repo"), {"add", "staged"});
  Put(In("repo/new/tool"), "#!/bin/sh\n");
  ::chmod(In("repo/new/tool").c_str(), 0750);
  ASSERT_EQ(::symlink("README", In("repo/link").c_str()), 0);
  Put(In("repo/ignored.txt"), "mine\n");
  MakeRepo(In("repo/nested"), {{"inner", "nested\n"}});
  // Taken before the make, so the comparison at the end shows that neither the files nor the index
  // of the folder changed.
  const std::string status = Git(In("repo"), {"status", "--porcelain"});

  WorktreeSteps::Made made = WorktreeSteps::Make(*svc_, In("repo"), "", true);
  EXPECT_TRUE(made.w.Carried);
  EXPECT_EQ(made.w.Base, "main");
  EXPECT_EQ(base::ReadFile(made.dir + "/README"), "changed\n");
  EXPECT_EQ(base::ReadFile(made.dir + "/staged"), "staged\n");
  EXPECT_EQ(base::ReadFile(made.dir + "/new/tool"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::lstat((made.dir + "/new/tool").c_str(), &st), 0);
  // Git records just whether a file is executable, so 0750 could not survive a trip through a
  // commit under every umask. The mode has to be copied from the file itself.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::lstat((made.dir + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The link is carried as a link with its text unchanged. Being relative, it now leads to the
  // worktree's README instead of the folder's.
  EXPECT_EQ(std::filesystem::read_symlink(made.dir + "/link").string(), "README");
  EXPECT_FALSE(Exists(made.dir + "/ignored.txt"));
  // Nested repositories are not brought: neither their files nor their .git may appear in the
  // worktree.
  EXPECT_FALSE(Exists(made.dir + "/nested/inner"));
  EXPECT_FALSE(Exists(made.dir + "/nested/.git"));
  // The folder itself is as it was, its stash list untouched.
  EXPECT_EQ(Git(In("repo"), {"status", "--porcelain"}), status);
  // A repository's worktrees share one stash list, so an entry left behind by the carry would show
  // up among the user's own.
  EXPECT_EQ(Git(In("repo"), {"stash", "list"}), "");
}

TEST_F(MakeWorktree, CarryingUntrackedFilesAloneAndOnADetachedHead) {
  NewWorkspace();
  MakeRepo(In("repo"));
  Put(In("repo/README"), "second\n");
  Git(In("repo"), {"commit", "-qam", "second"});
  // HEAD~1 is the first commit, so the base must come from HEAD and not from main, whose README
  // says "second". With no branch to name, the recorded base is the word "HEAD".
  Git(In("repo"), {"checkout", "-q", "--detach", "HEAD~1"});
  // No tracked file differs, so the carry has to cope with an empty set of tracked changes and
  // still bring this file.
  Put(In("repo/untracked"), "u\n");
  WorktreeSteps::Made made = WorktreeSteps::Make(*svc_, In("repo"), "", true);
  EXPECT_EQ(made.w.Base, "HEAD");
  EXPECT_EQ(made.w.BaseCommit, GitTrim(In("repo"), {"rev-parse", "HEAD"}));
  EXPECT_EQ(base::ReadFile(made.dir + "/README"), "hello\n");
  EXPECT_EQ(base::ReadFile(made.dir + "/untracked"), "u\n");
}

TEST_F(MakeWorktree, ACarryThatFailsRemovesTheWorktree) {
  NewWorkspace();
  MakeRepo(In("repo"));
  const std::string top = RealFolder(In("repo"));
  // An untracked file whose path fits under the folder but not under the longer worktree folder.
  std::string entry;
  // The file's full path comes to 4095 - 20 = 4075 characters, within Linux's limit of 4096 with
  // the closing null. The worktree's folder is 28 characters longer than the repository's
  // ("worktrees/", 13 for the repository's folder name and "/0badcafe", in place of "repo"), so
  // the copy would need 4103.
  const size_t want = 4095 - top.size() - 1 - 20;
  // Each round adds 201 characters, and the loop stops while between 1 and 201 remain. The file
  // name below is therefore not empty and stays under the usual 255-character limit for one name.
  while (entry.size() + 201 < want) {
    entry += std::string(200, 'd') + "/";
    ASSERT_EQ(::mkdir((top + "/" + entry).c_str(), 0755), 0);
  }
  entry += std::string(want - entry.size(), 'f');
  const int fd = ::open((top + "/" + entry).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);

  // The failure is caught and taken apart, since its text goes on after the file's path. Just the
  // key and the path inside the message are checked.
  const std::exception_ptr e =
      base::Thrown([&] { WorktreeSteps::Make(*svc_, In("repo"), "", true); });
  const auto* f = base::As<fail::Error>(e);
  ASSERT_NE(f, nullptr) << (e ? base::TextOf(e) : "nothing thrown");
  EXPECT_EQ(f->Key(), "session.uncommitted_changes_could_not_brought");
  EXPECT_NE(std::string(f->what()).find(": " + entry + ": "), std::string::npos) << f->what();
  // Both halves of the cleanup are checked, git's record here and the folder below. Either one
  // left over would get in the way of later worktrees.
  EXPECT_EQ(Worktrees(In("repo")).size(), 1u);
  EXPECT_FALSE(
      Exists(base::JoinPath(In("worktrees"), WorktreeSteps::RepoFolder(top) + "/0badcafe")));
}

TEST_F(MakeWorktree, AMakeCutByTheDeadlineLeavesNothing) {
  Options o = WorkspaceOpts();
  // One second keeps the test short, as the blocked step runs until this limit cuts it off.
  settings_.Set("worktree_timeout", base::kSecond);
  svc_ = Service::New(st_.get(), std::move(o));
  MakeRepo(In("repo"));
  const std::string fifo = Fifo(In("make.fifo"));
  // Git runs post-checkout at the end of adding a worktree, when the folder is already filled and
  // registered. The cut therefore falls where there is something to clean up.
  Script(In("repo/.git/hooks/post-checkout"), "cat '" + fifo + "' >/dev/null");
  ExpectFail([&] { WorktreeSteps::Make(*svc_, In("repo"), ""); },
             fail::SessionWorktreeTookTooLong());
  // Done before the checks, so that a reader left behind by a failure is let go even if they fail.
  Release(fifo);
  EXPECT_EQ(Worktrees(In("repo")).size(), 1u);
  EXPECT_FALSE(Exists(base::JoinPath(
      In("worktrees"), WorktreeSteps::RepoFolder(RealFolder(In("repo"))) + "/0badcafe")));
}

TEST_F(MakeWorktree, ACarryCutByTheDeadlineRemovesTheWorktree) {
  Options o = WorkspaceOpts();
  settings_.Set("worktree_timeout", base::kSecond);
  svc_ = Service::New(st_.get(), std::move(o));
  MakeRepo(In("repo"));
  // git hashes a changed file through its clean filter while it reads the changes; this one
  // blocks. The attribute lives outside the tree, so checking the base out never runs it.
  Put(In("repo/a.blk"), "one\n");
  // The file is added before the attribute and the filter are set up; in the other order this add
  // would run the filter and block here. It is staged but not committed, so the base does not
  // contain it.
  Git(In("repo"), {"add", "a.blk"});
  Put(In("repo/a.blk"), "one and more\n");
  Put(In("repo/.git/info/attributes"), "*.blk filter=block\n");
  const std::string fifo = Fifo(In("carry.fifo"));
  // The first cat waits on the fifo; the second would pass the content through unchanged if the
  // wait ever ended.
  Git(In("repo"), {"config", "filter.block.clean", "cat '" + fifo + "' >/dev/null; cat"});
  // The worktree itself is made in time and the carry is what runs out, so the error differs from
  // that of a make cut short.
  ExpectFail([&] { WorktreeSteps::Make(*svc_, In("repo"), "", true); },
             fail::SessionBringingUncommittedChangesTookLonger());
  Release(fifo);
  EXPECT_EQ(Worktrees(In("repo")).size(), 1u);
  EXPECT_FALSE(Exists(base::JoinPath(
      In("worktrees"), WorktreeSteps::RepoFolder(RealFolder(In("repo"))) + "/0badcafe")));
}

// ---- worktrees of clones ----

class CloneWorktree : public WorkspaceTest {
 protected:
  // A remote with main, a branch and a tag of one name on different commits, a branch whose
  // name begins with origin/, and its clone as the host lays one out.
  void SetUp() override {
    WorkspaceTest::SetUp();
    NewWorkspace();
    MakeRepo(In("work"));
    first_ = GitTrim(In("work"), {"rev-parse", "HEAD"});
    // The tag dup is set on the first commit and the branch dup, further down, on the second. The
    // commit a worktree gets thus tells which of the two was chosen.
    Git(In("work"), {"tag", "dup"});
    Git(In("work"), {"tag", "v1"});
    Put(In("work/README"), "second\n");
    Git(In("work"), {"commit", "-qam", "second"});
    second_ = GitTrim(In("work"), {"rev-parse", "HEAD"});
    Git(In("work"), {"branch", "dup"});
    // In the clone this branch becomes origin/origin/feat, so the base "origin/feat" can be read
    // as that branch or as a remote branch feat, which does not exist.
    Git(In("work"), {"branch", "origin/feat", first_});
    // Cloning twice turns the work folder's branches first into the remote's branches and then
    // into the clone's origin/ references, while the tags keep their names. The second clone
    // checks nothing out, so its own folder has no files.
    Git(root_, {"clone", "-q", "--bare", In("work"), In("remote.git")});
    Git(root_, {"clone", "-q", "--no-checkout", In("remote.git"), In("clone")});
    // The last value says that the latest fetch failed; it comes back as FetchFailed in the
    // worktree's record, next to the fetch time.
    clone_ = CloneReady{"o/r", In("clone"), base::FromUnixMilli(1'700'000'000'000), true};
  }
  std::string first_, second_;
  CloneReady clone_;
};

TEST_F(CloneWorktree, BaseCandidatesInOrder) {
  // The base is tried as a remote branch first and as written after that. "dup" finds origin/dup
  // before the tag; "origin/main" has no origin/origin/main and falls back to itself;
  // "origin/feat" does have one and takes it. "v1" and a shortened hash match no remote branch and
  // keep their own text as label. An empty base means the remote's default branch.
  struct Case {
    std::string base, label, commit;
  } cases[] = {
      {"", "origin/main", second_},
      {"dup", "origin/dup", second_},  // the remote's branch before the tag
      {"v1", "v1", first_},
      {"origin/main", "origin/main", second_},
      {"origin/feat", "origin/origin/feat", first_},
      {first_.substr(0, 10), first_.substr(0, 10), first_},
      {" main ", "origin/main", second_},
  };
  // Each case gets its own short name, c0 to c6, so no worktree needs a numbered suffix.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("base " + c.base);
    const std::string name = "c" + std::to_string(n++);
    WorktreeSteps::Made made = WorktreeSteps::MakeClone(*svc_, clone_, c.base, name);
    EXPECT_EQ(made.w.Base, c.label);
    EXPECT_EQ(made.w.BaseCommit, c.commit);
    EXPECT_EQ(GitTrim(made.dir, {"rev-parse", "HEAD"}), c.commit);
  }
  WorktreeSteps::Made made = WorktreeSteps::MakeClone(*svc_, clone_, "", "last");
  const std::string dir =
      base::JoinPath(In("worktrees"), WorktreeSteps::RepoFolder(In("clone")) + "/last");
  EXPECT_EQ(made.dir, dir);
  EXPECT_EQ(made.folder, dir);
  EXPECT_EQ(made.w.Repository, In("clone"));
  EXPECT_EQ(made.w.Clone, "o/r");
  EXPECT_EQ(made.w.Dir, dir);
  EXPECT_EQ(made.w.FetchedAt, 1'700'000'000'000);
  EXPECT_TRUE(made.w.FetchFailed);
  EXPECT_FALSE(made.w.Carried);
  // The worktree has its files even though the clone was made without a checkout.
  EXPECT_EQ(base::ReadFile(dir + "/README"), "second\n");
}

TEST_F(CloneWorktree, BasesThatNameNothing) {
  // Apart from "nope", each base has something a branch name may not hold: a newline, a leading
  // "-" or the control character U+0085. They are refused like an unknown name, with the text
  // unchanged in the error.
  for (const std::string base : {"nope", "main\nx", "-main", "ma\u0085in"}) {
    SCOPED_TRACE(base);
    ExpectFail([&] { WorktreeSteps::MakeClone(*svc_, clone_, base); },
               fail::SessionCloneBaseNotFound(base, "o/r"));
  }
  // This removes origin/HEAD, the clone's note of the default branch. origin/main still exists,
  // but an empty base is refused rather than guessed.
  Git(In("clone"), {"remote", "set-head", "origin", "-d"});
  ExpectFail([&] { WorktreeSteps::MakeClone(*svc_, clone_, ""); },
             fail::SessionCloneNoDefaultBranch("o/r"));
  EXPECT_EQ(Worktrees(In("clone")).size(), 1u);
}

// ---- a session's place ----

class PlaceTest : public CrudTest {
 protected:
  // The Agent's folder is a repository so that worktrees can be made from it; "elsewhere" is an
  // ordinary folder for sessions to move to.
  void SetUp() override {
    CrudTest::SetUp();
    MakeRepo(agent_dir_);
    base::MakeDirs(root_ + "/elsewhere", 0755);
  }
  // May be called again within a test: the launcher is started once and kept while the service is
  // replaced. Passing false leaves the service with nothing to resolve Agents by.
  void NewPlace(bool resolver = true) {
    if (!launcher_) StartLauncher();
    Options o = CrudOpts();
    settings_.Set("worktree_root", root_ + "/worktrees");
    o.Settings = &settings_;
    if (!resolver) o.Agents = nullptr;
    svc_ = Service::New(st_.get(), std::move(o));
  }
  // A session of the Agent in its folder, as creation leaves one.
  void AddPlaced(const std::string& id, const std::string& agent = "mia",
                 model::State state = model::State::kActive, const std::string& purpose = "") {
    // The row is written straight to the store, so a test can begin from states such as archived
    // without going through creation. It starts at version 1, with no worktree recorded.
    st_->Commit([&](store::Tx& tx) {
      model::Session s;
      s.ID = id;
      s.Title = "t";
      s.Harness = "echo";
      s.State = state;
      s.Version = 1;
      s.Workdir = agent_dir_;
      s.AgentName = agent;
      s.Purpose = purpose;
      dal::InsertSession(tx, s);
    });
  }
  // The runtime is inserted before the turn that refers to it. The turn has ended and its runtime
  // has exited, yet one turn in the past is enough to close the session's place.
  void AddTurn(const std::string& session) {
    st_->Commit([&](store::Tx& tx) {
      model::Runtime rt;
      rt.ID = "rt_" + session;
      rt.SessionID = session;
      rt.Generation = 1;
      rt.State = model::RuntimeState::kExited;
      dal::InsertRuntime(tx, rt);
      model::Turn t;
      t.ID = "tu_" + session;
      t.SessionID = session;
      t.RuntimeID = rt.ID;
      t.ExtID = "t1";
      t.State = model::TurnState::kEnded;
      dal::InsertTurn(tx, t);
    });
  }
  // The command id is what marks a repeat, so each new write in a test needs its own. Place fields
  // stay unset for the test to fill in, since an absent base and an empty one mean different
  // things.
  static api::SetSessionPlaceRequest PlaceReq(const std::string& command,
                                              const std::string& id = kSession) {
    api::SetSessionPlaceRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = id;
    return r;
  }
  api::SetSessionPlaceResult InWorktree(const std::string& command,
                                        const std::string& id = kSession) {
    api::SetSessionPlaceRequest r = PlaceReq(command, id);
    r.Worktree = true;
    return svc_->workspace().SetPlace(r);
  }
  // The optional is returned as it is, because absent and false differ: EXPECT_FALSE on it passes
  // only when the field is absent, so a closed place must leave it out.
  std::optional<bool> PlaceOpen(const std::string& id) {
    api::GetSessionRequest g;
    g.ID = id;
    return svc_->sessions().Get(g).Summary->PlaceOpen;
  }
  // Where a worktree of the Agent's folder for the session is made.
  std::string WorktreeFor(const std::string& id) {
    // The short name is the last eight characters of the session's id, so one ending in
    // ...00000002 gets the folder "00000002". An id shorter than eight characters would make the
    // subtraction wrap around. The Agent's folder is resolved first because the name is hashed
    // from the resolved top.
    return base::JoinPath({root_, "worktrees", WorktreeSteps::RepoFolder(RealFolder(agent_dir_)),
                           id.substr(id.size() - 8)});
  }
};

TEST_F(PlaceTest, RefusalsChangeNothing) {
  NewPlace();
  AddPlaced(kSession);
  AddPlaced("se_00000000000000000000000000000002");
  AddTurn("se_00000000000000000000000000000002");
  AddPlaced("se_00000000000000000000000000000003", "mia", model::State::kArchived);
  AddPlaced("se_00000000000000000000000000000004", "", model::State::kActive, "secretary");
  AddPlaced("se_00000000000000000000000000000005", "");
  AddPlaced("se_00000000000000000000000000000006", "ghost");
  // Each edit turns a request that differs just in its command into the one that must be refused.
  struct Case {
    std::string name;
    std::function<void(api::SetSessionPlaceRequest&)> edit;
    fail::Error want;
  };
  const std::vector<Case> cases = {
      {"had a turn", [](auto& r) { r.ID = "se_00000000000000000000000000000002"; },
       fail::SessionPlaceFixed()},
      {"archived", [](auto& r) { r.ID = "se_00000000000000000000000000000003"; },
       fail::SessionPlaceFixed()},
      {"the host's own", [](auto& r) { r.ID = "se_00000000000000000000000000000004"; },
       fail::SessionPlaceFixed()},
      {"no Agent", [](auto& r) { r.ID = "se_00000000000000000000000000000005"; },
       fail::SessionPlaceFixed()},
      {"an Agent this device lost",
       [](auto& r) {
         r.ID = "se_00000000000000000000000000000006";
         r.Worktree = true;
       },
       fail::SessionAgentOrFolderUnreadable("ghost")},
      {"an empty base without a worktree", [](auto& r) { r.WorktreeBase = ""; },
       fail::SessionBaseWhatNewWorktreeStarts()},
      {"carry without a worktree",
       [](auto& r) {
         r.WorktreeCarry = true;
         r.Worktree = false;
       },
       fail::SessionUncommittedChangesBroughtIntoNew()},
      {"another version", [](auto& r) { r.ExpectedVersion = "2"; }, fail::SessionAtVersion(1)},
      {"no such session", [](auto& r) { r.ID = "se_0000000000000000000000000000000f"; },
       fail::SessionNoSessionDevice("se_0000000000000000000000000000000f")},
      {"a base of nothing",
       [](auto& r) {
         // This base passes the request checks and fails once git looks for it, so the refusal
         // comes from the make itself.
         r.Worktree = true;
         r.WorktreeBase = "nope";
       },
       fail::SessionNoBranchTagCommit("nope", RealFolder(agent_dir_))},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A command id per case keeps one case from being taken for a repeat of another.
    api::SetSessionPlaceRequest r = PlaceReq("refused-" + std::to_string(n++));
    c.edit(r);
    ExpectFail([&] { svc_->workspace().SetPlace(r); }, c.want);
  }
  EXPECT_EQ(Row(kSession).Version, 1u);
  EXPECT_EQ(Worktrees(agent_dir_).size(), 1u);
  // A refusal leaves no receipt, so the same command may be sent again once its cause is gone.
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM receipt WHERE service = 'session'"), 0);

  // Only a session whose place may change says so.
  EXPECT_EQ(PlaceOpen(kSession), std::optional<bool>(true));
  EXPECT_FALSE(PlaceOpen("se_00000000000000000000000000000002"));
  EXPECT_FALSE(PlaceOpen("se_00000000000000000000000000000004"));

  svc_.reset();
  NewPlace(false);
  ExpectFail([&] { InWorktree("no-resolver"); }, fail::SessionDeviceCannotResolveAgents());
  EXPECT_EQ(Worktrees(agent_dir_).size(), 1u);
}

TEST_F(PlaceTest, ANewWorktreeAndItsReplay) {
  NewPlace();
  AddPlaced(kSession);
  // A conversation is set so that the move can be seen to clear it: one begun in the old folder
  // does not go on in the new one.
  st_->Commit([&](store::Tx& tx) { dal::SetHarnessConversation(tx, kSession, "conv-1"); });
  api::SetSessionPlaceRequest req = PlaceReq("c1");
  req.Worktree = true;
  req.ExpectedVersion = "1";
  const api::SetSessionPlaceResult r = svc_->workspace().SetPlace(req);
  const std::string dir = WorktreeFor(kSession);
  ASSERT_TRUE(r.Session && r.Receipt);
  EXPECT_EQ(r.Session->Workdir, std::optional<std::string>(dir));
  EXPECT_EQ(r.Session->Version, "2");
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  const model::Session row = Row(kSession);
  EXPECT_EQ(row.Workdir, dir);
  // The worktree comes from the Agent's own folder, with no folder named in the request, so the
  // session's folder does not count as chosen.
  EXPECT_FALSE(row.FolderChosen);
  ASSERT_TRUE(row.Worktree);
  EXPECT_EQ(row.Worktree->Repository, RealFolder(agent_dir_));
  EXPECT_EQ(row.Worktree->Base, "main");
  EXPECT_EQ(row.Worktree->Dir, dir);
  EXPECT_EQ(Worktrees(agent_dir_).size(), 2u);
  // The "?" shows that the empty result below was read from the store and is not just a fresh
  // string.
  std::string conversation = "?";
  st_->Read([&](store::Tx& tx) { conversation = dal::HarnessConversation(tx, kSession); });
  EXPECT_EQ(conversation, "");
  EXPECT_EQ(PlaceOpen(kSession), std::optional<bool>(true));
  // A listed summary says nothing of the place.
  api::ListSessionsResult listed = svc_->sessions().List(api::ListSessionsRequest{});
  ASSERT_TRUE(listed.Items && listed.Items->size() == 1u);
  EXPECT_FALSE((*listed.Items)[0]->PlaceOpen);

  // The request still expects version 1 while the session is at 2. It is answered as a replay, so
  // the command is recognised before the version is compared.
  const api::SetSessionPlaceResult again = svc_->workspace().SetPlace(req);
  ASSERT_TRUE(again.Receipt);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Session->Workdir, r.Session->Workdir);
  EXPECT_EQ(Worktrees(agent_dir_).size(), 2u);
  EXPECT_FALSE(Exists(dir + "-2"));
}

TEST_F(PlaceTest, APlaceInsideTheWorktreeKeepsItOneElsewhereKeepsItsChangesAndRemovesIt) {
  NewPlace();
  AddPlaced(kSession);
  InWorktree("c1");
  const std::string dir = WorktreeFor(kSession);
  base::MakeDirs(dir + "/sub", 0755);

  api::SetSessionPlaceRequest inside = PlaceReq("c2");
  // What counts is whether the new folder lies inside the worktree, not whether it equals its top:
  // the record stays and only Workdir moves.
  inside.Workdir = dir + "/sub";
  svc_->workspace().SetPlace(inside);
  model::Session row = Row(kSession);
  EXPECT_EQ(row.Workdir, dir + "/sub");
  ASSERT_TRUE(row.Worktree);
  EXPECT_EQ(row.Worktree->Dir, dir);
  EXPECT_TRUE(Exists(dir + "/README"));

  Put(dir + "/README", "changed in the worktree\n");
  api::SetSessionPlaceRequest away = PlaceReq("c3");
  away.Workdir = root_ + "/elsewhere";
  svc_->workspace().SetPlace(away);
  row = Row(kSession);
  EXPECT_EQ(row.Workdir, root_ + "/elsewhere");
  EXPECT_TRUE(row.FolderChosen);
  EXPECT_FALSE(row.Worktree);
  // The session began at 1, and each of the three moves added one.
  EXPECT_EQ(row.Version, 4u);
  // The worktree is gone, what it held kept in the repository.
  EXPECT_FALSE(Exists(dir));
  EXPECT_EQ(Worktrees(agent_dir_).size(), 1u);
  // The uncommitted edit is kept as a snapshot under a reference named after the session, in the
  // Agent's repository, so it outlives the worktree's folder.
  EXPECT_EQ(Git(agent_dir_, {"show", std::string("refs/quav/snapshots/") + kSession + ":README"}),
            "changed in the worktree\n");
}

TEST_F(PlaceTest, ANewWorktreeFromInsideTheSessionsOwnBelongsToTheRepository) {
  NewPlace();
  AddPlaced(kSession);
  InWorktree("c1");
  const std::string first = WorktreeFor(kSession);
  // From inside the worktree the session leaves, the new one is still the repository's: the
  // record must not name a folder that is removed right after.
  api::SetSessionPlaceRequest again = PlaceReq("c2");
  again.Workdir = first;
  again.Worktree = true;
  svc_->workspace().SetPlace(again);
  const model::Session row = Row(kSession);
  ASSERT_TRUE(row.Worktree);
  EXPECT_EQ(row.Worktree->Repository, RealFolder(agent_dir_));
  // The "-2" shows the order: the new worktree is made while the old one still holds its name, and
  // the old one is removed afterwards.
  EXPECT_EQ(row.Worktree->Dir, first + "-2");
  EXPECT_FALSE(Exists(first));
  EXPECT_EQ(Worktrees(agent_dir_).size(), 2u);
  // The record works: the worktree is removed through it.
  api::RemoveSessionWorktreeRequest remove;
  remove.WriteMeta = std::make_shared<api::WriteMeta>();
  remove.WriteMeta->CommandID = "c3";
  remove.ID = kSession;
  svc_->workspace().RemoveWorktree(remove);
  EXPECT_FALSE(Exists(first + "-2"));
  EXPECT_EQ(Worktrees(agent_dir_).size(), 1u);
}

TEST_F(PlaceTest, AWorktreeWhoseChangesCannotBeKeptStays) {
  NewPlace();
  AddPlaced(kSession);
  InWorktree("c1");
  const std::string dir = WorktreeFor(kSession);
  Put(dir + "/README", "changed in the worktree\n");
  // No reference can be written under refs/quav while a file holds its name.
  Put(agent_dir_ + "/.git/refs/quav", "in the way\n");
  api::SetSessionPlaceRequest away = PlaceReq("c2");
  away.Workdir = root_ + "/elsewhere";
  // Failing to keep the changes does not fail the move. The session leaves and its record is
  // cleared, but the worktree stays on disk, and the log is where this is told.
  svc_->workspace().SetPlace(away);
  EXPECT_FALSE(Row(kSession).Worktree);
  EXPECT_EQ(base::ReadFile(dir + "/README"), "changed in the worktree\n");
  EXPECT_EQ(Worktrees(agent_dir_).size(), 2u);
  EXPECT_NE(Log().find("its changes could not be kept"), std::string::npos) << Log();
}

// ---- creation in a worktree ----

TEST_F(PlaceTest, CreationInAWorktreeAndTheWorktreesOfWritesThatDidNotHappen) {
  NewPlace();
  api::CreateSessionRequest req = CreateReq("c1");
  req.Worktree = true;
  const api::CreateSessionResult out = svc_->sessions().Create(req);
  // Creation picks the id, and the worktree's folder can be worked out only from that.
  const std::string id = out.Session->ID;
  const std::string dir = WorktreeFor(id);
  model::Session row = Row(id);
  EXPECT_EQ(row.Workdir, dir);
  ASSERT_TRUE(row.Worktree);
  EXPECT_EQ(row.Worktree->Dir, dir);
  EXPECT_EQ(row.Worktree->Base, "main");
  EXPECT_EQ(base::ReadFile(dir + "/README"), "hello\n");
  EXPECT_EQ(PlaceOpen(id), std::optional<bool>(true));

  // The same command again makes nothing.
  EXPECT_EQ(svc_->sessions().Create(req).Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(Worktrees(agent_dir_).size(), 2u);

  // A write refused after the make removes what it made.
  AddSession(kSession);
  api::CreateSessionRequest taken = CreateReq("c2");
  taken.Worktree = true;
  // The spec forces an id that is already in use, so the store refuses the session after its
  // worktree was made.
  Spec spec;
  spec.ID = kSession;
  ExpectFail([&] { svc_->sessions().CreateWith(taken, spec); }, fail::SessionIdTaken(kSession));
  EXPECT_FALSE(Exists(WorktreeFor(kSession)));
  EXPECT_EQ(Worktrees(agent_dir_).size(), 2u);

  AddTurn(id);
  EXPECT_FALSE(PlaceOpen(id));
}

TEST_F(PlaceTest, CreationInAClonesWorktree) {
  NewPlace();
  Git(root_, {"clone", "-q", "--bare", agent_dir_, root_ + "/remote.git"});
  Git(root_, {"clone", "-q", "--no-checkout", root_ + "/remote.git", root_ + "/clone"});
  Spec spec;
  // The last value is false here: the latest fetch of this clone succeeded.
  spec.Clone = CloneReady{"o/r", root_ + "/clone", base::FromUnixMilli(1'700'000'000'000), false};
  api::CreateSessionRequest req = CreateReq("c1");
  req.Worktree = true;  // a base is asked for with a worktree, a clone's too
  req.WorktreeBase = "main";
  const std::string id = svc_->sessions().CreateAs(req, spec).Session->ID;
  // The clone's path is hashed as given in the spec, without being resolved first as the Agent's
  // folder is.
  const std::string dir = base::JoinPath(
      {root_, "worktrees", WorktreeSteps::RepoFolder(root_ + "/clone"), id.substr(id.size() - 8)});
  const model::Session row = Row(id);
  EXPECT_EQ(row.Workdir, dir);
  // A clone's worktree lies outside the Agent's folder and counts as chosen, unlike a worktree
  // made from that folder.
  EXPECT_TRUE(row.FolderChosen);
  ASSERT_TRUE(row.Worktree);
  EXPECT_EQ(row.Worktree->Clone, "o/r");
  EXPECT_EQ(row.Worktree->Base, "origin/main");
  EXPECT_EQ(row.Worktree->Repository, root_ + "/clone");
  EXPECT_EQ(row.Worktree->FetchedAt, 1'700'000'000'000);
  EXPECT_EQ(base::ReadFile(dir + "/README"), "hello\n");
}

}  // namespace
}  // namespace quav::session::service
