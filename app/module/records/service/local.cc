// The chat reads for the host's own modules, taken the road the local UI's reads take (the copy
// while it may answer, else the server), and the one server call of a typed chat write.
#include <exception>
#include <functional>

#include "app/module/records/service/chats_part.h"
#include "app/module/records/service/serving_part.h"
#include "app/port/server.h"
#include "server/api/model/chat.h"
#include "server/api/routes/routes.h"
#include "server/api/routes/server_op.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {

api::ListChatsResult Chats::ListChats(const api::ListChatsRequest& req) {
  return readTyped(serving_, ops::chat::ListChats, req);
}

api::GetChatResult Chats::GetChat(const api::GetChatRequest& req) {
  return readTyped(serving_, ops::chat::GetChat, req);
}

api::ListChatTopicsResult Chats::ListChatTopics(const api::ListChatTopicsRequest& req) {
  return readTyped(serving_, ops::chat::ListChatTopics, req);
}

api::GetChatTopicResult Chats::GetChatTopic(const api::GetChatTopicRequest& req) {
  return readTyped(serving_, ops::chat::GetChatTopic, req);
}

void Chats::passCall(const std::function<void(const base::Context&)>& call) {
  const base::Context ctx = base::Context().WithTimeout(opt_.Timeout);
  try {
    call(ctx);
  } catch (...) {
    sync_.countWrite();
    std::rethrow_exception(serving_.serverErr(std::current_exception()));
  }
  sync_.countWrite();
}

}  // namespace quav::records::service
