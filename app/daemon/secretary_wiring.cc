// The secretary module's builder: the session service seen as the secretary's own sessions, the
// records service as the account's settings and the chat write, the link service as the login,
// and this host's configuration and harnesses as the secretary's choices read them.
#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/conf/module_settings.h"
#include "app/daemon/assembly.h"
#include "app/daemon/assist.h"
#include "app/daemon/clients.h"
#include "app/daemon/host.h"
#include "app/daemon/preamble.h"
#include "app/daemon/records_wiring.h"
#include "app/internal/contract/contract.h"
#include "app/internal/gateway/gateway.h"
#include "app/module/link/module.h"
#include "app/module/plugin/module.h"
#include "app/module/plugin/service/service.h"
#include "app/module/plugin/service/voice.h"
#include "app/module/records/module.h"
#include "app/module/records/service/keeping.h"
#include "app/module/records/service/options.h"
#include "app/module/secretary/module.h"
#include "app/module/secretary/settings.h"
#include "app/module/session/harness/offers.h"
#include "app/module/session/module.h"
#include "app/ui/mcp/mcp.h"
#include "base/context.h"
#include "base/path.h"
#include "server/api/fail/fail.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/model/webhook.h"
#include "server/api/routes/server_ops.h"
#include "server/pkg/handover/handover.h"
#include "server/pkg/settings/settings.h"

namespace quav::daemon {
namespace {

namespace sec = secretary::service;

std::shared_ptr<api::WriteMeta> Meta(const std::string& id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = id;
  return m;
}

// The records service as the account's settings and the secretary's chat write.
class SecretaryAccount : public sec::Account,
                         public sec::Replies,
                         public sec::Places,
                         public sec::Inbox,
                         public sec::Chats {
 public:
  explicit SecretaryAccount(std::shared_ptr<records::Module> m) : m_(std::move(m)) {}
  sec::AccountListing AccountSettings() override {
    auto got = m_->Service->accountSettings().List();
    return {std::move(got.items), got.signedIn};
  }
  sec::AccountListing AccountSettingsNow() override {
    auto got = m_->Service->accountSettings().ListNow();
    return {std::move(got.items), got.signedIn};
  }
  void SetAccountSetting(const std::string& name, const std::string& value) override {
    m_->Service->accountSettings().Set(name, value);
  }
  void ClaimAccountSetting(const std::string& name, const std::string& value,
                           const std::string& expected) override {
    m_->Service->accountSettings().Claim(name, value, expected);
  }
  std::string DeviceID() override { return m_->Service->DeviceID(); }
  std::shared_ptr<const base::Signal> SettingsMoved() override {
    return m_->Service->accountSettings().Moved();
  }
  api::ChatWriteResult SendChatMessage(const api::SendChatMessageRequest& req) override {
    return m_->Service->chats().SendChatMessage(req);
  }
  std::vector<sec::PendingChat> PendingChats() override {
    return m_->Service->chats().PendingChats();
  }
  void MarkReplyRequest(const std::string& id, const std::string& chat, int64_t topic,
                        const std::string& state) override {
    api::MarkReplyRequestRequest req;
    req.WriteMeta = Meta(id);
    req.Chat = chat;
    if (topic != 0) req.Topic = topic;
    req.State = state;
    m_->Service->chats().MarkReplyRequest(req);
  }
  sec::ReplyPlace Where(const std::string& chat, int64_t topic) override {
    return m_->Service->chats().ReplyPlace(chat, topic);
  }
  api::ListInboxResult ListInbox(const api::ListInboxRequest& req) override {
    return m_->Service->inbox().ListInbox(req);
  }
  std::map<std::string, std::string> Usernames(const std::vector<std::string>& ids) override {
    return m_->Service->people().UsernamesHere(base::Context(), ids);
  }
  api::MarkInboxResult MarkInbox(const api::MarkInboxRequest& req) override {
    return m_->Service->chats().MarkInbox(req);
  }
  std::shared_ptr<const base::Signal> MarksChanged() override {
    return m_->Service->marks().MarksChanged();
  }
  std::optional<sec::TopicView> TopicSince(const std::string& chat, int64_t topic,
                                           int64_t after) override {
    return m_->Service->chats().TopicSince(chat, topic, after);
  }
  std::optional<sec::ChatTail> ChatAfter(const std::string& chat, int64_t after,
                                         int limit) override {
    return m_->Service->chats().ChatAfter(chat, after, limit);
  }
  bool Live() override { return m_->Service->chats().ChatCopyLive(); }

 private:
  std::shared_ptr<records::Module> m_;
};

// The account server's events of outside objects, asked as the signed-in login; its refusals
// typed, so that an object the account was never told of is NOT_FOUND.
class SecretaryObjects : public sec::Objects {
 public:
  SecretaryObjects(port::Server* server, std::shared_ptr<link::Module> link)
      : server_(server), link_(std::move(link)) {}
  api::ListObjectEventsResult ListObjectEvents(const api::ListObjectEventsRequest& req) override {
    const port::Login login = link_->Service->CurrentLogin();
    try {
      return *server_->ListObjectEvents(base::Context().WithTimeout(30 * base::kSecond),
                                        login.Server, login.Token, req);
    } catch (...) {
      if (std::optional<fail::Error> typed =
              hostcontract::ServerFailure(std::current_exception())) {
        throw *typed;
      }
      throw;
    }
  }

 private:
  port::Server* server_;
  std::shared_ptr<link::Module> link_;
};

// The secretary's tools by the groups its allow choice picks from, as its tool server names them.
std::map<std::string, std::vector<std::string>> SecretaryGroups() {
  std::map<std::string, std::vector<std::string>> g;
  for (const char* name : {"own", "read", "local", "answer", "others", "handover", "memory",
                           "device_memory", "skill"}) {
    g[name] = mcp::Names(name);
  }
  std::vector<std::string>& read = g["read"];
  std::vector<std::string>& local = g["local"];
  std::vector<std::string>& others = g["others"];
  local.insert(local.end(), g["device_memory"].begin(), g["device_memory"].end());
  const auto in = [](const std::string& n, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), n) != set.end();
  };
  for (const std::string& n : g["memory"]) {
    if (n == "note_memory") local.push_back(n);
    if (in(n, {"read_memory", "recall_memory", "memory_injections"})) read.push_back(n);
  }
  for (const std::string& n : g["skill"])
    (in(n, {"skills", "read_skill"}) ? read : others).push_back(n);
  for (const std::string& n : mcp::Names("memory_edit")) {
    (in(n, {"list_memories", "memory_reviews"}) ? read : others).push_back(n);
  }
  for (const std::string& n : mcp::Names("automation")) {
    (in(n, {"automations", "automation_runs", "read_automation"}) ? read : others).push_back(n);
  }
  for (const std::string& n : mcp::Names("flow")) {
    (in(n, {"flow_run", "flow_runs", "read_flow", "check_flow"}) ? read : others).push_back(n);
  }
  return g;
}

}  // namespace

void BuildSecretary(Assembly& a) {
  std::shared_ptr<session::Module> sessions = a.session();
  if (!sessions || !sessions->Service) return;
  // A configuration loaded without the secretary's settings builds no secretary.
  if (a.config().Get("secretary", "enabled") == nullptr) return;
  std::shared_ptr<port::PurposeSessions> adapter = session::SessionsOf(sessions, sec::kPurpose);
  sec::Options o;
  o.Sessions = adapter.get();
  o.Now = a.now();
  o.Log = a.log();
  o.Resident = a.opt().Resident;
  o.Dir = base::JoinPath(a.dir(), "secretary");
  auto settings = std::make_shared<conf::ModuleSettings>(a.opt().Config, secretary::Settings());
  o.Settings = settings.get();
  std::shared_ptr<session::harness::Offers> offers;
  if (a.opt().Harnesses != nullptr) {
    offers = std::make_shared<session::harness::Offers>(a.opt().Harnesses, a.opt().Adapters.get());
    o.Harnesses = offers.get();
  }
  o.Groups = SecretaryGroups();
  o.Tools = mcp::Names("");
  if (!a.opt().Self.empty()) {
    o.ToolServer = {a.opt().Self, "mcp", "--profile", "secretary"};
    o.ToolEnv = {{"QUAV_SOCKET", a.config().String(*conf::Host(), "socket")}};
  }
  std::shared_ptr<SecretaryAccount> account;
  std::shared_ptr<SecretaryObjects> objects;
  // The host's own sessions, as the records read them, for the keeping out of memory.
  std::shared_ptr<records::service::OwnSessions> own = OwnSessions(a);
  std::shared_ptr<records::service::Keeping> keeping;
  std::shared_ptr<link::Module> link = a.link();
  std::shared_ptr<records::Module> records = a.records();
  if (link && link->Service && records && records->Service) {
    account = std::make_shared<SecretaryAccount>(records);
    o.Account = account.get();
    o.Replies = account.get();
    o.Places = account.get();
    o.Inbox = account.get();
    o.Chats = account.get();
    if (a.opt().Server != nullptr) {
      objects = std::make_shared<SecretaryObjects>(a.opt().Server, link);
      o.Objects = objects.get();
    }
    o.ChatsLive = [records] { return records->Service->chats().ChatCopyLive(); };
    keeping = std::make_shared<records::service::Keeping>(*records->Service, own.get());
    o.KeptOut = keeping.get();
    o.Projects = records->Service.get();
    o.Ops = records->Service.get();
    o.Server = a.opt().Server;
    o.Link = link->Service.get();
    o.People = [l = link] {
      auto [owner, pronouns] = l->Service->SignedInPronouns();
      return PeopleText(owner, PronounWords(static_cast<int>(pronouns)));
    };
  }
  // The plugin module is built after this one: it is found when the voice is read.
  o.Voice = [&a] {
    std::shared_ptr<quav::plugin::Module> plugin = a.plugin();
    if (!plugin || !plugin->Service) throw base::Error("the plugin module is not built yet");
    return plugin::service::FeishuVoice(*plugin->Service);
  };
  o.Presence = &a.serving().clients();
  if (records && records->Service && account) {
    o.InboxItems = [records](std::optional<api::InboxState> state, int limit) {
      api::ListInboxRequest req;
      req.State = state;
      req.Limit = limit;
      return records->Service->inbox().ListInbox(req).GetItems();
    };
    o.TopicLast = [records](const std::string& chat, int64_t topic) -> std::optional<int64_t> {
      std::optional<records::service::TopicView> t =
          records->Service->chats().TopicSince(chat, topic, std::numeric_limits<int64_t>::max());
      if (!t) return std::nullopt;
      return t->Last;
    };
  }
  std::shared_ptr<secretary::Module> mod = secretary::New(a.st(), std::move(o));
  // The adapters go only with the module that holds them.
  auto held = std::shared_ptr<secretary::Module>(
      mod.get(),
      [mod, adapter, settings, offers, account, objects, own, keeping](secretary::Module*) {});
  a.SetSecretary(held);
  a.AddCloser([held] { held->Close(); });
  a.Mount("secretary", mod->Handler);
}

}  // namespace quav::daemon
