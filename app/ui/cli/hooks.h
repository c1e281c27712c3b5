// What dispatch reaches of the route commands: the command tree, its help, schema and
// completion, and the runner, filled into `Hooks` for one command line. The tree is built on the
// first need only, so that `quav version` and the native commands never build it.
#pragma once

#include "app/ui/cli/cli.h"

namespace quav::cli {

Hooks routeHooks();

}  // namespace quav::cli
