// What the purpose's sessions answer on a host that does not offer a read or a write: a refusal
// (or nothing, where nothing is the answer).
#include "app/port/session.h"

#include <memory>
#include <string>

#include "base/error.h"
#include "server/api/model/session.h"

namespace quav::port {

// Gives bodies to methods the header declares pure virtual, so a concrete subclass must still
// override each of them and reaches a body here only by a qualified call such as
// PurposeSessions::Compact(id). No body reads its arguments or keeps state, so the calls need no
// order.
void PurposeSessions::SubmitHost(const std::string&, const std::string&, const std::string&,
                                 const std::string&, const std::string&) {
  throw base::Error("secretary: this host takes no host turns");
}
std::string PurposeSessions::AskHandoff(const std::string&, const std::string&, const std::string&,
                                        base::Duration, base::Duration) {
  // Empty already means that no hand-off came in time, so callers need no catch; neither wait is
  // spent.
  return "";
}
void PurposeSessions::Compact(const std::string&) {
  throw base::Error("secretary: this host compacts no conversation");
}
// Returning this result by value needs its complete type, which the port header only
// forward-declares.
api::ListMessagesResult PurposeSessions::ListMessages(const api::ListMessagesRequest&) {
  throw base::Error("secretary: this host lists no messages");
}
void PurposeSessions::RestartIdle(const std::string&, const std::string&, const std::string&) {
  throw base::Error("secretary: this host restarts no run");
}
void PurposeSessions::SendMessage(const std::string&, const std::string&, const std::string&) {
  throw base::Error("secretary: this host sends no message");
}
std::shared_ptr<api::SessionSummary> PurposeSessions::Get(const std::string&) {
  // Thrown for every id, so it does not tell whether the session exists.
  throw base::Error("secretary: this host reads no session");
}
bool PurposeSessions::Own(const std::string&) {
  // Returning false instead would claim that the session was looked up and belongs elsewhere.
  throw base::Error("secretary: this session service reads no sessions");
}
api::CreateSessionResult PurposeSessions::Create(const api::CreateSessionRequest&) {
  throw base::Error("secretary: this session service makes no sessions");
}

}  // namespace quav::port
