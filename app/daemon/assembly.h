// The state Open and the module builders share while a host is assembled, and that the
// functions handed to modules read when they run.
#pragma once

namespace quav::daemon {

class Assembly {};

}  // namespace quav::daemon
