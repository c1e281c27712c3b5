// The native commands (those the command line implements itself rather than as one call of a
// route operation) and the global flags: their fixed tables, the checks of native arguments and
// flag values, the one-line synopsis and the help of one native command. The tables are constant
// data, so nothing is built when the program starts.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/cli.h"

namespace quav::cli {

// How the value of a flag is checked.
enum class valueKind {
  kSwitch,
  kBool,
  kString,
  kDuration,
  kPositiveDuration,
  kCount,
  kPercent,
  kShips,
  kProfile,
};

// The kind's word, as help shows it ("switch", "positive duration", ...).
std::string_view kindName(valueKind kind);

struct nativeArg {
  std::string_view name;  // the upper-case word shown in usage
  std::string_view doc;
  std::span<const std::string_view> choices;  // empty for any value
};

struct nativeFlag {
  std::string_view name;   // without hyphens
  std::string_view value;  // the placeholder word; empty for a flag without a value
  valueKind kind = valueKind::kString;
  std::string_view defaultValue;
  std::string_view doc;
};

struct nativeEntry {
  std::string_view name;  // one word, or a noun and a verb joined by one space
  std::string_view summary;
  std::string_view doc;  // may be empty and may hold line breaks
  std::span<const nativeArg> args;
  std::span<const nativeFlag> flags;
  bool routeLayout = false;  // also a route command of the command tree
};

// The native commands, in table order.
std::span<const nativeEntry> natives();
// The six flags every command accepts, in table order.
std::span<const nativeFlag> globalFlags();

// The entry for the words of a command line (flags taken out): the entry named by the first
// word, else by the first two joined by one space; null for none.
const nativeEntry* nativeFor(const std::vector<std::string>& words);
// The first entry of that name; null for none.
const nativeEntry* nativeByName(std::string_view name);
// Every entry named by the noun, one space and a verb, by verb.
std::map<std::string, const nativeEntry*, std::less<>> nativeVerbDefs(std::string_view noun);
// The declaration a flag name reads with: the global flags first, then the flags of the native
// commands in table order; null for a name nothing declares.
const nativeFlag* tokenFlag(std::string_view name);
// The entry's default for the flag; empty when the entry has no such flag or it has none.
std::string_view defaultFor(const nativeEntry& entry, std::string_view flag);

// The six global flags and one flag for each configuration flag name, sorted. The views point
// into conf_flags, which must outlive the answer.
std::vector<nativeFlag> globalFlagDefs(const std::vector<std::string>& conf_flags);

// Checks one value of a flag by its kind; throws usageErr.
void validate(const nativeFlag& flag, std::string_view value);
// Checks a native command's positional arguments and the flags left for it; throws usageErr.
void validate(const nativeEntry& entry, const std::vector<std::string>& args, const flagMap& flags);

// The one-line usage text: "quav completion bash|zsh", "quav serve [--grace D] [--started-by-ui]".
std::string synopsis(const nativeEntry& entry);
// "--" and each flag's name, sorted.
std::vector<std::string> flagNames(const nativeEntry& entry);

// The risk level of the route command behind a native command of the route layout, by noun and
// verb; empty when the command tree has no such command.
using riskFor = std::function<std::string(const std::string& noun, const std::string& verb)>;

// The help's line of a risk level, "Risk: write", in English; said gives its Chinese, which the
// tables hold for the levels route commands have.
std::string riskLine(std::string_view level);

// The help of one native command, in one language whole. conf_flags lists the configuration flags
// shown among the flags on every command (empty for only the six); risk may be empty (no risk
// line); a note, when given, follows the command's own paragraph.
void printNativeHelp(std::ostream& out, const nativeEntry& entry,
                     const std::vector<std::string>& conf_flags, const riskFor& risk,
                     std::string_view note = {});

// What a headless build says instead of a workbench it does not have: on its first screen, and
// after the help of quav web and quav desktop.
inline constexpr std::string_view kNoWorkbench =
    "This build has no workbench (no quav web, quav desktop or desktop app to install):\n"
    "work from this command line, with the host in a terminal (quav serve, or make run in\n"
    "a checkout) or started by the first command that needs one.\n";
// One titled list of flags, its columns aligned.
void printNativeFlags(std::ostream& out, std::string_view title,
                      const std::vector<nativeFlag>& flags);
// The native commands' names and summaries, one a line: what `quav help` prints until the
// command tree and its help arrive.
void printNativeList(std::ostream& out);

}  // namespace quav::cli
