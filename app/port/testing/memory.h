// The memory module's faces to the session module (app/port/memory.h) as tests fake them: a
// FakeMemorySource offers no injection, has no memory chosen and learns nothing; a
// FakeSessionMemory recalls no device notes and has no session waiting to be learnt from. A test
// derives from one and overrides only what it shows. Header-only, so that any test program that
// links the taker can take them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/memory.h"
#include "base/time.h"
#include "server/api/model/device_memory.h"

namespace quav::port::testing {

class FakeMemorySource : public port::MemorySource {
 public:
  bool Submit(const base::Context&, const port::PromptInfo&) override { return false; }
  std::vector<port::ChosenMemory> Chosen(const std::string&, const std::string&,
                                         const std::vector<std::string>&) override {
    return {};
  }
  Learned LearnPast(const base::Context&,
                    const std::map<std::string, std::vector<std::string>>&) override {
    return {};
  }
};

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
