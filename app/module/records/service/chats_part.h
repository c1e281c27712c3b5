// The chat views: the chat reads answered from the copy (the chat list, a chat with its messages,
// a group's topics, a topic with its messages; chats.cc) and taken by the host's own modules the
// road the local UI's reads take (local.cc); the secretary's reads of the chat copy as it stands,
// live or not, and the chat writes it makes, each bringing the server's answer into the copy
// before the feed does (secchats.cc). Authors and mentions are named through the people table.
//
// Locks: none of its own. Reads are store reads; a write's answer goes into the copy in a write
// transaction of its own (Listings::through); no lock is held across a server call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/records/service/chats.h"
#include "app/module/records/service/core.h"

namespace quav::port {
class Server;
}  // namespace quav::port

namespace quav::records::service {

class Chats : private View {
 public:
  Chats(const Core& core, People& people) : View(core), people_(people) {}

  // The copy readers of the four chat reads, entered in the tables.
  void readers(RouteTables& s);

  // The chat reads as the local UI's reads of the same routes go: the copy while it may answer,
  // else the server. Each fails with the sign-in's failure when nobody is signed in.
  api::ListChatsResult ListChats(const api::ListChatsRequest& req);
  api::GetChatResult GetChat(const api::GetChatRequest& req);
  api::ListChatTopicsResult ListChatTopics(const api::ListChatTopicsRequest& req);
  api::GetChatTopicResult GetChatTopic(const api::GetChatTopicRequest& req);
  // The secretary's reads of the chat copy as it stands; signed out each reads nothing. A
  // store failure is thrown.
  std::vector<port::PendingChat> PendingChats();
  // None when the chat is no group of the copy or the topic is not in it.
  std::optional<port::TopicView> TopicSince(const std::string& chat, int64_t topic, int64_t after);
  // None when the chat is not in the copy or is one with oneself; limit 0 or less reads Last
  // alone.
  std::optional<port::ChatTail> ChatAfter(const std::string& chat, int64_t after, int limit);
  bool ChatCopyLive();
  port::ReplyPlace ReplyPlace(const std::string& chat, int64_t topic);
  // The chat writes, passed to the server; the chat and message answered go into the copy.
  api::ChatWriteResult MarkReplyRequest(const api::MarkReplyRequestRequest& req);
  api::MarkInboxResult MarkInbox(const api::MarkInboxRequest& req);
  api::ChatWriteResult SendChatMessage(const api::SendChatMessageRequest& req);

 private:
  std::optional<api::ListChatsResult> chatsCopy(const port::Login& login,
                                                const api::ListChatsRequest& req);
  std::optional<api::GetChatResult> chatCopy(const port::Login& login,
                                             const api::GetChatRequest& req,
                                             api::model::StoredTexts& texts);
  std::optional<api::ListChatTopicsResult> topicsCopy(const port::Login& login,
                                                      const api::ListChatTopicsRequest& req);
  std::optional<api::GetChatTopicResult> topicCopy(const port::Login& login,
                                                   const api::GetChatTopicRequest& req);
  // The signed-in login; none signed out.
  std::optional<port::Login> chatLogin();
  // The usernames of those ids that can be named, and a text with its mentions as typed.
  std::map<std::string, std::string> chatNames(const port::Login& login,
                                               const std::vector<std::string>& ids);
  std::string chatTyped(const std::string& text);
  // One write of the chat service on the server, made by call bounded by Timeout and counted as
  // a write passed whatever its outcome; a failure as the serving path answers it.
  void passCall(const std::function<void(const base::Context&)>& call);
  // passCall of a typed call of the server for the login (secchats.cc).
  template <class Req, class Res>
  Res pass(const port::Login& login,
           std::shared_ptr<Res> (port::Server::*call)(const base::Context&, std::string_view,
                                                      std::string_view, const Req&),
           const Req& req);

  People& people_;
};

}  // namespace quav::records::service
