// The chat copy's shapes that the records module gives and the secretary reads: a message whose
// reply request waits for the secretary, a group topic and a chat read after a message, and
// where a reply goes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quav::api {
struct ChatMessage;
struct ChatReplyRequest;
}  // namespace quav::api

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

}  // namespace quav::port
