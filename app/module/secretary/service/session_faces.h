// The secretary service as the session module and a session's run read it, the service found at
// each call: a host builds the sessions before the secretary.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/port/secretary.h"

namespace quav::secretary::service {

class Service;

class SessionFaces final : public port::SessionSecretary {
 public:
  // The service as it stands at each call, null before it exists: it has no choices, no
  // conversation and answers no call then.
  explicit SessionFaces(std::function<std::shared_ptr<Service>()> find) : find_(std::move(find)) {}

  std::optional<port::SecretaryAssist> AssistFor(const std::string& purpose) override;
  std::string HostedConversation() override;
  std::optional<std::string> AnswerCall(const std::string& kind, const std::string& body) override;

 private:
  std::function<std::shared_ptr<Service>()> find_;
};

}  // namespace quav::secretary::service
