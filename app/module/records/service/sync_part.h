// The feed syncer (sync.cc) and the sync status and sync now built on it (status.cc).
//
// For the current login the syncer runs one worker a followed feed source; a worker streams its
// source through the device link, applies every frame to the copy (copy_part.h) and tells whether
// the source is live: from the frame that carries `upto` (the copy has caught up) until the stream
// ends or a reset begins. The syncer's task reconciles the workers with the login every
// SyncRefresh and at each nudge. The "devices" source is the account link's: its reports
// (linkLive, from login_part.h) keep an entry in the workers that no task of the syncer runs. It
// also counts the writes this host passed through to the account server (countWrite), which tells
// a worker reading its source from the start that one happened meanwhile.
//
// Locks: mu_ guards the syncer and every worker's fields; it is never held across a wait, a store
// transaction, a server call or a call into the marks or the record counts (which are taken only
// after it is let go). A worker's task and the stream's delivering task share the stream's flags
// as atomics.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/module/records/service/copy_part.h"
#include "app/module/records/service/counts.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/marks.h"
#include "app/module/records/service/opswake.h"
#include "app/module/records/service/options.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace quav::api {
struct GetSyncStatusRequest;
struct GetSyncStatusResult;
struct SyncNowRequest;
struct SyncNowResult;
}  // namespace quav::api

namespace quav::port {
struct Login;
}  // namespace quav::port

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::records::service {

// How a worker's stream ends when a write passed through this host while the stream read its
// source afresh: the reset's records may predate the write, so the source is read once more.
inline constexpr base::Sentinel ErrReadAgain{"records: read the feed again after its reset"};

// A wake with room for one: a send while one is pending is dropped; the receiver takes it.
class Nudge {
 public:
  void send() {
    std::lock_guard lock(mu_);
    sig_->Notify();
  }
  // The signal the next send fires; fired already while one is pending.
  std::shared_ptr<const base::Signal> signal() {
    std::lock_guard lock(mu_);
    return sig_;
  }
  // Takes the pending send; whether there was one.
  bool take() {
    std::lock_guard lock(mu_);
    if (!sig_->Notified()) return false;
    sig_ = std::make_shared<base::Signal>();
    return true;
  }

 private:
  std::mutex mu_;  // guards sig_
  std::shared_ptr<base::Signal> sig_ = std::make_shared<base::Signal>();
};

// The syncer of one records service.
class Syncer {
 public:
  // What the syncer takes of the rest of the service (the Service implements it).
  class Needs {
   public:
    // The current login, the copy handed to its account first; its failure while signed out
    // (login_part.h).
    virtual port::Login signedIn() = 0;
    // The server whose voice service said it pushes its settings; none while none did.
    virtual std::optional<std::string> voiceAt() = 0;

   protected:
    ~Needs() = default;
  };

  Syncer(store::Store& st, const Options& opt, base::TimeSource& clock, Needs& needs, Copy& copy,
         Listings& listings, RecordCounts& counts, Marks& marks, OpsWake& ops);
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // The syncer's task: one feed worker a followed source for the current login, reconciled
  // every SyncRefresh and at each nudge; returns when the context ends, its workers stopped. At
  // once on a host that keeps no copies.
  void RunSync(const base::Context& ctx);
  // Whether the source's worker serves that server and token and is live.
  bool sourceLive(std::string_view server, std::string_view token, std::string_view source);
  // Whether the source is live for the login, waiting for it at most FeedWait counted from when
  // reading of the source began (the first reader's asking, or its worker's start).
  bool readLive(std::string_view source, const port::Login& login);
  // Has the syncer reconcile now; a nudge while one is pending is dropped. Never blocks.
  void nudgeSync();
  // Fires at the next change of any source's live state or last error, or of why syncing is
  // off.
  std::shared_ptr<const base::Signal> SyncChanged();
  // The board's agents signal; none without a board.
  std::shared_ptr<const base::Signal> AgentsChanged();
  // The device link's report on the "devices" feed: live or not, or ended, with why.
  void linkLive(std::string_view server, std::string_view token, bool live, bool ended,
                std::string_view text);
  // A write passed through to the account server; the count of them so far.
  void countWrite() { writes_.fetch_add(1); }
  int64_t writes() const { return writes_.load(); }

  api::GetSyncStatusResult GetSyncStatus(const api::GetSyncStatusRequest& req);
  // Retries every source that is not live and waits a bounded time for the copy to be current;
  // callers during a run share it, callers within the cooldown after one get the status.
  api::SyncNowResult SyncNow(const api::SyncNowRequest& req);
  // Fired when a caller of sync now joins the run in progress; none while no run is. For tests.
  std::shared_ptr<const base::Signal> nowJoined();

 private:
  // One followed source's worker.
  struct Worker {
    std::string server;
    std::string token;
    bool live = false;
    std::string lastErr;    // why the last stream ended; cleared when the source goes live
    base::Instant since{};  // when reading of the source began
    // Stops the worker's task; none for the "devices" entry, which no task runs.
    std::unique_ptr<base::CancelScope> cancel;
    std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
    Nudge retry;  // cuts a back-off wait short
    std::jthread task;
  };
  using Keep = std::function<bool(const std::string& source, const Worker& w)>;

  // A sync-now run in flight.
  struct NowRun {
    base::Signal done;
    base::Signal joined;  // fired when another caller first waits on the run
    std::shared_ptr<api::SyncNowResult> out;
  };

  std::vector<std::string> sources();
  void reconcile(const base::Context& ctx);
  void work(const base::Context& ctx, const std::shared_ptr<Worker>& w, const std::string& source);
  // Stops every worker keep does not keep (every worker without it) and waits for their tasks.
  void stopWorkers(const Keep& keep);
  void setLive(Worker& w, std::string_view source, bool live, std::string_view text);
  void stopLive(Worker& w, std::string_view source);
  bool workerLive(Worker& w);
  // Why syncing is off; a change fires live_moved_, as the status it shows changed.
  void setWhy(std::string_view why);
  // Fires and replaces live_moved_. REQUIRES: mu_ held.
  void liveMovedLocked();
  store::Store& st_;
  const Options& opt_;
  base::TimeSource& clock_;
  Needs& needs_;
  Copy& copy_;
  Listings& listings_;
  RecordCounts& counts_;
  Marks& marks_;
  OpsWake& ops_;
  const bool on_;
  // The writes this host passed through to the account server.
  std::atomic<int64_t> writes_{0};
  Nudge wake_;
  std::mutex mu_;  // guards everything below and every worker's fields
  std::string why_;
  bool running_ = false;
  std::map<std::string, std::shared_ptr<Worker>, std::less<>> workers_;
  std::shared_ptr<NowRun> now_;
  std::optional<base::Time> last_;  // when the last sync-now run ended
  std::shared_ptr<base::Signal> live_moved_ = std::make_shared<base::Signal>();
  // When a reader first asked for a source that had no worker, by source, server and token.
  std::map<std::string, base::Instant> not_up_;
};

}  // namespace quav::records::service
