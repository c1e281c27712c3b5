// The link routes: the eleven operations of the link service under /link/v1/, each body decoded
// up to 1 MiB, the path's owner or device id over the body's, and the service's answer or
// refusal written back.
#pragma once

#include <cstddef>
#include <memory>

namespace quav::routes {
class Mux;
}  // namespace quav::routes

namespace quav::link::service {
class Service;
}  // namespace quav::link::service

namespace quav::link::handler {

// The most bytes of a request body.
inline constexpr size_t kBodyMax = 1 << 20;

// The mux of the link routes, in the route table's order. The service must outlive it.
std::shared_ptr<routes::Mux> New(service::Service* s);

}  // namespace quav::link::handler
