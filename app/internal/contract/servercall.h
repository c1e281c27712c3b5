// The account server's operations by service and name, for the callers that look one up when
// they run: servercall's lookup (a call of one goes servercall::Do's road, port Server::Route).
#pragma once

#include <string_view>

#include "app/internal/servercall/servercall.h"
#include "server/api/routes/routes.h"

namespace quav::hostcontract {

// The account server's operation of that service and name; a missing one stops the program.
inline const routes::Op& ServerOp(std::string_view service, std::string_view name) {
  return servercall::Op(service, name);
}

}  // namespace quav::hostcontract
