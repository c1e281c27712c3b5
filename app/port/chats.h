// The chat copy's shapes that the records module gives and the secretary reads: a message whose
// reply request waits for the secretary, a group topic and a chat read after a message, and
// where a reply goes; and the records module's faces over them: the chat write, where a reply
// goes, the chats read after a message and the account's inbox with its reply requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quav::api {
enum class InboxState : int64_t;
struct ChatMessage;
struct ChatReplyRequest;
struct ChatWriteResult;
struct InboxItem;
struct ListInboxRequest;
struct ListInboxResult;
struct MarkInboxRequest;
struct MarkInboxResult;
struct SendChatMessageRequest;
}  // namespace quav::api

namespace quav::base {
class Signal;
}  // namespace quav::base

namespace quav::port {

// One message of a reply request the person handed to the secretary.
struct PendingChat {
  std::string Chat;
  // A chat of two: the other member's username ("someone" unnamed); a group: its title.
  std::string With;
  std::string Author;  // the author's username, "someone" unnamed
  std::string Body;    // mentions as typed
  std::string TopicTitle;
  int64_t Seq = 0;
  int64_t Topic = 0;  // 0 in a chat of two
  bool Group = false;
};

// One message of a topic as the secretary reads it.
struct TopicMessage {
  int64_t Seq = 0;
  std::string Author;  // the author's username, "someone" unnamed
  std::string Body;    // mentions as typed; empty when retracted
  bool Retracted = false;
  bool BySecretary = false;
  std::string BySession;  // the session that wrote it; empty for none
  bool Mine = false;      // the person's own words: neither the secretary's nor a session's
  bool Asked = false;     // reply wanted, and the person among its recipients
};

// A group topic read since a message.
struct TopicView {
  std::string With;  // the group's title
  std::string Title;
  int64_t Last = 0;                              // the topic's last_seq
  std::shared_ptr<api::ChatReplyRequest> Reply;  // the person's reply request there, or none
  std::vector<TopicMessage> Messages;            // the topic's own, oldest first
  int64_t Scanned = 0;  // the highest message seq looked at, the start when none was
  bool Full = false;    // the scan stopped at its limit: more may follow
};

// A chat's messages after a seq.
struct ChatTail {
  bool Group = false;
  std::string Title;
  std::string Me;                            // the person's account id
  std::map<std::string, std::string> Names;  // authors that could be named
  int64_t Last = 0;                          // the chat's highest message seq in the copy
  std::vector<std::shared_ptr<api::ChatMessage>> Messages;  // oldest first, mentions as typed
  std::map<int64_t, std::string> TopicTitles;
};

// Where a reply to a chat or topic goes, as the copy knows it.
struct ReplyPlace {
  bool Known = false;
  bool Group = false;
  bool Self = false;  // the person's chat with themselves
  int64_t Mine = 0;   // the last_seq of the person's member entry there
  std::shared_ptr<api::ChatReplyRequest> Request;
};

// The chat write a reply goes through.
class ChatReplies {
 public:
  virtual ~ChatReplies() = default;
  // Sends the message through the account server; its refusals are thrown as they are.
  virtual api::ChatWriteResult SendChatMessage(const api::SendChatMessageRequest& req) = 0;
};

// Where a reply to a chat or topic goes.
class ReplyPlaces {
 public:
  virtual ~ReplyPlaces() = default;
  // Throws when the copy cannot be read.
  virtual ReplyPlace Where(const std::string& chat, int64_t topic) = 0;
};

// The chats as the copy keeps them.
class ChatTails {
 public:
  virtual ~ChatTails() = default;
  // At most limit messages after `after`, oldest first (limit 0: none, only Last); none when the
  // chat is not in the copy. Throws when the copy cannot be read.
  virtual std::optional<ChatTail> ChatAfter(const std::string& chat, int64_t after, int limit) = 0;
  // Whether the chat copy is live.
  virtual bool Live() { return true; }
};

// The account's inbox and the reply requests of chats, as the records views keep them. The reads
// a host does not offer refuse with an error (Usernames: none known; InboxItems and TopicLast:
// none).
class ChatInbox {
 public:
  virtual ~ChatInbox() = default;
  // The messages whose reply requests wait for the secretary; throws when they cannot be read.
  virtual std::vector<PendingChat> PendingChats() = 0;
  // One page, as ListInbox answers it; throws when it cannot be read.
  virtual api::ListInboxResult ListInbox(const api::ListInboxRequest& req);
  // The items of a state (none: the default listing), at most limit, as ListInbox answers them;
  // throws when they cannot be read.
  virtual std::vector<std::shared_ptr<api::InboxItem>> InboxItems(
      std::optional<api::InboxState> state, int limit);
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
  // A group topic's last message; none when the copy holds no such topic.
  virtual std::optional<int64_t> TopicLast(const std::string& chat, int64_t topic);
  // A signal of the next move of the copy's change marks; none when the copy has no marks.
  virtual std::shared_ptr<const base::Signal> MarksChanged();
};

}  // namespace quav::port
