// The link module as the host builds it, second: its options from the "link" settings, the
// account-server client, the project service as the personal work kept signed out, the host's
// owner stores as the owners it switches between, and the work board. Only the resident host
// keeps the device link and reports uploads.
#include <memory>
#include <utility>

#include "app/conf/conf.h"
#include "app/daemon/assembly.h"
#include "app/daemon/owner_stores.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/link/module.h"
#include "app/module/link/service/service.h"
#include "app/module/link/settings.h"
#include "app/module/project/module.h"
#include "app/module/session/settings.h"

namespace quav::daemon {

void BuildLink(Assembly& a) {
  const conf::Config& cfg = a.config();
  const settings::Module& m = *link::Settings();
  const bool resident = a.opt().Resident;
  std::shared_ptr<project::Module> projects = a.project();

  link::service::Options o;
  o.Server = a.opt().Server;
  o.Personal = projects ? projects->Personal.get() : nullptr;
  o.Owners = &a.owners();
  o.Board = &a.board();
  o.AccountServer = cfg.String(m, "server");
  o.AllowHTTPServer = cfg.Bool(m, "allow_http_server");
  o.Now = a.now();
  o.HandoverSettle = cfg.Duration(m, "handover_settle");
  // A host inside another command keeps no device link and reports no uploads.
  o.Link = resident && cfg.Bool(m, "device_link");
  o.Upload = resident && cfg.Bool(*session::Settings(), "upload");
  o.Log = a.log();

  std::shared_ptr<link::Module> mod = link::New(a.st(), std::move(o));
  a.SetLink(mod);
  a.Mount("link", mod->Handler);
}

}  // namespace quav::daemon
