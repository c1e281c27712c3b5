// The account's settings and devices as the records module keeps them, for the modules that read
// or claim a setting.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quav::api {
struct Device;
struct SettingField;
}  // namespace quav::api

namespace quav::base {
class Signal;
}  // namespace quav::base

namespace quav::port {

// One reading of the account's settings.
struct AccountListing {
  std::vector<std::shared_ptr<api::SettingField>> Items;
  bool SignedIn = false;
};

class Account {
 public:
  virtual ~Account() = default;
  // From the held answer while it is good; throws when it cannot be read.
  virtual AccountListing AccountSettings() = 0;
  // Asks the account server now.
  virtual AccountListing AccountSettingsNow() = 0;
  virtual void SetAccountSetting(const std::string& name, const std::string& value) = 0;
  // Applied only while the setting still holds expected (empty: none); refused
  // FAILED_PRECONDITION when another value stands.
  virtual void ClaimAccountSetting(const std::string& name, const std::string& value,
                                   const std::string& expected) = 0;
  // This device's id at the account.
  virtual std::string DeviceID() = 0;
  // Fires at the next drop of the held settings.
  virtual std::shared_ptr<const base::Signal> SettingsMoved() = 0;
  // The account's devices as the copy has them, and whether the copy knows them.
  virtual std::pair<std::map<std::string, std::shared_ptr<api::Device>>, bool> AccountDevices() {
    return {{}, false};
  }
};

}  // namespace quav::port
