/*
 * Passes calls on to the service and keeps no state of its own: three go to the service's methods
 * of the same name, while RenewRun goes to the voice part, which decides about starting the run
 * again.
 */
#include "app/module/secretary/service/session_faces.h"

#include "app/module/secretary/service/service.h"

namespace quav::secretary::service {

std::optional<port::SecretaryAssist> SessionFaces::AssistFor(const std::string& purpose) {
  return svc_.AssistFor(purpose);
}

std::string SessionFaces::HostedConversation() { return svc_.HostedConversation(); }

std::optional<std::string> SessionFaces::AnswerCall(const std::string& kind,
                                                    const std::string& body) {
  return svc_.AnswerCall(kind, body);
}

bool SessionFaces::RenewRun(const std::string& session_id, const std::string& runtime_id) {
  return svc_.voice().renewForPerson(session_id, runtime_id);
}

}  // namespace quav::secretary::service
