// The startup device checks: one round at start within a time limit, one follower per check
// that can change, the kept results, their log lines and the reporter that sends them to the
// account server at start, after every change and, after a failed report, at the next sign-in.
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/module/host/service/service.h"
#include "base/first_signal.h"
#include "base/queue.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"

namespace quav::host::service {

namespace {

// Fallbacks: the first stands in when opt_.CheckTimeout is zero or negative, the second when
// opt_.CheckSettle is below one tick.
constexpr base::Duration kCheckTimeout = base::kSecond * 20;
constexpr base::Duration kCheckSettle = base::kSecond * 2;

using List = std::vector<std::shared_ptr<api::DeviceCheck>>;

// Compares the serialised text pair by pair, so another order or a difference in one serialised
// field counts as a change.
bool Same(const List& a, const List& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (api::ToJSON(a[i]) != api::ToJSON(b[i])) return false;
  }
  return true;
}

}  // namespace

// Works once per service: a later call returns at started_ and its done is dropped. done runs on a
// task's thread, and not at all when the context ends before the first round is kept.
void Service::StartStartupChecks(const base::Context& ctx, std::function<void()> done) {
  base::Context scoped;
  {
    std::lock_guard lock(startupMu_);
    if (started_) return;
    started_ = true;
    // Derived from the caller's context, so the caller's cancel and Close() both end the work
    // started here.
    startupScope_ = std::make_unique<base::CancelScope>(ctx.On(*opt_.Now));
    scoped = startupScope_->context();
  }
  tasks_.Start(
      [this, scoped, done = std::move(done)](std::stop_token) { firstRound(scoped, done); });
}

void Service::Close() {
  {
    std::lock_guard lock(startupMu_);
    // The followers and the reporter wait on this context, so it is cancelled before
    // tasks_.Close() waits for them. The lock is let go first, because those tasks take startupMu_
    // and could not finish while it is held.
    if (startupScope_) startupScope_->Cancel();
  }
  tasks_.Close();
}

std::pair<List, bool> Service::StartupResults() {
  std::lock_guard lock(startupMu_);
  return {results_, ran_};
}

// Each signal serves one change, as recomputeLocked() replaces it; take it before reading the
// results, or a change in between goes unseen.
std::shared_ptr<const base::Signal> Service::checksChanged() {
  std::lock_guard lock(startupMu_);
  return changed_;
}

// Runs the check in a task of its own and waits on a queue, so a check that ignores its context
// cannot hold the caller past the limit. A throw, a timeout and a refused start all give an empty
// list.
List Service::guardedRun(const base::Context& ctx, const StartupCheck& check,
                         base::Duration limit) {
  const base::Context child = ctx.WithTimeout(limit);
  // Room for one: an abandoned run's late list fills it and is dropped with the queue.
  auto answer = std::make_shared<base::Queue<List>>(1);
  // The task may outlive this call, so it holds what it needs by value.
  const bool started = tasks_.Start(
      [answer, child, run = check.Check, name = check.Name, log = log_](std::stop_token) {
        List list;
        try {
          if (run) {
            for (api::DeviceCheck& c : run->RunChecks(child)) {
              list.push_back(std::make_shared<api::DeviceCheck>(std::move(c)));
            }
          }
        } catch (const std::exception& e) {
          log.Warn("startup check: failed", {{"check", name}, {"panic", std::string(e.what())}});
          list.clear();
        } catch (...) {
          log.Warn("startup check: failed", {{"check", name}, {"panic", "unknown failure"}});
          list.clear();
        }
        answer->TryPush(std::move(list));
      });
  if (!started) return {};
  std::optional<List> got = answer->Pop(child);
  if (!got) {
    log_.Warn("startup check: given up",
              {{"check", check.Name}, {"after", base::FormatDuration(limit)}});
    return {};
  }
  return std::move(*got);
}

void Service::firstRound(const base::Context& ctx, const std::function<void()>& done) {
  const std::vector<StartupCheck>& checks = opt_.StartupChecks;
  const base::Duration limit =
      opt_.CheckTimeout > base::Duration::zero() ? opt_.CheckTimeout : kCheckTimeout;
  // Taken before the checks first run, so that a change while they run is not lost.
  std::vector<std::shared_ptr<const base::Signal>> again(checks.size());
  for (size_t i = 0; i < checks.size(); ++i) {
    if (checks[i].Check) again[i] = checks[i].Check->ChecksAgain();
  }
  std::vector<List> lists(checks.size());
  {
    base::Tasks round;
    for (size_t i = 0; i < checks.size(); ++i) {
      // Each task writes its own slot of lists, so no lock is needed; Close() waits for them
      // before lists is moved.
      round.Start([&, i](std::stop_token) { lists[i] = guardedRun(ctx, checks[i], limit); });
    }
    round.Close();
  }
  // When the context has ended the lists may be cut short: ran_ stays false and done is not
  // called.
  if (ctx.Done()) return;
  {
    std::lock_guard lock(startupMu_);
    answers_ = std::move(lists);
    ran_ = true;
    recomputeLocked();
  }
  if (done) done();
  if (opt_.Link) tasks_.Start([this, ctx](std::stop_token) { report(ctx); });
  // Started after answers_ is filled, since keep() drops an index outside it.
  for (size_t i = 0; i < checks.size(); ++i) {
    if (!again[i]) continue;
    tasks_.Start([this, ctx, i, s = again[i]](std::stop_token) { follow(ctx, i, s); });
  }
}

void Service::follow(const base::Context& ctx, size_t index,
                     std::shared_ptr<const base::Signal> again) {
  const StartupCheck& check = opt_.StartupChecks[index];
  const base::Duration limit =
      opt_.CheckTimeout > base::Duration::zero() ? opt_.CheckTimeout : kCheckTimeout;
  const base::Duration settle =
      opt_.CheckSettle >= base::Duration(1) ? opt_.CheckSettle : kCheckSettle;
  for (;;) {
    if (!again || !again->Wait(ctx)) return;
    // Changes signalled while it settles are covered by the one run after it.
    if (!opt_.Now->SleepFor(ctx, settle)) return;
    again = check.Check->ChecksAgain();
    List list = guardedRun(ctx, check, limit);
    // guardedRun() also gives an empty list when the context ends, which must not replace a good
    // answer.
    if (ctx.Done()) return;
    keep(index, std::move(list));
  }
}

void Service::keep(size_t index, List list) {
  std::lock_guard lock(startupMu_);
  if (index >= answers_.size()) return;
  if (Same(answers_[index], list)) return;
  answers_[index] = std::move(list);
  recomputeLocked();
  // Changes that come before the reporter has taken the last one share a single wake.
  if (!reportPending_) {
    reportPending_ = true;
    reportWake_->Notify();
  }
}

// The caller holds startupMu_. Lists join in check order: {a, b} and {c} give a, b, c.
void Service::recomputeLocked() {
  results_.clear();
  for (const List& l : answers_) results_.insert(results_.end(), l.begin(), l.end());
  for (const auto& r : results_) {
    if (!r || r->Ok) continue;
    log_.Warn("startup check: fails", {{"check", r->Name},
                                       {"version", r->GetVersion()},
                                       {"required", r->GetRequired()},
                                       {"update", r->GetCommand()},
                                       {"cause", r->GetCause()},
                                       {"sessions", static_cast<int64_t>(r->GetSessionsTotal())}});
  }
  changed_->Notify();
  changed_ = std::make_shared<base::Signal>();
}

void Service::report(const base::Context& ctx) {
  bool failed_before = false;
  for (;;) {
    // Taken before the report goes out, so a sign-in while it fails still wakes the wait below.
    std::shared_ptr<const base::Signal> login = opt_.Link ? opt_.Link->LoginChanged() : nullptr;
    std::shared_ptr<const base::Signal> wake;
    List copy;
    {
      std::lock_guard lock(startupMu_);
      // The flag, the new wake signal and the copy change under one lock: a later change notifies
      // the new signal, so none falls between copy and wait.
      if (reportPending_) {
        reportPending_ = false;
        reportWake_ = std::make_shared<base::Signal>();
      }
      wake = reportWake_;
      copy = results_;
    }
    bool failed = false;
    try {
      opt_.Link->ReportDeviceChecks(ctx, copy);
    } catch (const std::exception& e) {
      failed = true;
      if (!failed_before) {
        log_.Info(
            "startup checks: not reported to the server yet; again at the next sign-in, and the "
            "device page shows them",
            {{"error", std::string(e.what())}});
      }
    }
    failed_before = failed;
    // Besides the context's end, only a change wakes the loop after a success; after a failure a
    // sign-in does too.
    base::AwaitFirst(ctx, {wake, failed ? login : nullptr});
    if (ctx.Done()) return;
  }
}

}  // namespace quav::host::service
