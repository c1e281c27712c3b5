// The secretary's faces as tests fake them (app/port/secretary.h): its state as the host's event
// stream reads it, at mark 3 and never changing; its face to the sessions, with the launch choices
// a test gives (none by default), no hosted conversation and no device call served. Header-only,
// so that any test program that links the taker can take it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/port/secretary.h"
#include "base/signal.h"
#include "server/api/model/secretary.h"

namespace quav::port::testing {

class FakeSecretaryEvents final : public port::SecretaryEvents {
 public:
  std::shared_ptr<const base::Signal> Changed() override { return changed_; }
  api::WaitSecretaryResult Wait(const base::Context&, const api::WaitSecretaryRequest&) override {
    api::WaitSecretaryResult r;
    r.Mark = 3;
    return r;
  }

 private:
  const std::shared_ptr<base::Signal> changed_ = std::make_shared<base::Signal>();
};

class FakeSessionSecretary final : public port::SessionSecretary {
 public:
  // The launch choices for a purpose; none while unset.
  std::function<std::optional<port::SecretaryAssist>(const std::string& purpose)> assist;

  std::optional<port::SecretaryAssist> AssistFor(const std::string& purpose) override {
    if (!assist) return std::nullopt;
    return assist(purpose);
  }
  std::string HostedConversation() override { return {}; }
  std::optional<std::string> AnswerCall(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  bool RenewRun(const std::string&, const std::string&) override { return false; }
};

}  // namespace quav::port::testing
