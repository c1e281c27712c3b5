// The account link as the host's own answers use it: the sign-in and link changes of the event
// stream and the account it names, where the startup checks' results are reported, and the
// release serials the account server announces with where update reports go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/port/waits.h"

namespace quav::api {
struct DeviceCheck;
struct ReportUpdateRequest;
}  // namespace quav::api

namespace quav::port {

class LoginEvents {
 public:
  virtual ~LoginEvents() = default;
  virtual std::shared_ptr<const base::Signal> LinkChanged() = 0;
  virtual std::shared_ptr<const base::Signal> LoginChanged() = 0;
};

// The signed-in account as the event stream names it.
class SignedNames {
 public:
  virtual ~SignedNames() = default;
  // The account's id and user name, both empty unless the account status says signed in and
  // names both.
  virtual std::pair<std::string, std::string> Signed() = 0;
};

// Where the startup checks' results are reported.
class ChecksLink {
 public:
  virtual ~ChecksLink() = default;
  virtual std::shared_ptr<const base::Signal> LoginChanged() = 0;
  // Throws when the report does not reach the account server.
  virtual void ReportDeviceChecks(const base::Context& ctx,
                                  const std::vector<std::shared_ptr<api::DeviceCheck>>& checks) = 0;
};

// The account link as the update operations use it: the release serials the account server
// announces, and where update reports go.
class UpdateLink {
 public:
  virtual ~UpdateLink() = default;
  // Fires when another release serial is announced; a fresh one is taken after each firing.
  virtual std::shared_ptr<const base::Signal> ReleaseChanged() = 0;
  // The newest release serial announced; 0 before any.
  virtual int64_t ReleaseSerial() = 0;
  // Throws when the report does not reach the account server.
  virtual void ReportUpdate(const base::Context& ctx, const api::ReportUpdateRequest& req) = 0;
};

}  // namespace quav::port
