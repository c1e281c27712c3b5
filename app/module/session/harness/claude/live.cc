// Live settings of a running program, its tool servers, and the title of an untitled session.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/records.h"
#include "app/module/session/harness/claude/render.h"
#include "app/module/session/harness/claude/run.h"
#include "base/error.h"
#include "base/record_json.h"
#include "base/utf8.h"

namespace quav::session::harness::claude {
namespace {

using nlohmann::json;

// A generate_session_title response.
struct TitleLine {
  std::string Title;
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"title", &TitleLine::Title, base::record_json::kLenient}};
};

constexpr base::Duration kServersWait = 30 * base::kSecond;
constexpr base::Duration kTitleWait = 120 * base::kSecond;
constexpr size_t kErrorShown = 300;

// Completes the refusal in Tune: levels low and high give "only low, high", and an empty list
// gives "no effort level".
std::string levelsText(const std::vector<std::string>& levels) {
  if (levels.empty()) return "no effort level";
  std::string out = "only ";
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) out += ", ";
    out += levels[i];
  }
  return out;
}

}  // namespace

// Empty when the run has no assist, so callers test for that before they compare names.
std::string ClaudeRun::ownServer() const {
  return spec.Assist ? spec.Assist->Tools.Name : std::string();
}

// Applies mode, model and effort in that order, then reads back what holds and emits it as one
// observation. The calls to the program run without mu; tuning keeps a second Tune out meanwhile.
void ClaudeRun::Tune(const base::Context& c, const harness::Settings& s) {
  const bool modeOnly = !s.Mode.empty() && s.Model.empty() && s.Effort.empty();
  {
    std::lock_guard lock(mu);
    if (endedLocked() || !ready) throw base::Error(ErrNotAtPrompt);
    if (!s.Effort.empty()) {
      const std::string& m = s.Model.empty() ? model : s.Model;
      auto known = levels.find(m);
      // The effort is checked against the model being switched to, or the current one if none is
      // asked for. A model without known levels passes, and the program itself decides.
      if (known != levels.end() &&
          std::find(known->second.begin(), known->second.end(), s.Effort) == known->second.end()) {
        throw Refusal("apply_flag_settings", "unsupported_effort",
                      fmt::format("{} takes {}, not {}", m, levelsText(known->second), s.Effort));
      }
    }
    // A change of mode alone is allowed in the middle of a turn; a model or effort has to wait
    // until no turn is running or pending.
    if (tuning || (!modeOnly && (!turn.empty() || pending))) throw base::Error(ErrNotAtPrompt);
    tuning = true;
  }
  struct Untune {
    ClaudeRun* run;
    ~Untune() {
      // This takes mu itself, so no lock may still be held when untune goes. The guards below are
      // declared after it and so are released first.
      std::lock_guard lock(run->mu);
      run->tuning = false;
    }
  } untune{this};

  if (!s.Mode.empty()) {
    const std::string id = PermissionMode(s.Mode);
    try {
      call(c, "set_permission_mode", requestFields(json{{"mode", id}}));
    } catch (const std::exception& e) {
      const Refusal* r = base::As<Refusal>(e);
      if (r && r->Code == "bypass_not_launched") {
        throw base::Error(ErrModeAtStart, std::string(ErrModeAtStart.text) + ": " + r->Message,
                          std::current_exception());
      }
      throw;
    }
    std::lock_guard lock(mu);
    // The program is asked for "manual", but the run keeps and reports that mode as "default".
    mode = id == "manual" ? "default" : id;
    if (modeOnly) {
      Observation o;
      o.Kind = KindSettings;
      o.Mode = mode;
      emitLocked(std::move(o));
      return;
    }
  }

  if (!s.Model.empty()) call(c, "set_model", requestFields(json{{"model", s.Model}}));

  std::exception_ptr effortFailed;
  if (!s.Effort.empty()) {
    try {
      call(c, "apply_flag_settings",
           requestFields(json{{"settings", {{"effortLevel", s.Effort}}}}));
    } catch (const std::exception&) {
      if (s.Model.empty()) throw;
      // With a model in the same request, the model has already changed by now, so the failure
      // waits until that change has been emitted and is thrown at the end.
      effortFailed = std::current_exception();
    }
  }

  std::string applied = s.Model;
  std::string effort = effortFailed ? std::string() : s.Effort;
  try {
    // If settings throws, nothing is assigned and both keep the values set above, with the effort
    // empty if it was refused.
    std::tie(applied, effort) = settings(c);
  } catch (const std::exception&) {
    // What was asked for stands in for what could not be read back.
  }

  {
    std::lock_guard lock(mu);
    if (!applied.empty()) model = applied;
    Observation o;
    o.Kind = KindSettings;
    o.Model = applied;
    o.Effort = effort;
    if (!s.Mode.empty()) o.Mode = mode;
    emitLocked(std::move(o));
  }
  if (effortFailed) std::rethrow_exception(effortFailed);
}

std::vector<MCPServer> ClaudeRun::MCPServers(const base::Context& c) {
  std::vector<McpServer> listed = decodeServers(call(c.WithTimeout(kServersWait), "mcp_status"));
  const std::string own = ownServer();
  std::vector<MCPServer> out;
  for (McpServer& e : listed) {
    // The control requests address a server by its name, so one without a name couldn't be acted
    // on.
    if (e.Name.empty()) continue;
    MCPServer s;
    s.Name = std::move(e.Name);
    s.Status = std::move(e.Status);
    s.Tools = static_cast<int>(e.Tools);
    s.Error = clipRunes(e.Error, kErrorShown);
    // The run's own server gets no actions, in line with ControlMCPServer, which refuses it.
    s.Own = !own.empty() && s.Name == own;
    if (!s.Own) {
      if (s.Status == "disabled") {
        s.Actions = {"enable"};
      } else if (s.Status == "needs-auth") {
        s.Actions = {"disable"};
      } else {
        s.Actions = {"reconnect", "disable"};
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

void ClaudeRun::ControlMCPServer(const base::Context& c, const std::string& server,
                                 const MCPAction& action) {
  const std::string own = ownServer();
  if (!own.empty() && server == own) throw base::Error(ErrCannot);
  const base::Context dc = c.WithTimeout(kServersWait);
  if (action == "enable" || action == "disable") {
    // One request serves both actions: enabled is true for "enable" and false for "disable".
    call(dc, "mcp_toggle",
         requestFields(json{{"serverName", server}, {"enabled", action == "enable"}}));
  } else if (action == "reconnect") {
    call(dc, "mcp_reconnect", requestFields(json{{"serverName", server}}));
  } else {
    throw base::Error(ErrCannot);
  }
}

void ClaudeRun::nameLocked(const std::string& words) {
  if (!spec.Untitled || named || words.empty()) return;
  // Set before the work starts and not taken back on failure, so a title is asked for once per
  // run. The words are copied into the task because it outlives this call.
  named = true;
  work.Start([this, words](std::stop_token) { name(words); });
}

void ClaudeRun::name(const std::string& words) {
  try {
    std::string raw = call(ctx.WithTimeout(kTitleWait), "generate_session_title",
                           requestFields(json{{"description", words}, {"persist", true}}));
    // A response that doesn't read gives an empty title, which ends here without an observation.
    std::string title(
        base::TrimUnicodeSpace(ReadObject<TitleLine>(responseOf(raw)).value_or(TitleLine{}).Title));
    if (title.empty()) return;
    std::lock_guard lock(mu);
    // The run may have ended during the wait for the title, so this is checked again under the
    // lock before emitting.
    if (endedLocked()) return;
    Observation o;
    o.Kind = KindTitle;
    o.Text = std::move(title);
    emitLocked(std::move(o));
  } catch (const std::exception&) {
    // A title is a nicety: a failure to get one is not reported.
  }
}

}  // namespace quav::session::harness::claude
