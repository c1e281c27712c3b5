// Route-bound calls of the account server for the callers that hold a login: servercall's call
// with the login's address and token. Only the reading of a success differs: a body that does not
// read (an empty one included) fails "<service>.<name>: the server's answer is unreadable", a
// failure of its own rather than one of the server not answering, for the callers that tell a
// server that answered badly from one that did not answer.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>

#include "app/internal/servercall/servercall.h"
#include "app/port/server.h"
#include "base/context.h"
#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/routes/routes.h"

namespace quav::hostcontract {

// The account server's operation of that service and name; a missing one stops the program.
inline const routes::Op& ServerOp(std::string_view service, std::string_view name) {
  return servercall::Op(service, name);
}

// One route-bound call: bound, sent and refused as servercall::Do does.
template <class Res, class Req>
Res Do(port::Server& server, const base::Context& ctx, const port::Login& login,
       const routes::Op& op, const Req& req) {
  const std::string body =
      servercall::internal::Send(ctx, server, login.Server, login.Token, op, op.Bind(req));
  try {
    return api::FromJSON<Res>(body);
  } catch (...) {
    throw base::Error(fmt::format("{}.{}: the server's answer is unreadable", op.Service, op.Name),
                      std::current_exception());
  }
}

}  // namespace quav::hostcontract
