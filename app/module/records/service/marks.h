// The change marks: one counter for each of the twelve mark groups (server/pkg/feedkinds'
// kMarkGroups), with a short history of which record keys each step moved. Every change of the
// copy, and every outside event that changes what a user interface shows, moves one or more
// groups; user interfaces hold the counters they last saw and wait for a move (WaitAccount,
// longpoll_part.h). Counters live in memory only and start at 0 with the host.
//
// The history keeps the last 256 moves of a group, each of at most 1000 keys; a larger move, or
// a whole one, clears it, and since answers "all" for a span it cannot tell.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/signal.h"
#include "server/pkg/feedkinds/feedkinds.h"

namespace quav::records::service {

// What moved of one group: the whole group, or these keys (possibly none).
using Change = feedkinds::Moved;
// Changes by group name.
using Changes = std::map<std::string, Change, std::less<>>;

// One group moved whole, and one moved by these keys.
inline Changes Whole(std::string_view group) {
  Changes c;
  c[std::string(group)].whole = true;
  return c;
}
inline Changes Keyed(std::string_view group, std::vector<std::string> keys) {
  Changes c;
  c[std::string(group)].keys = std::move(keys);
  return c;
}

inline constexpr size_t kMarkHistory = 256;
inline constexpr size_t kMarkMostKeys = 1000;

class Marks {
 public:
  Marks();
  Marks(const Marks&) = delete;
  Marks& operator=(const Marks&) = delete;

  // Moves each named group by one step and fires the moved signal; an empty set does nothing.
  // A group outside the twelve is a fault of the program.
  void move(const Changes& changes);
  // The group's counter.
  int64_t mark(std::string_view group) const;

  struct Since {
    std::vector<std::string> keys;  // in the order first moved
    bool all = false;               // the history cannot tell: read the whole group
  };
  // The keys moved by the steps after from, up to and including to.
  Since since(std::string_view group, int64_t from, int64_t to) const;

  // Whether the chat copy is live; a change fires the moved signal.
  void setLive(bool live);

  // Fires at the next move or change of the live flag.
  std::shared_ptr<const base::Signal> MarksChanged() const;
  // Fires the long polls' signal alone: something they count beside the marks moved.
  void wake();

  // Every counter, the live flag and the current signals, read in one step.
  struct Snapshot {
    std::map<std::string, int64_t> marks;
    bool live = false;
    std::shared_ptr<const base::Signal> moved;
    // What the long polls wait on: fired with moved, and by wake.
    std::shared_ptr<const base::Signal> woken;
  };
  Snapshot snapshot() const;

 private:
  struct KindMove {
    int64_t at = 0;
    std::vector<std::string> keys;
  };
  struct KindMarks {
    int64_t at = 0;
    int64_t from = 0;            // the lowest counter the history can tell from
    std::deque<KindMove> moves;  // one a counter value above from, up to at, oldest first
  };
  KindMarks& group(std::string_view name);
  const KindMarks& group(std::string_view name) const;
  // Fires and replaces moved_ (when moved) and woken_. REQUIRES: mu_ held.
  void fireLocked(bool moved);

  mutable std::mutex mu_;  // guards kinds_, live_, moved_ and woken_
  std::map<std::string, KindMarks, std::less<>> kinds_;
  bool live_ = false;
  std::shared_ptr<base::Signal> moved_;
  std::shared_ptr<base::Signal> woken_;
};

}  // namespace quav::records::service
