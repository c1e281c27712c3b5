// The records routes: one handler per account route service the host answers at the server's
// own paths, and the module's own routes under /records/v1/.
//
// An account route's handler reads the body (not for GET) up to the operation's limit, which
// depends on its name alone (BodyLimit), refuses a longer one with
// "records.request_carries_at_most_mib", and hands the request to Service::Serve, which answers
// from the copy or passes the call on to the account server. The own routes bind their query or
// body and answer what the service gives, or its refusal.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace quav::routes {
class Mux;
struct Service;
}  // namespace quav::routes

namespace quav::records::service {
class Service;
}  // namespace quav::records::service

namespace quav::records::handler {

// The most bytes of a request body of the operation of that name: 16 MiB for speech, room for a
// picture's base64 and its record for an avatar (8 MiB) and for an attached image or file
// (14 MiB), 1 MiB for anything else.
int64_t BodyLimit(std::string_view op_name);

// The mux of one account route service: every operation of it, in the route table's order, at
// its pattern. The service must outlive it.
std::shared_ptr<routes::Mux> New(service::Service* s, const routes::Service& svc);

// The mux of the module's own routes: the six operations of the route table's "records"
// service. The service must outlive it.
std::shared_ptr<routes::Mux> Own(service::Service* s);

}  // namespace quav::records::handler
