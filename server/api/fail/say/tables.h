// The generated tables behind the catalogues (tools/gen_say.py writes their definitions). Not
// for other packages.
#pragma once

#include <span>
#include <string_view>

#include "server/api/fail/say/say.h"

namespace quav::fail::say::internal {

// Every reason key, in ascending byte order.
std::span<const std::string_view> Keys();
// The sentences of each language, entry i belonging to key i.
std::span<const Sentence> English();
std::span<const Sentence> Chinese();

}  // namespace quav::fail::say::internal
