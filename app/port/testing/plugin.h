// The plugin module's faces as tests fake them (app/port/plugin.h): the plugins' change mark of
// the host's event stream, 7 until the test moves it; the plugins' tools, none until the test
// gives some; the voice settings of a plugin, none (not installed) until the test gives some,
// their reads counted. Header-only, so that any test program that links the taker can take it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

class FakePluginTools final : public port::PluginTools {
 public:
  std::vector<port::PluginTool> tools;
  std::vector<port::PluginTool> Tools() override { return tools; }
};

class FakePluginVoice final : public port::PluginVoice {
 public:
  std::map<std::string, std::string> settings;
  int read = 0;  // the calls of VoiceSettings
  std::map<std::string, std::string> VoiceSettings() override {
    ++read;
    return settings;
  }
};

}  // namespace quav::port::testing
