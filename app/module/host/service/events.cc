// The host event stream: one composite event per change of what the sources show, changes
// within the coalescing window folded into one, a heartbeat after the silence. Every read is an
// immediate answer (wait 0); all waiting is on the sources' signals, the heartbeat's deadline and
// the request's end, so an idle stream costs one heartbeat in each period.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/host/service/service.h"
#include "base/first_signal.h"
#include "server/api/model/account.h"
#include "server/api/model/device_data.h"
#include "server/api/model/host.h"
#include "server/api/model/secretary.h"
#include "server/api/model/session.h"
#include "server/pkg/held/held.h"

namespace quav::host::service {

namespace {

using SignalPtr = std::shared_ptr<const base::Signal>;

// Gives back every hold and watch taken, last first, however the stream ends.
struct Releases {
  std::vector<std::function<void()>> all;
  ~Releases() {
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      try {
        if (*it) (*it)();
      } catch (...) {
        // Nothing else holds them; a failing release is the holder's own business.
      }
    }
  }
};

bool AnyFired(const std::vector<SignalPtr>& signals) {
  for (const SignalPtr& s : signals) {
    if (s && s->Notified()) return true;
  }
  return false;
}

// Whether the account answer says something the last one did not.
bool NewAccount(const std::optional<api::WaitAccountResult>& last,
                const api::WaitAccountResult& now) {
  if (!last) return true;
  return last->Live != now.Live || last->GetMarks() != now.GetMarks();
}

}  // namespace

void Service::StreamEventsHolders(const base::Context& ctx,
                                  const std::vector<api::SessionHolder>& holders,
                                  const std::function<void(const api::HostEvent&)>& send,
                                  const std::function<void()>& heartbeat) {
  const Events& ev = opt_.Events;
  Releases releases;
  if (opt_.Sessions) {
    // A refusal ends the call here; the holds already taken go with `releases`.
    for (const api::SessionHolder& h : holders)
      releases.all.push_back(opt_.Sessions->HoldSessions(h));
  }
  port::HostRecords* const records = opt_.Records.get();
  if (records != nullptr) {
    std::vector<std::string> watch;
    for (const api::SessionHolder& h : holders) {
      if (h.Watch) watch.insert(watch.end(), h.Watch->begin(), h.Watch->end());
    }
    if (!watch.empty()) releases.all.push_back(records->WatchSessions(watch));
  }

  base::TimeSource& clock = *opt_.Now;
  const base::Context c = ctx.On(clock);
  const std::string device = st_ != nullptr ? st_->DeviceID() : std::string();
  base::Instant beat = base::Later(clock.Steady(), kHeartbeat);
  std::optional<api::WaitAccountResult> last_account;
  int64_t last_plugins = -1;
  int64_t last_update = -1;
  int64_t last_progress = -1;
  int64_t counter = 0;
  int64_t remote_mark = 0;
  int64_t session_mark = 0;
  int64_t secretary_mark = 0;
  bool first = true;
  // The previous round's status signals: the store written, sync, sign-in, link and the checks.
  std::vector<SignalPtr> status_before;

  for (;;) {
    const SignalPtr remote_changed = records != nullptr ? records->RemoteChanged() : nullptr;
    const SignalPtr sessions_changed = opt_.Sessions ? opt_.Sessions->Changed() : nullptr;
    const SignalPtr account_changed = records != nullptr ? records->MarksChanged() : nullptr;
    const SignalPtr agents_changed = records != nullptr ? records->AgentsChanged() : nullptr;
    const SignalPtr secretary_changed = ev.Secretary ? ev.Secretary->Changed() : nullptr;
    const SignalPtr plugins_changed = ev.Plugins ? ev.Plugins->Changed() : nullptr;
    const SignalPtr written = st_ != nullptr ? st_->Wrote() : nullptr;
    const SignalPtr checks = checksChanged();
    const SignalPtr sync_changed = records != nullptr ? records->SyncChanged() : nullptr;
    const SignalPtr login_changed = opt_.Link ? opt_.Link->LoginChanged() : nullptr;
    const SignalPtr link_changed = opt_.Link ? opt_.Link->LinkChanged() : nullptr;
    const SignalPtr update_changed = UpdateChanged();

    const bool moved = AnyFired(status_before);
    status_before = {written, sync_changed, login_changed, link_changed, checks};

    api::HostEvent e;
    e.Device = device;
    bool put = false;
    if (first) {
      auto served = std::make_shared<api::Served>();
      served->Where = "device";
      served->Device = device;
      if (opt_.Link) {
        auto [account, username] = opt_.Link->Signed();
        if (!account.empty()) {
          served->AccountID = account;
          served->Username = username;
        }
      }
      e.Served = std::move(served);
    }
    if (opt_.Sessions) {
      try {
        api::WaitSessionsRequest r;
        r.After = session_mark;
        r.WaitMs = 0;
        api::WaitSessionsResult got = opt_.Sessions->WaitSessions(c, r);
        session_mark = got.Next;
        if (first || !got.GetItems().empty()) {
          e.Sessions = std::make_shared<api::WaitSessionsResult>(std::move(got));
          put = true;
        }
      } catch (const std::exception&) {
        // Left out of this round; the mark stays.
      }
    }
    if (records != nullptr) {
      try {
        api::WaitAccountRequest r;
        r.WaitMs = 0;
        if (last_account) r.Held = held::Write(last_account->GetMarks());
        api::WaitAccountResult got = records->WaitAccount(c, r);
        if (NewAccount(last_account, got)) {
          last_account = got;
          e.Account = std::make_shared<api::WaitAccountResult>(std::move(got));
          put = true;
        }
      } catch (const std::exception&) {
      }
    }
    if (ev.Secretary) {
      try {
        api::WaitSecretaryRequest r;
        r.After = secretary_mark;
        r.WaitMs = 0;
        api::WaitSecretaryResult got = ev.Secretary->Wait(c, r);
        if (first || got.Mark != secretary_mark) {
          e.Secretary = std::make_shared<api::WaitSecretaryResult>(got);
          put = true;
        }
        secretary_mark = got.Mark;
      } catch (const std::exception&) {
      }
    }
    if (records != nullptr) {
      auto [frames, mark] = records->WatchedSince(remote_mark);
      remote_mark = mark;
      if (!frames.empty()) {
        e.Remote = std::move(frames);
        put = true;
      }
    }
    if (ev.Plugins) {
      const int64_t mark = ev.Plugins->Mark();
      if (mark != last_plugins) {
        e.Plugins = mark;
        last_plugins = mark;
        put = true;
      }
    }
    const int64_t update_mark = UpdateMark();
    if (update_mark != last_update) e.Update = update_mark;
    auto [progress, progress_mark] = UpdateProgress();
    if (progress_mark != last_progress) {
      if (progress) {
        e.UpdateProgress = std::make_shared<api::UpdateProgress>(*progress);
        put = true;
      } else if (first) {
        e.UpdateProgress = std::make_shared<api::UpdateProgress>();
      }
    }
    bool sending = put || update_mark != last_update;
    if (first || moved) {
      if (moved) ++counter;
      e.Status = counter;
      sending = true;
    }
    if (sending) {
      send(e);
      beat = base::Later(clock.Steady(), kHeartbeat);
    }
    first = false;
    last_update = update_mark;
    last_progress = progress_mark;

    std::vector<SignalPtr> signals;
    for (const SignalPtr& s : {remote_changed, sessions_changed, account_changed, agents_changed,
                               secretary_changed, plugins_changed, written, checks, sync_changed,
                               login_changed, link_changed, update_changed}) {
      if (s) signals.push_back(s);
    }
    base::AwaitFirst(c.WithDeadline(beat), signals);
    if (c.Done()) {
      // A download that ended after the last event is told once more.
      auto [last, mark] = UpdateProgress();
      if (mark != last_progress && last && !last->Downloading) {
        api::HostEvent end;
        end.Device = device;
        end.UpdateProgress = std::make_shared<api::UpdateProgress>(*last);
        send(end);
      }
      return;
    }
    if (AnyFired(signals)) {
      // The coalescing window: what else moves meanwhile goes into the same event.
      if (!clock.SleepFor(c, kCoalesce)) return;
      continue;
    }
    heartbeat();
    beat = base::Later(clock.Steady(), kHeartbeat);
  }
}

}  // namespace quav::host::service
