#include "app/module/session/service/command_part.h"

#include <utility>

namespace quav::session::service {

Commands::Commands(Core& core, Needs needs)
    : Part(core),
      needs_(std::move(needs)),
      opening_(core.opening()),
      delivery_(*needs_.Delivery),
      holders_(*needs_.Holders),
      tuning_(*needs_.Tuning),
      ws_(*needs_.Workspace),
      conv_(*needs_.Conversation),
      statuses_(*needs_.Statuses) {}

}  // namespace quav::session::service
