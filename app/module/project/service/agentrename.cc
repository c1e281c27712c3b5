// A hosted agent's new name carried into where its sessions were placed and into the create
// operations not yet ended; ended operations keep the name they ran under.
#include <string>

#include "app/internal/store/store.h"
#include "app/module/project/dal/dal.h"
#include "app/module/project/service/service.h"

namespace quav::project::service {

void Service::RenameAgent(const std::string& old_name, const std::string& new_name) {
  if (old_name.empty() || old_name == new_name) return;
  const base::Time at = stamp();
  st_->Commit([&](store::Tx& tx) {
    dal::RenameAgentMetas(tx, old_name, new_name, at);
    dal::RenameAgentOps(tx, old_name, new_name);
  });
}

}  // namespace quav::project::service
