// An operation of the account server named when the program is built: the constants of
// server_ops.h (generated from routes.tsv), ops::<service>::<Operation>, one per operation, so
// that a call names its operation once and a misspelt one stops the build. Each holds the
// operation's place in ServerServices and its request and result records as types.
//
//   const routes::Op& op = *ops::devices::ListDevices;  // GET /devices/v1/devices
#pragma once

#include <cstdint>

#include "server/api/routes/routes.h"

namespace quav::routes {

template <class Req, class Res>
struct ServerOp {
  using Request = Req;
  using Result = Res;

  std::uint16_t at_service = 0;  // in ServerServices
  std::uint16_t at_op = 0;       // in that service's Ops

  const Op& operator*() const { return ServerServices[at_service].Ops[at_op]; }
  const Op* operator->() const { return &**this; }
};

}  // namespace quav::routes
