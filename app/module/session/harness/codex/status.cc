// The own commands that report: status, diff, hooks, apps, plugins and skills. Each asks the
// app server and words its answers as plain text for the person.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/error.h"
#include "base/record_json.h"
#include "base/utf8.h"

namespace quav::session::harness::codex {
namespace {

// The tree of a repository without commits, to diff against.
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// Measured in bytes, not characters, and applied to the tracked changes and the untracked files
// joined together, not to each git output alone.
constexpr size_t kDiffBytes = 60000;
// Every untracked file costs a git call of its own, so this bounds how many calls one diff makes.
// Files past it are still listed by name.
constexpr int kUntrackedTried = 20;
// Holds for one git command, not for a whole diff, and is the same five seconds that git() sends
// as timeoutMs.
constexpr base::Duration kGitLimit = 5 * base::kSecond;

// Joins with a newline between lines and none at the end, so a result can itself be one entry of
// another list, as status() does with the usage limits. No lines give an empty string.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The record a reply reads as; its zero value when the reply is not an object.
template <class T>
T ReadReply(const Json& v) {
  // A caller cannot tell an unreadable reply from an empty one, so both get the same words: a
  // hooks reply of null ends as "No hooks."
  return rpcjson::ReadTreeRecord<T>(v).value_or(T{});
}

// An empty string stands for a value that was not told, and status() leaves its line out.
struct ThreadLine {
  std::string Version;
  std::string Model;
  std::string Effort;
  std::string Cwd;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"cliVersion", &ThreadLine::Version, rj::kLenient},
                 rj::Member{"model", &ThreadLine::Model, rj::kLenient},
                 rj::Member{"reasoningEffort", &ThreadLine::Effort, rj::kLenient},
                 rj::Member{"cwd", &ThreadLine::Cwd, rj::kLenient}};
};

struct ThreadRead {
  ThreadLine Thread;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"thread", &ThreadRead::Thread, rj::kLenient}};
};

struct AccountLine {
  std::string Type;
  std::string Email;
  std::string Plan;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"type", &AccountLine::Type, rj::kLenient},
                 rj::Member{"email", &AccountLine::Email, rj::kLenient},
                 rj::Member{"planType", &AccountLine::Plan, rj::kLenient}};
};

// Account is optional because its absence carries meaning: RequiresAuth then decides between "not
// signed in" and "none needed by its provider".
struct AccountRead {
  std::optional<AccountLine> Account;
  bool RequiresAuth = false;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"account", &AccountRead::Account, rj::kLenient},
                 rj::Member{"requiresOpenaiAuth", &AccountRead::RequiresAuth, rj::kLenient}};
};

// Minutes and ResetsAt are optional so that a missing value is not printed as zero; a missing Used
// does read as "0% used". ResetsAt is in seconds since the epoch, as LocalMoment takes it.
struct LimitWindow {
  std::optional<int64_t> Minutes;
  int64_t Used = 0;
  std::optional<int64_t> ResetsAt;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"windowDurationMins", &LimitWindow::Minutes, rpcjson::kWhole, rj::kLenient},
      rj::Member{"usedPercent", &LimitWindow::Used, rpcjson::kWhole, rj::kLenient},
      rj::Member{"resetsAt", &LimitWindow::ResetsAt, rpcjson::kWhole, rj::kLenient}};
};

struct Limits {
  std::optional<LimitWindow> Primary;
  std::optional<LimitWindow> Secondary;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"primary", &Limits::Primary, rj::kLenient},
                 rj::Member{"secondary", &Limits::Secondary, rj::kLenient}};
};

struct LimitsRead {
  std::optional<Limits> RateLimits;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"rateLimits", &LimitsRead::RateLimits, rj::kLenient}};
};

// A reply without an exit code reads as 0, which diff() takes for success.
struct ExecResult {
  int64_t ExitCode = 0;
  std::string Stdout;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"exitCode", &ExecResult::ExitCode, rpcjson::kWhole, rj::kLenient},
                 rj::Member{"stdout", &ExecResult::Stdout, rj::kLenient}};
};

// Type decides which members renderHooks prints: Command for "command", Server and Tool for
// "mcpTool", and for other values just Type itself.
struct HookLine {
  std::string Event;
  std::string Matcher;
  std::string Type;
  std::string Command;
  std::string Server;
  std::string Tool;
  std::string Source;
  bool Enabled = false;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"eventName", &HookLine::Event, rj::kLenient},
                 rj::Member{"matcher", &HookLine::Matcher, rj::kLenient},
                 rj::Member{"handlerType", &HookLine::Type, rj::kLenient},
                 rj::Member{"command", &HookLine::Command, rj::kLenient},
                 rj::Member{"server", &HookLine::Server, rj::kLenient},
                 rj::Member{"tool", &HookLine::Tool, rj::kLenient},
                 rj::Member{"source", &HookLine::Source, rj::kLenient},
                 rj::Member{"enabled", &HookLine::Enabled, rj::kLenient}};
};

// Shared by the hooks and the plugins replies; renderPlugins prints the message without the path.
struct LoadError {
  std::string Path;
  std::string Message;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"path", &LoadError::Path, rj::kLenient},
                 rj::Member{"message", &LoadError::Message, rj::kLenient}};
};

struct HookEntry {
  std::vector<HookLine> Hooks;
  std::optional<std::vector<std::string>> Warnings;
  std::vector<LoadError> Errors;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"hooks", &HookEntry::Hooks, rpcjson::kObjects<HookLine>, rj::kLenient},
      rj::Member{"warnings", &HookEntry::Warnings, rpcjson::kEach<std::string>, rj::kLenient},
      rj::Member{"errors", &HookEntry::Errors, rpcjson::kObjects<LoadError>, rj::kLenient}};
};

struct HooksList {
  std::vector<HookEntry> Data;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"data", &HooksList::Data, rpcjson::kObjects<HookEntry>, rj::kLenient}};
};

struct AppLine {
  std::string Name;
  std::string Description;
  bool Enabled = false;
  bool Accessible = false;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"name", &AppLine::Name, rj::kLenient},
                 rj::Member{"description", &AppLine::Description, rj::kLenient},
                 rj::Member{"isEnabled", &AppLine::Enabled, rj::kLenient},
                 rj::Member{"isAccessible", &AppLine::Accessible, rj::kLenient}};
};

struct AppsList {
  std::vector<AppLine> Data;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"data", &AppsList::Data, rpcjson::kObjects<AppLine>, rj::kLenient}};
};

// A plugin that is not Installed is only counted, so its other members matter just for installed
// ones.
struct PluginLine {
  std::string Name;
  std::string Version;
  bool Installed = false;
  bool Enabled = false;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"name", &PluginLine::Name, rj::kLenient},
                 rj::Member{"version", &PluginLine::Version, rj::kLenient},
                 rj::Member{"installed", &PluginLine::Installed, rj::kLenient},
                 rj::Member{"enabled", &PluginLine::Enabled, rj::kLenient}};
};

struct Marketplace {
  std::string Name;
  std::vector<PluginLine> Plugins;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"name", &Marketplace::Name, rj::kLenient},
      rj::Member{"plugins", &Marketplace::Plugins, rpcjson::kObjects<PluginLine>, rj::kLenient}};
};

struct PluginsList {
  std::vector<Marketplace> Markets;
  std::vector<LoadError> Errors;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"marketplaces", &PluginsList::Markets, rpcjson::kObjects<Marketplace>,
                            rj::kLenient},
                 rj::Member{"marketplaceLoadErrors", &PluginsList::Errors,
                            rpcjson::kObjects<LoadError>, rj::kLenient}};
};

// "2026-03-01 14:05 CET" in the host's time zone; none when the moment cannot be placed.
std::optional<std::string> LocalMoment(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  // localtime_r is not required to read the TZ setting itself, so tzset runs first.
  std::tm tm{};
  ::tzset();
  // Null comes back when the year does not fit in tm, which a wild value in a reply can cause.
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  char zone[64];
  // A return of 0 leaves the array's contents unspecified, so it is ended by hand before it is
  // formatted as a string.
  if (std::strftime(zone, sizeof zone, "%Z", &tm) == 0) zone[0] = '\0';
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 print as 2026-03.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, zone);
}

// With 300 minutes, 42 used and a known reset this gives "- 5h window: 42% used, resets 2026-03-01
// 14:05 CET". Without minutes it starts "- 42% used", and a reset time that cannot be placed is
// dropped.
std::string LimitLine(const LimitWindow& w) {
  std::string s = "- ";
  if (w.Minutes) s += window(*w.Minutes) + " window: ";
  s += std::to_string(w.Used) + "% used";
  if (w.ResetsAt) {
    if (std::optional<std::string> when = LocalMoment(*w.ResetsAt)) s += ", resets " + *when;
  }
  return s;
}

// A cut that does not split a character: back to the start of the one that `at` falls in.
size_t RuneStart(std::string_view s, size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  // UTF-8 continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. In a
  // two-byte character at offsets 0 and 1, a cut at 1 therefore moves to 0. A cut at or past the
  // end is returned as it came.
  return at;
}

// Non-empty and without white space: a name that can be typed after a command word.
bool OneWord(const std::string& s) {
  // The length test catches white space around a single word: "a " yields one field, but a shorter
  // one than the string.
  std::vector<std::string> f = fields(s);
  return f.size() == 1 && f[0].size() == s.size();
}

}  // namespace

// Only thread/read is essential, and its failure becomes the whole answer. A failing account/read
// costs just its own line, and failing limits leave their section out.
std::string AppServerRun::status(const base::Context& c) {
  Json read;
  try {
    Json p = Json::object();
    p["threadId"] = threadID();
    read = answer(c, "thread/read", p);
  } catch (const std::exception& e) {
    return refused("thread/read", e);
  }
  std::string policy, box;
  int64_t count = 0;
  {
    // The three values are copied under the lock so that it is not held while answer() waits on
    // the account calls below.
    std::lock_guard lock(mu);
    policy = approval;
    box = sandbox;
    count = tokens;
  }
  const ThreadLine th = ReadReply<ThreadRead>(read).Thread;
  std::vector<std::string> lines = {"Session:"};
  auto labelled = [&lines](std::string_view label, const std::string& value) {
    if (!value.empty()) lines.push_back(fmt::format("- {}: {}", label, value));
  };
  labelled("Version", th.Version);
  std::string model = th.Model;
  const std::string& effort = th.Effort;
  // The effort is shown only beside a model: "m" and "high" give "m (high effort)", while an
  // effort alone gives no line.
  if (!model.empty() && !effort.empty()) model += " (" + effort + " effort)";
  labelled("Model", model);
  labelled("Approval", policy);
  labelled("Sandbox", box);
  labelled("Directory", th.Cwd);
  if (count > 0) labelled("Context", std::to_string(count) + " tokens");

  lines.push_back("");
  lines.push_back("Account:");
  try {
    lines.push_back("- " + renderAccount(answer(c, "account/read", Json::object())));
  } catch (const std::exception& e) {
    // The refusal takes the place of the account line, so the session part already gathered is
    // still shown.
    lines.push_back("- " + refused("account/read", e));
  }
  try {
    std::string limits = renderLimits(answer(c, "account/rateLimits/read", nullptr));
    // Without any window there is no heading and no blank line either.
    if (!limits.empty()) {
      lines.push_back("");
      lines.push_back("Usage limits:");
      lines.push_back(limits);
    }
  } catch (const std::exception&) {
    // Usage limits are shown when codex can tell them.
  }
  return Lines(lines);
}

// The checks go from the least to the most detailed: no account, an API key, a bare type when
// there is no email, then the email with its plan in brackets if one is known.
std::string renderAccount(const Json& result) {
  const AccountRead read = ReadReply<AccountRead>(result);
  if (!read.Account) return read.RequiresAuth ? "not signed in" : "none needed by its provider";
  const AccountLine& account = *read.Account;
  if (account.Type == "apiKey") return "an API key";
  if (account.Email.empty()) return account.Type;
  return account.Plan.empty() ? account.Email : account.Email + " (" + account.Plan + ")";
}

std::string renderLimits(const Json& result) {
  const std::optional<Limits> limits = ReadReply<LimitsRead>(result).RateLimits;
  if (!limits) return "";
  std::vector<std::string> lines;
  // Pointers spare copying the optionals, and stay valid because limits is a local copy. The
  // primary window comes first, and an absent one is skipped.
  for (const std::optional<LimitWindow>* w : {&limits->Primary, &limits->Secondary}) {
    if (*w) lines.push_back(LimitLine(**w));
  }
  return Lines(lines);
}

// Picks the largest unit that divides evenly: 10080 gives "7d", 1500 gives "25h" and 90 gives
// "90m". The lower bounds keep 0, which every unit divides, at "0m".
std::string window(int64_t minutes) {
  if (minutes >= 1440 && minutes % 1440 == 0) return std::to_string(minutes / 1440) + "d";
  if (minutes >= 60 && minutes % 60 == 0) return std::to_string(minutes / 60) + "h";
  return std::to_string(minutes) + "m";
}

// Has the app server run git in the working directory under a read-only sandbox, and returns the
// exit code with the standard output. A failing git shows in the code, while a failing request
// throws, so callers handle the two apart.
std::pair<int64_t, std::string> AppServerRun::git(const base::Context& c,
                                                  const std::vector<std::string>& args) {
  // The option keeps git from taking locks it can do without, such as for refreshing the index, so
  // a report does not get in the way of another git process. Arguments stay separate elements, so
  // a path with spaces needs no quoting.
  Json command = Json::array({"git", "--no-optional-locks"});
  for (const std::string& a : args) command.push_back(a);
  Json p = Json::object();
  p["command"] = std::move(command);
  p["cwd"] = spec.WorkingDir;
  p["timeoutMs"] = 5000;
  // One byte above kDiffBytes, so an output stopped by this cap can still measure as longer than
  // what diff() shows.
  p["outputBytesCap"] = 60001;
  p["sandboxPolicy"] = Json::object({{"type", "readOnly"}});
  Json r = answer(c.WithTimeout(kGitLimit), "command/exec", p);
  // Null is let through and reads as exit code 0 with no output; a string, number or array throws.
  if (!r.is_object() && !r.is_null()) throw base::Error("the result is not an object");
  ExecResult e = ReadReply<ExecResult>(r);
  return {e.ExitCode, std::move(e.Stdout)};
}

// Works in steps: check for a work tree, choose what to compare with, take the tracked changes,
// then add untracked files one by one. A failed request in the first or third step ends the
// command with a refusal; in the others it only makes the answer less complete.
std::string AppServerRun::diff(const base::Context& c) {
  try {
    auto [code, out] = git(c, {"rev-parse", "--is-inside-work-tree"});
    // Both tests are needed: inside the .git directory the command succeeds but prints "false".
    // The trim removes git's closing newline.
    if (code != 0 || base::TrimUnicodeSpace(out) != "true") return "Not inside a git repository.";
  } catch (const std::exception& e) {
    return refused("command/exec", e);
  }
  std::string against(kEmptyTree);
  try {
    // HEAD does not resolve before the first commit, and a diff against it would fail. The empty
    // tree then shows the tracked files as wholly added. Comparing with HEAD covers staged and
    // unstaged changes alike.
    if (git(c, {"rev-parse", "--verify", "-q", "HEAD"}).first == 0) against = "HEAD";
  } catch (const std::exception&) {
    // Taken as a repository without commits.
  }
  std::string text;
  try {
    // The closing "--" makes git read the word before it as a revision, even where a file is
    // called HEAD.
    text = git(c, {"diff", against, "--"}).second;
  } catch (const std::exception& e) {
    return refused("command/exec", e);
  }
  std::optional<std::pair<int64_t, std::string>> untracked;
  try {
    // With -z the names come unquoted and separated by NUL, so odd characters and newlines in them
    // survive. Ignored files are not listed.
    untracked = git(c, {"ls-files", "--others", "--exclude-standard", "-z"});
  } catch (const std::exception&) {
    // Untracked files are left out.
  }
  if (untracked && untracked->first == 0) {
    std::string_view names = untracked->second;
    while (!names.empty() && names.back() == '\0') names.remove_suffix(1);
    std::vector<std::string> paths;
    for (size_t at = 0; at < names.size();) {
      // The last name has no NUL after it, so find gives npos and min turns that into the end. For
      // "a", NUL, "bc" the ends are 1 and 4, and the next start, 5, stops the loop.
      size_t end = std::min(names.find('\0', at), names.size());
      paths.emplace_back(names.substr(at, end - at));
      at = end + 1;
    }
    int tried = 0;
    for (const std::string& path : paths) {
      if (path.empty()) continue;
      // Once a limit is reached or the person has cancelled, the remaining files get a line with
      // their name and no further git call.
      if (tried >= kUntrackedTried || text.size() > kDiffBytes || c.Cancelled()) {
        text += "untracked, not shown: " + path + "\n";
        continue;
      }
      // Counted before the call, so a file that fails uses up a try as well.
      ++tried;
      try {
        // Comparing with /dev/null shows the whole file as added. Git exits with 1 here when the
        // two sides differ, so the exit code is no sign of failure and is not looked at.
        text += git(c, {"diff", "--no-index", "--", "/dev/null", path}).second;
      } catch (const std::exception&) {
        // That file is left out.
      }
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return "No changes.";
  if (text.size() <= kDiffBytes) return text;
  // Cuts at the last newline within the limit so that no diff line is shown in part: with that
  // newline at 59950, 59950 bytes stay. The newline itself goes, as the closing note brings its
  // own. A single overlong line is cut between characters instead.
  size_t cut = std::string_view(text).substr(0, kDiffBytes).rfind('\n');
  if (cut == std::string_view::npos) cut = RuneStart(text, kDiffBytes);
  text.resize(cut);
  return text + "\n… the rest of the diff is not shown.";
}

std::string renderHooks(const Json& result) {
  std::vector<std::string> lines;
  // The loop's range is a member of the returned temporary, which keeps the whole record alive
  // until the loop ends.
  for (const HookEntry& entry : ReadReply<HooksList>(result).Data) {
    for (const HookLine& hook : entry.Hooks) {
      // A full line reads like "- start [main]: run.sh (user), off", with the matcher, the source
      // and "off" present only when they apply.
      std::string line = "- " + hook.Event;
      if (!hook.Matcher.empty()) line += " [" + hook.Matcher + "]";
      line += ": ";
      if (hook.Type == "command") {
        line += hook.Command;
      } else if (hook.Type == "mcpTool") {
        line += hook.Server + "." + hook.Tool;
      } else {
        line += hook.Type;
      }
      if (!hook.Source.empty()) line += " (" + hook.Source + ")";
      if (!hook.Enabled) line += ", off";
      lines.push_back(std::move(line));
    }
    if (entry.Warnings) {
      for (const std::string& w : *entry.Warnings) lines.push_back("Warning: " + w);
    }
    for (const LoadError& error : entry.Errors) {
      lines.push_back("Error: " + error.Path + ": " + error.Message);
    }
  }
  if (lines.empty()) return "No hooks.";
  // The heading goes in last because the test above takes an empty list to mean nothing was found.
  // Warnings or errors alone are enough to bring it.
  lines.insert(lines.begin(), "Hooks:");
  return Lines(lines);
}

std::string renderApps(const Json& result) {
  std::vector<std::string> lines;
  for (const AppLine& app : ReadReply<AppsList>(result).Data) {
    // Being off wins over not being connected, so an app that is both reads just "off".
    std::string state = !app.Enabled ? "off" : app.Accessible ? "on" : "on, not connected";
    std::string line = "- " + app.Name + " (" + state + ")";
    if (!app.Description.empty()) line += ": " + app.Description;
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return "No apps.";
  lines.insert(lines.begin(), "Apps:");
  return Lines(lines);
}

// Names the installed plugins with their marketplace, and counts the others over all marketplaces
// into one closing number.
std::string renderPlugins(const Json& result) {
  std::vector<std::string> lines;
  int64_t available = 0;
  const PluginsList list = ReadReply<PluginsList>(result);
  for (const Marketplace& market : list.Markets) {
    for (const PluginLine& plugin : market.Plugins) {
      if (!plugin.Installed) {
        ++available;
        continue;
      }
      std::string line = "- " + plugin.Name;
      if (!plugin.Version.empty()) line += " " + plugin.Version;
      line += " (" + market.Name;
      if (!plugin.Enabled) line += ", off";
      line += ")";
      lines.push_back(std::move(line));
    }
  }
  // There is no early return here, since the count and the load errors may still follow: none
  // installed and three on offer gives "No plugins installed." and then "3 more available to
  // install."
  if (lines.empty()) {
    lines.push_back("No plugins installed.");
  } else {
    lines.insert(lines.begin(), "Plugins installed:");
  }
  if (available > 0) lines.push_back(fmt::format("{} more available to install.", available));
  for (const LoadError& error : list.Errors) {
    lines.push_back("A marketplace did not load: " + error.Message);
  }
  return Lines(lines);
}

// The match is exact, including case, and takes in skills that are off, without which they could
// not be enabled again.
bool hasSkill(const Json& result, const std::string& name) {
  for (const ListedSkill& skill : listedSkills(result)) {
    if (skill.Name == name) return true;
  }
  return false;
}

std::string renderSkills(const Json& result) {
  std::vector<std::string> lines;
  for (const ListedSkill& s : listedSkills(result)) {
    std::string line = "- " + s.Name;
    if (!s.Enabled) line += " (off)";
    if (!s.Description.empty()) line += ": " + s.Description;
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return "No skills.";
  lines.insert(lines.begin(), "Skills:");
  return Lines(lines);
}

// With no words it lists the skills; with a verb and a name it changes one first and then shows
// the list under a line telling how that went. The listing is read before the change to check the
// name, and again after it to show the new state.
CommandOut AppServerRun::skillsCommand(const base::Context& c, const std::string& rest) {
  std::vector<std::string> f = fields(rest);
  // "enable x" is a change, while "enable" alone or "enable x y" gets the usage line, so a skill's
  // name must be one word here.
  const bool change = f.size() == 2 && (f[0] == "enable" || f[0] == "disable");
  if (!f.empty() && !change) {
    return {"Use /skills, or /skills enable <skill> or /skills disable <skill>.", {}};
  }
  Json params = Json::object();
  params["cwds"] = Json::array({spec.WorkingDir});
  Json listing;
  try {
    listing = answer(c, "skills/list", params);
  } catch (const std::exception& e) {
    return {refused("skills/list", e), {}};
  }
  std::string lead;
  if (change) {
    const std::string& verb = f[0];
    const std::string& name = f[1];
    // Checked before writing, so a mistyped name does not reach the configuration.
    if (!hasSkill(listing, name)) return {"No skill named " + name + " here.", {}};
    Json write = Json::object();
    write["name"] = name;
    write["enabled"] = verb == "enable";
    // Set only after the write returns, which keeps a failed write apart from a failed second
    // listing.
    bool written = false;
    try {
      answer(c, "skills/config/write", write);
      written = true;
    } catch (const std::exception& e) {
      // The listing taken before the change stays the one shown.
      lead = fmt::format("Could not {} {}: {}", verb, name, firstLine(e.what()));
    }
    if (written) {
      lead = verb == "enable" ? "Turned " + name + " on in codex's configuration."
                              : "Turned " + name +
                                    " off in codex's configuration: codex leaves it out "
                                    "everywhere, its own terminal too, until /skills enable " +
                                    name + ".";
      // Handed to work so that this reply does not wait for it. The task holds a bare this, so the
      // run must outlive it.
      work.Start([this](std::stop_token) { listCommands(true); });
      try {
        listing = answer(c, "skills/list", params);
      } catch (const std::exception& e) {
        // The change has been made even though the new listing failed, so the answer says both.
        return {lead + "\n\n" + refused("skills/list", e), {}};
      }
    }
  }
  CommandOut out;
  out.text = lead.empty() ? renderSkills(listing) : lead + "\n\n" + renderSkills(listing);
  // Each offer is the command that reverses the skill's present state, taken from the same listing
  // as the text so the two agree.
  for (const ListedSkill& s : listedSkills(listing)) {
    // A name with white space would split into more than two words when typed back, and get the
    // usage line.
    if (!OneWord(s.Name)) continue;
    out.offers.push_back((s.Enabled ? "/skills disable " : "/skills enable ") + s.Name);
  }
  return out;
}

// The rendering sits inside the try as well, so an exception from it is also worded as a refusal
// of app/list.
CommandOut AppServerRun::apps(const base::Context& c) {
  try {
    Json p = Json::object();
    p["threadId"] = threadID();
    return {renderApps(answer(c, "app/list", p)), {}};
  } catch (const std::exception& e) {
    return {refused("app/list", e), {}};
  }
}

}  // namespace quav::session::harness::codex
