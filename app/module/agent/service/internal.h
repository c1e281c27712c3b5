// What the service's own files share: the id forms and the stored answers of the write path.
#pragma once

#include <string>
#include <string_view>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/stored.h"
#include "server/api/model/codec.h"

namespace quav::agent::service::internal {

using hostcontract::HexID;

// The answer the write path stored, fresh or replayed; one that does not read fails.
template <class R>
R Stored(std::string_view answer, bool replayed = false) {
  return hostcontract::Stored<R>("agent", answer, replayed);
}

}  // namespace quav::agent::service::internal
