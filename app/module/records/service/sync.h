// The feed syncer (sync.cc) and the sync status and sync now built on it (status.cc).
//
// For the current login the syncer runs one worker a followed feed source; a worker streams its
// source through the device link, applies every frame to the copy and tells whether the source
// is live: from the frame that carries `upto` (the copy has caught up) until the stream ends or
// a reset begins. The syncer's task reconciles the workers with the login every SyncRefresh and
// at each nudge. The "devices" source is the account link's: its reports keep an entry in the
// workers that no task of the syncer runs.
//
// Locks: mu_ guards the syncer and every worker's fields; it is never held across a wait, a store
// transaction, a server call or a call into the marks (which are taken only after it is let go).
// A worker's task and the stream's delivering task share the stream's flags as atomics.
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

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace quav::api {
struct SyncNowResult;
}

namespace quav::port {
struct Login;
}

namespace quav::records::service {

class Service;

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
  Syncer(Service& svc, bool on);
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

 private:
  friend class Service;
  friend class ServingPeer;  // tests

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
  void linkLive(std::string_view server, std::string_view token, bool live, bool ended,
                std::string_view text);
  // Why syncing is off; a change fires live_moved_, as the status it shows changed.
  void setWhy(std::string_view why);
  // Fires and replaces live_moved_. REQUIRES: mu_ held.
  void liveMovedLocked();
  // The record count under key, from the cache while the copy's contents have not changed.
  int64_t counted(const std::string& key, const std::function<int64_t()>& count);

  Service& svc_;
  const bool on_;
  Nudge wake_;
  std::mutex mu_;  // guards everything below and every worker's fields
  std::string why_;
  bool running_ = false;
  std::map<std::string, std::shared_ptr<Worker>, std::less<>> workers_;
  std::shared_ptr<NowRun> now_;
  std::optional<base::Time> last_;  // when the last sync-now run ended
  int64_t gen_ = 0;
  int64_t counts_gen_ = -1;
  std::map<std::string, int64_t> counts_;
  std::shared_ptr<base::Signal> live_moved_ = std::make_shared<base::Signal>();
  // When a reader first asked for a source that had no worker, by source, server and token.
  std::map<std::string, base::Instant> not_up_;
};

}  // namespace quav::records::service
