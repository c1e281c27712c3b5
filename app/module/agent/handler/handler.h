// The hosted-agent routes: the seven operations of the route table's agent service, bound to
// the service's methods.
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

// The router of the seven routes over the service, which must outlive it.
std::shared_ptr<routes::Mux> New(service::Service* s);

}  // namespace quav::agent::handler
