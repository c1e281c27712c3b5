// Plugin supervision: one task per plugin with a program, which runs it while the host is signed
// in (and, for a plugin bound to the secretary, on the secretary's device), gives every run a new
// token, logs its output, restarts it after a failure with a doubling wait and stops trying after
// too many failures within ten minutes.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/module/plugin/service/internal.h"
#include "app/module/plugin/service/service.h"
#include "app/port/secretary.h"
#include "app/port/server.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/first_signal.h"
#include "base/random.h"
#include "server/api/model/plugin.h"

namespace quav::plugin::service {

namespace {

// Serves twice in supervise: failures this old no longer count, and a run that lasted this long
// resets the restart wait.
constexpr base::Duration kWindow = 10 * base::kMinute;
constexpr base::Duration kBackoffMax = 60 * base::kSecond;
// Upper bound on each wait for a signal, so blocked() is asked again even when no port is set and
// nothing can notify.
constexpr base::Duration kRecheck = 30 * base::kSecond;
constexpr base::Duration kStopWait = 10 * base::kSecond;
constexpr size_t kLineMax = 512;

using SignalPtr = std::shared_ptr<const base::Signal>;

}  // namespace

// Returns silently when the service is not running, the row is missing, disabled or unreadable, or
// the manifest names no command. A manifest that cannot be read still gets a runner.
void Service::start(const std::string& name) {
  if (!started_ || closed_ || opt_.Off || !opt_.Start) return;
  std::optional<Row> row;
  try {
    row = rowOf(name);
  } catch (const std::exception&) {
    return;
  }
  if (!row || !row->enabled) return;
  // What keeps the plugin waiting, as the supervisor will find it: a read right after the start
  // (an install's answer) tells it, not a state of no reason.
  std::string waits;
  try {
    const api::PluginManifest m = ReadManifest(folder(name), opt_.HostOwn);
    if (!m.Command) return;
    waits = blocked(m, false);
  } catch (const std::exception&) {
    // The supervisor reports the manifest it cannot read.
  }
  std::shared_ptr<Runner> r;
  {
    std::lock_guard lock(mu_);
    // A runner stays in run_ after its supervisor has given up, so a failed plugin starts again
    // only once stop() has taken it out.
    if (run_.contains(name)) return;
    r = std::make_shared<Runner>(name, row->granted, opt_.HostOwn);
    if (!waits.empty()) {
      r->state = api::PluginState::WAITING;
      r->reason = waits;
    }
    run_[name] = r;
  }
  // The lambda holds its own reference to the runner, and gone is notified on each normal return
  // of supervise, whether stopped or given up.
  r->task = std::jthread([this, r](std::stop_token stopped) {
    supervise(r, stopped);
    r->gone.Notify();
  });
}

void Service::stop(const std::string& name) {
  std::shared_ptr<Runner> r;
  {
    std::lock_guard lock(mu_);
    auto it = run_.find(name);
    if (it == run_.end()) return;
    r = it->second;
    run_.erase(it);
  }
  // Joined without mu_: the supervisor takes that mutex in runOnce and forget, so holding it here
  // would deadlock. The join can last about kStopWait when the program is slow to exit.
  r->task.request_stop();
  if (r->task.joinable()) r->task.join();
}

void Service::Start() {
  std::lock_guard lock(lifecycle_);
  started_ = true;
  std::vector<Row> all;
  try {
    all = rows("");
  } catch (const std::exception&) {
    all.clear();
  }
  for (const Row& row : all) start(row.name);
  bump();
}

void Service::Close() {
  std::lock_guard lock(lifecycle_);
  // Set before the stops, so that a later start() returns at its first check.
  closed_ = true;
  std::vector<std::string> names;
  {
    std::lock_guard l(mu_);
    // The names are copied because stop() locks mu_ itself and erases from run_.
    for (const auto& [name, r] : run_) names.push_back(name);
  }
  for (const std::string& name : names) stop(name);
}

// Answers why the plugin may not run now, or an empty string when it may. With running set, an
// unknown secretary device does not count, so a running program is not ended over missing
// knowledge.
std::string Service::blocked(const api::PluginManifest& m, bool running) {
  if (account().empty()) return "this host is signed out: a plugin runs under its sign-in";
  if (m.GetRunsOn() == "secretary_host") {
    // Without a secretary port the answer is "known, and not here", so a plugin bound to the
    // secretary waits.
    std::pair<bool, bool> where{false, true};
    if (opt_.Secretary != nullptr) where = opt_.Secretary->Here();
    const auto [here, known] = where;
    if (known && !here) {
      return "it runs only on the device the account's secretary runs on (secretary.inbox_host)";
    }
    if (!known && !running) {
      return "whether this device runs the account's secretary is not known yet: the account's "
             "settings are not read from the server";
    }
  }
  return "";
}

namespace {

// Stores the runner's state; whether it changed.
bool Set(Service::Runner& r, api::PluginState state, const std::string& reason, int64_t pid) {
  // State, reason and pid change together under the runner's mutex; the result lets callers bump
  // only on a real change.
  std::lock_guard lock(r.mu);
  if (r.state == state && r.reason == reason && r.pid == pid) return false;
  r.state = state;
  r.reason = reason;
  r.pid = pid;
  return true;
}

}  // namespace

void Service::supervise(const std::shared_ptr<Runner>& r, const std::stop_token& stopped) {
  auto set = [&](api::PluginState state, const std::string& reason, int64_t pid) {
    if (Set(*r, state, reason, pid)) bump();
  };
  base::Duration wait = opt_.Backoff;
  for (;;) {
    api::PluginManifest m;
    try {
      // Read anew on each turn, so a restart uses the manifest as it is now. Failing here ends
      // supervision without a retry.
      m = ReadManifest(folder(r->name), opt_.HostOwn);
    } catch (const std::exception& e) {
      set(api::PluginState::FAILED, e.what(), 0);
      return;
    }
    for (const auto& g : m.GetGrants()) {
      if (g && !g->GetOptional() && !r->granted.contains(g->Op)) {
        set(api::PluginState::FAILED, "its grants changed since it was installed: install it again",
            0);
        return;
      }
    }
    // Both signals are taken before blocked() is asked: a change between the check and the wait
    // fires a signal already held, and the wait returns at once.
    const SignalPtr login = opt_.Login != nullptr ? opt_.Login->LoginChanged() : nullptr;
    const SignalPtr secretary = opt_.Secretary != nullptr ? opt_.Secretary->Changed() : nullptr;
    if (std::string why = blocked(m, false); !why.empty()) {
      set(api::PluginState::WAITING, why, 0);
      base::AwaitFirst(base::Context().On(*opt_.Now).WithStop(stopped).WithTimeout(kRecheck),
                       {login, secretary});
      if (stopped.stop_requested()) {
        set(api::PluginState::DISABLED, "", 0);
        return;
      }
      continue;
    }
    const base::Instant began = opt_.Now->Steady();
    std::optional<std::string> failure = runOnce(r, m, stopped);
    if (stopped.stop_requested()) {
      set(api::PluginState::DISABLED, "", 0);
      return;
    }
    // No failure and no stop means the run was ended by a block or a change of account: go round
    // again with no wait and nothing counted.
    if (!failure) continue;
    const base::Instant now = opt_.Now->Steady();
    // Example with a Backoff of 1 s: quick failures wait 1, 2, 4, 8, 16, 32, then 60 s; after a
    // run of ten minutes the next wait is 1 s again.
    if (now - began >= kWindow) wait = opt_.Backoff;
    size_t count = 0;
    {
      std::lock_guard lock(r->mu);
      // With failures at minutes 0, 4 and 11, the first is dropped at minute 11 and the count is
      // 2.
      std::erase_if(r->failures, [&](base::Instant t) { return now - t >= kWindow; });
      r->failures.push_back(now);
      count = r->failures.size();
    }
    // The failure that reaches the limit is not retried: with MaxFailures at 5, the fifth within
    // the window ends supervision.
    if (static_cast<int64_t>(count) >= opt_.MaxFailures) {
      set(api::PluginState::FAILED,
          fmt::format("it failed {} times within {}; last: {}", count,
                      base::FormatDuration(kWindow), *failure),
          0);
      log_.Error("plugin failed, stopped", {{"plugin", r->name}, {"error", *failure}});
      return;
    }
    set(api::PluginState::RESTARTING, *failure, 0);
    log_.Warn("plugin exited, restarting",
              {{"plugin", r->name}, {"error", *failure}, {"in", base::FormatDuration(wait)}});
    opt_.Now->SleepFor(base::Context().On(*opt_.Now).WithStop(stopped), wait);
    if (stopped.stop_requested()) {
      set(api::PluginState::DISABLED, "", 0);
      return;
    }
    wait = std::min(wait * 2, kBackoffMax);
  }
}

// Called on every way out of a run once its token is registered, failed starts included.
void Service::forget(const std::string& name, const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_.erase(token);
  status_.erase(name);
}

std::optional<std::string> Service::runOnce(const std::shared_ptr<Runner>& r,
                                            const api::PluginManifest& m,
                                            const std::stop_token& stopped) {
  // Kept from before the start, so the loop below notices an account that changed while the
  // program was starting.
  const std::string account_id = account();
  const std::string token = base::RandomHex(32);
  {
    std::lock_guard lock(mu_);
    // Registered before the program exists, since it may use the token as soon as it runs.
    tokens_[token] = r->name;
  }
  std::shared_ptr<Proc> proc;
  try {
    proc = opt_.Start(m.GetCommand(), folder(r->name),
                      {{"QUAV_SOCKET", opt_.Socket}, {"QUAV_PLUGIN_NAME", r->name}}, token);
  } catch (const std::exception& e) {
    forget(r->name, token);
    return fmt::format("it did not start: {}", e.what());
  }
  if (!proc) {
    forget(r->name, token);
    return "it did not start: ";
  }
  if (Set(*r, api::PluginState::RUNNING, "", proc->Pid())) bump();
  log_.Info("plugin running", {{"plugin", r->name}, {"pid", static_cast<int64_t>(proc->Pid())}});

  // The run's own relays: the exit into a signal, the output into the log; stopped and joined
  // as the run ends.
  auto exited = std::make_shared<base::Signal>();
  std::string reason;
  std::mutex reason_mu;
  std::jthread exit_relay([&, q = proc->Exited()](std::stop_token run_end) {
    std::optional<std::string> why = q ? q->Pop(base::Context(run_end)) : std::nullopt;
    if (!why) return;
    {
      std::lock_guard lock(reason_mu);
      // Written before the notify, so whoever sees exited set finds the reason in place.
      reason = *why;
    }
    exited->Notify();
  });
  std::jthread line_relay([&, q = proc->Lines()](std::stop_token run_end) {
    if (!q) return;
    while (std::optional<std::string> line = q->Pop(base::Context(run_end))) {
      std::string_view shown(*line);
      // Only the log entry is shortened: a line of 600 bytes shows its first 512.
      if (shown.size() > kLineMax) shown = shown.substr(0, kLineMax);
      log_.Info("plugin says", {{"plugin", r->name}, {"line", std::string(shown)}});
    }
  });
  auto end_relays = [&] {
    // Both are asked to stop before either is joined. They use this function's locals by
    // reference, so they must end before it returns.
    exit_relay.request_stop();
    line_relay.request_stop();
    exit_relay.join();
    line_relay.join();
  };
  // The exit relay has to outlive the wait, as it alone notifies exited; hence end_relays comes
  // last.
  auto stop_proc = [&] {
    forget(r->name, token);
    proc->Stop();
    if (!exited->Wait(base::Context().On(*opt_.Now).WithTimeout(kStopWait))) {
      log_.Warn("plugin did not stop", {{"plugin", r->name}});
    }
    end_relays();
  };

  // What may end the run is read after its signals are taken and before the wait on them, so
  // that a change made meanwhile (a sign-in while the program started) is not waited out.
  for (;;) {
    const SignalPtr login = opt_.Login != nullptr ? opt_.Login->LoginChanged() : nullptr;
    const SignalPtr secretary = opt_.Secretary != nullptr ? opt_.Secretary->Changed() : nullptr;
    // Checked first, so a program that has already exited is reported with its reason, not stopped
    // again.
    if (exited->Notified()) break;
    if (stopped.stop_requested() || !blocked(m, true).empty() || account() != account_id) {
      stop_proc();
      return std::nullopt;
    }
    base::AwaitFirst(base::Context().On(*opt_.Now).WithStop(stopped).WithTimeout(kRecheck),
                     {exited, login, secretary});
  }
  forget(r->name, token);
  end_relays();
  std::lock_guard lock(reason_mu);
  // Any exit by the program itself counts as a failure, even with an empty reason, because the
  // optional holds a value.
  return reason;
}

}  // namespace quav::plugin::service
