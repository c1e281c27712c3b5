// What the secretary service reaches of the rest of the host: the chat write it replies through,
// the reader that tells where a reply goes, the session service's view of the secretary's own
// sessions and the account's settings. The host's adapters give them; a host without an account
// service gives no Replies, Places or Account.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/secretary/service/cards.h"
#include "app/port/account.h"
#include "app/port/chats.h"
#include "app/port/modules.h"
#include "app/port/objects.h"
#include "base/duration.h"
#include "base/signal.h"
#include "base/time.h"

namespace quav::api {
struct ChatMessage;
struct ChatReplyRequest;
struct ChatWriteResult;
struct CreateSessionRequest;
struct CreateSessionResult;
struct Device;
struct ListInboxRequest;
struct ListInboxResult;
struct ListMessagesRequest;
struct ListMessagesResult;
struct ListObjectEventsRequest;
struct ListObjectEventsResult;
struct MarkInboxRequest;
struct MarkInboxResult;
struct Message;
struct ObjectEvent;
struct SendChatMessageRequest;
struct SessionSummary;
struct SettingField;
struct WaitingItem;
}  // namespace quav::api

namespace quav::secretary::service {

// Where a reply to a chat or topic goes, as the copy knows it.
using ReplyPlace = port::ReplyPlace;

// The chat write a reply goes through, and where it goes (the records module's faces).
using Replies = port::ChatReplies;
using Places = port::ReplyPlaces;

// The session service as the secretary sees it: its own sessions (purpose "secretary") and the
// operations it runs on them. Failures are thrown as the session service throws them.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // The active sessions of purpose secretary, newest created first, at most limit.
  virtual std::vector<std::shared_ptr<api::SessionSummary>> ListOwn(int limit) = 0;
  // A new session of purpose secretary, titled, in the folder, on the harness.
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
  // Whether the session is a secretary's own conversation; NOT_FOUND when there is none.
  virtual bool Own(const std::string& session_id);
  // A session of the person's, as the request asks (its Agent, folder and worktree).
  virtual api::CreateSessionResult Create(const api::CreateSessionRequest& req);
  // Any session of this host, as GetSession answers it (NOT_FOUND when there is none).
  virtual std::shared_ptr<api::SessionSummary> Get(const std::string& session_id);
  // What waits on the person, as ListWaiting answers it; none without those reads.
  virtual std::vector<std::shared_ptr<api::WaitingItem>> ListWaiting() { return {}; }
};

// A chat's messages after a number, as the chat copy has them.
using ChatTail = port::ChatTail;

// The chats as the records copy keeps them; none on a host without an account service.
using Chats = port::ChatTails;

// The events of an outside object that reached the account's inbox, as the account server
// keeps them; none on a host without an account service.
using Objects = port::ObjectEvents;

// One message of a group topic as the secretary reads it.
using TopicMessage = port::TopicMessage;

// A group topic read after a message number.
using TopicView = port::TopicView;

// The account's inbox and the reply requests of chats, as the records views keep them; none on a
// host without an account service.
using Inbox = port::ChatInbox;

// The person's presence: whether any client holds the host, when the last one left, and a signal
// of the next change.
struct PresenceNow {
  bool Present = false;
  base::Time Left{};
  std::shared_ptr<const base::Signal> Changed;
};

// A session's organisation and whether it keeps itself out of memory (the host's face).
using KeptOutAnswer = port::KeptOutAnswer;

// The account's settings and devices, as the records views keep them.
using AccountListing = port::AccountListing;
using Account = port::Account;

}  // namespace quav::secretary::service
