#include "app/daemon/harness_connect.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/internal/platform/process.h"
#include "app/module/session/harness_table.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "server/api/model/host.h"

namespace quav::daemon {

std::vector<mcpconnect::Program> connectPrograms(const session::HarnessTable& table) {
  std::vector<mcpconnect::Program> programs;
  for (const auto& [name, h] : table) {  // a map: in the order of the names
    if (h.Command.empty() || !mcpconnect::Joined(h.Adapter, h.Command[0])) continue;
    programs.push_back(mcpconnect::Program{name, h.Adapter, h.Command[0], h.Env});
  }
  return mcpconnect::Distinct(programs);
}

HarnessConnect::HarnessConnect(mcpconnect::Manager m, std::function<std::string()> mode,
                               std::function<std::vector<mcpconnect::Program>()> programs,
                               base::TimeSource* now, base::Duration pass_limit)
    : m_(std::move(m)),
      mode_(std::move(mode)),
      programs_(std::move(programs)),
      now_(now),
      pass_limit_(pass_limit) {}

void HarnessConnect::pass(bool change, bool on, bool raise) {
  base::TimeSource& clock = now_ != nullptr ? *now_ : base::RealTime();
  base::Context ctx = base::Context().On(clock).WithTimeout(pass_limit_);
  mcpconnect::Pass got;
  try {
    std::vector<mcpconnect::Program> programs = programs_();
    got = change ? m_.Apply(ctx, programs, on) : m_.Status(ctx, programs);
  } catch (const std::exception&) {
    // The manager answers its failures; this is the programs' list or a spawn layer that threw.
    got.Error = std::current_exception();
  }
  {
    std::lock_guard lock(mu_);
    last_ = got.Statuses;
    problem_ = got.Error ? base::TextOf(got.Error) : "";
  }
  if (raise && got.Error) std::rethrow_exception(got.Error);
}

void HarnessConnect::apply(std::string_view mode) {
  std::lock_guard hold(applying_);
  pass(true, mode != "off", true);
}

void HarnessConnect::reconcile() {
  std::lock_guard hold(applying_);
  // Read under the lock: a hook that ran just before is not undone by a mode read before it.
  const bool off = mode_() == "off";
  pass(!off, true, false);
}

void HarnessConnect::refresh() {
  std::lock_guard hold(applying_);
  pass(false, false, false);
}

api::HostConnect HarnessConnect::status() const {
  api::HostConnect out;
  out.Mode = mode_();
  std::vector<mcpconnect::Status> last;
  std::string problem;
  {
    std::lock_guard lock(mu_);
    last = last_;
    problem = problem_;
  }
  std::vector<std::shared_ptr<api::HarnessConnection>> harnesses;
  for (const mcpconnect::Status& s : last) {
    auto h = std::make_shared<api::HarnessConnection>();
    h->Name = s.Name;
    h->Adapter = s.Adapter;
    h->State = s.State;
    if (!s.Detail.empty()) h->Detail = s.Detail;
    harnesses.push_back(std::move(h));
  }
  out.Harnesses = std::move(harnesses);  // an empty list, not an absent one
  if (!problem.empty()) out.Problem = problem;
  return out;
}

std::shared_ptr<HarnessConnect> NewHarnessConnect(std::shared_ptr<conf::Config> cfg,
                                                  const std::string& path) {
  if (cfg == nullptr || path.empty()) return nullptr;
  std::string home = cfg->Fact("home");
  if (home.empty()) return nullptr;
  mcpconnect::Manager m;
  m.Exe = path;
  m.Home = std::move(home);
  m.Env = platform::Environ();
  // The table is the one this host started with; an edit of it takes effect at the next start.
  std::vector<mcpconnect::Program> programs =
      connectPrograms(session::ResolvedHarnesses(cfg->Resolved()));
  conf::LiveReader mode = cfg->Live(*conf::Harness(), "connect");
  return std::make_shared<HarnessConnect>(
      std::move(m), [mode] { return mode().Text(); }, [programs] { return programs; });
}

}  // namespace quav::daemon
