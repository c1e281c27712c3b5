// The faces the project module gives (app/module/project). LocalOps (service::Service) is taken
// by the session module, for the session ops kept for sessions made while signed out;
// PersonalOps (service::PersonalFaces) by the records module's session ops, which answer signed
// out from the personal owner's work kept on this device, and PersonalHandover (the same) by the
// link module, which hands that work over to the account. Each call of the personal faces throws
// its refusal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quav::api {
enum class SessionOpState : int64_t;
struct GetProjectRequest;
struct GetProjectResult;
struct ImportPersonalWorkRequest;
struct SessionMeta;
struct SessionOp;
}  // namespace quav::api

namespace quav::port {

// ---- the session module's ----

// The session ops that the project module keeps for sessions made while signed out.
class LocalOps {
 public:
  virtual ~LocalOps() = default;
  virtual void DropSession(std::string_view session_id) = 0;
  // Moves an op whose state is below SUCCEEDED; whether a row changed.
  virtual bool MoveOp(std::string_view op_id, api::SessionOpState state,
                      std::string_view reason) = 0;
  // The ops below SUCCEEDED, by creation time and op id.
  virtual std::vector<api::SessionOp> OpenOps() = 0;
  // Files the session's meta; refused when the project store cannot take it.
  virtual void PlaceSession(const api::SessionMeta& meta) = 0;
  // Carries an Agent's new name into the metas and the open ops that name the old one; throws
  // when it cannot, and the rename then stays pending.
  virtual void RenameAgent(const std::string& old_name, const std::string& new_name) = 0;
};

// ---- the records' and the link's: the personal owner's work ----

// A personal op looked up by its id, with the fingerprint of the request it was recorded for.
struct LocalOpLooked {
  std::shared_ptr<api::SessionOp> op;  // null when not found
  std::string fingerprint;
  bool found = false;
};
// A personal op as recorded; already when one was recorded under its id before.
struct LocalOpRecorded {
  std::shared_ptr<api::SessionOp> op;
  bool already = false;
};

// The personal owner's ops and what checking one needs. Its presence gives the session ops their
// signed-out answers.
class PersonalOps {
 public:
  virtual ~PersonalOps() = default;
  // The op recorded under the id; not found is no failure.
  virtual LocalOpLooked LocalOp(const std::string& op_id) = 0;
  // Records a checked create op under its request's fingerprint, or gives back the one recorded
  // under its id with that fingerprint; refused while signed in, for a subject that takes no
  // new session, and for the id recorded with another fingerprint.
  virtual LocalOpRecorded RecordOp(const api::SessionOp& op, const std::string& fingerprint) = 0;
  // The project of a subject that may take a new session.
  virtual std::string Placeable(const std::string& subject_id) = 0;
  virtual api::GetProjectResult GetProject(const api::GetProjectRequest& req) = 0;
};

// The personal work as the hand-over to the account counts and reads it.
class PersonalHandover {
 public:
  virtual ~PersonalHandover() = default;
  // The numbers of personal projects and of subjects.
  virtual std::pair<int64_t, int64_t> PersonalCounts() = 0;
  virtual int64_t PersonalSkillCount() = 0;
  // Every personal project, subject, session meta and skill, in one read.
  virtual api::ImportPersonalWorkRequest PersonalWork() = 0;
};

}  // namespace quav::port
