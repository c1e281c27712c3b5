// What the service keeps in memory of who holds its sessions: per session its shutdown count,
// its holds, whether a keep-alive start is wanted or under way, and its linger timer; per holder
// the sessions it holds at which counts. Internal to the session service; nothing of it is
// stored, so a new host life starts from empty records.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/queue.h"
#include "base/tasks.h"

namespace quav::session::service {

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

}  // namespace quav::session::service
