// The hosted-agent tables' schema steps, embedded at build time from the numbered .sql files
// beside this header; the agent module migrates them under the service name "agent". Released
// steps are never edited: a change is a new file.
//
// A column's type is widened by adding, copying, dropping and renaming a column, never by a table
// rebuild, which would cascade the scope rows away.
#pragma once

#include <string>
#include <vector>

namespace quav::dbschema::agent {

// The service name the steps are migrated under; every table they make begins with it and "_".
inline constexpr char kService[] = "agent";

// The texts of the step files, in the order of their names.
const std::vector<std::string>& Steps();

}  // namespace quav::dbschema::agent
