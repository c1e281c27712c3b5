// The owner stores on this device (app/port/owners.h) as tests fake them, held in memory: the
// host runs `current` ("local" until a test says otherwise) and keeps no other owner; a
// FakeOwnerSwitcher also hands the store over and switches as it is told, keeping what it was
// asked. Header-only, so that any test program that links the taker can take them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/owners/owners.h"
#include "app/port/owners.h"
#include "base/error.h"
#include "server/api/model/account.h"

namespace quav::port::testing {

// The current owner and the others kept here; a removal takes an owner out of `others`.
class FakeDeviceOwners : public port::DeviceOwners {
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

}  // namespace quav::port::testing
