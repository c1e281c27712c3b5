/*
 * Passes the event stream's two calls straight on to the plugin service and keeps no state of its
 * own.
 */
#include "app/module/plugin/service/host_faces.h"

#include <cstdint>
#include <memory>

#include "app/module/plugin/service/service.h"

namespace quav::plugin::service {

std::shared_ptr<const base::Signal> HostFaces::Changed() { return service_.Changed(); }

int64_t HostFaces::Mark() { return service_.Mark(); }

}  // namespace quav::plugin::service
