// The adapter value, what it offers, how a run is opened and launched, and where the program
// keeps its files.
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/platform/dir.h"
#include "app/internal/platform/home.h"
#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/workdir/workdir.h"
#include "app/module/session/harness/routines.h"
#include "base/ascii.h"
#include "base/error.h"
#include "base/path.h"
#include "base/quote.h"
#include "plydoc/toml_text.h"

namespace quav::session::harness::codex {
namespace {

namespace s = settings;

// The host's modes, in the order they are offered.
constexpr std::string_view kModes[] = {"plan", "ask", "edits", "auto", "dont_ask", "bypass"};

const std::map<std::string, CodexMode, std::less<>>& Modes() {
  static const std::map<std::string, CodexMode, std::less<>> modes = {
      {"plan", {"never", "read-only", ""}},
      {"ask", {"untrusted", "danger-full-access", "user"}},
      {"bypass", {"never", "danger-full-access", ""}},
  };
  return modes;
}

const std::map<std::string, std::string, std::less<>>& SandboxTypes() {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"read-only", "readOnly"},
      {"workspace-write", "workspaceWrite"},
      {"danger-full-access", "dangerFullAccess"},
  };
  return types;
}

const std::vector<std::string>& OfferedModes() {
  static const std::vector<std::string> modes = [] {
    std::vector<std::string> out;
    for (std::string_view m : kModes) {
      if (codexMode(m)) out.emplace_back(m);
    }
    return out;
  }();
  return modes;
}

std::optional<std::string> Lookup(const StringMap& env, const char* name) {
  auto it = env.find(name);
  if (it != env.end()) return it->second;
  return std::nullopt;
}

// Whether the tree below `dir` (opened) holds a rollout whose name contains `id`; links and
// unreadable folders make the answer uncertain.
bool Holds(platform::Dir& dir, const std::string& id, bool& uncertain, int depth) {
  for (;;) {
    std::vector<platform::Dir::Entry> batch;
    try {
      batch = dir.Next(256);
    } catch (const std::exception&) {
      uncertain = true;
      return false;
    }
    if (batch.empty()) return false;
    for (const platform::Dir::Entry& e : batch) {
      if (e.type != platform::Dir::Type::Folder) {
        std::string lower = base::AsciiLower(e.name);
        if (lower.starts_with("rollout-") && lower.find(id) != std::string::npos) return true;
        if (e.type == platform::Dir::Type::Link) uncertain = true;
        continue;
      }
      // Rollouts sit a few folders down (year, month, day); a tree far deeper than that is not
      // walked to its end, and then the answer is not certain.
      if (depth >= 32) {
        uncertain = true;
        continue;
      }
      try {
        platform::Dir sub = dir.OpenDir(e.name);
        if (Holds(sub, id, uncertain, depth + 1)) return true;
      } catch (const std::exception&) {
        uncertain = true;
      }
    }
  }
}

// The program hands each tool server the variables the server names from the program's own
// environment, so a name has one value for the program and all its servers. A server that needs
// another value than an earlier server, or than the run's own environment gives the program,
// cannot have it: the run is refused, naming the servers and the variable but not the values.
void CheckServerEnv(const RunSpec& spec) {
  const std::string why = ", and codex passes one value per variable";
  const std::vector<ToolServer> servers = Servers(spec.Assist, spec.Mode);
  std::map<std::string, const ToolServer*> first;  // by variable, the first server to set it
  for (const ToolServer& t : servers) {
    for (const auto& [name, value] : t.Env) {
      if (auto own = spec.Env.find(name); own != spec.Env.end() && own->second != value) {
        throw base::Error("codex: tool server " + base::Quote(t.Name) + " sets the variable " +
                          base::Quote(name) +
                          " to another value than the harness environment gives codex" + why);
      }
      auto [it, added] = first.emplace(name, &t);
      if (!added && it->second->Env.at(name) != value) {
        throw base::Error("codex: tool servers " + base::Quote(it->second->Name) + " and " +
                          base::Quote(t.Name) + " set the variable " + base::Quote(name) +
                          " to different values" + why);
      }
    }
  }
}

}  // namespace

const std::shared_ptr<const settings::Module>& Settings() {
  static const std::shared_ptr<const s::Module> module = s::Declare(
      "codex",
      {s::String("trust_check", "", s::Label("Trust check (retired)", "信任检查（已停用）"),
                 s::Help("Retired: each agent says whether it trusts its folder. Read by nothing.",
                         "已停用：每个智能体自己决定是否信任它的文件夹。不再读取。"))});
  return module;
}

const CodexMode* codexMode(std::string_view mode) {
  auto it = Modes().find(mode);
  return it == Modes().end() ? nullptr : &it->second;
}

std::string sandboxType(std::string_view name) {
  auto it = SandboxTypes().find(name);
  return it == SandboxTypes().end() ? std::string() : it->second;
}

std::string sandboxName(std::string_view type) {
  for (const auto& [name, wire] : SandboxTypes()) {
    if (wire == type) return name;
  }
  return {};
}

const std::vector<std::string>& codexEfforts() {
  static const std::vector<std::string> efforts = {"low",   "medium", "high",
                                                   "xhigh", "max",    "ultra"};
  return efforts;
}

harness::Features Adapter::Features() {
  harness::Features f;
  f.Messages = true;
  f.HeldRequests = true;
  f.Resume = true;
  f.Fork = true;
  f.Efforts = codexEfforts();
  f.Model = true;
  f.Modes = OfferedModes();
  f.Interrupt = true;
  f.Compact = true;
  f.Goals = true;
  f.Commands = true;
  f.MemoryTaken = true;
  return f;
}

std::shared_ptr<Run> Adapter::Open(const base::Context&, const RunSpec& in) {
  if (!in.Channel) throw base::Error(ErrNeedsChannel);
  RunSpec spec = StartSpec(in, kept);
  workdir::Check(spec.WorkingDir);
  CheckServerEnv(spec);
  auto run = std::make_shared<AppServerRun>(std::move(spec), Now, Start);
  run->begin(true);
  return run;
}

std::vector<std::string> AppServerRun::Args() {
  std::vector<std::string> args = {"app-server"};
  auto set = [&](std::string kv) {
    args.emplace_back("-c");
    args.push_back(std::move(kv));
  };
  if (!spec.Effort.empty()) set("model_reasoning_effort=" + base::Quote(spec.Effort));
  if (!spec.Model.empty()) set("model=" + base::Quote(spec.Model));
  if (spec.Profile) {
    // JSONValues is ordered by key, which is the byte order the keys go out in.
    for (const auto& [key, raw] : spec.Profile->Config) {
      std::optional<Json> v = Parse(raw);
      if (!v) continue;
      if (std::optional<std::string> toml = tomlValue(*v)) set(key + "=" + *toml);
    }
  }
  std::vector<ToolServer> servers = Servers(spec.Assist, spec.Mode);
  for (size_t i = 0; i < servers.size(); ++i) {
    const ToolServer& t = servers[i];
    const std::string p = "mcp_servers." + t.Name;
    set(p + ".command=" + plydoc::tomlString(t.Command.front()));
    std::string list = "[";
    for (size_t a = 1; a < t.Command.size(); ++a) {
      if (a > 1) list += ",";
      list += plydoc::tomlString(t.Command[a]);
    }
    set(p + ".args=" + list + "]");
    // The values (keys among them) reach the program through its environment (Env): the command
    // line is readable by anyone on the machine, so it names the variables only.
    if (!t.Env.empty()) {
      std::string names = "[";
      bool first = true;
      for (const auto& [name, value] : t.Env) {
        if (!first) names += ", ";
        first = false;
        names += plydoc::tomlString(name);
      }
      set(p + ".env_vars=" + names + "]");
    }
    if (i == 0 && spec.Assist && t.Name == spec.Assist->Tools.Name) {
      for (const std::string& tool : spec.Assist->Allow) {
        set(p + ".tools." + tool + ".approval_mode=\"approve\"");
      }
    }
  }
  return args;
}

StringMap AppServerRun::Env() {
  // The tool servers' variables, which the program hands on to the servers that name them. Open
  // refused a run whose servers disagree on a value, so each name has one.
  StringMap env;
  for (const ToolServer& t : Servers(spec.Assist, spec.Mode)) {
    for (const auto& [name, value] : t.Env) env.emplace(name, value);
  }
  return env;
}

std::vector<std::string> AppServerRun::Unset() { return {}; }

std::string codexHome(const StringMap& env) {
  std::optional<std::string> home = Lookup(env, "CODEX_HOME");
  if (!home) {
    if (const char* v = std::getenv("CODEX_HOME")) home = v;
  }
  if (home && !home->empty()) return *home;
  // The user's folder as the program started with that environment finds it: USERPROFILE,
  // or on this system HOME, when the map names one, else this process's own home.
  std::optional<std::string> user = Lookup(env, "USERPROFILE");
  if (!user) user = Lookup(env, "HOME");
  if (user && user->empty()) throw base::Error("codex: home directory is not set");
  std::string folder = user ? *user : platform::HomeDir();
  return base::JoinPath(folder, ".codex");
}

bool kept(const StringMap& env, const std::string& dir, const std::string& id) {
  std::string home;
  try {
    home = codexHome(env);
  } catch (const std::exception&) {
    return true;
  }
  if (!base::IsAbsPath(home) && !dir.empty()) home = base::JoinPath(dir, home);
  const std::string lower = base::AsciiLower(id);
  bool uncertain = false;
  for (const char* sub : {"sessions", "archived_sessions"}) {
    const std::string path = base::JoinPath(home, sub);
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
      if (errno != ENOENT) uncertain = true;
      continue;
    }
    platform::Dir top;
    try {
      top = platform::Dir::Open(resolved);
    } catch (const std::exception& e) {
      if (!base::IsErrno(e, ENOENT)) uncertain = true;
      continue;
    }
    if (Holds(top, lower, uncertain, 0)) return true;
  }
  return uncertain;
}

bool says(const std::exception& e, std::string_view phrase) {
  return base::AsciiLower(e.what()).find(phrase) != std::string::npos;
}

bool bareKey(std::string_view key) { return plydoc::tomlBareKey(key); }

std::optional<std::string> tomlValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return plydoc::tomlString(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return plydoc::tomlFloat(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const Json& item : v) {
        std::optional<std::string> t = tomlValue(item);
        if (!t) return std::nullopt;
        if (!first) out += ", ";
        first = false;
        out += *t;
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // members in byte order
        std::optional<std::string> t = tomlValue(it.value());
        if (!t) return std::nullopt;
        if (!first) out += ", ";
        first = false;
        plydoc::appendTOMLKey(out, it.key());
        out += " = ";
        out += *t;
      }
      return out + "}";
    }
    default:
      return std::nullopt;
  }
}

}  // namespace quav::session::harness::codex
