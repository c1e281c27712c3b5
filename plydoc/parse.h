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

// Each answers the document's tree or throws plydoc::Error (E_PARSE); the path serves only in
// messages. The reader's own failure is kept as the cause of "invalid JSON", "invalid YAML" or
// "invalid TOML". A document nesting more than kMaxDepth containers is refused ("nesting deeper
// than 1000 levels"), so that no tree is too deep to copy, write or destroy by recursion.
Value parseJSON(std::string_view path, std::string_view bytes);
Value parseYAML(std::string_view path, std::string_view bytes);
Value parseTOML(std::string_view path, std::string_view bytes);

// An upper bound of the nesting that a TOML text builds, found without reading it: at most twice
// the true depth of a valid document. A text above 2 * kMaxDepth must not reach a TOML reader.
int tomlNestingBound(std::string_view text);

// Runs the parser that the format name selects ("json", "yaml" or "toml"); any other name is
// E_INCLUDE "unsupported file extension: %q" (the path).
Value parseByFormat(std::string_view format, std::string_view path, std::string_view bytes);

// A number's text as an integer (a decimal integer within int64) or a float. Throws
// quav::base::Error with the failure's text: a syntax failure, or "out of IEEE-754 double
// range" for an overflow; an underflow gives 0.
Value numberFromString(std::string_view text);

// The most deeply nested containers a document may hold; deeper is refused with E_PARSE.
inline constexpr int kMaxDepth = 1000;

}  // namespace plydoc
