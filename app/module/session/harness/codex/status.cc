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
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "base/error.h"
#include "base/utf8.h"

namespace quav::session::harness::codex {
namespace {

// The tree of a repository without commits, to diff against.
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
constexpr size_t kDiffBytes = 60000;
constexpr int kUntrackedTried = 20;
constexpr base::Duration kGitLimit = 5 * base::kSecond;

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The objects of a list member; those that are not objects left out.
std::vector<const Json*> Objects(const Json& v, std::string_view name) {
  std::vector<const Json*> out;
  if (const Json* list = List(v, name)) {
    for (const Json& e : *list) {
      if (e.is_object()) out.push_back(&e);
    }
  }
  return out;
}

// "2026-03-01 14:05 CET" in the host's time zone; none when the moment cannot be placed.
std::optional<std::string> LocalMoment(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::tzset();
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  char zone[64];
  if (std::strftime(zone, sizeof zone, "%Z", &tm) == 0) zone[0] = '\0';
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, zone);
}

std::string LimitLine(const Json& w) {
  std::string s = "- ";
  if (std::optional<int64_t> mins = OptInt(w, "windowDurationMins"))
    s += window(*mins) + " window: ";
  s += std::to_string(Int(w, "usedPercent")) + "% used";
  if (std::optional<int64_t> at = OptInt(w, "resetsAt")) {
    if (std::optional<std::string> when = LocalMoment(*at)) s += ", resets " + *when;
  }
  return s;
}

// A cut that does not split a character: back to the start of the one that `at` falls in.
size_t RuneStart(std::string_view s, size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

// Non-empty and without white space: a name that can be typed after a command word.
bool OneWord(const std::string& s) {
  std::vector<std::string> f = fields(s);
  return f.size() == 1 && f[0].size() == s.size();
}

}  // namespace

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
    std::lock_guard lock(mu);
    policy = approval;
    box = sandbox;
    count = tokens;
  }
  const Json* t = Object(read, "thread");
  const Json none = Json::object();
  const Json& th = t ? *t : none;
  std::vector<std::string> lines = {"Session:"};
  auto labelled = [&lines](std::string_view label, const std::string& value) {
    if (!value.empty()) lines.push_back(fmt::format("- {}: {}", label, value));
  };
  labelled("Version", Text(th, "cliVersion"));
  std::string model = Text(th, "model");
  std::string effort = Text(th, "reasoningEffort");
  if (!model.empty() && !effort.empty()) model += " (" + effort + " effort)";
  labelled("Model", model);
  labelled("Approval", policy);
  labelled("Sandbox", box);
  labelled("Directory", Text(th, "cwd"));
  if (count > 0) labelled("Context", std::to_string(count) + " tokens");

  lines.push_back("");
  lines.push_back("Account:");
  try {
    lines.push_back("- " + renderAccount(answer(c, "account/read", Json::object())));
  } catch (const std::exception& e) {
    lines.push_back("- " + refused("account/read", e));
  }
  try {
    std::string limits = renderLimits(answer(c, "account/rateLimits/read", nullptr));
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

std::string renderAccount(const Json& result) {
  const Json* account = Object(result, "account");
  if (!account) {
    return Flag(result, "requiresOpenaiAuth") ? "not signed in" : "none needed by its provider";
  }
  std::string type = Text(*account, "type");
  if (type == "apiKey") return "an API key";
  std::string email = Text(*account, "email");
  if (email.empty()) return type;
  std::string plan = Text(*account, "planType");
  return plan.empty() ? email : email + " (" + plan + ")";
}

std::string renderLimits(const Json& result) {
  const Json* limits = Object(result, "rateLimits");
  if (!limits) return "";
  std::vector<std::string> lines;
  for (std::string_view name : {"primary", "secondary"}) {
    if (const Json* w = Object(*limits, name)) lines.push_back(LimitLine(*w));
  }
  return Lines(lines);
}

std::string window(int64_t minutes) {
  if (minutes >= 1440 && minutes % 1440 == 0) return std::to_string(minutes / 1440) + "d";
  if (minutes >= 60 && minutes % 60 == 0) return std::to_string(minutes / 60) + "h";
  return std::to_string(minutes) + "m";
}

std::pair<int64_t, std::string> AppServerRun::git(const base::Context& c,
                                                  const std::vector<std::string>& args) {
  Json command = Json::array({"git", "--no-optional-locks"});
  for (const std::string& a : args) command.push_back(a);
  Json p = Json::object();
  p["command"] = std::move(command);
  p["cwd"] = spec.WorkingDir;
  p["timeoutMs"] = 5000;
  p["outputBytesCap"] = 60001;
  p["sandboxPolicy"] = Json::object({{"type", "readOnly"}});
  Json r = answer(c.WithTimeout(kGitLimit), "command/exec", p);
  if (!r.is_object() && !r.is_null()) throw base::Error("the result is not an object");
  return {Int(r, "exitCode"), Text(r, "stdout")};
}

std::string AppServerRun::diff(const base::Context& c) {
  try {
    auto [code, out] = git(c, {"rev-parse", "--is-inside-work-tree"});
    if (code != 0 || base::TrimUnicodeSpace(out) != "true") return "Not inside a git repository.";
  } catch (const std::exception& e) {
    return refused("command/exec", e);
  }
  std::string against(kEmptyTree);
  try {
    if (git(c, {"rev-parse", "--verify", "-q", "HEAD"}).first == 0) against = "HEAD";
  } catch (const std::exception&) {
    // Taken as a repository without commits.
  }
  std::string text;
  try {
    text = git(c, {"diff", against, "--"}).second;
  } catch (const std::exception& e) {
    return refused("command/exec", e);
  }
  std::optional<std::pair<int64_t, std::string>> untracked;
  try {
    untracked = git(c, {"ls-files", "--others", "--exclude-standard", "-z"});
  } catch (const std::exception&) {
    // Untracked files are left out.
  }
  if (untracked && untracked->first == 0) {
    std::string_view names = untracked->second;
    while (!names.empty() && names.back() == '\0') names.remove_suffix(1);
    std::vector<std::string> paths;
    for (size_t at = 0; at < names.size();) {
      size_t end = std::min(names.find('\0', at), names.size());
      paths.emplace_back(names.substr(at, end - at));
      at = end + 1;
    }
    int tried = 0;
    for (const std::string& path : paths) {
      if (path.empty()) continue;
      if (tried >= kUntrackedTried || text.size() > kDiffBytes || c.Cancelled()) {
        text += "untracked, not shown: " + path + "\n";
        continue;
      }
      ++tried;
      try {
        text += git(c, {"diff", "--no-index", "--", "/dev/null", path}).second;
      } catch (const std::exception&) {
        // That file is left out.
      }
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return "No changes.";
  if (text.size() <= kDiffBytes) return text;
  size_t cut = std::string_view(text).substr(0, kDiffBytes).rfind('\n');
  if (cut == std::string_view::npos) cut = RuneStart(text, kDiffBytes);
  text.resize(cut);
  return text + "\n… the rest of the diff is not shown.";
}

std::string renderHooks(const Json& result) {
  std::vector<std::string> lines;
  for (const Json* entry : Objects(result, "data")) {
    for (const Json* hook : Objects(*entry, "hooks")) {
      std::string line = "- " + Text(*hook, "eventName");
      std::string matcher = Text(*hook, "matcher");
      if (!matcher.empty()) line += " [" + matcher + "]";
      std::string type = Text(*hook, "handlerType");
      line += ": ";
      if (type == "command") {
        line += Text(*hook, "command");
      } else if (type == "mcpTool") {
        line += Text(*hook, "server") + "." + Text(*hook, "tool");
      } else {
        line += type;
      }
      std::string source = Text(*hook, "source");
      if (!source.empty()) line += " (" + source + ")";
      if (!Flag(*hook, "enabled")) line += ", off";
      lines.push_back(std::move(line));
    }
    if (const Json* warnings = List(*entry, "warnings")) {
      for (const Json& w : *warnings) lines.push_back("Warning: " + AsText(w));
    }
    for (const Json* error : Objects(*entry, "errors")) {
      lines.push_back("Error: " + Text(*error, "path") + ": " + Text(*error, "message"));
    }
  }
  if (lines.empty()) return "No hooks.";
  lines.insert(lines.begin(), "Hooks:");
  return Lines(lines);
}

std::string renderApps(const Json& result) {
  std::vector<std::string> lines;
  for (const Json* app : Objects(result, "data")) {
    std::string state = !Flag(*app, "isEnabled")     ? "off"
                        : Flag(*app, "isAccessible") ? "on"
                                                     : "on, not connected";
    std::string line = "- " + Text(*app, "name") + " (" + state + ")";
    std::string description = Text(*app, "description");
    if (!description.empty()) line += ": " + description;
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return "No apps.";
  lines.insert(lines.begin(), "Apps:");
  return Lines(lines);
}

std::string renderPlugins(const Json& result) {
  std::vector<std::string> lines;
  int64_t available = 0;
  for (const Json* market : Objects(result, "marketplaces")) {
    for (const Json* plugin : Objects(*market, "plugins")) {
      if (!Flag(*plugin, "installed")) {
        ++available;
        continue;
      }
      std::string line = "- " + Text(*plugin, "name");
      std::string version = Text(*plugin, "version");
      if (!version.empty()) line += " " + version;
      line += " (" + Text(*market, "name");
      if (!Flag(*plugin, "enabled")) line += ", off";
      line += ")";
      lines.push_back(std::move(line));
    }
  }
  if (lines.empty()) {
    lines.push_back("No plugins installed.");
  } else {
    lines.insert(lines.begin(), "Plugins installed:");
  }
  if (available > 0) lines.push_back(fmt::format("{} more available to install.", available));
  for (const Json* error : Objects(result, "marketplaceLoadErrors")) {
    lines.push_back("A marketplace did not load: " + Text(*error, "message"));
  }
  return Lines(lines);
}

bool hasSkill(const Json& result, const std::string& name) {
  for (const Json* skill : listedSkills(result)) {
    if (Text(*skill, "name") == name) return true;
  }
  return false;
}

std::string renderSkills(const Json& result) {
  std::vector<std::string> lines;
  for (const Json* skill : listedSkills(result)) {
    std::string line = "- " + Text(*skill, "name");
    if (!Flag(*skill, "enabled")) line += " (off)";
    std::string description = skillDescription(*skill);
    if (!description.empty()) line += ": " + description;
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return "No skills.";
  lines.insert(lines.begin(), "Skills:");
  return Lines(lines);
}

CommandOut AppServerRun::skillsCommand(const base::Context& c, const std::string& rest) {
  std::vector<std::string> f = fields(rest);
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
    if (!hasSkill(listing, name)) return {"No skill named " + name + " here.", {}};
    Json write = Json::object();
    write["name"] = name;
    write["enabled"] = verb == "enable";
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
      work.Start([this](std::stop_token) { listCommands(true); });
      try {
        listing = answer(c, "skills/list", params);
      } catch (const std::exception& e) {
        return {lead + "\n\n" + refused("skills/list", e), {}};
      }
    }
  }
  CommandOut out;
  out.text = lead.empty() ? renderSkills(listing) : lead + "\n\n" + renderSkills(listing);
  for (const Json* skill : listedSkills(listing)) {
    std::string name = Text(*skill, "name");
    if (!OneWord(name)) continue;
    out.offers.push_back((Flag(*skill, "enabled") ? "/skills disable " : "/skills enable ") + name);
  }
  return out;
}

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
