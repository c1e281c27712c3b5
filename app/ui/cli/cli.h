// Command-line dispatch: reading one command line's arguments into global flags, configuration
// flags, command flags and positional arguments, choosing the native or route command that runs,
// and turning the outcome into the process's exit code with its failure said once on standard
// error.
//
// Typed failures map to the exit codes 2 to 8 (exitFor), an interrupted run to 130 and a usage
// error to 1. Dispatch reaches the route commands only through the Hooks it is given (routeHooks in
// hooks.h fills them); without them it knows the native commands alone.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/cli/env.h"
#include "base/error.h"

namespace quav::api {
enum class Code : int64_t;
}  // namespace quav::api

namespace quav::cli {

// A wrong use of the command line; it exits with code 1.
class usageErr : public base::Error {
 public:
  explicit usageErr(std::string msg) : base::Error(msg), msg(std::move(msg)) {}
  std::string msg;
};

// The usage error of a formatted message; %q in a message is written with base::Quote by the
// caller.
template <class... Args>
usageErr usagef(fmt::format_string<Args...> format, Args&&... args) {
  return usageErr(fmt::format(format, std::forward<Args>(args)...));
}

// The flags of one command line: every value given for a flag, in command-line order.
using flagMap = std::map<std::string, std::vector<std::string>>;

// One flag as it came, in command-line order.
struct flagOccurrence {
  std::string name;
  std::string value;
  bool operator==(const flagOccurrence&) const = default;
};

// One command line after reading: what reading takes out before anything is chosen.
struct parsedArgs {
  std::vector<std::string> positional;
  flagMap flags;
  std::vector<flagOccurrence> occurrences;
  bool help = false;  // --help or -h was given
};

// Reads the arguments left to right; throws usageErr for a flag written wrongly. takes_value
// tells the flags of route commands that need a value; a flag that neither it nor the native
// tables know, given last or before another flag, is kept with the value "true".
parsedArgs readArgs(const std::vector<std::string>& args,
                    const std::function<bool(std::string_view)>& takes_value = {});

// Takes the global flags and the configuration flags named in conf_flags out of the flag map.
// Throws usageErr for a --timeout that is not a positive duration.
Global readGlobal(flagMap& flags, const std::vector<std::string>& conf_flags);

// The usage error for the alphabetically first flag of the map that is not allowed.
void checkFlags(const flagMap& flags, const std::vector<std::string>& allowed,
                std::string_view where);

// The exit code of a typed failure's code; `fallback` for a code the convention does not name.
int exitFor(api::Code code, int fallback);

// The refusal of a command (`web`, `desktop`) that the headless build does not have.
base::Error headlessRefusal(std::string_view command, const Env& env);

// The words for an agent mode by its number.
std::string modeName(int64_t mode);
std::string modeSays(int64_t mode);

// The outcome of one command line before it is said: the exit code the command chose and its
// failure, if any.
struct outcome {
  int code = 0;
  std::exception_ptr err;
};

// What dispatch reaches beyond this package: the command tree, its help, completion, schema and
// the plugin set-up flow. They arrive with the command tree; until then every field is empty,
// which makes every route command an unknown command, `completion` a usage error and `schema`
// find no command, and `quav help` prints the native commands' list.
struct Hooks {
  // Whether a flag of a route command needs a value (see readArgs).
  std::function<bool(std::string_view flag)> TakesValue;
  // The top-level help; headless for a build that serves no workbench (Env::Headless).
  std::function<void(std::ostream& out, bool headless)> TopHelp;
  // Whether the tree has the noun (after the aliases), and the verb under it.
  std::function<bool(const std::string& noun)> HasNoun;
  std::function<bool(const std::string& noun, const std::string& verb)> HasVerb;
  // The nouns that have the verb, sorted: where a verb given as a command belongs.
  std::function<std::vector<std::string>(const std::string& verb)> NounsOf;
  // Every noun, and the verbs of one (the native commands' among them): what a mistyped word is
  // matched against.
  std::function<std::vector<std::string>()> Nouns;
  std::function<std::vector<std::string>(const std::string& noun)> VerbsOf;
  // The noun's help, for a noun given alone, and one command's, for a command with --help.
  std::function<void(const std::string& noun, std::ostream& out)> NounHelp;
  std::function<void(const std::string& noun, const std::string& verb, std::ostream& out)> Help;
  // Runs the tree's command with the arguments after the verb and the flags left.
  std::function<outcome(const std::string& noun, const std::string& verb,
                        const std::vector<std::string>& args, flagMap& flags,
                        const std::vector<flagOccurrence>& occurrences, const Global& global,
                        const Env& env)>
      Execute;
  // The risk line of a native command's help that is also a route command; empty for none.
  std::function<std::string(const std::string& noun, const std::string& verb)> Risk;
  // The completion script of a shell, offering the configuration flags on every command; throws
  // for a failure.
  std::function<void(const std::string& shell, const std::vector<std::string>& conf_flags,
                     std::ostream& out)>
      Completion;
  // The schema of the command named NOUN.VERB, printed; false when the tree has no such command.
  std::function<bool(const std::string& noun, const std::string& verb, std::ostream& out)> Schema;
  // The plugin set-up flow, with the arguments after the verb.
  std::function<outcome(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                        const Env& env)>
      PluginSetup;
};

// Runs one command line and answers its code and failure, saying nothing of the failure.
outcome run(const std::vector<std::string>& args, const Env& env, const Hooks& hooks = {});

// Runs one command line and answers the process's exit code; a failure is said once on the
// environment's standard error.
int Run(const std::vector<std::string>& args, const Env& env, const Hooks& hooks = {});

}  // namespace quav::cli
