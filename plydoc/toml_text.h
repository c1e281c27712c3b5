// TOML text as the program writes it: basic strings, keys, values and whole documents over
// toml++'s tree, in a form that every TOML reader reads back as the same values (no escape that
// TOML 1.0 lacks, no key left bare that is not bare-key safe). Also the spelling of TOML's date
// and time values, as a document's tree keeps them and as a TOML override writes them back:
// YYYY-MM-DD, HH:MM:SS with the fraction's trailing zeros (and a bare point) dropped, and a
// date-time's offset as Z or ±HH:MM.
#pragma once

#include <toml++/toml.h>

#include <string>
#include <string_view>

namespace plydoc {

// How an inline table stands: "{ a = 1 }" as a document writes it, or "{a = 1}" as one value
// of a command-line override. An empty one is "{}" either way.
enum class InlineTables { kSpaced, kTight };

// Whether a key may stand bare: not empty, and only ASCII letters, digits, '_' and '-'.
bool tomlBareKey(std::string_view key);

// A basic string. Escaped: '"' and '\' as \" and \\, backspace, tab, line feed, form feed and
// carriage return by their short forms, every other control character (U+0000 to U+001F and
// U+007F) as \u00XX in capitals, and '<', '>' and '&' as \u003c, \u003e and \u0026, the
// spelling the host's JSON writer gives them. Each escape is one JSON shares, so a string
// written here is also a JSON string of the same text. A byte that is not UTF-8 becomes U+FFFD.
void appendTOMLString(std::string& out, std::string_view s);
std::string tomlString(std::string_view s);

// One key part: bare when it may be, else a basic string.
void appendTOMLKey(std::string& out, std::string_view key);
std::string tomlKey(std::string_view key);

// A float that reads back as the same double: the shortest digits ("2.5", "2.5e-05",
// "1e+300"), ".0" added when they would read as an integer; nan, inf and -inf.
std::string tomlFloat(double f);

// One value in TOML's inline form (a table as an inline table, an array of tables as an array
// of them).
void appendTOMLValue(std::string& out, const toml::node& value,
                     InlineTables tables = InlineTables::kSpaced);
std::string tomlText(const toml::node& value, InlineTables tables = InlineTables::kSpaced);

// The document as TOML text: the top level's values, then each table under its header and
// each array of tables (every element a table) as its [[header]] sections, a blank line before
// each, in the tree's key order. A table that holds only tables and arrays of tables has no
// header of its own: theirs make it. Inline tables are spaced.
std::string writeTOML(const toml::table& doc);

std::string tomlDate(const toml::date& d);
std::string tomlTime(const toml::time& t);
std::string tomlDateTime(const toml::date_time& dt);

}  // namespace plydoc
