// The completion script: the vocabulary lists made from the tree and the tables, and the shell
// function that walks a command line with them.
#include "app/ui/cli/completion.h"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/cli.h"
#include "app/ui/cli/help.h"
#include "app/ui/cli/native.h"
#include "app/ui/cli/tables.h"

namespace quav::cli {
namespace {

// The word in double quotes, with a backslash before each character the shell reads inside them.
std::string shellWord(std::string_view word) {
  // The quotes keep spaces and pattern characters such as * literal. Escaping the four characters
  // that stay special inside them stops the shell from expanding a word: a$b becomes "a\$b", and a
  // backslash becomes two.
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The words sorted in byte order, each quoted, joined by "|": a case pattern.
std::string pattern(std::vector<std::string> words) {
  // Sorting the by-value copy makes the script text independent of the order in which the words
  // were gathered. Quoting word by word leaves the bars outside the quotes, as in "a b"|"c". An
  // empty list gives empty text, which is no valid case pattern, so callers need at least one
  // word.
  std::sort(words.begin(), words.end());
  std::vector<std::string> q;
  q.reserve(words.size());
  for (const std::string& w : words) q.push_back(shellWord(w));
  return fmt::format("{}", fmt::join(q, "|"));
}

std::string joined(const std::vector<std::string>& words, std::string_view sep) {
  return fmt::format("{}", fmt::join(words, sep));
}

std::string sortedLines(std::vector<std::string> lines) {
  // Arms go out in byte order of the whole line. Where two arms share a pattern, the shell takes
  // the one that sorts first.
  std::sort(lines.begin(), lines.end());
  return joined(lines, "\n");
}

std::string keyLine(std::string_view key, const std::vector<std::string>& words) {
  // Key "n v" with words --x and --y gives the arm "n v") opts="--x --y" ;; after four spaces. The
  // alias loop of vocabularyOf matches that indent and opening quote literally, so both must
  // change together.
  return fmt::format("    {}) opts={} ;;", shellWord(key), shellWord(joined(words, " ")));
}

// An entry without a space in its name is a command by itself; those with a noun and a verb reach
// the lists through nativeVerbDefs.
bool oneWord(const nativeEntry& e) { return e.name.find(' ') == std::string_view::npos; }

// The kind steers the shell's walk: after "value" the next word is skipped as the flag's value,
// after "bool" a value counts only when joined by =, and a "switch" with = ends completion.
std::string_view kindWord(valueKind k) {
  if (k == valueKind::kSwitch) return "switch";
  if (k == valueKind::kBool) return "bool";
  return "value";
}

// The flags a route command offers: its request's flags but the path, positional and preset
// ones, and its sugar and switches.
std::vector<std::string> routeFlags(const command& c, const fieldSet& fs) {
  std::vector<field> pos = positional(c, fs);
  std::vector<std::string> out;
  for (const field& f : fs.list) {
    if (f.path || c.preset.contains(f.flag)) continue;
    // The command's args may name fields that are not path fields; those are typed as positional
    // words, so they are not offered as flags either.
    if (std::any_of(pos.begin(), pos.end(), [&](const field& p) { return p.flag == f.flag; })) {
      continue;
    }
    out.push_back("--" + f.flag);
  }
  for (const auto& [name, target] : c.sugar) out.push_back("--" + name);
  for (const auto& [name, doc] : c.switches) out.push_back("--" + name);
  std::sort(out.begin(), out.end());
  return out;
}

fieldSet requestFields(const command& c) {
  // An operation without a request type has no record to make, and the empty set leaves routeFlags
  // with just the sugar and the switches.
  if (c.op.request_type == nullptr) return fieldSet{};
  return fields(*c.op.request_type, c.op.NewRequest());
}

// The lists the shell function is made of.
struct vocabulary {
  // The global and top lists are plain words joined by spaces, quoted when printCompletion puts
  // them in; the other lists already carry their own quotes.
  std::string global;
  std::string top;
  std::string nouns;
  std::string keys;
  std::string keyLines;
  std::string choiceLines;
  std::string kindLines;
  std::string aliasLines;
  std::string shortLines;
  std::string letters;
};

// Gathers words, keys and their arms from the native entries and the tree, then repeats them for
// the noun aliases, and last settles the kind of each flag name. The order of the writes to kinds
// matters, since a later write replaces an earlier one.
vocabulary vocabularyOf(const commandTree& tree, const std::vector<std::string>& conf_flags) {
  vocabulary v;
  std::vector<nativeFlag> globals = globalFlagDefs(conf_flags);
  {
    std::vector<std::string> words;
    for (const nativeFlag& f : globals) words.push_back("--" + std::string(f.name));
    v.global = joined(words, " ");
  }

  std::vector<std::string> top{"help"};
  // The shell takes the first word as its key, appends the next when the key matches nouns, and
  // counts further words as arguments once it matches keys. After "n v a" the key is "n v" and
  // argindex is 1.
  std::vector<std::string> nouns;
  std::vector<std::string> keys;
  std::vector<std::string> lines;
  // One kind per flag name, shared by the commands: the shell looks a flag up by name alone, often
  // before it knows the command.
  std::map<std::string, std::string, std::less<>> kinds;
  for (const nativeEntry& e : natives()) {
    if (!oneWord(e)) continue;
    top.emplace_back(e.name);
    keys.emplace_back(e.name);
    lines.push_back(keyLine(e.name, flagNames(e)));
  }
  for (const auto& [noun, verbs] : tree) {
    top.push_back(noun);
    nouns.push_back(noun);
    for (const auto& [verb, c] : verbs) {
      keys.push_back(noun + " " + verb);
      fieldSet fs = requestFields(c);
      // A first guess for request fields; the passes further down overwrite it for switches and
      // booleans.
      for (const field& f : fs.list) kinds[f.flag] = "value";
      // A verb with a native entry gets its arm from the native flags in the loop below; a second
      // arm here would compete with it for the same key.
      if (nativeFor({noun, verb}) == nullptr)
        lines.push_back(keyLine(noun + " " + verb, routeFlags(c, fs)));
    }
    for (const auto& [verb, e] : nativeVerbDefs(noun)) {
      // A key already pushed by the loop above may come again; a repeated alternative in a case
      // pattern changes nothing.
      keys.push_back(noun + " " + verb);
      lines.push_back(keyLine(noun + " " + verb, flagNames(*e)));
    }
    // The noun alone is a key too, offering its verbs while the second word is being typed.
    lines.push_back(keyLine(noun, commandVerbs(noun, &verbs)));
  }
  for (const auto& [alias, noun] : kNounAliases) {
    top.emplace_back(alias);
    nouns.emplace_back(alias);
    auto it = tree.find(noun);
    std::vector<std::string> verbs = commandVerbs(noun, it == tree.end() ? nullptr : &it->second);
    for (const std::string& verb : verbs) keys.push_back(std::string(alias) + " " + verb);
    // The space after the noun limits the match to arms of noun and verb; the noun's own arm has a
    // closing quote there, and the alias gets its own from keyLine.
    std::string from = "    \"" + std::string(noun) + " ";
    std::string to = "\"" + std::string(alias) + " ";
    // The count is taken before the loop appends, so the copies are not scanned again. Indexes are
    // used because push_back may move the vector's storage. For alias x of noun n, the arm "n v")
    // opts=... is repeated as "x v") opts=... with the same words.
    size_t made = lines.size();
    lines.push_back(keyLine(alias, verbs));
    for (size_t i = 0; i < made; ++i) {
      if (lines[i].starts_with(from)) lines.push_back("    " + to + lines[i].substr(from.size()));
    }
  }
  std::sort(top.begin(), top.end());
  v.top = joined(top, " ");
  v.nouns = pattern(std::move(nouns));
  v.keys = pattern(std::move(keys));
  v.keyLines = sortedLines(std::move(lines));

  std::vector<std::string> choices;
  std::vector<std::string_view> nativeBools;
  for (const nativeEntry& e : natives()) {
    for (size_t i = 0; i < e.args.size(); ++i) {
      const nativeArg& a = e.args[i];
      if (a.choices.empty()) continue;
      // The key is the entry's name and the argument's index from zero, as in "n v:1" for the
      // second argument, to match the shell's $key:$argindex. A matching arm replaces the words
      // offered for the key.
      choices.push_back(fmt::format("      {}) opts={} ;;",
                                    shellWord(fmt::format("{}:{}", e.name, i)),
                                    shellWord(fmt::format("{}", fmt::join(a.choices, " ")))));
    }
    for (const nativeFlag& f : e.flags) {
      if (f.kind == valueKind::kBool) nativeBools.push_back(f.name);
    }
  }
  v.choiceLines = sortedLines(std::move(choices));

  // A separate pass after the request fields of the whole tree are in; done in the first loop, a
  // later command's field of the same name would turn a switch back into "value".
  for (const auto& [noun, verbs] : tree) {
    for (const auto& [verb, c] : verbs) {
      for (const auto& [name, target] : c.sugar) kinds[name] = "switch";
      for (const auto& [name, doc] : c.switches) kinds[name] = "switch";
    }
  }
  // Booleans override fields and switches, the native entries' own flags override those, and the
  // global flags come last, so their kind holds whatever a command says of the name.
  for (const std::string& name : boolFlags(nativeBools)) kinds[name] = "bool";
  for (const nativeEntry& e : natives()) {
    for (const nativeFlag& f : e.flags) kinds[std::string(f.name)] = kindWord(f.kind);
  }
  for (const nativeFlag& f : globals) kinds[std::string(f.name)] = kindWord(f.kind);
  std::vector<std::string> kindLines;
  // A flag without an arm here leaves kind empty in the shell, which then offers nothing, as it
  // cannot tell whether the next word is a value.
  for (const auto& [name, kind] : kinds) {
    kindLines.push_back(fmt::format("        {}) kind={} ;;", shellWord(name), shellWord(kind)));
  }
  v.kindLines = sortedLines(std::move(kindLines));

  std::vector<std::string> aliasLines;
  // The shell resolves a short letter first, then an alias, then the kind, so kinds needs no
  // entries for the aliases.
  for (const auto& [alias, flag] : kFlagAliases) {
    aliasLines.push_back(fmt::format("        {}) name={} ;;", shellWord(alias), shellWord(flag)));
  }
  v.aliasLines = sortedLines(std::move(aliasLines));

  std::vector<std::string> shortLines;
  std::vector<std::string> letters;
  // One table feeds both lists. The letters tell the shell that a word such as -x after a value
  // flag is an option, which ends completion; a dash word with an unlisted name, such as -5 where
  // 5 is no letter, is taken as the value.
  for (const auto& [letter, name] : kShortFlags) {
    shortLines.push_back(
        fmt::format("          {}) name={} ;;", shellWord(letter), shellWord(name)));
    letters.emplace_back(letter);
  }
  v.shortLines = sortedLines(std::move(shortLines));
  v.letters = pattern(std::move(letters));
  return v;
}

// Replaces the one place of the marker in the script by the text.
void fillIn(std::string& script, std::string_view marker, std::string_view text) {
  // The search starts at the top and covers text already filled in, so a list must not contain a
  // marker that is filled later. Without a match the script stays as it is.
  size_t at = script.find(marker);
  if (at != std::string::npos) script.replace(at, marker.size(), text);
}

// The shell function; each list goes where its marker, @name@, stands.
constexpr std::string_view kScript = R"sh(_quav() {
  local cur key="" opts global word name kind i hasval next argindex=0
  COMPREPLY=()
  cur="${COMP_WORDS[COMP_CWORD]}"
  global=@global@
  case "$cur" in
    *=*)
      # Values and words beyond -- are not command/flag completion sites.
      return 0
      ;;
  esac
  i=1
  while [ "$i" -lt "$COMP_CWORD" ]; do
    word="${COMP_WORDS[i]}"
    if [ "$word" = "--" ]; then
      return 0
    fi
    case "$word" in
      -?*)
        hasval=0
        name="${word#-}"
        name="${name#-}"
        case "$name" in
          *=*)
            name="${name%%=*}"
            hasval=1
            ;;
        esac
        case "$word" in
          --*) ;;
          *)
            case "$name" in
@shortLines@
              *) return 0 ;;
            esac
            ;;
        esac
        case "$name" in
@aliasLines@
        esac
        kind=""
        case "$name" in
@kindLines@
        esac
        if [ -z "$kind" ]; then
          return 0
        fi
        next=$((i + 1))
        if [ "$hasval" = 0 ] && [ "$next" -le "$COMP_CWORD" ] && [ "${COMP_WORDS[next]}" = "=" ]; then
          # Bash can split --flag=value into three COMP_WORDS at '='.
          hasval=1
          i=$((i + 2))
          if [ "$i" -ge "$COMP_CWORD" ]; then
            return 0
          fi
        fi
        if [ "$hasval" = 1 ] && [ "$kind" = switch ]; then
          return 0
        fi
        if [ "$hasval" = 0 ] && [ "$kind" = value ]; then
          next=$((i + 1))
          if [ "$next" -ge "$COMP_CWORD" ]; then
            return 0
          fi
          word="${COMP_WORDS[next]}"
          case "$word" in
            --*)
              return 0
              ;;
            -*)
              name="${word#-}"
              name="${name%%=*}"
              case "$name" in
                @letters@)
                  # A recognized short option is not a value.
                  return 0
                  ;;
              esac
              ;;
          esac
          i=$next
        fi
        ;;
      *)
        if [ -z "$key" ]; then
          key="$word"
        else
          case "$key" in
            @nouns@)
              key="$key $word"
              ;;
            @keys@)
              # Arguments do not change an already resolved entry.
              argindex=$((argindex + 1))
              ;;
            *)
              return 0
              ;;
          esac
        fi
        ;;
    esac
    i=$((i + 1))
  done
  opts=""
  if [ -z "$key" ]; then
    opts=@top@
  else
    case "$key" in
@keyLines@
    esac
  fi
  case "$cur" in
    -*)
      opts="$opts $global"
      ;;
    *)
      case "$key:$argindex" in
@choiceLines@
      esac
      ;;
  esac
  COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}
complete -F _quav quav
)sh";

}  // namespace

void printCompletion(const commandTree& tree, const std::string& shell, std::ostream& out,
                     const std::vector<std::string>& conf_flags) {
  // Refused before anything is written, so a wrong shell name leaves out untouched.
  if (shell != "bash" && shell != "zsh") throw usageErr("completion supports bash and zsh");
  vocabulary v = vocabularyOf(tree, conf_flags);
  std::string script;
  // In zsh, bashcompinit supplies the complete builtin that the script's last line calls, so it
  // has to run ahead of the shared function.
  if (shell == "zsh") script = "autoload -U +X bashcompinit && bashcompinit\n";
  script += kScript;
  // These two lists are quoted whole because the script assigns them to a variable. Quoting the
  // pattern and arm lists again would turn them into one literal word.
  fillIn(script, "@global@", shellWord(v.global));
  fillIn(script, "@top@", shellWord(v.top));
  fillIn(script, "@nouns@", v.nouns);
  fillIn(script, "@keys@", v.keys);
  fillIn(script, "@keyLines@", v.keyLines);
  fillIn(script, "@choiceLines@", v.choiceLines);
  fillIn(script, "@kindLines@", v.kindLines);
  fillIn(script, "@aliasLines@", v.aliasLines);
  fillIn(script, "@shortLines@", v.shortLines);
  fillIn(script, "@letters@", v.letters);
  out << script;
}

}  // namespace quav::cli
