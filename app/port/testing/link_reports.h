// The reports the host sends over the account link, as a test takes them: each startup-check
// report's size, failing while failChecks is set; the release serial the test announces; and the
// update reports tried, each refused as the test says.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/port/link.h"
#include "base/queue.h"
#include "base/signal.h"

namespace quav::port::testing {

class FakeLinkReports final : public port::LinkReports {
 public:
  void ReportDeviceChecks(const base::Context& ctx,
                          const std::vector<std::shared_ptr<api::DeviceCheck>>& checks) override;
  std::shared_ptr<const base::Signal> ReleaseChanged() override;
  int64_t ReleaseSerial() override;
  void ReportUpdate(const base::Context& ctx, const api::ReportUpdateRequest& req) override;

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
