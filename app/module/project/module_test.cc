/*
 * Builds the module over the fixture's store and checks what construction decides: the migration's
 * recorded step, the refusal of options without a Local test, and the limits in force when the
 * options give zero. The limits are found from outside, by calling the service until it refuses.
 */
#include "app/module/project/module.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "base/error_testing.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"
#include "server/api/model/skill.h"

namespace quav::project {
namespace {

class ModuleTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    st_ = OpenStore();
  }
  // The tests give each write a different id, so that none could pass for a repeat of an earlier
  // one.
  static std::shared_ptr<api::WriteMeta> CommandMeta(const std::string& id) {
    auto m = std::make_shared<api::WriteMeta>();
    m->CommandID = id;
    return m;
  }
  std::unique_ptr<store::Store> st_;
};

TEST_F(ModuleTest, NewMigratesTheTenStepsAndNeedsTheSignInTest) {
  service::Options none;
  // New migrates before it builds the service, so this refusal comes with the store already
  // migrated, and the next New finds the steps done.
  EXPECT_TRUE(base::ThrowsText([&] { New(st_.get(), none); },
                               "project: the service needs the test whether the host is signed "
                               "out"));
  service::Options o;
  o.Now = &clock_;
  o.Local = [] { return true; };
  std::shared_ptr<Module> m = New(st_.get(), o);
  ASSERT_TRUE(m->Service);
  EXPECT_EQ(Meta(*st_, "schema:project"), "10");
  EXPECT_EQ(m->Service->DeviceID(), st_->DeviceID());
  EXPECT_EQ(m->Service->DeviceID().substr(0, 4), "dev_");
  // A second start over the same store migrates nothing more.
  EXPECT_NO_THROW(New(st_.get(), o));
}

TEST_F(ModuleTest, ZeroLimitsTakeTheirDefaults) {
  service::Options o;
  o.Now = &clock_;
  o.Local = [] { return true; };
  o.SkillContentMax = 0;
  o.ReposMax = 0;
  std::shared_ptr<Module> m = New(st_.get(), o);

  api::CreateSkillRequest skill;
  skill.WriteMeta = CommandMeta("c-skill");
  skill.Name = "long";
  // Exactly at the default limit, which is still taken; the one character added below makes 20001
  // and is refused.
  skill.Content = std::string(20000, 'x');
  EXPECT_NO_THROW(m->Service->CreateSkill(skill));
  skill.WriteMeta = CommandMeta("c-skill-2");
  skill.Content += "x";
  try {
    m->Service->CreateSkill(skill);
    ADD_FAILURE() << "taken";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "project.skill_content_must_nonempty_at");
    EXPECT_EQ(e.Message(), "skill content must be nonempty and at most 20000 characters");
  }

  api::CreateProjectRequest p;
  p.WriteMeta = CommandMeta("c-project");
  p.Name = "Orchard";
  const std::string id = m->Service->CreateProject(p).Project->ID;
  // Counts the binds that succeeded: o/r0 to o/r19 are taken, and the 21st try, o/r20, is refused
  // while n is 20.
  int n = 0;
  for (;; ++n) {
    api::BindProjectRepoRequest b;
    b.WriteMeta = CommandMeta("c-bind-" + std::to_string(n));
    b.ID = id;
    b.Repo = "o/r" + std::to_string(n);
    try {
      m->Service->BindProjectRepo(b);
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Message(),
                "a project binds at most 20 repositories (project.repos_max): unbind one first");
      break;
    }
    // The loop has no other end if no bind is refused; this stops the test once n reaches 30.
    ASSERT_LT(n, 30);
  }
  EXPECT_EQ(n, 20);
}

}  // namespace
}  // namespace quav::project
