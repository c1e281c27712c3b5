// The home folder of the user this process runs as.
#pragma once

#include <string>

namespace quav::platform {

// $HOME when it is set and not empty, else the user's entry in the password database. Throws
// the lookup's failure, or base::Error "no home folder" when the user has none.
std::string HomeDir();

}  // namespace quav::platform
