// The key that tells one configured set-up of a harness from another in the stored command
// catalogue.
#pragma once

#include <string>

#include "app/module/session/harness/harness.h"

namespace quav::session::service {

// 16 lowercase hex digits of the first 8 bytes of the SHA-256 over each pair of the harness's
// configured environment, in byte order of the names, as name "=" value and a zero byte. An empty
// environment gives those of the digest of no data.
std::string ConfigKey(const harness::StringMap& env);

}  // namespace quav::session::service
