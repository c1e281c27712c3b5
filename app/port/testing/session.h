// The session module's faces (app/port/session.h) as tests fake them: the host's sessions (their
// counts, the statuses of its event stream with their holders), this host's own sessions
// as the records read them, and the secretary's own
// sessions (FakePurposeSessions: each secretary fake derives from it and overrides only what it
// shows; a call not overridden answers as a host with no conversation of the secretary's yet,
// whose sessions all wait at their prompt, tell no change and hold nothing, that gives no
// hand-off, has nothing waiting and refuses every other read and write), and this device's
// stamps of the records' requests (none until a test names the ops it stamps and how).
// Header-only, so that any test program that links the taker can take them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/session.h"
#include "base/error.h"
#include "base/signal.h"
#include "server/api/model/session.h"

namespace quav::port::testing {

// The sessions as the host reads them: the counts a test sets; no hand-off ask taken (a test
// that asks derives from it) and no outages check; statuses that move when a test says so, with
// holders it may refuse (the holder "refused").
class FakeHostSessions : public port::HostSessions {
 public:
  std::atomic<int64_t> busy{0};
  std::atomic<int64_t> live{0};
  std::atomic<bool> fail{false};  // the counts cannot be read
  int64_t Busy() override {
    if (fail) throw base::Error("the store is gone");
    return busy;
  }
  int64_t LiveRuntimes() override {
    if (fail) throw base::Error("the store is gone");
    return live;
  }
  std::string AskHandoff(const base::Context&, const std::string&, const std::string&,
                         const std::string&, int64_t, int64_t) override {
    throw base::Error("no hand-off is asked here");
  }
  std::shared_ptr<const base::Signal> Changed() override {
    std::lock_guard lock(mu_);
    return changed_;
  }
  api::WaitSessionsResult WaitSessions(const base::Context&,
                                       const api::WaitSessionsRequest& req) override {
    std::lock_guard lock(mu_);
    api::WaitSessionsResult r;
    r.Items = std::vector<std::shared_ptr<api::SessionStatusItem>>{};
    for (size_t i = static_cast<size_t>(req.After.value_or(0)); i < moves_.size(); ++i) {
      auto item = std::make_shared<api::SessionStatusItem>();
      item->ID = moves_[i];
      r.Items->push_back(std::move(item));
    }
    r.Next = static_cast<int64_t>(moves_.size());
    return r;
  }
  std::function<void()> HoldSessions(const api::SessionHolder& holder) override {
    if (holder.ID == "refused") throw base::Error("holder refused");
    std::lock_guard lock(mu_);
    ++held_;
    return [this] {
      std::lock_guard lock(mu_);
      --held_;
    };
  }
  // No outages check: the host lists only the checks it was given.
  port::StartupChecks* Outages() override { return nullptr; }
  // One session's status moved.
  void Move(const std::string& id) {
    std::shared_ptr<base::Signal> fired;
    {
      std::lock_guard lock(mu_);
      moves_.push_back(id);
      fired = std::exchange(changed_, std::make_shared<base::Signal>());
    }
    fired->Notify();
  }
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  std::mutex mu_;  // guards changed_, moves_ and held_
  std::shared_ptr<base::Signal> changed_ = std::make_shared<base::Signal>();
  std::vector<std::string> moves_;
  int held_ = 0;
};

class FakePurposeSessions : public port::PurposeSessions {
 public:
  std::vector<std::shared_ptr<api::SessionSummary>> ListOwn(int) override { return {}; }
  std::shared_ptr<api::SessionSummary> CreateOwn(const std::string&, const std::string&,
                                                 const std::string&, const std::string&) override {
    return nullptr;
  }
  void Open(const std::string&, const std::string&) override {}
  void Shutdown(const std::string&, const std::string&) override {}
  void Archive(const std::string&, const std::string&) override {}
  std::function<void()> HoldSession(const std::string&) override {
    return [] {};
  }
  bool AtPrompt(const std::string&) override { return true; }
  std::shared_ptr<const base::Signal> Changed() override { return nullptr; }
  std::optional<int64_t> ContextTokens(const std::string&) override { return std::nullopt; }

  void SubmitHost(const std::string&, const std::string&, const std::string&, const std::string&,
                  const std::string&) override {
    throw base::Error("secretary: this host takes no host turns");
  }
  std::string AskHandoff(const std::string&, const std::string&, const std::string&, base::Duration,
                         base::Duration) override {
    return "";
  }
  void Compact(const std::string&) override {
    throw base::Error("secretary: this host compacts no conversation");
  }
  api::ListMessagesResult ListMessages(const api::ListMessagesRequest&) override {
    throw base::Error("secretary: this host lists no messages");
  }
  void RestartIdle(const std::string&, const std::string&, const std::string&) override {
    throw base::Error("secretary: this host restarts no run");
  }
  void SendMessage(const std::string&, const std::string&, const std::string&) override {
    throw base::Error("secretary: this host sends no message");
  }
  bool Own(const std::string&) override {
    throw base::Error("secretary: this session service reads no sessions");
  }
  api::CreateSessionResult Create(const api::CreateSessionRequest&) override {
    throw base::Error("secretary: this session service makes no sessions");
  }
  std::shared_ptr<api::SessionSummary> Get(const std::string&) override {
    throw base::Error("secretary: this host reads no session");
  }
  std::vector<std::shared_ptr<api::WaitingItem>> ListWaiting() override { return {}; }
};

// This host's own sessions as the records read them: those the test names as held here (each
// with items at positions 1..count of each kind, or a read that fails), and the projects of
// sessions by id (any other is not read here).
class FakeOwnSessions final : public port::OwnSessions {
 public:
  explicit FakeOwnSessions(std::set<std::string> owned = {},
                           std::map<std::string, std::string> projects = {})
      : owned_(std::move(owned)), projects_(std::move(projects)) {}

  int64_t count = 0;
  bool fail = false;
  std::vector<int> asked;  // the n of each read, in order

  bool Owns(const std::string& session_id) override { return owned_.contains(session_id); }
  std::optional<std::string> ProjectOf(const std::string& session_id) override {
    auto it = projects_.find(session_id);
    if (it == projects_.end()) return std::nullopt;
    return it->second;
  }
  port::OwnPage<api::Message> MessagesAfter(const std::string&, int64_t after, int n) override {
    return page<api::Message>(after, n);
  }
  port::OwnPage<api::Turn> TurnsAfter(const std::string&, int64_t after, int n) override {
    return page<api::Turn>(after, n);
  }
  port::OwnPage<api::HeldRequest> RequestsAfter(const std::string&, int64_t after, int n) override {
    return page<api::HeldRequest>(after, n);
  }

 private:
  template <class T>
  port::OwnPage<T> page(int64_t after, int n) {
    {
      std::lock_guard lock(mu_);
      asked.push_back(n);
    }
    if (fail) throw base::Error("session store: disk I/O error");
    port::OwnPage<T> out;
    out.next = after;
    for (int64_t seq = after + 1; seq <= count && static_cast<int>(out.items.size()) < n; ++seq) {
      auto item = std::make_shared<T>();
      item->ID = "i" + std::to_string(seq);
      out.items.push_back(std::move(item));
      out.next = seq;
    }
    return out;
  }

  const std::set<std::string> owned_;
  const std::map<std::string, std::string> projects_;
  std::mutex mu_;  // guards asked
};

// This device's stamps of the records' requests: the ops a test names, each stamped as its hook
// says; without a hook a request passes as it came.
class FakeRequestStamps final : public port::RequestStamps {
 public:
  std::set<std::string, std::less<>> ops;
  std::function<std::shared_ptr<const void>(std::string_view op, const void* request)> stamp;

  bool Stamps(std::string_view op) override { return ops.contains(op); }
  std::shared_ptr<const void> Stamp(std::string_view op, const api::model::RecordDesc&,
                                    const void* request) override {
    if (stamp) return stamp(op, request);
    return std::shared_ptr<const void>(std::shared_ptr<const void>(), request);
  }
};

// This device's turns as a test gives them (turns); with none, it opened none.
class FakeLocalTurns final : public port::LocalTurns {
 public:
  std::vector<std::shared_ptr<api::UsageTurn>> UsageTurns(base::Time since) override {
    if (!turns) return {};
    return turns(since);
  }
  std::function<std::vector<std::shared_ptr<api::UsageTurn>>(base::Time since)> turns;
};

}  // namespace quav::port::testing
