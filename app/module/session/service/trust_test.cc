/*
 * Checks which recorded decision counts for a folder and harness, and how a path is resolved to
 * the folder it stands for. The trust test makes real folders and a link, writes decisions
 * straight into the store's table, then asks the service about each case. The folders come first
 * because links resolve only on paths that exist.
 */
#include "app/module/session/dal/trust.h"

#include <unistd.h>

#include "app/module/session/service/service_testing.h"

namespace quav::session::service {
namespace {

class TrustTest : public CrudTest {
 protected:
  void Decide(const std::string& folder, model::TrustDecision d,
              const std::string& harness = "echo") {
    // The key comes from the folder as given, with no link resolved, while Distrusted looks up the
    // real folder: pass a real path here or the decision is not found.
    st_->Commit([&](store::Tx& tx) {
      tx.Exec(
          "INSERT INTO session_folder_trust (folder_key, folder, harness, decision, source, "
          "decided_at) VALUES (?, ?, ?, ?, 1, 0)",
          dal::FolderKey(folder), folder, harness, static_cast<int64_t>(d));
    });
  }
};

TEST_F(TrustTest, TheMostSpecificDecisionCounts) {
  const std::string parent = root_ + "/work";
  const std::string project = parent + "/project";
  // The nested paths also create project, its src and home_. A missing path would make realpath
  // fail, and via-link/src would then keep its link unresolved.
  for (const std::string& d : {project + "/src/deep", parent + "/next", home_ + "/below"}) {
    base::MakeDirs(d);
  }
  ASSERT_EQ(::symlink(project.c_str(), (root_ + "/via-link").c_str()), 0);
  Decide(project, model::TrustDecision::kDistrust);
  Decide(parent, model::TrustDecision::kTrust);
  Decide(home_, model::TrustDecision::kDistrust);
  Decide("/", model::TrustDecision::kDistrust);
  NewCrud();
  struct Case {
    std::string folder;
    std::string harness;
    bool distrusted;
  };
  std::vector<Case> cases = {
      {project, "echo", true},
      {project + "/src/deep", "echo", true},
      {root_ + "/via-link/src", "echo", true},  // through its real folder
      {parent + "/next", "echo", false},        // next to the project: the parent's trust
      {parent, "echo", false},
      {project, "codex", false},  // decisions are per harness
      {home_, "echo", true},      // the home folder's decision covers only itself
      {home_ + "/below", "echo", false},
      {root_, "echo", false},  // the root's decision covers nothing below it
      {"/", "echo", true},
      {project.substr(0, project.size() - 7) + "PROJECT", "echo", false},  // case counts here
  };
  for (const Case& c : cases) {
    EXPECT_EQ(svc_->folderTrust().Distrusted(c.folder, c.harness), c.distrusted)
        << c.folder << " " << c.harness;
  }
  // Neither the home folder nor the root carries trust to the folders below them.
  std::vector<std::string> covering = CrudPeer::Covering(*svc_, home_ + "/below");
  ASSERT_GE(covering.size(), 2u);
  EXPECT_EQ(covering[0], home_ + "/below");
  // The folder above home_ comes straight after the folder itself, so the home folder between them
  // was left out.
  EXPECT_EQ(covering[1], root_);
  EXPECT_THAT(covering, ::testing::Not(::testing::Contains(home_)));
  EXPECT_THAT(covering, ::testing::Not(::testing::Contains("/")));
  // The folder asked about is kept even when it is too wide to cover others.
  EXPECT_EQ(CrudPeer::Covering(*svc_, "/"), (std::vector<std::string>{"/"}));
  svc_->folderTrust().ForgetFolderTrust();
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_folder_trust"), 0);
  EXPECT_FALSE(svc_->folderTrust().Distrusted(project, "echo"));
}

TEST(Folders, RealFolder) {
  base::TempDir tmp("real_folder");
  // Resolved first, since the temporary path may itself run through a link and the expectations
  // compare resolved paths.
  const std::string real = RealFolder(tmp.path());
  base::MakeDirs(real + "/a");
  ASSERT_EQ(::symlink((real + "/a").c_str(), (real + "/l").c_str()), 0);
  EXPECT_EQ(RealFolder(real + "/l/"), real + "/a");
  EXPECT_EQ(RealFolder(real + "/l/../a"), real + "/a");
  // Nothing exists at gone, so the result is the cleaned path alone.
  EXPECT_EQ(RealFolder(real + "/gone/./x/.."), real + "/gone");
}

}  // namespace
}  // namespace quav::session::service
