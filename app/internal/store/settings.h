// The store's settings module, "store": how long receipts live, how long a statement waits for
// another connection's lock, and how many read connections run beside the writer.
#pragma once

#include <memory>

#include "server/pkg/settings/settings.h"

namespace quav::store {

// Declared once, on first use; the host process reads receipt_retention, busy_timeout and
// readers from it when it opens the store.
const std::shared_ptr<const settings::Module>& Settings();

}  // namespace quav::store
