// What the ports answer on a host that does not offer a read or a write: a refusal (or nothing,
// where nothing is the answer).
#include "app/module/secretary/service/ports.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/api/model/chat.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {

void Sessions::SubmitHost(const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::string&) {
  throw base::Error("secretary: this host takes no host turns");
}
std::string Sessions::AskHandoff(const std::string&, const std::string&, const std::string&,
                                 base::Duration, base::Duration) {
  return "";
}
void Sessions::Compact(const std::string&) {
  throw base::Error("secretary: this host compacts no conversation");
}
api::ListMessagesResult Sessions::ListMessages(const api::ListMessagesRequest&) {
  throw base::Error("secretary: this host lists no messages");
}
void Sessions::RestartIdle(const std::string&, const std::string&, const std::string&) {
  throw base::Error("secretary: this host restarts no run");
}
void Sessions::SendMessage(const std::string&, const std::string&, const std::string&) {
  throw base::Error("secretary: this host sends no message");
}
std::shared_ptr<api::SessionSummary> Sessions::Get(const std::string&) {
  throw base::Error("secretary: this host reads no session");
}
bool Sessions::Own(const std::string&) {
  throw base::Error("secretary: this session service reads no sessions");
}
api::CreateSessionResult Sessions::Create(const api::CreateSessionRequest&) {
  throw base::Error("secretary: this session service makes no sessions");
}

}  // namespace quav::secretary::service
