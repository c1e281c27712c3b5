// The link as the host reads it, as a test sets it: the signed-in account and its changes are
// those of the login part, a FakeSignedIn; with none, no one is signed in and no change of the
// login or the device link is ever told. The reports are taken: each startup-check report's size,
// failing while failChecks is set; the release serial the test announces; and the update reports
// tried, each refused as the test says.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/port/link.h"
#include "app/port/testing/signed_in.h"
#include "base/queue.h"
#include "base/signal.h"

namespace quav::port::testing {

class FakeHostLink final : public port::HostLink {
 public:
  FakeHostLink() = default;
  // Signed in and out as the login part says.
  explicit FakeHostLink(std::shared_ptr<FakeSignedIn> l) : login(std::move(l)) {}

  std::pair<std::string, std::string> Signed() override;
  std::shared_ptr<const base::Signal> LoginChanged() override;
  std::shared_ptr<const base::Signal> LinkChanged() override;
  void ReportDeviceChecks(const base::Context& ctx,
                          const std::vector<std::shared_ptr<api::DeviceCheck>>& checks) override;
  std::shared_ptr<const base::Signal> ReleaseChanged() override;
  int64_t ReleaseSerial() override;
  void ReportUpdate(const base::Context& ctx, const api::ReportUpdateRequest& req) override;

  // The signed-in account; none: signed out, never changing. Set before the host reads it.
  std::shared_ptr<FakeSignedIn> login;

  // The size of each startup-check report, in the order told.
  base::Queue<size_t> reports;
  // Every report of the checks is refused while set.
  std::atomic<bool> failChecks{false};

  // Announces another release serial.
  void Announce(int64_t serial);
  // Refuses the update reports to that version with the failure.
  void Refuse(const std::string& to, std::exception_ptr e);
  // The versions of the update reports tried, in order.
  std::vector<std::string> tried();

 private:
  std::mutex mu_;  // guards everything below
  std::shared_ptr<base::Signal> changed_ = std::make_shared<base::Signal>();
  int64_t serial_ = 0;
  std::map<std::string, std::exception_ptr> refuse_;
  std::vector<std::string> tried_;
};

}  // namespace quav::port::testing
