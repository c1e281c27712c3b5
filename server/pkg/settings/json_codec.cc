/*
 * Holds the parts of the table codec that do not depend on a record's type: its errors, its
 * comparison of member names, and the paths that say where in a table a value stands. The Codec
 * templates call these while reading and lengthen the path at each level down. Two further errors
 * deal with values used as a table of the wrong record type.
 */
#include "server/pkg/settings/json_codec.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "server/pkg/settings/table.h"

namespace quav::settings {
namespace json_codec {
namespace {

// A number is shown as written, so one too large for 64 bits appears in full in the message.
std::string Found(Token t, const Reader& r) {
  switch (t) {
    case Token::kString:
      return "a string";
    case Token::kNumber:
      return std::string(r.NumberText());
    case Token::kTrue:
    case Token::kFalse:
      return "a boolean";
    case Token::kBeginArray:
      return "an array";
    case Token::kBeginObject:
      return "an object";
    default:
      return "null";
  }
}

// Simple case folding of one character, as member names are compared.
char32_t Fold(char32_t c) { return static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)); }

}  // namespace

// Must be called before the reader moves on, as the number's text is taken from it. A 7 in a list
// of texts gives "json: command[1] must be a string, not 7".
void Mismatch(std::string_view path, std::string_view want, Token found, const Reader& r) {
  std::string where = path.empty() ? "the table" : std::string(path);
  throw base::Error(fmt::format("json: {} must be {}, not {}", where, want, Found(found, r)));
}

void UnknownField(std::string_view name) {
  throw base::Error(fmt::format("json: unknown field {}", base::Quote(name)));
}

// Each side advances by its own character's size, since two characters that fold alike may differ
// in bytes. Folding is one character to one, so "ß" does not match "ss".
bool FoldEqual(std::string_view declared, std::string_view given) {
  while (!declared.empty() && !given.empty()) {
    base::Rune a = base::DecodeRune(declared);
    base::Rune b = base::DecodeRune(given);
    if (a.value != b.value && Fold(a.value) != Fold(b.value)) return false;
    declared.remove_prefix(a.size);
    given.remove_prefix(b.size);
  }
  // Both must be used up; otherwise "adapt" would match "adapter".
  return declared.empty() && given.empty();
}

std::string MemberPath(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  return fmt::format("{}.{}", path, name);
}

// The key is quoted because a map's key can be any text, dots and brackets included.
std::string EntryPath(std::string_view path, std::string_view key) {
  if (path.empty()) return base::Quote(key);
  return fmt::format("{}[{}]", path, base::Quote(key));
}

std::string IndexPath(std::string_view path, size_t i) {
  return fmt::format("{}[{}]", path.empty() ? "the table" : path, i);
}

}  // namespace json_codec

namespace internal {

void NotThisTable(std::string_view what) {
  throw base::Error(
      fmt::format("settings: cannot {} a value that is not a table of this record type", what));
}

// Fatal where NotThisTable throws: asking for the wrong record type is a mistake in the program,
// not in a user's value.
void WrongTable(const Value& v) {
  base::Fatal(fmt::format("settings: {} is a {} setting, not a table of that record type",
                          v.Field->Name(), v.Field->Kind.text()));
}

}  // namespace internal
}  // namespace quav::settings
