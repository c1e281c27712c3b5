// Stand-ins for the claude and codex programs, for tests of the quav entry: shell scripts that
// log their arguments and keep the entry as the real programs do, claude in the .claude.json of
// CLAUDE_CONFIG_DIR (else HOME), codex behind `codex mcp get quav --json` (under CODEX_HOME,
// else HOME/.codex), answering a missing entry with codex's failing "No MCP server" output.
//
// Each logs one line per call into the file FAKE_LOG names: the program's name and its
// arguments joined by spaces. A file fail-add, fail-remove or fail-get in the configuration
// folder makes that call fail with the output "boom"; a file hang-get makes codex's read never
// end.
#pragma once

#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"

namespace quav::mcpconnect::testing {

inline constexpr const char* kFakeClaude = R"(#!/bin/sh
echo "claude $*" >> "$FAKE_LOG"
dir="${CLAUDE_CONFIG_DIR:-$HOME}"
case "$1 $2" in
"mcp add")
  [ -e "$dir/fail-add" ] && { echo boom; exit 2; }
  printf '{"numStartups":3,"mcpServers":{"other":{"command":"x","args":[]},"quav":{"type":"stdio","command":"%s","args":["%s"],"env":{}}},"projects":{}}\n' "$7" "$8" > "$dir/.claude.json" ;;
"mcp remove")
  [ -e "$dir/fail-remove" ] && { echo boom >&2; exit 1; }
  printf '{"numStartups":3,"mcpServers":{"other":{"command":"x","args":[]}},"projects":{}}\n' > "$dir/.claude.json" ;;
*) echo "unknown command $*" >&2; exit 9 ;;
esac
)";

inline constexpr const char* kFakeCodex = R"(#!/bin/sh
echo "codex $*" >> "$FAKE_LOG"
dir="${CODEX_HOME:-$HOME/.codex}"
entry="$dir/quav.json"
case "$1 $2" in
"mcp get")
  [ -e "$dir/hang-get" ] && exec sleep 60
  [ -e "$dir/fail-get" ] && { echo boom >&2; exit 3; }
  [ -e "$entry" ] || { echo "Error: No MCP server named 'quav' found." >&2; exit 1; }
  cat "$entry" ;;
"mcp add")
  [ -e "$dir/fail-add" ] && { echo boom; exit 2; }
  mkdir -p "$dir"
  printf '{"name":"quav","enabled":true,"transport":{"type":"stdio","command":"%s","args":["%s"],"env":null,"cwd":null}}\n' "$5" "$6" > "$entry" ;;
"mcp remove")
  [ -e "$dir/fail-remove" ] && { echo boom >&2; exit 1; }
  rm -f "$entry" ;;
*) echo "unknown command $*" >&2; exit 9 ;;
esac
)";

// Writes the two scripts into the folder as claude and codex.
inline void WriteFakeHarnesses(const std::string& bin) {
  base::MakeDirs(bin);
  base::WriteFileAtomic(base::JoinPath(bin, "claude"), kFakeClaude, 0755);
  base::WriteFileAtomic(base::JoinPath(bin, "codex"), kFakeCodex, 0755);
}

// The lines logged so far.
inline std::vector<std::string> LoggedCalls(const std::string& log) {
  std::vector<std::string> lines;
  std::string text;
  try {
    text = base::ReadFile(log);
  } catch (const std::exception&) {
    return lines;  // nothing was called yet
  }
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// A codex entry as `codex mcp get quav --json` writes it.
inline std::string CodexEntryJSON(const std::string& command, const std::string& arg) {
  return R"({"name":"quav","enabled":true,"transport":{"type":"stdio","command":")" + command +
         R"(","args":[")" + arg + R"("],"env":null}})";
}

// A .claude.json holding the entry.
inline std::string ClaudeConfigJSON(const std::string& command, const std::string& arg) {
  return R"({"numStartups":1,"mcpServers":{"quav":{"type":"stdio","command":")" + command +
         R"(","args":[")" + arg + R"("]}}})";
}

}  // namespace quav::mcpconnect::testing
