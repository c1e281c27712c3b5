// The workspace's git runner and worktree folders, on real git.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/module/session/service/workspace_testing.h"
#include "server/api/fail/catalogue.h"

namespace quav::session::service {

class WorktreePeer {
 public:
  static GitOutput GitIn(const std::vector<std::string>& env, const std::string& dir,
                         const std::vector<std::string>& args) {
    return Service::gitIn(base::Context().WithTimeout(30 * base::kSecond), dir, env, args);
  }
  static std::string Root(Service& s) { return s.worktreeRoot(); }
  static std::string RepoFolder(const std::string& repo) { return Service::repoFolder(repo); }
  static std::string Free(Service& s, const std::string& repo, const std::string& name) {
    return s.freeWorktreeDir(repo, name);
  }
  static bool InRepository(Service& s, const std::string& folder) {
    return s.inRepository(folder);
  }
};

namespace {

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class WorktreeFolders : public WorkspaceTest {};

TEST_F(WorktreeFolders, RunnerIgnoresTheHostsGitVariablesButTakesTheCallers) {
  MakeRepo(In("repo"));
  MakeRepo(In("other"), {{"x", "other\n"}});
  // A host started inside another repository's variables still reads the folder it names.
  ScopedEnv dir("GIT_DIR", In("other/.git"));
  ScopedEnv tree("GIT_WORK_TREE", In("other"));
  ScopedEnv index("GIT_INDEX_FILE", In("other/.git/index"));
  GitOutput top = WorktreePeer::GitIn({}, In("repo"), {"rev-parse", "--show-toplevel"});
  ASSERT_FALSE(top.err);
  EXPECT_EQ(base::TrimUnicodeSpace(top.out), In("repo"));
  GitOutput files = WorktreePeer::GitIn({}, In("repo"), {"ls-files"});
  EXPECT_EQ(files.out, "README\n");

  // A caller's own index reaches git: an empty one lists nothing.
  GitOutput own = WorktreePeer::GitIn({"GIT_INDEX_FILE=" + In("empty-index")}, In("repo"),
                                      {"ls-files"});
  ASSERT_FALSE(own.err);
  EXPECT_EQ(own.out, "");
}

TEST_F(WorktreeFolders, OutputPastFourMebibytesFailsTheRun) {
  MakeRepo(In("repo"));
  Put(In("repo/big"), std::string(5 << 20, 'a'));
  Git(In("repo"), {"add", "big"});
  GitOutput r = WorktreePeer::GitIn({}, In("repo"), {"cat-file", "-p", ":big"});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::Is(r.err, ErrActivityOutputTooLarge));
  EXPECT_EQ(r.out.size(), kActivityOutputMax);
}

TEST_F(WorktreeFolders, RootFromTheSettingTheDataFolderOrTheTemporaryFolder) {
  NewWorkspace();
  EXPECT_EQ(WorktreePeer::Root(*svc_), In("worktrees"));
  worktree_root_ = "  " + In("elsewhere/./x/..") + "\t";
  EXPECT_EQ(WorktreePeer::Root(*svc_), In("elsewhere"));
  worktree_root_ = "relative/folder";
  ExpectFail([&] { WorktreePeer::Root(*svc_); },
             fail::SessionSessionWorktreeRootMustAbsolute("relative/folder"));
  worktree_root_ = "";
  EXPECT_EQ(WorktreePeer::Root(*svc_), In("data/worktrees"));

  Options o = WorkspaceOpts();
  o.DataDir.clear();
  svc_.reset();
  svc_ = Service::New(st_.get(), std::move(o));
  EXPECT_EQ(WorktreePeer::Root(*svc_),
            (std::filesystem::temp_directory_path() / "quav-worktrees").string());
}

TEST_F(WorktreeFolders, RepositoryFolderNames) {
  struct Case {
    std::string repo, prefix;
  } cases[] = {
      {"/home/p/app", "app-"},
      {"/home/p/app/", "app-"},
      {"/", "--"},
      {"/home/p/we:ird\x01", "we-ird--"},
  };
  for (const Case& c : cases) {
    const std::string name = WorktreePeer::RepoFolder(c.repo);
    EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << c.repo << " gave " << name;
    EXPECT_EQ(name.size(), c.prefix.size() + 8) << name;
    EXPECT_EQ(name.find_first_of("/\\:"), std::string::npos) << name;
  }
  // The same last element in two places gives two folders; the path is hashed as given.
  EXPECT_NE(WorktreePeer::RepoFolder("/a/app"), WorktreePeer::RepoFolder("/b/app"));
  EXPECT_NE(WorktreePeer::RepoFolder("/a/app"), WorktreePeer::RepoFolder("/a/app/"));
}

TEST_F(WorktreeFolders, FreeFolderTakesTheFirstNameNothingHolds) {
  NewWorkspace();
  const std::string repo = In("repo");
  const std::string first = WorktreePeer::Free(*svc_, repo, "0badcafe");
  EXPECT_EQ(first, base::JoinPath(In("worktrees"), WorktreePeer::RepoFolder(repo) + "/0badcafe"));
  struct stat st {};
  EXPECT_EQ(::stat(base::DirPath(first).c_str(), &st), 0);
  EXPECT_NE(::stat(first.c_str(), &st), 0);

  base::MakeDirs(first, 0755);
  Put(first + "-2", "a plain file is taken too");
  EXPECT_EQ(WorktreePeer::Free(*svc_, repo, "0badcafe"), first + "-3");
  for (int i = 3; i <= 9; ++i) base::MakeDirs(first + "-" + std::to_string(i), 0755);
  ExpectFail([&] { WorktreePeer::Free(*svc_, repo, "0badcafe"); },
             fail::SessionSessionSWorktreeFoldersUnder(base::DirPath(first)));
}

TEST_F(WorktreeFolders, InRepositoryOnlyInsideAWorkTree) {
  NewWorkspace();
  MakeRepo(In("repo"));
  base::MakeDirs(In("repo/sub"), 0755);
  base::MakeDirs(In("plain"), 0755);
  EXPECT_TRUE(WorktreePeer::InRepository(*svc_, In("repo")));
  EXPECT_TRUE(WorktreePeer::InRepository(*svc_, In("repo/sub")));
  EXPECT_FALSE(WorktreePeer::InRepository(*svc_, In("plain")));
  EXPECT_FALSE(WorktreePeer::InRepository(*svc_, In("missing")));
  EXPECT_FALSE(WorktreePeer::InRepository(*svc_, In("repo/.git")));
}

}  // namespace
}  // namespace quav::session::service
