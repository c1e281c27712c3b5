// The layout of the JSON documents of the release code: indented by one space per level.
#pragma once

#include <string>
#include <string_view>

namespace quav::release {

// Compact JSON laid out one member or element a line, one space per level, "name": value; empty
// objects and arrays stay {} and [].
std::string IndentOneSpace(std::string_view compact);

}  // namespace quav::release
