// The host's "secretary" settings module: the 25 account-wide fields with this host's own
// profile and follow_reply among them, 27 in all, instructions defaulting to the built-in text.
#pragma once

#include <memory>

#include "server/pkg/settings/settings.h"

namespace quav::secretary {

// Declared once on first use and read-only afterwards.
const std::shared_ptr<const settings::Module>& Settings();

}  // namespace quav::secretary
