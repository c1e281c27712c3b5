// The "link" settings module: the account server this host signs in to when a sign-in names none,
// whether a plain http server off this machine is taken, whether the resident host stays linked,
// how long an account stream may stay silent, and how long a hand-over waits for the server to
// place the moved sessions.
#pragma once

#include <memory>

#include "server/pkg/settings/settings.h"

namespace quav::link {

// The module, declared once on first use and read-only afterwards: five keys in their order.
const std::shared_ptr<const settings::Module>& Settings();

}  // namespace quav::link
