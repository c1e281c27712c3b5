// The account long poll (longpoll.cc): WaitAccount waits until a change mark the caller holds
// moves (marks.h), or its bound passes, and answers every counter with what moved since the held
// ones. With a work board the agents mark adds the board's counter, and the first long poll starts
// the one thread that turns the board's agents changes into a wake of every long poll, so that a
// waiter waits on one signal; it ends with the part.
//
// Locks: none of its own; the marks' (a leaf) is taken briefly at each look, never across the
// wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/module/records/service/marks.h"
#include "app/module/records/service/options.h"
#include "base/clock.h"
#include "base/context.h"

namespace quav::api {
struct InboxChanges;
struct TreeChanges;
struct WaitAccountRequest;
struct WaitAccountResult;
}  // namespace quav::api

namespace quav::records::service {

class LongPoll {
 public:
  LongPoll(const Options& opt, base::TimeSource& clock, Marks& marks);
  LongPoll(const LongPoll&) = delete;
  LongPoll& operator=(const LongPoll&) = delete;

  // Waits until a held mark moves (25 s at most by default), then answers what moved.
  api::WaitAccountResult WaitAccount(const base::Context& ctx, const api::WaitAccountRequest& req);

  // What moved in the inbox from one of its marks to another, for an answer to a caller that
  // held another inbox mark than the current one (the service's inboxChanges). Set before the
  // first long poll.
  using InboxChangesFn =
      std::function<std::shared_ptr<api::InboxChanges>(int64_t since, int64_t upto)>;
  void inboxFrom(InboxChangesFn fn) { inbox_ = std::move(fn); }
  // The tree's changes between two values of its mark (the service's treeChanges), set before
  // the first long poll; none answers no tree_changes.
  std::function<api::TreeChanges(int64_t since, int64_t upto)> treeChanges;

 private:
  // Has the board's agents wake the long polls, from the first one on.
  void watchBoard();

  const Options& opt_;
  base::TimeSource& clock_;
  Marks& marks_;
  InboxChangesFn inbox_;
  // The one watcher of the board's agents for every long poll, started by the first.
  std::once_flag board_watch_once_;
  std::jthread board_watch_;
};

}  // namespace quav::records::service
