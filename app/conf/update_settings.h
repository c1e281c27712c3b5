// The `update` settings module: where the release index is, the key it is signed with, the
// channel an install follows and the largest file an update puts together.
#pragma once

#include <memory>

#include "server/pkg/settings/settings.h"

namespace quav::conf {

// Declared once, on first use, and read-only afterwards.
const std::shared_ptr<const settings::Module>& Update();

}  // namespace quav::conf
