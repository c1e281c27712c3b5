// Renaming a hosted agent in the sessions that bear its name, a batch at a time so that one write
// transaction stays short. Runs inside the caller's write transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// Gives up to 100 of the sessions bearing the old name the new one, newest first, raising their
// versions; the ids renamed. The caller repeats until no id comes back; a name renamed to itself
// renames nothing, so that loop ends. Refuses an empty old name.
std::vector<std::string> RenameAgentBatch(store::Tx& tx, std::string_view old_name,
                                          std::string_view new_name, base::Time at);

}  // namespace quav::session::dal
