// (filled in by its own change)
#include "app/module/session/service/service.h"

namespace quav::session::service {}  // namespace quav::session::service
