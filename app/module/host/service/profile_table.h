// The sessions' profile table written through the host's settings.
#pragma once

#include <string>

#include "app/port/host.h"

namespace quav::host::service {

class Service;

class ProfileTable final : public port::ProfileTableWrites {
 public:
  // The service must outlive the writes.
  explicit ProfileTable(Service& svc) : svc_(svc) {}

  void SetProfileTable(const std::string& command_id, const std::string& text,
                       const std::string& revision) override;

 private:
  Service& svc_;
};

}  // namespace quav::host::service
