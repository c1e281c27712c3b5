// File-name patterns of template sets: the rules of slash-separated path patterns, where `*`
// matches any run of characters but '/', `?` one character but '/', `[a-z]` and `[^a-z]` a class,
// and a backslash takes the next character as it is.
#pragma once

#include <string_view>

namespace quav::prompt {

// Whether the whole of `name` matches `pattern`. A malformed pattern (an unclosed class, a
// trailing backslash, an empty range) throws base::Error "syntax error in pattern", also when the
// part of the pattern that was not needed to decide is the malformed one.
bool MatchPath(std::string_view pattern, std::string_view name);

}  // namespace quav::prompt
