// The generated tables behind the catalogues (tools/gen_say.py writes their definitions). Not
// for other packages.
#pragma once

#include <span>
#include <string_view>

#include "server/api/fail/say/say.h"

namespace quav::fail::say::internal {

// The tables of each language; both share one pool and one table of keys.
Tables English();
Tables Chinese();

}  // namespace quav::fail::say::internal
