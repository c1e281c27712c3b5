// The records as the secretary reads the account: its settings, this device's id and the
// account's devices as the copy has them, the chat write, where a reply goes, the chats after a
// message, and the inbox with the reply requests of chats and the topics read since a message, a
// project's name and a session op sent. Each call is a read or write of the part that owns it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/records.h"

namespace quav::records::service {

class Service;

class AccountFaces final : public port::SecretaryRecords {
 public:
  // The service outlives it.
  explicit AccountFaces(Service& service) : service_(service) {}

  port::AccountListing AccountSettings() override;
  port::AccountListing AccountSettingsNow() override;
  void SetAccountSetting(const std::string& name, const std::string& value) override;
  void ClaimAccountSetting(const std::string& name, const std::string& value,
                           const std::string& expected) override;
  std::string DeviceID() override;
  std::shared_ptr<const base::Signal> SettingsMoved() override;
  std::pair<std::map<std::string, std::shared_ptr<api::Device>>, bool> AccountDevices() override;

  api::ChatWriteResult SendChatMessage(const api::SendChatMessageRequest& req) override;
  port::ReplyPlace Where(const std::string& chat, int64_t topic) override;
  std::optional<port::ChatTail> ChatAfter(const std::string& chat, int64_t after,
                                          int limit) override;
  bool Live() override;

  std::vector<port::PendingChat> PendingChats() override;
  api::ListInboxResult ListInbox(const api::ListInboxRequest& req) override;
  std::vector<std::shared_ptr<api::InboxItem>> InboxItems(std::optional<api::InboxState> state,
                                                          int limit) override;
  std::map<std::string, std::string> Usernames(const std::vector<std::string>& ids) override;
  api::MarkInboxResult MarkInbox(const api::MarkInboxRequest& req) override;
  void MarkReplyRequest(const std::string& command_id, const std::string& chat, int64_t topic,
                        const std::string& state) override;
  std::optional<port::TopicView> TopicSince(const std::string& chat, int64_t topic,
                                            int64_t after) override;
  std::optional<int64_t> TopicLast(const std::string& chat, int64_t topic) override;
  std::shared_ptr<const base::Signal> MarksChanged() override;

  std::string ProjectName(std::string_view project_id) override;
  api::SessionOpResult SendOp(const api::SendSessionOpRequest& req) override;

 private:
  Service& service_;
};

}  // namespace quav::records::service
