// The memory module's faces to the session module (app/port/memory.h) as tests fake them: a
// FakeMemorySource offers no injection, has no memory chosen and learns nothing; a FakeTurnIntake
// keeps what the upload tells it; a FakeSessionMemory recalls no device notes and has no session
// waiting to be learnt from. A test derives from one and overrides only what it shows. Header-only,
// so that any test program that links the taker can take them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/memory.h"
#include "base/signal.h"
#include "base/time.h"
#include "server/api/model/device_memory.h"
#include "server/api/model/session.h"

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

// The memory intake as the upload tells it: it keeps each call's account and the ids of its turns,
// and does nothing else with them.
class FakeTurnIntake : public port::TurnIntake {
 public:
  std::mutex mu;  // guards calls and next
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  std::shared_ptr<base::Signal> next = std::make_shared<base::Signal>();  // at the next call
  void TurnsLanded(const base::Context&, const std::string& account,
                   const std::vector<api::Turn>& turns) override {
    std::vector<std::string> ids;
    for (const api::Turn& t : turns) ids.push_back(t.ID);
    std::lock_guard lock(mu);
    calls.emplace_back(account, std::move(ids));
    std::exchange(next, std::make_shared<base::Signal>())->Notify();
  }
  std::shared_ptr<base::Signal> NextCall() {
    std::lock_guard lock(mu);
    return next;
  }
  size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  // The turn ids of every call that named some, in order.
  std::vector<std::string> Landed() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [account, ids] : calls) out.insert(out.end(), ids.begin(), ids.end());
    return out;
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
