// The hosted-agent routes: the seven operations of the route table's agent service, bound to
// the service's methods. Each is mounted by its operation's name (httpapi::Mounts) and
// binds the table's request record: from the body up to kBodyMax, the path's values over it.
#pragma once

#include <cstdint>
#include <memory>

namespace quav::routes {
class Mux;
}

namespace quav::agent::service {
class Service;
}

namespace quav::agent::handler {

// The most bytes a request body may hold.
inline constexpr int64_t kBodyMax = 1048576;

// The router of the seven routes over the service, which must outlive it, in the table's order.
std::shared_ptr<routes::Mux> New(service::Service* s);

}  // namespace quav::agent::handler
