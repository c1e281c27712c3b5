// The "project" settings module: the limits of skills and repositories kept signed out, the gh
// program, the wait of a repository's push check, and two retired folder-picker keys still read
// when their session.* successors are not set.
#pragma once

#include <memory>

#include "server/pkg/settings/settings.h"

namespace quav::project {

// The module, declared once on first use and read-only afterwards: six keys in their order.
const std::shared_ptr<const settings::Module>& Settings();

}  // namespace quav::project
