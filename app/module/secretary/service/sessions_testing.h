// The secretary's face of the session service (port::PurposeSessions) as its tests and benches fake
// it: each fake derives from StubSessions and overrides only what it shows. A call not overridden
// answers as a host with no conversation of the secretary's yet, whose sessions all wait at their
// prompt, tell no change and hold nothing; the calls Sessions itself gives a body refuse as a
// host without them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/secretary/service/ports.h"

namespace quav::secretary::service::testing {

class StubSessions : public port::PurposeSessions {
 public:
  std::vector<std::shared_ptr<api::SessionSummary>> ListOwn(int) override { return {}; }
  std::shared_ptr<api::SessionSummary> CreateOwn(const std::string&, const std::string&,
                                                 const std::string&, const std::string&) override {
    return nullptr;
  }
  void Open(const std::string&, const std::string&) override {}
  void Shutdown(const std::string&, const std::string&) override {}
  void Archive(const std::string&, const std::string&) override {}
  std::function<void()> HoldSession(const std::string&) override {
    return [] {};
  }
  bool AtPrompt(const std::string&) override { return true; }
  std::shared_ptr<const base::Signal> Changed() override { return nullptr; }
  std::optional<int64_t> ContextTokens(const std::string&) override { return std::nullopt; }
};

}  // namespace quav::secretary::service::testing
