#include "app/daemon/assembly.h"

#include <fmt/format.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/caller/server/client.h"
#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/daemon/preamble.h"
#include "app/internal/gateway/gateway.h"
#include "app/internal/hostlog/hostlog.h"
#include "app/internal/httpapi/httpapi.h"
#include "app/internal/platform/groups.h"
#include "app/internal/store/settings.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/agent/module.h"
#include "app/module/host/module.h"
#include "app/module/link/module.h"
#include "app/module/memory/module.h"
#include "app/module/plugin/module.h"
#include "app/module/project/module.h"
#include "app/module/records/module.h"
#include "app/module/secretary/module.h"
#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/codex/codex.h"
#include "app/module/session/harness/dsh/dsh.h"
#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/kimi/kimi.h"
#include "app/module/session/launcher/launcher.h"
#include "app/module/session/module.h"
#include "app/module/speech/handler/handler.h"
#include "app/module/terminal/handler/handler.h"
#include "app/module/terminal/service/contract.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/heap.h"
#include "base/http.h"
#include "base/log.h"
#include "base/path.h"
#include "server/api/routes/routes.h"

namespace quav::daemon {
namespace {

// The time Close gives the shells and the launcher to end what runs, and the session service to
// settle what those ends wrote.
constexpr base::Duration kShutdownWithin = 30 * base::kSecond;
constexpr base::Duration kDrainWithin = 5 * base::kSecond;
// The account server's streams are quiet after link.stream_idle; its default where no
// configuration declares it.
base::Duration StreamIdle(const conf::Config* cfg) {
  const settings::Value* v = cfg != nullptr ? cfg->Get("link", "stream_idle") : nullptr;
  const auto* d = v != nullptr ? std::get_if<base::Duration>(&v->V) : nullptr;
  return d != nullptr ? *d : 36 * base::kSecond;
}

// One step of closing: Close reports nothing, so one step's failure never keeps the others from
// running.
template <typename F>
void Quietly(F&& step) {
  try {
    step();
  } catch (const std::exception&) {
  }
}

void CloseStore(store::Store& st) {
  Quietly([&] { st.Close(); });
}

// A module's own Close, when the module was built.
template <typename M>
void CloseModule(const std::shared_ptr<M>& m) {
  if (m) Quietly([&] { m->Close(); });
}

// Each module is lent the faces of the modules built after it, once every module is built and
// before any starts; each lender takes back what it lent as it closes.
void HandOver(Assembly& a) {
  std::shared_ptr<project::Module> projects = a.project();
  std::shared_ptr<agent::Module> agents = a.agent();
  if (projects && agents) projects->TakeAgents(agents->Skills.get(), agents->Lends);
  std::shared_ptr<secretary::Module> sec = a.secretary();
  std::shared_ptr<quav::plugin::Module> plugins = a.plugin();
  if (sec && plugins) sec->TakePlugins(plugins->Voice.get(), plugins->Lends);
  std::shared_ptr<records::Module> records = a.records();
  std::shared_ptr<session::Module> sessions = a.session();
  if (std::shared_ptr<quav::host::Module> host = a.host(); host && sessions) {
    sessions->TakeProfileTable(host->ProfileTable.get(), host->Lends);
  }
  if (records && sessions && sessions->Service) {
    records->TakeSessions(sessions->Stamps.get(), sessions->Own.get(), sessions->Own.get(),
                          sessions->Lends);
  }
  if (sessions && sec) sessions->TakeSecretary(sec->Sessions.get(), sec->Lends);
  if (sessions && plugins) sessions->TakePluginTools(plugins->Tools.get(), plugins->Lends);
  // The records' feed goes to the link before the link runs.
  if (records) records->FollowLink();
}

// A module's Start, when the module was built; its failure names the module.
template <typename M>
void StartModule(std::string_view name, const std::shared_ptr<M>& m) {
  if (!m) return;
  try {
    m->Start();
  } catch (...) {
    std::exception_ptr cause = std::current_exception();
    throw base::Error(fmt::format("daemon: start {}: {}", name, base::TextOf(cause)), cause);
  }
}

}  // namespace

std::shared_ptr<const session::harness::Adapters> BuiltinAdapters() {
  auto a = std::make_shared<session::harness::Adapters>();
  a->Register("claude", std::make_shared<session::harness::claude::Adapter>());
  a->Register("codex", std::make_shared<session::harness::codex::Adapter>());
  a->Register("dsh", std::make_shared<session::harness::dsh::Adapter>());
  a->Register("echo", std::make_shared<session::harness::echo::Adapter>());
  a->Register("kimi", std::make_shared<session::harness::kimi::Adapter>());
  return a;
}

const std::vector<std::string>& ModuleNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const ModuleBuilder& b : Builders()) out.push_back(b.Name);
    return out;
  }();
  return names;
}

std::vector<ModuleBuilder> Builders() {
  // One module a line, in the order they are built.
  // clang-format off
  return {
      {"project", BuildProject},
      {"link", BuildLink},
      {"records", BuildRecords},
      {"agent", BuildAgent},
      {"memory", BuildMemory},
      {"session", BuildSession},
      {"secretary", BuildSecretary},
      {"speech", BuildSpeech},
      {"terminal", BuildTerminal},
      {"plugin", BuildPlugin},
      {"host", BuildHost},
  };
  // clang-format on
}

Assembly::Assembly(Options opt, std::unique_ptr<OwnerStores> owners,
                   std::unique_ptr<store::Store> st, Serving* serving)
    : opt_(std::move(opt)),
      owners_(std::move(owners)),
      st_(std::move(st)),
      serving_(serving),
      gw_(std::make_shared<gateway::Gateway>()),
      board_(std::make_unique<workboard::Board>()),
      log_(base::log::DiscardHandler()),
      dir_(owners_->layout().Dir(owners_->Current())) {
  if (opt_.Server == nullptr) {
    server_ = server::Client::NewIdle(StreamIdle(opt_.Config.get()));
    opt_.Server = server_.get();
  }
}

Assembly::~Assembly() {
  Close();
  // The modules go last first, each before the modules built before it.
  host_.reset();
  plugin_.reset();
  terminal_.reset();
  speech_.reset();
  secretary_.reset();
  session_.reset();
  memory_.reset();
  agent_.reset();
  records_.reset();
  link_.reset();
  project_.reset();
}

void Assembly::UseHostLog(std::unique_ptr<hostlog::Log> log) {
  log_ = log->Logger();
  host_log_ = std::move(log);
}

const std::string& Assembly::dataDir() const { return owners_->layout().Root; }

void Assembly::Mount(std::string_view service, std::shared_ptr<base::http::Handler> handler) {
  for (const routes::Service& s : routes::HostServices) {
    if (s.Name == service) {
      gw_->Mount(s, std::move(handler));
      return;
    }
  }
  throw base::Error(fmt::format("daemon: service {} has no route table", service));
}

void Assembly::Start() {
  HandOver(*this);
  // The starting order, one step a line: the build order, each after the modules it uses.
  StartModule("link", link_);
  StartModule("records", records_);
  StartModule("agent", agent_);
  StartModule("memory", memory_);  // its register emptied where this host keeps none
  StartModule("session", session_);
  StartModule("host", host_);  // a resident host's keeper passes
}

void Assembly::Close() {
  if (closed_) return;
  closed_ = true;
  // The closing order, one step a line: the reverse of the build order, each module taking back
  // what it lent before it ends.
  CloseModule(host_);  // its startup checks' tasks, then the keeper passes
  CloseModule(plugin_);
  CloseModule(terminal_);
  CloseModule(speech_);
  CloseModule(secretary_);
  CloseModule(session_);  // its notice loop, then the notifier that loop tells
  CloseModule(memory_);
  CloseModule(agent_);
  CloseModule(records_);  // its feed taken back from the link first
  CloseModule(link_);
  // The project module runs nothing of its own.
  if (st_) CloseStore(*st_);
}

namespace {

// Ends what earlier hosts that died left running of the process groups they recorded in the
// folder, saying so in the log. A sweep that cannot be done is logged and the host goes on: its
// own groups still end with it.
void SweepLeftGroups(const base::log::Logger& log, const std::string& dir) {
  try {
    for (const platform::Swept& s : platform::SweepGroups(dir)) {
      if (s.end == platform::Swept::End::kEnded) {
        log.Info("ended a process group an earlier host left running",
                 {{"host", s.host}, {"group", s.group}});
      } else if (s.end == platform::Swept::End::kLeftAlone) {
        log.Warn("left alone a process group an earlier host left running",
                 {{"host", s.host}, {"group", s.group}, {"why", s.why}});
      }
    }
  } catch (const std::exception& e) {
    log.Warn("the process groups earlier hosts left were not swept",
             {{"folder", dir}, base::log::Err("error", e)});
  }
}

// Removes the private folders that Claude Code runs of hosts that died left in the temporary
// folder (their tool servers' configuration, with its keys, and the agents' instructions).
void SweepLeftFolders(const base::log::Logger& log) {
  for (const std::string& folder : session::harness::claude::SweepLeftFolders()) {
    log.Info("removed the private folder of a run an earlier host left", {{"folder", folder}});
  }
}

}  // namespace

std::unique_ptr<Host> Host::Open(Options opt) { return Open(std::move(opt), Builders()); }

std::unique_ptr<Host> Host::Open(Options opt, const std::vector<ModuleBuilder>& builders) {
  // The host's own templates are parsed before it opens anything: a broken one stops it here,
  // not in the first session that asks for a preamble.
  Prompts();
  if (opt.Launcher == nullptr) throw base::Error("daemon: a launcher is required");
  if (opt.Now == nullptr) opt.Now = &base::RealTime();
  if (!opt.Adapters) opt.Adapters = BuiltinAdapters();
  if (!opt.Config) throw base::Error("daemon: a configuration is required");
  const conf::Config& cfg = *opt.Config;

  const std::string data_dir = cfg.String(*conf::Host(), "data_dir");
  // The ledgers of the process groups of the hosts of this data folder.
  const std::string groups = base::JoinPath(data_dir, "groups");
  auto [owners, who] = OpenOwner(data_dir);
  const std::shared_ptr<const settings::Module>& ss = store::Settings();
  store::Options so;
  so.Dir = owners->layout().Dir(owners->Current());
  so.BusyTimeout = cfg.Duration(*ss, "busy_timeout");
  so.ReceiptRetention = cfg.Duration(*ss, "receipt_retention");
  so.Readers = static_cast<int>(cfg.Int(*ss, "readers"));
  so.Now = opt.Now;
  so.DeviceID = who.DeviceID;
  // What a burst of work took goes once it has passed; with the store at rest, what the work freed
  // goes back to the system.
  so.IdleRound = store::kIdleRound;
  so.Rested = base::GiveBackFreeMemory;
  std::unique_ptr<store::Store> st = store::Open(so);
  // The store's record wins: who.json follows it, so that the next start mints nothing new.
  if (!st->DeviceID().empty() && st->DeviceID() != who.DeviceID) {
    who.DeviceID = st->DeviceID();
    try {
      owners->layout().SetWho(who);
    } catch (...) {
      CloseStore(*st);
      throw;
    }
  }

  std::unique_ptr<Host> h(new Host());
  h->serving_ = std::make_unique<Serving>(opt.Now);
  h->launcher_ = opt.Launcher;
  h->terminals_ = opt.Terminals;
  const bool resident = opt.Resident;
  const std::string version = opt.Version;
  auto a = std::make_unique<Assembly>(std::move(opt), std::move(owners), std::move(st),
                                      h->serving_.get());
  if (resident) {
    try {
      std::unique_ptr<hostlog::Log> log = hostlog::Log::Open(a->dir());
      httpapi::SetRefusalLogger(log->Logger());
      a->UseHostLog(std::move(log));
    } catch (const std::exception&) {
      // A host without its log still serves; it only has nowhere to say so.
    }
  }
  const std::string device = a->st()->DeviceID();
  a->log().Info(
      "host starting",
      {{"version", version}, {"pid", static_cast<int64_t>(::getpid())}, {"device", device}});
  // Before any module can start a run: what a host that died left goes first, then this host's
  // own groups are recorded for the next.
  SweepLeftGroups(a->log(), groups);
  SweepLeftFolders(a->log());
  if (auto* r = dynamic_cast<session::launcher::GroupRecorder*>(h->launcher_)) {
    r->RecordGroups(std::make_shared<platform::GroupLedger>(groups));
  }

  auto undo = [&a] { a->Close(); };
  for (const ModuleBuilder& b : builders) {
    try {
      b.Build(*a);
    } catch (...) {
      std::exception_ptr cause = std::current_exception();
      undo();
      throw base::Error(fmt::format("daemon: start {}: {}", b.Name, base::TextOf(cause)), cause);
    }
  }
  try {
    // Every module is built: each is lent the faces of those built after it, then they start.
    a->Start();
    a->st()->SweepReceipts();
    // Without an account link there is nothing to adopt a pending sign-in with: the record waits
    // for a start that has one.
    std::function<void(const owners::Pending&)> adopt;
    if (std::shared_ptr<link::Module> l = a->link()) {
      adopt = [l](const owners::Pending& p) { l->Service->Adopt(p); };
    }
    TakePending(a->owners(), adopt);
  } catch (...) {
    undo();
    throw;
  }

  h->handler_ = a->gw();
  h->device_id_ = device;
  h->services_ = ModuleNames();
  Host* raw = h.get();
  a->owners().SetRestart([raw] { raw->RequestSwitch(); });

  std::string services;
  for (const std::string& n : ModuleNames()) {
    if (!services.empty()) services += ",";
    services += n;
  }
  // The secretary starts once the host is whole: its first look may launch its tasks.
  if (std::shared_ptr<secretary::Module> sec = a->secretary(); sec && sec->Service) {
    sec->Service->Start(base::Context());
  }
  a->log().Info("host started", {{"services", services}});
  h->assembly_ = std::move(a);
  return h;
}

void Host::Close() {
  if (!assembly_ || closed_) return;
  closed_ = true;
  base::TimeSource& clock = *assembly_->now();
  if (auto* shells = dynamic_cast<terminal::service::Shutdowner*>(terminals_.get())) {
    try {
      shells->Shutdown(base::Context().On(clock).WithTimeout(kShutdownWithin));
    } catch (const std::exception&) {
      // Shells that outlast the time are ended with their groups when they go.
    }
  }
  if (auto* l = dynamic_cast<session::launcher::Shutdowner*>(launcher_)) {
    std::shared_ptr<session::Module> m = assembly_->session();
    if (m && m->Service) {
      try {
        m->Service->runEngine().HostStopping();
      } catch (const std::exception&) {
        // The next start ends what this one left marked live.
      }
    }
    try {
      l->Shutdown(base::Context().On(clock).WithTimeout(kShutdownWithin));
    } catch (const std::exception&) {
    }
    if (m) m->Drain(kDrainWithin);
  }
  assembly_->Close();
  if (hostlog::Log* log = assembly_->hostLog()) {
    assembly_->log().Info("host stopped");
    log->Close();
  }
}

}  // namespace quav::daemon
