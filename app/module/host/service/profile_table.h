// The sessions' profile table written through the host's settings, with the host service as it
// stands at each write: the host module is built after the modules that write the table.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/port/host.h"

namespace quav::host::service {

class Service;

class ProfileTable final : public port::ProfileTableWrites {
 public:
  // find gives the service, or null before it is built.
  explicit ProfileTable(std::function<std::shared_ptr<Service>()> find) : find_(std::move(find)) {}

  void SetProfileTable(const std::string& command_id, const std::string& text,
                       const std::string& revision) override;

 private:
  std::function<std::shared_ptr<Service>()> find_;
};

}  // namespace quav::host::service
