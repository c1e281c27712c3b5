// The personal owner's work kept on this device while nobody is signed in, as the modules that
// serve it signed out and hand it over to the account see it. Each call throws its refusal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace quav::api {
struct GetProjectRequest;
struct GetProjectResult;
struct ImportPersonalWorkRequest;
struct SessionOp;
}  // namespace quav::api

namespace quav::port {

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
