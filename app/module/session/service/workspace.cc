#include "app/module/session/service/workspace.h"

#include <string>
#include <utility>
#include <vector>

#include "app/module/session/service/activity_git.h"
#include "base/context.h"

namespace quav::session::service {

GitOutput Workspace::gitIn(const base::Context& ctx, const std::string& folder,
                           const std::vector<std::string>& extra_env,
                           const std::vector<std::string>& args) {
  return WorkspaceGit(ctx, folder, extra_env, args);
}

Workspace::Workspace(Needs needs)
    : ReceiptedWrites(needs.Receipts),
      needs_(std::move(needs)),
      st_(needs_.Store),
      opt_(*needs_.Opt),
      log_(needs_.Log),
      ctx_(*needs_.Scope),
      tasks_(*needs_.Tasks),
      commands_(*needs_.Receipts),
      devc_(needs_.DeviceID),
      clones_(newCloneState()) {}

}  // namespace quav::session::service
