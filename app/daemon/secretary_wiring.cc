// The secretary module's builder: the session service seen as the secretary's own sessions, the
// records service as the account's settings and the chat write, the link service as the login,
// and the function that turns the secretary settings (the account's over this host's) into the
// secretary's effective choices.
#include "app/daemon/secretary_wiring.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/daemon/assembly.h"
#include "app/daemon/assist.h"
#include "app/daemon/clients.h"
#include "app/daemon/host.h"
#include "app/daemon/preamble.h"
#include "app/internal/contract/contract.h"
#include "app/internal/gateway/gateway.h"
#include "app/internal/servercall/servercall.h"
#include "app/module/link/module.h"
#include "app/module/plugin/module.h"
#include "app/module/plugin/service/service.h"
#include "app/module/records/module.h"
#include "app/module/secretary/module.h"
#include "app/module/secretary/settings.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/module.h"
#include "app/pkg/client/client.h"
#include "app/pkg/client/composite.h"
#include "app/ui/mcp/mcp.h"
#include "base/context.h"
#include "base/path.h"
#include "base/utf8.h"
#include "server/api/fail/fail.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/plugin.h"
#include "server/api/model/project.h"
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

// The session service as the secretary's own sessions.
class SecretarySessions : public sec::Sessions {
 public:
  explicit SecretarySessions(std::shared_ptr<session::Module> m) : m_(std::move(m)) {}
  std::vector<std::shared_ptr<api::SessionSummary>> ListOwn(int limit) override {
    api::ListSessionsRequest req;
    req.Limit = limit;
    req.State = api::SessionState::ACTIVE;
    api::ListSessionsResult got = m_->Service->ListPurpose(sec::kPurpose, req);
    return got.GetItems();
  }
  std::shared_ptr<api::SessionSummary> CreateOwn(const std::string& id, const std::string& title,
                                                 const std::string& dir,
                                                 const std::string& harness) override {
    api::CreateSessionRequest req;
    req.WriteMeta = Meta(id);
    req.Title = title;
    session::service::Spec spec;
    spec.Purpose = sec::kPurpose;
    spec.Workdir = dir;
    spec.Harness = harness;
    api::CreateSessionResult got = m_->Service->CreateAs(req, spec);
    auto out = std::make_shared<api::SessionSummary>();
    out->Session = got.Session;
    return out;
  }
  void Open(const std::string& id, const std::string& sid) override {
    api::OpenSessionRequest req;
    req.WriteMeta = Meta(id);
    req.ID = sid;
    m_->Service->Open(req);
  }
  void Shutdown(const std::string& id, const std::string& sid) override {
    api::ShutdownSessionRequest req;
    req.WriteMeta = Meta(id);
    req.ID = sid;
    m_->Service->Shutdown(req);
  }
  void Archive(const std::string& id, const std::string& sid) override {
    api::SessionMoveRequest req;
    req.WriteMeta = Meta(id);
    req.ID = sid;
    m_->Service->Archive(req);
  }
  std::function<void()> HoldSession(const std::string& sid) override {
    return m_->Service->holders().HoldSession(sid);
  }
  bool AtPrompt(const std::string& sid) override { return m_->Service->AtPrompt(sid); }
  std::shared_ptr<const base::Signal> Changed() override {
    return m_->Service->statuses().Changed();
  }
  std::optional<int64_t> ContextTokens(const std::string& sid) override {
    auto [tokens, known] = m_->Service->delivery().ContextTokens(sid);
    return known ? std::optional<int64_t>(tokens) : std::nullopt;
  }
  void SubmitHost(const std::string& id, const std::string& sid, const std::string& kind,
                  const std::string& ref, const std::string& text) override {
    m_->Service->delivery().SubmitHost(id, sid, kind, ref, text);
  }
  std::vector<std::shared_ptr<api::WaitingItem>> ListWaiting() override {
    return m_->Service->statuses().ListWaiting(api::ListWaitingRequest{}).GetItems();
  }
  std::string AskHandoff(const std::string& id, const std::string& sid, const std::string& subject,
                         base::Duration prompt_wait, base::Duration answer_wait) override {
    try {
      return m_->Service->AskHandoff(base::Context(), id, sid, subject, prompt_wait, answer_wait);
    } catch (const std::exception&) {
      // The host began to leave: no hand-off came, as the secretary reads an empty one.
      return "";
    }
  }
  void Compact(const std::string& sid) override { m_->Service->commands().Compact(sid); }
  api::ListMessagesResult ListMessages(const api::ListMessagesRequest& req) override {
    return m_->Service->reads().ListMessages(base::Context(), req);
  }
  void SendMessage(const std::string& id, const std::string& sid,
                   const std::string& text) override {
    api::SendMessageRequest req;
    req.WriteMeta = Meta(id);
    req.ID = sid;
    req.Text = text;
    m_->Service->delivery().SendMessage(req);
  }
  std::shared_ptr<api::SessionSummary> Get(const std::string& sid) override {
    api::GetSessionRequest req;
    req.ID = sid;
    return m_->Service->Get(req).Summary;
  }
  bool Own(const std::string& sid) override { return m_->Service->Purpose(sid) == sec::kPurpose; }
  api::CreateSessionResult Create(const api::CreateSessionRequest& req) override {
    return m_->Service->Create(req);
  }

 private:
  std::shared_ptr<session::Module> m_;
};

// The records service as the account's settings and the secretary's chat write.
class SecretaryAccount : public sec::Account,
                         public sec::Replies,
                         public sec::Places,
                         public sec::Inbox,
                         public sec::Chats {
 public:
  explicit SecretaryAccount(std::shared_ptr<records::Module> m) : m_(std::move(m)) {}
  sec::AccountListing AccountSettings() override {
    auto got = m_->Service->AccountSettings();
    return {std::move(got.items), got.signedIn};
  }
  sec::AccountListing AccountSettingsNow() override {
    auto got = m_->Service->AccountSettingsNow();
    return {std::move(got.items), got.signedIn};
  }
  void SetAccountSetting(const std::string& name, const std::string& value) override {
    m_->Service->SetAccountSetting(name, value);
  }
  void ClaimAccountSetting(const std::string& name, const std::string& value,
                           const std::string& expected) override {
    m_->Service->ClaimAccountSetting(name, value, expected);
  }
  std::string DeviceID() override { return m_->Service->DeviceID(); }
  std::shared_ptr<const base::Signal> SettingsMoved() override {
    return m_->Service->SettingsMoved();
  }
  api::ChatWriteResult SendChatMessage(const api::SendChatMessageRequest& req) override {
    return m_->Service->SendChatMessage(req);
  }
  std::vector<sec::PendingChat> PendingChats() override { return m_->Service->PendingChats(); }
  void MarkReplyRequest(const std::string& id, const std::string& chat, int64_t topic,
                        const std::string& state) override {
    api::MarkReplyRequestRequest req;
    req.WriteMeta = Meta(id);
    req.Chat = chat;
    if (topic != 0) req.Topic = topic;
    req.State = state;
    m_->Service->MarkReplyRequest(req);
  }
  sec::ReplyPlace Where(const std::string& chat, int64_t topic) override {
    return m_->Service->ReplyPlace(chat, topic);
  }
  api::ListInboxResult ListInbox(const api::ListInboxRequest& req) override {
    return m_->Service->ListInbox(req);
  }
  std::map<std::string, std::string> Usernames(const std::vector<std::string>& ids) override {
    return m_->Service->UsernamesHere(base::Context(), ids);
  }
  api::MarkInboxResult MarkInbox(const api::MarkInboxRequest& req) override {
    return m_->Service->MarkInbox(req);
  }
  std::shared_ptr<const base::Signal> MarksChanged() override {
    return m_->Service->marks().MarksChanged();
  }
  std::optional<sec::TopicView> TopicSince(const std::string& chat, int64_t topic,
                                           int64_t after) override {
    return m_->Service->TopicSince(chat, topic, after);
  }
  std::optional<sec::ChatTail> ChatAfter(const std::string& chat, int64_t after,
                                         int limit) override {
    return m_->Service->ChatAfter(chat, after, limit);
  }
  bool Live() override { return m_->Service->ChatCopyLive(); }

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
      return servercall::Do(base::Context().WithTimeout(30 * base::kSecond), *server_, login.Server,
                            login.Token, ops::webhooks::ListObjectEvents, req);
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

// What the choices read of the configuration and the harnesses.
struct ChoiceSources {
  std::shared_ptr<conf::Config> config;
  session::harness::Table* table = nullptr;
  const session::harness::Adapters* adapters = nullptr;
  // One live reader a field, by key: this host's value as the folder says it now.
  std::shared_ptr<const std::map<std::string, conf::LiveReader, std::less<>>> live;
};

ChoiceSources Sources(const std::shared_ptr<conf::Config>& config, session::harness::Table* table,
                      const session::harness::Adapters* adapters) {
  auto live = std::make_shared<std::map<std::string, conf::LiveReader, std::less<>>>();
  for (const settings::Field& f : secretary::Settings()->Fields) {
    // The mode's reader fails when the folder cannot be read: a mode is never guessed.
    (*live)[f.Key] = f.Key == "mode" ? config->LiveOrError(*secretary::Settings(), f.Key)
                                     : config->Live(*secretary::Settings(), f.Key);
  }
  return ChoiceSources{config, table, adapters, std::move(live)};
}

// This host's value of the field now.
settings::SettingValue Own(const ChoiceSources& src, std::string_view key) {
  if (src.live) {
    auto it = src.live->find(key);
    if (it != src.live->end()) return it->second().V;
  }
  const settings::Value* own = src.config->Get("secretary", key);
  return own != nullptr ? own->V : settings::SettingValue{};
}

// The value of secretary.<key>: the account's when it parses and passes the field's checks,
// else this host's.
settings::SettingValue Pick(const ChoiceSources& src, const sec::Values& account,
                            std::string_view key) {
  const settings::Field& f = src.config->Field("secretary." + std::string(key));
  auto it = account.find("secretary." + std::string(key));
  if (it != account.end()) {
    try {
      settings::SettingValue v = settings::Parse(f, it->second);
      settings::Validate(f, v, src.config->Resolved());
      return v;
    } catch (const std::exception&) {
      // refused: this host's own value stands
    }
  }
  return Own(src, key);
}

template <class T>
T As(const settings::SettingValue& v) {
  const T* p = std::get_if<T>(&v);
  return p != nullptr ? *p : T{};
}

// The harness that runs the secretary, or why none can.
void ChooseHarness(const ChoiceSources& src, const std::string& asked, sec::Choices& c) {
  if (src.table == nullptr) {
    c.Unavailable = "this host has no harness table";
    return;
  }
  std::vector<session::harness::Info> listed;
  try {
    listed = src.table->List(base::Context());
  } catch (const std::exception& e) {
    c.Unavailable = e.what();
    return;
  }
  const auto adapter = [&](const session::harness::Info& h) {
    return src.adapters != nullptr ? src.adapters->Find(h.Adapter) : nullptr;
  };
  const auto check = [&](const session::harness::Info& h) {
    const session::harness::Features ft = adapter(h)->Features();
    if (!c.Model.empty() && !ft.Model) {
      c.Unavailable =
          "the selected agent program does not support choosing a model; clear secretary.model "
          "or choose another program";
    } else if (!c.Effort.empty() && !ft.TakesEffort(c.Effort)) {
      c.Unavailable = "the selected agent program does not support thinking effort \"" + c.Effort +
                      "\"; change secretary.effort";
    } else if (!c.Mode.empty() && !ft.Modes.empty() &&
               std::find(ft.Modes.begin(), ft.Modes.end(), c.Mode) == ft.Modes.end()) {
      std::string modes;
      for (const std::string& m : ft.Modes) modes += (modes.empty() ? "" : ", ") + m;
      c.Unavailable = "harness " + h.Name + " has no " + c.Mode + " mode: it runs in " + modes +
                      "; change secretary.mode";
    } else if (!c.Profile.empty() &&
               std::find(h.Profiles.begin(), h.Profiles.end(), c.Profile) == h.Profiles.end()) {
      c.Unavailable = "this device keeps no profile \"" + c.Profile + "\" for harness " + h.Name +
                      ": add it under session.profiles." + h.Name + ", or clear secretary.profile";
    } else {
      c.Harness = h.Name;
      c.ModeKept = ft.ModeKept;
    }
  };
  const auto find = [&](std::string_view name) -> const session::harness::Info* {
    for (const auto& h : listed) {
      if (h.Name == name) return &h;
    }
    return nullptr;
  };
  if (!asked.empty()) {
    const session::harness::Info* h = find(asked);
    if (h == nullptr) {
      c.Unavailable = "secretary.harness names " + asked + ", which is not a configured harness";
    } else if (!h->Available) {
      c.Unavailable = asked + " is unavailable: " + h->Reason;
    } else if (adapter(*h) == nullptr) {
      c.Unavailable = "this host has no " + h->Adapter + " adapter for " + asked;
    } else {
      check(*h);
    }
    return;
  }
  for (const char* name : {"claude", "codex"}) {
    const session::harness::Info* h = find(name);
    if (h != nullptr && h->Available && adapter(*h) != nullptr) {
      check(*h);
      return;
    }
  }
  for (const auto& h : listed) {
    if (h.Available && adapter(h) != nullptr) {
      check(h);
      return;
    }
  }
  c.Unavailable =
      "no configured harness can run it: claude or codex on the claude or codex adapter, "
      "installed";
}

sec::Choices SecretaryChoices(const ChoiceSources& src, const sec::Values& account) {
  sec::Choices c;
  const auto text = [&](std::string_view key) { return As<std::string>(Pick(src, account, key)); };
  const auto dur = [&](std::string_view key) {
    return As<base::Duration>(Pick(src, account, key));
  };
  const auto num = [&](std::string_view key) { return As<int64_t>(Pick(src, account, key)); };
  c.Enabled = As<bool>(Pick(src, account, "enabled"));
  c.Effort = std::string(base::TrimUnicodeSpace(text("effort")));
  c.Allow = text("allow");
  c.Instructions = text("instructions");
  c.RotateIdle = dur("rotate_idle");
  c.Compact = text("compact");
  c.CompactIdle = dur("compact_idle");
  c.CompactOver = num("compact_over");
  c.RecapAfter = dur("recap_after");
  c.StartWithHost = As<bool>(Pick(src, account, "start_with_host"));
  c.FollowReply = num("follow_reply");
  c.StallAfter = dur("stall_after");
  c.BriefWait = dur("brief_wait");
  c.BatchItems = num("batch_items");
  c.BatchChars = num("batch_chars");
  c.Watch = As<std::vector<std::string>>(Pick(src, account, "watch"));
  c.Candidates = text("candidates");
  c.CandidateBudget = num("candidate_budget");
  for (const char* kind : handover::kKinds) c.Hand[kind] = text(std::string("hand_") + kind);
  // A list that decodes is used even when the setting's checks refuse it.
  auto rules = account.find("secretary.hand_rules");
  c.HandRules =
      handover::ParseRules(rules != account.end() ? rules->second : text("hand_rules")).Rules;
  if (auto f = account.find("voice.feishu"); f != account.end() && f->second == "true") {
    auto o = account.find("voice.output");
    c.Spoken = o != account.end() && o->second == "voice_only" ? "voice_only" : "with_text";
  }
  const std::string model = text("model");
  if (!model.empty()) {
    try {
      hostcontract::Model("model", model);
    } catch (const fail::Error& e) {
      c.Unavailable =
          "secretary.model is not a model ID (" + e.Message() + "); change secretary.model";
      return c;
    } catch (const std::exception& e) {
      c.Unavailable = "secretary.model is not a model ID (" + std::string(e.what()) +
                      "); change secretary.model";
      return c;
    }
  }
  c.Model = model;
  c.Profile = std::string(base::TrimUnicodeSpace(As<std::string>(Own(src, "profile"))));
  if (auto m = account.find("secretary.mode"); m != account.end()) {
    const settings::Field& f = src.config->Field("secretary.mode");
    try {
      settings::SettingValue v = settings::Parse(f, m->second);
      settings::Validate(f, v, src.config->Resolved());
      c.Mode = As<std::string>(v);
    } catch (const std::exception& e) {
      c.Unavailable = "the account's secretary.mode is not a mode (" + std::string(e.what()) +
                      "); change secretary.mode";
      return c;
    }
  } else {
    try {
      c.Mode = As<std::string>(Own(src, "mode"));
    } catch (const std::exception& e) {
      c.Unavailable = "secretary.mode cannot be read from this host's configuration now (" +
                      std::string(e.what()) +
                      "); fix the configuration or set secretary.mode again";
      return c;
    }
  }
  ChooseHarness(src, text("harness"), c);
  return c;
}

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

// A whole number as the account takes it; a negative or unreadable value is sent as typed.
std::string Whole(const std::string& v) {
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (end == v.c_str() || *end != '\0' || !(d >= 0) || d > 9e15) return v;
  return std::to_string(static_cast<int64_t>(std::llround(d)));
}

}  // namespace

sec::Values FeishuVoice(quav::plugin::Module* plugin) {
  if (plugin == nullptr || !plugin->Service)
    throw base::Error("the plugin module is not built yet");
  api::GetPluginRequest req;
  req.Name = "feishu";
  api::PluginResult got;
  try {
    got = plugin->Service->GetPlugin(req);
  } catch (const fail::Error& e) {
    if (e.Code() == api::Code::NOT_FOUND) return {};
    throw;
  }
  if (!got.Plugin) return {};
  return FeishuVoiceValues(got.Plugin->GetSettings());
}

sec::Values FeishuVoiceValues(const std::vector<std::shared_ptr<api::PluginSetting>>& settings) {
  sec::Values out;
  for (const std::shared_ptr<api::PluginSetting>& s : settings) {
    if (!s || !s->Set || s->Secret) continue;
    const std::string v(base::TrimUnicodeSpace(s->Value));
    if (v.empty()) continue;
    for (const VoiceKey& k : kVoiceKeys) {
      if (k.Plugin != s->Name) continue;
      const std::string name(k.Secretary);
      if (k.Plugin == "voice_monthly_cap" || k.Plugin == "voice_reserve" ||
          k.Plugin == "voice_unread_off") {
        out[name] = Whole(v);
      } else if (k.Plugin == "voice_idle_off") {
        char* end = nullptr;
        const double hours = std::strtod(v.c_str(), &end);
        if (end == v.c_str() || *end != '\0' || !(hours >= 0) || hours > 1e6) continue;
        out[name] = base::FormatDuration(base::kMinute * std::llround(hours * 60));
      } else {
        out[name] = v;
      }
    }
  }
  return out;
}

sec::Choices SecretaryChoicesFor(const std::shared_ptr<conf::Config>& config,
                                 session::harness::Table* table,
                                 const session::harness::Adapters* adapters,
                                 const sec::Values& account) {
  return SecretaryChoices(Sources(config, table, adapters), account);
}

void BuildSecretary(Assembly& a) {
  std::shared_ptr<session::Module> sessions = a.session();
  if (!sessions || !sessions->Service) return;
  // A configuration loaded without the secretary's settings builds no secretary.
  if (a.config().Get("secretary", "enabled") == nullptr) return;
  auto adapter = std::make_shared<SecretarySessions>(sessions);
  sec::Options o;
  o.Sessions = adapter.get();
  o.Now = a.now();
  o.Log = a.log();
  o.Resident = a.opt().Resident;
  o.Dir = base::JoinPath(a.dir(), "secretary");
  const ChoiceSources src = Sources(a.opt().Config, a.opt().Harnesses, a.opt().Adapters.get());
  o.Choices = [src](const sec::Values& account) { return SecretaryChoices(src, account); };
  o.Local = [config = a.opt().Config] {
    sec::Values out;
    for (const conf::Entry& e : config->List().Entries) {
      const settings::Value& v = e.Value;
      if (v.Field == nullptr || v.Field->Module != "secretary") continue;
      if (v.Source == settings::Source::kDefault) continue;
      out[v.Field->Name()] = v.Text();
    }
    return out;
  };
  o.Groups = SecretaryGroups();
  o.Tools = mcp::Names("");
  if (!a.opt().Self.empty()) {
    o.ToolServer = {a.opt().Self, "mcp", "--profile", "secretary"};
    o.ToolEnv = {{"QUAV_SOCKET", a.config().String(*conf::Host(), "socket")}};
  }
  std::shared_ptr<SecretaryAccount> account;
  std::shared_ptr<SecretaryObjects> objects;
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
    o.ChatsLive = [records] { return records->Service->ChatCopyLive(); };
    o.Projects = records->Service.get();
    o.Server = a.opt().Server;
    o.Link = link->Service.get();
    o.People = [l = link] {
      auto [owner, pronouns] = l->Service->SignedInPronouns();
      return PeopleText(owner, PronounWords(static_cast<int>(pronouns)));
    };
  }
  o.Voice = [&a] { return FeishuVoice(a.plugin().get()); };
  o.Presence = [clients = &a.serving().clients(), clock = a.now()] {
    const Quiet q = clients->Presence();
    // The clients' marks are steady readings: the moment the last one left, as a wall time.
    return sec::PresenceNow{q.Holds, clock->Now() - (clock->Steady() - q.Since), q.Changed};
  };
  o.KeptOut = [self = std::make_shared<client::Client>(client::Client::NewInProcess(a.gw()))](
                  const std::string& sid) {
    const client::KeptOut k = self->SessionKeptOutOfMemory(base::Context(), sid);
    sec::KeptOutAnswer out{k.org, k.kept_out, ""};
    if (k.failure) {
      try {
        std::rethrow_exception(k.failure);
      } catch (const std::exception& e) {
        out.Error = e.what();
      } catch (...) {
        out.Error = "unknown failure";
      }
    }
    return out;
  };
  o.Ops = [as = &a](const api::SendSessionOpRequest& req) { return SendOpInProcess(*as, req); };
  if (records && records->Service && account) {
    o.InboxItems = [records](std::optional<api::InboxState> state, int limit) {
      api::ListInboxRequest req;
      req.State = state;
      req.Limit = limit;
      return records->Service->ListInbox(req).GetItems();
    };
    o.TopicLast = [records](const std::string& chat, int64_t topic) -> std::optional<int64_t> {
      std::optional<records::service::TopicView> t =
          records->Service->TopicSince(chat, topic, std::numeric_limits<int64_t>::max());
      if (!t) return std::nullopt;
      return t->Last;
    };
  }
  std::shared_ptr<secretary::Module> mod = secretary::New(a.st(), std::move(o));
  // The adapters go only with the module that holds them.
  auto held = std::shared_ptr<secretary::Module>(
      mod.get(), [mod, adapter, account, objects](secretary::Module*) {});
  a.SetSecretary(held);
  a.AddCloser([held] { held->Close(); });
  a.Mount("secretary", mod->Handler);
}

}  // namespace quav::daemon
