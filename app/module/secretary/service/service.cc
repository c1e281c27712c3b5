/*
 * Answers the secretary's calls: sending a reply to a chat, opening or rotating its conversation,
 * and waiting for the change mark to move. Open and Rotate first call ensure, then run their work
 * through writes_ under the caller's command id, where they check state and residency before
 * touching the conversation under its rotating lock. Reply needs none of that and goes straight to
 * the account's records. Wait changes nothing and only loops on mark_.
 */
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
  // The length is counted in characters, not bytes, and after trimming, so a body of spaces alone
  // is refused as empty.
  if (body.empty() || base::RuneCount(body) > kMaxReplyBody) {
    throw fail::SecretaryBodyLengthOutOfRange(static_cast<int64_t>(kMaxReplyBody));
  }
  if (opt_.Records == nullptr) throw fail::SecretaryHostHasNoAccountService();
  if (req.Kind != "chat") throw fail::SecretaryKindNotChat();
  const std::string& chat = req.GetChat();
  if (chat.empty()) throw fail::SecretaryChatMessageNeedsChat();
  if (opt_.Records != nullptr) {
    std::optional<port::ReplyPlace> place;
    try {
      place = opt_.Records->Where(chat, 0);
    } catch (const std::exception&) {
      // A copy that cannot be read leaves the server to refuse what it must.
    }
    if (place && place->Self) throw fail::SecretaryReplyDraftNoChat(chat);
    // A title of spaces counts as none, so a group chat with no topic and the title "  " is
    // refused here.
    if (place && place->Group && !req.Topic && base::TrimUnicodeSpace(req.GetTitle()).empty()) {
      throw fail::SecretaryReplyGroupNeedsTopicOrTitle();
    }
  }

  api::SendChatMessageRequest send;
  send.WriteMeta = std::make_shared<api::WriteMeta>();
  // Derived from the caller's id, so c1 always sends as c1.reply and a repeated call carries the
  // same id. The receipt below names c1 itself.
  send.WriteMeta->CommandID = id + ".reply";
  send.Chat = chat;
  send.Body = body;
  send.AsSecretary = true;
  send.Topic = req.Topic;
  send.Title = req.Title;
  send.ReplyWanted = req.ReplyWanted;
  send.AdaptiveCard = req.AdaptiveCard;
  opt_.Records->SendChatMessage(send);

  api::ReplyResult out;
  out.Sent = body;
  out.Receipt = hostcontract::Receipt(id, std::nullopt, now_->Now());
  return out;
}

api::OpenSecretaryResult Service::Open(const api::OpenSecretaryRequest& req) {
  ensure(base::Context());
  const std::string id = hostcontract::CommandID(req.WriteMeta.get());
  return writes_.composite<api::OpenSecretaryResult>(id, "open", req, [&] {
    StateNow st = state();
    // The state is worked out again after the claim, because st still says CLAIMING. If the claim
    // did not settle on this device, the READY check below refuses.
    if (st.State == api::SecretaryState::CLAIMING) {
      hosting_.claimInbox(true);
      hosting_.forgetHost();
      st = state();
    }
    if (st.State == api::SecretaryState::OFF) throw fail::SecretaryOffOnHost();
    if (st.State != api::SecretaryState::READY) throw fail::SecretaryNoSecretaryHost(st.Reason);
    if (std::string why = hosting_.modeUnread(); !why.empty())
      throw fail::SecretaryRunCannotStart(why);
    bool resident = false;
    {
      std::lock_guard lock(mu_);
      resident = resident_;
    }
    if (!resident) throw fail::SecretaryHostComposedForCommand();
    {
      // The lock covers the open alone, and mu_ was released before it is taken.
      std::lock_guard rot(conversation_.rotating());
      conversation_.open(id);
    }
    hosting_.accountSettings(false);
    api::OpenSecretaryResult r;
    r.Secretary = std::make_shared<api::Secretary>(secretaryWith());
    r.Receipt = hostcontract::Receipt(id, std::nullopt, now_->Now());
    return r;
  });
}

api::RotateSecretaryResult Service::Rotate(const api::RotateSecretaryRequest& req) {
  ensure(base::Context());
  const std::string id = hostcontract::CommandID(req.WriteMeta.get());
  return writes_.composeWith<api::RotateSecretaryResult>(id, Payload::Of(req), [&] {
    const StateNow st = state();
    // Off has no reason of its own to put after "not ready:".
    if (st.State == api::SecretaryState::OFF) throw fail::SecretaryOffOnHost();
    if (st.State != api::SecretaryState::READY) throw fail::SecretaryNotReady(st.Reason);
    bool resident = false;
    {
      std::lock_guard lock(mu_);
      resident = resident_;
    }
    if (!resident) throw fail::SecretaryNeedsResidentHost();
    api::RotateSecretaryResult r;
    // Held until the answer is built, so the secretary reported is the one this rotation left.
    std::lock_guard rot(conversation_.rotating());
    r.Handoff = conversation_.rotateLocked(id);
    r.Secretary = std::make_shared<api::Secretary>(secretaryWith());
    r.Receipt = hostcontract::Receipt(id, std::nullopt, now_->Now());
    return Work<api::RotateSecretaryResult>{std::move(r), nullptr};
  });
}

api::WaitSecretaryResult Service::Wait(const base::Context& ctx,
                                       const api::WaitSecretaryRequest& req) {
  if (req.WaitMs && (*req.WaitMs < 0 || *req.WaitMs > kMaxWaitMs)) {
    throw fail::SecretaryWaitMsOutOfRange();
  }
  if (req.After && *req.After < 0) throw fail::SecretaryAfterMustNotNegative();
  // With neither field given this is a plain read: after is 0 and the deadline has already passed.
  const uint64_t after = static_cast<uint64_t>(req.GetAfter());
  const base::Context until =
      ctx.On(*now_).WithTimeout(static_cast<int64_t>(req.GetWaitMs()) * base::kMillisecond);
  api::WaitSecretaryResult out;
  for (;;) {
    // The mark and its signal are read together, so a move that comes before the wait still ends
    // it.
    auto [mark, moved] = mark_.Read();
    out.Mark = static_cast<int64_t>(mark);
    // Any difference answers, not just a higher mark: a caller holding 12 from before a restart
    // gets the new, lower mark at once.
    if (mark != after || until.Done()) return out;
    if (!moved->Wait(until)) return out;
  }
}

}  // namespace quav::secretary::service
