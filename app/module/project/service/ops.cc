// The local operation table: the account's project and sessions operations that this device
// answers itself while no one is signed in, each entry the service's operation behind a check
// of the request's record type.
#include <memory>
#include <string>

#include "app/module/project/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/project.h"
#include "server/api/model/record.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"

namespace quav::project::service {

namespace {

// The entry of one operation for its pair of request and result records. A request of another
// record type is an internal fault of the caller: refused, never run.
template <class Req, class Res>
Handler typed(Service* s, Res (Service::*op)(const Req&)) {
  return [s, op](const api::model::RecordDesc& type, const void* request) -> std::shared_ptr<void> {
    if (&type != &Req::kDescription || request == nullptr) throw fail::ProjectWrongRequestType();
    return std::make_shared<Res>((s->*op)(*static_cast<const Req*>(request)));
  };
}

}  // namespace

OpTable Service::Ops() {
  return {
      {"project.ListSkills", typed(this, &Service::ListSkills)},
      {"project.GetSkill", typed(this, &Service::GetSkill)},
      {"project.CreateSkill", typed(this, &Service::CreateSkill)},
      {"project.UpdateSkill", typed(this, &Service::UpdateSkill)},
      {"project.DeleteSkill", typed(this, &Service::DeleteSkill)},
      {"project.ListSkillUses", typed(this, &Service::ListSkillUses)},
      {"project.ListProjects", typed(this, &Service::ListProjects)},
      {"project.GetProject", typed(this, &Service::GetProject)},
      {"project.CreateProject", typed(this, &Service::CreateProject)},
      {"project.UpdateProject", typed(this, &Service::UpdateProject)},
      {"project.DeleteProject", typed(this, &Service::DeleteProject)},
      {"project.BindProjectRepo", typed(this, &Service::BindProjectRepo)},
      {"project.UnbindProjectRepo", typed(this, &Service::UnbindProjectRepo)},
      {"project.ListSubjects", typed(this, &Service::ListSubjects)},
      {"project.GetSubject", typed(this, &Service::GetSubject)},
      {"project.CreateSubject", typed(this, &Service::CreateSubject)},
      {"project.UpdateSubject", typed(this, &Service::UpdateSubject)},
      {"project.DeleteSubject", typed(this, &Service::DeleteSubject)},
      {"project.AddSubjectParticipants", typed(this, &Service::AddSubjectParticipants)},
      {"project.RemoveSubjectParticipant", typed(this, &Service::RemoveSubjectParticipant)},
      {"project.LeaveSubject", typed(this, &Service::LeaveSubject)},
      {"project.TransferSubject", typed(this, &Service::TransferSubject)},
      {"sessions.ListSubjectSessions", typed(this, &Service::ListSubjectSessions)},
      {"sessions.GetSessionMeta", typed(this, &Service::GetSessionMeta)},
      {"sessions.ListSessionMeta", typed(this, &Service::ListSessionMeta)},
  };
}

}  // namespace quav::project::service
