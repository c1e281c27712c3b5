#include "app/module/session/service/reports.h"

#include <utility>

#include "server/api/model/session.h"

namespace quav::session::service {

Reports::Reports(Core& core, Needs needs, std::unique_ptr<OpActions> actions)
    : Part(core),
      needs_(std::move(needs)),
      statuses_(*needs_.Statuses),
      ws_(*needs_.Workspace),
      conv_(*needs_.Conversation),
      ownActs_(std::move(actions)),
      act_(ownActs_.get()) {}

}  // namespace quav::session::service
