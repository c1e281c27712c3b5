// What carrying out a session op does to a session: the service's own operations, reached
// through one interface so that the op steps can be exercised without running every operation
// behind them. Internal to the session service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/input.h"
#include "base/error.h"

namespace quav::api {
struct PersonRef;
struct QuestionAnswer;
struct QuoteOf;
struct Session;
struct SessionOp;
struct SessionRef;
}  // namespace quav::api

namespace quav::session::service {

class Core;
class Service;
// The message an op's text became: the run that took it and its id.
struct TurnInput {
  std::string RuntimeID;
  std::string MessageID;
};

// The op's plain failures that its steps tell apart, by identity also when wrapped.
inline constexpr base::Sentinel ErrAgentNotAtPrompt{"the agent is not at a prompt"};
inline constexpr base::Sentinel ErrRuntimeStopping{"the session's runtime is stopping"};
inline constexpr base::Sentinel ErrAnsweredOnDevice{"answered on the device"};

class OpActions {
 public:
  virtual ~OpActions() = default;
  // The session as this device packs it; null when it is not on this device.
  virtual std::shared_ptr<api::Session> SessionOf(const std::string& session_id) = 0;
  // Each throws its failure.
  virtual void OpRename(const std::string& command_id, const std::string& session_id,
                        const std::string& title) = 0;
  virtual void OpMove(const std::string& command_id, const std::string& session_id,
                      bool archive) = 0;
  virtual void OpShutdown(const std::string& command_id, const std::string& session_id) = 0;
  // Starts an ACTIVE session whose run is neither live nor stopping; nothing when it is live.
  // Refused "session <id> is not active", and ErrRuntimeStopping for a run that is stopping.
  virtual void OpResume(const std::string& session_id) = 0;
  virtual void OpRestart(const std::string& command_id, const std::string& session_id) = 0;
  // Whether the new model and effort wait for a restart of the live run.
  virtual bool OpSettings(const std::string& command_id, const std::string& session_id,
                          const std::optional<std::string>& model,
                          const std::optional<std::string>& effort) = 0;
  struct Rest {
    bool atPrompt = false;
    bool background = false;
  };
  virtual Rest AtRest(const std::string& session_id) = 0;
  // The CREATE step of an op: the result text (empty on success) and whether it finished.
  virtual std::pair<std::string, bool> CreateStep(const api::SessionOp& op) = 0;

  // ---- what an op's message, its stop, its answer and its continue do ----
  // How the turn that took a message went: ended (taken), failed, and whether the run is live.
  struct Turn {
    bool ended = false;
    bool failed = false;
    bool live = false;
  };
  virtual Turn InputTurn(const std::string& session_id, const std::string& runtime_id,
                         const std::string& message_id) = 0;
  // Whether the session's agent is busy in a turn, and whether that turn takes a joined message.
  virtual bool InTurn(const std::string& session_id) = 0;
  virtual bool OpJoinable(const std::string& session_id) = 0;
  // The name of the host-handled slash command the text names; empty when it names none.
  virtual std::string OpHostCommand(const std::string& session_id, const std::string& text) = 0;
  // Types the op's message as a new one (starting the run when it has none), or joins it to the
  // running turn, under the command id; a repeat finds the message typed before. A refusal that
  // typed nothing is (or wraps) ErrAgentNotAtPrompt.
  struct Message {
    std::string text;
    std::string author;  // the account that wrote it, empty for the person
    std::optional<harness::From> from;
    std::string viaRun, viaTitle;  // the flow run that typed it, when one did
    std::shared_ptr<api::QuoteOf> quote;
    std::vector<std::shared_ptr<api::SessionRef>> refs;   // typed messages only
    std::vector<std::shared_ptr<api::PersonRef>> people;  // typed messages only
  };
  virtual TurnInput OpInput(const std::string& session_id, const std::string& command_id,
                            const Message& m) = 0;
  virtual TurnInput OpJoin(const std::string& session_id, const std::string& command_id,
                           const Message& m) = 0;
  // Interrupts the session's turn or its background work; whether anything was interrupted.
  virtual bool OpInterrupt(const std::string& session_id, const std::string& author) = 0;
  // Answers a held request; ErrAnsweredOnDevice when it was answered on this device meanwhile.
  struct Answer {
    std::string requestID;
    bool asOwner = false;
    std::optional<std::string> choice, text;
    std::vector<std::shared_ptr<api::QuestionAnswer>> answers;
    bool hasAnswers = false;
    std::optional<bool> clarify;
  };
  virtual void OpRespond(const std::string& command_id, const std::string& session_id,
                         const Answer& a) = 0;
  // Continues a session a harness outage stopped, under the command id.
  virtual void OpContinue(const std::string& command_id, const std::string& session_id) = 0;
};

// The service's own actions, over the service and its core.
std::unique_ptr<OpActions> OwnActions(Service* service, Core& core);

// The command id of an op's report of a state, and of its actions in state RUNNING: "op-", the op
// id, "-" and the state's name in lower case ("<unset>" for a number without one).
std::string OpCommand(const std::string& op_id, int64_t state);

// A fresh command id of an op's own action: "op-", the process id, the time in Unix nanoseconds
// and a process-wide counter, joined by "-".
std::string OpLocalCommand();

}  // namespace quav::session::service
