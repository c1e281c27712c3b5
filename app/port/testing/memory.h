// The memory module's face to the session service (app/port/memory.h) as tests fake it: a
// FakeSessionMemory recalls no device notes and has no session waiting to be learnt from; a test
// derives from it and overrides only what it shows. Header-only, so that any test program that
// links the taker can take it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/memory.h"
#include "base/time.h"
#include "server/api/model/device_memory.h"

namespace quav::port::testing {

class FakeSessionMemory : public port::SessionMemory {
 public:
  // An answer with no notes in it.
  std::shared_ptr<api::RecallDeviceMemoriesResult> RecallDeviceMemories(
      const base::Context&, const api::RecallDeviceMemoriesRequest&) override {
    return std::make_shared<api::RecallDeviceMemoriesResult>();
  }
  void ForgetSession(const base::Context&, std::string_view) override {}
  void LearnSettledSession(const base::Context&, std::string_view, base::Time) override {}
  std::vector<std::string> PendingLearningSessions(const base::Context&) override { return {}; }
};

}  // namespace quav::port::testing
