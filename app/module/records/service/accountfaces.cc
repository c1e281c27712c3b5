// Each face a call of the part that owns the read or the write.
#include "app/module/records/service/accountfaces.h"

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/records/service/service.h"
#include "base/context.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {

// Forwards the secretary's calls to the part of the records service that owns each read or write,
// and reshapes arguments or answers only where the two sides differ. It keeps no state but the
// service reference and takes no lock, so holding answers and guarding data stay with the parts.
// Nothing is caught here, so a failure in a part reaches the caller as it was thrown.
port::AccountListing AccountFaces::AccountSettings() {
  SettingsListed got = service_.accountSettings().List();
  return {std::move(got.items), got.signedIn};
}

port::AccountListing AccountFaces::AccountSettingsNow() {
  // The same shape as the held listing, but every settings service is asked again even when its
  // held list is still good.
  SettingsListed got = service_.accountSettings().ListNow();
  return {std::move(got.items), got.signedIn};
}

void AccountFaces::SetAccountSetting(const std::string& name, const std::string& value) {
  // The stored setting that Set returns is dropped, so a caller learns of failure only by the
  // exception.
  service_.accountSettings().Set(name, value);
}

void AccountFaces::ClaimAccountSetting(const std::string& name, const std::string& value,
                                       const std::string& expected) {
  // A value other than expected on the server also comes back as an exception, since there is no
  // result to look at.
  service_.accountSettings().Claim(name, value, expected);
}

std::string AccountFaces::DeviceID() { return service_.DeviceID(); }

std::shared_ptr<const base::Signal> AccountFaces::SettingsMoved() {
  // The signal stands for the next drop only, so take it before reading the settings; a drop
  // during the read is then still noticed.
  return service_.accountSettings().Moved();
}

std::pair<std::map<std::string, std::shared_ptr<api::Device>>, bool>
AccountFaces::AccountDevices() {
  return service_.devices().AccountDevices();
}

api::ChatWriteResult AccountFaces::SendChatMessage(const api::SendChatMessageRequest& req) {
  return service_.chats().SendChatMessage(req);
}

port::ReplyPlace AccountFaces::Where(const std::string& chat, int64_t topic) {
  return service_.chats().ReplyPlace(chat, topic);
}

std::optional<port::ChatTail> AccountFaces::ChatAfter(const std::string& chat, int64_t after,
                                                      int limit) {
  return service_.chats().ChatAfter(chat, after, limit);
}

bool AccountFaces::Live() { return service_.chats().ChatCopyLive(); }

std::vector<port::PendingChat> AccountFaces::PendingChats() {
  return service_.chats().PendingChats();
}

api::ListInboxResult AccountFaces::ListInbox(const api::ListInboxRequest& req) {
  return service_.inbox().ListInbox(req);
}

std::vector<std::shared_ptr<api::InboxItem>> AccountFaces::InboxItems(
    std::optional<api::InboxState> state, int limit) {
  api::ListInboxRequest req;
  req.State = state;
  req.Limit = limit;
  // The return type is a value, so the items are out of the temporary result before it is
  // destroyed.
  return service_.inbox().ListInbox(req).GetItems();
}

std::map<std::string, std::string> AccountFaces::Usernames(const std::vector<std::string>& ids) {
  return service_.people().UsernamesHere(base::Context(), ids);
}

api::MarkInboxResult AccountFaces::MarkInbox(const api::MarkInboxRequest& req) {
  return service_.chats().MarkInbox(req);
}

void AccountFaces::MarkReplyRequest(const std::string& command_id, const std::string& chat,
                                    int64_t topic, const std::string& state) {
  api::MarkReplyRequestRequest req;
  // WriteMeta is held by pointer and must exist before the id is set. The id is the caller's own,
  // so a repeated call can carry the same one.
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = command_id;
  req.Chat = chat;
  // Zero means no topic and leaves the field unset: 12 is sent as 12, while 0 is not sent at all.
  if (topic != 0) req.Topic = topic;
  req.State = state;
  service_.chats().MarkReplyRequest(req);
}

std::optional<port::TopicView> AccountFaces::TopicSince(const std::string& chat, int64_t topic,
                                                        int64_t after) {
  return service_.chats().TopicSince(chat, topic, after);
}

std::optional<int64_t> AccountFaces::TopicLast(const std::string& chat, int64_t topic) {
  // Read after the highest number there is: the view without its messages.
  std::optional<port::TopicView> t =
      service_.chats().TopicSince(chat, topic, std::numeric_limits<int64_t>::max());
  // A missing view stays distinct from a topic whose last number is 0.
  if (!t) return std::nullopt;
  return t->Last;
}

std::shared_ptr<const base::Signal> AccountFaces::MarksChanged() {
  return service_.marks().MarksChanged();
}

std::string AccountFaces::ProjectName(std::string_view project_id) {
  return service_.ProjectName(project_id);
}

api::SessionOpResult AccountFaces::SendOp(const api::SendSessionOpRequest& req) {
  return service_.SendOp(req);
}

}  // namespace quav::records::service
