// What the service's own files share: the id forms.
#pragma once

#include <string>
#include <string_view>

#include "app/internal/contract/contract.h"
#include "server/api/model/codec.h"

namespace quav::agent::service::internal {

using hostcontract::HexID;

}  // namespace quav::agent::service::internal
