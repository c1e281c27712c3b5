// The intake routes: the memory service's status and learning, and the device notes, on the
// route table's intake service.
#pragma once

#include <cstdint>
#include <memory>

namespace quav::routes {
class Mux;
}

namespace quav::memory::service {
class Service;
}

namespace quav::memory::handler {

// The most bytes a request body may hold.
inline constexpr int64_t kBodyMax = 1048576;

// The router of the five routes over the service, which must outlive it: the status and the
// learning, then the device notes.
std::shared_ptr<routes::Mux> New(service::Service* s);

// Mounts the three device-note routes on the router.
void MountDeviceMemory(routes::Mux& mux, service::Service* s);

}  // namespace quav::memory::handler
