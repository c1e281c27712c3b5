// The records as the host's own answers read them (port::HostRecords): the account's settings
// with their edits, the copy's marks and long poll, its live state, the board's agents and the
// watched sessions of other devices.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/port/records.h"

namespace quav::records::service {

class Service;

class HostFaces final : public port::HostRecords {
 public:
  // The service outlives it.
  explicit HostFaces(Service& service) : service_(service) {}

  Listed List() override;
  std::vector<std::string> NotServed() override;
  api::AccountSettingResult Set(const api::SetSettingRequest& req) override;
  api::AccountSettingResult Reset(const api::ResetSettingRequest& req) override;

  std::shared_ptr<const base::Signal> MarksChanged() override;
  api::WaitAccountResult WaitAccount(const base::Context& ctx,
                                     const api::WaitAccountRequest& req) override;
  std::shared_ptr<const base::Signal> SyncChanged() override;
  std::shared_ptr<const base::Signal> AgentsChanged() override;
  std::shared_ptr<const base::Signal> RemoteChanged() override;
  std::function<void()> WatchSessions(const std::vector<std::string>& ids) override;
  std::pair<std::vector<std::shared_ptr<api::SessionStatusFrame>>, int64_t> WatchedSince(
      int64_t mark) override;

 private:
  Service& service_;
};

}  // namespace quav::records::service
