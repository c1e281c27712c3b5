// The "records" settings module: whether this host keeps copies of the account's feeds, how often
// it looks at its login, how soon a sync by hand may retry, how long held inbox counts and
// organisations serve, how long a chat nobody looked at stays in the copy, and how many hits one
// search shows.
#pragma once

#include <memory>

#include "server/pkg/settings/settings.h"

namespace quav::records {

// The module, declared once on first use and read-only afterwards: seven keys in their order.
const std::shared_ptr<const settings::Module>& Settings();

}  // namespace quav::records
