#include "app/module/session/service/command_part.h"

#include <utility>

namespace quav::session::service {

Commands::Commands(Needs needs)
    : ReceiptedWrites(needs.Receipts),
      needs_(std::move(needs)),
      st_(needs_.Store),
      opt_(*needs_.Opt),
      log_(needs_.Log),
      ctx_(*needs_.Scope),
      commands_(*needs_.Receipts),
      delivery_(*needs_.Delivery),
      opening_(*needs_.Opening) {}

}  // namespace quav::session::service
