// The pure routines behind the tool calls a run shows: the one-line summary of a call, the
// paths it edits, its shell input and the range a read of the session gave.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quav::session::harness::claude {

// How a tool call is shown.
struct ToolShown {
  std::string summary;      // one line, at most 200 characters
  std::string description;  // the call's own description; empty when it repeats the summary
  std::string background;   // "shell" or "monitor" for a call that runs in the background
};

// The summary, description and background kind of a call of `name` with the raw JSON input;
// paths inside `folder` are shown relative to it. A malformed input reads as an empty object.
ToolShown toolSummary(const std::string& name, std::string_view input, const std::string& folder);

// The one cleaned absolute path an edit tool writes; empty for any other tool, for a missing
// path and for a relative path without a folder.
std::vector<std::string> editsOf(const std::string& name, std::string_view input,
                                 const std::string& folder);

// The command (or the shell id it reads) of a shell tool's input, cut for showing.
std::string shellInput(std::string_view input);

// What the host's read-session tool gave: the seq range of the messages read ("3-9"), the
// clipped error text, or empty.
std::string readSessionResult(const std::string& text, bool is_error);

// The path after "Output is being written to: " in a background shell's result, without the
// sentence's closing dot; none when the text names no output file.
std::optional<std::string> outputFileOf(std::string_view text);

}  // namespace quav::session::harness::claude
