// The host routes: the sixteen operations of the route table's host service on a route mux, each
// request bound into its record and handed to the host service. The four update operations
// answer that no service serves them until the update service exists.
#pragma once

#include <cstdint>
#include <memory>

namespace quav::routes {
class Mux;
}  // namespace quav::routes

namespace quav::host::service {
class Service;
}  // namespace quav::host::service

namespace quav::host::handler {

// The most bytes a request body may hold.
inline constexpr int64_t kBodyMax = 1048576;

// The router of the sixteen routes over the service, which must outlive it.
std::shared_ptr<routes::Mux> New(service::Service* s);

}  // namespace quav::host::handler
