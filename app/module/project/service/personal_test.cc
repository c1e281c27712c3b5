/*
 * Drives the project operations through a Service supplied by the shared fixture and checks their
 * answers, their refusals and the state they leave behind. Small helpers build the requests,
 * giving each write a fresh command id unless a test needs a particular one. A refusal is checked
 * by comparing the error thrown with the full error expected, its arguments included. Steps inside
 * a test build on one another: expected versions count the earlier successful writes, and expected
 * times follow from calls to Advance. Moving or adding a step can therefore change the values
 * expected further down.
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
#include "server/pkg/cursor/cursor.h"

namespace quav::project::service {
namespace {

using testing::CommandMeta;
using testing::Refused;

class ProjectsTest : public testing::ServiceTest {
 protected:
  // Arguments left at nullopt stay out of the request, so a test can change one field alone. A
  // command id is passed when the test is about using an id again.
  api::UpdateProjectResult Update(const std::string& id, std::optional<std::string> name,
                                  std::optional<std::string> description = std::nullopt,
                                  const std::string& command = "") {
    api::UpdateProjectRequest r;
    r.WriteMeta = CommandMeta(command.empty() ? Command() : command);
    r.ID = id;
    r.Name = std::move(name);
    r.Description = std::move(description);
    return svc_->UpdateProject(r);
  }
  api::BindProjectRepoResult Bind(const std::string& id, const std::string& repo) {
    api::BindProjectRepoRequest r;
    r.WriteMeta = CommandMeta(Command());
    r.ID = id;
    r.Repo = repo;
    return svc_->BindProjectRepo(r);
  }
  api::UnbindProjectRepoResult Unbind(const std::string& id, const std::string& repo) {
    api::UnbindProjectRepoRequest r;
    r.WriteMeta = CommandMeta(Command());
    r.ID = id;
    r.Repo = repo;
    return svc_->UnbindProjectRepo(r);
  }
  api::ListProjectsResult List(std::optional<api::ProjectState> state = std::nullopt,
                               std::optional<int32_t> limit = std::nullopt,
                               const std::string& cursor = "") {
    // State and limit go in as given, absent included, so the service's defaults are tested too.
    // An empty cursor text is left out of the request.
    api::ListProjectsRequest r;
    r.State = state;
    r.Limit = limit;
    if (!cursor.empty()) r.Cursor = cursor;
    return svc_->ListProjects(r);
  }
  // Keeps the order of the page, which lets one comparison check content and sorting together.
  static std::vector<std::string> Names(const api::ListProjectsResult& l) {
    std::vector<std::string> out;
    for (const auto& p : l.GetItems()) out.push_back(p->Name);
    return out;
  }
  // Joins the stored spelling, so a change of letter case would show.
  static std::vector<std::string> Repos(const api::Project& p) {
    std::vector<std::string> out;
    for (const auto& r : p.GetRepos()) out.push_back(r->Owner + "/" + r->Name);
    return out;
  }
};

TEST_F(ProjectsTest, ANameIsTakenInAnyCaseAndAnyStateButItsOwnCaseMayChange) {
  api::CreateProjectRequest req;
  req.WriteMeta = CommandMeta("c-first");
  req.Name = "  orchard  ";
  req.Description = "  the trees  ";
  api::CreateProjectResult made = svc_->CreateProject(req);
  // Refers to the first answer, which later writes do not alter: p.Version remains "1" while the
  // stored project moves on.
  const api::Project& p = *made.Project;
  EXPECT_EQ(p.Name, "orchard") << "trimmed";
  EXPECT_EQ(p.GetDescription(), "  the trees  ") << "kept as given";
  EXPECT_EQ(p.ID.substr(0, 3), "pr_");
  // The prefix takes 3 characters and the minted part 32.
  EXPECT_EQ(p.ID.size(), 35u);
  EXPECT_EQ(p.Version, "1");
  EXPECT_EQ(p.State, api::ProjectState::ACTIVE);
  EXPECT_EQ(p.CreatedAt, "2027-01-15T08:00:00.000Z");
  EXPECT_EQ(made.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(made.Receipt->GetVersion(), "1");

  // Takes the project to version 2; the rename below makes it 3. The refused creation in between
  // does not count.
  SetProjectState(p.ID, api::ProjectState::ARCHIVED);
  // The stored name is "orchard", yet the error repeats the name as it was asked for.
  EXPECT_TRUE(Refused([&] { MakeProject("Orchard"); }, fail::ProjectNameTaken("Orchard")))
      << "even archived";

  // Two rules at once: an archived project can be renamed, and its own name in another case is no
  // clash.
  api::UpdateProjectResult renamed = Update(p.ID, "Orchard");
  EXPECT_EQ(renamed.Project->Name, "Orchard");
  EXPECT_EQ(renamed.Project->Version, "3");
  const api::Project other = MakeProject("Pear");
  EXPECT_TRUE(Refused([&] { Update(other.ID, "ORCHARD"); }, fail::ProjectNameTaken("ORCHARD")));

  api::GetProjectRequest get;
  get.ID = p.ID;
  EXPECT_EQ(svc_->GetProject(get).Project->Name, "Orchard");
  // Well formed but unknown, so the store is asked. The next id contains a slash and fails on its
  // form.
  get.ID = "pr_none";
  EXPECT_TRUE(Refused([&] { svc_->GetProject(get); }, fail::ProjectNoProject("pr_none", "id")));
  get.ID = "no/such";
  EXPECT_TRUE(Refused([&] { svc_->GetProject(get); }, fail::CommonIdentifierMalformed("id")));
}

TEST_F(ProjectsTest, AnUpdateThatChangesNothingKeepsTheVersionAndABlankDescriptionClears) {
  api::CreateProjectRequest req;
  req.WriteMeta = CommandMeta(Command());
  req.Name = "Orchard";
  req.Description = "old";
  const api::Project p = *svc_->CreateProject(req).Project;
  // With the clock moved on, an UpdatedAt that was wrongly touched would differ from the one at
  // creation.
  Advance(base::kSecond);
  api::UpdateProjectResult same = Update(p.ID, "Orchard", "old");
  EXPECT_EQ(same.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(same.Project->Version, "1");
  EXPECT_EQ(same.Project->UpdatedAt, p.UpdatedAt);

  // Spaces alone clear the text, and that is a real change: version 1 becomes 2 and UpdatedAt
  // moves by the second advanced.
  api::UpdateProjectResult cleared = Update(p.ID, std::nullopt, "   ");
  EXPECT_FALSE(cleared.Project->IsSetDescription());
  EXPECT_EQ(cleared.Project->Version, "2");
  EXPECT_EQ(cleared.Project->UpdatedAt, "2027-01-15T08:00:01.000Z");

  // One request object serves the refusals that follow, so a field set for one case is reset
  // before the next where it would get in the way.
  api::UpdateProjectRequest none;
  none.WriteMeta = CommandMeta(Command());
  none.ID = p.ID;
  EXPECT_TRUE(
      Refused([&] { svc_->UpdateProject(none); }, fail::ProjectNothingChangeGiveNameDescription()));
  none.State = api::ProjectState::UNSPECIFIED;
  EXPECT_TRUE(Refused([&] { svc_->UpdateProject(none); }, fail::ProjectStateActiveArchived()))
      << "0 is refused here";
  none.State.reset();
  // One character above the limit of 2000.
  none.Description = std::string(2001, 'x');
  EXPECT_TRUE(Refused([&] { svc_->UpdateProject(none); }, fail::ProjectDescriptionTooLong(2000)));
  none.Description.reset();
  none.Name = "x";
  // Stale, since clearing the description brought the project to version 2, and the error reports
  // that 2.
  none.ExpectedVersion = "1";
  EXPECT_TRUE(Refused([&] { svc_->UpdateProject(none); }, fail::ProjectVersionChanged(2)));
  // Refused for its form, before versions are compared.
  none.ExpectedVersion = "0";
  EXPECT_TRUE(Refused([&] { svc_->UpdateProject(none); },
                      fail::CommonExpectedVersionMustPositiveDecimal()));

  // Archiving stamps the archive time; reactivating clears it.
  api::Project archived = SetProjectState(p.ID, api::ProjectState::ARCHIVED);
  // The clock was advanced by one second in this test, and the archive time shows that second.
  EXPECT_EQ(archived.GetArchivedAt(), "2027-01-15T08:00:01.000Z");
  EXPECT_FALSE(SetProjectState(p.ID, api::ProjectState::ACTIVE).IsSetArchivedAt());
}

TEST_F(ProjectsTest, ListsPageByNameKeyWithinAState) {
  // Created out of order and in mixed case, so the sorted result cannot come from creation order.
  for (const char* name : {"delta", "Alpha", "charlie", "Bravo", "echo"}) MakeProject(name);
  // An archived project must stay out of the active lists and be alone in the archived one.
  SetProjectState(MakeProject("Zulu").ID, api::ProjectState::ARCHIVED);

  EXPECT_EQ(Names(List()),
            (std::vector<std::string>{"Alpha", "Bravo", "charlie", "delta", "echo"}));
  EXPECT_EQ(Names(List(api::ProjectState::UNSPECIFIED)).size(), 5u) << "0 means active";
  EXPECT_EQ(Names(List(api::ProjectState::ARCHIVED)), std::vector<std::string>{"Zulu"});

  // Five active projects at two a page give pages of 2, 2 and 1.
  api::ListProjectsResult first = List(std::nullopt, 2);
  EXPECT_EQ(Names(first), (std::vector<std::string>{"Alpha", "Bravo"}));
  ASSERT_TRUE(first.Page->NextCursor);
  // Reads the cursor back to see its contents: the lower-case key of "Bravo", the last row of the
  // page.
  const cursor::Project c = cursor::ReadProject(*first.Page->NextCursor);
  EXPECT_EQ(c.Name, "bravo") << "the name key";
  api::ListProjectsResult second = List(std::nullopt, 2, *first.Page->NextCursor);
  EXPECT_EQ(Names(second), (std::vector<std::string>{"charlie", "delta"}));
  api::ListProjectsResult last = List(std::nullopt, 2, *second.Page->NextCursor);
  EXPECT_EQ(Names(last), std::vector<std::string>{"echo"});
  EXPECT_FALSE(last.Page->NextCursor) << "no cursor after the last page";
  // Here the limit equals the number of rows. A full page alone is no sign of a further one.
  ASSERT_TRUE(List(std::nullopt, 5).Page);
  EXPECT_FALSE(List(std::nullopt, 5).Page->NextCursor) << "a page of exactly the limit ends";

  // Limits run from 1 to 500, so the values just outside at both ends give the same error.
  const fail::Error limit = fail::ProjectLimitOutOfRange(500);
  EXPECT_TRUE(Refused([&] { List(std::nullopt, 0); }, limit));
  EXPECT_TRUE(Refused([&] { List(std::nullopt, 501); }, limit));
  // A number that is none of the states ListedState accepts must be refused and not read as
  // active.
  EXPECT_TRUE(Refused([&] { List(static_cast<api::ProjectState>(3)); },
                      fail::ProjectStateActiveArchived()));
  api::ListProjectsRequest org;
  org.Org = "org_1";
  EXPECT_TRUE(Refused([&] { svc_->ListProjects(org); }, fail::ProjectSignInForOrgProjects("org")));
  org.Org = "  ";
  EXPECT_EQ(svc_->ListProjects(org).GetItems().size(), 5u) << "a blank org is none";
}

TEST_F(ProjectsTest, RepositoriesBindSortedOnceEachAndUpToTheLimit) {
  const api::Project p = MakeProject("Orchard");
  EXPECT_EQ(Repos(*Bind(p.ID, " orchard/site ").Project), std::vector<std::string>{"orchard/site"});
  // The second text differs in case alone. The error shows "orchard/site", the spelling stored by
  // the first binding.
  EXPECT_TRUE(Refused([&] { Bind(p.ID, "Orchard/Site"); },
                      fail::ProjectBoundProjectAlready("orchard/site")))
      << "named as stored";
  // Added second but listed first, because "apple" sorts before "orchard". Creation and two
  // bindings make version 3; the refused one adds nothing.
  api::BindProjectRepoResult two = Bind(p.ID, "Apple/tree");
  EXPECT_EQ(Repos(*two.Project), (std::vector<std::string>{"Apple/tree", "orchard/site"}));
  EXPECT_EQ(two.Project->Version, "3");
  EXPECT_EQ(two.Receipt->GetVersion(), "3");
  EXPECT_EQ(two.Project->GetRepos()[0]->AddedBy, "local");

  // Two are bound already, so 18 more reach the limit of 20, and the next binding is the first one
  // too many.
  for (int i = 0; i < 18; ++i) Bind(p.ID, "o/r" + std::to_string(i));
  EXPECT_TRUE(Refused([&] { Bind(p.ID, "o/r21"); }, fail::ProjectTooManyRepositories(20)));

  // Unbinding ignores case as binding does, and leaves 19 of the 20.
  api::UnbindProjectRepoResult un = Unbind(p.ID, "ORCHARD/SITE");
  EXPECT_EQ(un.Project->GetRepos().size(), 19u);
  EXPECT_EQ(un.Project->GetRepos()[0]->Owner, "Apple") << "the others keep their order";
  // Already removed, so the error can show no more than the owner and name just typed.
  EXPECT_TRUE(Refused([&] { Unbind(p.ID, "Orchard/Site"); },
                      fail::ProjectNotBoundProject("Orchard", "Site")));

  // From here binding is refused while unbinding still works, taking the 19 down to 18.
  SetProjectState(p.ID, api::ProjectState::ARCHIVED);
  EXPECT_TRUE(Refused([&] { Bind(p.ID, "x/y"); }, fail::ProjectArchivedUnarchiveToEdit()));
  EXPECT_EQ(Unbind(p.ID, "apple/tree").Project->GetRepos().size(), 18u)
      << "an archived project may be unbound from";
  EXPECT_TRUE(Refused([&] { Bind("pr_none", "x/y"); }, fail::ProjectNoProject("pr_none", "id")));
}

TEST_F(ProjectsTest, RepositoryTextsAreOwnerSlashName) {
  const api::Project p = MakeProject("Orchard");
  struct Case {
    std::string repo;
    fail::Error want;
  };
  // Rows pair a text with the exact error expected, including the part that error quotes. The
  // lengths sit one above what is accepted: 40 letters for an owner, 101 for a name.
  const Case cases[] = {
      {"a/b/c", fail::ProjectRepoOwnerNameSuchWren()},
      {"nothing", fail::ProjectRepoOwnerNameSuchWren()},
      {"-wren/site", fail::ProjectGithubOwnerMalformed("-wren")},
      {"wr--en/site", fail::ProjectGithubOwnerMalformed("wr--en")},
      {"wren-/site", fail::ProjectGithubOwnerMalformed("wren-")},
      {std::string(40, 'o') + "/site", fail::ProjectGithubOwnerMalformed(std::string(40, 'o'))},
      {"/site", fail::ProjectGithubOwnerMalformed("")},
      {"wren/.", fail::ProjectRepositoryNameMalformed(".")},
      {"wren/..", fail::ProjectRepositoryNameMalformed("..")},
      {"wren/my site", fail::ProjectRepositoryNameMalformed("my site")},
      {"wren/" + std::string(101, 'n'),
       fail::ProjectRepositoryNameMalformed(std::string(101, 'n'))},
      {"wren/", fail::ProjectRepositoryNameMalformed("")},
  };
  // One project serves all rows, since a refused text never reaches the write.
  for (const Case& c : cases) {
    EXPECT_TRUE(Refused([&] { Bind(p.ID, c.repo); }, c.want)) << c.repo;
  }
  // Texts at the edge of what is allowed: an owner of 39 letters, single hyphens and mixed
  // punctuation, and a name of 100 characters with white space around the whole.
  for (const std::string& ok : {std::string(39, 'o') + "/n", std::string("w-r-e-n/site.io_x-1"),
                                std::string("\t a/" + std::string(100, 'n') + " \n")}) {
    EXPECT_NO_THROW(Bind(p.ID, ok)) << ok;
  }
}

TEST_F(ProjectsTest, AProjectWithSubjectsIsArchivedNotDeletedAndItsSkillsGoWithIt) {
  const api::Project one = MakeProject("One");
  const api::Project three = MakeProject("Three");
  const api::Project none = MakeProject("None");
  // The one subject is archived, to show that deletion is blocked by closed work as well.
  SetSubjectState(MakeSubject(one.ID).ID, api::SubjectState::ARCHIVED);
  for (int i = 0; i < 3; ++i) MakeSubject(three.ID);
  api::CreateSkillRequest skill;
  skill.WriteMeta = CommandMeta(Command());
  skill.Name = "s";
  skill.Content = "c";
  // Ties the skill to the project that will be deleted, so its disappearance can be checked
  // afterwards.
  skill.ProjectID = none.ID;
  const std::string skill_id = svc_->CreateSkill(skill).Skill->ID;

  // Takes a fresh command id per call, so no deletion is answered from an earlier one.
  auto del = [&](const std::string& id) {
    api::DeleteProjectRequest r;
    r.CommandID = Command();
    r.ID = id;
    return svc_->DeleteProject(r);
  };
  // One subject and several subjects have separate errors; the second carries the count.
  EXPECT_TRUE(Refused([&] { del(one.ID); }, fail::ProjectHasSubjectArchiveInstead()));
  EXPECT_TRUE(Refused([&] { del(three.ID); }, fail::ProjectHasSubjectsArchiveInstead(3)));
  api::DeleteProjectResult gone = del(none.ID);
  EXPECT_FALSE(gone.Receipt->Version.has_value());
  // Deleting the project removed its skill too, which the lookup below confirms by id.
  EXPECT_EQ(svc_->PersonalSkillCount(), 0);
  api::GetSkillRequest get;
  get.ID = skill_id;
  EXPECT_TRUE(Refused([&] { svc_->GetSkill(get); }, fail::ProjectNoSkill(skill_id)));

  api::DeleteProjectRequest bad;
  bad.CommandID = "";
  bad.ID = one.ID;
  EXPECT_TRUE(
      Refused([&] { svc_->DeleteProject(bad); }, fail::CommonIdentifierMalformed("command_id")));
  bad.CommandID = Command();
  // This project also has a subject, but the version error wins because the version is compared
  // first.
  bad.ExpectedVersion = "7";
  EXPECT_TRUE(Refused([&] { svc_->DeleteProject(bad); }, fail::ProjectVersionChanged(1)));
}

TEST_F(ProjectsTest, ACommandIdReplaysItsFirstAnswerAndServesOneRequestOnly) {
  api::CreateProjectRequest req;
  // A fixed id, because the same request is sent again below.
  req.WriteMeta = CommandMeta("c-same");
  req.Name = "Orchard";
  const api::CreateProjectResult first = svc_->CreateProject(req);
  // Changes the stored project, so a replay that read it anew would show "Orchard2".
  Update(first.Project->ID, "Orchard2");
  // Moves the clock, so a receipt recorded anew would carry a different time.
  Advance(base::kMinute);
  const api::CreateProjectResult again = svc_->CreateProject(req);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Project->Name, "Orchard") << "the first answer, though the project changed";
  EXPECT_EQ(again.Project->ID, first.Project->ID);
  EXPECT_EQ(again.Receipt->RecordedAt, first.Receipt->RecordedAt);
  // Still a single project: the replay created nothing.
  EXPECT_EQ(List().GetItems().size(), 1u);

  const fail::Error reused = fail::CommonCommandIdWasAlreadyUsed();
  // Same id with another name in the body. The update further down uses the id for another
  // operation; both get the same refusal.
  req.Name = "Other";
  EXPECT_TRUE(Refused([&] { svc_->CreateProject(req); }, reused)) << "another request";
  EXPECT_TRUE(
      Refused([&] { Update(first.Project->ID, "Orchard3", std::nullopt, "c-same"); }, reused))
      << "another operation";

  // A refusal inside the write stores no receipt: the id serves the request once it passes.
  api::CreateProjectRequest taken;
  taken.WriteMeta = CommandMeta("c-later");
  // Clashes with "Orchard2" through the shared name key, so the refusal comes from inside the
  // write.
  taken.Name = "ORCHARD2";
  EXPECT_TRUE(Refused([&] { svc_->CreateProject(taken); }, fail::ProjectNameTaken("ORCHARD2")));
  // Frees the name, after which the same request under the same id is APPLIED and not REPLAYED.
  Update(first.Project->ID, "Renamed");
  EXPECT_EQ(svc_->CreateProject(taken).Receipt->Outcome, api::WriteOutcome::APPLIED);

  api::CreateProjectRequest no_meta;
  no_meta.Name = "x";
  EXPECT_TRUE(
      Refused([&] { svc_->CreateProject(no_meta); }, fail::CommonWriteMetaCommandIdRequired()));
  // The space makes the id malformed, and the error names the nested field.
  no_meta.WriteMeta = CommandMeta("c x");
  EXPECT_TRUE(Refused([&] { svc_->CreateProject(no_meta); },
                      fail::CommonIdentifierMalformed("write_meta.command_id")));
}

TEST_F(ProjectsTest, ProjectTextsAreChecked) {
  api::CreateProjectRequest req;
  req.WriteMeta = CommandMeta(Command());
  struct Case {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> org;
    fail::Error want;
  };
  // The last row has both an empty name and an organization, and expects the organization's error:
  // that check runs first.
  const Case cases[] = {
      {"   ", std::nullopt, std::nullopt, fail::CommonTrimmedLengthOutOfRange("name", 100)},
      {std::string(101, 'n'), std::nullopt, std::nullopt,
       fail::CommonTrimmedLengthOutOfRange("name", 100)},
      {"a\tb", std::nullopt, std::nullopt, fail::CommonMustNotContainControlCharacters("name")},
      {"ok", std::string(2001, 'd'), std::nullopt, fail::ProjectDescriptionTooLong(2000)},
      {"", std::nullopt, "org_1", fail::ProjectSignInForOrgProjects("org")},
  };
  // The rows share one command id. They fail before the write begins, so the id is still unused
  // for the creation at the end.
  for (const Case& c : cases) {
    req.Name = c.name;
    req.Description = c.description;
    req.Org = c.org;
    EXPECT_TRUE(Refused([&] { svc_->CreateProject(req); }, c.want)) << c.name;
  }
  // Characters, not bytes: 100 of three bytes each and 2000 of them in the description.
  std::string name, description;
  // Three bytes each in UTF-8: the name comes to 300 bytes and the description to 6000, far past
  // the limits if bytes were counted.
  for (int i = 0; i < 100; ++i) name += "果";
  for (int i = 0; i < 2000; ++i) description += "园";
  req.Name = name;
  req.Description = description;
  // The last row left an organization in the request, which would get this creation refused.
  req.Org.reset();
  EXPECT_EQ(svc_->CreateProject(req).Project->Name, name);
}

}  // namespace
}  // namespace quav::project::service
