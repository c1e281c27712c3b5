// The faces the secretary module gives (app/module/secretary). SecretaryEvents
// (service::HostFaces) is taken by the host's event stream and SecretaryPlace (the same) by a
// plugin that runs beside the secretary; SessionSecretary (service::SessionFaces) by the session
// module and a session's run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/port/waits.h"

namespace quav::api {
struct WaitSecretaryRequest;
struct WaitSecretaryResult;
}  // namespace quav::api

namespace quav::port {

// ---- the host's: the signal of the secretary's next change and its long poll ----

class SecretaryEvents {
 public:
  virtual ~SecretaryEvents() = default;
  virtual std::shared_ptr<const base::Signal> Changed() = 0;
  virtual api::WaitSecretaryResult Wait(const base::Context& ctx,
                                        const api::WaitSecretaryRequest& req) = 0;
};

// ---- the plugin module's: whether this device hosts the account's secretary ----

class SecretaryPlace {
 public:
  virtual ~SecretaryPlace() = default;
  // Whether this device hosts the account's secretary, and whether that is known.
  virtual std::pair<bool, bool> Here() = 0;
  virtual std::shared_ptr<const base::Signal> Changed() = 0;
};

// ---- the session module's: the launch choices for its own session, the conversation it runs
// in, and the device calls it answers ----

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
  // Asked before a message is typed into the run of its conversation, idle at its prompt: starts
  // that run again, through the session module's idle restart, when its instructions name another
  // person than the one signed in now. Whether it did; the message then waits for the new run.
  virtual bool RenewRun(const std::string& session_id, const std::string& runtime_id) = 0;
};

}  // namespace quav::port
