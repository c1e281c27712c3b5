// The three typed steps every call of the client rests on, and the binding of a route-table
// operation the first time the calls need one.
//
//   const routes::Op kGetSession = client::BindOp(routes::HostServices, "session", "GetSession");
//   api::GetSessionResult r = client::Read<api::GetSessionResult>(c, ctx, req, kGetSession);
//   api::CreateSessionResult w = client::Write<api::CreateSessionResult>(c, ctx, create, kCreate);
//
// Read binds the request to the operation (path parameters filled, the other fields the query of
// a GET or DELETE, else the request is the body), sends it and decodes the answer with its
// required-field check. Write needs the request's write_meta.command_id before anything is sent
// and checks the answer's receipt against it; Sent does the same with a command id the request
// carries in a field of its own.
#pragma once

#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "base/context.h"
#include "base/error.h"
#include "server/api/model/common.h"
#include "server/api/routes/routes.h"

namespace quav::client {

// The operation of that name in the service of that name in the list, or null. Names are
// compared byte for byte; an operation of another service is never taken.
const routes::Op* FindOp(std::span<const routes::Service> list, std::string_view service,
                         std::string_view name);

// A copy of FindOp's operation, for the values the calls bind on their first use. A route
// table that lacks it stops the program: "client: the route table has no <service>.<name>".
routes::Op BindOp(std::span<const routes::Service> list, std::string_view service,
                  std::string_view name);

// A write's receipt against the command id sent; throws ErrMalformedResponse failures for a
// missing receipt, another or an empty command id, the outcome UNSPECIFIED and an empty
// recorded_at, in that order.
void CheckReceipt(const api::Receipt* receipt, std::string_view command_id);

// The request's binding onto the operation; a request that cannot be bound throws
// "client: <the binding's text>", and nothing is sent.
template <class Req>
routes::Bound BindRequest(const Req& request, const routes::Op& op) {
  try {
    return op.Bind(request);
  } catch (const base::Error& e) {
    throw base::Error(std::string("client: ") + e.what(), std::current_exception());
  }
}

template <class Res, class Req>
Res Read(const Client& c, const base::Context& ctx, const Req& request, const routes::Op& op) {
  routes::Bound bound = BindRequest(request, op);
  return c.DoBound<Res>(ctx, op.Method, bound.path, bound.body);
}

template <class Res, class Req>
Res Sent(const Client& c, const base::Context& ctx, const Req& request, std::string_view command_id,
         const routes::Op& op) {
  if (command_id.empty()) throw base::Error(ErrWriteRequiresCommandID);
  Res result = Read<Res>(c, ctx, request, op);
  CheckReceipt(result.GetReceipt().get(), command_id);
  return result;
}

// The request's write_meta.command_id; throws ErrWriteRequiresCommandID when it has none.
template <class Req>
const std::string& CommandIDOf(const Req& request) {
  const auto& meta = request.GetWriteMeta();
  if (meta == nullptr || meta->CommandID.empty()) throw base::Error(ErrWriteRequiresCommandID);
  return meta->CommandID;
}

template <class Res, class Req>
Res Write(const Client& c, const base::Context& ctx, const Req& request, const routes::Op& op) {
  const std::string& command_id = CommandIDOf(request);
  return Sent<Res>(c, ctx, request, command_id, op);
}

}  // namespace quav::client
