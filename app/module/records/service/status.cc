// The sync status (whether syncing is on, and per source whether its copy is live, how far it
// has read and how many records it holds) and sync now (retry every source that is not live and
// wait a bounded time for the copy to be current).
#include <algorithm>
#include <exception>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/records/dal/copy.h"
#include "app/module/records/service/sync_part.h"
#include "app/port/server.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/api/model/chat.h"

namespace quav::records::service {
namespace {

using store::Tx;

constexpr base::Duration kNowWait = 3 * base::kSecond;
constexpr int32_t kMostNowWaitMs = 30000;
constexpr base::Duration kNowPoll = 50 * base::kMillisecond;

// The sources whose state the overall state does not follow.
bool Aside(std::string_view source) {
  return source == "devices" || source == "flow" || source == "voice";
}

// One failed source outweighs those still catching up, so the loop returns at the first error but
// keeps looking after a plain SYNCING. With chat silent and memory refused the answer is OFFLINE,
// in either order; with no sources it is SYNCED.
api::SyncState StateOf(const api::GetSyncStatusResult& r) {
  if (!r.Enabled) return api::SyncState::OFF;
  api::SyncState state = api::SyncState::SYNCED;
  for (const auto& s : r.GetSources()) {
    if (Aside(s->Source) || s->Live) continue;
    if (s->LastError) return api::SyncState::OFFLINE;
    state = api::SyncState::SYNCING;
  }
  return state;
}

}  // namespace

api::GetSyncStatusResult Syncer::GetSyncStatus(const api::GetSyncStatusRequest&) {
  bool signed_out = false;
  try {
    needs_.signedIn();
  } catch (const std::exception&) {
    signed_out = true;
  }
  struct Seen {
    std::string source, server, lastErr;
    bool live = false;
  };
  // Copies taken under mu_, so that the store reads below run without the lock and touch no
  // worker.
  std::vector<Seen> seen;
  api::GetSyncStatusResult out;
  {
    std::lock_guard lock(mu_);
    // Only the first read that finds the sign-out records it and signals; later ones see the
    // reason already set.
    if (on_ && signed_out && why_ != "signed out") {
      why_ = "signed out";
      liveMovedLocked();
    }
    out.Enabled = on_ && why_.empty();
    if (!why_.empty()) out.Why = why_;
    for (const auto& [source, w] : workers_) {
      seen.push_back({source, w->server, w->lastErr, w->live});
    }
  }
  // The map's order is the sources' byte order already.
  out.Items.emplace();
  out.Sources.emplace();
  for (const Seen& w : seen) {
    auto fs = std::make_shared<api::FeedSync>();
    fs->Source = w.source;
    fs->Live = w.live;
    if (!w.lastErr.empty()) fs->LastError = w.lastErr;
    st_.Read([&](Tx& tx) {
      // A source with no feed row keeps its default Seq and no SyncedAt.
      if (const std::optional<dal::Synced> feed = dal::FeedOf(tx, w.server, w.source)) {
        fs->Seq = feed->seq;
        fs->SyncedAt = base::FormatRFC3339Milli(base::FromUnixMilli(feed->synced_at));
      }
    });
    // The NUL keeps server and source apart in the key; without it "a" + "bc" and "ab" + "c" would
    // share a count.
    std::string key = w.server;
    key += '\0';
    key += w.source;
    fs->Records = counts_.counted(key, [&] {
      int64_t n = 0;
      st_.Read([&](Tx& tx) { n = dal::CountOf(tx, w.server, w.source); });
      return n;
    });
    // Orgs have no cursor of their own here: each repeats the chat source's state, copied before
    // fs is moved away.
    if (w.source == "chat") {
      for (const api::SyncedOrg& org : listings_.copiedOrgs(w.server)) {
        auto o = std::make_shared<api::OrgSync>();
        o->Org = org.GetSlug();
        o->Live = fs->Live;
        o->Seq = fs->Seq;
        o->SyncedAt = fs->SyncedAt;
        o->LastError = fs->LastError;
        out.Items->push_back(std::move(o));
      }
    }
    out.Sources->push_back(std::move(fs));
  }
  std::stable_sort(out.Items->begin(), out.Items->end(),
                   [](const auto& a, const auto& b) { return a->Org < b->Org; });
  out.State = StateOf(out);
  return out;
}

api::SyncNowResult Syncer::SyncNow(const api::SyncNowRequest& req) {
  base::Duration bound = kNowWait;
  if (req.WaitMs) {
    // Checked before the lock, so a refused call neither starts a run nor uses up the cooldown.
    if (*req.WaitMs < 0 || *req.WaitMs > kMostNowWaitMs) throw fail::RecordsWaitMsOutOfRange();
    bound = *req.WaitMs * base::kMillisecond;
  }
  std::shared_ptr<NowRun> run;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    // A run in progress is joined whatever the cooldown says. The cooldown counts from a run's
    // end: with 5 s and an end at 100 s, a call at 102 s only reports and one at 105 s starts a
    // run.
    if (now_) {
      run = now_;
    } else if (!last_ || clock_.Now() - *last_ >= opt_.SyncNowCooldown) {
      run = now_ = std::make_shared<NowRun>();
      mine = true;
      for (const auto& [source, w] : workers_) {
        if (!w->live) w->retry.send();
      }
    }
  }
  // GetSyncStatus takes mu_ itself, so it is called only after the block above has released it.
  if (!run) {
    api::SyncNowResult out;
    out.Status = std::make_shared<api::GetSyncStatusResult>(GetSyncStatus({}));
    return out;
  }
  if (!mine) {
    run->joined.Notify();
    // A joiner waits as long as the starter's bound lasts; its own WaitMs is checked but not
    // applied.
    run->done.Wait();
    api::SyncNowResult out = *run->out;
    out.Retried = false;
    return out;
  }
  nudgeSync();
  ops_.moved();

  // The answer must be stored before done fires, since joiners read run->out straight after.
  // Clearing now_ first lets later callers see the cooldown instead of a finished run.
  const auto end = [&](api::SyncNowResult answer) {
    run->out = std::make_shared<api::SyncNowResult>(std::move(answer));
    {
      std::lock_guard lock(mu_);
      now_.reset();
      last_ = clock_.Now();
    }
    run->done.Notify();
  };
  // The bound runs on real time, unlike the cooldown, so it expires even when clock_ stands still.
  base::TimeSource& wall = base::RealTime();
  const base::Instant deadline = base::Later(wall.Steady(), bound);
  api::SyncNowResult out;
  out.Retried = true;
  for (;;) {
    // Taken before the status is read, so that a change while it is read cuts the pause short.
    const std::shared_ptr<const base::Signal> moved = SyncChanged();
    try {
      out.Status = std::make_shared<api::GetSyncStatusResult>(GetSyncStatus({}));
    } catch (...) {
      // Joiners still need an answer when the status read throws: they get OFF with empty lists,
      // while the starter gets the exception.
      api::SyncNowResult off;
      off.Status = std::make_shared<api::GetSyncStatusResult>();
      off.Status->State = api::SyncState::OFF;
      off.Status->Items.emplace();
      off.Status->Sources.emplace();
      off.Retried = true;
      end(std::move(off));
      throw;
    }
    const base::Instant now = wall.Steady();
    const api::SyncState state = out.Status->State;
    // Tested after the read, so a wait of 0 still returns one status. OFFLINE keeps waiting, as
    // the retry may yet succeed.
    if (state == api::SyncState::SYNCED || state == api::SyncState::OFF || now >= deadline) break;
    moved->WaitUntil(base::Context(), std::min(deadline, base::Later(now, kNowPoll)));
  }
  end(out);
  return out;
}

std::shared_ptr<const base::Signal> Syncer::nowJoined() {
  std::lock_guard lock(mu_);
  if (!now_) return nullptr;
  // Points at joined but shares ownership of the whole run, so the signal outlives the reset of
  // now_.
  return {now_, &now_->joined};
}

}  // namespace quav::records::service
