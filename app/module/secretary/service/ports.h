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
#include "app/port/chats.h"
#include "app/port/modules.h"
#include "app/port/presence.h"
#include "app/port/purpose_sessions.h"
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

class Replies {
 public:
  virtual ~Replies() = default;
  // Sends the message through the account server; its refusals are thrown as they are.
  virtual api::ChatWriteResult SendChatMessage(const api::SendChatMessageRequest& req) = 0;
};

class Places {
 public:
  virtual ~Places() = default;
  // Throws when the copy cannot be read.
  virtual ReplyPlace Where(const std::string& chat, int64_t topic) = 0;
};

// The session service as the secretary sees it: its own sessions (purpose "secretary") and the
// operations it runs on them.
using Sessions = port::PurposeSessions;

// A chat's messages after a number, as the chat copy has them.
using ChatTail = port::ChatTail;

// The chats as the records copy keeps them; none on a host without an account service.
class Chats {
 public:
  virtual ~Chats() = default;
  // At most limit messages after `after`, oldest first (limit 0: none, only Last); none when the
  // chat is not in the copy. Throws when the copy cannot be read.
  virtual std::optional<ChatTail> ChatAfter(const std::string& chat, int64_t after, int limit) = 0;
  // Whether the chat copy is live.
  virtual bool Live() { return true; }
};

// The events of an outside object that reached the account's inbox, as the account server
// keeps them; none on a host without an account service.
class Objects {
 public:
  virtual ~Objects() = default;
  // One page; refusals are typed (NOT_FOUND: an object the account was never told of).
  virtual api::ListObjectEventsResult ListObjectEvents(const api::ListObjectEventsRequest& req) = 0;
};

// One message of a group topic as the secretary reads it.
using TopicMessage = port::TopicMessage;

// A group topic read after a message number.
using TopicView = port::TopicView;

// The account's inbox and the reply requests of chats, as the records views keep them; none on a
// host without an account service. The reads a host does not offer refuse with an error
// (Usernames: none known).
class Inbox {
 public:
  virtual ~Inbox() = default;
  // The messages whose reply requests wait for the secretary; throws when they cannot be read.
  virtual std::vector<PendingChat> PendingChats() = 0;
  // One page, as ListInbox answers it; throws when it cannot be read.
  virtual api::ListInboxResult ListInbox(const api::ListInboxRequest& req);
  // Usernames by account id, for the ids that have one.
  virtual std::map<std::string, std::string> Usernames(const std::vector<std::string>& ids);
  // Marks the items, through the account server; its refusals are thrown as they are.
  virtual api::MarkInboxResult MarkInbox(const api::MarkInboxRequest& req);
  // Marks the reply request of a chat (topic 0) or topic with a state word, once per command id.
  virtual void MarkReplyRequest(const std::string& command_id, const std::string& chat,
                                int64_t topic, const std::string& state) = 0;
  // The topic's messages after a number; none when the chat is no group of the copy or the
  // topic is not in it. Throws when the copy cannot be read.
  virtual std::optional<TopicView> TopicSince(const std::string& chat, int64_t topic,
                                              int64_t after);
  // A signal of the next move of the copy's change marks; none when the copy has no marks.
  virtual std::shared_ptr<const base::Signal> MarksChanged();
};

// The person's presence: whether any client holds the host, when the last one left, and a signal
// of the next change.
using PresenceNow = port::PresenceNow;

// A session's organisation and whether it keeps itself out of memory (the host's face).
using KeptOutAnswer = port::KeptOutAnswer;

// One reading of the account's settings.
struct AccountListing {
  std::vector<std::shared_ptr<api::SettingField>> Items;
  bool SignedIn = false;
};

// The account's settings and devices, as the records views keep them.
class Account {
 public:
  virtual ~Account() = default;
  // From the held answer while it is good; throws when it cannot be read.
  virtual AccountListing AccountSettings() = 0;
  // Asks the account server now.
  virtual AccountListing AccountSettingsNow() = 0;
  virtual void SetAccountSetting(const std::string& name, const std::string& value) = 0;
  // Applied only while the setting still holds expected (empty: none); refused
  // FAILED_PRECONDITION when another value stands.
  virtual void ClaimAccountSetting(const std::string& name, const std::string& value,
                                   const std::string& expected) = 0;
  // This device's id at the account.
  virtual std::string DeviceID() = 0;
  // Fires at the next drop of the held settings.
  virtual std::shared_ptr<const base::Signal> SettingsMoved() = 0;
  // The account's devices as the copy has them, and whether the copy knows them.
  virtual std::pair<std::map<std::string, std::shared_ptr<api::Device>>, bool> AccountDevices() {
    return {{}, false};
  }
};

}  // namespace quav::secretary::service
