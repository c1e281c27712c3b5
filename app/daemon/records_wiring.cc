// The records module as the host builds it, third, only when the host has an account link: the
// copy engine over the host's account-server client and the link's login and device link, the
// project service's signed-out operations and personal work, the owner stores, the work board,
// and the records settings. It answers the eleven account route services but "admin" at the
// server's own prefixes and its own routes under /records/v1/. Only the resident host keeps
// copies and sweeps them.
//
// Beside it: the live cache_keep reader. The session service's stamps of the requests its sessions
// write and the reads of this host's own sessions and of its usage turns are handed over once the
// session module is built (HandOver), and the background work starts after that.
#include "app/daemon/records_wiring.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/caller/github/github.h"
#include "app/conf/conf.h"
#include "app/daemon/assembly.h"
#include "app/daemon/owner_stores.h"
#include "app/internal/gateway/gateway.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/link/module.h"
#include "app/module/link/service/service.h"
#include "app/module/project/module.h"
#include "app/module/project/service/service.h"
#include "app/module/records/module.h"
#include "app/module/records/service/service.h"
#include "app/module/records/settings.h"
#include "server/api/routes/routes.h"
#include "server/pkg/settings/settings.h"

namespace quav::daemon {
namespace {

namespace service = records::service;

}  // namespace

// The push check of a project bind through gh and git, gh where project.gh says; the check's
// time bound is project.repo_check_timeout (the service's default on a host without it).
std::unique_ptr<github::Access> RepoAccess(const conf::Config& cfg) {
  auto access = std::make_unique<github::Access>();
  if (const settings::Value* v = cfg.Get("project", "gh")) access->Gh = v->Text();
  return access;
}

base::Duration RepoCheckTimeout(const conf::Config& cfg) {
  const settings::Value* v = cfg.Get("project", "repo_check_timeout");
  const auto* d = v != nullptr ? std::get_if<base::Duration>(&v->V) : nullptr;
  return d != nullptr ? *d : base::Duration(0);
}

std::function<base::Duration()> CacheKeep(bool resident, conf::Config* cfg) {
  if (cfg == nullptr || !resident) return nullptr;
  conf::LiveReader read = cfg->Live(*records::Settings(), "cache_keep");
  // A value of another kind reads as zero, which drops nothing.
  return [read]() -> base::Duration {
    settings::Value v = read();
    const auto* d = std::get_if<base::Duration>(&v.V);
    return d != nullptr ? *d : base::Duration(0);
  };
}

void BuildRecords(Assembly& a) {
  std::shared_ptr<link::Module> account = a.link();
  if (!account) return;
  conf::Config& cfg = a.config();
  const settings::Module& m = *records::Settings();
  const bool resident = a.opt().Resident;

  service::Options o;
  o.Server = a.opt().Server;
  o.Login = account->Faces.get();
  o.Link = account->Device.get();
  std::shared_ptr<project::Module> projects = a.project();
  if (projects) {
    o.SignedOut = projects->Service->Ops();
    o.Personal = projects->Personal.get();
  }
  o.Owners = &a.owners();
  o.Board = &a.board();
  // A host inside another command keeps no copies.
  o.Sync = resident && cfg.Bool(m, "sync");
  o.Resident = resident;
  o.SyncRefresh = cfg.Duration(m, "sync_refresh");
  o.SyncNowCooldown = cfg.Duration(m, "sync_now_cooldown");
  o.InboxRefresh = cfg.Duration(m, "inbox_refresh");
  o.OrgsRefresh = cfg.Duration(m, "orgs_refresh");
  o.SearchMax = static_cast<int>(cfg.Int(m, "search_max_results"));
  o.CacheKeep = CacheKeep(resident, &cfg);
  o.Log = a.log();
  o.Now = a.now();
  std::shared_ptr<github::Access> repos = RepoAccess(cfg);
  o.RepoAccess = repos.get();
  o.RepoCheckTimeout = RepoCheckTimeout(cfg);

  std::shared_ptr<records::Module> mod = records::New(a.st(), std::move(o), std::move(repos));
  a.SetRecords(mod);
  for (const routes::Service* s : mod->Services) {
    a.gw()->Mount(*s, mod->Handlers.at(std::string(s->Name)));
  }
  a.Mount("records", mod->Handler);
}

}  // namespace quav::daemon
