// Route calls for modules: any operation of the account server's route table, named by its
// constant (server/api/routes/server_ops.h) and called through the port Server's one road,
// Route, so that a module names only the operation and its request and never speaks HTTP.
//
//   auto devices = servercall::Do(ctx, server, login.Server, login.Token,
//                                 ops::devices::ListDevices, api::ListDevicesRequest{});
//
// The request is bound to the operation (its path filled, a query for GET and DELETE, a JSON
// body for the rest); the relay's failures pass unchanged (the server unreachable, not served, too
// old, a refusal without the envelope); a refusal in the envelope becomes a ServerError of its
// code, field and message; a success is read into the result record, an empty body as the empty
// record, as port::Reading::kRoute says (kApart tells an answer that does not read from none).
// Everything here keeps no state and may run on any task.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "app/port/server.h"
#include "base/context.h"
#include "server/api/routes/routes.h"
#include "server/api/routes/server_op.h"

namespace quav::servercall {

// The operation of that account-server service and name, for a call whose operation is known
// only when it runs (one named at build time is a constant of server_ops.h). The route table is
// fixed when the program is built: a missing one is a programming fault and stops the program
// ("servercall: the route table has no <service>.<name>").
const routes::Op& Op(std::string_view service, std::string_view name);

// The failure an answer outside 2xx stands for: a ServerError of the envelope's code (its name;
// "<UNSET>" for a number without one), field and message, without its reason or retry time; an
// answer without the envelope fails "the server did not answer: status <n>".
std::exception_ptr Refusal(const port::ServerAnswer& answer);

// One call of the operation with the request; its result record or a failure as above.
template <class Res, class Req>
Res Do(const base::Context& ctx, port::Server& server, std::string_view base,
       std::string_view token, const routes::Op& op, const Req& req,
       port::Reading how = port::Reading::kRoute) {
  Res res;
  server.Route(ctx, base, token, op, op.Bind(req), how, Res::kDescription, &res);
  return res;
}

// The same for an operation named at build time: its records are the constant's.
template <class Req, class Res>
Res Do(const base::Context& ctx, port::Server& server, std::string_view base,
       std::string_view token, routes::ServerOp<Req, Res> op, const Req& req,
       port::Reading how = port::Reading::kRoute) {
  return Do<Res>(ctx, server, base, token, *op, req, how);
}

// The call of one operation as a function, for those that hand such calls on.
template <class Res, class Req>
std::function<Res(const base::Context&, std::string_view, std::string_view, const Req&)> Func(
    port::Server& server, const routes::Op& op) {
  return [&server, &op](const base::Context& ctx, std::string_view base, std::string_view token,
                        const Req& req) { return Do<Res>(ctx, server, base, token, op, req); };
}

}  // namespace quav::servercall
