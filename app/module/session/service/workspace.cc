#include "app/module/session/service/workspace.h"

#include <utility>

namespace quav::session::service {

Workspace::Workspace(Needs needs)
    : needs_(std::move(needs)),
      st_(needs_.Store),
      opt_(*needs_.Opt),
      log_(needs_.Log),
      ctx_(*needs_.Scope),
      tasks_(*needs_.Tasks) {}

}  // namespace quav::session::service
