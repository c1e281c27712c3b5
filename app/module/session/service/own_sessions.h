// This host's own sessions as the copy routes of the records read them, and their usage turns as
// a usage report reads them, over the session service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/port/session.h"

namespace quav::session::service {

class Service;

class OwnSessions final : public port::OwnSessions, public port::LocalTurns {
 public:
  // The service must outlive the reader.
  explicit OwnSessions(Service& svc) : svc_(svc) {}

  bool Owns(const std::string& session_id) override;
  std::optional<std::string> ProjectOf(const std::string& session_id) override;
  port::OwnPage<api::Message> MessagesAfter(const std::string& session_id, int64_t after,
                                            int limit) override;
  port::OwnPage<api::Turn> TurnsAfter(const std::string& session_id, int64_t after,
                                      int limit) override;
  port::OwnPage<api::HeldRequest> RequestsAfter(const std::string& session_id, int64_t after,
                                                int limit) override;
  std::vector<std::shared_ptr<api::UsageTurn>> UsageTurns(base::Time since) override;

 private:
  Service& svc_;
};

}  // namespace quav::session::service
