// The service's device link as the modules that serve its feed follow it.
#pragma once

#include "app/module/link/service/service.h"
#include "app/port/link.h"

namespace quav::link::service {

class DeviceLink final : public port::DeviceLink {
 public:
  // The service outlives it.
  explicit DeviceLink(Service& service) : svc_(service) {}
  void FollowLink(port::LinkFeed* feed) override { svc_.FollowLink(feed); }
  void RevokedHere() override { svc_.RevokedHere(); }

 private:
  Service& svc_;
};

}  // namespace quav::link::service
