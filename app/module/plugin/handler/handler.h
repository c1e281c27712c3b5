// The plugin module's routes: the eight the person's clients call and the three a running plugin
// calls on itself with its token.
#pragma once

#include <memory>

#include "server/api/routes/routes.h"

namespace quav::plugin::service {
class Service;
}

namespace quav::plugin::handler {

std::shared_ptr<routes::Mux> New(service::Service* s);

}  // namespace quav::plugin::handler
