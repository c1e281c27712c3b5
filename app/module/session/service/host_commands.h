// The slash commands the host carries out itself, in the fixed order in which names are matched
// and the catalogue lists them, and the split of a slash text into a command name and the rest.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "app/module/session/harness/harness.h"

namespace quav::session::service {

// One host command: its name, how its argument is written, its line for people, the other names
// that select it and the labels the palette gets ("free": no work of the agent's model; "model":
// the agent's model does the work).
struct HostCommand {
  std::string_view name;
  std::string_view hint;
  std::string_view description;
  std::array<std::string_view, 2> aliases;  // empty entries are none
  std::string_view tag;

  // Whether the name is this command's name or one of its aliases, byte for byte.
  bool named(std::string_view word) const;
};

inline constexpr std::array<HostCommand, 8> kHostCommands{{
    {"model", "[model]", "Choose the model; without one, pick it from the list", {}, "free"},
    {"effort",
     "[level]",
     "Choose the reasoning effort; without one, pick it from the list",
     {},
     "free"},
    {"clear",
     "",
     "Start a new conversation; the agent no longer sees this one",
     {"new", "reset"},
     "free"},
    {"config", "", "Open the session's settings: model, effort and mode", {"settings", ""}, "free"},
    {"rename", "[name]", "Rename the session", {"name", ""}, "free"},
    {"fork",
     "[name]",
     "Fork the session: a new one that goes on from here, this one unchanged",
     {},
     "free"},
    {"compact",
     "[instructions]",
     "Summarize the conversation so far to free up context",
     {},
     "model"},
    {"goal",
     "[objective | pause | resume | clear]",
     "Set a goal the agent works on by itself until it is met",
     {},
     "model"},
}};

// Whether the harness's features let the host carry the command out: fork needs Fork, goal
// Goals, compact Compact; the others need nothing.
bool HostCommandOn(const HostCommand& c, const harness::Features& f);

// The name and the rest of a slash text: one leading "/" dropped, the name up to the first
// Unicode white space, the rest after it trimmed of white space at both ends (empty without
// white space).
std::pair<std::string_view, std::string_view> CommandNames(std::string_view text);

}  // namespace quav::session::service
