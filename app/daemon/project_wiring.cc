// The project module as the host builds it, first of all: its options from the "project"
// settings, the sign-in test of the owner store and the work board. The agent module's face of
// the hosted agents is handed over once that module is built (HandOver).
//
// It mounts nothing and runs nothing to close: the account's project and sessions operations
// reach it through the records module's signed-out serving, and the session module holds it as
// its local ops.
#include <memory>
#include <utility>

#include "app/conf/conf.h"
#include "app/daemon/assembly.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/project/module.h"
#include "app/module/project/service/service.h"
#include "app/module/project/settings.h"

namespace quav::daemon {

void BuildProject(Assembly& a) {
  const conf::Config& cfg = a.config();
  const settings::Module& m = *project::Settings();
  project::service::Options o;
  o.Now = a.now();
  // The owner stores always name a current owner here; the store is the signed-out one exactly
  // when that owner is "local".
  OwnerStores* owners = &a.owners();
  o.Local = [owners] { return owners->Current() == "local"; };
  o.ReposMax = cfg.Int(m, "repos_max");
  o.SkillContentMax = cfg.Int(m, "skill_content_max");
  o.Board = &a.board();
  a.SetProject(project::New(a.st(), std::move(o)));
}

}  // namespace quav::daemon
