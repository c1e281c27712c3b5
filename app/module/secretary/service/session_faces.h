// The secretary service as the session module and a session's run read it.
#pragma once

#include <optional>
#include <string>

#include "app/port/secretary.h"

namespace quav::secretary::service {

class Service;

class SessionFaces final : public port::SessionSecretary {
 public:
  // The service must outlive the face.
  explicit SessionFaces(Service& svc) : svc_(svc) {}

  std::optional<port::SecretaryAssist> AssistFor(const std::string& purpose) override;
  std::string HostedConversation() override;
  std::optional<std::string> AnswerCall(const std::string& kind, const std::string& body) override;
  bool RenewRun(const std::string& session_id, const std::string& runtime_id) override;

 private:
  Service& svc_;
};

}  // namespace quav::secretary::service
