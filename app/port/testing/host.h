// The host's faces as tests fake them (app/port/host.h): the sessions' profile table as the
// host's settings keep it, and the owner stores on this device, held in memory (the host runs
// `current`, "local" until a test says otherwise, and keeps no other owner; a FakeOwnerSwitcher
// also hands the store over and switches, keeping what it was asked). Header-only, so that any
// test program that links the taker can take them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/owners/owners.h"
#include "app/port/host.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"

namespace quav::port::testing {

// session.profiles as the host's settings keep it: a text, empty at first, and a revision that
// every write moves on. A write at another revision is a conflict, and a test sets conflicts to
// make that many next writes conflict as if another writer came first (each moves the revision
// on). The command ids written are kept in writes.
class FakeProfileTableWrites : public port::ProfileTableWrites {
 public:
  void SetProfileTable(const std::string& command_id, const std::string& value,
                       const std::string& rev) override {
    std::lock_guard lock(mu);
    if (conflicts > 0) {
      --conflicts;
      ++revision;
      throw fail::HostSettingStale("conf: the configuration changed");
    }
    if (rev != std::to_string(revision))
      throw fail::HostSettingStale("conf: the configuration changed");
    writes.push_back(command_id);
    text = value;
    ++revision;
  }
  std::mutex mu;  // guards all below
  std::string text;
  int revision = 1;
  int conflicts = 0;
  std::vector<std::string> writes;
};

// The current owner and the others kept here, for a fake of either owners face; a removal takes an
// owner out of `others`.
template <class Face>
class OwnersHeld : public Face {
 public:
  std::string current = "local";
  std::vector<api::OwnerOnDevice> others;

  std::string Current() override { return current; }
  std::vector<api::OwnerOnDevice> Others() override { return others; }
  bool Remove(const std::string& owner) override {
    for (auto it = others.begin(); it != others.end(); ++it) {
      if (it->Owner == owner) {
        others.erase(it);
        return true;
      }
    }
    return false;
  }
};

class FakeDeviceOwners : public OwnersHeld<port::DeviceOwners> {};

// The owner stores in memory, as FakeDeviceOwners holds them, that also take the store's hand-over
// (`claimed`, whose owner becomes the current one) and the switches (`switched`, with the last
// pending sign-in), failing each switch while fail_switch is set. An owner in `known` has its
// device id here; any other gets "dev_fresh".
class FakeOwnerSwitcher : public OwnersHeld<port::OwnerSwitcher> {
 public:
  void Claim(const owners::Who& who) override {
    claimed.push_back(who);
    current = who.Owner;
  }
  std::pair<std::string, bool> Device(const std::string& owner) override {
    if (auto it = known.find(owner); it != known.end()) return {it->second, true};
    return {"dev_fresh", false};
  }
  void Switch(const std::string& owner, const owners::Who&, const std::optional<owners::Pending>& p,
              int64_t) override {
    if (fail_switch) throw base::Error("daemon: the owner files cannot be written");
    switched.push_back(owner);
    pending = p;
  }
  std::map<std::string, std::string> known;
  std::vector<owners::Who> claimed;
  std::vector<std::string> switched;
  std::optional<owners::Pending> pending;
  bool fail_switch = false;
};

// The person's presence as the test tells it (now); with none, no client holds the host.
class FakePresence final : public port::Presence {
 public:
  port::PresenceNow PresentNow() override { return now ? now() : port::PresenceNow{}; }
  std::function<port::PresenceNow()> now;
};

}  // namespace quav::port::testing
