// ASCII case, for names that are ASCII by definition: URL schemes and host names, header names,
// level names, variable names. Bytes outside A-Z and a-z are left as they are, so a text in
// any other script passes through unchanged (Unicode folding is ICU's, elsewhere).
#pragma once

#include <string>
#include <string_view>

namespace quav::base {

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Whether a and b are equal once A-Z are taken as a-z.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace quav::base
