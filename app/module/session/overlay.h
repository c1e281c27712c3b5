// What a profile lays over a codex run: the type that the profile record hands out and that the
// codex overlay (codex_overlay.h) computes, kept apart so that neither header includes the other.
#pragma once

#include <map>
#include <string>

namespace quav::session {

// What a profile lays over a codex run.
struct Overlay {
  // Dotted key path to the TOML spelling of its value (a text, number, boolean, date or time,
  // or a whole array), which is what codex's -c takes. Never a table.
  std::map<std::string, std::string> Overrides;
  // The profile's env, with the variable carrying the API key when it has one; empty for none.
  std::map<std::string, std::string> Env;
};

}  // namespace quav::session
