#include "app/module/secretary/service/session_faces.h"

#include "app/module/secretary/service/service.h"

namespace quav::secretary::service {

std::optional<port::SecretaryAssist> SessionFaces::AssistFor(const std::string& purpose) {
  std::shared_ptr<Service> svc = find_();
  if (!svc) return std::nullopt;
  return svc->AssistFor(purpose);
}

std::string SessionFaces::HostedConversation() {
  std::shared_ptr<Service> svc = find_();
  return svc ? svc->HostedConversation() : std::string();
}

std::optional<std::string> SessionFaces::AnswerCall(const std::string& kind,
                                                    const std::string& body) {
  std::shared_ptr<Service> svc = find_();
  if (!svc) return std::nullopt;
  return svc->AnswerCall(kind, body);
}

}  // namespace quav::secretary::service
