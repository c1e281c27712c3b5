// This host's own sessions as the copy routes of the records read them, and their usage turns as
// a usage report reads them, the service found at each call: a host builds the readers before
// the session module.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "app/port/session.h"

namespace quav::session::service {

class Service;

class OwnSessions final : public port::OwnSessions, public port::LocalTurns {
 public:
  // The service as it stands at each call, null before it exists: no session is the host's then
  // and every page is empty.
  explicit OwnSessions(std::function<std::shared_ptr<Service>()> find) : find_(std::move(find)) {}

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
  std::function<std::shared_ptr<Service>()> find_;
};

}  // namespace quav::session::service
