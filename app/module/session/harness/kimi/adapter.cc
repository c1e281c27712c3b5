// The adapter value, what it offers, how a run is opened and launched, and the package's fixed
// tables.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/internal/workdir/workdir.h"
#include "app/module/session/harness/kimi/run.h"
#include "app/module/session/harness/kimi/wire.h"
#include "base/error.h"

namespace quav::session::harness::kimi {
namespace {

// The transparent comparator lets a string_view be looked up without building a string. The table
// is built once and never changed, so pointers to its entries stay good for the rest of the
// program.
const std::map<std::string, KimiMode, std::less<>>& Modes() {
  // The host's auto is Kimi's "yolo" and bypass its "auto": the labels go with Kimi's ids.
  static const std::map<std::string, KimiMode, std::less<>> modes = {
      {"plan", {"plan", "Plan"}},
      {"ask", {"default", "Always Ask"}},
      {"auto", {"yolo", "Ask When Needed"}},
      {"bypass", {"auto", "Never Ask"}},
  };
  return modes;
}

// Zero and negative durations both count as not set: a Compact of minus one second yields the
// default wait.
base::Duration Or(base::Duration d, base::Duration fallback) {
  return d > base::Duration::zero() ? d : fallback;
}

}  // namespace

// The key is the host's mode, so "auto" finds the entry whose id is "yolo". A mode outside the
// table gives null, which Open turns into an error.
const KimiMode* kimiMode(std::string_view hostMode) {
  auto it = Modes().find(hostMode);
  return it == Modes().end() ? nullptr : &it->second;
}

// Searches by Kimi's id instead of the host's key, so "auto" here gives "Never Ask", the label of
// the host's bypass. An id not in the table gives an empty label.
std::string modeLabel(std::string_view kimiID) {
  for (const auto& [host, m] : Modes()) {
    if (m.id == kimiID) return m.name;
  }
  return {};
}

bool localCommand(std::string_view name) {
  for (std::string_view c : {"compact", "status", "usage", "mcp", "tasks", "help"}) {
    if (name == c) return true;
  }
  return false;
}

bool quietTool(std::string_view name) {
  return name == "Agent" || name == "AskUserQuestion" || name == "ExitPlanMode";
}

const std::vector<std::string>& efforts() {
  static const std::vector<std::string> e = {"off", "low", "medium", "high", "on"};
  return e;
}

Json mcpServers(const RunSpec& spec) {
  Json list = Json::array();
  for (const ToolServer& t : Servers(spec.Assist, spec.Mode)) {
    if (t.Command.empty()) continue;  // the contract gives none such; it could not be listed
    // The first word of the command is the program and the rest are its arguments. The skip above
    // keeps begin() + 1 and front() valid.
    std::vector<std::string> args(t.Command.begin() + 1, t.Command.end());
    list.push_back(acpclient::ToolServerEntry(t.Name, t.Command.front(), args, t.Env));
  }
  return list;
}

harness::Features Adapter::Features() {
  harness::Features f;
  f.Messages = true;
  f.HeldRequests = true;
  f.Resume = true;
  f.Fork = true;
  f.Efforts = efforts();
  f.Model = true;
  f.Models = {"kimi-code/kimi-for-coding"};
  f.Modes = {"plan", "ask", "auto", "bypass"};
  f.Interrupt = true;
  f.Compact = true;
  f.CompactInstructions = true;
  f.LiveSettings = true;
  f.LiveMode = true;
  f.Goals = false;
  f.Commands = true;
  f.ModeKept = false;
  f.MemoryTaken = true;
  return f;
}

std::shared_ptr<Run> Adapter::Open(const base::Context&, const RunSpec& spec) {
  // The checks run in a fixed order, channel, folder, then mode, and the first failure is the one
  // reported. No run is made or started until they have all passed.
  if (!spec.Channel) throw base::Error(ErrNeedsChannel);
  workdir::Check(spec.WorkingDir);
  // An empty mode passes unchecked; only a named mode must be in the table.
  if (!spec.Mode.empty() && kimiMode(spec.Mode) == nullptr) {
    throw base::Error("kimi: no mode of Kimi's is given for " + spec.Mode);
  }
  Config c;
  c.wait = Or(Start, acpclient::kDefaultWait);
  c.compactWait = Or(Compact, kDefaultCompact);
  c.poll = Or(Poll, kDefaultPoll);
  c.logWait = Or(LogWait, kDefaultLogWait);
  c.home = kimiHome(Home, spec);
  c.clock = Now;
  auto run = std::make_shared<Krun>(spec, c);
  run->start();
  return run;
}

std::vector<std::string> Krun::Args() { return {"acp"}; }

StringMap Krun::Env() {
  StringMap env = {{"KIMI_DISABLE_CRON", "1"}};
  // For a folder that is not trusted the variable is left out altogether, not set to "0".
  if (spec.Trusted) env["KIMI_CODE_TRUST_WORKSPACE"] = "1";
  return env;
}

std::vector<std::string> Krun::Unset() { return {}; }

}  // namespace quav::session::harness::kimi
