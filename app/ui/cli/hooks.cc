// The route commands' hooks of dispatch over one lazily built command tree.
#include "app/ui/cli/hooks.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/command.h"
#include "app/ui/cli/completion.h"
#include "app/ui/cli/execute.h"
#include "app/ui/cli/help.h"
#include "app/ui/cli/tree.h"

namespace quav::cli {

Hooks routeHooks(std::vector<std::string> conf_flags) {
  // One command line runs on one thread: the tree needs no lock.
  auto built = std::make_shared<std::optional<commandTree>>();
  auto t = [built]() -> const commandTree& {
    if (!*built) built->emplace(tree());
    return **built;
  };
  auto find = [t](const std::string& noun, const std::string& verb) -> const command* {
    const commandTree& tr = t();
    auto n = tr.find(noun);
    if (n == tr.end()) return nullptr;
    auto v = n->second.find(verb);
    return v == n->second.end() ? nullptr : &v->second;
  };
  Hooks h;
  h.TakesValue = [t](std::string_view flag) { return takesValue(t(), flag); };
  h.TopHelp = [t](std::ostream& out) { printTop(t(), out); };
  h.HasNoun = [t](const std::string& noun) { return t().contains(noun); };
  h.HasVerb = [find](const std::string& noun, const std::string& verb) {
    return find(noun, verb) != nullptr;
  };
  h.NounHelp = [t](const std::string& noun, std::ostream& out) { printNoun(t(), noun, out); };
  h.Help = [t](const std::string& noun, const std::string& verb, std::ostream& out) {
    printHelp(t(), noun, verb, out);
  };
  h.Execute = [find](const std::string& noun, const std::string& verb,
                     const std::vector<std::string>& args, flagMap& flags,
                     const std::vector<flagOccurrence>& occurrences, const Global& global,
                     const Env& env) {
    return execute(*find(noun, verb), args, flags, occurrences, global, env);
  };
  h.Risk = [t](const std::string& noun, const std::string& verb) {
    return commandRisk(t(), noun, verb);
  };
  h.Completion = [t, conf_flags](const std::string& shell, std::ostream& out) {
    printCompletion(t(), shell, out, conf_flags);
  };
  h.Schema = [t](const std::string& noun, const std::string& verb, std::ostream& out) {
    return printSchema(t(), noun, verb, out);
  };
  return h;
}

}  // namespace quav::cli
