// The help and schema output of the command line, and the summaries of route commands.
#include "app/ui/cli/help.h"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/cli/language.h"
#include "app/ui/cli/native.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/tables.h"
#include "base/ascii.h"
#include "base/utf8.h"
#include "server/api/model/agent.h"
#include "server/api/model/record.h"
#include "server/api/model/session.h"
#include "server/api/routes/routes.h"

namespace quav::cli {
namespace {

namespace model = api::model;

// The summaries of the commands that no operation of the route table stands for, so that no row
// of routes.tsv can hold them: the harness switches, made from config set (tree.cc). Every other
// command's summary is its operation's, in the table.
struct ownSummary {
  std::string_view words;
  std::string_view en;
  std::string_view zh;
};
constexpr std::array<ownSummary, 2> kOwnSummaries{{
    {"harness connect",
     "Connect your own Claude Code and Codex to quav's tools (harness.connect on).",
     "把你自己的 Claude Code 和 Codex 连接到 quav 的工具（harness.connect on）。"},
    {"harness disconnect",
     "Disconnect your own Claude Code and Codex from quav's tools (harness.connect off).",
     "断开你自己的 Claude Code 和 Codex 与 quav 工具的连接（harness.connect off）。"},
}};

std::string realNoun(const std::string& noun) {
  std::string_view alias = nounAlias(noun);
  return alias.empty() ? noun : std::string(alias);
}

const verbMap* verbsOf(const commandTree& tree, std::string_view noun) {
  auto it = tree.find(noun);
  return it == tree.end() ? nullptr : &it->second;
}

const command* find(const commandTree& tree, std::string_view noun, std::string_view verb) {
  const verbMap* verbs = verbsOf(tree, noun);
  if (verbs == nullptr) return nullptr;
  auto it = verbs->find(verb);
  return it == verbs->end() ? nullptr : &it->second;
}

// The native entry of the route layout named by noun and verb; null for none.
const nativeEntry* routeNative(std::string_view noun, std::string_view verb) {
  const nativeEntry* e = nativeByName(std::string(noun) + " " + std::string(verb));
  return e != nullptr && e->routeLayout ? e : nullptr;
}

// The request's fields, bound to a fresh request of the operation.
fieldSet requestFields(const routes::Op& op) {
  if (op.request_type == nullptr) return fieldSet{};
  return fields(*op.request_type, op.NewRequest());
}

template <class Map>
const typename Map::mapped_type* lookup(const Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The command's note for a field, by its flag or its JSON name.
const std::string* noteOf(const command& c, const field& f) {
  if (const std::string* n = lookup(c.notes, f.flag)) return n;
  return lookup(c.notes, f.json);
}

// The lines a route command's help adds after its paragraph, where the route table's words
// count on what this build has not, a page that shows a session: what a person at the command
// line does instead.
constexpr std::pair<std::string_view, std::string_view> kLeads[] = {
    {"session send",
     "No page of this host shows a session, so each turn ends ready: quav session waiting lists "
     "the sessions waiting on you, and quav session seen ID marks one seen."},
    {"host status",
     "It starts no host: with none running for this device it says so and exits with code 7."},
};

std::string_view leadOf(std::string_view noun, std::string_view verb) {
  const std::string key = std::string(noun) + " " + std::string(verb);
  for (const auto& [words, lead] : kLeads) {
    if (words == key) return lead;
  }
  return {};
}

bool isPersonSentence(const std::string& s) {
  return !RE2::PartialMatch(s, personSentencePattern());
}

}  // namespace

std::vector<NamePair> commandSummaries() {
  std::vector<NamePair> out;
  for (const ownSummary& own : kOwnSummaries) out.emplace_back(own.words, own.en);
  for (const auto& list : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : list) {
      for (const routes::Op& op : s.Ops) {
        if (!op.Summary.empty()) out.emplace_back(op.CLI.view(), op.Summary.view());
      }
    }
  }
  // Operations of two services may share their words, and then their summary (gen_routes.py).
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// The hand-written summary of the command "noun verb" in English and in Chinese; empty for none.
std::pair<std::string_view, std::string_view> handSummary(std::string_view key) {
  for (const ownSummary& own : kOwnSummaries) {
    if (own.words == key) return {own.en, own.zh};
  }
  for (const auto& list : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : list) {
      for (const routes::Op& op : s.Ops) {
        if (op.CLI == key && !op.Summary.empty()) return {op.Summary.view(), op.SummaryZh.view()};
      }
    }
  }
  return {};
}

}  // namespace

std::string_view commandSummary(std::string_view key) { return handSummary(key).first; }

std::string_view commandSummaryZh(std::string_view key) { return handSummary(key).second; }

std::vector<std::string> sentences(std::string_view text) {
  std::vector<std::string> out;
  std::string_view rest = base::TrimUnicodeSpace(text);
  for (size_t cut = rest.find(". "); cut != std::string_view::npos; cut = rest.find(". ")) {
    out.emplace_back(rest.substr(0, cut + 1));
    rest = base::TrimUnicodeSpace(rest.substr(cut + 1));
  }
  if (!rest.empty()) out.emplace_back(rest);
  return out;
}

std::vector<std::string> personSentences(std::string_view doc) {
  std::vector<std::string> out;
  for (std::string& s : sentences(removeDesignNotes(doc))) {
    if (isPersonSentence(s)) out.push_back(std::move(s));
  }
  return out;
}

std::string summary(std::string_view noun, std::string_view verb, std::string_view doc) {
  // A native command's summary has its Chinese beside it, as its own help does.
  if (const nativeEntry* e = routeNative(noun, verb)) return std::string(said(e->summary));
  std::string_view hand = commandSummary(std::string(noun) + " " + std::string(verb));
  if (!hand.empty()) return std::string(hand);
  std::vector<std::string> person = personSentences(doc);
  return person.empty() ? std::string() : person.front();
}

std::string helpText(std::string_view noun, std::string_view verb, std::string_view doc) {
  std::string first = summary(noun, verb, doc);
  std::vector<std::string> parts;
  if (!first.empty()) parts.push_back(first);
  std::vector<std::string> all = sentences(removeDesignNotes(doc));
  // The doc's own first sentence is what the summary stands for, so it never comes again.
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i] == first || !isPersonSentence(all[i])) continue;
    parts.push_back(std::move(all[i]));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

namespace {

// The noun's verbs from its route commands' verbs, in byte order, and the natives'.
std::vector<std::string> joinedVerbs(std::string_view noun, std::vector<std::string_view> route) {
  const std::map<std::string, const nativeEntry*, std::less<>> defs = nativeVerbDefs(noun);
  std::vector<std::string_view> natives;
  for (const auto& [verb, e] : defs) natives.push_back(verb);
  std::vector<std::string_view> all;
  all.reserve(route.size() + natives.size());
  std::sort(route.begin(), route.end());
  std::merge(route.begin(), route.end(), natives.begin(), natives.end(), std::back_inserter(all));
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return {all.begin(), all.end()};
}

}  // namespace

std::vector<std::string> commandVerbs(std::string_view noun, const verbMap* verbs) {
  std::vector<std::string_view> route;
  if (verbs != nullptr) {
    for (const auto& [verb, c] : *verbs) route.push_back(verb);
  }
  return joinedVerbs(noun, std::move(route));
}

void printTop(const commandTree& tree, std::ostream& out, bool headless) {
  std::vector<commandName> names;
  for (const auto& [noun, verbs] : tree) {
    for (const auto& [verb, c] : verbs) names.push_back({noun, verb});
  }
  printTop(names, out, headless);
}

namespace {

constexpr std::string_view kHeadTitle =
    "quav: the host of your local agent sessions, each in a folder of this device.\n";
constexpr std::string_view kHeadless =
    "Start here (quav harness list names the harnesses this device runs):\n"
    "  quav agent create NAME --harness HARNESS --workdir DIR   host an agent in a folder\n"
    "  quav session create NAME                                 open a session with it\n"
    "  quav session send ID --text TEXT                         write to it\n"
    "  quav session messages ID                                 read the conversation\n"
    "Sessions and personal projects work signed out; quav auth login adds your\n"
    "organizations.\n";
constexpr std::string_view kStartHere =
    "Start here: quav web opens the workbench in your browser. Sessions and personal\n"
    "projects work signed out; quav auth login adds your organizations.\n";
constexpr std::string_view kUsage = "Usage: quav NOUN VERB [ARGS] [FLAGS]\n";
constexpr std::string_view kCommands = "Commands:\n";
constexpr std::string_view kAliases = "Aliases: {}\n";
constexpr std::string_view kEveryCommand = "Flags on every command:";
constexpr std::string_view kConfiguration =
    "  --data-dir, --config, --socket, --<module>-<setting>   host configuration (quav config "
    "list shows every setting)\n";
// Said once, at the foot of the top-level help, to a reader whose locale asks for the
// traditional script: in that script, and whatever the tables hold.
constexpr std::string_view kTraditional =
    "quav 只提供簡體中文；要改用英文，請設定 LC_MESSAGES=en_US.UTF-8（已設定 LC_ALL 時改設它）。\n";

// The texts of the flag rows that printNativeFlags writes.
void addFlagTexts(std::vector<std::string_view>& texts, std::span<const nativeFlag> flags) {
  for (const nativeFlag& f : flags) {
    texts.push_back(f.doc);
    if (!f.defaultValue.empty()) texts.push_back(" (default {})");
  }
}

}  // namespace

void printTop(std::span<const commandName> names, std::ostream& out, bool headless) {
  const std::vector<nativeFlag> global = globalFlagDefs({});
  std::vector<std::string_view> texts = {kHeadTitle,    headless ? kHeadless : kStartHere,
                                         kUsage,        kCommands,
                                         kEveryCommand, kConfiguration};
  if (headless) texts.push_back(kNoWorkbench);
  if (!kNounAliases.empty()) texts.push_back(kAliases);
  // A headless build lists none of the commands it lacks.
  auto listed = [headless](const nativeEntry& e) {
    if (e.name.find(' ') != std::string_view::npos) return false;
    return !headless || (e.name != "web" && e.name != "desktop" && e.name != "install");
  };
  for (const nativeEntry& e : natives()) {
    if (listed(e)) texts.push_back(e.summary);
  }
  addFlagTexts(texts, global);
  screenLanguage language(texts);
  // Written row by row: the whole text held at once would only be copied out again.
  out << said(kHeadTitle) << '\n';
  // quav web refuses in a headless build: the first screen starts where the quick start does.
  out << said(headless ? kHeadless : kStartHere);
  if (headless) out << said(kNoWorkbench);
  out << '\n' << said(kUsage) << '\n' << said(kCommands);
  // A row is "  ", the name padded to ten columns, a space and the rest; the names are ASCII.
  std::string row;
  auto start = [&row](std::string_view name) {
    row.assign("  ").append(name);
    if (name.size() < 10) row.append(10 - name.size(), ' ');
    row += ' ';
  };
  for (size_t i = 0; i < names.size();) {
    std::string_view noun = names[i].noun;
    std::vector<std::string_view> verbs;
    for (; i < names.size() && names[i].noun == noun; ++i) verbs.push_back(names[i].verb);
    start(noun);
    bool first = true;
    for (const std::string& verb : joinedVerbs(noun, std::move(verbs))) {
      if (!first) row += ", ";
      row += verb;
      first = false;
    }
    row += '\n';
    out << row;
  }
  for (const nativeEntry& e : natives()) {
    if (listed(e)) {
      start(e.name);
      row.append(said(e.summary)) += '\n';
      out << row;
    }
  }
  std::vector<std::string> pairs;
  for (const auto& [alias, noun] : kNounAliases)
    pairs.push_back(fmt::format("{} = {}", alias, noun));
  std::sort(pairs.begin(), pairs.end());
  if (!pairs.empty()) {
    out << fmt::format(fmt::runtime(said(kAliases)), fmt::join(pairs, ", "));
  }
  printNativeFlags(out, std::string(kEveryCommand), global);
  out << said(kConfiguration);
  if (language.chinese() && readsTraditional()) out << '\n' << kTraditional;
}

void printNoun(const commandTree& tree, const std::string& noun, std::ostream& out) {
  std::vector<std::string> aliases;
  for (const auto& [alias, target] : kNounAliases) {
    if (target == noun) aliases.push_back("quav " + std::string(alias));
  }
  std::sort(aliases.begin(), aliases.end());

  const verbMap* verbs = verbsOf(tree, noun);
  std::map<std::string, const nativeEntry*, std::less<>> natives = nativeVerbDefs(noun);
  // Each verb with its summary in English and, for a route command's, in Chinese: the native
  // commands' Chinese is in the tables, which the screen's language decides by.
  struct verbRow {
    std::string verb;
    std::string en;
    std::string_view zh;  // a route command's Chinese summary
    bool route = false;
  };
  std::vector<verbRow> rows;
  std::vector<std::string_view> texts;
  bool routeChinese = true;
  constexpr std::string_view kAlias = " (also {}, an alias)";
  if (!aliases.empty()) texts.push_back(kAlias);
  for (const std::string& verb : commandVerbs(noun, verbs)) {
    verbRow row{verb, {}, {}, false};
    const nativeEntry* const* native = lookup(natives, verb);
    if (const command* c = verbs != nullptr ? lookup(*verbs, verb) : nullptr;
        c != nullptr && routeNative(noun, verb) == nullptr) {
      row.route = true;
      row.en = summary(noun, verb, c->doc);
      std::string key = noun + " " + verb;
      // A summary taken from the doc has no Chinese beside it.
      if (row.en == commandSummary(key)) row.zh = commandSummaryZh(key);
      routeChinese = routeChinese && (row.en.empty() || !row.zh.empty());
    } else if (native != nullptr) {
      row.en = std::string((*native)->summary);
      texts.push_back((*native)->summary);
    }
    rows.push_back(std::move(row));
  }
  screenLanguage language(texts, routeChinese);

  std::string head = fmt::format("quav {} VERB", noun);
  if (!aliases.empty()) {
    head += fmt::format(fmt::runtime(said(kAlias)), fmt::join(aliases, ", "));
  }
  out << head << "\n\n";
  std::string lines;
  for (const verbRow& row : rows) {
    std::string_view text = row.route && language.chinese() ? row.zh : said(row.en);
    lines += fmt::format("  {}\t{}\n", row.verb, text);
  }
  writeTabbed(out, lines);
}

std::string describeField(const field& f) {
  const model::FieldDesc& d = *f.desc;
  if (d.kind == model::Kind::kBinary) return "string";
  if (f.json == "write_meta") return "string";
  std::string prefix;
  model::Kind kind = d.kind;
  if (kind == model::Kind::kList) {
    prefix = "repeatable ";
    kind = d.elem;
  }
  switch (kind) {
    case model::Kind::kEnum:
      if (d.enumeration() != nullptr) {
        std::vector<std::string> names = enumList(enumNames(*d.enumeration()));
        if (!names.empty()) return prefix + fmt::format("{}", fmt::join(names, "|"));
      }
      return prefix + "integer";
    case model::Kind::kBool:
      return prefix + "flag";
    case model::Kind::kI32:
    case model::Kind::kI64:
      return prefix + "integer";
    case model::Kind::kRecord:
      // The records a flag fills from a word read as text; any other takes its JSON form only.
      if (d.record() == &api::ImportChoice::kDescription ||
          d.record() == &api::SessionRef::kDescription ||
          d.record() == &api::PersonRef::kDescription ||
          d.record() == &api::AgentScope::kDescription) {
        return prefix + "string";
      }
      return prefix + "JSON object";
    default:
      return prefix + "string";
  }
}

std::vector<std::string> aliasesOf(std::string_view flag, const fieldSet& fs) {
  std::vector<std::string> out;
  for (const auto& [alias, target] : kFlagAliases) {
    if (target == flag && fs.find(alias) == nullptr) out.emplace_back(alias);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> positionalWords(const command& c, const std::vector<field>& pos) {
  std::vector<std::string> words;
  for (size_t i = 0; i < pos.size(); ++i) {
    const std::vector<std::string>* choices = lookup(c.choices, pos[i].flag);
    std::string word = choices != nullptr ? fmt::format("{}", fmt::join(*choices, "|"))
                                          : base::AsciiUpper(pos[i].flag);
    bool optional = static_cast<int>(pos.size() - i) <= c.optional;
    words.push_back(optional ? "[" + word + "]" : word);
  }
  return words;
}

void printHelp(const commandTree& tree, const std::string& noun, const std::string& verb,
               std::ostream& out) {
  if (const nativeEntry* e = routeNative(noun, verb)) {
    printNativeHelp(out, *e, {}, [&tree](const std::string& n, const std::string& v) {
      return commandRisk(tree, n, v);
    });
    return;
  }
  const command* c = find(tree, noun, verb);
  if (c == nullptr) return;
  fieldSet fs = requestFields(c->op);
  std::vector<field> pos = positional(*c, fs);
  std::set<std::string, std::less<>> posFlags;
  for (const field& f : pos) posFlags.insert(f.flag);
  std::string words;
  for (const std::string& word : positionalWords(*c, pos)) words += " " + word;

  // The English of every text of the screen, said below in the screen's language: the help
  // paragraph, the risk line, and per flag row its mark (or default) and what its value is.
  constexpr std::string_view kDefault = "default {}";
  constexpr std::string_view kGenerated = "generated when absent; reuse it to retry safely";
  constexpr std::string_view kAsked = "asked on the terminal when not given";
  constexpr std::string_view kRequired = "required";
  struct flagRow {
    std::string name;
    std::string kind;
    std::string_view mark;  // one of the marks above, or empty
    std::string value;      // the default's value, with kDefault
    std::string what;       // the command's note for the flag, else the field's own words
  };
  const std::string paragraph = helpText(noun, verb, c->doc);
  const std::string_view lead = leadOf(noun, verb);
  const std::string risk_line = riskLine(risk(*c));
  std::vector<std::string_view> texts = {paragraph, lead, risk_line};
  std::vector<flagRow> rows;
  for (const field& f : fs.list) {
    if (f.path || posFlags.contains(f.flag) || c->preset.contains(f.flag)) continue;
    flagRow row;
    row.name = "--" + f.flag;
    for (const std::string& alias : aliasesOf(f.flag, fs)) row.name += ", --" + alias;
    const std::vector<std::string>* choices = lookup(c->choices, f.flag);
    row.kind = choices != nullptr ? fmt::format("{}", fmt::join(*choices, "|")) : describeField(f);
    const std::string* note = noteOf(*c, f);
    const std::string_view own = fs.desc != nullptr ? routes::FieldWords(*fs.desc, f.json) : "";
    if (const std::string* def = lookup(c->defaults, f.flag)) {
      // A default says all a note would; the field's words still say what the value is.
      row.mark = kDefault;
      row.value = *def;
      if (note == nullptr) row.what = std::string(own);
    } else {
      if (f.commandID) {
        row.mark = kGenerated;
      } else if (f.flag == "password") {
        row.mark = kAsked;
      } else if (f.required) {
        row.mark = kRequired;
      }
      row.what = note != nullptr ? *note : std::string(own);
    }
    rows.push_back(std::move(row));
  }
  for (const flagRow& row : rows) {
    if (!row.mark.empty()) texts.push_back(row.mark);
    if (!row.what.empty()) texts.push_back(row.what);
  }
  for (const auto& [name, doc] : c->switches) texts.push_back(doc);
  screenLanguage language(texts);

  out << fmt::format("quav {} {}{} [FLAGS]\n\n{}\n\n", noun, verb, words, said(paragraph));
  if (!lead.empty()) out << said(lead) << "\n\n";
  out << said(risk_line) << "\n\n";
  std::string lines;
  for (const flagRow& row : rows) {
    std::string third;
    if (row.mark == kDefault) {
      third = fmt::format(fmt::runtime(said(kDefault)), row.value);
    } else if (!row.mark.empty()) {
      third = std::string(said(row.mark));
    }
    if (!row.what.empty()) {
      if (!third.empty()) third += said("; ");
      third += said(row.what);
    }
    lines += fmt::format("  {}\t{}\t{}\n", row.name, row.kind, third);
  }
  for (const auto& [name, doc] : c->switches) {
    lines += fmt::format("  --{}\tflag\t{}\n", name, said(doc));
  }
  writeTabbed(out, lines);
}

bool printSchema(const commandTree& tree, const std::string& noun, const std::string& verb,
                 std::ostream& out) {
  const command* c = find(tree, realNoun(noun), verb);
  if (c == nullptr) return false;
  const routes::Op& op = c->op;
  fieldSet fs = requestFields(op);
  bool query = op.Method == "GET" || op.Method == "DELETE";
  std::string s = fmt::format("{}.{}  {} {}  ({})\n", noun, verb, op.Method, op.Path, risk(*c));
  s += fmt::format("request: {}\n", op.request_type != nullptr ? op.request_type->name() : "");
  for (const field& f : fs.list) {
    // The command id is made when none is given (--command-id): no one has to give it.
    s += fmt::format("  {:<18} {:<8} {:<8} {}\n", f.json,
                     f.path ? "path" : (query ? "query" : "body"),
                     f.required && !f.commandID ? "required" : "optional", describeField(f));
  }
  s += fmt::format("result: {}\n", op.result_type != nullptr ? op.result_type->name() : "");
  out << s;
  return true;
}

std::string commandRisk(const commandTree& tree, const std::string& noun, const std::string& verb) {
  const command* c = find(tree, realNoun(noun), verb);
  return c == nullptr ? std::string() : risk(*c);
}

}  // namespace quav::cli
