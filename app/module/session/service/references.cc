// Holders, references and linger: who holds a session at which shutdown count, the reference
// watcher that arms linger timers and launches keep-alive starts after every status change and
// every hold or release, the linger expiry, and the run check before a message.
#include "app/module/session/service/references.h"

#include <mutex>
#include <optional>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/later.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/settings_read.h"
#include "app/module/session/service/statuses.h"
#include "app/module/session/service/stopping.h"
#include "app/port/secretary.h"
#include "base/context.h"
#include "base/wait.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// Keep-alive starts between their launch and the end of STARTING, at most.
constexpr int kStartPlaces = 3;

// The key prefix keeps page holds and host holds apart in refs_.holders, even under equal ids, and
// it alone decides whether a hold also counts in hosts. A page hold only raises refs, which holds
// off the linger; a host hold can also have a run started.
constexpr char kPageKey[] = "page:";
constexpr char kHostKey[] = "host:";

bool HostKey(const std::string& key) { return key.starts_with(kHostKey); }

// A status in which a run is doing or waiting for something: it never lingers out.
bool Engaged(api::SessionStatus st) {
  return st == api::SessionStatus::STARTING || st == api::SessionStatus::WORKING ||
         st == api::SessionStatus::NEEDS_YOU;
}

// Gives an empty field for a failure that is no fail::Error, so startFor treats such a failure as
// one that does not concern the holder.
std::string FieldOf(const std::exception_ptr& err) {
  const auto* f = base::As<fail::Error>(err);
  return f ? f->Field() : "";
}

}  // namespace

// ---- the start places and the live run's message wait ----

bool StartPlaces::Take(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // When the wait ends without a free place, none is taken, so a caller that gets false must not
  // call Give.
  if (!base::Wait(cv_, lock, ctx, [&] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void StartPlaces::Give() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // One freed place can serve one waiter, so waking one is enough; it is woken after the mutex is
  // released and need not block on it.
  cv_.notify_one();
}

// ---- the part ----

Holders::Holders(Core& core, Needs needs)
    : Part(core),
      needs_(std::move(needs)),
      opening_(core.opening()),
      startID_(core.StartID()),
      statuses_(*needs_.Statuses) {}

void Holders::Start() {
  refs_.watcher.Start([this](std::stop_token stop) { watchReferences(stop); });
}

void Holders::Stop() {
  // The watcher goes first because it is the one that launches keep-alive starts and linger
  // countdowns into jobs.
  refs_.watcher.Close();
  refs_.jobs.Close();
}

// ---- counts and flags ----

int64_t Holders::shutdownCount(const std::string& session_id) {
  std::lock_guard lock(refs_.mu);
  return refs_.sessions[session_id].count;
}

// Starts a new count for the session, which makes the holds taken at older counts stale without
// touching them. With count 4 and two holds, this leaves count 5 and refs 0; releasing those holds
// later finds 4 != 5 and skips the decrement, so refs stays 0 and does not fall to -2.
void Holders::invalidateReferences(const std::string& session_id) {
  {
    std::lock_guard lock(refs_.mu);
    SessionRef& r = refs_.sessions[session_id];
    ++r.count;
    r.refs = 0;
    r.hosts = 0;
    r.want = false;
    r.failed = false;
    r.attempted.clear();
    stopTimer(r);
  }
  statuses_.notifyStatus(session_id);
}

void Holders::clearFailed(const std::string& session_id) {
  std::lock_guard lock(refs_.mu);
  refs_.sessions[session_id].failed = false;
}

bool Holders::startFailed(const std::string& session_id) {
  std::lock_guard lock(refs_.mu);
  auto it = refs_.sessions.find(session_id);
  return it != refs_.sessions.end() && it->second.failed;
}

// A reference is good only at the session's present count and while a host hold counts for it;
// page holds are not enough.
bool Holders::referenceAllowed(const api::SessionReference& ref) {
  std::lock_guard lock(refs_.mu);
  const SessionRef& r = refs_.sessions[ref.ID];
  return r.count == ref.ShutdownCount && r.hosts > 0;
}

void Holders::referenceChanged(const std::string& session_id) {
  {
    std::lock_guard lock(refs_.mu);
    // The id goes into dirty before the wake, so a watcher woken by it finds the id there. As
    // dirty is a set, several changes of one session before the next round cost one look.
    refs_.dirty.insert(session_id);
  }
  refs_.wake.TryPush(true);
}

// ---- holds ----

std::function<void()> Holders::HoldSessions(const api::SessionHolder* holder) {
  // No holder still yields a callable release, so the caller need not tell the two cases apart.
  if (holder == nullptr) return [] {};
  return holdSessions(*holder, kPageKey + holder->ID);
}

std::function<void()> Holders::HoldSession(const std::string& session_id) {
  api::SessionHolder h;
  // A fresh id for each call gives each host hold a key of its own, so two holds of one session
  // add up and do not replace each other.
  h.ID = core_.newID("host_");
  auto ref = std::make_shared<api::SessionReference>();
  ref->ID = session_id;
  // A shutdown between this read and the lock in holdSessions makes the hold stale: it is kept,
  // but counts for nothing.
  ref->ShutdownCount = shutdownCount(session_id);
  h.Sessions.emplace().push_back(std::move(ref));
  return holdSessions(h, kHostKey + h.ID);
}

// Replaces whatever is held under key with the given sessions and returns the release. Input is
// checked first, then the store is read without refs_.mu, and the counters change last under one
// lock, so a refused hold leaves the earlier one in force.
std::function<void()> Holders::holdSessions(const api::SessionHolder& holder,
                                            const std::string& key) {
  if (holder.ID.empty() || holder.ID.size() > 128) throw fail::SessionHolderIdLengthOutOfRange();
  auto held = std::make_shared<Holder>();
  for (const std::shared_ptr<api::SessionReference>& ref : holder.GetSessions()) {
    if (!ref || ref->ShutdownCount < 0) {
      throw fail::SessionReferencesNeedNonnegativeShutdownCount();
    }
    hostcontract::CheckID("id", ref->ID);
    // Naming a session twice at the same count makes one entry and so one reference; naming it at
    // 2 and at 3 is refused.
    auto [it, added] = held->sessions.emplace(ref->ID, ref->ShutdownCount);
    if (!added && it->second != ref->ShutdownCount) {
      throw fail::SessionNeedsOneShutdownCount();
    }
  }
  std::set<std::string> failing;  // held sessions whose status is ERROR
  try {
    st_->Read([&](store::Tx& tx) {
      failing.clear();
      for (auto it = held->sessions.begin(); it != held->sessions.end();) {
        model::Session s = core_.load(tx, it->first);
        // A session that is not active is dropped from the hold and does not fail it; the other
        // sessions are still held.
        if (s.State != model::State::kActive) {
          it = held->sessions.erase(it);
          continue;
        }
        if (statuses_.status(tx, s, core_.current(tx, s)).first == api::SessionStatus::ERROR) {
          failing.insert(s.ID);
        }
        ++it;
      }
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }

  const bool host = HostKey(key);
  std::set<std::string> announce;
  {
    std::unique_lock lock(refs_.mu);
    // Counts from another host life cannot be compared with this one's, so they are replaced
    // below. A holder without a StartID is taken as belonging to this life.
    const bool other_life = holder.StartID && *holder.StartID != startID_;
    for (auto& [id, count] : held->sessions) {
      const SessionRef& r = refs_.sessions[id];
      if (other_life) {
        count = r.count;  // a holder from another host life adopts this life's counts
      } else if (r.count < count) {
        // With the session at count 3, a hold at 5 is refused here, while one at 2 passes and is
        // stale. Only held has been changed so far, so there is nothing to undo.
        lock.unlock();
        throw fail::SessionShutdownCountAheadHost();
      }
    }
    std::shared_ptr<Holder> previous;
    if (auto it = refs_.holders.find(key); it != refs_.holders.end()) previous = it->second;
    for (auto& [id, r] : refs_.sessions) {
      // Dropping a session from the hold forgets that this key already tried to start it.
      if (!held->sessions.contains(id)) r.attempted.erase(key);
    }
    // The old hold is taken off before the new one is added, under the same lock. If a key held A
    // and B and now holds B and C, A goes from 1 to 0, B from 1 to 0 and back to 1, and C from 0
    // to 1; B's passing 0 is never seen outside.
    if (previous) {
      for (const auto& [id, count] : previous->sessions) {
        SessionRef& r = refs_.sessions[id];
        if (count == r.count) {
          --r.refs;
          if (host) --r.hosts;
        }
        refs_.dirty.insert(id);
      }
    }
    refs_.holders[key] = held;
    for (const auto& [id, count] : held->sessions) {
      SessionRef& r = refs_.sessions[id];
      if (count == r.count) {
        ++r.refs;
        if (host) ++r.hosts;
        bool held_before = false;
        if (previous) {
          auto it = previous->sessions.find(id);
          held_before = it != previous->sessions.end() && it->second == count;
        }
        // A start is wanted only when a host hold is new for this session at this count. Renewing
        // the same hold asks for nothing, and a session in ERROR that this key already tried is
        // not tried again.
        if (host && !held_before && !(r.attempted.contains(key) && failing.contains(id))) {
          // Clearing the failed mark is announced, but only after the lock is released, hence the
          // set.
          if (r.failed) announce.insert(id);
          r.want = true;
          r.failed = false;
          r.attempted.insert(key);
        }
        // The countdown is cancelled here and not left to the watcher's next round, so it cannot
        // run out in between.
        if (r.timer) stopTimer(r);
      }
      // A stale hold counts for nothing but still makes the watcher look.
      refs_.dirty.insert(id);
    }
  }
  for (const std::string& id : announce) statuses_.notifyStatus(id);
  refs_.wake.TryPush(true);

  // Copies of the returned function share this flag, so the hold is released once however often
  // they are called. The function captures this and must not be called after the Holders is gone.
  auto once = std::make_shared<std::once_flag>();
  return [this, key, held, once] { std::call_once(*once, [&] { releaseHold(key, held); }); };
}

// Undoes a hold only if it is still the one stored under its key. Its sessions are marked dirty
// either way, so that the watcher arms a linger or drops one as needed.
void Holders::releaseHold(const std::string& key, const std::shared_ptr<Holder>& holder) {
  const bool host = HostKey(key);
  {
    std::lock_guard lock(refs_.mu);
    auto it = refs_.holders.find(key);
    // A later hold under the same key replaced this one and took its sessions over.
    if (it != refs_.holders.end() && it->second == holder) {
      refs_.holders.erase(it);
      for (const auto& [id, count] : holder->sessions) {
        SessionRef& r = refs_.sessions[id];
        // A shutdown since the hold was taken has already zeroed the counters, so a stale entry
        // must not be subtracted again.
        if (count == r.count) {
          --r.refs;
          if (host) --r.hosts;
        }
        if (host) r.attempted.erase(key);
      }
    }
    for (const auto& [id, count] : holder->sessions) refs_.dirty.insert(id);
  }
  refs_.wake.TryPush(true);
}

// ---- the watcher ----

void Holders::watchReferences(std::stop_token) {
  // Shared with the start jobs, which may still use the places after this loop has ended.
  auto places = std::make_shared<StartPlaces>(kStartPlaces);
  while (refs_.wake.Pop(ctx_)) {
    std::set<std::string> dirty;
    {
      std::lock_guard lock(refs_.mu);
      // Swapping empties the set under the lock; ids marked while this round runs are kept for the
      // next one.
      dirty.swap(refs_.dirty);
    }
    for (const std::string& id : dirty) lookAt(id, places);
  }
  std::lock_guard lock(refs_.mu);
  for (auto& [id, r] : refs_.sessions) stopTimer(r);
}

// Compares what the store says of the session with its holds, then arms or stops the linger and
// launches a start if one is due. It works from the present state and not from the event that woke
// it, so extra looks do no harm.
void Holders::lookAt(const std::string& session_id, const std::shared_ptr<StartPlaces>& places) {
  bool active = false, live = false, stopped = false, untrusted = false;
  api::SessionStatus st{};
  try {
    st_->Read([&](store::Tx& tx) {
      model::Session s = core_.load(tx, session_id);
      std::optional<model::Runtime> rt = core_.current(tx, s);
      st = statuses_.status(tx, s, rt).first;
      active = s.State == model::State::kActive;
      live = rt && rt->Live();
      stopped = rt && rt->Stopped;
      untrusted = rt && rt->StopIntent == "untrusted";
    });
  } catch (const std::exception&) {
    return;  // a deleted session among others
  }
  // Asked only when a countdown is to start, and not under the lock: the getter reads a live
  // setting; what the countdown depends on is decided once the lock is taken again.
  const bool lingers = live && !Engaged(st);
  std::optional<base::Duration> linger;
  std::unique_lock lock(refs_.mu);
  // The lock is dropped to read the setting, so refs and timer are tested before it and again
  // afterwards. The loop reads the setting at most once, as linger is then filled.
  while (lingers && !linger) {
    const SessionRef& r = refs_.sessions[session_id];
    if (r.refs > 0 || r.timer) break;
    lock.unlock();
    base::Duration d = LiveDuration(opt_, "linger");
    // A linger of zero or less is replaced by the default, so a countdown always has a positive
    // length.
    linger = d > base::Duration::zero() ? d : DefaultDuration("linger");
    lock.lock();
  }
  SessionRef& r = refs_.sessions[session_id];
  if (r.refs <= 0 && lingers) {
    // linger is filled here: the loop leaves it empty only if there is a reference or a timer, and
    // the lock has been held since that test.
    if (!r.timer) armTimer(session_id, r, *linger);
  } else if (r.timer) {
    // Reached when the session is held again, its run is engaged, or no run is live.
    stopTimer(r);
  }
  // A start needs an active session without a live run, a host hold and no start under way. A
  // session in ERROR, or whose run was stopped as untrusted, also needs want, so a failing start
  // is not repeated until a new host hold asks for it.
  if (active && !live && r.hosts > 0 && !r.pending &&
      (r.want || (st != api::SessionStatus::ERROR && !untrusted))) {
    // The wish is used up by this start and handed on to Open; the count goes along so that
    // startFor can tell whether a shutdown came in between.
    const bool want = std::exchange(r.want, false);
    const int64_t count = r.count;
    // Set before the launch and cleared by startFor, so that later looks do not launch a second
    // start for the session.
    r.pending = true;
    const bool launched =
        refs_.jobs.Start([this, session_id, count, want, places](std::stop_token) {
          startFor(session_id, count, want, *places);
        });
    if (!launched) r.pending = false;  // the service is stopping
  } else if (live && !stopped) {
    r.want = false;  // the wanted run is there
  }
}

void Holders::startFor(const std::string& session_id, int64_t count, bool want,
                       StartPlaces& places) {
  // The job waits here for one of the places; false means the service's context ended, and nothing
  // is opened.
  if (!places.Take(ctx_)) return;
  if (placedHook_) placedHook_(session_id);
  api::OpenSessionRequest req;
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = core_.newID("ref_");
  req.ID = session_id;
  api::SessionReference hold;
  hold.ID = session_id;
  hold.ShutdownCount = count;
  std::exception_ptr err;
  try {
    needs_.Open(req, &hold, want);
  } catch (...) {
    err = std::current_exception();
  }
  {
    std::lock_guard lock(refs_.mu);
    SessionRef& r = refs_.sessions[session_id];
    // The failure is recorded only if it still concerns the present holds. A start launched at
    // count 2 that fails after a shutdown has made it 3 marks nothing, nor does an error on the
    // field holder.
    if (err && FieldOf(err) != "holder" && r.count == count && r.hosts > 0) r.failed = true;
    r.pending = false;
  }
  if (err) {
    log_.Debug("a keep-alive start failed",
               {{"session", session_id}, {"error", base::TextOf(err)}});
  }
  statuses_.notifyStatus(session_id);
  // The place is kept until the session leaves STARTING, so kStartPlaces bounds the runs starting
  // up and not just the calls of Open. A failed start gives its place back at once.
  if (!err) waitReferenceStart(session_id);
  places.Give();
}

void Holders::waitReferenceStart(const std::string& session_id) {
  for (;;) {
    // The signal is fetched before the status is read; a change that falls between the read and
    // the wait then still ends the wait.
    std::shared_ptr<base::Signal> changed = statuses_.StatusChanged();
    try {
      if (sessionStatus(session_id) != api::SessionStatus::STARTING) return;
    } catch (const std::exception&) {
      return;
    }
    if (!changed->Wait(ctx_)) return;
  }
}

api::SessionStatus Holders::sessionStatus(const std::string& session_id) {
  api::SessionStatus st{};
  try {
    st_->Read([&](store::Tx& tx) {
      model::Session s = core_.load(tx, session_id);
      st = statuses_.status(tx, s, core_.current(tx, s)).first;
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return st;
}

// ---- linger ----

void Holders::armTimer(const std::string& session_id, SessionRef& r, base::Duration linger) {
  auto t = std::make_shared<LingerTimer>();
  r.timer = t;
  // The linger counts from now, not from when its task gets to run: a task started late (a busy
  // machine, a clock moved meanwhile) still ends it when it was due.
  const base::Instant due = base::Later(clock_->Steady(), linger);
  refs_.jobs.Start([this, session_id, t, due](std::stop_token stop) {
    // Passes a stop of the job on to the timer's own source, so the sleep needs to watch only one
    // token besides ctx_.
    std::stop_callback relay(stop, [t] { t->stop.request_stop(); });
    // With a linger of 60 seconds and a task that gets to run 5 seconds late, 55 are left; if
    // nothing is left, the sleep is skipped.
    const base::Duration left = due - clock_->Steady();
    if (left > base::Duration::zero() &&
        !clock_->SleepFor(ctx_.WithStop(t->stop.get_token()), left)) {
      return;
    }
    // Needed as well as the sleep's result, since a countdown that is already due does not sleep
    // and would miss a stop.
    if (t->stop.stop_requested() || ctx_.Done()) return;
    expireReference(session_id, t);
  });
}

// The caller holds refs_.mu. The stop is only a request: a task already past its own checks is
// held back because the session's timer is no longer its own.
void Holders::stopTimer(SessionRef& r) {
  if (!r.timer) return;
  r.timer->stop.request_stop();
  r.timer.reset();
}

void Holders::stopLinger(const std::string& session_id) {
  std::lock_guard lock(refs_.mu);
  auto it = refs_.sessions.find(session_id);
  if (it != refs_.sessions.end()) stopTimer(it->second);
}

// Ends the run if the countdown t is still the valid one. Locks are taken in the order session,
// opening_, the run's input, refs_.mu; other code that takes several of them must keep to it.
void Holders::expireReference(const std::string& session_id,
                              const std::shared_ptr<LingerTimer>& t) {
  if (ctx_.Done()) return;
  OnExit unlock{core_.lockSession(session_id)};
  std::lock_guard opening(opening_);
  std::string runtime_id;
  try {
    st_->Read([&](store::Tx& tx) { runtime_id = core_.load(tx, session_id).RuntimeID; });
  } catch (const std::exception&) {
    // Taken as having no live run here; the commit below loads the session again.
    runtime_id.clear();
  }
  std::shared_ptr<LiveRun> run = runtime_id.empty() ? nullptr : core_.runOf(runtime_id);
  std::unique_lock<std::mutex> input;
  if (run) input = std::unique_lock(run->input);
  if (run && run->sending()) {
    // A message is on its way: the countdown starts again once the watcher looks.
    {
      std::lock_guard lock(refs_.mu);
      SessionRef& r = refs_.sessions[session_id];
      // A newer countdown that has replaced t is left alone. The dirty id makes the watcher arm a
      // fresh one with the full linger if the session is still unheld.
      if (r.timer == t) r.timer.reset();
      refs_.dirty.insert(session_id);
    }
    refs_.wake.TryPush(true);
    return;
  }
  std::optional<model::Runtime> stopped;
  try {
    st_->Commit([&](store::Tx& tx) {
      // Clears what an earlier pass of the callback may have left, so that the result belongs to
      // the pass that counts.
      stopped.reset();
      model::Session s = core_.load(tx, session_id);
      std::optional<model::Runtime> rt = core_.current(tx, s);
      const api::SessionStatus st = statuses_.status(tx, s, rt).first;
      // Held across the stop, so that no hold slips in between the check and the stop.
      std::lock_guard lock(refs_.mu);
      SessionRef& r = refs_.sessions[session_id];
      // A hold, a shutdown or a newer countdown has taken the timer away since the sleep ended, so
      // this one has no say any more.
      if (r.timer != t) return;
      r.timer.reset();
      // A run already stopping keeps the stop intent it was given.
      if (r.refs < 1 && !Engaged(st) && rt && rt->Live() && !rt->Stopped) {
        stopped = needs_.Stopping->stopLiveAs(tx, "linger", s);
      }
    });
  } catch (const std::exception& e) {
    log_.Warn("session linger stop failed", {{"session", session_id}, base::log::Err("error", e)});
    return;
  }
  if (!stopped) return;
  if (stopped->State == model::RuntimeState::kExited) {
    core_.notify(session_id);  // a run held on its folder-trust question ended at once
  } else {
    statuses_.notifyStatus(session_id);
  }
}

// ---- a run for a message ----

bool Holders::renewedForMessage(const std::string& purpose, const std::string& session_id,
                                const std::string& runtime_id) {
  // False means that the message goes to the run as it is: for other purposes, without a
  // secretary, or when the renewal throws.
  if (purpose != "secretary") return false;
  port::Held<port::SessionSecretary> secretary =
      opt_.Later != nullptr ? opt_.Later->Secretary.Hold() : port::Held<port::SessionSecretary>();
  if (!secretary) return false;
  try {
    return secretary->RenewRun(session_id, runtime_id);
  } catch (const std::exception&) {
    return false;  // the message goes to the run as it is
  }
}

// Returns once the session is not STARTING, or at once if its live run is ready and was not
// renewed. It waits out a run that is ending, opens one if none is live, then waits for the start.
void Holders::ensureMessageRun(const std::string& session_id, bool renew) {
  struct Seen {
    bool live = false, unready = false, stopping = false;
    std::string purpose, runtime;
  };
  auto read = [&] {
    Seen f;
    try {
      st_->Read([&](store::Tx& tx) {
        f = Seen{};
        model::Session s = core_.load(tx, session_id);
        std::optional<model::Runtime> rt = core_.current(tx, s);
        // Without a live run the fields keep their defaults, and live == false leads to the open
        // below.
        if (!rt || !rt->Live()) return;
        f.live = true;
        f.unready = rt->Readiness == model::Readiness::kUnknown;
        f.purpose = s.Purpose;
        f.runtime = rt->ID;
        // Only a stop for linger or place is waited out; a run stopped for another reason is
        // handled as a live one.
        f.stopping = rt->Stopped && (rt->StopIntent == "linger" || rt->StopIntent == "place");
      });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    return f;
  };
  // Fetched before the read, as in waitReferenceStart, so that a change right after the read is
  // not missed.
  std::shared_ptr<base::Signal> changed = statuses_.StatusChanged();
  Seen f = read();
  // One deadline for the whole loop, not for each wait: status changes that leave the run stopping
  // do not extend it.
  const base::Context stopping = ctx_.WithTimeout(opt_.LauncherTimeout);
  while (f.stopping) {
    if (!changed->Wait(stopping)) throw fail::SessionRuntimeStopping();
    changed = statuses_.StatusChanged();
    f = read();
  }
  if (!f.live) {
    api::OpenSessionRequest req;
    req.WriteMeta = std::make_shared<api::WriteMeta>();
    req.WriteMeta->CommandID = core_.newID("send_");
    req.ID = session_id;
    // Opened without a hold and without want, as the message and not a holder asks for this run.
    needs_.Open(req, nullptr, false);
    // The new run is STARTING: the message waits for its prompt below.
  } else if (!f.unready && !(renew && renewedForMessage(f.purpose, session_id, f.runtime))) {
    return;
  }
  // A second, fresh deadline. With a LauncherTimeout of 30 seconds, a message that meets a
  // stopping run can wait up to 30 for its end and 30 more for the new start, besides the time
  // Open takes.
  const base::Context starting = ctx_.WithTimeout(opt_.LauncherTimeout);
  for (;;) {
    changed = statuses_.StatusChanged();
    if (sessionStatus(session_id) != api::SessionStatus::STARTING) return;
    // The start is not undone when the time is up; only this message is refused.
    if (!changed->Wait(starting)) throw fail::SessionNotAtPromptYet();
  }
}

}  // namespace quav::session::service
