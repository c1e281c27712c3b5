// Moving a device from the maker's former desktop product, qel, to this program once and for
// good. Run finds qel's data and configuration, stops every qel process that could still write
// the data, points this program's configuration at qel's data folder (the data is used where it
// lies, never copied), copies qel's configuration, records the take-over in adopted.json and then
// removes qel from the device: its log-on and tray entries, its MCP entries in Claude Code and
// Codex, its command link, app, install folder and menu files. Later starts only finish a removal
// that failed.
//
// Every file written here is written whole: a hidden temporary file beside it, mode 0600, renamed
// over it. Outside programs run under a time limit with their output captured to word a failure.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/mcpconnect/mcpconnect.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace quav::base {
class Context;
}  // namespace quav::base

namespace quav::adopt {

// qel still holds its data's writer lock after Options::Wait.
inline constexpr base::Sentinel ErrStillRunning{"adopt: qel is still running on its data"};

// Runs an outside program under the context: what it wrote on standard output and error
// together, and its failure (null when it succeeded).
using RunFunc = std::function<mcpconnect::Ran(const base::Context& ctx, const std::string& program,
                                              const std::vector<std::string>& args)>;
// Finds a program on the search path; nothing when there is none.
using LookFunc = std::function<std::optional<std::string>(const std::string& name)>;
// Reads an environment variable; empty when unset.
using GetenvFunc = std::function<std::string(const std::string& name)>;

struct Options {
  std::string Dir;    // this program's own folder: holds the marker, receives the configuration
  std::string OS;     // "windows", "darwin", or anything else for the Linux places
  std::string Home;   // the user's home folder
  GetenvFunc Getenv;  // none: the process environment
  RunFunc Run;        // none: the program found on PATH
  LookFunc Look;      // none: the search path of Getenv("PATH")
  std::ostream* Log = nullptr;                          // progress lines; none: discarded
  base::Duration Wait{};                                // for qel to let go of its data; 60 s
  base::Duration Poll{};                                // between two looks at the data; 500 ms
  std::function<base::Time()> Now;                      // none: the system clock
  std::string Applications;                             // the macOS applications folder
  std::function<void(const base::Context&)> Uninstall;  // the Windows uninstall step
};

// qel's folders as found: its default data folder and its configuration folder.
struct Former {
  std::string Data;
  std::string Config;
};

// adopted.json in Options::Dir.
struct Marker {
  adopt::Former Former;
  std::string Data;  // the data folder taken over, now named by host.data_dir
  base::Time At{};
  bool Removed = false;  // qel has been removed without a failure
};

// The whole take-over; true only when this call took qel over. A removal that fails is logged
// and retried at the next start, never a failure of Run.
bool Run(const base::Context& ctx, Options o);

// qel's default data folder and configuration folder on the platform.
Former FormerDirs(std::string_view os, const std::string& home, const GetenvFunc& getenv);

// The inner steps, open to the tests.
namespace detail {

// Options with every missing field filled.
Options defaults(Options o);

// A progress line on Options::Log: "quav: ", the text and a line feed.
void logf(const Options& o, std::string_view text);

// adopted.json's text, and the marker it holds (nothing when unreadable or unparsable).
std::string markerText(const Marker& m);
std::optional<Marker> readMarker(const std::string& path);
std::optional<Marker> parseMarker(std::string_view text);

// The relative paths under qel's configuration folder to copy: its *.env regular files in name
// order, then every "@file:" string of the configuration, cleaned; absolute paths, "." and paths
// beginning with "..", repeats and paths that name no regular file are left out.
std::vector<std::string> included(const std::string& folder, const nlohmann::json& config);

// Copies the included files into dir, then writes dir/entrypoint.json: qel's configuration with
// host.data_dir set to the data folder and update.url dropped. An include that was not copied
// and is not absolute would name another file, or none, from dir: the document it names is
// written in its place (its own relative includes made absolute), or, when that cannot be read,
// the setting is left out; a line on the log says which.
void writeConfig(const Options& o, const std::string& former_config, nlohmann::json config,
                 const std::string& data);

// Writes the bytes whole: a hidden temporary file beside the path, mode 0600, renamed over it.
void writeFile(const std::string& path, std::string_view bytes);

// Runs a program under a time limit; a failure reads "<base name> <args>: <failure>: <output>".
std::string run(const Options& o, const base::Context& ctx, base::Duration limit,
                const std::string& program, const std::vector<std::string>& args);

// Whether an MCP entry runs qel's own server: a command named qel or qel.exe, in any case, with
// the single argument "mcp".
bool former(const mcpconnect::Entry& e);

// The removal of qel; its failures joined, one a line. Logs each failure and, with none, that
// qel is removed.
void remove(const Options& o, const base::Context& ctx, const std::string& data);
// The removal's steps; each gives its failures.
std::vector<std::exception_ptr> removeAutostart(const Options& o, const base::Context& ctx);
std::vector<std::exception_ptr> removeEntries(const Options& o, const base::Context& ctx);
std::vector<std::exception_ptr> removeInstall(const Options& o, const base::Context& ctx,
                                              const std::string& data);

// Moves the path into home/.Trash, as "name 2.ext", "name 3.ext" and on when its name is taken.
void trash(const std::string& home, const std::string& path);

// A quiet uninstall's command line: the program and its arguments; nothing when it is not one.
struct Command {
  std::string Program;
  std::vector<std::string> Args;
  bool operator==(const Command&) const = default;
};
std::optional<Command> splitCommand(std::string_view line);
// Runs the quiet uninstall that the value of qel's Apps entry names.
void uninstallWith(const Options& o, const base::Context& ctx, std::string_view quiet);

}  // namespace detail

}  // namespace quav::adopt
