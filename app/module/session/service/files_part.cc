#include "app/module/session/service/files_part.h"

#include <utility>

namespace quav::session::service {

Files::Files(Needs needs)
    : ReceiptedWrites(needs.Receipts),
      needs_(std::move(needs)),
      st_(needs_.Store),
      opt_(*needs_.Opt),
      ctx_(*needs_.Scope),
      commands_(*needs_.Receipts) {}

}  // namespace quav::session::service
