/*
 * Forwards calls arriving through two ports to the one Service it refers to, turning the results
 * of the two op calls into the port's own types and keeping no state of its own.
 */
#include "app/module/project/service/personal_faces.h"

#include <utility>

#include "app/module/project/service/service.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"

namespace quav::project::service {

port::LocalOpLooked PersonalFaces::LocalOp(const std::string& op_id) {
  Looked got = svc_.LocalOp(op_id);
  // The local result is moved from, which spares copying it. An id the service does not know
  // passes through as its empty answer.
  return {.op = std::move(got.Op), .fingerprint = std::move(got.Fingerprint), .found = got.Found};
}

port::LocalOpRecorded PersonalFaces::RecordOp(const api::SessionOp& op,
                                              const std::string& fingerprint) {
  Recorded got = svc_.RecordOp(op, fingerprint);
  // What the service calls Replayed, the port calls already.
  return {.op = std::move(got.Op), .already = got.Replayed};
}

std::string PersonalFaces::Placeable(const std::string& subject_id) {
  return svc_.Placeable(subject_id);
}

api::GetProjectResult PersonalFaces::GetProject(const api::GetProjectRequest& req) {
  return svc_.GetProject(req);
}

std::pair<int64_t, int64_t> PersonalFaces::PersonalCounts() { return svc_.PersonalCounts(); }

int64_t PersonalFaces::PersonalSkillCount() { return svc_.PersonalSkillCount(); }

api::ImportPersonalWorkRequest PersonalFaces::PersonalWork() { return svc_.PersonalWork(); }

}  // namespace quav::project::service
