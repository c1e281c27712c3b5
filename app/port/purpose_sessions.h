// The sessions a module keeps for a purpose of its own, as the session service runs them for it,
// and the operations it runs on them. Failures are thrown as the session service throws them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"

namespace quav::api {
struct CreateSessionRequest;
struct CreateSessionResult;
struct ListMessagesRequest;
struct ListMessagesResult;
struct SessionSummary;
struct WaitingItem;
}  // namespace quav::api

namespace quav::base {
class Signal;
}  // namespace quav::base

namespace quav::port {

class PurposeSessions {
 public:
  virtual ~PurposeSessions() = default;
  // The active sessions of the purpose, newest created first, at most limit.
  virtual std::vector<std::shared_ptr<api::SessionSummary>> ListOwn(int limit) = 0;
  // A new session of the purpose, titled, in the folder, on the harness.
  virtual std::shared_ptr<api::SessionSummary> CreateOwn(const std::string& command_id,
                                                         const std::string& title,
                                                         const std::string& dir,
                                                         const std::string& harness) = 0;
  // Starts the session's run when none is live.
  virtual void Open(const std::string& command_id, const std::string& session_id) = 0;
  virtual void Shutdown(const std::string& command_id, const std::string& session_id) = 0;
  virtual void Archive(const std::string& command_id, const std::string& session_id) = 0;
  // Keeps the session alive for the host until the release is called (once).
  virtual std::function<void()> HoldSession(const std::string& session_id) = 0;
  // Whether its run waits at its prompt.
  virtual bool AtPrompt(const std::string& session_id) = 0;
  // Fires at the next change of any session's status; null when it cannot tell.
  virtual std::shared_ptr<const base::Signal> Changed() = 0;
  // The context size of its last turn, when known.
  virtual std::optional<int64_t> ContextTokens(const std::string& session_id) = 0;

  // Batch turns and rotation. A host that offers none refuses each with an error.
  // Types a turn of the host's own into the session's run, once per command id.
  virtual void SubmitHost(const std::string& command_id, const std::string& session_id,
                          const std::string& kind, const std::string& ref, const std::string& text);
  // The session's hand-off, asked once it is at its prompt; empty when none came in time.
  virtual std::string AskHandoff(const std::string& command_id, const std::string& session_id,
                                 const std::string& subject, base::Duration prompt_wait,
                                 base::Duration answer_wait);
  // Asks the session's live run to compact its context.
  virtual void Compact(const std::string& session_id);
  virtual api::ListMessagesResult ListMessages(const api::ListMessagesRequest& req);
  // Ends the run the caller saw idle and starts it again resuming the conversation, only while
  // its agent is idle at its prompt; refused as the session service refuses.
  virtual void RestartIdle(const std::string& command_id, const std::string& session_id,
                           const std::string& runtime_id);
  // Types the text into the session as the person's message, once per command id.
  virtual void SendMessage(const std::string& command_id, const std::string& session_id,
                           const std::string& text);
  // Whether the session is one of the purpose's own; NOT_FOUND when there is none.
  virtual bool Own(const std::string& session_id);
  // A session of the person's, as the request asks (its Agent, folder and worktree).
  virtual api::CreateSessionResult Create(const api::CreateSessionRequest& req);
  // Any session of this host, as GetSession answers it (NOT_FOUND when there is none).
  virtual std::shared_ptr<api::SessionSummary> Get(const std::string& session_id);
  // What waits on the person, as ListWaiting answers it; none without those reads.
  virtual std::vector<std::shared_ptr<api::WaitingItem>> ListWaiting() { return {}; }
};

}  // namespace quav::port
