// Dispatch of one command line and its exit code.
#include "app/ui/cli/cli.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/error.h"
#include "app/ui/cli/execute.h"
#include "app/ui/cli/failure.h"
#include "app/ui/cli/language.h"
#include "app/ui/cli/native.h"
#include "app/ui/cli/personal.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/tables.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/number.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"

namespace quav::cli {
namespace {

// Every switch and sugar flag of the command tree: none until the tree arrives.
constexpr std::span<const std::string_view> kSwitchFlags{};
// The boolean request fields of the tree's requests and the native flags of kind bool.
constexpr std::string_view kBoolFlags[] = {"preview"};

constexpr std::string_view kModeNames[] = {"ask",   "ask",  "bypass",  "plan",
                                           "edits", "auto", "dont_ask"};

// The words after the flags that take no value whatever the tree says.
constexpr std::string_view kNoValueWords[] = {"create", "resume", "archive", "unarchive"};

template <class Table>
bool In(const Table& table, std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

std::optional<std::string_view> LongOfShort(std::string_view name) {
  std::string_view long_name = shortFlag(name);
  if (long_name.empty()) return std::nullopt;
  return long_name;
}

std::string NounOf(const std::string& word) {
  std::string_view noun = nounAlias(word);
  return noun.empty() ? word : std::string(noun);
}

// A boolean word as the flags read it; nothing for any other text.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// The last value given for a flag, taken out of the map; nothing when it was not given.
std::optional<std::string> TakeLast(flagMap& flags, std::string_view name) {
  auto it = flags.find(std::string(name));
  if (it == flags.end()) return std::nullopt;
  std::optional<std::string> v;
  if (!it->second.empty()) v = it->second.back();
  flags.erase(it);
  return v;
}

// Every value given for a flag, in order, taken out of the map.
std::vector<std::string> TakeAll(flagMap& flags, std::string_view name) {
  auto it = flags.find(std::string(name));
  if (it == flags.end()) return {};
  std::vector<std::string> v = std::move(it->second);
  flags.erase(it);
  return v;
}

// A native command's option: the last value given, else the entry's default.
std::string Option(flagMap& flags, const nativeEntry& entry, std::string_view name) {
  if (std::optional<std::string> v = TakeLast(flags, name)) return *v;
  return std::string(defaultFor(entry, name));
}

bool BoolOption(flagMap& flags, const nativeEntry& entry, std::string_view name) {
  return ParseBool(Option(flags, entry, name)).value_or(false);
}

// What one command line holds until it returns: the releases of the connections it opened, run
// on every way out.
class Releases {
 public:
  Releases() = default;
  Releases(const Releases&) = delete;
  Releases& operator=(const Releases&) = delete;
  ~Releases() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      try {
        (*it)();
      } catch (...) {
        // A release that fails leaves nothing more to give back.
      }
    }
  }
  void Add(std::function<void()> release) {
    if (release) held_.push_back(std::move(release));
  }

 private:
  std::vector<std::function<void()>> held_;
};

outcome Failed(int code) { return {code, std::current_exception()}; }

outcome UsageOf(const nativeEntry& entry) {
  return {1, std::make_exception_ptr(usageErr("usage: " + synopsis(entry)))};
}

outcome Refused(int code, std::string text) {
  return {code, std::make_exception_ptr(base::Error(std::move(text)))};
}

// The refusal of a command the headless build lacks, with what to use instead as its next step.
std::exception_ptr HeadlessRefused(std::string_view command, const Env& env) {
  base::Error refusal = headlessRefusal(command, env);
  // A desktop app found on this computer is the way on the refusal names itself.
  if (!refusal.text().starts_with("this is quav's headless build")) {
    return std::make_exception_ptr(refusal);
  }
  const std::string instead =
      "this build is worked from the command line: quav --help opens with its first commands, "
      "and the host runs in a terminal (quav serve, or make run in a checkout)";
  return std::make_exception_ptr(WithNextStep(
      std::make_exception_ptr(headlessRefusal(command, env)), instead, inLanguage("zh", instead)));
}

// A connection through Connect, its release held until the command line returns.
std::optional<Conn> Connected(const Env& env, const Global& global, Releases& releases,
                              outcome& failure) {
  if (!env.Connect) {
    failure = Refused(7, "this quav cannot reach a host");
    return std::nullopt;
  }
  try {
    Conn conn = env.Connect(global);
    releases.Add(conn.Release);
    return conn;
  } catch (...) {
    failure = Failed(7);
    return std::nullopt;
  }
}

outcome runWeb(flagMap& flags, const nativeEntry& entry, const Global& global, const Env& env,
               Releases& releases) {
  if (env.Headless) return {7, HeadlessRefused("web", env)};
  if (!env.Web) return UsageOf(entry);
  bool no_open = BoolOption(flags, entry, "no-open");
  if (!env.Session.empty() && !no_open) {
    *env.Stderr << "quav web: not opened, as this runs in a session; give the person the address "
                   "below to open\n";
    no_open = true;
  }
  if (!global.Host.empty()) {
    throw usageErr(
        "quav web does not accept --host; omit --host to use the local socket (the launch code "
        "was not exchanged)");
  }
  outcome failure;
  std::optional<Conn> conn = Connected(env, global, releases, failure);
  if (!conn) return failure;
  std::pair<std::string, std::exception_ptr> got;
  try {
    got = env.Web(*conn, global, !no_open);
  } catch (...) {
    return Failed(7);
  }
  if (!got.first.empty()) *env.Stdout << got.first << '\n';
  if (got.second) return {7, got.second};
  return {0, nullptr};
}

outcome runDesktop(flagMap& flags, const nativeEntry& entry, const Global& global, const Env& env,
                   Releases& releases) {
  if (env.Headless) return {7, HeadlessRefused("desktop", env)};
  if (!env.Desktop) return UsageOf(entry);
  bool tray = BoolOption(flags, entry, "tray");
  TakeAll(flags, "foreground");  // the app's own: nothing to do here
  if (BoolOption(flags, entry, "menu-entry")) {
    if (!env.DesktopMenu) return Refused(7, "this quav writes no menu entry");
    try {
      std::string where = env.DesktopMenu(global);
      *env.Stdout << "quav: the menu entry is " << where << '\n';
      return {0, nullptr};
    } catch (...) {
      return Failed(7);
    }
  }
  if (!global.Host.empty()) {
    throw usageErr(
        "quav desktop does not accept --host; omit --host to use the local socket (the launch "
        "code was not exchanged)");
  }
  try {
    if (env.DesktopApart) {
      env.DesktopApart(global, tray);
      return {0, nullptr};
    }
  } catch (...) {
    return Failed(7);
  }
  outcome failure;
  std::optional<Conn> conn = Connected(env, global, releases, failure);
  if (!conn) return failure;
  try {
    env.Desktop(*conn, global, tray);
    return {0, nullptr};
  } catch (...) {
    return Failed(7);
  }
}

outcome runReleaseChannel(flagMap& flags, const nativeEntry& entry, const std::string& file,
                          const Global& global, const Env& env) {
  if (!env.ReleaseChannel) return Refused(7, "this quav writes no channel files");
  ChannelChange change;
  change.Channel = Option(flags, entry, "channel");
  change.Version = Option(flags, entry, "version");
  if (std::optional<std::string> v = TakeLast(flags, "rollout")) {
    change.Rollout = static_cast<int>(base::ParseDecimal<int64_t>(*v).value_or(0));
  }
  bool pause = BoolOption(flags, entry, "pause");
  bool resume = BoolOption(flags, entry, "resume");
  if (pause && resume) throw usageErr("--pause and --resume: give one");
  if (pause) change.Paused = true;
  if (resume) change.Paused = false;
  if (std::optional<std::string> v = TakeLast(flags, "min-version")) {
    change.MinVersion = *v == "none" ? std::string() : *v;
  }
  if (std::optional<std::string> v = TakeLast(flags, "expires")) {
    base::Duration d = base::ParseDuration(*v).value_or(base::Duration{0});
    // Minus one nanosecond marks the expiry as taken away; zero would leave it.
    change.Expires = d.count() == 0 ? -base::kNanosecond : d;
  }
  try {
    env.ReleaseChannel(global, file, change, *env.Stdout);
    return {0, nullptr};
  } catch (...) {
    return Failed(7);
  }
}

// Runs a native command that runs here; nothing for those that run as route commands.
std::optional<outcome> runNative(const nativeEntry& entry, const std::vector<std::string>& args,
                                 flagMap& flags, const Global& global, const Env& env,
                                 const Hooks& hooks, Releases& releases) {
  std::string_view name = entry.name;
  if (name == "serve") {
    if (!env.Serve) return UsageOf(entry);
    base::Duration grace =
        base::ParseDuration(Option(flags, entry, "grace")).value_or(base::Duration{0});
    bool started_by_ui = BoolOption(flags, entry, "started-by-ui");
    try {
      return outcome{env.Serve(global, grace, started_by_ui), nullptr};
    } catch (...) {
      return Failed(7);
    }
  }
  if (name == "web") return runWeb(flags, entry, global, env, releases);
  if (name == "desktop") return runDesktop(flags, entry, global, env, releases);
  if (name == "mcp") {
    if (!env.MCP) return UsageOf(entry);
    std::string profile =
        TakeLast(flags, "profile").value_or(env.Session.empty() ? "person" : "session");
    try {
      env.MCP(global, profile, env.Session);
      return outcome{0, nullptr};
    } catch (...) {
      return Failed(7);
    }
  }
  if (name == "version") {
    *env.Stdout << "quav " << env.Version;
    if (!env.Variant.empty()) *env.Stdout << ' ' << env.Variant;
    *env.Stdout << '\n';
    return outcome{0, nullptr};
  }
  if (name == "install") {
    if (!env.Install) return Refused(7, "this quav installs nothing");
    InstallOptions o;
    o.Headless = BoolOption(flags, entry, "headless");
    o.Channel = Option(flags, entry, "channel");
    o.Index = Option(flags, entry, "index");
    o.Command = Option(flags, entry, "command");
    o.AppDir = Option(flags, entry, "app-dir");
    try {
      env.Install(global, o, *env.Stdout);
      return outcome{0, nullptr};
    } catch (...) {
      return Failed(7);
    }
  }
  if (name == "release-manifest") {
    if (!env.ReleaseManifest) return Refused(7, "this quav makes no release manifests");
    std::vector<std::string> from = TakeAll(flags, "from");
    bool check = BoolOption(flags, entry, "check");
    try {
      env.ReleaseManifest(global, args[0], from, check, *env.Stdout);
      return outcome{0, nullptr};
    } catch (...) {
      return Failed(7);
    }
  }
  if (name == "release-notes") {
    if (!env.ReleaseNotes) return Refused(7, "this quav makes no release notes");
    ReleaseNotesOptions o;
    o.Since = TakeAll(flags, "since");
    o.Ships = Option(flags, entry, "ships");
    o.Unwritten = Option(flags, entry, "unwritten");
    o.Version = Option(flags, entry, "version");
    o.Keep = base::ParseDecimal<int64_t>(Option(flags, entry, "keep")).value_or(50);
    try {
      env.ReleaseNotes(global, args[0], o, *env.Stdout);
      return outcome{0, nullptr};
    } catch (...) {
      return Failed(7);
    }
  }
  if (name == "release-channel") return runReleaseChannel(flags, entry, args[0], global, env);
  if (name == "completion") {
    if (!hooks.Completion) return UsageOf(entry);
    try {
      hooks.Completion(args[0], env.ConfFlags, *env.Stdout);
      return outcome{0, nullptr};
    } catch (...) {
      return Failed(1);
    }
  }
  if (name == "schema") {
    const std::string& arg = args[0];
    size_t dot = arg.find('.');
    // The noun as typed: the schema names the command as the person wrote it.
    std::string noun = arg.substr(0, dot);
    std::string verb = dot == std::string::npos ? std::string() : arg.substr(dot + 1);
    if (!hooks.Schema || !hooks.Schema(noun, verb, *env.Stdout)) {
      throw usagef("no command {}", arg);
    }
    return outcome{0, nullptr};
  }
  return std::nullopt;
}

// The commands nearest a first word that names none: the noun it is nearest, with the verb given
// when the noun has it, else the verb nearest it; or a native command of one word.
std::vector<std::string> NearestCommands(const std::string& first, const std::string& verb,
                                         const Hooks& hooks) {
  std::vector<std::string> words = hooks.Nouns ? hooks.Nouns() : std::vector<std::string>{};
  for (const nativeEntry& e : natives()) {
    if (e.name.find(' ') == std::string_view::npos) words.emplace_back(e.name);
  }
  for (const auto& [alias, noun] : kNounAliases) words.emplace_back(alias);
  std::vector<std::string> out;
  for (const std::string& near : nearestWords(first, words)) {
    const std::string noun = NounOf(near);
    std::vector<std::string> verbs = hooks.VerbsOf && nativeByName(noun) == nullptr
                                         ? hooks.VerbsOf(noun)
                                         : std::vector<std::string>{};
    std::string command = "quav " + near;
    if (std::find(verbs.begin(), verbs.end(), verb) != verbs.end()) {
      command += " " + verb;
    } else if (std::vector<std::string> v = nearestWords(verb, verbs); v.size() == 1) {
      command += " " + v.front();
    }
    if (std::find(out.begin(), out.end(), command) == out.end()) out.push_back(std::move(command));
  }
  return out;
}

// The command line after its flags were read.
outcome dispatch(parsedArgs& p, const Global& global, const Env& env, const Hooks& hooks,
                 Releases& releases) {
  std::ostream& out = *env.Stdout;
  auto top_help = [&] {
    if (hooks.TopHelp) {
      hooks.TopHelp(out, env.Headless);
    } else {
      printNativeList(out);
    }
    return outcome{0, nullptr};
  };
  if (p.positional.empty()) {
    if (!p.help) checkFlags(p.flags, {}, "help");
    return top_help();
  }
  if (p.positional[0] == "help") {
    // "help NOUN [VERB]" is that command's help, as "NOUN [VERB] -h" is; help of anything else
    // is the top-level help.
    std::vector<std::string> asked(p.positional.begin() + 1, p.positional.end());
    const bool known = !asked.empty() && (nativeFor(asked) != nullptr ||
                                          (hooks.HasNoun && hooks.HasNoun(NounOf(asked[0]))));
    if (!known) return top_help();
    parsedArgs q;
    q.positional = std::move(asked);
    q.help = true;
    return dispatch(q, global, env, hooks, releases);
  }

  if (const nativeEntry* entry = nativeFor(p.positional)) {
    if (p.help) {
      // The workbench's commands in a build without one, and no desktop app found elsewhere.
      const bool no_workbench = env.Headless &&
                                (entry->name == "web" || entry->name == "desktop") &&
                                !(env.DesktopElsewhere && !env.DesktopElsewhere().first.empty());
      printNativeHelp(out, *entry, env.ConfFlags, hooks.Risk,
                      no_workbench ? kNoWorkbench : std::string_view());
      return {0, nullptr};
    }
    // The words the name took: one when the first argument is the whole name (also a name of two
    // words given as one argument, "host stop"), else the first two.
    size_t words = p.positional[0] == entry->name ? 1 : 2;
    std::vector<std::string> args(p.positional.begin() + static_cast<ptrdiff_t>(words),
                                  p.positional.end());
    validate(*entry, args, p.flags);
    if (std::optional<outcome> done =
            runNative(*entry, args, p.flags, global, env, hooks, releases)) {
      return *done;
    }
  }

  const std::string& first = p.positional[0];
  std::string noun = NounOf(first);
  std::string verb = p.positional.size() > 1 ? p.positional[1] : std::string();
  std::vector<std::string> rest;
  if (p.positional.size() > 2) rest.assign(p.positional.begin() + 2, p.positional.end());

  if (noun == "plugin" && verb == "setup") {
    if (!hooks.PluginSetup) return UsageOf(*nativeByName("plugin setup"));
    return hooks.PluginSetup(rest, p.flags, global, env);
  }
  if (noun == "terminal" && verb == "attach" && env.Terminal) {
    outcome failure;
    std::optional<Conn> conn = Connected(env, global, releases, failure);
    if (!conn) return failure;
    return enterTerminal(*conn, rest.empty() ? std::string() : rest[0], env);
  }
  if (!hooks.HasNoun || !hooks.HasNoun(noun)) {
    const std::exception_ptr unknown =
        std::make_exception_ptr(usagef("unknown command {}; run quav help", base::Quote(first)));
    // A verb given alone is pointed to the commands that have it, when they are few; a word
    // mistyped, to the command it is nearest.
    std::vector<std::string> nouns =
        hooks.NounsOf ? hooks.NounsOf(first) : std::vector<std::string>{};
    std::vector<std::string> commands;
    if (!nouns.empty() && nouns.size() <= 3) {
      for (const std::string& n : nouns) commands.push_back(fmt::format("quav {} {}", n, first));
    } else if (nouns.empty()) {
      commands = NearestCommands(first, verb, hooks);
    }
    return {1, withGuesses(unknown, commands)};
  }
  if (verb.empty()) {
    if (hooks.NounHelp) hooks.NounHelp(noun, out);
    return {0, nullptr};
  }
  if (!hooks.HasVerb || !hooks.HasVerb(noun, verb)) {
    std::vector<std::string> commands;
    if (hooks.VerbsOf) {
      for (const std::string& v : nearestWords(verb, hooks.VerbsOf(noun))) {
        commands.push_back(fmt::format("quav {} {}", noun, v));
      }
    }
    return {1,
            withGuesses(std::make_exception_ptr(usagef("unknown command {} {}; run quav {}",
                                                       base::Quote(noun), base::Quote(verb), noun)),
                        commands)};
  }
  if (p.help) {
    if (hooks.Help) hooks.Help(noun, verb, out);
    return {0, nullptr};
  }
  if (!hooks.Execute)
    throw usagef("unknown command {} {}; run quav {}", base::Quote(noun), base::Quote(verb), noun);
  return hooks.Execute(noun, verb, rest, p.flags, p.occurrences, global, env);
}

// The typed failure's code, when the failure holds one.
std::optional<api::Code> TypedCode(const std::exception_ptr& e) {
  if (const client::Error* c = base::As<client::Error>(e)) return c->Code();
  if (const fail::Error* f = base::As<fail::Error>(e)) return f->Code();
  return std::nullopt;
}

}  // namespace

parsedArgs readArgs(const std::vector<std::string>& args,
                    const std::function<bool(std::string_view)>& takes_value) {
  parsedArgs p;
  auto record = [&p](std::string name, std::string value) {
    p.flags[name].push_back(value);
    p.occurrences.push_back({std::move(name), std::move(value)});
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      p.positional.insert(p.positional.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1,
                          args.end());
      break;
    }
    if (arg.empty() || arg[0] != '-' || arg == "-") {
      p.positional.push_back(arg);
      continue;
    }
    bool single = arg.size() < 2 || arg[1] != '-';
    std::string_view rest(arg);
    rest.remove_prefix(std::min(rest.find_first_not_of('-'), rest.size()));
    std::string name(rest.substr(0, rest.find('=')));
    std::optional<std::string> value;
    if (size_t eq = rest.find('='); eq != std::string_view::npos) {
      value = std::string(rest.substr(eq + 1));
    }
    if (single) {
      std::optional<std::string_view> long_name = LongOfShort(name);
      if (!long_name) throw usagef("unknown flag {}", arg);
      name = std::string(*long_name);
    }
    // `quav --version` alone is the version command, as people type it; with a command before
    // it, --version stays that command's flag.
    if (name == "version" && !value && !single && i + 1 == args.size() && p.positional.empty()) {
      p.positional.push_back("version");
      continue;
    }
    if (const nativeFlag* decl = tokenFlag(name)) {
      if (decl->kind == valueKind::kSwitch) {
        if (value) throw usagef("--{} takes no value", name);
        if (name == "help") {
          p.help = true;
        } else {
          record(name, "true");
        }
        continue;
      }
      if (decl->kind == valueKind::kBool && !value) {
        record(name, "true");
        continue;
      }
    }
    if (In(kSwitchFlags, name) || In(kNoValueWords, name)) {
      if (value) throw usagef("--{} takes no value", name);
      record(name, "true");
      continue;
    }
    if (!value && In(kBoolFlags, name)) {
      record(name, "true");
      continue;
    }
    if (value) {
      record(name, *value);
      continue;
    }
    bool last = i + 1 >= args.size();
    bool looks_like_flag = false;
    if (!last) {
      const std::string& next = args[i + 1];
      looks_like_flag = next.rfind("--", 0) == 0;
      if (!looks_like_flag && next.size() > 1 && next[0] == '-') {
        std::string_view after = std::string_view(next).substr(1);
        looks_like_flag = LongOfShort(after.substr(0, after.find('='))).has_value();
      }
    }
    if (last || looks_like_flag) {
      // A flag that nothing knows is not known to need a value: it is kept as given, for
      // whatever receives it to refuse by name ("unknown flag --bogus").
      if (tokenFlag(name) == nullptr && !(takes_value && takes_value(name))) {
        record(name, "true");
        continue;
      }
      if (last) throw usagef("--{} needs a value", name);
      throw usagef("--{} needs a value (use --{}=VALUE for a literal option)", name, name);
    }
    record(name, args[i + 1]);
    ++i;
  }
  return p;
}

Global readGlobal(flagMap& flags, const std::vector<std::string>& conf_flags) {
  Global g;
  auto boolean = [&flags](std::string_view name) {
    std::string v = TakeLast(flags, name).value_or("false");
    return ParseBool(v).value_or(false);
  };
  g.JSON = boolean("json");
  g.DryRun = boolean("dry-run");
  g.Yes = boolean("yes");
  g.Host = TakeLast(flags, "host").value_or("");
  if (std::optional<std::string> t = TakeLast(flags, "timeout")) {
    validate(*tokenFlag("timeout"), *t);
    g.Timeout = *base::ParseDuration(*t);
    g.TimeoutSet = true;
  }
  for (const std::string& name : conf_flags) {
    if (std::optional<std::string> v = TakeLast(flags, name)) g.ConfFlags[name] = *v;
  }
  return g;
}

void checkFlags(const flagMap& flags, const std::vector<std::string>& allowed,
                std::string_view where) {
  for (const auto& [name, values] : flags) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      throw usagef("unknown flag --{}; run quav {} -h", name, where);
    }
  }
}

int exitFor(api::Code code, int fallback) {
  switch (code) {
    case api::Code::INVALID_ARGUMENT:
      return 2;
    case api::Code::NOT_FOUND:
      return 3;
    case api::Code::ALREADY_EXISTS:
    case api::Code::VERSION_CONFLICT:
    case api::Code::COMMAND_REUSED:
      return 4;
    case api::Code::FAILED_PRECONDITION:
      return 5;
    case api::Code::UNAUTHENTICATED:
    case api::Code::PERMISSION_DENIED:
      return 6;
    case api::Code::UNAVAILABLE:
    case api::Code::RESOURCE_EXHAUSTED:
      return 7;
    default:
      return fallback;
  }
}

base::Error headlessRefusal(std::string_view command, const Env& env) {
  if (env.DesktopElsewhere) {
    auto [app, self] = env.DesktopElsewhere();
    if (!app.empty()) {
      return base::Error(fmt::format(
          "this quav ({}) is the headless build, found on your PATH before the desktop app "
          "installed at {}: run {} {}, or open quav from the application menu; to have quav mean "
          "the app, remove {} (an earlier install put it there)",
          self, app, app, command, self));
    }
  }
  return base::Error(
      "this is quav's headless build, with no web workbench or desktop window: open the workbench "
      "of another of this account's devices, or install the desktop build (install.sh "
      "--desktop)");
}

std::string modeName(int64_t mode) {
  if (mode >= 0 && mode < static_cast<int64_t>(std::size(kModeNames))) {
    return std::string(kModeNames[mode]);
  }
  return "<unset>";
}

std::string modeSays(int64_t mode) {
  std::string_view says = modeSentence(mode == 0 ? 1 : mode);
  if (!says.empty()) return std::string(says);
  return "runs in " + modeName(mode);
}

outcome run(const std::vector<std::string>& args, const Env& env, const Hooks& hooks) {
  bool json = false;
  outcome o = [&] {
    // Declared first, so that the connections are given back on every way out, before the
    // failure is worded.
    Releases releases;
    try {
      // The configuration flags take a value as surely as the route commands' own flags do.
      auto takes_value = [&](std::string_view flag) {
        return std::find(env.ConfFlags.begin(), env.ConfFlags.end(), flag) != env.ConfFlags.end() ||
               (hooks.TakesValue && hooks.TakesValue(flag));
      };
      // Every request goes to the host as JSON, which holds UTF-8 alone: an argument that is not
      // would reach it with its bad bytes replaced, naming another folder or text than typed.
      for (size_t i = 0; i < args.size(); ++i) {
        if (!base::ValidUTF8(args[i])) {
          throw usagef("argument {} is not valid UTF-8: {}", i + 1, base::Quote(args[i]));
        }
      }
      parsedArgs p = readArgs(args, takes_value);
      Global global = readGlobal(p.flags, env.ConfFlags);
      json = global.JSON;
      return dispatch(p, global, env, hooks, releases);
    } catch (const usageErr&) {
      return Failed(1);
    } catch (...) {
      // A usage error with its next step is a usage error still.
      return Failed(base::As<usageErr>(std::current_exception()) != nullptr ? 1 : 8);
    }
  }();
  // A person at a terminal reads a refusal without the field and reason key meant for scripts.
  if (o.err && env.StdoutTTY && !json) o.err = personal(o.err);
  return o;
}

int Run(const std::vector<std::string>& args, const Env& env, const Hooks& hooks) {
  commandLanguage language(env.Lang);
  commandWidth width(env.Columns);
  outcome o = run(args, env, hooks);
  if (!o.err) return o.code;
  int code = o.code;
  if (std::optional<api::Code> typed = TypedCode(o.err)) code = exitFor(*typed, 8);
  std::ostream& err = *env.Stderr;
  if (env.Context.Done()) {
    err << said("quav: interrupted\n");
    std::string text = base::TextOf(o.err);
    constexpr std::string_view kMark = "\nquav: ";
    if (size_t at = text.find(kMark); at != std::string::npos) {
      std::string second = text.substr(at + kMark.size());
      err << "quav: " << second;
      if (second.empty() || second.back() != '\n') err << '\n';
    }
    return 130;
  }
  SayFailure(err, env.Lang, o.err);
  if (std::string line = NextStepLine(env.Lang, o.err); !line.empty()) err << line << '\n';
  if (std::string line = RecoveryLine(env.Lang, o.err); !line.empty()) err << line << '\n';
  return code;
}

}  // namespace quav::cli
