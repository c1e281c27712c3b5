/*
 * Packs records built by hand and compares the results, mostly as whole JSON texts, so that an
 * extra, missing or misplaced field fails as surely as a wrong value. Two fixed times serve
 * throughout, one for creation and one for the later change, so a stamp taken from the wrong field
 * shows. The project and op tests then alter the same record and pack it again, to cover the
 * optional fields both given and absent.
 */
#include "app/module/project/pack/pack.h"

#include <gtest/gtest.h>

#include <string>

#include "server/api/model/codec.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"

namespace quav::project::pack {
namespace {

// 2026-03-04T05:06:07.089Z
const base::Time kAt = base::FromUnixMilli(1'772'600'767'089);
// 911 ms after kAt and on a whole second, so it also shows that the fraction is written out as
// .000.
const base::Time kLater = base::FromUnixMilli(1'772'600'768'000);

TEST(PackTest, AProjectIsTheOwnersWithItsRepositoriesInOrder) {
  // Description is left unset, and the expected text has no key for it. Archived is state 2.
  model::Personal p{
      .ID = "pr_1",
      .Name = "Orchard",
      .Repos = {{.Owner = "wren", .Name = "site", .AddedBy = "local", .AddedAt = kAt}},
      .State = model::State::kArchived,
      .Version = 12,
      .CreatedAt = kAt,
      .UpdatedAt = kLater,
      .ArchivedAt = kLater};
  // Personal takes its record by value and gets a copy here, so p is still whole for the second
  // half of the test.
  EXPECT_EQ(api::ToJSON(Personal(p)),
            R"({"id":"pr_1","name":"Orchard","owner":"local","state":2,"repos":[{"owner":"wren",)"
            R"("name":"site","added_by":"local","added_at":"2026-03-04T05:06:07.089Z"}],)"
            R"("can_manage":true,"version":"12","created_by":"local",)"
            R"("created_at":"2026-03-04T05:06:07.089Z","updated_at":"2026-03-04T05:06:08.000Z",)"
            R"("archived_at":"2026-03-04T05:06:08.000Z"})");
  // Now the opposite of each optional part: no repositories, a description, and no archive time.
  p.Repos.clear();
  p.Description = "d";
  p.ArchivedAt.reset();
  p.State = model::State::kActive;
  api::Project got = Personal(p);
  EXPECT_EQ(got.GetDescription(), "d");
  EXPECT_FALSE(got.IsSetArchivedAt());
  ASSERT_TRUE(got.Repos.has_value()) << "an empty list, not none";
  EXPECT_TRUE(got.Repos->empty());
  EXPECT_FALSE(got.IsSetOrg());
}

TEST(PackTest, ASubjectHasTheOwnerAsItsOneParticipant) {
  // The closing time is given and the archive time is not, so only closed_at may appear. The
  // participant's joined_at has to be kAt, the creation, and not the later change.
  model::Subject s{.ID = "sj_1",
                   .ProjectID = "pr_1",
                   .Title = "Fix",
                   .State = model::SubjectState::kClosed,
                   .Version = 2,
                   .CreatedAt = kAt,
                   .UpdatedAt = kLater,
                   .ClosedAt = kLater};
  EXPECT_EQ(api::ToJSON(Subject(s)),
            R"({"id":"sj_1","project":"pr_1","title":"Fix","state":2,"manager":"local",)"
            R"("participants":[{"member":"local","joined_at":"2026-03-04T05:06:07.089Z",)"
            R"("added_by":"local"}],"can_manage":true,"version":"2","created_by":"local",)"
            R"("created_at":"2026-03-04T05:06:07.089Z","updated_at":"2026-03-04T05:06:08.000Z",)"
            R"("closed_at":"2026-03-04T05:06:08.000Z","participant_count":1})");
}

TEST(PackTest, AMetaAndASkill) {
  // Labels are not given, and have to come out as an empty list, not as a missing key.
  model::SessionMeta m{.SessionID = "se_1",
                       .DeviceID = "dev_1",
                       .AgentName = "builder",
                       .ProjectID = "pr_1",
                       .SubjectID = "sj_1",
                       .WorkStatus = 3,
                       .Version = 2,
                       .CreatedAt = kAt,
                       .UpdatedAt = kLater};
  EXPECT_EQ(api::ToJSON(SessionMeta(m)),
            R"({"session":"se_1","device":"dev_1","owner":"local","agent":"builder",)"
            R"("assigned_by":"local","project":"pr_1","subject":"sj_1","work_status":3,)"
            R"("labels":[],"version":"2","created_at":"2026-03-04T05:06:07.089Z",)"
            R"("updated_at":"2026-03-04T05:06:08.000Z","can_operate":true,"can_edit":true})");
  // Project and Subject stay empty, as for a skill of the account; the expected text still has
  // both ids, as empty texts.
  model::Skill k{
      .ID = "sk_1", .Name = "n", .Content = "c", .Version = 3, .CreatedAt = kAt, .UpdatedAt = kAt};
  EXPECT_EQ(api::ToJSON(Skill(k)),
            R"({"id":"sk_1","name":"n","description":"","content":"c","project_id":"",)"
            R"("subject_id":"","can_manage":true,"version":"3",)"
            R"("created_at":"2026-03-04T05:06:07.089Z","updated_at":"2026-03-04T05:06:07.089Z"})");
}

TEST(PackTest, AnOpNotYetMovedReadsAcceptedSinceItsCreation) {
  // State and UpdatedAt keep their defaults, 0 and the zero time, which is how an op looks before
  // it moves. The fingerprint is set to show that it stays out of the packed record.
  model::SessionOp op{.ID = "op_1",
                      .SessionID = "se_1",
                      .SubjectID = "sj_1",
                      .Fingerprint = "f",
                      .CreatedAt = kAt,
                      .ExpiresAt = kLater,
                      .WorktreeBase = "main",
                      .WorktreeCarry = true};
  api::SessionOp got = SessionOp("dev_9", op);
  EXPECT_EQ(got.State, api::SessionOpState::ACCEPTED);
  // The version is the state's number after the default is applied: 0 is read as kOpAccepted,
  // which is 1.
  EXPECT_EQ(got.Version, 1);
  EXPECT_EQ(got.UpdatedAt, got.CreatedAt);
  EXPECT_EQ(api::ToJSON(got),
            R"({"id":"op_1","session_id":"se_1","seq":1,"kind":1,"state":1,"requester":"local",)"
            R"("owner":"local","device":"dev_9","agent":"","subject_id":"sj_1","project_id":"",)"
            R"("created_at":"2026-03-04T05:06:07.089Z","updated_at":"2026-03-04T05:06:07.089Z",)"
            R"("expires_at":"2026-03-04T05:06:08.000Z","version":1})")
      << "no worktree fields while the worktree flag is off, whatever base and carry hold";

  // The same op once it has moved: the state is now 5, which has to show in the version too, and
  // the change has its own time, so the creation time is no longer used for it.
  op.State = model::kOpFailed;
  op.Reason = "no room";
  op.UpdatedAt = kLater;
  op.Title = "T";
  op.ForkOf = "se_0";
  op.Workdir = "/w";
  op.Repo = "wren/site";
  // Only the flag is new here. The base "main" and the carry were in the record from the start,
  // and now come through.
  op.Worktree = true;
  got = SessionOp("dev_9", op);
  EXPECT_EQ(got.Version, 5);
  EXPECT_EQ(got.UpdatedAt, "2026-03-04T05:06:08.000Z");
  EXPECT_EQ(got.GetReason(), "no room");
  EXPECT_EQ(got.GetTitle(), "T");
  EXPECT_EQ(got.GetForkOf(), "se_0");
  EXPECT_EQ(got.GetWorkdir(), "/w");
  EXPECT_EQ(got.GetRepo(), "wren/site");
  EXPECT_EQ(got.Worktree, true);
  EXPECT_EQ(got.GetWorktreeBase(), "main");
  EXPECT_EQ(got.WorktreeCarry, true);
  // The worktree stays on, so what is checked is each field by itself: an empty base and a carry
  // that is off are left unset, not sent as an empty text and false.
  op.WorktreeBase.clear();
  op.WorktreeCarry = false;
  got = SessionOp("dev_9", op);
  EXPECT_FALSE(got.WorktreeBase.has_value());
  EXPECT_FALSE(got.WorktreeCarry.has_value());
}

}  // namespace
}  // namespace quav::project::pack
