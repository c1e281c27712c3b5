// The link module as the host builds it, second: its options from the "link" settings, the
// account-server client, the project service as the personal work kept signed out, the host's
// owner stores as the owners it switches between, and the work board. Only the resident host
// keeps the device link and reports uploads.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/conf/conf.h"
#include "app/daemon/assembly.h"
#include "app/daemon/owner_stores.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/link/module.h"
#include "app/module/link/service/service.h"
#include "app/module/link/settings.h"
#include "app/module/project/module.h"
#include "app/module/project/service/service.h"
#include "app/module/session/settings.h"
#include "server/api/model/account.h"
#include "server/api/model/project.h"

namespace quav::daemon {
namespace {

namespace service = link::service;

// The host's owner stores as the link service switches between them.
class LinkOwners final : public service::Switcher {
 public:
  explicit LinkOwners(OwnerStores& owners) : owners_(owners) {}

  std::string Current() override { return owners_.Current(); }
  std::vector<api::OwnerOnDevice> Others() override {
    std::vector<api::OwnerOnDevice> out;
    for (const OwnerOnDevice& o : owners_.Others()) {
      api::OwnerOnDevice& rec = out.emplace_back();
      rec.Owner = o.Owner;
      if (!o.Server.empty()) rec.Server = o.Server;
      if (!o.Username.empty()) rec.Username = o.Username;
      rec.UnsentMessages = o.UnsentMessages;
    }
    return out;
  }
  bool Remove(const std::string& owner) override { return owners_.Remove(owner); }
  void Claim(const owners::Who& who) override { owners_.Claim(who); }
  std::pair<std::string, bool> Device(const std::string& owner) override {
    return owners_.Device(owner);
  }
  void Switch(const std::string& owner, const owners::Who& who,
              const std::optional<owners::Pending>& pending, int64_t unsent) override {
    owners_.Switch(owner, who, pending, unsent);
  }

 private:
  OwnerStores& owners_;
};

}  // namespace

void BuildLink(Assembly& a) {
  const conf::Config& cfg = a.config();
  const settings::Module& m = *link::Settings();
  const bool resident = a.opt().Resident;
  auto owners = std::make_shared<LinkOwners>(a.owners());
  std::shared_ptr<project::Module> projects = a.project();

  service::Options o;
  o.Server = a.opt().Server;
  o.Personal = projects ? projects->Personal.get() : nullptr;
  o.Owners = owners.get();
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
  // The adapters and the modules it reads go only with the module that holds them.
  a.SetLink(std::shared_ptr<link::Module>(mod.get(), [mod, owners, projects](link::Module*) {}));
  a.AddCloser([mod] { mod->Close(); });
  a.Mount("link", mod->Handler);
}

}  // namespace quav::daemon
