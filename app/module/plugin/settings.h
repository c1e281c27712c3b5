// The "plugin" settings module: where the catalogue of offered plugins is, whether a resident
// host runs the installed plugins, and how many failures within ten minutes stop one.
#pragma once

#include <memory>

#include "server/pkg/settings/settings.h"

namespace quav::plugin {

// The module, declared once on first use and read-only afterwards: index, run, max_failures.
const std::shared_ptr<const settings::Module>& Settings();

}  // namespace quav::plugin
