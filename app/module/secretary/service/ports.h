// What the secretary service reaches of the rest of the host: the chat write it replies through
// and the reader that tells where a reply goes. The host's adapters over the records views give
// them; a host without an account service gives none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quav::api {
struct ChatReplyRequest;
struct ChatWriteResult;
struct SendChatMessageRequest;
}  // namespace quav::api

namespace quav::secretary::service {

// Where a reply to a chat or topic goes, as the copy knows it.
struct ReplyPlace {
  bool Known = false;
  bool Group = false;
  bool Self = false;  // the person's chat with themselves
  int64_t Mine = 0;   // the last_seq of the person's member entry there
  std::shared_ptr<api::ChatReplyRequest> Request;
};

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

}  // namespace quav::secretary::service
