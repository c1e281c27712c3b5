// The secretary service as the host's event stream reads it, and as a plugin beside it reads
// where it runs.
#pragma once

#include <memory>

#include "app/port/secretary.h"

namespace quav::secretary::service {

class Service;

class HostFaces final : public port::SecretaryEvents, public port::SecretaryPlace {
 public:
  // The service outlives it.
  explicit HostFaces(Service& service) : service_(service) {}

  std::shared_ptr<const base::Signal> Changed() override;
  api::WaitSecretaryResult Wait(const base::Context& ctx,
                                const api::WaitSecretaryRequest& req) override;
  std::pair<bool, bool> Here() override;

 private:
  Service& service_;
};

}  // namespace quav::secretary::service
