// Route calls for modules: any operation of the account server's route table, called through the
// port Server's relay, so that a module names only the operation and its request and result
// records and never speaks HTTP itself.
//
//   const routes::Op& op = servercall::Op("devices", "ListDevices");
//   auto devices = servercall::Do<api::ListDevicesResult>(ctx, server, login.Server, login.Token,
//                                                         op, api::ListDevicesRequest{});
//
// The request is bound to the operation (its path filled, a query for GET and DELETE, a JSON
// body for the rest); the relay's failures pass unchanged (the server unreachable, not served, too
// old, a refusal without the envelope); a refusal in the envelope becomes a ServerError of its
// code, field and message; a success is read into the result record, an empty body as the empty
// record. Everything here keeps no state and may run on any task.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "app/port/server.h"
#include "base/context.h"
#include "server/api/model/codec.h"
#include "server/api/routes/routes.h"

namespace quav::servercall {

// The operation of that account-server service and name. The route table is fixed when the
// program is built: a missing one is a programming fault and stops the program
// ("servercall: the route table has no <service>.<name>").
const routes::Op& Op(std::string_view service, std::string_view name);

// The failure an answer outside 2xx stands for: a ServerError of the envelope's code (its name;
// "<UNSET>" for a number without one), field and message, without its reason or retry time; an
// answer without the envelope fails "the server did not answer: status <n>".
std::exception_ptr Refusal(const port::ServerAnswer& answer);

namespace internal {
// Steps 1 to 5 of a call: binds, sends through the relay and answers the body of a success;
// throws the relay's failure or the refusal.
std::string Send(const base::Context& ctx, port::Server& server, std::string_view base,
                 std::string_view token, const routes::Op& op, const routes::Bound& bound);
// Reads a success's body into the record; an empty body leaves it empty. Throws "the server did
// not answer: <op> answered what does not read: <why>" for one that does not read.
void Read(const routes::Op& op, const std::string& body, const api::model::RecordDesc& desc,
          void* record);
}  // namespace internal

// One call of the operation with the request; its result record or a failure as above.
template <class Res, class Req>
Res Do(const base::Context& ctx, port::Server& server, std::string_view base,
       std::string_view token, const routes::Op& op, const Req& req) {
  const std::string body = internal::Send(ctx, server, base, token, op, op.Bind(req));
  Res res;
  internal::Read(op, body, Res::kDescription, &res);
  return res;
}

// The call of one operation as a function, for those that hand such calls on.
template <class Res, class Req>
std::function<Res(const base::Context&, std::string_view, std::string_view, const Req&)> Func(
    port::Server& server, const routes::Op& op) {
  return [&server, &op](const base::Context& ctx, std::string_view base, std::string_view token,
                        const Req& req) { return Do<Res>(ctx, server, base, token, op, req); };
}

}  // namespace quav::servercall
