// What the chat views (chats_part.h) hand out and share: the secretary's views of the chat copy,
// the mark of a chat a person holds with themself, and the writes of a server's chat answer into
// the copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quav::api {
struct Chat;
struct ChatMessage;
struct ChatReplyRequest;
struct ChatTopic;
}  // namespace quav::api

namespace quav::records::service {

class Listings;

// One message of a reply request the person handed to the secretary.
struct PendingChat {
  std::string Chat;
  // A chat of two: the other member's username ("someone" unnamed); a group: its title.
  std::string With;
  std::string Author;  // the author's username, "someone" unnamed
  std::string Body;    // mentions as typed
  int64_t Seq = 0;
  bool Group = false;
  int64_t Topic = 0;  // 0 in a chat of two
  std::string TopicTitle;
};

// One message of a topic as the secretary reads it.
struct TopicMessage {
  int64_t Seq = 0;
  std::string Author;  // the author's username, "someone" unnamed
  std::string Body;    // mentions as typed; empty when retracted
  bool Retracted = false;
  bool BySecretary = false;
  std::string BySession;
  bool Mine = false;   // the person's own words: neither the secretary's nor a session's
  bool Asked = false;  // reply wanted, and the person among its recipients
};

// A group topic read since a message.
struct TopicView {
  std::string With;  // the group's title
  std::string Title;
  int64_t Last = 0;  // the topic's last_seq
  std::shared_ptr<api::ChatReplyRequest> Reply;
  std::vector<TopicMessage> Messages;  // oldest first
  int64_t Scanned = 0;                 // the highest message seq looked at, the start when none was
  bool Full = false;                   // the scan stopped at its limit: more may follow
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

// Where a reply to a chat or topic goes.
struct ReplyPlace {
  bool Known = false;
  bool Group = false;
  bool Self = false;
  int64_t Mine = 0;  // the last_seq of the person's member entry there
  std::shared_ptr<api::ChatReplyRequest> Request;
};

// Marks a chat of two the person holds with themself as self; whether it marked it.
bool markSelf(api::Chat* chat, std::string_view person);

// Writes a topic a server answered into the server's chat copy, unless the copy holds a later
// one. Nothing without a feed position.
void topicThrough(Listings& listings, std::string_view server, const api::ChatTopic& topic,
                  int64_t now_ms);
// Writes a chat (keeping the copy's pin) and, when given, one of its messages into the copy.
// Both stamp their rows as touched at now_ms.
void chatThrough(Listings& listings, std::string_view server, const api::Chat& chat,
                 const api::ChatMessage* message, int64_t now_ms);

}  // namespace quav::records::service
