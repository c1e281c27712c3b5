// The plugin tables' schema steps, embedded at build time from the numbered .sql files
// beside this header; the plugin module migrates them under the service name "plugin". Released
// steps are never edited: a change is a new file.
#pragma once

#include <string>
#include <vector>

namespace quav::dbschema::plugin {

// The service name the steps are migrated under; every table they make begins with it and "_".
inline constexpr char kService[] = "plugin";

// The texts of the step files, in the order of their names.
const std::vector<std::string>& Steps();

}  // namespace quav::dbschema::plugin
