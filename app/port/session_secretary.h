// The secretary as the session module and a session's run read it: its launch choices for its
// own session, the conversation it runs in, and the device calls it answers.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quav::port {

// How the secretary's harness run is launched.
struct SecretaryAssist {
  std::vector<std::string> ToolServer{};  // its tool server's command line; empty for none
  std::map<std::string, std::string> ToolEnv{};
  std::vector<std::string> Allow{};  // tools the harness runs without asking
  std::string Instructions{};
  std::string Model{};
  std::string Effort{};
  std::string Profile{};
  std::string Mode{};
  std::string Unavailable{};
  std::function<void(const std::string& runtime_id)> Started{};
};

class SessionSecretary {
 public:
  virtual ~SessionSecretary() = default;
  // Its launch choices for a session of the purpose; none when it has none for it.
  virtual std::optional<SecretaryAssist> AssistFor(const std::string& purpose) = 0;
  // The session id of the conversation the account's secretary runs in; empty when none is
  // known.
  virtual std::string HostedConversation() = 0;
  // The answer to a device call of a kind it serves (kind, JSON body): the answer's JSON text,
  // or none when it serves no call of that kind; throws a typed refusal.
  virtual std::optional<std::string> AnswerCall(const std::string& kind,
                                                const std::string& body) = 0;
};

}  // namespace quav::port
