// The session service as the host's own answers read it: its counts, the hand-off ask, the
// statuses for the event stream, the holds of a stream's holders, and the "harness outages"
// startup check, run again at each change of the statuses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/port/session.h"
#include "app/port/startup_checks.h"

namespace quav::api {
struct DeviceCheck;
}  // namespace quav::api

namespace quav::session::service {

class Service;

class HostFaces final : public port::HostSessions, public port::StartupChecks {
 public:
  // The service must outlive this.
  explicit HostFaces(Service& service) : svc_(service) {}

  int64_t Busy() override;
  int64_t LiveRuntimes() override;
  std::shared_ptr<const base::Signal> Changed() override;
  api::WaitSessionsResult WaitSessions(const base::Context& ctx,
                                       const api::WaitSessionsRequest& req) override;
  std::function<void()> HoldSessions(const api::SessionHolder& holder) override;
  // This face itself.
  port::StartupChecks* Outages() override { return this; }
  std::string AskHandoff(const base::Context& ctx, const std::string& command_id,
                         const std::string& session, const std::string& subject,
                         int64_t prompt_wait_ms, int64_t answer_wait_ms) override;
  // The "harness outages" check, run again at each change of the statuses.
  std::vector<api::DeviceCheck> RunChecks(const base::Context& ctx) override;
  std::shared_ptr<const base::Signal> ChecksAgain() override;

 private:
  Service& svc_;
};

}  // namespace quav::session::service
