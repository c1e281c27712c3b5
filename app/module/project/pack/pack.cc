/*
 * Turns stored records into API records field by field, moving texts out of the records it may
 * consume and copying from those it only borrows. Both project forms go through one filler, so a
 * listing's row and a single answer have the same shape. Nothing is looked up: the local owner
 * stands wherever a person is named, and the manage, operate and edit flags are set true. States,
 * and the work status, are cast by number, so the stored numbers have to stay equal to the API's.
 */
#include "app/module/project/pack/pack.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "base/stamp.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"

namespace quav::project::pack {

namespace {

using hostcontract::Version;

// The wire's stamp (hostcontract::Timestamp's text) through a writer of this thread, which keeps
// the date of the day it last wrote: a listing's rows mostly fall on few days.
std::string Timestamp(base::Time t) {
  // One writer for each thread, so the date it keeps is not shared and needs no lock.
  thread_local base::MilliStamps stamps;
  return stamps(t);
}

std::optional<std::string> stampOrNil(const std::optional<base::Time>& t) {
  if (!t) return std::nullopt;
  return Timestamp(*t);
}

// For fields where an empty stored text means none. A field that must tell an empty text from a
// missing one cannot go through here.
std::optional<std::string> textOrNil(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

void fillPersonal(api::Project& out, model::Personal&& p) {
  out.ID = std::move(p.ID);
  out.Name = std::move(p.Name);
  out.Description = std::move(p.Description);
  out.Owner = kLocal;
  out.State = static_cast<api::ProjectState>(p.State);
  std::vector<std::shared_ptr<api::ProjectRepo>> repos;
  repos.reserve(p.Repos.size());
  // Only the texts inside each repo are moved, not the vector, so p.Repos keeps its length and its
  // room; whoever reuses p has to fill it again first.
  for (model::Repo& r : p.Repos) {
    auto repo = std::make_shared<api::ProjectRepo>();
    repo->Owner = std::move(r.Owner);
    repo->Name = std::move(r.Name);
    repo->AddedBy = std::move(r.AddedBy);
    repo->AddedAt = Timestamp(r.AddedAt);
    repos.push_back(std::move(repo));
  }
  // Set even when the project has no repositories: the answer then holds an empty list, not a
  // missing field.
  out.Repos = std::move(repos);
  out.CanManage = true;
  out.Version = Version(p.Version);
  out.CreatedBy = kLocal;
  out.CreatedAt = Timestamp(p.CreatedAt);
  out.UpdatedAt = Timestamp(p.UpdatedAt);
  out.ArchivedAt = stampOrNil(p.ArchivedAt);
}

}  // namespace

api::Project Personal(model::Personal p) {
  api::Project out;
  fillPersonal(out, std::move(p));
  return out;
}

std::shared_ptr<api::Project> SharedPersonal(model::Personal&& p) {
  auto out = std::make_shared<api::Project>();
  fillPersonal(*out, std::move(p));
  return out;
}

api::Subject Subject(model::Subject s) {
  api::Subject out;
  out.ID = std::move(s.ID);
  out.Project = std::move(s.ProjectID);
  out.Title = std::move(s.Title);
  out.Description = std::move(s.Description);
  out.State = static_cast<api::SubjectState>(s.State);
  out.Manager = kLocal;
  // The owner counts as joined when the subject was created, and as added by itself. The
  // participant count below is fixed at 1 to match this list.
  auto owner = std::make_shared<api::SubjectParticipant>();
  owner->Member = kLocal;
  owner->JoinedAt = Timestamp(s.CreatedAt);
  owner->AddedBy = kLocal;
  out.Participants = std::vector<std::shared_ptr<api::SubjectParticipant>>{std::move(owner)};
  out.ParticipantCount = 1;
  out.CanManage = true;
  out.Version = Version(s.Version);
  out.CreatedBy = kLocal;
  out.CreatedAt = Timestamp(s.CreatedAt);
  out.UpdatedAt = Timestamp(s.UpdatedAt);
  out.ClosedAt = stampOrNil(s.ClosedAt);
  out.ArchivedAt = stampOrNil(s.ArchivedAt);
  return out;
}

api::SessionMeta SessionMeta(model::SessionMeta m) {
  api::SessionMeta out;
  out.Session = std::move(m.SessionID);
  out.Device = std::move(m.DeviceID);
  out.Owner = kLocal;
  out.Agent = std::move(m.AgentName);
  out.AssignedBy = kLocal;
  out.Project = std::move(m.ProjectID);
  out.Subject = std::move(m.SubjectID);
  out.WorkStatus = static_cast<api::WorkStatus>(m.WorkStatus);
  out.Labels = std::move(m.Labels);
  out.Version = Version(m.Version);
  out.CreatedAt = Timestamp(m.CreatedAt);
  out.UpdatedAt = Timestamp(m.UpdatedAt);
  out.CanOperate = true;
  out.CanEdit = true;
  return out;
}

api::SessionOp SessionOp(std::string_view device_id, const model::SessionOp& op) {
  api::SessionOp out;
  out.ID = op.ID;
  out.SessionID = op.SessionID;
  out.Seq = 1;
  out.Kind = api::SessionOpKind::CREATE;
  // A stored 0 reads as accepted, so it gives 1, while a failed op's 5 stays 5. The same number is
  // sent as the version, which therefore changes whenever the state does.
  const int64_t state = op.State == 0 ? model::kOpAccepted : op.State;
  out.State = static_cast<api::SessionOpState>(state);
  out.Version = state;
  out.Requester = kLocal;
  out.Owner = kLocal;
  out.Device = std::string(device_id);
  out.Agent = op.AgentName;
  out.SubjectID = op.SubjectID;
  out.ProjectID = op.ProjectID;
  out.CreatedAt = Timestamp(op.CreatedAt);
  out.ExpiresAt = Timestamp(op.ExpiresAt);
  // An op that has not moved holds the zero time, which must not reach the wire; its creation time
  // stands in for it.
  out.UpdatedAt = Timestamp(op.UpdatedAt == base::Time{} ? op.CreatedAt : op.UpdatedAt);
  out.Reason = textOrNil(op.Reason);
  out.ForkOf = textOrNil(op.ForkOf);
  out.Workdir = textOrNil(op.Workdir);
  out.Repo = textOrNil(op.Repo);
  // Copied as the optional it is, not through textOrNil, so a title that is given but empty stays
  // different from no title.
  out.Title = op.Title;
  // Base and carry count only with a worktree: with the flag off they are left out, whatever the
  // row holds. A carry that is off is left unset, not sent as false.
  if (op.Worktree) {
    out.Worktree = true;
    out.WorktreeBase = textOrNil(op.WorktreeBase);
    if (op.WorktreeCarry) out.WorktreeCarry = true;
  }
  return out;
}

api::Skill Skill(const model::Skill& s) {
  api::Skill out;
  out.ID = s.ID;
  out.Name = s.Name;
  out.Description = s.Description;
  out.Content = s.Content;
  // A skill of the account has neither project nor subject; both ids are then sent as empty texts,
  // not left out.
  out.ProjectID = s.Project;
  out.SubjectID = s.Subject;
  out.CanManage = true;
  out.Version = std::to_string(s.Version);
  out.CreatedAt = Timestamp(s.CreatedAt);
  out.UpdatedAt = Timestamp(s.UpdatedAt);
  return out;
}

}  // namespace quav::project::pack
