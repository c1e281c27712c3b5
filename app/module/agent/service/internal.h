// What the service's own files share: the id forms, the stored answers of the write path, and
// the route calls of the account server (servercall's, with the operations' constants).
#pragma once

#include <string>
#include <string_view>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/stored.h"
#include "app/internal/servercall/servercall.h"
#include "base/context.h"
#include "server/api/model/codec.h"
#include "server/api/routes/server_ops.h"

namespace quav::agent::service::internal {

using hostcontract::HexID;

// The answer the write path stored, fresh or replayed; one that does not read fails.
template <class R>
R Stored(std::string_view answer, bool replayed = false) {
  return hostcontract::Stored<R>("agent", answer, replayed);
}

using servercall::Do;

}  // namespace quav::agent::service::internal
