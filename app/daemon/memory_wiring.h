// What the memory module's builder gives the session module's builder: the memory module's
// service and the memory source over it.
#pragma once

#include "app/daemon/assembly.h"
#include "app/module/session/service/options.h"

namespace quav::daemon {

// Gives the session service the memory module's service (its device notes and its learning) and
// the memory source it holds, when the memory module was built.
void UseMemory(Assembly& a, session::service::Options& o);

}  // namespace quav::daemon
