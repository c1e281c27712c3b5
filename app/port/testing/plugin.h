// The plugin module's faces as tests fake them (app/port/plugin.h): the plugins' change mark of
// the host's event stream, 7 until the test moves it. Header-only, so that any test program that
// links the taker can take it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "app/port/plugin.h"
#include "base/signal.h"

namespace quav::port::testing {

class FakePluginEvents final : public port::PluginEvents {
 public:
  std::atomic<int64_t> mark{7};
  std::shared_ptr<const base::Signal> Changed() override {
    std::lock_guard lock(mu_);
    return changed_;
  }
  int64_t Mark() override { return mark; }
  // Fires Changed, for the mark the test set.
  void Move() {
    std::shared_ptr<base::Signal> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(changed_, std::make_shared<base::Signal>());
    }
    old->Notify();
  }

 private:
  std::mutex mu_;  // guards changed_
  std::shared_ptr<base::Signal> changed_ = std::make_shared<base::Signal>();
};

}  // namespace quav::port::testing
