/*
 * Takes chat messages for the chats a test has added and makes up the answer the account server
 * would give. Send checks the token, the chat and then the command id, and only a message that
 * passes as new is kept, numbered and answered. The test's calls and the handler share one State
 * under its mutex, so chats must be added before messages to them arrive.
 */
#include "app/caller/server/testing/chat_routes.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::server::testing {

namespace {

constexpr char kAt[] = "2026-01-01T00:00:00.000Z";

}  // namespace

struct ChatRoutes::State {
  struct Chat {
    std::string with;
    int64_t messages = 0;
  };
  mutable std::mutex mu;  // guards everything below
  std::map<std::string, Chat> chats;
  std::string positions;
  std::vector<api::SendChatMessageRequest> sent;
  std::map<std::string, Reply> answered;  // by command id, as the server replays a repeat

  Reply Send(const Request& r) {
    if (r.header.Get("Authorization").empty()) {
      return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
    }
    auto req = api::FromJSON<api::SendChatMessageRequest>(r.body);
    std::lock_guard lock(mu);
    auto it = chats.find(r.Segment(3));
    if (it == chats.end()) return Reply::Refused(404, api::Code::NOT_FOUND, "no such chat");
    const std::string command = req.WriteMeta ? req.WriteMeta->CommandID : "";
    // Looked up before the message is kept or counted, so a repeat adds nothing to sent and uses
    // up no number. Requests without a command id are not matched with one another, and each
    // counts as new.
    if (auto again = answered.find(command); !command.empty() && again != answered.end()) {
      return again->second;
    }
    sent.push_back(req);
    Chat& c = it->second;
    api::ChatWriteResult out;
    out.Message = std::make_shared<api::ChatMessage>();
    // Counting up first makes 1 the first number: the first message to ch_1 is msg_ch_1_1 with Seq
    // 1, the next msg_ch_1_2 with Seq 2.
    out.Message->ID = fmt::format("msg_{}_{}", it->first, ++c.messages);
    out.Message->Seq = c.messages;
    out.Message->Author = "me";
    out.Message->At = kAt;
    out.Message->Body = req.Body;
    out.Message->Topic = req.Topic;
    out.Chat = std::make_shared<api::Chat>();
    out.Chat->ID = it->first;
    out.Chat->With = c.with;
    out.Chat->StartedAt = kAt;
    out.Chat->LastAt = kAt;
    out.Chat->MessageCount = c.messages;
    // The chat counts as read up to the message just written.
    out.Chat->ReadSeq = c.messages;
    out.Chat->Writable = true;
    out.Chat->Last = out.Message;
    Reply reply = Reply::Record(out);
    if (!positions.empty()) reply.Positions(positions);
    // Stored after the position is added, so a repeat carries the position of the first answer
    // even if SetPositions was called in between.
    if (!command.empty()) answered.emplace(command, reply);
    return reply;
  }
};

ChatRoutes::ChatRoutes(AccountServer& server) : s_(std::make_shared<State>()) {
  server.On("chat", "SendChatMessage", [s = s_](const Request& r) { return s->Send(r); });
}

void ChatRoutes::Add(const std::string& chat, const std::string& with) {
  std::lock_guard lock(s_->mu);
  // Adding a chat again changes its member but keeps its message count, so numbering goes on.
  s_->chats[chat].with = with;
}

void ChatRoutes::SetPositions(std::string text) {
  std::lock_guard lock(s_->mu);
  s_->positions = std::move(text);
}

std::vector<api::SendChatMessageRequest> ChatRoutes::Sent() const {
  std::lock_guard lock(s_->mu);
  return s_->sent;
}

}  // namespace quav::server::testing
