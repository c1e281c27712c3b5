/*
 * Tests how the project service places sessions in subjects and keeps the create operations
 * recorded while signed out. Records go in through PlaceSession and RecordOp, change through
 * MoveOp, RenameAgent and DropSession, and are read back through the service's own queries, so the
 * checks cover stored state as well as return values. The fixture's clock moves only when a test
 * advances it, which makes exact timestamps predictable. Refusals are compared with catalogue
 * errors, and several steps are ordered so that only one check can be the cause.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/module/project/service/service.h"
#include "app/module/project/service/service_testing.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"

namespace quav::project::service {
namespace {

using testing::CommandMeta;
using testing::Refused;

// As long as a SHA-256 digest in hex, the fingerprint RecordOp expects. Tests that need a
// different request under the same id use another letter.
const std::string kFingerprint(64, 'f');

// Gives the 32 digits that follow the prefix in a minted id, so "sj_" plus this is well formed for
// a hex letter in lower case.
std::string Hex32(char c) { return std::string(32, c); }

class PlacementTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the helpers below belong to it; the project then
    // precedes the subject, which needs its id.
    ServiceTest::SetUp();
    project_ = MakeProject("Orchard");
    subject_ = MakeSubject(project_.ID);
  }
  // A create op as the records module builds it.
  api::SessionOp Op(const std::string& id, const std::string& session, const std::string& subject) {
    api::SessionOp op;
    op.ID = id;
    op.SessionID = session;
    op.Seq = 1;
    op.Kind = api::SessionOpKind::CREATE;
    op.State = api::SessionOpState::ACCEPTED;
    op.Requester = op.Owner = "local";
    op.Device = svc_->DeviceID();
    op.Agent = "builder";
    op.SubjectID = subject;
    op.ProjectID = "pr_claimed";  // the stored subject's project is kept, not this
    // Times come from the test clock, so two ops built around an Advance differ in their times
    // even when the other arguments match.
    op.CreatedAt = hostcontract::Timestamp(clock_.Now());
    op.UpdatedAt = op.CreatedAt;
    op.ExpiresAt = hostcontract::Timestamp(clock_.Now() + 24 * base::kHour);
    op.Version = 1;
    return op;
  }
  // Usable only for a placed session: GetSessionMeta throws for an unknown one. The meta is copied
  // out before the temporary result dies.
  api::SessionMeta MetaOf(const std::string& session) {
    api::GetSessionMetaRequest r;
    r.ID = session;
    return *svc_->GetSessionMeta(r).Meta;
  }
  api::Project project_;
  api::Subject subject_;
};

TEST_F(PlacementTest, ASessionIsPlacedOnceForLife) {
  api::SessionMeta m;
  m.Session = "se_1";
  m.Subject = subject_.ID;
  m.Agent = "builder";
  m.CreatedAt = "2026-01-02T03:04:05.678901Z";
  svc_->PlaceSession(m);
  api::SessionMeta placed = MetaOf("se_1");
  // Microseconds are cut, not rounded: .678901 would round to .679 but is kept as .678.
  EXPECT_EQ(placed.CreatedAt, "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(placed.UpdatedAt, placed.CreatedAt);
  EXPECT_EQ(placed.Subject, subject_.ID);
  EXPECT_EQ(placed.Project, project_.ID);
  EXPECT_EQ(placed.Device, svc_->DeviceID());
  EXPECT_EQ(placed.WorkStatus, api::WorkStatus::IN_PROGRESS);
  EXPECT_EQ(placed.Version, "1");
  EXPECT_EQ(placed.Owner, "local");
  EXPECT_TRUE(placed.GetLabels().empty());

  // Placed again in another subject, even one that takes nothing new: success, no change.
  const api::Subject other =
      SetSubjectState(MakeSubject(project_.ID).ID, api::SubjectState::CLOSED);
  // The closed subject would refuse a new session, so success here shows that the existing
  // placement is looked up before the subject's state is tested.
  m.Subject = other.ID;
  m.CreatedAt = "";
  EXPECT_NO_THROW(svc_->PlaceSession(m));
  // Comparing the whole record also proves that the version and both times were left alone.
  EXPECT_EQ(api::ToJSON(MetaOf("se_1")), api::ToJSON(placed));

  // Without a creation time, now; one that does not read is the zero time.
  Place("se_2", subject_.ID);
  EXPECT_EQ(MetaOf("se_2").CreatedAt, "2027-01-15T08:00:00.000Z");
  m.Session = "se_3";
  m.Subject = subject_.ID;
  m.CreatedAt = "yesterday";
  svc_->PlaceSession(m);
  EXPECT_EQ(MetaOf("se_3").CreatedAt, "1970-01-01T00:00:00.000Z");

  // The same unplaced session is tried in each refusal. Had one attempt left a meta behind, the
  // next would be answered as already placed and throw nothing.
  EXPECT_TRUE(Refused([&] { Place("se_4", other.ID); }, fail::ProjectSubjectNotOpenReopenFirst()));
  EXPECT_TRUE(
      Refused([&] { Place("se_4", "sj_none"); }, fail::ProjectNoSubjectToPlaceIn("sj_none")));
  SetProjectState(project_.ID, api::ProjectState::ARCHIVED);
  EXPECT_TRUE(Refused([&] { Place("se_4", subject_.ID); }, fail::ProjectArchivedNothingNew()))
      << "the project's test comes first";
  // Here both refusals apply, a closed subject in an archived project, and the project's wins.
  EXPECT_TRUE(Refused([&] { Place("se_4", other.ID); }, fail::ProjectArchivedNothingNew()));

  // Dropping forgets the meta; dropping nothing is no failure.
  svc_->DropSession("se_2");
  svc_->DropSession("se_2");
  api::GetSessionMetaRequest get;
  get.ID = "se_2";
  EXPECT_TRUE(Refused([&] { svc_->GetSessionMeta(get); }, fail::ProjectNoSessionSubject("se_2")));
  get.ID = "bad id";
  EXPECT_TRUE(Refused([&] { svc_->GetSessionMeta(get); }, fail::CommonIdentifierMalformed("id")));
}

// A malformed id and a well-formed but unknown one get different refusals, which is how the order
// of the checks shows.
TEST_F(PlacementTest, PlaceableChecksTheIdFormBeforeAnyRead) {
  const std::string sj(subject_.ID);
  EXPECT_EQ(svc_->Placeable(sj), project_.ID);
  const fail::Error form = fail::ProjectSubjectIdMalformed();
  // In turn: 31 digits instead of 32, upper-case digits, another record's prefix, and nothing at
  // all.
  for (const std::string& id : {"sj_" + Hex32('a').substr(1), "sj_" + std::string(32, 'A'),
                                "sk_" + Hex32('a'), std::string("")}) {
    EXPECT_TRUE(Refused([&] { svc_->Placeable(id); }, form)) << id;
  }
  const std::string missing = "sj_" + Hex32('0');
  EXPECT_TRUE(Refused([&] { svc_->Placeable(missing); }, fail::ProjectNoPlaceableSubject(missing)));
  SetSubjectState(sj, api::SubjectState::ARCHIVED);
  EXPECT_TRUE(Refused([&] { svc_->Placeable(sj); }, fail::ProjectSubjectNotOpenReopenFirst()));
}

TEST_F(PlacementTest, AnOpIsRecordedOnceAndReplayedByItsFingerprint) {
  const std::string id = "op_" + Hex32('1');
  Recorded first = svc_->RecordOp(Op(id, "se_1", subject_.ID), kFingerprint);
  EXPECT_FALSE(first.Replayed);
  EXPECT_EQ(first.Op->State, api::SessionOpState::ACCEPTED);
  EXPECT_EQ(first.Op->GetProjectID(), project_.ID) << "from the stored subject";
  EXPECT_EQ(first.Op->GetAgent(), "builder");
  Advance(base::kMinute);
  // Session and times differ from the stored op while the fingerprint is the same. The fingerprint
  // alone decides a replay, so these differences are ignored and not written.
  api::SessionOp changed = Op(id, "se_2", subject_.ID);
  Recorded again = svc_->RecordOp(changed, kFingerprint);
  EXPECT_TRUE(again.Replayed);
  EXPECT_EQ(api::ToJSON(*again.Op), api::ToJSON(*first.Op)) << "the first answer's op";
  EXPECT_EQ(svc_->OpenOps().size(), 1u) << "one row";
  EXPECT_TRUE(Refused([&] { svc_->RecordOp(changed, std::string(64, 'e')); },
                      fail::ProjectOpIdWasUsedAnother()));

  Looked looked = svc_->LocalOp(id);
  EXPECT_TRUE(looked.Found);
  EXPECT_EQ(looked.Fingerprint, kFingerprint);
  EXPECT_FALSE(svc_->LocalOp("op_none").Found);

  EXPECT_TRUE(Refused([&] { svc_->RecordOp(Op("op_2", "se_9", "sj_none"), kFingerprint); },
                      fail::ProjectNoSubjectForOp("sj_none")));
  api::SessionOp no_subject = Op("op_3", "se_9", "");
  // Resetting makes the subject absent rather than empty; that must end in the ordinary refusal
  // too.
  no_subject.SubjectID.reset();
  EXPECT_TRUE(
      Refused([&] { svc_->RecordOp(no_subject, kFingerprint); }, fail::ProjectNoSubjectForOp("")));
  // Closed only after the first op is stored. A new op is then refused, while the stored one is
  // found by its id before the subject's state matters.
  SetSubjectState(subject_.ID, api::SubjectState::CLOSED);
  EXPECT_TRUE(Refused([&] { svc_->RecordOp(Op("op_4", "se_9", subject_.ID), kFingerprint); },
                      fail::ProjectSubjectNotOpenReopenFirst()));
  // The op already recorded still replays.
  EXPECT_TRUE(svc_->RecordOp(changed, kFingerprint).Replayed);
}

TEST_F(PlacementTest, OnlyOpenOpsMoveAndEndedOnesStayEnded) {
  for (const char* id : {"op_a", "op_b", "op_c"}) {
    svc_->RecordOp(Op(id, std::string("se_") + id, subject_.ID), kFingerprint);
    Advance(base::kSecond);
  }
  // Moving an open op to the state it already has also succeeds, and renews its reason and time.
  EXPECT_TRUE(svc_->MoveOp("op_a", api::SessionOpState::RUNNING, ""));
  Advance(base::kSecond);
  EXPECT_TRUE(svc_->MoveOp("op_a", api::SessionOpState::RUNNING, "again"));
  Looked a = svc_->LocalOp("op_a");
  EXPECT_EQ(a.Op->GetReason(), "again");
  // Three one-second steps in the loop and one between the two moves: 08:00:00 plus 4 seconds.
  EXPECT_EQ(a.Op->UpdatedAt, "2027-01-15T08:00:04.000Z");
  EXPECT_TRUE(svc_->MoveOp("op_a", api::SessionOpState::SUCCEEDED, ""));
  EXPECT_TRUE(svc_->MoveOp("op_b", api::SessionOpState::FAILED, "no room"));
  EXPECT_TRUE(svc_->MoveOp("op_c", api::SessionOpState::EXPIRED, "not run by its time"));
  // Twelve late moves, including op_a to the state it ended in and an id never recorded; each
  // answers false instead of throwing.
  for (auto state : {api::SessionOpState::RUNNING, api::SessionOpState::ACCEPTED,
                     api::SessionOpState::SUCCEEDED}) {
    for (const char* id : {"op_a", "op_b", "op_c", "op_none"}) {
      EXPECT_FALSE(svc_->MoveOp(id, state, "late")) << id;
    }
  }
  EXPECT_TRUE(svc_->OpenOps().empty());
  EXPECT_EQ(svc_->LocalOp("op_b").Op->GetReason(), "no room");
  EXPECT_EQ(svc_->LocalOp("op_c").Op->State, api::SessionOpState::EXPIRED);
}

TEST_F(PlacementTest, ARenameCarriesIntoMetasAndOpenOpsOnly) {
  Place("se_1", subject_.ID, "builder");
  Place("se_2", subject_.ID, "other");
  // The three ops end up accepted, running and succeeded, so the rename meets both open states and
  // an ended one.
  for (const char* id : {"op_1", "op_2", "op_3"}) {
    svc_->RecordOp(Op(id, std::string("se_x") + id, subject_.ID), kFingerprint);
  }
  svc_->MoveOp("op_2", api::SessionOpState::RUNNING, "");
  svc_->MoveOp("op_3", api::SessionOpState::SUCCEEDED, "");
  // Without this step the rename's UpdatedAt would equal the placement time and prove nothing.
  Advance(base::kSecond);
  svc_->RenameAgent("builder", "maker");
  api::SessionMeta m = MetaOf("se_1");
  EXPECT_EQ(m.Agent, "maker");
  EXPECT_EQ(m.Version, "2");
  EXPECT_EQ(m.UpdatedAt, "2027-01-15T08:00:01.000Z");
  EXPECT_EQ(MetaOf("se_2").Version, "1");
  EXPECT_EQ(svc_->LocalOp("op_1").Op->GetAgent(), "maker");
  EXPECT_EQ(svc_->LocalOp("op_2").Op->GetAgent(), "maker");
  EXPECT_EQ(svc_->LocalOp("op_3").Op->GetAgent(), "builder") << "it ran under the old name";
  // Neither call may touch a meta: an empty old name and an unchanged name are both ignored, so
  // the version stays at 2.
  svc_->RenameAgent("", "x");
  svc_->RenameAgent("maker", "maker");
  EXPECT_EQ(MetaOf("se_1").Version, "2");
}

TEST_F(PlacementTest, ASubjectsSessionsPageNewestFirstAndRefuseOtherCursors) {
  // The clock stands still, so all three share one time and the session id breaks the tie in
  // descending order: c, b, then a. Placement order reversed would give b first.
  for (const char* s : {"se_a", "se_c", "se_b"}) Place(s, subject_.ID);
  api::ListSubjectSessionsRequest r;
  r.ID = subject_.ID;
  r.Limit = 2;
  api::ListSubjectSessionsResult first = svc_->ListSubjectSessions(r);
  ASSERT_EQ(first.GetItems().size(), 2u);
  EXPECT_EQ(first.GetItems()[0]->Meta->Session, "se_c");
  EXPECT_EQ(first.GetItems()[1]->Meta->Session, "se_b");
  ASSERT_TRUE(first.Page->NextCursor);
  r.Cursor = *first.Page->NextCursor;
  api::ListSubjectSessionsResult second = svc_->ListSubjectSessions(r);
  ASSERT_EQ(second.GetItems().size(), 1u);
  EXPECT_EQ(second.GetItems()[0]->Meta->Session, "se_a");
  EXPECT_FALSE(second.Page->NextCursor);

  // The cursor is cleared so that the limit alone can cause the refusal; 0 and 501 lie just
  // outside the accepted 1 to 500.
  r.Cursor.reset();
  for (int32_t limit : {0, 501}) {
    r.Limit = limit;
    EXPECT_TRUE(Refused([&] { svc_->ListSubjectSessions(r); }, fail::ProjectLimitOutOfRange(500)));
  }
  // With no limit given the default of 50 applies, which also leaves room for all three sessions
  // in the last check.
  r.Limit.reset();
  r.ID = "sj_none";
  EXPECT_TRUE(Refused([&] { svc_->ListSubjectSessions(r); }, fail::ProjectNoSubject("sj_none")));
  // The subject's state does not matter.
  SetSubjectState(subject_.ID, api::SubjectState::ARCHIVED);
  r.ID = subject_.ID;
  EXPECT_EQ(svc_->ListSubjectSessions(r).GetItems().size(), 3u);
}

TEST_F(PlacementTest, TheWorkKeptSignedOutIsCountedAndHandedOverWhole) {
  api::CreateSkillRequest skill;
  skill.WriteMeta = CommandMeta(Command());
  skill.Name = "s";
  skill.Content = "c";
  svc_->CreateSkill(skill);
  const api::Project archived = MakeProject("Pear");
  // The subject is made and archived while its project is still open, since an archived project
  // takes nothing new.
  SetSubjectState(MakeSubject(archived.ID).ID, api::SubjectState::ARCHIVED);
  SetProjectState(archived.ID, api::ProjectState::ARCHIVED);
  Place("se_1", subject_.ID);

  // Projects first, then subjects: Orchard and Pear with one subject each, archived ones included.
  EXPECT_EQ(svc_->PersonalCounts(), (std::pair<int64_t, int64_t>{2, 2}));
  EXPECT_EQ(svc_->PersonalSkillCount(), 1);
  api::ImportPersonalWorkRequest work = svc_->PersonalWork();
  ASSERT_EQ(work.GetProjects().size(), 2u);
  // Ids are random, so either project may come first; only the ascending order can be checked.
  EXPECT_LT(work.GetProjects()[0]->ID, work.GetProjects()[1]->ID) << "by id";
  EXPECT_EQ(work.GetSubjects().size(), 2u) << "every state";
  ASSERT_EQ(work.GetSessions().size(), 1u);
  EXPECT_EQ(work.GetSessions()[0]->Session, "se_1");
  ASSERT_EQ(work.GetSkills().size(), 1u);
  EXPECT_FALSE(work.WriteMeta) << "the caller's to give";
}

TEST_F(PlacementTest, AnEmptyStoreHandsOverEmptyListsAndNoSkills) {
  store::Options o = store::testing::TestOptions(root_ + "/empty");
  std::unique_ptr<store::Store> empty = store::Open(o);
  // The tables must exist before the service reads them, and this store is separate because the
  // fixture's already holds a project and a subject.
  empty->Migrate(dbschema::project::kService, dbschema::project::Steps());
  Options opt;
  // Service::New throws without this test; answering true makes the host count as signed out.
  opt.Local = [] { return true; };
  // The service keeps the bare store pointer, so the store is declared first and is destroyed
  // after it.
  std::unique_ptr<Service> svc = Service::New(empty.get(), std::move(opt));
  api::ImportPersonalWorkRequest work = svc->PersonalWork();
  // The three lists are written even when empty, whereas skills are left out altogether.
  EXPECT_EQ(api::ToJSON(work), R"({"write_meta":null,"projects":[],"subjects":[],"sessions":[]})");
  EXPECT_EQ(svc->PersonalCounts(), (std::pair<int64_t, int64_t>{0, 0}));
}

}  // namespace
}  // namespace quav::project::service
