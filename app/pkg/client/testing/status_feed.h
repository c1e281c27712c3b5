// The host's long poll of its sessions' statuses (session WaitSessions) as a scripted host
// answers it: a status sequence that the test moves, read the way the host's is. A poll after 0 or
// without a wait answers at once with every session that moved; one after a sequence number
// waits, until the request ends or its wait_ms pass, for the sequence to move past it or the host
// to start again, and answers the sessions that moved past it.
//
//   client::testing::StatusFeed feed;   // outlives the host
//   feed.Attach(host);
//   feed.Move("se_1");                  // se_1's status moved
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/pkg/client/testing/scripted_host.h"
#include "base/wait.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"

namespace quav::client::testing {

class StatusFeed {
 public:
  // Answers the host's session WaitSessions from now on; the feed must outlive the host.
  void Attach(ScriptedHost& host) {
    host.On("session WaitSessions", [this](const Logged& l) { return Answer(l); });
  }

  // A session's status moved.
  void Move(const std::string& id) {
    std::lock_guard lock(mu_);
    moved_[id] = ++next_;
    cv_.notify_all();
  }
  // The sequence reached.
  int64_t Next() {
    std::lock_guard lock(mu_);
    return next_;
  }
  // Waits until n polls wait in the feed, for at most `within`; whether they came.
  bool AwaitWaiting(int n, base::Duration within) {
    std::unique_lock lock(mu_);
    return base::Wait(cv_, lock, base::Context().WithTimeout(within),
                      [&] { return waiting_ >= n; });
  }
  // The host started again: a start id of its own and its sequence from the start.
  void Restart() {
    std::lock_guard lock(mu_);
    start_ = "start-" + std::to_string(++starts_);
    next_ = 1;
    moved_.clear();
    cv_.notify_all();
  }

 private:
  static int64_t Number(const std::string& query, const std::string& name) {
    const std::string key = name + "=";
    size_t at = query.starts_with(key) ? 0 : query.find("&" + key);
    if (at == std::string::npos) return 0;
    at += at == 0 ? key.size() : key.size() + 1;
    return std::stoll(query.substr(at, query.find('&', at) - at));
  }

  Canned Answer(const Logged& l) {
    const int64_t after = Number(l.query, "after");
    const int64_t wait_ms = Number(l.query, "wait_ms");
    std::unique_lock lock(mu_);
    const std::string start = start_;
    if (after > 0 && wait_ms > 0 && after <= next_) {
      ++waiting_;
      cv_.notify_all();
      base::Wait(cv_, lock, l.context.WithTimeout(wait_ms * base::kMillisecond),
                 [&] { return next_ > after || start_ != start; });
      --waiting_;
      cv_.notify_all();
    }
    api::WaitSessionsResult r;
    r.Items.emplace();
    for (const auto& [id, n] : moved_) {
      if (after > 0 && n <= after) continue;
      auto item = std::make_shared<api::SessionStatusItem>();
      item->ID = id;
      r.Items->push_back(item);
    }
    r.Next = next_;
    r.StartID = start_;
    return Canned{200, api::ToJSON(r)};
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  int64_t next_ = 1;
  int starts_ = 1;
  std::string start_ = "start-1";
  std::map<std::string, int64_t> moved_;
  int waiting_ = 0;  // polls waiting now
};

}  // namespace quav::client::testing
