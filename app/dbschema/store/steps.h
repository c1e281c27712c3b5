// The store's own schema steps, embedded at build time from the numbered .sql files beside this
// header. Released steps are never edited: a change is a new file.
#pragma once

#include <string>
#include <vector>

namespace quav::dbschema::store {

// The texts of the step files, in the order of their names.
const std::vector<std::string>& Steps();

}  // namespace quav::dbschema::store
