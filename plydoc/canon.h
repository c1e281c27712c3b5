// Canonical JSON text of a tree, and RFC 6901 pointers into trees.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plydoc/value.h"

namespace plydoc {

// The canonical text: two-space indentation, object members in byte order of their keys, one
// line feed at the end. Two equal trees give byte-identical text.
std::string formatJSON(const Value& v);

// The decoded tokens of a pointer, or E_PATH.
std::vector<std::string> parsePointer(std::string_view pointer);

// "~" as "~0", then "/" as "~1".
std::string escapePointerToken(std::string_view token);

// The token as an array index: decimal digits only, no leading zero unless "0", fits int64.
std::optional<size_t> arrayIndex(std::string_view token);

// Set or remove the value at the pointer, in place (the empty pointer of setAt replaces the whole
// tree). Throws E_PATH, and then the tree is as it was: every check that can fail comes before
// the first change.
void setAt(Value& root, std::string_view pointer, Value value);
void removeAt(Value& root, std::string_view pointer);

}  // namespace plydoc
