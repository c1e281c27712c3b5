// The device checks as tests fake them (app/port/startup_checks.h). Header-only, so that any
// test program that links the taker can take it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/port/startup_checks.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/signal.h"
#include "server/api/model/devices.h"

namespace quav::port::testing {

// A check with no findings that runs once. A test sets its findings (answer), or run for its
// own answer, and again for the signal of a re-run; each run that answers is counted and told
// on ran.
class FakeStartupChecks : public port::StartupChecks {
 public:
  std::vector<api::DeviceCheck> RunChecks(const base::Context& ctx) override {
    std::vector<api::DeviceCheck> found;
    if (run) {
      found = run(ctx);
    } else {
      std::lock_guard lock(mu);
      found = answer;
    }
    ran.Push(++runs);
    return found;
  }
  std::shared_ptr<const base::Signal> ChecksAgain() override {
    std::lock_guard lock(mu);
    return again;
  }
  std::function<std::vector<api::DeviceCheck>(const base::Context&)> run;  // set before it runs
  std::mutex mu;  // guards answer and again
  std::vector<api::DeviceCheck> answer;
  std::shared_ptr<base::Signal> again;
  base::Queue<int> ran;
  std::atomic<int> runs{0};
};

}  // namespace quav::port::testing
