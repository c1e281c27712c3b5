// The service's personal work as the modules that serve it signed out (its ops) and hand it over
// (its counts and its one read) see it.
#pragma once

#include "app/port/project.h"

namespace quav::project::service {

class Service;

class PersonalFaces final : public port::PersonalOps, public port::PersonalHandover {
 public:
  // The service outlives it.
  explicit PersonalFaces(Service& service) : svc_(service) {}

  port::LocalOpLooked LocalOp(const std::string& op_id) override;
  port::LocalOpRecorded RecordOp(const api::SessionOp& op, const std::string& fingerprint) override;
  std::string Placeable(const std::string& subject_id) override;
  api::GetProjectResult GetProject(const api::GetProjectRequest& req) override;

  std::pair<int64_t, int64_t> PersonalCounts() override;
  int64_t PersonalSkillCount() override;
  api::ImportPersonalWorkRequest PersonalWork() override;

 private:
  Service& svc_;
};

}  // namespace quav::project::service
