// The owner stores on this device as the modules that read and switch them see them: the owner
// the host runs, the other owners kept here, and the switch to another one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quav::api {
struct OwnerOnDevice;
}  // namespace quav::api

namespace quav::owners {
struct Pending;
struct Who;
}  // namespace quav::owners

namespace quav::port {

class CurrentOwner {
 public:
  virtual ~CurrentOwner() = default;
  // The owner the host runs: "local" or an account owner id.
  virtual std::string Current() = 0;
};

class DeviceOwners : public CurrentOwner {
 public:
  // The other owners that keep data on this device.
  virtual std::vector<api::OwnerOnDevice> Others() = 0;
  // Removes an owner's folder; whether there was one.
  virtual bool Remove(const std::string& owner) = 0;
};

// The owner stores that can also hand the current store over and switch the host.
class OwnerSwitcher : public DeviceOwners {
 public:
  // Makes the current store the owner's of `who`.
  virtual void Claim(const owners::Who& who) = 0;
  // The device id the owner has on this device and whether the owner is known here; a fresh id
  // for an unknown owner.
  virtual std::pair<std::string, bool> Device(const std::string& owner) = 0;
  // Switches the host to the owner: its who.json, the pending sign-in when one is given,
  // owner.json, and the host's leave; `unsent` is recorded for the owner being left.
  virtual void Switch(const std::string& owner, const owners::Who& who,
                      const std::optional<owners::Pending>& pending, int64_t unsent) = 0;
};

}  // namespace quav::port
