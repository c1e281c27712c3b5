// The account link as the host's own answers use it: its sign-in and link changes, the report of
// the startup checks, the release serials with the update reports, and the signed-in account (also
// as the sessions name the person who writes through the API).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/port/link_events.h"
#include "app/port/signed_account.h"

namespace quav::link::service {

class Service;

class HostFaces final : public port::LoginEvents,
                        public port::ChecksLink,
                        public port::UpdateLink,
                        public port::SignedNames,
                        public port::SignedAccount {
 public:
  // The service outlives it.
  explicit HostFaces(Service& service) : service_(service) {}

  std::shared_ptr<const base::Signal> LinkChanged() override;
  std::shared_ptr<const base::Signal> LoginChanged() override;
  void ReportDeviceChecks(const base::Context& ctx,
                          const std::vector<std::shared_ptr<api::DeviceCheck>>& checks) override;
  std::shared_ptr<const base::Signal> ReleaseChanged() override;
  int64_t ReleaseSerial() override;
  void ReportUpdate(const base::Context& ctx, const api::ReportUpdateRequest& req) override;

  std::pair<std::string, std::string> Signed() override;
  std::string SignedInAccount() override;

 private:
  Service& service_;
};

}  // namespace quav::link::service
