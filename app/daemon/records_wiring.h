// What the records module's builder hands the records service beside the modules: the live
// cache_keep reader.
#pragma once

#include <functional>
#include <memory>

#include "app/daemon/assembly.h"
#include "app/module/records/service/options.h"
#include "base/duration.h"

namespace quav::daemon {

// A reader of records.cache_keep as the configuration holds it at each call, for a resident host
// with a configuration; none otherwise.
std::function<base::Duration()> CacheKeep(bool resident, conf::Config* cfg);

}  // namespace quav::daemon
