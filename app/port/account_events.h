// The account copy as the host's own answers read it: the account's settings with their edits,
// and the change signals of the copy's marks, its live state, the work board's agents and the
// watched sessions of other devices.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/port/waits.h"

namespace quav::api {
struct AccountSettingResult;
struct ResetSettingRequest;
struct SessionStatusFrame;
struct SetSettingRequest;
struct SettingField;
struct WaitAccountRequest;
struct WaitAccountResult;
}  // namespace quav::api

namespace quav::port {

// The settings the account keeps, read from the copy.
class AccountSettingEdits {
 public:
  virtual ~AccountSettingEdits() = default;
  struct Listed {
    std::vector<std::shared_ptr<api::SettingField>> items;
    bool signedIn = false;
    std::exception_ptr error;
  };
  virtual Listed List() = 0;
  // The sources the server did not serve at the last read.
  virtual std::vector<std::string> NotServed() = 0;
  virtual api::AccountSettingResult Set(const api::SetSettingRequest& req) = 0;
  virtual api::AccountSettingResult Reset(const api::ResetSettingRequest& req) = 0;
};

// The account copy's marks.
class AccountEvents {
 public:
  virtual ~AccountEvents() = default;
  virtual std::shared_ptr<const base::Signal> MarksChanged() = 0;
  virtual api::WaitAccountResult WaitAccount(const base::Context& ctx,
                                             const api::WaitAccountRequest& req) = 0;
};

// Asked of the account source: the watched sessions of other devices.
class RemoteEvents {
 public:
  virtual ~RemoteEvents() = default;
  virtual std::shared_ptr<const base::Signal> RemoteChanged() = 0;
  virtual std::function<void()> WatchSessions(const std::vector<std::string>& ids) = 0;
  // The frames of watched sessions told after the mark, and the current mark.
  virtual std::pair<std::vector<std::shared_ptr<api::SessionStatusFrame>>, int64_t> WatchedSince(
      int64_t mark) = 0;
};

// Asked of the account source: the copy's live state.
class SyncEvents {
 public:
  virtual ~SyncEvents() = default;
  virtual std::shared_ptr<const base::Signal> SyncChanged() = 0;
};

// Asked of the account source: the work board's agents.
class AgentEvents {
 public:
  virtual ~AgentEvents() = default;
  virtual std::shared_ptr<const base::Signal> AgentsChanged() = 0;
};

}  // namespace quav::port
