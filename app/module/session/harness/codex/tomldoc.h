// TOML documents as the adapter reads and writes the program's config.toml: read with a bound on
// nesting, written by plydoc's writer, whose text always reads back as the same document.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plydoc/toml_text.h"

namespace quav::session::harness::codex {

// The document of a text; none when it is not TOML, or nests so deeply that walking its tree by
// recursion would not be safe. `line`, when given, receives the line the reader's failure names
// (0 when none does).
std::optional<toml::table> readTOML(std::string_view text, int64_t* line = nullptr);

// The document as TOML text: the top level's values, then each table under its header.
using plydoc::writeTOML;

// One value in TOML's inline form (a table as an inline table).
using plydoc::tomlText;

}  // namespace quav::session::harness::codex
