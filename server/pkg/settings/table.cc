/*
 * Two failure exits for the table templates, kept out of line: one throws an error that a caller
 * can catch, the other ends the program.
 */
#include "server/pkg/settings/table.h"

#include <fmt/format.h>

#include <string_view>

#include "base/error.h"

namespace quav::settings::internal {

void NotThisTable(std::string_view what) {
  throw base::Error(
      fmt::format("settings: cannot {} a value that is not a table of this record type", what));
}

void WrongTable(const Value& v) {
  base::Fatal(fmt::format("settings: {} is a {} setting, not a table of that record type",
                          v.Field->Name(), v.Field->Kind.text()));
}

}  // namespace quav::settings::internal
