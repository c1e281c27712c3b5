// The faces the host gives. ProfileTableWrites (app/module/host, service::ProfileTable) is taken
// by the session module's profile import; Presence (the host's clients, daemon::Clients) by the
// secretary, for its batch turns, rotation and voice; OwnerSwitcher and its CurrentOwner (the
// host's owner stores, daemon::OwnerStores) by the link module, which switches the owner, and the
// records module, which reads the owner the host runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"

namespace quav::base {
class Signal;
}  // namespace quav::base

namespace quav::api {
struct OwnerOnDevice;
}  // namespace quav::api

namespace quav::owners {
struct Pending;
struct Who;
}  // namespace quav::owners

namespace quav::port {

// ---- the session module's: where the sessions' profile table (session.profiles) is written ----

// Through the host's settings, so that a write is checked, receipted and applied as an edit of
// any other setting is.
class ProfileTableWrites {
 public:
  virtual ~ProfileTableWrites() = default;
  // Writes a new JSON text of session.profiles, once per command id, at the configuration
  // revision it was read at (empty: any); throws the settings write's typed errors
  // (VERSION_CONFLICT when the configuration moved on), or a plain error while the host's
  // settings are not there to take it.
  virtual void SetProfileTable(const std::string& command_id, const std::string& text,
                               const std::string& revision) = 0;
};

// ---- the secretary's: the person's presence at this host, as its clients tell it ----

// Whether any client holds the host now, when the last one left as a wall time, and a signal of
// the next change.
struct PresenceNow {
  bool Present = false;
  base::Time Left{};
  std::shared_ptr<const base::Signal> Changed;
};

class Presence {
 public:
  virtual ~Presence() = default;
  virtual PresenceNow PresentNow() = 0;
};

// ---- the link's and the records': the owner stores on this device, the owner the host runs, the
// other owners kept here, and the switch to another one ----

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
