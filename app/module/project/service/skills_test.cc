/*
 * Drives the skill operations through a Service over a temporary store, with scripted agents that
 * select skills. Every test starts from one project holding one subject and adds the skills it
 * needs. Failures are compared through Refused, so changing a failure's key, code, field or text
 * breaks the tests that expect it. Command ids come from a counter that NewService does not reset,
 * which keeps them distinct within a test; a replay is made by passing an explicit id. NewService
 * changes the options but keeps the store, so earlier rows remain visible.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/module/project/service/service.h"
#include "app/module/project/service/service_testing.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"
#include "server/api/model/skill.h"

namespace quav::project::service {
namespace {

using testing::CommandMeta;
using testing::Refused;

// In the helpers an empty project, subject or cursor means that the field is left out of the
// request, not sent empty.
class SkillsTest : public testing::ServiceTest {
 protected:
  // The base set-up must run first, since it makes the service used here. The two records take
  // commands c1 and c2, so a test's first Create is c3.
  void SetUp() override {
    ServiceTest::SetUp();
    project_ = MakeProject("Orchard");
    subject_ = MakeSubject(project_.ID);
  }
  api::SkillResult Create(const std::string& name, const std::string& project = "",
                          const std::string& subject = "", const std::string& content = "Do it.") {
    api::CreateSkillRequest r;
    r.WriteMeta = CommandMeta(Command());
    r.Name = name;
    r.Content = content;
    if (!project.empty()) r.ProjectID = project;
    if (!subject.empty()) r.SubjectID = subject;
    return svc_->CreateSkill(r);
  }
  // Without a limit the field stays absent and the service picks its default.
  api::ListSkillsResult List(const std::string& project, const std::string& subject,
                             std::optional<int32_t> limit = std::nullopt,
                             const std::string& cursor = "") {
    api::ListSkillsRequest r;
    if (!project.empty()) r.ProjectID = project;
    if (!subject.empty()) r.SubjectID = subject;
    r.Limit = limit;
    if (!cursor.empty()) r.Cursor = cursor;
    return svc_->ListSkills(r);
  }
  // Keeps the listing's order, so comparing with a vector checks order as well as content.
  static std::vector<std::string> Names(const api::ListSkillsResult& l) {
    std::vector<std::string> out;
    for (const auto& s : l.GetItems()) out.push_back(s->Name);
    return out;
  }
  // The flag has three forms: absent, false and true. Passing a command id lets a test repeat the
  // same delete; otherwise each call is a new command.
  api::DeleteSkillResult Delete(const std::string& id, std::optional<bool> unselect,
                                const std::string& command = "") {
    api::DeleteSkillRequest r;
    r.ID = id;
    r.CommandID = command.empty() ? Command() : command;
    r.Unselect = unselect;
    return svc_->DeleteSkill(r);
  }
  api::Project project_;
  api::Subject subject_;
};

TEST_F(SkillsTest, EachListingShowsOneLevelAndAllOfThemStandAfterARestart) {
  const api::Skill account = *Create("account").Skill;
  Create("own", project_.ID);
  Create("own", project_.ID);  // names are not unique
  // Only the subject is given, so the project expected below must have been filled in from it.
  const api::Skill deep = *Create("subject's", "", subject_.ID).Skill;
  EXPECT_EQ(deep.ProjectID, project_.ID) << "a subject's skill names its project";
  EXPECT_EQ(account.ProjectID, "");
  EXPECT_EQ(account.ID.substr(0, 3), "sk_");
  EXPECT_EQ(account.Version, "1");

  NewService();  // a host started again over the same store
  EXPECT_EQ(Names(List("", "")), std::vector<std::string>{"account"});
  EXPECT_EQ(Names(List(project_.ID, "")), (std::vector<std::string>{"own", "own"}))
      << "not its subjects' skills";
  EXPECT_EQ(Names(List("", subject_.ID)), std::vector<std::string>{"subject's"});
  // Naming the subject's own project beside it is allowed and changes nothing in the result.
  EXPECT_EQ(Names(List(project_.ID, subject_.ID)), std::vector<std::string>{"subject's"});
  EXPECT_TRUE(List("", "").CanManage);

  const api::Project other = MakeProject("Pear");
  EXPECT_TRUE(
      Refused([&] { List(other.ID, subject_.ID); }, fail::ProjectSubjectBelongsAnotherProject()));
  // These made-up ids are answered as not found and not as malformed, because the level's ids skip
  // the form check.
  EXPECT_TRUE(Refused([&] { List("", "sj_none"); }, fail::ProjectNoSubject("sj_none")));
  EXPECT_TRUE(
      Refused([&] { List("pr_none", ""); }, fail::ProjectNoProject("pr_none", "project_id")));
  // Creating resolves its level as listing does, so an unknown project gets the same refusal.
  EXPECT_TRUE(
      Refused([&] { Create("x", "pr_none"); }, fail::ProjectNoProject("pr_none", "project_id")));
}

TEST_F(SkillsTest, ACursorServesOnlyTheListingAskedWithTheSameIds) {
  // Three skills against a limit of 2 make one full page and one page with a single skill.
  for (int i = 0; i < 3; ++i) Create("s" + std::to_string(i), project_.ID);
  api::ListSkillsResult first = List(project_.ID, "", 2);
  ASSERT_EQ(first.GetItems().size(), 2u);
  ASSERT_TRUE(first.Page->NextCursor);
  const std::string cursor = *first.Page->NextCursor;
  api::ListSkillsResult rest = List(project_.ID, "", 2, cursor);
  ASSERT_EQ(rest.GetItems().size(), 1u);
  // An absent cursor is how a caller knows that the listing has ended.
  EXPECT_FALSE(rest.Page->NextCursor);
  // The second page starts strictly after the last id shown, so no skill appears twice.
  EXPECT_GT(rest.GetItems()[0]->ID, first.GetItems()[1]->ID);

  const fail::Error refused = fail::ProjectCursorNotFromListing();
  const api::Project other = MakeProject("Pear");
  // The same cursor is tried at another project, at the account's level and at a subject of its
  // own project; each differs from it in one id.
  EXPECT_TRUE(Refused([&] { List(other.ID, "", 2, cursor); }, refused));
  EXPECT_TRUE(Refused([&] { List("", "", 2, cursor); }, refused));
  EXPECT_TRUE(Refused([&] { List(project_.ID, subject_.ID, 2, cursor); }, refused));
  // The space and the exclamation mark lie outside the URL-safe base64 alphabet, so this one fails
  // at decoding, before any id is compared.
  EXPECT_TRUE(Refused([&] { List(project_.ID, "", 2, "not a cursor!"); }, refused));
  EXPECT_TRUE(Refused([&] { List(project_.ID, "", 501); }, fail::ProjectLimitOutOfRange(500)));
}

TEST_F(SkillsTest, ContentCountsCharactersUpToItsLimit) {
  // Exactly the default limit; one character more is refused below.
  std::string longest(20000, 'x');
  EXPECT_NO_THROW(Create("long", "", "", longest));
  const fail::Error too = fail::ProjectSkillContentLengthOutOfRange(20000);
  EXPECT_TRUE(Refused([&] { Create("longer", "", "", longest + "x"); }, too));
  EXPECT_TRUE(Refused([&] { Create("blank", "", "", " \n\t\n "); }, too));
  // The character takes three bytes in UTF-8, so this text is 60000 bytes long but counts as 20000
  // characters.
  std::string wide;
  for (int i = 0; i < 20000; ++i) wide += "技";
  EXPECT_NO_THROW(Create("wide", "", "", wide)) << "a multi-byte character counts once";

  // The limit belongs to the service's options, so a new service is needed to change it.
  NewService([](Options& o) { o.SkillContentMax = 5; });
  EXPECT_NO_THROW(Create("five", "", "", "12345"));
  EXPECT_TRUE(Refused([&] { Create("six", "", "", "123456"); },
                      fail::ProjectSkillContentLengthOutOfRange(5)));

  // Fields before the command id.
  api::CreateSkillRequest r;
  r.Name = " ";
  r.Content = "c";
  EXPECT_TRUE(
      Refused([&] { svc_->CreateSkill(r); }, fail::CommonTrimmedLengthOutOfRange("name", 100)));
  // The request has no write meta from the start. Mending one fault at a time brings out the next
  // refusal, which pins the order: name, then description, then command id.
  r.Name = "n";
  r.Description = std::string(2001, 'd');
  EXPECT_TRUE(Refused([&] { svc_->CreateSkill(r); }, fail::ProjectDescriptionTooLong(2000)));
  r.Description = "  ";
  EXPECT_TRUE(Refused([&] { svc_->CreateSkill(r); }, fail::CommonWriteMetaCommandIdRequired()));
  r.WriteMeta = CommandMeta(Command());
  EXPECT_EQ(svc_->CreateSkill(r).Skill->Description, "  ") << "kept as given";
}

TEST_F(SkillsTest, AnUpdateRaisesTheVersionOnlyWhenSomethingChanged) {
  const api::Skill s = *Create("name", project_.ID).Skill;
  api::UpdateSkillRequest r;
  r.WriteMeta = CommandMeta(Command());
  r.ID = s.ID;
  // Refused before the write begins, so the same command id can still be used for the update that
  // follows.
  EXPECT_TRUE(Refused([&] { svc_->UpdateSkill(r); }, fail::ProjectGiveNameDescriptionContent()));
  // Trimmed, this equals the stored name, so the update is applied without a change and version 1
  // stays.
  r.Name = " name ";
  api::SkillResult same = svc_->UpdateSkill(r);
  EXPECT_EQ(same.Skill->Version, "1");
  EXPECT_EQ(same.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(same.Receipt->GetVersion(), "1");

  // A new command id makes this a write of its own, not a repeat of the previous one.
  r.WriteMeta = CommandMeta(Command());
  r.Description = "what it is for";
  r.Content = "Do it twice.";
  api::SkillResult changed = svc_->UpdateSkill(r);
  // Two fields changed in one update, yet the version rises by one only.
  EXPECT_EQ(changed.Skill->Version, "2");
  EXPECT_EQ(changed.Skill->Content, "Do it twice.");
  EXPECT_EQ(changed.Skill->ProjectID, project_.ID) << "the level never changes";

  r.WriteMeta = CommandMeta(Command());
  r.Description = "";
  r.ExpectedVersion = "1";
  EXPECT_TRUE(Refused([&] { svc_->UpdateSkill(r); }, fail::ProjectSkillChangedReload()));
  // The command id is the one just refused for a stale version. That this call applies shows that
  // a refused write does not use up its id.
  r.ExpectedVersion = "2";
  EXPECT_EQ(svc_->UpdateSkill(r).Skill->Description, "") << "an empty one clears it";
  r.WriteMeta = CommandMeta(Command());
  r.ID = "sk_none";
  r.ExpectedVersion.reset();
  EXPECT_TRUE(Refused([&] { svc_->UpdateSkill(r); }, fail::ProjectNoSkill("sk_none")));
}

TEST_F(SkillsTest, ASelectedSkillIsDeletedOnlyWithUnselectAndThenTakenOffItsAgents) {
  const api::Skill s = *Create("picked").Skill;
  // The fake keeps its selecting agents by skill id, and the order given here is the order the
  // uses come back in.
  agents_.selectors[s.ID] = {"builder", "reviewer"};

  api::ListSkillUsesRequest uses;
  uses.ID = s.ID;
  api::ListSkillUsesResult used = svc_->ListSkillUses(uses);
  ASSERT_EQ(used.GetAgents().size(), 2u);
  EXPECT_EQ(used.GetAgents()[0]->Agent, "builder");
  EXPECT_EQ(used.GetAgents()[0]->Owner, "");
  ASSERT_TRUE(used.Unknown);
  EXPECT_TRUE(used.Unknown->empty());

  EXPECT_TRUE(Refused([&] { Delete(s.ID, std::nullopt); }, fail::ProjectSkillSelectedByAgents(2)));
  // With local_ off the write itself would be refused too, so getting the agents' refusal shows
  // which check runs first.
  local_ = false;
  EXPECT_TRUE(Refused([&] { Delete(s.ID, false); }, fail::ProjectSkillSelectedByAgents(2)))
      << "before the sign-in check";
  local_ = true;
  // The fixed id cannot clash with the counter's, which are "c" and a number, and it lets the
  // delete be repeated below.
  api::DeleteSkillResult gone = Delete(s.ID, true, "c-del");
  EXPECT_EQ(gone.Unselected, 2);
  EXPECT_FALSE(gone.Receipt->Version.has_value());
  EXPECT_TRUE(agents_.selectors[s.ID].empty()) << "both agents no longer select it";
  EXPECT_EQ(agents_.unselects, 1);
  api::DeleteSkillResult again = Delete(s.ID, true, "c-del");
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(agents_.unselects, 2) << "a replay unselects again, finding nothing";
  // A deleted skill is refused as missing and not shown as having no uses.
  EXPECT_TRUE(Refused([&] { svc_->ListSkillUses(uses); }, fail::ProjectNoSkill(s.ID)));

  // Selectors that cannot be read refuse before anything is written; an unselecting that fails
  // after the write fails the operation, though the skill stays deleted.
  const api::Skill t = *Create("other").Skill;
  const api::Skill u = *Create("third").Skill;
  // Makes the fake throw when the selectors are read, which is before the write.
  agents_.fail = std::make_exception_ptr(base::Error("agents: store away"));
  EXPECT_TRUE(base::ThrowsText([&] { Delete(t.ID, true); }, "agents: store away"));
  agents_.fail = nullptr;
  // Both remaining skills are still there: the failed delete wrote nothing.
  EXPECT_EQ(svc_->PersonalSkillCount(), 2);
  // Here only the step after the write fails. No agent selects the skill, so this also shows that
  // unselecting is tried when the count is zero.
  agents_.failUnselect = std::make_exception_ptr(base::Error("agents: store away"));
  EXPECT_TRUE(base::ThrowsText([&] { Delete(t.ID, std::nullopt); }, "agents: store away"));
  agents_.failUnselect = nullptr;
  // Only the third skill is left: the delete was kept although the call threw.
  EXPECT_EQ(svc_->PersonalSkillCount(), 1);
  EXPECT_TRUE(Refused([&] { Delete(t.ID, std::nullopt); }, fail::ProjectNoSkill(t.ID)));

  api::DeleteSkillRequest bare;
  bare.ID = u.ID;
  EXPECT_TRUE(Refused([&] { svc_->DeleteSkill(bare); },
                      fail::CommonIdentifierMalformed("write_meta.command_id")));
  api::DeleteSkillRequest versioned;
  versioned.ID = u.ID;
  versioned.CommandID = Command();
  versioned.ExpectedVersion = "x";
  EXPECT_TRUE(Refused([&] { svc_->DeleteSkill(versioned); },
                      fail::CommonExpectedVersionMustPositiveDecimal()));
  // Well formed this time, but the skill is still at version 1, so the refusal comes from the
  // comparison inside the write.
  versioned.ExpectedVersion = "4";
  EXPECT_TRUE(Refused([&] { svc_->DeleteSkill(versioned); }, fail::ProjectSkillChangedReload()));

  // Without the agent service no skill counts as selected.
  NewService([](Options& o) { o.Agents = nullptr; });
  // The fake has a selector, but the service has no agents to ask. The uses are therefore empty,
  // and the delete below needs no Unselect.
  agents_.selectors[u.ID] = {"builder"};
  EXPECT_TRUE(svc_->ListSkillUses([&] {
                    api::ListSkillUsesRequest r;
                    r.ID = u.ID;
                    return r;
                  }())
                  .GetAgents()
                  .empty());
  EXPECT_EQ(Delete(u.ID, std::nullopt).Unselected, 0);
}

}  // namespace
}  // namespace quav::project::service
