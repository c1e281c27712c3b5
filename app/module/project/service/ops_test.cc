/*
 * Checks the table that maps operation names to type-erased handlers, and how the service behaves
 * once the host is signed in. Handlers take a record description and a void pointer, so the
 * compiler cannot tell whether an entry fits its route; the tests compare each entry with the
 * server's route rows at run time. The last test fills the store while signed out, flips the
 * fixture's local_ flag, and then shows that the listed writes are refused while reads and the
 * session module's own moves still work.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/module/project/service/service.h"
#include "app/module/project/service/service_testing.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"
#include "server/api/routes/routes.h"

namespace quav::project::service {
namespace {

using testing::CommandMeta;
using testing::Refused;

// Splits the name at its first dot, so "project.GetSkill" looks for the operation GetSkill in the
// service project. Gives null when no row matches.
const routes::Op* ServerOp(const std::string& full) {
  const size_t dot = full.find('.');
  for (const routes::Service& s : routes::ServerServices) {
    if (s.Name != full.substr(0, dot)) continue;
    // Taken by reference because the address is returned: it must point into the route table, not
    // at a loop copy.
    for (const routes::Op& op : s.Ops) {
      if (op.Name == full.substr(dot + 1)) return &op;
    }
  }
  return nullptr;
}

// Run goes through the table as a caller would. Res is not checked against the entry, so a test
// must name the result record that the operation really answers.
class OpsTest : public testing::ServiceTest {
 protected:
  // Runs the entry on the request.
  template <class Res, class Req>
  Res Run(const std::string& name, const Req& req) {
    // The handlers hold a bare pointer to the service, so a table must not be used after its
    // service is gone. An unknown name makes at() throw std::out_of_range.
    OpTable table = svc_->Ops();
    // The handler compares the description by address, so it has to be the record's own
    // kDescription and not an equal copy.
    std::shared_ptr<void> out = table.at(name)(Req::kDescription, &req);
    return *std::static_pointer_cast<Res>(out);
  }
};

// Comparing whole sets catches an extra entry as well as a missing one, so adding an operation to
// the table means adding it here too.
TEST_F(OpsTest, TheTableHoldsTheTwentyFiveOperationsOfTheirRouteRows) {
  const std::set<std::string> want = {
      "project.ListSkills",
      "project.GetSkill",
      "project.CreateSkill",
      "project.UpdateSkill",
      "project.DeleteSkill",
      "project.ListSkillUses",
      "project.ListProjects",
      "project.GetProject",
      "project.CreateProject",
      "project.UpdateProject",
      "project.DeleteProject",
      "project.BindProjectRepo",
      "project.UnbindProjectRepo",
      "project.ListSubjects",
      "project.GetSubject",
      "project.CreateSubject",
      "project.UpdateSubject",
      "project.DeleteSubject",
      "project.AddSubjectParticipants",
      "project.RemoveSubjectParticipant",
      "project.LeaveSubject",
      "project.TransferSubject",
      "sessions.ListSubjectSessions",
      "sessions.GetSessionMeta",
      "sessions.ListSessionMeta",
  };
  OpTable table = svc_->Ops();
  std::set<std::string> got;
  for (const auto& [name, handler] : table) got.insert(name);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(table.contains("sessions.UpdateSessionMeta"))
      << "signed out, a meta's work status and labels are not changed";

  // Each entry takes its route's request record and answers its route's result record; a
  // request of any other record type is refused without running.
  const fail::Error wrong = fail::ProjectWrongRequestType();
  // Walks the table itself, so each entry goes through all of the checks below.
  for (const auto& [name, handler] : table) {
    const routes::Op* op = ServerOp(name);
    ASSERT_NE(op, nullptr) << name;
    // GetSkill's request serves as the wrong type for the other entries, and GetProject's for
    // GetSkill itself, so the request is never of the entry's own type.
    const routes::Op* other =
        ServerOp(name == "project.GetSkill" ? "project.GetProject" : "project.GetSkill");
    std::shared_ptr<void> req = other->NewRequest();
    // The request is real and not null, so the mismatched description is the only ground for
    // refusal. It has to be caught before the handler casts the pointer.
    EXPECT_TRUE(Refused([&, &h = handler] { h(*other->request_type, req.get()); }, wrong)) << name;
    // The right type with no record behind it is refused as well, since the handler would
    // otherwise dereference null.
    EXPECT_TRUE(Refused([&, &h = handler] { h(*op->request_type, nullptr); }, wrong)) << name;
    // An empty request of the right type runs the operation, which answers or refuses it.
    std::shared_ptr<void> own = op->NewRequest();
    // Either outcome is fine: a listing can answer an empty request, while an operation that needs
    // an id or a name refuses it. What matters is that the refusal is not the one for a wrong
    // type.
    try {
      std::shared_ptr<void> out = handler(*op->request_type, own.get());
      EXPECT_NE(out, nullptr) << name;
      // Writing the result by the route's own description ties the erased pointer to the result
      // type that the route promises.
      EXPECT_NE(api::model::WriteJSON(*op->result_type, out.get()), "null") << name;
    } catch (const fail::Error& e) {
      EXPECT_NE(e.Key(), wrong.Key()) << name;
    }
  }
  // A wrong type is a fault of the calling code and not of the user's input, hence the internal
  // code.
  EXPECT_EQ(wrong.Code(), api::Code::INTERNAL);
  EXPECT_EQ(wrong.Message(), "project: a request of the wrong type");
}

// Creates through one entry and reads back through two others, which shows that the entries work
// on one service and its store.
TEST_F(OpsTest, EntriesRunTheirOperations) {
  api::CreateProjectRequest create;
  create.WriteMeta = CommandMeta(Command());
  create.Name = "Orchard";
  auto made = Run<api::CreateProjectResult>("project.CreateProject", create);
  EXPECT_EQ(made.Project->Name, "Orchard");
  auto listed = Run<api::ListProjectsResult>("project.ListProjects", api::ListProjectsRequest{});
  ASSERT_EQ(listed.GetItems().size(), 1u);
  api::GetProjectRequest get;
  get.ID = made.Project->ID;
  EXPECT_EQ(Run<api::GetProjectResult>("project.GetProject", get).Project->ID, made.Project->ID);
  api::GetProjectRequest missing;
  missing.ID = "pr_none";
  // The refusal has to reach the caller with its id and field intact, not wrapped or replaced by
  // the handler.
  EXPECT_TRUE(Refused([&] { Run<api::GetProjectResult>("project.GetProject", missing); },
                      fail::ProjectNoProject("pr_none", "id")))
      << "an operation's refusal passes unchanged";
}

// Everything the later checks read is created first, while the host still counts as signed out;
// after the flip these same calls would be refused.
TEST_F(OpsTest, ASignedInHostRefusesEveryWriteAndAnswersEveryRead) {
  const api::Project p = MakeProject("Orchard");
  const api::Subject s = MakeSubject(p.ID);
  api::CreateSkillRequest sk;
  sk.WriteMeta = CommandMeta(Command());
  sk.Name = "n";
  sk.Content = "c";
  const std::string skill = svc_->CreateSkill(sk).Skill->ID;
  Place("se_1", s.ID);
  api::SessionOp op;
  op.ID = "op_1";
  op.SessionID = "se_2";
  op.SubjectID = s.ID;
  op.CreatedAt = "2027-01-15T08:00:00.000Z";
  op.ExpiresAt = "2027-01-16T08:00:00.000Z";
  // Recorded for a session that is never placed, so the op does not add to the metas counted
  // below.
  svc_->RecordOp(op, std::string(64, 'f'));

  // From here on the service sees a signed-in host. The fixture's helpers go through the same
  // write path, which is why some of them serve as cases below.
  local_ = false;
  const fail::Error refused = fail::ProjectWriteWhileSignedIn();
  EXPECT_EQ(refused.Message(),
            "this host is signed in: its Projects are the server's, and the ones kept signed out "
            "take no change here");
  // Each case is otherwise a plausible write on existing records, so that the sign-in is what
  // refuses it.
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"CreateProject",
       [&] {
         api::CreateProjectRequest r;
         r.WriteMeta = CommandMeta(Command());
         r.Name = "Pear";
         svc_->CreateProject(r);
       }},
      {"UpdateProject",
       [&] {
         api::UpdateProjectRequest r;
         r.WriteMeta = CommandMeta(Command());
         r.ID = p.ID;
         r.Name = "Pear";
         svc_->UpdateProject(r);
       }},
      {"DeleteProject",
       [&] {
         api::DeleteProjectRequest r;
         r.CommandID = Command();
         r.ID = p.ID;
         svc_->DeleteProject(r);
       }},
      {"BindProjectRepo",
       [&] {
         api::BindProjectRepoRequest r;
         r.WriteMeta = CommandMeta(Command());
         r.ID = p.ID;
         r.Repo = "wren/site";
         svc_->BindProjectRepo(r);
       }},
      {"UnbindProjectRepo",
       [&] {
         api::UnbindProjectRepoRequest r;
         r.WriteMeta = CommandMeta(Command());
         r.ID = p.ID;
         r.Repo = "wren/site";
         svc_->UnbindProjectRepo(r);
       }},
      {"CreateSubject", [&] { MakeSubject(p.ID); }},
      {"UpdateSubject", [&] { SetSubjectState(s.ID, api::SubjectState::CLOSED); }},
      {"TransferSubject",
       [&] {
         api::TransferSubjectRequest r;
         r.WriteMeta = CommandMeta(Command());
         r.ID = s.ID;
         r.To = "local";
         svc_->TransferSubject(r);
       }},
      {"CreateSkill",
       [&] {
         // The request from the setup is used again with a new command id, so it is a new write
         // and not a repeat of the first one.
         sk.WriteMeta = CommandMeta(Command());
         svc_->CreateSkill(sk);
       }},
      {"UpdateSkill",
       [&] {
         api::UpdateSkillRequest r;
         r.WriteMeta = CommandMeta(Command());
         r.ID = skill;
         r.Name = "m";
         svc_->UpdateSkill(r);
       }},
      {"DeleteSkill",
       [&] {
         api::DeleteSkillRequest r;
         r.CommandID = Command();
         r.ID = skill;
         svc_->DeleteSkill(r);
       }},
      {"PlaceSession", [&] { Place("se_3", s.ID); }},
      {"RecordOp",
       [&] {
         // A new op id and session keep the refusal from being about a clash with op_1.
         op.ID = "op_2";
         op.SessionID = "se_4";
         svc_->RecordOp(op, std::string(64, 'f'));
       }},
      {"DropSession", [&] { svc_->DropSession("se_1"); }},
  };
  for (const auto& [name, write] : writes) EXPECT_TRUE(Refused(write, refused)) << name;
  // The field checks before the write path still come first.
  api::CreateProjectRequest bad;
  // The blank name is reported although the host is signed in, so a request with both problems
  // gets the field's refusal.
  bad.WriteMeta = CommandMeta(Command());
  bad.Name = " ";
  EXPECT_TRUE(
      Refused([&] { svc_->CreateProject(bad); }, fail::CommonTrimmedLengthOutOfRange("name", 100)));

  // Nothing changed, and every read still answers from the tables kept here.
  api::GetProjectRequest gp;
  gp.ID = p.ID;
  // Creation gives version 1, so the refused update and repo changes left no trace. The count
  // below shows that Pear was not added and Orchard not deleted.
  EXPECT_EQ(svc_->GetProject(gp).Project->Version, "1");
  EXPECT_EQ(svc_->ListProjects({}).GetItems().size(), 1u);
  api::ListSubjectsRequest ls;
  ls.Project = p.ID;
  EXPECT_EQ(svc_->ListSubjects(ls).GetItems().size(), 1u);
  api::GetSubjectRequest gs;
  gs.ID = s.ID;
  // Still the first version, so neither closing nor transferring the subject took effect.
  EXPECT_EQ(svc_->GetSubject(gs).Subject->Version, "1");
  EXPECT_EQ(svc_->ListSkills({}).GetItems().size(), 1u);
  api::GetSkillRequest gk;
  gk.ID = skill;
  // The name is still the one it was created with, not the "m" of the refused update, and being
  // found at all shows that the delete did nothing.
  EXPECT_EQ(svc_->GetSkill(gk).Skill->Name, "n");
  api::ListSkillUsesRequest lu;
  lu.ID = skill;
  EXPECT_TRUE(svc_->ListSkillUses(lu).GetAgents().empty());
  api::ListSubjectSessionsRequest lss;
  lss.ID = s.ID;
  // One session: se_3 was not placed, and se_1 was not dropped.
  EXPECT_EQ(svc_->ListSubjectSessions(lss).GetItems().size(), 1u);
  api::GetSessionMetaRequest gm;
  gm.ID = "se_1";
  EXPECT_EQ(svc_->GetSessionMeta(gm).Meta->Session, "se_1");
  EXPECT_EQ(svc_->ListSessionMeta({}).GetItems().size(), 1u);
  EXPECT_TRUE(svc_->LocalOp("op_1").Found);
  EXPECT_EQ(svc_->PersonalCounts(), (std::pair<int64_t, int64_t>{1, 1}));
  // Answers the project of the subject, so asking where a session can be placed is a read, even
  // though the placing itself is refused.
  EXPECT_EQ(svc_->Placeable(s.ID), p.ID);
  // The session module's own moves of an op check no sign-in.
  EXPECT_EQ(svc_->OpenOps().size(), 1u);
  // Only op_1 is open, as op_2 was refused. It can still move to RUNNING, so work begun while
  // signed out is not stuck after signing in.
  EXPECT_TRUE(svc_->MoveOp("op_1", api::SessionOpState::RUNNING, ""));
  // Renaming an agent is not held back by the sign-in either, and it reaches the metas already
  // kept: se_1 was placed under builder and now reads maker.
  svc_->RenameAgent("builder", "maker");
  EXPECT_EQ(svc_->GetSessionMeta(gm).Meta->Agent, "maker");
}

}  // namespace
}  // namespace quav::project::service
