// The three document parsers, the choice of a parser by extension, and number reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plydoc/value.h"

namespace plydoc {

// The format name for a path by its extension (exact case): ".json" "json", ".yaml"/".yml"
// "yaml", ".toml" "toml", ".env" "env"; nothing for any other extension.
std::optional<std::string_view> formatOf(std::string_view path);

// E_PARSE "%s: content is not valid UTF-8" unless the bytes are valid UTF-8.
void checkUTF8(std::string_view path, std::string_view bytes);

// Each answers the document's tree or throws plydoc::Error; the path serves only in messages.
Value parseJSON(std::string_view path, std::string_view bytes);
Value parseYAML(std::string_view path, std::string_view bytes);
Value parseTOML(std::string_view path, std::string_view bytes);

// Runs the parser that the format name selects ("json", "yaml" or "toml").
Value parseByFormat(std::string_view format, std::string_view path, std::string_view bytes);

// A number's text as an integer (a decimal integer within int64) or a float. Throws
// quav::base::Error with the failure's text: a syntax failure, or "out of IEEE-754 double
// range" for an overflow; an underflow gives 0.
Value numberFromString(std::string_view text);

// The most deeply nested containers a document may hold; deeper is refused with E_PARSE.
inline constexpr int kMaxDepth = 1000;

}  // namespace plydoc
