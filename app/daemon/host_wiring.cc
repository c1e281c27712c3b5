// The host module as the host builds it, last of all: it sees every other module and gathers
// their counts, change signals, checks and settings hooks, and the serving state's functions,
// which it reads only when asked (the serve loop fills them later). The account link gives the
// sign-in and link changes of the event stream, the signed-in account it names, the startup
// checks' reports and the update options' link.
//
// What modules not built here would give stays absent: the secretary's signals. The plugin module
// gives its change mark.
// The session service gives its counts, its status changes, holds, the hand-off ask and the
// "harness outages" startup check, run again at each change of the sessions' statuses, in one
// face; the host lists that check itself. The "harness versions" check comes from a harness
// listing of the host's own over the same table, adapters and launcher. The update options read no
// update settings until those are declared. The records module gives the account settings and the
// account events.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/caller/releases/releases.h"
#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/conf/update_settings.h"
#include "app/daemon/assembly.h"
#include "app/daemon/doctor.h"
#include "app/daemon/harness_connect.h"
#include "app/daemon/host_service.h"
#include "app/internal/platform/home.h"
#include "app/internal/platform/process.h"
#include "app/internal/release/install.h"
#include "app/module/host/module.h"
#include "app/module/host/service/service.h"
#include "app/module/link/module.h"
#include "app/module/plugin/module.h"
#include "app/module/project/settings.h"
#include "app/module/records/module.h"
#include "app/module/secretary/module.h"
#include "app/module/session/module.h"
#include "app/module/session/service/harnesses/harnesses.h"
#include "app/module/session/service/host_faces.h"
#include "app/module/session/settings.h"
#include "app/port/link.h"
#include "app/port/records.h"
#include "app/port/startup_checks.h"
#include "base/context.h"
#include "base/path.h"
#include "server/api/model/devices.h"
#include "server/api/model/host.h"

namespace quav::daemon {
namespace {

namespace hs = host::service;

std::string HomeOrEmpty() {
  try {
    return platform::HomeDir();
  } catch (const std::exception&) {
    return "";
  }
}

// The folder each folder setting's empty value stands for.
std::map<std::string, std::function<std::string()>> FolderDefaults(
    const std::shared_ptr<conf::Config>& cfg) {
  const std::string data_dir = cfg->String(*conf::Host(), "data_dir");
  auto in_data = [data_dir](const char* key) {
    return [data_dir, key] { return session::FolderDefault(key, data_dir); };
  };
  std::map<std::string, std::function<std::string()>> out;
  out["session.worktree_root"] = in_data("worktree_root");
  out["session.clone_root"] = in_data("clone_root");
  // The retired project.browse_start as the session settings read it: live.
  conf::LiveReader retired;
  if (cfg->Declares("project")) retired = cfg->Live(*project::Settings(), "browse_start");
  out["session.browse_start"] = [retired] {
    return session::BrowseStartOf("", retired ? retired().Text() : "", HomeOrEmpty());
  };
  out["project.browse_start"] = HomeOrEmpty;
  out["terminal.start_dir"] = HomeOrEmpty;
  return out;
}

// The "harness versions" check: the harness listing, with the adapters it points into; it runs
// once.
struct VersionListing final : port::StartupChecks {
  std::shared_ptr<const session::harness::Adapters> adapters;
  std::unique_ptr<session::harnesses::Harnesses> listing;

  std::vector<api::DeviceCheck> RunChecks(const base::Context& ctx) override {
    return listing->VersionChecks(ctx);
  }
  std::shared_ptr<const base::Signal> ChecksAgain() override { return nullptr; }
};

// The update settings as the host starts; nothing is fetched without update.url.
hs::UpdateOptions updateOptions(const conf::Config& cfg) {
  const settings::Module& m = *conf::Update();
  hs::UpdateOptions u;
  try {
    u.Exe = platform::SelfExecutable();
  } catch (const std::exception&) {
    // Not known: the check says so.
  }
  // A host composed without the update settings updates nothing.
  if (cfg.Get("update", "url") == nullptr) return u;
  u.URL = cfg.String(m, "url");
  u.Key = cfg.String(m, "key");
  u.Channel = cfg.String(m, "channel");
  u.Auto = cfg.String(m, "auto");
  u.Every = cfg.Duration(m, "check_interval");
  u.Spread = cfg.Duration(m, "push_spread");
  u.MaxBinary = cfg.Int(m, "max_mb") * 1048576;
  if (const std::string home = cfg.Fact("home"); !home.empty()) {
    u.Root = release::DefaultRoot("linux", home, nullptr);
  }
  releases::ReleasesOptions ro;
  if (const std::string data = cfg.String(*conf::Host(), "data_dir"); !data.empty()) {
    ro.Partial = base::JoinPath(data, "downloads");
  }
  u.Releases = std::make_shared<releases::Releases>(std::move(ro));
  return u;
}

}  // namespace

void BuildHost(Assembly& a) {
  conf::Config& cfg = a.config();
  const bool resident = a.opt().Resident;
  Serving* serving = &a.serving();

  hs::Options o;
  o.Version = a.opt().Version;
  o.Resident = resident;
  o.DataDir = a.dir();
  o.Services = [] { return ModuleNames(); };
  o.StartedAt = a.now()->Now();
  o.Update = updateOptions(cfg);

  if (std::shared_ptr<link::Module> account = a.link(); account && account->Service) {
    // The face holds the module, which outlives every request the host serves and the checks'
    // tasks.
    o.Link = std::shared_ptr<port::HostLink>(account, account->Faces.get());
  }

  if (std::shared_ptr<records::Module> records = a.records(); records && records->Service) {
    // The face holds the module, which outlives every request the host serves.
    o.Records = std::shared_ptr<port::HostRecords>(records, records->Host.get());
  }

  if (std::shared_ptr<plugin::Module> plugins = a.plugin(); plugins && plugins->Service) {
    // The face holds the module, which outlives every request the host serves.
    o.Events.Plugins = std::shared_ptr<plugin::service::HostFaces>(plugins, plugins->Host.get());
  }

  std::shared_ptr<session::Module> sessions = a.session();
  if (sessions && sessions->Service) {
    // The face holds the module, which outlives every request the host serves and the checks'
    // tasks.
    o.Sessions = std::shared_ptr<port::HostSessions>(sessions, sessions->Host.get());
    // The upload loop reads its interval at each round: an edit asks for a round now, so that
    // the new interval holds from the edit on rather than from the end of the old one.
    o.Applies["session.upload_every"] = [sessions](const std::string&) {
      sessions->Service->reports().wakeUpload();
    };
  }

  if (std::shared_ptr<secretary::Module> sec = a.secretary(); sec && sec->Service) {
    // The face holds the module, which outlives every request the host serves.
    o.Events.Secretary = std::shared_ptr<secretary::service::HostFaces>(sec, sec->Host.get());
    // An edit of a secretary setting is applied at once: the secretary reads its choices again.
    o.Applies.merge(secretary::SettingsApplies(sec));
  }

  o.FolderDefaults = FolderDefaults(a.opt().Config);
  // A resident host's keepers reconcile once every module is built (host::Module::Start).
  std::vector<std::function<void()>> keeper_passes;
  if (std::shared_ptr<HostService> keeper = a.opt().HostService) {
    o.Applies["host.service"] = [keeper](const std::string& mode) { keeper->apply(mode); };
    o.Service = [keeper] { return keeper->status(); };
    if (resident) keeper_passes.emplace_back([keeper] { keeper->reconcile(); });
  }
  if (std::shared_ptr<HarnessConnect> keeper = a.opt().HarnessConnect) {
    o.Applies["harness.connect"] = [keeper](const std::string& mode) { keeper->apply(mode); };
    o.Connect = [keeper] { return keeper->status(); };
    if (resident) keeper_passes.emplace_back([keeper] { keeper->reconcile(); });
  }

  o.Clients = [serving] { return serving->clients().Count(); };
  o.Background = [serving] { return serving->clients().Background(); };
  o.Grace = [serving] { return serving->Grace(); };
  o.Stop = [serving] { return serving->Stopper(); };
  o.CanRestart = [serving] { return serving->CanRestart(); };
  o.Restart = [serving] { return serving->Restarter(); };

  for (DoctorCheckFunc& check : doctorChecks(a)) o.Doctor.push_back(std::move(check));
  o.Now = a.now();
  o.Settings = a.opt().Config;

  if (sessions && sessions->Service && a.opt().Launcher != nullptr) {
    // The version probe keeps what it found per program file for the life of the listing.
    auto versions = std::make_shared<VersionListing>();
    versions->adapters = a.opt().Adapters;
    session::harnesses::Options ho;
    ho.Harnesses = a.opt().Harnesses;
    ho.Adapters = versions->adapters.get();
    ho.Launcher = a.opt().Launcher;
    ho.Clock = a.now();
    versions->listing = std::make_unique<session::harnesses::Harnesses>(std::move(ho));
    o.StartupChecks.push_back(hs::StartupCheck{.Name = "harness versions", .Check = versions});
  }
  o.CheckTimeout = cfg.Duration(*conf::Host(), "startup_check_timeout");
  o.Log = a.log();

  std::shared_ptr<host::Module> mod = host::New(a.st(), std::move(o), std::move(keeper_passes));
  a.SetHost(mod);
  a.Mount("host", mod->Handler);
}

}  // namespace quav::daemon
