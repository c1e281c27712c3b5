// The route commands' hooks of dispatch over one lazily built command tree.
#include "app/ui/cli/hooks.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/cli/command.h"
#include "app/ui/cli/completion.h"
#include "app/ui/cli/execute.h"
#include "app/ui/cli/flows.h"
#include "app/ui/cli/help.h"
#include "app/ui/cli/native.h"
#include "app/ui/cli/tables.h"
#include "app/ui/cli/tree.h"

namespace quav::cli {
namespace {

// The tree of one command line, built as far as it is needed: the words of every command for
// the top-level help, the commands asked for one by one, and the whole tree only
// for what reads every command (completion, the flags that take a value, a noun's help). One
// command line runs on one thread: it needs no lock. A command once built stays where it is.
class lazyTree {
 public:
  const std::vector<commandName>& names() {
    if (!names_) names_ = commandNames();
    return *names_;
  }

  // The command, or null when the tree has none.
  const command* find(std::string_view noun, std::string_view verb) {
    const commandTree& t = all_ ? *all_ : some_;
    if (auto n = t.find(noun); n != t.end()) {
      if (auto v = n->second.find(verb); v != n->second.end()) return &v->second;
    }
    if (all_) return nullptr;
    std::optional<command> c = commandOf(noun, verb);
    if (!c) return nullptr;
    auto [it, added] = some_[std::string(noun)].emplace(std::string(verb), std::move(*c));
    return &it->second;
  }

  // A tree that holds the command, when the whole tree has it.
  const commandTree& with(std::string_view noun, std::string_view verb) {
    find(noun, verb);
    return all_ ? *all_ : some_;
  }

  // A tree that holds every command of the noun.
  const commandTree& withNoun(std::string_view noun) {
    if (all_) return *all_;
    std::vector<std::string_view> verbs;
    for (const commandName& n : names()) {
      if (n.noun == noun) verbs.push_back(n.verb);
    }
    for (std::string_view verb : verbs) find(noun, verb);
    return some_;
  }

  const commandTree& all() {
    if (!all_) all_.emplace(tree());
    return *all_;
  }

 private:
  std::optional<std::vector<commandName>> names_;
  commandTree some_;
  std::optional<commandTree> all_;
};

// The noun an alias stands for; any other word as it is.
std::string_view realNoun(std::string_view noun) {
  std::string_view alias = nounAlias(noun);
  return alias.empty() ? noun : alias;
}

}  // namespace

Hooks routeHooks() {
  auto t = std::make_shared<lazyTree>();
  Hooks h;
  h.TakesValue = [t](std::string_view flag) { return takesValue(t->all(), flag); };
  h.TopHelp = [t](std::ostream& out, bool headless) { printTop(t->names(), out, headless); };
  h.HasNoun = [](const std::string& noun) { return treeHasNoun(noun); };
  h.HasVerb = [t](const std::string& noun, const std::string& verb) {
    return t->find(noun, verb) != nullptr;
  };
  h.NounsOf = [t](const std::string& verb) {
    std::vector<std::string> nouns;
    for (const commandName& n : t->names()) {
      if (n.verb == verb) nouns.emplace_back(n.noun);
    }
    for (const nativeEntry& e : natives()) {
      size_t space = e.name.find(' ');
      if (space != std::string_view::npos && e.name.substr(space + 1) == verb) {
        nouns.emplace_back(e.name.substr(0, space));
      }
    }
    std::sort(nouns.begin(), nouns.end());
    nouns.erase(std::unique(nouns.begin(), nouns.end()), nouns.end());
    return nouns;
  };
  h.Nouns = [t] {
    std::vector<std::string> nouns;
    for (const commandName& n : t->names()) {
      if (nouns.empty() || nouns.back() != n.noun) nouns.emplace_back(n.noun);
    }
    return nouns;
  };
  h.VerbsOf = [t](const std::string& noun) {
    std::vector<std::string_view> route;
    for (const commandName& n : t->names()) {
      if (n.noun == noun) route.push_back(n.verb);
    }
    std::vector<std::string> verbs;
    for (const auto& [verb, e] : nativeVerbDefs(noun)) verbs.push_back(verb);
    verbs.insert(verbs.end(), route.begin(), route.end());
    return verbs;
  };
  h.NounHelp = [t](const std::string& noun, std::ostream& out) {
    printNoun(t->withNoun(noun), noun, out);
  };
  h.Help = [t](const std::string& noun, const std::string& verb, std::ostream& out) {
    printHelp(t->with(noun, verb), noun, verb, out);
  };
  h.Execute = [t](const std::string& noun, const std::string& verb,
                  const std::vector<std::string>& args, flagMap& flags,
                  const std::vector<flagOccurrence>& occurrences, const Global& global,
                  const Env& env) {
    return execute(*t->find(noun, verb), args, flags, occurrences, global, env);
  };
  h.Risk = [t](const std::string& noun, const std::string& verb) {
    return commandRisk(t->with(realNoun(noun), verb), noun, verb);
  };
  h.Completion = [t](const std::string& shell, const std::vector<std::string>& conf_flags,
                     std::ostream& out) { printCompletion(t->all(), shell, out, conf_flags); };
  h.Schema = [t](const std::string& noun, const std::string& verb, std::ostream& out) {
    return printSchema(t->with(realNoun(noun), verb), noun, verb, out);
  };
  h.PluginSetup = runPluginSetup;
  return h;
}

}  // namespace quav::cli
