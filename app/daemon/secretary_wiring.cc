// The secretary module's builder: the session service seen as the secretary's own sessions, the
// records' and the link's faces handed over (the account, its chats and inbox, the login, the
// events of outside objects), and this host's configuration and harnesses as the secretary's
// choices read them.
#include "app/daemon/secretary_wiring.h"

#include <algorithm>
#include <exception>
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
#include "app/daemon/records_wiring.h"
#include "app/internal/gateway/gateway.h"
#include "app/module/link/module.h"
#include "app/module/plugin/module.h"
#include "app/module/plugin/service/service.h"
#include "app/module/plugin/service/voice.h"
#include "app/module/records/module.h"
#include "app/module/records/service/keeping.h"
#include "app/module/records/service/options.h"
#include "app/module/secretary/module.h"
#include "app/module/secretary/service/choices.h"
#include "app/module/secretary/settings.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/module.h"
#include "app/ui/mcp/mcp.h"
#include "base/context.h"
#include "base/path.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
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

// What the choices read of this host: the secretary settings as the configuration holds them now
// (one live reader a field) and the harnesses with what their adapters take.
class HostChoices : public sec::ChoiceSources {
 public:
  HostChoices(std::shared_ptr<conf::Config> config, session::harness::Table* table,
              const session::harness::Adapters* adapters)
      : config_(std::move(config)), table_(table), adapters_(adapters) {
    for (const settings::Field& f : secretary::Settings()->Fields) {
      // The mode's reader fails when the folder cannot be read: a mode is never guessed.
      live_[f.Key] = f.Key == "mode" ? config_->LiveOrError(*secretary::Settings(), f.Key)
                                     : config_->Live(*secretary::Settings(), f.Key);
    }
  }
  settings::SettingValue Own(std::string_view key) override {
    auto it = live_.find(key);
    if (it != live_.end()) return it->second().V;
    const settings::Value* own = config_->Get("secretary", key);
    return own != nullptr ? own->V : settings::SettingValue{};
  }
  settings::SettingValue Checked(std::string_view key, const std::string& text) override {
    const settings::Field& f = config_->Field("secretary." + std::string(key));
    settings::SettingValue v = settings::Parse(f, text);
    settings::Validate(f, v, config_->Resolved());
    return v;
  }
  std::optional<std::vector<sec::HarnessOption>> Harnesses() override {
    if (table_ == nullptr) return std::nullopt;
    std::vector<sec::HarnessOption> out;
    for (const session::harness::Info& h : table_->List(base::Context())) {
      sec::HarnessOption o{.Name = h.Name,
                           .Adapter = h.Adapter,
                           .Available = h.Available,
                           .Reason = h.Reason,
                           .Profiles = h.Profiles};
      if (const auto a = adapters_ != nullptr ? adapters_->Find(h.Adapter) : nullptr) {
        const session::harness::Features ft = a->Features();
        o.Adapted = true;
        o.Model = ft.Model;
        o.Efforts = ft.Efforts;
        o.Modes = ft.Modes;
        o.ModeKept = ft.ModeKept;
      }
      out.push_back(std::move(o));
    }
    return out;
  }

 private:
  std::shared_ptr<conf::Config> config_;
  session::harness::Table* table_;
  const session::harness::Adapters* adapters_;
  std::map<std::string, conf::LiveReader, std::less<>> live_;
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

sec::Choices SecretaryChoicesFor(const std::shared_ptr<conf::Config>& config,
                                 session::harness::Table* table,
                                 const session::harness::Adapters* adapters,
                                 const sec::Values& account) {
  HostChoices src(config, table, adapters);
  return sec::ChoicesOf(src, account);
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
  auto src =
      std::make_shared<HostChoices>(a.opt().Config, a.opt().Harnesses, a.opt().Adapters.get());
  o.Choices = [src](const sec::Values& account) { return sec::ChoicesOf(*src, account); };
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
  // The host's own sessions, as the records read them, for the keeping out of memory.
  std::shared_ptr<records::service::OwnSessions> own = OwnSessions(a);
  std::shared_ptr<records::service::Keeping> keeping;
  std::shared_ptr<link::Module> link = a.link();
  std::shared_ptr<records::Module> records = a.records();
  if (link && link->Service && records && records->Service) {
    records::service::AccountFaces* faces = records->Faces.get();
    o.Account = faces;
    o.Replies = faces;
    o.Places = faces;
    o.Inbox = faces;
    o.Chats = faces;
    o.Objects = link->Objects.get();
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
  o.Presence = [clients = &a.serving().clients(), clock = a.now()] {
    const Quiet q = clients->Presence();
    // The clients' marks are steady readings: the moment the last one left, as a wall time.
    return sec::PresenceNow{q.Holds, clock->Now() - (clock->Steady() - q.Since), q.Changed};
  };
  std::shared_ptr<secretary::Module> mod = secretary::New(a.st(), std::move(o));
  // The adapters go only with the module that holds them.
  auto held = std::shared_ptr<secretary::Module>(
      mod.get(), [mod, adapter, records, link, own, keeping](secretary::Module*) {});
  a.SetSecretary(held);
  a.AddCloser([held] { held->Close(); });
  a.Mount("secretary", mod->Handler);
}

}  // namespace quav::daemon
