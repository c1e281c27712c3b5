#include "app/module/session/service/statuses.h"

#include <utility>

#include "app/module/session/service/references.h"
#include "server/api/model/session.h"

namespace quav::session::service {

Statuses::Statuses(Core& core, Needs needs)
    : Part(core),
      needs_(std::move(needs)),
      startID_(core.StartID()),
      holders_(*needs_.Holders),
      conv_(*needs_.Conversation) {}

}  // namespace quav::session::service
