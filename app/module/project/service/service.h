// The project service: the personal projects, subjects, skills, session placements and
// signed-out create operations that this device keeps for its owner while no one is signed in,
// answered as the account's project and sessions operations would answer them.
//
// The service keeps no state of its own and holds no lock: everything lives in the owner's
// store, reads run as read transactions on its reader pool and every write as one transaction
// on its single writer. So the records module's requests, the session module's passes and the
// account link's hand-over may call it at once, each call seeing a consistent store.
//
// Every write of a personal record goes through one receipted path (`written`): refused
// while the host is signed in (Options::Local answers false), idempotent by command id under the
// store module "project" with the operation's name and the request as the receipt's payload, its
// times one clock reading truncated to the millisecond. The session module's calls (MoveOp,
// OpenOps, RenameAgent) and the reads check no sign-in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/project/model/model.h"
#include "app/module/project/service/from_agents.h"
#include "app/port/agent.h"
#include "app/port/project.h"
#include "base/clock.h"
#include "base/time.h"

namespace quav::api {
struct AddSubjectParticipantsRequest;
struct AddSubjectParticipantsResult;
struct BindProjectRepoRequest;
struct BindProjectRepoResult;
struct CreateProjectRequest;
struct CreateProjectResult;
struct CreateSkillRequest;
struct CreateSubjectRequest;
struct CreateSubjectResult;
struct DeleteProjectRequest;
struct DeleteProjectResult;
struct DeleteSkillRequest;
struct DeleteSkillResult;
struct DeleteSubjectRequest;
struct DeleteSubjectResult;
struct GetProjectRequest;
struct GetProjectResult;
struct GetSessionMetaRequest;
struct GetSessionMetaResult;
struct GetSkillRequest;
struct GetSubjectRequest;
struct GetSubjectResult;
struct ImportPersonalWorkRequest;
struct LeaveSubjectRequest;
struct LeaveSubjectResult;
struct ListProjectsRequest;
struct ListProjectsResult;
struct ListSessionMetaRequest;
struct ListSessionMetaResult;
struct ListSkillUsesRequest;
struct ListSkillUsesResult;
struct ListSkillsRequest;
struct ListSkillsResult;
struct ListSubjectSessionsRequest;
struct ListSubjectSessionsResult;
struct ListSubjectsRequest;
struct ListSubjectsResult;
struct RemoveSubjectParticipantRequest;
struct RemoveSubjectParticipantResult;
struct SessionMeta;
struct SessionOp;
struct SkillResult;
struct SubjectSession;
struct TransferSubjectRequest;
struct TransferSubjectResult;
struct UnbindProjectRepoRequest;
struct UnbindProjectRepoResult;
struct UpdateProjectRequest;
struct UpdateProjectResult;
struct UpdateSkillRequest;
struct UpdateSubjectRequest;
struct UpdateSubjectResult;
enum class SessionOpState : int64_t;
namespace model {
struct RecordDesc;
}
}  // namespace quav::api

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::workboard {
class Board;
}  // namespace quav::workboard

namespace quav::project::service {

// The store module name of the project receipts.
inline constexpr char kReceipts[] = "project";

// Limits of the records' texts, in characters (code points).
inline constexpr size_t kNameMax = 100;
inline constexpr size_t kTitleMax = 200;
inline constexpr size_t kDescriptionMax = 2000;
// Listings take 1 to kLimitMax items, kLimitDefault when no limit is given.
inline constexpr int32_t kLimitMax = 500;
inline constexpr int32_t kLimitDefault = 50;
inline constexpr int64_t kReposMaxDefault = 20;
inline constexpr int64_t kSkillContentMaxDefault = 20000;

// What the host gives the service. Zero or absent fields take the defaults said.
struct Options {
  base::TimeSource* Now = nullptr;  // the system clock
  // Whether the host runs the signed-out "local" owner. Required: a service without it refuses
  // to be made, so that no host it cannot tell about writes these tables.
  std::function<bool()> Local;
  int64_t ReposMax = 0;                // 0 or less: kReposMaxDefault where it is used
  int64_t SkillContentMax = 0;         // 0 or less: kSkillContentMaxDefault
  workboard::Board* Board = nullptr;   // none: listings carry no shown part
  const FromAgents* Agents = nullptr;  // none: no skill counts as selected
};

// One entry of the local operation table: takes the bound request, a record of type `type`, and
// answers a new result record of the entry's result type, or throws the operation's refusal. A
// request of another type than the entry's is refused project.project_request_wrong_type.
using Handler =
    std::function<std::shared_ptr<void>(const api::model::RecordDesc& type, const void* request)>;
// By the operation's full name, "service.Name" as in the route table.
using OpTable = std::map<std::string, Handler>;

// A create op recorded, or found already recorded under its id with the same fingerprint.
struct Recorded {
  std::shared_ptr<api::SessionOp> Op;
  bool Replayed = false;
};

// A local op looked up by its id.
struct Looked {
  std::shared_ptr<api::SessionOp> Op;  // null when not found
  std::string Fingerprint;
  bool Found = false;
};

// The description check shared by projects, subjects and skills: more than kDescriptionMax
// characters (code points; a byte that is not UTF-8 counts as one) is refused
// project.description_must_at_most_characters_2. None passes.
void CheckDesc(const std::optional<std::string>& description);

class Service final : public port::LocalOps {
 public:
  // Throws when the options carry no Local test. A SkillContentMax of 0 or less becomes the
  // default; the device id is the store's.
  static std::unique_ptr<Service> New(store::Store* st, Options opt);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- personal projects (personal.cc) ----
  api::ListProjectsResult ListProjects(const api::ListProjectsRequest& req);
  api::GetProjectResult GetProject(const api::GetProjectRequest& req);
  api::CreateProjectResult CreateProject(const api::CreateProjectRequest& req);
  api::UpdateProjectResult UpdateProject(const api::UpdateProjectRequest& req);
  api::DeleteProjectResult DeleteProject(const api::DeleteProjectRequest& req);
  api::BindProjectRepoResult BindProjectRepo(const api::BindProjectRepoRequest& req);
  api::UnbindProjectRepoResult UnbindProjectRepo(const api::UnbindProjectRepoRequest& req);

  // ---- subjects (subjects.cc) ----
  api::ListSubjectsResult ListSubjects(const api::ListSubjectsRequest& req);
  api::GetSubjectResult GetSubject(const api::GetSubjectRequest& req);
  api::CreateSubjectResult CreateSubject(const api::CreateSubjectRequest& req);
  api::UpdateSubjectResult UpdateSubject(const api::UpdateSubjectRequest& req);
  api::TransferSubjectResult TransferSubject(const api::TransferSubjectRequest& req);
  // The account server's alone: each always refuses, after its checks.
  api::AddSubjectParticipantsResult AddSubjectParticipants(
      const api::AddSubjectParticipantsRequest& req);
  api::RemoveSubjectParticipantResult RemoveSubjectParticipant(
      const api::RemoveSubjectParticipantRequest& req);
  api::LeaveSubjectResult LeaveSubject(const api::LeaveSubjectRequest& req);
  api::DeleteSubjectResult DeleteSubject(const api::DeleteSubjectRequest& req);

  // ---- skills (skills.cc) ----
  api::ListSkillsResult ListSkills(const api::ListSkillsRequest& req);
  api::SkillResult GetSkill(const api::GetSkillRequest& req);
  api::SkillResult CreateSkill(const api::CreateSkillRequest& req);
  api::SkillResult UpdateSkill(const api::UpdateSkillRequest& req);
  api::DeleteSkillResult DeleteSkill(const api::DeleteSkillRequest& req);
  api::ListSkillUsesResult ListSkillUses(const api::ListSkillUsesRequest& req);

  // ---- session placement and signed-out create operations (placement.cc) ----
  // Places the session (its session, agent, subject and created_at read) in its subject, once
  // for life: a session placed already is answered as placed. Refused while signed in.
  void PlaceSession(const api::SessionMeta& meta) override;
  // The subject's project id when something new may be made in the subject.
  std::string Placeable(const std::string& subject_id);
  // The op recorded under that id, packed, with its fingerprint; not found is no failure.
  Looked LocalOp(const std::string& op_id);
  // Records a create op the records module checked and built, under the SHA-256 fingerprint of
  // its request: the same id with the same fingerprint is answered as stored (replayed), with
  // another refused COMMAND_REUSED. Refused while signed in.
  Recorded RecordOp(const api::SessionOp& op, const std::string& fingerprint);
  std::vector<api::SessionOp> OpenOps() override;
  bool MoveOp(std::string_view op_id, api::SessionOpState state, std::string_view reason) override;
  // Drops the session's meta; refused while signed in. Its op, if any, stays.
  void DropSession(std::string_view session_id) override;
  api::GetSessionMetaResult GetSessionMeta(const api::GetSessionMetaRequest& req);
  api::ListSubjectSessionsResult ListSubjectSessions(const api::ListSubjectSessionsRequest& req);
  // Everything kept signed out, every state, for the hand-over to the account.
  api::ImportPersonalWorkRequest PersonalWork();
  // The number of projects and of subjects.
  std::pair<int64_t, int64_t> PersonalCounts();
  int64_t PersonalSkillCount();

  // ---- agent renames (agentrename.cc) ----
  // Carries a hosted agent's new name into every meta (version + 1) and every open op; nothing
  // for an empty old name or an unchanged one.
  void RenameAgent(const std::string& old_name, const std::string& new_name) override;

  // ---- the session board (board.cc) ----
  api::ListSessionMetaResult ListSessionMeta(const api::ListSessionMetaRequest& req);

  // ---- the local operation table (ops.cc) ----
  // The 25 operations answered here while signed out, made anew at each call.
  OpTable Ops();

  const std::string& DeviceID() const { return device_; }

 private:
  Service(store::Store* st, Options opt);

  // ---- the shared write path (service.cc) ----
  base::Time now();
  // The write's time: now, truncated to the millisecond.
  base::Time stamp();
  // Refuses while the host is signed in.
  void writable();
  // The receipted write of a result record R that `make` gives inside the write transaction, at
  // the write's time, once under the command id (hostcontract::Receipts::Written): the answer is
  // the stored record read back, its receipt marked replayed on a replay (internal.h). The
  // receipt's payload holds the operation's name and the request's JSON.
  template <class R, class F>
  R written(std::string_view op, const std::string& command_id, const std::string& request_json,
            F&& make);
  // The payload of a personal write, refused while the host is signed in.
  std::string personalPayload(std::string_view op, const std::string& request_json);
  // A fresh id: the prefix and 32 lowercase hex digits of random bytes.
  static std::string mint(std::string_view prefix);

  // ---- personal.cc ----
  model::Personal personal(const std::string& id, std::string_view field);
  model::Personal lockedPersonal(store::Tx& tx, const std::string& id,
                                 const std::optional<uint64_t>& expected);
  void unusedName(store::Tx& tx, const std::string& name, std::string_view own_id);

  // ---- subjects.cc ----
  model::Subject subject(const std::string& id);

  // ---- placement.cc ----
  void placeable(store::Tx& tx, const model::Subject& subject);
  // ListSubjectSessions without the work board's part.
  api::ListSubjectSessionsResult subjectSessions(const api::ListSubjectSessionsRequest& req);

  // ---- board.cc ----
  // Fills each item's shown part from the work board; nothing without one.
  void titled(std::vector<std::shared_ptr<api::SubjectSession>>& items);

  store::Store* const st_;
  Options opt_;
  const std::string device_;
};

}  // namespace quav::project::service
