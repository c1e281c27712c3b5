// The `update` settings module: where the release index is, the key it is signed with, what the
// host does on its own with a newer release, how often it looks, and the largest file it puts
// together.
#pragma once

#include <memory>

#include "server/pkg/settings/settings.h"

namespace quav::conf {

// Declared once, on first use, and read-only afterwards.
const std::shared_ptr<const settings::Module>& Update();

}  // namespace quav::conf
