// Rewriting the folders of sessions when a folder moves. The separator is a parameter: this
// system's own paths use '/', and paths carried over from Windows use '\\'. Comparisons are exact,
// case included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// Moves every session whose folder is `from` or lies under it to the same place under `to`,
// raising its version; the number of sessions changed. The caller passes both folders cleaned
// and different.
int64_t MoveWorkdirs(store::Tx& tx, std::string_view from, std::string_view to,
                     char separator = '/');

// Moves the sessions in a stray folder under `root` (one whose first name under the root is not
// in `keep`) to `home`, keeping what lies below that first name; the number changed.
int64_t StrayWorkdirs(store::Tx& tx, std::string_view root, const std::vector<std::string>& keep,
                      std::string_view home, char separator = '/');

}  // namespace quav::session::dal
