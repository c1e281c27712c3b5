// The records' faces as tests fake them (app/port/records.h): the secretary's account, chats,
// inbox, project names, sent ops and memory's keeping; the host's account settings with their
// edits, and the account copy's events; the forks' sent ops; the link's device feed. Header-only,
// so that any test program that links the taker can take them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/records.h"
#include "base/error.h"
#include "base/signal.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/chat.h"
#include "server/api/model/devices.h"
#include "server/api/model/host.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"

namespace quav::port::testing {

// The secretary's records. Each call answers as a host whose records hold none of it: signed
// out, with no settings and no device id; a chat write refused; no place a reply could go, as a
// copy that cannot be read; no chat; an empty inbox and no topic; no signal; no project named;
// a session op refused as a host that cannot hand work into a Subject refuses it. A test derives
// from it for what it reads, or sets a part (account, replies, places, chats, inbox, projects,
// ops) to another fake, whose calls of that part answer in its place.
class FakeSecretaryRecords : public port::SecretaryRecords {
 public:
  FakeSecretaryRecords* account = nullptr;   // the settings, the device id and the devices
  FakeSecretaryRecords* replies = nullptr;   // the chat write
  FakeSecretaryRecords* places = nullptr;    // where a reply goes
  FakeSecretaryRecords* chats = nullptr;     // the chats after a message, and whether live
  FakeSecretaryRecords* inbox = nullptr;     // the inbox, reply requests and topics
  FakeSecretaryRecords* projects = nullptr;  // the names of projects
  FakeSecretaryRecords* ops = nullptr;       // the session ops sent

  AccountListing AccountSettings() override {
    return account ? account->AccountSettings() : AccountListing{};
  }
  AccountListing AccountSettingsNow() override {
    return account ? account->AccountSettingsNow() : AccountListing{};
  }
  void SetAccountSetting(const std::string& name, const std::string& value) override {
    if (account) account->SetAccountSetting(name, value);
  }
  void ClaimAccountSetting(const std::string& name, const std::string& value,
                           const std::string& expected) override {
    if (account) account->ClaimAccountSetting(name, value, expected);
  }
  std::string DeviceID() override { return account ? account->DeviceID() : ""; }
  std::shared_ptr<const base::Signal> SettingsMoved() override {
    return account ? account->SettingsMoved() : nullptr;
  }
  std::pair<std::map<std::string, std::shared_ptr<api::Device>>, bool> AccountDevices() override {
    if (account) return account->AccountDevices();
    return {{}, false};
  }

  api::ChatWriteResult SendChatMessage(const api::SendChatMessageRequest& req) override {
    if (replies) return replies->SendChatMessage(req);
    throw base::Error("no account service takes the message");
  }
  ReplyPlace Where(const std::string& chat, int64_t topic) override {
    if (places) return places->Where(chat, topic);
    throw base::Error("the chat copy cannot be read");
  }

  std::optional<ChatTail> ChatAfter(const std::string& chat, int64_t after, int limit) override {
    if (chats) return chats->ChatAfter(chat, after, limit);
    return std::nullopt;
  }
  bool Live() override { return chats ? chats->Live() : true; }

  std::vector<PendingChat> PendingChats() override {
    return inbox ? inbox->PendingChats() : std::vector<PendingChat>{};
  }
  api::ListInboxResult ListInbox(const api::ListInboxRequest& req) override {
    if (inbox) return inbox->ListInbox(req);
    api::ListInboxResult out;
    out.Items = std::vector<std::shared_ptr<api::InboxItem>>{};
    return out;
  }
  std::vector<std::shared_ptr<api::InboxItem>> InboxItems(std::optional<api::InboxState> state,
                                                          int limit) override {
    if (inbox) return inbox->InboxItems(state, limit);
    return {};
  }
  std::map<std::string, std::string> Usernames(const std::vector<std::string>& ids) override {
    if (inbox) return inbox->Usernames(ids);
    return {};
  }
  api::MarkInboxResult MarkInbox(const api::MarkInboxRequest& req) override {
    if (inbox) return inbox->MarkInbox(req);
    return {};
  }
  void MarkReplyRequest(const std::string& command_id, const std::string& chat, int64_t topic,
                        const std::string& state) override {
    if (inbox) inbox->MarkReplyRequest(command_id, chat, topic, state);
  }
  std::optional<TopicView> TopicSince(const std::string& chat, int64_t topic,
                                      int64_t after) override {
    if (inbox) return inbox->TopicSince(chat, topic, after);
    return std::nullopt;
  }
  std::optional<int64_t> TopicLast(const std::string& chat, int64_t topic) override {
    if (inbox) return inbox->TopicLast(chat, topic);
    return std::nullopt;
  }
  std::shared_ptr<const base::Signal> MarksChanged() override {
    return inbox ? inbox->MarksChanged() : nullptr;
  }

  std::string ProjectName(std::string_view project_id) override {
    return projects ? projects->ProjectName(project_id) : "";
  }
  api::SessionOpResult SendOp(const api::SendSessionOpRequest& req) override {
    if (ops) return ops->SendOp(req);
    throw fail::SecretaryHostCannotHandWorkInto();
  }
};

// The records as the host reads them. Each call answers as records that hold none of it, as the
// host without them: signed out with no settings; no copy, its long poll refused; no agents, no
// live state and no watched session, with no signal that fires. A test sets the settings listed,
// and the copy's marks for a live copy whose every long poll keeps its held marks ("none" when it
// held none).
class FakeHostRecords final : public port::HostRecords {
 public:
  // -- the account's settings; each set and reset told in sets --
  Listed listed;
  std::vector<std::string> missing;
  std::vector<std::string> sets;
  Listed List() override { return listed; }
  std::vector<std::string> NotServed() override { return missing; }
  api::AccountSettingResult Set(const api::SetSettingRequest& req) override {
    sets.push_back(req.Name + "=" + req.Value);
    api::AccountSettingResult r;
    r.Setting = std::make_shared<api::SettingField>();
    r.Setting->Name = req.Name;
    r.Setting->Value = req.Value;
    r.Setting->Scope = "account";
    return r;
  }
  api::AccountSettingResult Reset(const api::ResetSettingRequest& req) override {
    sets.push_back(req.Name + " reset");
    return {};
  }
  static std::shared_ptr<api::SettingField> Field(std::string module, std::string key) {
    auto f = std::make_shared<api::SettingField>();
    f->Module = module;
    f->Key = key;
    f->Name = module + "." + key;
    f->Scope = "account";
    return f;
  }

  // -- the copy: none unless marks are set; they never move --
  std::optional<std::map<std::string, int64_t>> marks;
  std::vector<std::string> held;
  std::shared_ptr<const base::Signal> MarksChanged() override { return changed_; }
  api::WaitAccountResult WaitAccount(const base::Context&,
                                     const api::WaitAccountRequest& req) override {
    if (!marks) throw base::Error("no account copy");
    held.push_back(req.Held.value_or("none"));
    api::WaitAccountResult r;
    r.Live = true;
    r.Marks = *marks;
    return r;
  }
  std::shared_ptr<const base::Signal> SyncChanged() override { return nullptr; }
  std::shared_ptr<const base::Signal> AgentsChanged() override { return nullptr; }

  // -- the watched sessions of other devices: none told --
  std::shared_ptr<const base::Signal> RemoteChanged() override { return nullptr; }
  std::function<void()> WatchSessions(const std::vector<std::string>&) override {
    return [] {};
  }
  std::pair<std::vector<std::shared_ptr<api::SessionStatusFrame>>, int64_t> WatchedSince(
      int64_t mark) override {
    return {{}, mark};
  }

 private:
  const std::shared_ptr<base::Signal> changed_ = std::make_shared<base::Signal>();
};

// The session ops a person's client sends, answered by `send`; with none, an op answers with
// nothing in it.
class FakeSessionOpSender : public port::SessionOpSender {
 public:
  std::function<api::SessionOpResult(const api::SendSessionOpRequest& req)> send;

  api::SessionOpResult SendOp(const api::SendSessionOpRequest& req) override {
    return send ? send(req) : api::SessionOpResult{};
  }
};

// Whether a session keeps itself out of memory, as `answer` says; with none, no session is kept
// out and none has an organisation.
class FakeMemoryKeeping : public port::MemoryKeeping {
 public:
  std::function<port::KeptOutAnswer(const std::string& session_id)> answer;

  port::KeptOutAnswer SessionKept(const std::string& session_id) override {
    return answer ? answer(session_id) : port::KeptOutAnswer{};
  }
};

// The device feed the link delivers to. Each report goes on to `to` when a test sets it (the
// copy's own feed, watched on the way), else nothing is there: the cursor is `cursor` (none), and
// what is delivered goes nowhere. A test derives from it for what it hears.
class FakeLinkFeed : public port::LinkFeed {
 public:
  port::LinkFeed* to = nullptr;
  std::string cursor;

  void LinkConnected(bool connected) override {
    if (to) to->LinkConnected(connected);
  }
  std::string LinkCursor(std::string_view server) override {
    return to ? to->LinkCursor(server) : cursor;
  }
  void LinkFrame(std::string_view server, std::string_view token,
                 const api::FeedFrame& frame) override {
    if (to) to->LinkFrame(server, token, frame);
  }
  void LinkLive(std::string_view server, std::string_view token, bool live, bool gone,
                std::string_view reason) override {
    if (to) to->LinkLive(server, token, live, gone, reason);
  }
  void LinkPresence(std::string_view server, std::string_view token,
                    const api::MemberPresence* presence) override {
    if (to) to->LinkPresence(server, token, presence);
  }
  void LinkPresenceMoved() override {
    if (to) to->LinkPresenceMoved();
  }
};

// The records' reads for a session's preamble as the test gives them: the place (with none, the
// project and subject as asked) and a skill (with none, no skill of that id).
class FakePreambleRecords final : public port::PreambleRecords {
 public:
  port::PreamblePlace PlaceText(const std::string& session, const std::string& project,
                                const std::string& subject) override {
    if (place) return place(session, project, subject);
    port::PreamblePlace p;
    p.Project = project;
    p.Subject = subject;
    return p;
  }
  api::Skill Skill(const base::Context& ctx, const std::string& id) override {
    if (skill) return skill(ctx, id);
    throw fail::ProjectNoSkill(id);
  }
  std::function<port::PreamblePlace(const std::string&, const std::string&, const std::string&)>
      place;
  std::function<api::Skill(const base::Context&, const std::string&)> skill;
};

}  // namespace quav::port::testing
