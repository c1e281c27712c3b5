// Dropping a deleted session's git traces and sweeping worktrees no session holds, on real
// repositories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/module/session/dal/session.h"
#include "app/module/session/service/workspace_testing.h"
#include "base/file.h"
#include "base/path.h"

namespace quav::session::service {

// The workspace's own steps these tests call, on the service's workspace.
class GoneSteps {
 public:
  static void DropOrphans(Service& s) { s.workspace().dropOrphanWorktrees(); }
  static std::string RepoFolder(const std::string& repo) { return Workspace::repoFolder(repo); }
};

namespace {

std::string Id(const std::string& tail) {
  return "se_" + std::string(32 - tail.size(), '0') + tail;
}

std::vector<std::string> Kinds(const std::string& id) {
  return {"refs/quav/snapshots/" + id, "refs/quav/turns/" + id, "refs/quav/forks/" + id};
}

class GoneTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    repo_ = In("repo");
    MakeRepo(repo_, {{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}});
    head_ = GitTrim(repo_, {"rev-parse", "HEAD"});
    NewWorkspace(&clock_);
  }
  // A worktree of repo_ under the root in the folder named `name` (the short name by default).
  std::string AddWorktree(const std::string& id, const std::string& name = "") {
    const std::string dir = base::JoinPath({worktree_root_, GoneSteps::RepoFolder(repo_),
                                            name.empty() ? id.substr(id.size() - 8) : name});
    base::MakeDirs(base::DirPath(dir), 0755);
    Git(repo_, {"worktree", "add", "--quiet", "--detach", dir, head_});
    return dir;
  }
  // A session working in its worktree `dir` (none when empty) or in `workdir`.
  void AddSession(const std::string& id, const std::string& dir, const std::string& workdir = "",
                  model::State state = model::State::kActive,
                  std::optional<int64_t> removed = std::nullopt) {
    model::Session s;
    s.ID = id;
    s.ProjectID = "p";
    s.Title = "t";
    s.Harness = "echo";
    s.State = state;
    s.Version = 1;
    s.Workdir = workdir.empty() ? dir : workdir;
    if (!dir.empty()) {
      model::Worktree w;
      w.Repository = repo_;
      w.BaseCommit = head_;
      w.Dir = dir;
      w.RemovedAt = removed;
      s.Worktree = w;
    }
    st_->Commit([&](store::Tx& tx) { dal::InsertSession(tx, s); });
  }
  void AddRefs(const std::string& id) {
    for (const std::string& ref : Kinds(id)) Git(repo_, {"update-ref", ref, head_});
  }
  void Delete(const std::string& id) {
    api::DeleteSessionRequest req;
    req.CommandID = "del-" + id;
    req.ID = id;
    svc_->archiving().Delete(req);
  }
  void ExpectNoRefs(const std::string& id) {
    for (const std::string& ref : Kinds(id)) EXPECT_FALSE(Resolves(repo_, ref)) << ref;
  }
  bool Listed(const std::string& dir) {
    return Git(repo_, {"worktree", "list", "--porcelain"}).find(dir) != std::string::npos;
  }

  std::string repo_, head_;
};

// ---- a deleted session ----

TEST_F(GoneTest, DeletingASessionDropsItsWorktreeAndItsThreeRefs) {
  const std::string id = Id("a1");
  const std::string dir = AddWorktree(id);
  Put(base::JoinPath(dir, "u.txt"), "u\n");
  AddSession(id, dir);
  AddRefs(id);
  Delete(id);
  EXPECT_FALSE(Exists(dir));
  EXPECT_FALSE(Listed(dir));
  ExpectNoRefs(id);
}

TEST_F(GoneTest, AWorktreeAnotherActiveSessionWorksInStaysButTheRefsGo) {
  const std::string id = Id("a1");
  const std::string dir = AddWorktree(id);
  AddSession(id, dir);
  AddSession(Id("b2"), "", base::JoinPath(dir, "sub"));
  AddRefs(id);
  Delete(id);
  EXPECT_TRUE(Exists(base::JoinPath(dir, "a.txt")));
  EXPECT_TRUE(Listed(dir));
  ExpectNoRefs(id);
}

TEST_F(GoneTest, ARemovedWorktreeOrOneDeletedByHandOrNoneAtAll) {
  // Removed already: its snapshot goes with the other refs and no folder is touched.
  const std::string removed = Id("a1");
  const std::string there = base::JoinPath(
      {worktree_root_, GoneSteps::RepoFolder(repo_), removed.substr(removed.size() - 8)});
  Put(base::JoinPath(there, "keep.txt"), "not git's\n");
  AddSession(removed, there, "", model::State::kArchived, 1);
  AddRefs(removed);
  Delete(removed);
  EXPECT_TRUE(Exists(base::JoinPath(there, "keep.txt")));
  ExpectNoRefs(removed);

  // Deleted by hand: git forgets it.
  const std::string by_hand = Id("b2");
  const std::string dir = AddWorktree(by_hand);
  AddSession(by_hand, dir);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(Listed(dir));
  Delete(by_hand);
  EXPECT_FALSE(Listed(dir));

  // No worktree: the turn mark in its folder's repository goes.
  const std::string plain = Id("c3");
  AddSession(plain, "", base::JoinPath(repo_, "sub"));
  AddRefs(plain);
  Delete(plain);
  ExpectNoRefs(plain);
}

// ---- orphan worktrees ----

TEST_F(GoneTest, TheSweepRemovesOnlyPlainOrphansAndTheirOwnLeftoverRefs) {
  // The store's clock runs ahead of the files' times: a folder counts as young only when its
  // time is set to the store's now.
  const std::string orphan = AddWorktree(Id("deadbeef"));
  const std::string second = AddWorktree(Id("0badcafe"), "0badcafe-2");
  // Refs of a gone session that shares the orphan's last eight digits go; a living one's stay.
  const std::string gone_id = Id("11deadbeef");
  const std::string living = Id("22deadbeef");
  AddRefs(gone_id);
  AddRefs(living);
  AddSession(living, "", repo_);

  // Folders that stay.
  const std::string wrong_name = AddWorktree(Id("1"), "DEADBEEF");
  const std::string deeper = base::JoinPath({worktree_root_, "a", "b", "cafe0001"});
  base::MakeDirs(base::DirPath(deeper), 0755);
  Git(repo_, {"worktree", "add", "--quiet", "--detach", deeper, head_});
  const std::string held = AddWorktree(Id("aa000001"));
  AddSession(Id("aa000001"), held, "", model::State::kArchived);
  const std::string worked_in = AddWorktree(Id("aa000002"));
  AddSession(Id("ffff0002"), "", base::JoinPath(worked_in, "sub"));
  const std::string young = AddWorktree(Id("aa000003"));
  const struct timespec now_ts[2] = {
      {static_cast<time_t>(base::UnixMilli(clock_.Now()) / 1000), 0},
      {static_cast<time_t>(base::UnixMilli(clock_.Now()) / 1000), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, young.c_str(), now_ts, 0), 0);
  const std::string own_repo =
      base::JoinPath({worktree_root_, GoneSteps::RepoFolder(repo_), "aa000004"});
  MakeRepo(own_repo);
  // A ".git" file git does not take for a worktree: not git's to remove, so nothing removes it.
  const std::string unknown =
      base::JoinPath({worktree_root_, GoneSteps::RepoFolder(repo_), "aa000005"});
  Put(base::JoinPath(unknown, ".git"), "gitdir: " + In("nowhere") + "\n");
  Put(base::JoinPath(unknown, "f.txt"), "f\n");
  // A ".git" that is a link to a worktree's own.
  const std::string linked =
      base::JoinPath({worktree_root_, GoneSteps::RepoFolder(repo_), "aa000006"});
  base::MakeDirs(linked, 0755);
  std::filesystem::create_symlink(base::JoinPath(orphan, ".git"), base::JoinPath(linked, ".git"));
  // Another folder's worktree top: its top level is not itself.
  const std::string inner =
      base::JoinPath({worktree_root_, GoneSteps::RepoFolder(repo_), "aa000007"});
  const std::string elsewhere = In("elsewhere");
  MakeRepo(elsewhere);
  Git(elsewhere, {"config", "core.worktree", elsewhere});
  Put(base::JoinPath(inner, ".git"), "gitdir: " + base::JoinPath(elsewhere, ".git") + "\n");
  // An orphan with uncommitted work.
  const std::string dirty = AddWorktree(Id("aa000008"));
  Put(base::JoinPath(dirty, "work.txt"), "someone's\n");

  GoneSteps::DropOrphans(*svc_);

  EXPECT_FALSE(Exists(orphan));
  EXPECT_FALSE(Listed(orphan));
  EXPECT_FALSE(Exists(second));
  ExpectNoRefs(gone_id);
  for (const std::string& ref : Kinds(living)) EXPECT_TRUE(Resolves(repo_, ref)) << ref;
  for (const std::string& d :
       {wrong_name, deeper, held, worked_in, young, own_repo, unknown, linked, inner}) {
    EXPECT_TRUE(Exists(d)) << d;
  }
  EXPECT_TRUE(Exists(base::JoinPath(own_repo, "README")));
  EXPECT_TRUE(Exists(base::JoinPath(unknown, "f.txt")));
  EXPECT_TRUE(Exists(base::JoinPath(elsewhere, "README")));
  EXPECT_EQ(base::ReadFile(base::JoinPath(dirty, "work.txt")), "someone's\n");
  EXPECT_NE(Log().find("a worktree no session holds has uncommitted changes; it was left"),
            std::string::npos);
}

TEST_F(GoneTest, NoSweepWithoutAUsableRoot) {
  const std::string orphan = AddWorktree(Id("deadbeef"));
  worktree_root_ = "relative/root";
  GoneSteps::DropOrphans(*svc_);
  EXPECT_TRUE(Exists(orphan));
  worktree_root_ = In("not-made-yet");
  GoneSteps::DropOrphans(*svc_);
  EXPECT_TRUE(Exists(orphan));
}

}  // namespace
}  // namespace quav::session::service
