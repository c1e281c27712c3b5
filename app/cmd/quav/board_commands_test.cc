// Projects and the work board through the program itself: `quav project bind` signed out, with
// the push check run through the fake gh and the real git, and, signed in to the scripted account
// server, `quav project list` and `quav session board` answered from the copy of the feeds once
// the server has stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/feeds.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "base/build_tree_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Said;

// gh signed in as bob, answering the push permission of wren/site with the shell text given.
std::string GhSaysPush(const std::string& answer) {
  return "if [ \"$4\" = user ]; then echo bob; exit 0; fi\n"
         "if [ \"$4\" = repos/wren/site ]; then " +
         answer + "; fi\n";
}

class BindCommandsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    fake_ = scratch_.path() + "/fake";
    base::MakeDirs(fake_);
    // git reaches GitHub nowhere: both of its ways lead to a folder that holds no repository.
    const std::string gitconfig = scratch_.path() + "/gitconfig";
    base::WriteFileAtomic(gitconfig, "[url \"file://" + scratch_.path() +
                                         "/nowhere/\"]\n"
                                         "\tinsteadOf = https://github.com/\n"
                                         "\tinsteadOf = git@github.com:\n");
    host_env_["FAKE_DIR"] = fake_;
    host_env_["GIT_CONFIG_GLOBAL"] = gitconfig;
    host_env_["GIT_CONFIG_NOSYSTEM"] = "1";
    ConfigureLink(
        {{"project", {{"gh", base::testing::SourceDir() + "/app/caller/github/testdata/gh"}}}});
    Start();
  }

  void GhAnswers(const std::string& script) {
    base::WriteFileAtomic(fake_ + "/gh.answers", script);
  }

  std::vector<std::string> Repos(const std::string& project) {
    std::vector<std::string> out;
    json view = Json({"project", "view", project});
    for (const json& r : view["project"].value("repos", json::array())) {
      out.push_back(r.value("owner", "") + "/" + r.value("name", ""));
    }
    return out;
  }

  base::TempDir scratch_{"quav-bind-test"};
  std::string fake_;
};

TEST_F(BindCommandsTest, SignedOutABindGoesOnOnlyWhenThisMachineMayPush) {
  const std::string project = Json({"project", "create", "Orchard"})["project"].value("id", "");
  ASSERT_FALSE(project.empty());
  struct Case {
    std::string name;
    std::string gh;
    std::string said;  // "" when the bind goes on
  };
  const std::vector<Case> cases = {
      {"no", GhSaysPush("echo false; exit 0"),
       "this machine cannot push to wren/site: bob has read access only (gh)"},
      {"unknown", "echo 'gh auth login first' >&2; exit 4\n",
       "cannot tell whether this machine can push to wren/site (gh is not signed in to "
       "github.com; git over https: "},
      {"yes", GhSaysPush("echo true; exit 0"), ""},
  };
  for (const Case& c : cases) {
    GhAnswers(c.gh);
    Said bind = Quav({"project", "bind", project, "https://github.com/wren/site.git"});
    if (c.said.empty()) {
      EXPECT_EQ(bind.code, 0) << c.name << ": " << bind.out;
      EXPECT_THAT(Repos(project), ElementsAre("wren/site")) << c.name;
    } else {
      EXPECT_NE(bind.code, 0) << c.name << ": " << bind.out;
      EXPECT_THAT(bind.out, HasSubstr(c.said)) << c.name;
      EXPECT_TRUE(Repos(project).empty()) << c.name;
    }
  }

  // Asking the server to check is for a signed-in host; a reference that does not read is
  // refused before anything runs.
  GhAnswers(GhSaysPush("echo true; exit 0"));
  Said asks = Quav({"project", "bind", project, "git@github.com:wren/other", "--server-check"});
  EXPECT_NE(asks.code, 0) << asks.out;
  EXPECT_THAT(asks.out, HasSubstr("sign in to check through your connected GitHub account"));
  Said bare = Quav({"project", "bind", project, "wren/other"});
  EXPECT_NE(bare.code, 0) << bare.out;
  EXPECT_THAT(bare.out, HasSubstr("give the repository's GitHub URL"));
  EXPECT_THAT(Repos(project), ElementsAre("wren/site"));
}

class BoardCommandsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    feeds_.Put("project", "project", "pr_1",
               R"({"id":"pr_1","name":"Orchard","state":1,"repos":[],"can_manage":true,)"
               R"("version":"1","created_by":"acc_bob","created_at":"2026-01-01T00:00:00Z",)"
               R"("updated_at":"2026-01-01T00:00:00Z"})");
    feeds_.Put("project", "subject", "sj_1",
               R"({"id":"sj_1","project":"pr_1","title":"Fence","state":1,"manager":"acc_bob",)"
               R"("participants":[{"member":"acc_bob","joined_at":"2026-01-01T00:00:00Z",)"
               R"("added_by":"acc_bob"}],"can_manage":true,"version":"1","created_by":"acc_bob",)"
               R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})");
    feeds_.Put("session", "meta", "se_far",
               R"({"session":"se_far","device":"dev_far","owner":"acc_bob","agent":"builder",)"
               R"("assigned_by":"acc_bob","project":"pr_1","subject":"sj_1","work_status":2,)"
               R"("labels":["ux"],"version":"1","created_at":"2026-01-01T00:00:00Z",)"
               R"("updated_at":"2026-01-01T00:00:00Z","can_operate":true,"can_edit":true})");
    feeds_.Put("session", "session", "dev_far/se_far",
               R"({"id":"se_far","title":"Mend the fence","state":2,"harness":"claude"})");
    ConfigureLink();
    Start();
    SignInBob();
  }

  server::testing::Feeds feeds_{*server_};
};

TEST_F(BoardCommandsTest, WithTheServerStoppedTheCopyStillAnswers) {
  // Live, the copy answers the routes the scripted server does not serve.
  ASSERT_TRUE(Eventually([&] {
    Said s = Quav({"session", "board", "--json"});
    return s.code == 0 && s.printed.find("se_far") != std::string::npos;
  })) << Quav({"session", "board", "--json"}).out;

  server_.reset();
  json projects = Json({"project", "list"});
  ASSERT_EQ(projects.value("items", json::array()).size(), 1u) << projects.dump();
  EXPECT_EQ(projects["items"][0].value("name", ""), "Orchard");
  EXPECT_FALSE(projects.value("copy_synced_at", "").empty()) << projects.dump();

  json board = Json({"session", "board", "--label", "UX"});
  ASSERT_EQ(board.value("items", json::array()).size(), 1u) << board.dump();
  const json& item = board["items"][0];
  EXPECT_EQ(item["meta"].value("session", ""), "se_far");
  EXPECT_EQ(item["shown"].value("title", ""), "Mend the fence") << item.dump();
  EXPECT_FALSE(board.value("copy_synced_at", "").empty()) << board.dump();
  EXPECT_TRUE(Json({"session", "board", "--status", "done"}).value("items", json::array()).empty());

  json subject = Json({"subject", "view", "sj_1"});
  EXPECT_EQ(subject["subject"].value("title", ""), "Fence") << subject.dump();
}

}  // namespace
}  // namespace quav::cmd
