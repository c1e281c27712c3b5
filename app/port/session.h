// The faces the session module gives (app/module/session). HostSessions (service::HostFaces) is
// taken by the host module; PurposeSessions (the sessions of one purpose, session::SessionsOf) and
// HarnessOffers (the harness table's, harness::Offers) by the secretary; OwnSessions and
// LocalTurns (service::OwnSessions) and RequestStamps (service::RequestStamps) by the records
// module.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/waits.h"
#include "base/duration.h"
#include "base/time.h"

namespace quav::api {
struct CreateSessionRequest;
struct CreateSessionResult;
struct HeldRequest;
struct ListMessagesRequest;
struct ListMessagesResult;
struct Message;
struct SessionHolder;
struct SessionSummary;
struct Turn;
struct UsageTurn;
struct WaitSessionsRequest;
struct WaitSessionsResult;
struct WaitingItem;
}  // namespace quav::api

namespace quav::api::model {
struct RecordDesc;
}  // namespace quav::api::model

namespace quav::port {

class StartupChecks;

// The session service as the host reads it: its counts, the hand-off ask, the statuses for the
// event stream with the holds of its holders, and the "harness outages" startup check. Given by
// the session module (service::HostFaces), taken by the host module; its notification is
// Changed.
class HostSessions {
 public:
  virtual ~HostSessions() = default;
  // Live sessions whose status is STARTING, WORKING or NEEDS_YOU.
  virtual int64_t Busy() = 0;
  // Runtimes STARTING or READY of the person's own sessions.
  virtual int64_t LiveRuntimes() = 0;
  // The hand-off ask: sent once per command id, the text of the agent's answer (empty when none
  // came). The asker's ctx ending, or the host's leaving, ends the waits at once with a failure
  // of the kind base::ErrCanceled.
  virtual std::string AskHandoff(const base::Context& ctx, const std::string& command_id,
                                 const std::string& session, const std::string& subject,
                                 int64_t prompt_wait_ms, int64_t answer_wait_ms) = 0;
  // Fires at the next move of the statuses.
  virtual std::shared_ptr<const base::Signal> Changed() = 0;
  virtual api::WaitSessionsResult WaitSessions(const base::Context& ctx,
                                               const api::WaitSessionsRequest& req) = 0;
  // Holds a holder's sessions while a stream is open, until the returned release is called.
  // Throws the refusal of a holder it does not take.
  virtual std::function<void()> HoldSessions(const api::SessionHolder& holder) = 0;
  // The "harness outages" startup check, living as long as this face; the host lists it after
  // the checks it was given. Null: no such check.
  virtual StartupChecks* Outages() = 0;
};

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

  // Batch turns and rotation.
  // Types a turn of the host's own into the session's run, once per command id.
  virtual void SubmitHost(const std::string& command_id, const std::string& session_id,
                          const std::string& kind, const std::string& ref,
                          const std::string& text) = 0;
  // The session's hand-off, asked once it is at its prompt; empty when none came in time.
  virtual std::string AskHandoff(const std::string& command_id, const std::string& session_id,
                                 const std::string& subject, base::Duration prompt_wait,
                                 base::Duration answer_wait) = 0;
  // Asks the session's live run to compact its context.
  virtual void Compact(const std::string& session_id) = 0;
  virtual api::ListMessagesResult ListMessages(const api::ListMessagesRequest& req) = 0;
  // Ends the run the caller saw idle and starts it again resuming the conversation, only while
  // its agent is idle at its prompt; refused as the session service refuses.
  virtual void RestartIdle(const std::string& command_id, const std::string& session_id,
                           const std::string& runtime_id) = 0;
  // Types the text into the session as the person's message, once per command id.
  virtual void SendMessage(const std::string& command_id, const std::string& session_id,
                           const std::string& text) = 0;
  // Whether the session is one of the purpose's own; NOT_FOUND when there is none.
  virtual bool Own(const std::string& session_id) = 0;
  // A session of the person's, as the request asks (its Agent, folder and worktree).
  virtual api::CreateSessionResult Create(const api::CreateSessionRequest& req) = 0;
  // Any session of this host, as GetSession answers it (NOT_FOUND when there is none).
  virtual std::shared_ptr<api::SessionSummary> Get(const std::string& session_id) = 0;
  // What waits on the person, as ListWaiting answers it.
  virtual std::vector<std::shared_ptr<api::WaitingItem>> ListWaiting() = 0;
};

// Records of one of this host's own sessions with a position above the one asked after,
// oldest first, and the last one's position (the one asked after when there is none).
template <class T>
struct OwnPage {
  std::vector<std::shared_ptr<T>> items;
  int64_t next = 0;
};

class OwnSessions {
 public:
  virtual ~OwnSessions() = default;
  // Whether this host's session store holds the session.
  virtual bool Owns(const std::string& session_id) = 0;
  // The session's project as this host's session route reads it (empty for none); none when that
  // route cannot read the session.
  virtual std::optional<std::string> ProjectOf(const std::string& session_id) = 0;
  // At most limit of the session's messages (turns, held requests) after the position; asked
  // only of a session Owns accepted. Throw the session service's refusal or store failure.
  virtual OwnPage<api::Message> MessagesAfter(const std::string& session_id, int64_t after,
                                              int limit) = 0;
  virtual OwnPage<api::Turn> TurnsAfter(const std::string& session_id, int64_t after,
                                        int limit) = 0;
  virtual OwnPage<api::HeldRequest> RequestsAfter(const std::string& session_id, int64_t after,
                                                  int limit) = 0;
};

class LocalTurns {
 public:
  virtual ~LocalTurns() = default;
  // The turns this device opened at or after a time, newest first; throws a store failure.
  virtual std::vector<std::shared_ptr<api::UsageTurn>> UsageTurns(base::Time since) = 0;
};

class RequestStamps {
 public:
  virtual ~RequestStamps() = default;
  // Whether requests of the op (its route key, "intercom.PostToChat") are given to Stamp; the
  // others pass as they came, unread.
  virtual bool Stamps(std::string_view op) = 0;
  // The request to send for a request of the op, a record of type `type`: a stamped copy, or the
  // caller's own record (not owned, living as long as the call) when it needs nothing. Throws the
  // refusal that stops the request.
  virtual std::shared_ptr<const void> Stamp(std::string_view op, const api::model::RecordDesc& type,
                                            const void* request) = 0;
};

// ---- the secretary's: the harnesses this host is configured with and what their adapters take,
// for the secretary as it chooses one to run ----

// A configured harness, with what its adapter takes.
struct HarnessOffer {
  std::string Name;
  std::string Adapter;
  bool Available = false;
  std::string Reason;                 // why not, when not Available
  std::vector<std::string> Profiles;  // the profiles this device keeps for it
  bool Adapted = false;               // this host has its adapter; the fields below are its
  bool Model = false;                 // a model may be named
  std::vector<std::string> Efforts;   // another effort is refused
  std::vector<std::string> Modes;     // the modes it runs in; empty: any
  bool ModeKept = false;
};

class HarnessOffers {
 public:
  virtual ~HarnessOffers() = default;
  // Throws when they cannot be listed.
  virtual std::vector<HarnessOffer> Offered() = 0;
};

}  // namespace quav::port
