// The session service's holders and references: who holds its sessions (the pages a client has
// open, and the host itself for the sessions it keeps running), the reference watcher that arms
// linger timers and launches keep-alive starts after every status change and every hold or
// release, the linger expiry, and the run check before a message. What it keeps in memory: per
// session its shutdown count, its holds, whether a keep-alive start is wanted or under way, and
// its linger timer; per holder the sessions it holds at which counts. Nothing of it is stored, so
// a new host life starts from empty records. The service owns one, which reaches the service
// through its core (core.h: the store, the session reads, the per-session lock and `opening_`, the
// live runs and the stop of a lingering one) and the statuses (statuses.h) and opening a session
// through Holders::Needs.
//
// Lock order: `refs_.mu` comes after a command id's claim, the per-session lock, `opening_`, a
// live run's `input` and a store transaction (service.h): the linger's stop holds it inside its
// write, across the stop of the run (which takes the runtime's input fence), so that no hold slips
// in between the check and the stop. It is otherwise held only for short reads and edits of the
// records, with no store transaction and no call back into the service under it (a status read
// takes it inside its store transaction through startFailed and shutdownCount); the statuses are
// told of a change once it is let go. The start places' lock is a leaf. The watcher, the linger
// timers and the keep-alive starts run with no lock held and take the service's in its order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "base/time.h"

namespace quav::api {
enum class SessionStatus : int64_t;
struct OpenSessionRequest;
struct OpenSessionResult;
struct SessionHolder;
struct SessionReference;
}  // namespace quav::api

namespace quav::session::service {

class Statuses;
class Stopping;

// A one-shot linger timer. A record's timer is told by identity, so the late callback of a timer
// that was replaced or stopped finds another (or none) in the record and does nothing.
struct LingerTimer {
  std::stop_source stop;  // requested by stopTimer; ends the timer's sleep
};

// One session's reference record, made on its first lookup and kept for the service's life.
struct SessionRef {
  int64_t count = 0;                // the shutdown count; raised by 1 at each invalidation
  int refs = 0;                     // holds at the current count, of any kind of holder
  int hosts = 0;                    // of those, holds by the host itself
  bool want = false;                // a start is wanted even after a failure or an untrusted stop
  bool pending = false;             // a start task is under way
  bool failed = false;              // the last start task failed
  std::set<std::string> attempted;  // host holder keys that asked for a start
  std::shared_ptr<LingerTimer> timer;
};

// One holder: the sessions it holds and the shutdown count each is held at.
struct Holder {
  std::map<std::string, int64_t> sessions;
};

// Room for a fixed number of keep-alive starts at once; a taker waits for a place.
class StartPlaces {
 public:
  explicit StartPlaces(int n) : free_(n) {}
  // False when the context ends before a place is free.
  bool Take(const base::Context& ctx);
  void Give();

 private:
  std::mutex mu_;  // guards free_
  std::condition_variable_any cv_;
  int free_;
};

// Runs its action once as it goes out of scope: releases an unlock function on every way out.
struct OnExit {
  explicit OnExit(std::function<void()> a) : action(std::move(a)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() {
    if (action) action();
  }
  std::function<void()> action;
};

struct References {
  std::mutex mu;  // guards holders, sessions, dirty and every SessionRef
  std::map<std::string, std::shared_ptr<Holder>> holders;  // by holder key
  std::map<std::string, SessionRef> sessions;
  std::set<std::string> dirty;  // sessions the watcher looks at next

  // Room for one pending wake-up: many changes cost the watcher one pass.
  base::Queue<bool> wake{1};
  base::Tasks watcher;  // the one watcher task; joined by Stop
  // Armed linger timers and keep-alive start tasks; Stop joins them after the watcher.
  base::Tasks jobs;
};

class Holders : private Part {
 public:
  // What the holders take of the rest of the service beyond its core (core.h). The calls are
  // never made with `refs_.mu` held, the linger's stop aside.
  // The settings they read through the core: LauncherTimeout, and the linger setting.
  struct Needs {
    // The statuses' part (statuses.h): a session's status and unread flag, a change of its
    // status told, and the signal of the next change of any session.
    service::Statuses* Statuses = nullptr;
    // Inside a write: the session's live run stopped once its linger ends (Stopping::stopLiveAs).
    service::Stopping* Stopping = nullptr;
    // Opens the session (Opening::open: the request, the hold it opens for, or none, and whether
    // a start is wanted even after a failure).
    std::function<api::OpenSessionResult(const api::OpenSessionRequest&,
                                         const api::SessionReference*, bool)>
        Open;
  };

  Holders(Core& core, Needs needs);
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;

  // Starts the reference watcher, once as the service starts.
  void Start();
  // Ends the reference watcher, then its linger timers and keep-alive starts.
  void Stop();

  // ---- holds ----
  // Holds the sessions of a page (a client view) while its long poll or stream is open; none
  // gives a release that does nothing. The release may be called any number of times.
  std::function<void()> HoldSessions(const api::SessionHolder* holder);
  // The host itself holds one session at its current shutdown count: it gets a run whenever it
  // has none, except after a failure.
  std::function<void()> HoldSession(const std::string& session_id);

  // ---- counts and flags ----
  int64_t shutdownCount(const std::string& session_id);
  // A shutdown: the session's count goes up and every hold of it lapses.
  void invalidateReferences(const std::string& session_id);
  void clearFailed(const std::string& session_id);
  // Whether the session's last keep-alive start failed.
  bool startFailed(const std::string& session_id);
  // Whether a start on the hold's behalf may go on: the host still holds the session at its count.
  bool referenceAllowed(const api::SessionReference& ref);
  // The watcher looks at the session again.
  void referenceChanged(const std::string& session_id);
  // Cancels the session's linger countdown: its history changed.
  void stopLinger(const std::string& session_id);
  // Makes sure the session has a run for a message, at its prompt. For a person's message
  // (`renew`), the secretary's run idle at its prompt that names another person than the one
  // signed in now is started again first, and the message waits for the new run's prompt.
  void ensureMessageRun(const std::string& session_id, bool renew = false);

  // ---- the records as they stand, for tests ----
  // A copy of the session's reference record (made empty when it had none).
  SessionRef reference(const std::string& session_id) {
    std::lock_guard lock(refs_.mu);
    return refs_.sessions[session_id];
  }
  // The holders filed.
  size_t holderCount() {
    std::lock_guard lock(refs_.mu);
    return refs_.holders.size();
  }
  // Marks the session's last keep-alive start failed, as a start that fails does.
  void failStart(const std::string& session_id) {
    std::lock_guard lock(refs_.mu);
    refs_.sessions[session_id].failed = true;
  }
  // Test seam: called by a keep-alive start once it has its place, before it opens the session.
  void onPlaced(std::function<void(const std::string&)> f) { placedHook_ = std::move(f); }

 private:
  std::function<void()> holdSessions(const api::SessionHolder& holder, const std::string& key);
  void releaseHold(const std::string& key, const std::shared_ptr<Holder>& holder);
  void watchReferences(std::stop_token stop);
  void lookAt(const std::string& session_id, const std::shared_ptr<StartPlaces>& places);
  void startFor(const std::string& session_id, int64_t count, bool want, StartPlaces& places);
  void waitReferenceStart(const std::string& session_id);
  void armTimer(const std::string& session_id, SessionRef& r, base::Duration linger);
  void expireReference(const std::string& session_id, const std::shared_ptr<LingerTimer>& t);
  // REQUIRES: refs_.mu held (also for armTimer).
  void stopTimer(SessionRef& r);
  // The session's status now, in a read of its own; store failures through StoreErr.
  api::SessionStatus sessionStatus(const std::string& session_id);
  // Whether the secretary started its run (of a session of that purpose) again for a message.
  bool renewedForMessage(const std::string& purpose, const std::string& session_id,
                         const std::string& runtime_id);

  const Needs needs_;
  std::mutex& opening_;
  const std::string& startID_;
  Statuses& statuses_;
  References refs_;                                     // its mu guards all reference state
  std::function<void(const std::string&)> placedHook_;  // onPlaced
};

}  // namespace quav::session::service
