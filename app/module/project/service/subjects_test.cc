/*
 * Exercises the subject calls of the project service from creation to refused deletion, against
 * the fixture's svc_ and one project made before each test. Times come from a clock that the tests
 * move with Advance, so the change order and the exact timestamps can be predicted. Refused
 * compares a call's failure with the catalogue error expected. Many requests are wrong in two ways
 * at once, so the error that comes back shows which check runs first. Requests are often reused
 * and altered step by step, which makes the order of statements inside a test matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/module/project/service/service.h"
#include "app/module/project/service/service_testing.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"

namespace quav::project::service {
namespace {

using testing::CommandMeta;
using testing::Refused;

// Adds one fresh project to the service fixture. The base SetUp has to run first, because
// MakeProject needs what it prepares.
class SubjectsTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    project_ = MakeProject("Orchard");
  }
  // A nullopt state or limit leaves the field unset, which is a different request from sending
  // UNSPECIFIED or 0. An empty cursor is likewise left unset, so the first page is asked for
  // without one.
  api::ListSubjectsResult List(std::optional<api::SubjectState> state = std::nullopt,
                               std::optional<int32_t> limit = std::nullopt,
                               const std::string& cursor = "") {
    api::ListSubjectsRequest r;
    r.Project = project_.ID;
    r.State = state;
    r.Limit = limit;
    if (!cursor.empty()) r.Cursor = cursor;
    return svc_->ListSubjects(r);
  }
  // Keeps the order of the listing, so a comparison with its result checks the sorting as well as
  // the content.
  static std::vector<std::string> Titles(const api::ListSubjectsResult& l) {
    std::vector<std::string> out;
    for (const auto& s : l.GetItems()) out.push_back(s->Title);
    return out;
  }
  api::Project project_;
};

TEST_F(SubjectsTest, ListingsCoverOpenAndClosedUnlessAStateIsAsked) {
  // The one-second steps give the three subjects distinct change times: "open" at 0 s, "closed" at
  // 1 s and "archived" at 2 s. Without them the order expected below would rest on the ids.
  MakeSubject(project_.ID, "open");
  Advance(base::kSecond);
  SetSubjectState(MakeSubject(project_.ID, "closed").ID, api::SubjectState::CLOSED);
  Advance(base::kSecond);
  SetSubjectState(MakeSubject(project_.ID, "archived").ID, api::SubjectState::ARCHIVED);

  EXPECT_EQ(Titles(List()), (std::vector<std::string>{"closed", "open"})) << "newest change first";
  // An explicit UNSPECIFIED lists the same as no state at all: archived subjects stay out until
  // they are asked for by name.
  EXPECT_EQ(Titles(List(api::SubjectState::UNSPECIFIED)),
            (std::vector<std::string>{"closed", "open"}));
  EXPECT_EQ(Titles(List(api::SubjectState::ARCHIVED)), std::vector<std::string>{"archived"});
  EXPECT_EQ(Titles(List(api::SubjectState::OPEN)), std::vector<std::string>{"open"});
  // The cast carries a number past the enum's type, so the service itself has to refuse a state it
  // does not know.
  EXPECT_TRUE(Refused([&] { List(static_cast<api::SubjectState>(4)); },
                      fail::ProjectStateOpenClosedArchived()));
  // A limit of 0 is refused and not read as "no limit given"; the error carries the upper bound,
  // 500.
  EXPECT_TRUE(Refused([&] { List(std::nullopt, 0); }, fail::ProjectLimitOutOfRange(500)));

  api::ListSubjectsRequest missing;
  missing.Project = "pr_none";
  EXPECT_TRUE(
      Refused([&] { svc_->ListSubjects(missing); }, fail::ProjectNoProject("pr_none", "project")));
  // An archived project's subjects are listed like an active one's.
  SetProjectState(project_.ID, api::ProjectState::ARCHIVED);
  // Two and not three, since the archived subject is still left out by default; the project's own
  // state does not widen the listing.
  EXPECT_EQ(List().GetItems().size(), 2u);
}

TEST_F(SubjectsTest, SubjectsOfOneMillisecondPageByIdWithoutLoss) {
  std::vector<std::string> ids;
  // No Advance between the creations, so the three subjects share one change time and their ids
  // alone decide the order.
  for (int i = 0; i < 3; ++i) ids.push_back(MakeSubject(project_.ID, "s" + std::to_string(i)).ID);
  // An ascending sort over reverse iterators leaves the vector in descending order.
  std::sort(ids.rbegin(), ids.rend());
  std::vector<std::string> seen;
  std::string cursor;
  // Three subjects at two per page need two pages, of 2 and 1. The bound of five ends the loop
  // even if a cursor kept coming back, and the comparison after it then fails on the repeated ids.
  for (int pages = 0; pages < 5; ++pages) {
    api::ListSubjectsResult page = List(std::nullopt, 2, cursor);
    for (const auto& s : page.GetItems()) seen.push_back(s->ID);
    // An unset NextCursor marks the last page.
    if (!page.Page->NextCursor) break;
    cursor = *page.Page->NextCursor;
  }
  EXPECT_EQ(seen, ids) << "descending ids within the millisecond";
}

TEST_F(SubjectsTest, ClosingThenArchivingKeepsOnlyTheArchiveTimeAndReopeningClearsBoth) {
  const api::Subject s = MakeSubject(project_.ID, "  Fix the gate  ");
  EXPECT_EQ(s.Title, "Fix the gate");
  EXPECT_EQ(s.Version, "1");
  EXPECT_EQ(s.Manager, "local");
  ASSERT_EQ(s.GetParticipants().size(), 1u);
  EXPECT_EQ(s.GetParticipants()[0]->JoinedAt, s.CreatedAt);
  api::GetProjectRequest get;
  get.ID = project_.ID;
  EXPECT_EQ(svc_->GetProject(get).Project->Version, "1") << "the project is not changed";
  EXPECT_EQ(svc_->GetProject(get).Project->UpdatedAt, project_.UpdatedAt);

  // One second before each of the next two changes tells their times apart: closing lands on
  // 08:00:01 and archiving on 08:00:02.
  Advance(base::kSecond);
  api::Subject closed = SetSubjectState(s.ID, api::SubjectState::CLOSED);
  EXPECT_EQ(closed.GetClosedAt(), "2027-01-15T08:00:01.000Z");
  EXPECT_FALSE(closed.IsSetArchivedAt());
  Advance(base::kSecond);
  api::Subject archived = SetSubjectState(s.ID, api::SubjectState::ARCHIVED);
  EXPECT_FALSE(archived.IsSetClosedAt());
  EXPECT_EQ(archived.GetArchivedAt(), "2027-01-15T08:00:02.000Z");
  // Each change of state adds one to the version: 1 when made, 2 closed, 3 archived, and 4 once
  // reopened below.
  EXPECT_EQ(archived.Version, "3");
  api::Subject open = SetSubjectState(s.ID, api::SubjectState::OPEN);
  EXPECT_FALSE(open.IsSetClosedAt());
  EXPECT_FALSE(open.IsSetArchivedAt());

  api::UpdateSubjectRequest r;
  r.WriteMeta = CommandMeta(Command());
  r.ID = s.ID;
  // The title equals the stored one and the blank description counts as no change, so the call
  // succeeds, yet the version stays at 4.
  r.Title = "Fix the gate";
  r.Description = " ";
  api::UpdateSubjectResult same = svc_->UpdateSubject(r);
  EXPECT_EQ(same.Subject->Version, open.Version) << "nothing changed";
  EXPECT_EQ(same.Receipt->Outcome, api::WriteOutcome::APPLIED);
  r.State = api::SubjectState::UNSPECIFIED;
  EXPECT_TRUE(Refused([&] { svc_->UpdateSubject(r); }, fail::ProjectStateOpenClosedArchived()))
      << "0 is refused here although listings take it";
  r.State.reset();
  r.WriteMeta = CommandMeta(Command());
  r.Title = "new";
  // Version 1 is out of date by now, and the refusal names the current one, 4, so that a caller
  // can tell how far it lags.
  r.ExpectedVersion = "1";
  EXPECT_TRUE(Refused([&] { svc_->UpdateSubject(r); }, fail::ProjectSubjectChangedAtVersionNow(4)));

  // An archived project's subject may still be edited, but takes no new subject beside it.
  SetProjectState(project_.ID, api::ProjectState::ARCHIVED);
  // With no expected version the edit is unconditional. The request keeps the command id of the
  // refused attempt, so this also shows that a refusal does not use the id up.
  r.ExpectedVersion.reset();
  EXPECT_EQ(svc_->UpdateSubject(r).Subject->Title, "new");
  EXPECT_TRUE(
      Refused([&] { MakeSubject(project_.ID); }, fail::ProjectArchivedUnarchiveToMakeSubject()));
  EXPECT_TRUE(
      Refused([&] { MakeSubject("pr_none"); }, fail::ProjectNoProject("pr_none", "project")));
}

// Each step mends the fault just reported and leaves or adds a later one, so the sequence of
// errors spells out the order of the checks. Moving a step would change which error comes first.
TEST_F(SubjectsTest, UpdateChecksRunInTheirOrder) {
  const api::Subject s = MakeSubject(project_.ID);
  api::UpdateSubjectRequest r;
  r.ID = s.ID;
  // An empty link still counts as given: what matters is that the field is set, not what it holds.
  r.Github = "";
  EXPECT_TRUE(Refused([&] { svc_->UpdateSubject(r); }, fail::ProjectSignInLinkSubjectGithub()))
      << "the GitHub link before the missing command id";
  r.Github.reset();
  EXPECT_TRUE(Refused([&] { svc_->UpdateSubject(r); }, fail::CommonWriteMetaCommandIdRequired()));
  r.WriteMeta = CommandMeta(Command());
  EXPECT_TRUE(
      Refused([&] { svc_->UpdateSubject(r); }, fail::ProjectNothingChangeGiveTitleDescription()));
  // One character over the limit of 200.
  r.Title = std::string(201, 't');
  EXPECT_TRUE(
      Refused([&] { svc_->UpdateSubject(r); }, fail::CommonTrimmedLengthOutOfRange("title", 200)));
  r.Title = "ok";
  // With the command id and the title now valid, the lookup of the subject is reached and its
  // error can show.
  r.ID = "sj_none";
  EXPECT_TRUE(Refused([&] { svc_->UpdateSubject(r); }, fail::ProjectNoSubject("sj_none")));
}

TEST_F(SubjectsTest, PeopleOperationsRefuseAndATransferToTheOwnerChangesNothing) {
  const api::Subject s = MakeSubject(project_.ID);
  struct Case {
    std::string name;
    std::string to;
    std::string id;
    // nullopt means that the transfer is accepted.
    std::optional<fail::Error> want;
  };
  // The names are trimmed before they are compared or reported: "  local " matches the owner, and
  // " mia " comes back in the error as "mia". The blank row also has an unknown subject, so its
  // error proves that the name is checked before the lookup.
  const Case transfers[] = {
      {"owner with spaces", "  local ", s.ID, std::nullopt},
      {"someone else", " mia ", s.ID, fail::ProjectTakesNoPartSubjectPersonal("mia")},
      {"blank before lookup", "   ", "sj_none", fail::ProjectTransferToRequired()},
      {"unknown subject", "local", "sj_none", fail::ProjectNoSubject("sj_none")},
  };
  for (const Case& c : transfers) {
    api::TransferSubjectRequest r;
    r.WriteMeta = CommandMeta(Command());
    r.ID = c.id;
    r.To = c.to;
    if (c.want) {
      EXPECT_TRUE(Refused([&] { svc_->TransferSubject(r); }, *c.want)) << c.name;
      continue;
    }
    api::TransferSubjectResult got = svc_->TransferSubject(r);
    EXPECT_EQ(got.Subject->Version, "1") << c.name;
    EXPECT_EQ(got.Receipt->Outcome, api::WriteOutcome::APPLIED) << c.name;
    EXPECT_EQ(got.Receipt->GetVersion(), "1") << c.name;
    // Nothing stored, not even a receipt: the same command id serves another request.
    r.To = "local ";
    EXPECT_NO_THROW(svc_->TransferSubject(r)) << c.name;
  }

  api::AddSubjectParticipantsRequest add;
  add.WriteMeta = CommandMeta(Command());
  // No participant is named in either request, so the refusals depend on the subject alone: first
  // that it is unknown, then that a personal subject has just its owner.
  add.ID = "sj_none";
  EXPECT_TRUE(
      Refused([&] { svc_->AddSubjectParticipants(add); }, fail::ProjectNoSubject("sj_none")));
  add.ID = s.ID;
  EXPECT_TRUE(
      Refused([&] { svc_->AddSubjectParticipants(add); }, fail::ProjectPersonalSubjectOwnerOnly()));

  api::RemoveSubjectParticipantRequest remove;
  remove.WriteMeta = CommandMeta(Command());
  remove.ID = "sj_none";
  EXPECT_TRUE(
      Refused([&] { svc_->RemoveSubjectParticipant(remove); }, fail::ProjectMemberRequired()))
      << "the member before the subject";
  remove.Member = " mia ";
  EXPECT_TRUE(
      Refused([&] { svc_->RemoveSubjectParticipant(remove); }, fail::ProjectNoSubject("sj_none")));
  remove.ID = s.ID;
  EXPECT_TRUE(Refused([&] { svc_->RemoveSubjectParticipant(remove); },
                      fail::ProjectTakesNoPartSubject("mia")));
  // The owner does take part, so the refusal differs from the one for "mia" and points to
  // archiving.
  remove.Member = "local";
  EXPECT_TRUE(Refused([&] { svc_->RemoveSubjectParticipant(remove); },
                      fail::ProjectYouManageSubjectArchiveRather()));

  api::LeaveSubjectRequest leave;
  leave.WriteMeta = CommandMeta(Command());
  leave.ID = s.ID;
  EXPECT_TRUE(Refused([&] { svc_->LeaveSubject(leave); }, fail::ProjectCannotLeaveOwnSubject()));

  // A subject that exists and one that does not are refused alike, signed in or not.
  for (bool signed_out : {true, false}) {
    // Switches the fixture between signed out and signed in; the same service object has to answer
    // alike in both.
    local_ = signed_out;
    for (const std::string& id : {s.ID, std::string("sj_none")}) {
      api::DeleteSubjectRequest del;
      del.CommandID = Command();
      del.ID = id;
      EXPECT_TRUE(
          Refused([&] { svc_->DeleteSubject(del); }, fail::ProjectSubjectDeleteSignedOut()));
    }
    // Repeats the very request refused before the loop, command id included, and expects the same
    // answer in either sign-in state.
    EXPECT_TRUE(Refused([&] { svc_->LeaveSubject(leave); }, fail::ProjectCannotLeaveOwnSubject()));
  }
}

}  // namespace
}  // namespace quav::project::service
