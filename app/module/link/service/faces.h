// The link as the other modules take it (app/port/link.h): the signed-in account with its one
// change and the device link's, and, for the host, the same account and changes with the reports
// it sends over the link. Signed, LoginChanged and LinkChanged answer both faces.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/port/link.h"

namespace quav::link::service {

class Service;

class Faces final : public port::SignedIn, public port::HostLink {
 public:
  // The service outlives it.
  explicit Faces(Service& service) : service_(service) {}

  port::Login CurrentLogin() override;
  std::optional<port::Login> LoginInForce() override;
  std::string SignedInAccount() override;
  std::pair<std::string, std::string> Signed() override;
  port::SignedInPerson Person() override;
  std::shared_ptr<const base::Signal> LoginChanged() override;
  std::shared_ptr<const base::Signal> LinkConnected() override;
  std::shared_ptr<const base::Signal> LinkChanged() override;

  void ReportDeviceChecks(const base::Context& ctx,
                          const std::vector<std::shared_ptr<api::DeviceCheck>>& checks) override;
  std::shared_ptr<const base::Signal> ReleaseChanged() override;
  int64_t ReleaseSerial() override;
  void ReportUpdate(const base::Context& ctx, const api::ReportUpdateRequest& req) override;

 private:
  Service& service_;
};

}  // namespace quav::link::service
