// The hosted-agent module as the host builds it: the service's options from the "agents"
// settings, what each harness of the host's table takes, the work board, the older
// agents.offered rows on the resident host, and the account link's server, login and deliveries.
//
// Without the account link it is not built, as every module that needs the link.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/conf/conf.h"
#include "app/daemon/assembly.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/agent/module.h"
#include "app/module/agent/service/service.h"
#include "app/module/agent/settings.h"
#include "app/module/link/module.h"
#include "app/module/session/harness/harness.h"
#include "base/context.h"
#include "server/pkg/settings/table.h"

namespace quav::daemon {
namespace {

namespace service = agent::service;

// What each harness of the table takes: its adapter's efforts, model and modes, and the profiles
// session.profiles keeps for it. A name the table lacks, or whose adapter this host lacks, is no
// harness. Absent without a harness table.
std::function<std::optional<service::HarnessTakes>(const std::string&)> HarnessLookup(
    session::harness::Table* table, std::shared_ptr<const session::harness::Adapters> adapters) {
  if (table == nullptr) return {};
  return [table, adapters = std::move(adapters)](
             const std::string& name) -> std::optional<service::HarnessTakes> {
    for (const session::harness::Info& h : table->List(base::Context())) {
      if (h.Name != name) continue;
      std::shared_ptr<session::harness::Adapter> adapter =
          adapters ? adapters->Find(h.Adapter) : nullptr;
      if (!adapter) return std::nullopt;
      session::harness::Features f = adapter->Features();
      return service::HarnessTakes{.Efforts = std::move(f.Efforts),
                                   .Model = f.Model,
                                   .Modes = std::move(f.Modes),
                                   .Profiles = h.Profiles};
    }
    return std::nullopt;
  };
}

// The rows of agents.offered by agent name.
std::map<std::string, service::Offered> OfferedOf(const conf::Config& cfg) {
  std::map<std::string, service::Offered> out;
  for (const auto& [name, row] :
       settings::TableOf<agent::OfferedRow>(cfg.Resolved(), *agent::Settings(), "offered")) {
    out[name] = service::Offered{
        .Project = row.Project, .Harness = row.Harness, .Description = row.Description};
  }
  return out;
}

}  // namespace

void BuildAgent(Assembly& a) {
  std::shared_ptr<link::Module> account = a.link();
  if (!account) return;
  conf::Config& cfg = a.config();
  const settings::Module& m = *agent::Settings();
  const bool resident = a.opt().Resident;

  service::Options o;
  o.Log = a.log();
  o.SkillsMax = cfg.Int(m, "skills_max");
  o.AgentsMax = cfg.Int(m, "agents_max");
  o.Server = a.opt().Server;
  o.Login = account->Faces.get();
  o.Deliveries = account->Service.get();
  o.Board = &a.board();
  o.Harnesses = HarnessLookup(a.opt().Harnesses, a.opt().Adapters);
  // The older table is turned into agents once, by the host that offers them.
  if (resident) o.Offered = OfferedOf(cfg);
  o.Serve = resident;
  o.Now = a.now();

  std::shared_ptr<agent::Module> mod = agent::New(a.st(), std::move(o));
  a.SetAgent(mod);
  a.Mount("agent", mod->Handler);
}

}  // namespace quav::daemon
