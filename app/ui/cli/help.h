// What the command line prints to explain itself: the top-level help, the help of one noun and
// of one route command, the schema of a command, and the one-sentence summaries and help
// paragraphs of route commands drawn from the route table's summaries and the operations' docs.
//
// Every function takes the command tree it describes, so that it works with any tree:
//
//   cli::printTop(tree, std::cout);
//   cli::printHelp(tree, "session", "send", std::cout);
//
// Nothing here reaches the host or fails; an empty summary prints as empty text.
#pragma once

#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/command.h"
#include "app/ui/cli/tables.h"

namespace quav::cli {

// The verbs of one noun.
using verbMap = std::map<std::string, command, std::less<>>;

// The noun's verbs: those of its route commands and of the native commands named by the noun and
// a verb, each once, in byte order. verbs may be null (a noun only native commands have).
std::vector<std::string> commandVerbs(std::string_view noun, const verbMap* verbs);

// The top-level help. A headless build, which serves no workbench, starts with the commands of
// the quick start instead of quav web.
void printTop(const commandTree& tree, std::ostream& out, bool headless = false);
// The same from the tree's command words alone, sorted by noun then verb (commandNames).
void printTop(std::span<const commandName> names, std::ostream& out, bool headless = false);
// The help of a noun (after its alias was resolved): its verbs and their summaries.
void printNoun(const commandTree& tree, const std::string& noun, std::ostream& out);
// The help of one route command; a native command of the route layout prints its native help.
// Writes nothing for a command that neither the tree nor the native table has.
void printHelp(const commandTree& tree, const std::string& noun, const std::string& verb,
               std::ostream& out);
// The schema of one command, noun as the person typed it (an alias is resolved only to find the
// command and is printed as typed); false, writing nothing, when the tree has no such command.
bool printSchema(const commandTree& tree, const std::string& noun, const std::string& verb,
                 std::ostream& out);
// The risk level of the tree's command of noun and verb; empty when the tree has none.
std::string commandRisk(const commandTree& tree, const std::string& noun, const std::string& verb);

// The words of a route command's positional arguments as its help shows them: each flag in
// upper case, or its choices joined by "|", the trailing optional ones in square brackets.
std::vector<std::string> positionalWords(const command& c, const std::vector<field>& pos);

// The kind of a field as help and schema show it: "string", "integer", "flag", the names of an
// enumeration joined by "|", each after "repeatable " for a list.
std::string describeField(const field& f);
// The other names accepted for the flag: the flag aliases that stand for it and are no flag of
// the set themselves, sorted.
std::vector<std::string> aliasesOf(std::string_view flag, const fieldSet& fs);

// The one-sentence summary of a command: a native route-layout command's own, the hand-written
// one (commandSummary), else the first sentence of the doc meant for a person; empty for none.
std::string summary(std::string_view noun, std::string_view verb, std::string_view doc);
// The help paragraph: the summary, then the doc's later sentences meant for a person.
std::string helpText(std::string_view noun, std::string_view verb, std::string_view doc);
// The doc's sentences meant for a person, design notes removed.
std::vector<std::string> personSentences(std::string_view doc);
// The text cut into sentences at each full stop followed by a blank.
std::vector<std::string> sentences(std::string_view text);
// The hand-written summaries of route commands, by key ("noun verb"), sorted by key, each key
// once: those of the route table's operations and of the commands that no operation stands for.
std::vector<NamePair> commandSummaries();
// The hand-written summary of the command "noun verb"; empty for none.
std::string_view commandSummary(std::string_view key);
// The same in Chinese, as the noun's help says it to a person whose locale asks for Chinese.
std::string_view commandSummaryZh(std::string_view key);

}  // namespace quav::cli
