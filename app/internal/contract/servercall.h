// Route-bound calls of the account server: an operation of the route table's account services,
// its request bound to the operation's method and path, sent through the port with the login's
// address and token, and its answer read as the operation's result.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>

#include "app/port/errors.h"
#include "app/port/server.h"
#include "base/context.h"
#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/routes/routes.h"

namespace quav::hostcontract {

// The account server's operation of that service and name; a missing one stops the program.
inline const routes::Op& ServerOp(std::string_view service, std::string_view name) {
  for (const routes::Service& s : routes::ServerServices) {
    if (s.Name != service) continue;
    for (const routes::Op& op : s.Ops) {
      if (op.Name == name) return op;
    }
  }
  base::Fatal(fmt::format("servercall: the route table has no {}.{}", service, name));
}

// One route-bound call. A refusal in the server's envelope comes back as the port's
// ServerError; another answer outside 2xx, or one that does not read, fails; the port's own
// failures pass unchanged.
template <class Res, class Req>
Res Do(port::Server& server, const base::Context& ctx, const port::Login& login,
       const routes::Op& op, const Req& req) {
  const routes::Bound bound = op.Bind(req);
  const port::ServerAnswer answer = server.Call(
      ctx, login.Server, login.Token,
      port::ServerCall{.Method = std::string(op.Method), .Path = bound.path, .Body = bound.body});
  if (answer.Status < 200 || answer.Status > 299) {
    api::ErrorResponse said;
    try {
      said = api::FromJSON<api::ErrorResponse>(answer.Body);
    } catch (const std::exception&) {
      said.Error.reset();
    }
    if (said.Error) {
      throw port::ServerError(std::string(api::String(said.Error->Code)),
                              said.Error->Field.value_or(""), said.Error->Message,
                              said.Error->Reason);
    }
    throw base::Error(
        fmt::format("{}.{}: the server answered {}", op.Service, op.Name, answer.Status));
  }
  try {
    return api::FromJSON<Res>(answer.Body);
  } catch (...) {
    throw base::Error(fmt::format("{}.{}: the server's answer is unreadable", op.Service, op.Name),
                      std::current_exception());
  }
}

}  // namespace quav::hostcontract
