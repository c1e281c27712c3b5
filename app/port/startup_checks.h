// A device check the host runs as it starts, on behalf of the module that knows what to look at:
// its findings, and the signal of when they may have changed. Given by the session module (its
// harness outages, through port::HostSessions::Outages) and by the wiring's harness versions
// listing; taken by the host module.
#pragma once

#include <memory>
#include <vector>

#include "app/port/waits.h"

namespace quav::api {
struct DeviceCheck;
}  // namespace quav::api

namespace quav::port {

class StartupChecks {
 public:
  virtual ~StartupChecks() = default;
  // The check's findings as they stand; throws when it cannot tell.
  virtual std::vector<api::DeviceCheck> RunChecks(const base::Context& ctx) = 0;
  // The signal of the next time it should run again; null: it runs once.
  virtual std::shared_ptr<const base::Signal> ChecksAgain() = 0;
};

}  // namespace quav::port
