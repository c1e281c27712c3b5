#include "app/module/secretary/service/service.h"

#include <exception>
#include <string>
#include <utility>

#include "app/internal/contract/contract.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"

namespace quav::secretary::service {

api::ReplyResult Service::Reply(const api::ReplyRequest& req) {
  const std::string id = hostcontract::CommandID(req.WriteMeta.get());
  const std::string body(base::TrimUnicodeSpace(req.Body));
  if (body.empty() || base::RuneCount(body) > kMaxReplyBody) {
    throw fail::SecretaryBodyLengthOutOfRange(static_cast<int64_t>(kMaxReplyBody));
  }
  if (opt_.Replies == nullptr) throw fail::SecretaryHostHasNoAccountService();
  if (req.Kind != "chat") throw fail::SecretaryKindNotChat();
  const std::string& chat = req.GetChat();
  if (chat.empty()) throw fail::SecretaryChatMessageNeedsChat();
  if (opt_.Places != nullptr) {
    std::optional<ReplyPlace> place;
    try {
      place = opt_.Places->Where(chat, 0);
    } catch (const std::exception&) {
      // A copy that cannot be read leaves the server to refuse what it must.
    }
    if (place && place->Self) throw fail::SecretaryReplyDraftNoChat(chat);
    if (place && place->Group && !req.Topic && base::TrimUnicodeSpace(req.GetTitle()).empty()) {
      throw fail::SecretaryReplyGroupNeedsTopicOrTitle();
    }
  }

  api::SendChatMessageRequest send;
  send.WriteMeta = std::make_shared<api::WriteMeta>();
  send.WriteMeta->CommandID = id + ".reply";
  send.Chat = chat;
  send.Body = body;
  send.AsSecretary = true;
  send.Topic = req.Topic;
  send.Title = req.Title;
  send.ReplyWanted = req.ReplyWanted;
  send.AdaptiveCard = req.AdaptiveCard;
  opt_.Replies->SendChatMessage(send);

  api::ReplyResult out;
  out.Sent = body;
  out.Receipt = hostcontract::Receipt(id, std::nullopt, now_->Now());
  return out;
}

}  // namespace quav::secretary::service
