// The project module as the host builds it, first of all: its options from the "project"
// settings, the sign-in test of the owner store, the work board, and the hosted agents reached
// through the assembly, since the agent module is built after it.
//
// It mounts nothing and adds no closer: the account's project and sessions operations reach it
// through the records module's signed-out serving, and the session module holds it as its local
// ops.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/conf/conf.h"
#include "app/daemon/assembly.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/agent/module.h"
#include "app/module/agent/service/service.h"
#include "app/module/project/module.h"
#include "app/module/project/service/service.h"
#include "app/module/project/settings.h"
#include "base/error.h"

namespace quav::daemon {
namespace {

// The hosted agents as skills see them, looked up in the assembly at each call: without an agent
// module no agent selects anything.
class AssemblyAgents final : public project::service::Agents {
 public:
  explicit AssemblyAgents(const Assembly* a) : a_(a) {}

  std::vector<std::string> SkillSelectors(const std::string& skill_id) override {
    std::shared_ptr<agent::Module> agents = a_->agent();
    if (!agents || !agents->Service) return {};
    return agents->Service->SkillSelectors(skill_id);
  }
  int64_t UnselectEverywhere(const std::string& skill_id) override {
    std::shared_ptr<agent::Module> agents = a_->agent();
    if (!agents || !agents->Service) return 0;
    agent::service::Unselected done = agents->Service->UnselectEverywhere(skill_id);
    if (done.Failure) std::rethrow_exception(done.Failure);
    return done.Changed;
  }

 private:
  const Assembly* a_;
};

}  // namespace

void BuildProject(Assembly& a) {
  const conf::Config& cfg = a.config();
  const settings::Module& m = *project::Settings();
  // The adapter lives as long as the module that holds it.
  auto agents = std::make_shared<AssemblyAgents>(&a);
  project::service::Options o;
  o.Now = a.now();
  // The owner stores always name a current owner here; the store is the signed-out one exactly
  // when that owner is "local".
  OwnerStores* owners = &a.owners();
  o.Local = [owners] { return owners->Current() == "local"; };
  o.ReposMax = cfg.Int(m, "repos_max");
  o.SkillContentMax = cfg.Int(m, "skill_content_max");
  o.Board = &a.board();
  o.Agents = agents.get();
  std::shared_ptr<project::Module> mod = project::New(a.st(), std::move(o));
  // The adapter goes only with the module that holds it.
  a.SetProject(std::shared_ptr<project::Module>(mod.get(), [mod, agents](project::Module*) {}));
}

}  // namespace quav::daemon
