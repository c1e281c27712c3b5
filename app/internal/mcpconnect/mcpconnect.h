// The entry named quav that Claude Code and Codex keep in their user configuration to reach this
// program's MCP server: reading it, adding it and removing it, through each program's own
// command line (and, for Claude Code, its JSON configuration file). The manager decides nothing
// on its own: the caller says which programs to look at and whether the entry should be there.
//
// Each program call runs in a process group of its own with standard output and error collected
// together, bounded at 1 MiB, under a 20 s limit. Both readers are bounded: .claude.json is read up
// to 64 MiB, and unknown members are skipped without being held.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace quav::base {
class Context;
}  // namespace quav::base

namespace quav::mcpconnect {

// One harness program whose configuration may hold the entry.
struct Program {
  std::string Name;                        // the harness table's entry name
  std::string Adapter;                     // claude or codex
  std::string Path;                        // the command's first word, as the table gives it
  std::map<std::string, std::string> Env;  // the entry's extra environment
  bool operator==(const Program&) const = default;
};

// The states of a program's entry.
inline constexpr std::string_view kMissing = "missing";      // the program cannot be found
inline constexpr std::string_view kNone = "none";            // it has no server named quav
inline constexpr std::string_view kConnected = "connected";  // the entry runs Exe mcp
inline constexpr std::string_view kStale = "stale";          // another copy of this program's entry
inline constexpr std::string_view kForeign = "foreign";  // a server named quav of someone else's

struct Status {
  std::string Name;
  std::string Adapter;
  std::string State;   // one of the states above; empty when the entry could not be read
  std::string Detail;  // what the state says more: a missing program's path, an entry's text
  bool operator==(const Status&) const = default;
};

// The server entry found in a harness's configuration.
struct Entry {
  std::string Command;
  std::vector<std::string> Args;
  // The command and the arguments joined by single spaces, trimmed.
  std::string Text() const;
  bool operator==(const Entry&) const = default;
};

// What one program call wrote on its standard output and error together, and its failure: an
// exit other than 0 ("exit status N"), the call's context ending, or a start that failed.
struct Ran {
  std::string Output;
  std::exception_ptr Error;
};

// Finds a program: the path to run, or nothing when it is not found. env is the environment the
// program would run with.
using LookPathFunc = std::function<std::optional<std::string>(const std::string& name,
                                                              const std::vector<std::string>& env)>;
// Runs the program at path with the arguments and the environment until it exits or ctx ends.
using RunFunc =
    std::function<Ran(const base::Context& ctx, const std::string& path,
                      const std::vector<std::string>& args, const std::vector<std::string>& env)>;

// The statuses of one pass over the programs, in their order, and the failures of the programs
// that could not be handled: one line per program, "<name>: <failure>"; null when none failed.
struct Pass {
  std::vector<Status> Statuses;
  std::exception_ptr Error;
};

// The most output of one program call that is kept; the rest is read and dropped.
inline constexpr size_t kOutputMax = 1 << 20;
// The largest .claude.json read. Claude Code keeps its projects' history in the same file, so it
// grows with use.
inline constexpr size_t kClaudeConfigMax = 64 << 20;

class Manager {
 public:
  std::string Exe;               // the command the entry must run: this program's stable path
  std::string Home;              // the user's home folder
  std::vector<std::string> Env;  // this process's environment, as NAME=value texts
  LookPathFunc LookPath;         // none: the search path of the program's environment
  RunFunc Run;                   // none: the program is started in a process group of its own
  base::Duration Limit = base::kSecond * 20;  // for each program call

  // One status per program, read without changes.
  Pass Status(const base::Context& ctx, const std::vector<Program>& programs) const;
  // Brings each program's entry to the wanted state (present when on, else absent), leaving
  // missing programs and foreign entries alone; the statuses after the change.
  Pass Apply(const base::Context& ctx, const std::vector<Program>& programs, bool on) const;

  // The environment the program runs with: Env, with each of the program's own variables put in
  // place of the entries of that name.
  std::vector<std::string> env(const Program& p) const;

 private:
  struct Found;
  Found status(const base::Context& ctx, const Program& p) const;
  mcpconnect::Status apply(const base::Context& ctx, const Program& p, bool on,
                           std::exception_ptr* error) const;
  std::optional<Entry> read(const base::Context& ctx, const Program& p, const std::string& path,
                            const std::vector<std::string>& env) const;
  // Adds (on) or removes the entry; throws the call's failure.
  void change(const base::Context& ctx, const Program& p, const std::string& path,
              const std::vector<std::string>& env, bool add) const;
  Ran run(const base::Context& ctx, const std::string& path, const std::vector<std::string>& args,
          const std::vector<std::string>& env) const;
};

// Whether a harness table entry of the adapter whose command begins with `command` is one the
// manager handles: the adapter is claude or codex and the command's base name, lower-cased and
// without one .exe, .cmd, .bat and .ps1 ending each, is the adapter's name.
bool Joined(std::string_view adapter, std::string_view command);

// Whether the entry runs another copy of this program: a command named quav (or quav.exe, in any
// case) with the single argument mcp.
bool Ours(const Entry& e);
// Whether the entry runs an absolute path that no longer exists with the single argument mcp.
bool gone(const Entry& e);

// The programs without those that would address a configuration an earlier one does: the same
// adapter, path, and CLAUDE_CONFIG_DIR, CODEX_HOME and HOME in their own environment.
std::vector<Program> Distinct(const std::vector<Program>& programs);

// The entry quav (or another name) of the object mcpServers in the text of a .claude.json; nothing
// when there is none. Throws base::Error for text that is not JSON of that shape.
std::optional<Entry> ClaudeEntry(std::string_view text, std::string_view name = "quav");
// The entry in what `codex mcp get quav --json` wrote: an object whose member transport holds
// command and args. Throws base::Error for anything else.
Entry CodexEntry(std::string_view output);

// Runs a program in a process group of its own, standard input from /dev/null, its standard
// output and error collected together (at most kOutputMax bytes), until it exits or ctx ends;
// then the group is killed.
Ran RunProgram(const base::Context& ctx, const std::string& path,
               const std::vector<std::string>& args, const std::vector<std::string>& env);

}  // namespace quav::mcpconnect
