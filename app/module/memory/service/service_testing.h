// The memory service's tests: a fresh store with the memory tables in a temporary folder, a fake
// clock, a work board with a past source of the test's own, a login the test moves, the real
// account-server client against the scripted account server with the memory routes, and the log
// kept.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/memory_routes.h"
#include "app/dbschema/memory/steps.h"
#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/memory/dal/dal.h"
#include "app/module/memory/service/service.h"
#include "app/port/server.h"
#include "app/port/testing/signed_in.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "base/wait.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/session.h"

namespace quav::memory::service::testing {

// The session service's past source: sessions and their turns as the test lays them.
class FakePast : public workboard::Past {
 public:
  bool Assisted(const std::string& session_id) override {
    std::lock_guard lock(mu_);
    if (!turns_.contains(session_id)) throw fail::SessionNoSessionDevice(session_id);
    return false;
  }
  std::vector<workboard::PastTurn> PastTurns(const std::string& session_id, bool all) override {
    std::lock_guard lock(mu_);
    auto it = turns_.find(session_id);
    if (it == turns_.end()) throw fail::SessionNoSessionDevice(session_id);
    bool any = false;
    for (const workboard::PastTurn& t : it->second) any = any || t.Landed;
    std::vector<workboard::PastTurn> out;
    if (all || any) out = it->second;
    if (after_read_) std::exchange(after_read_, nullptr)();
    return out;
  }
  // Runs once, inside the next reading of turns, after it was read (under the source's lock, so
  // it may not call the source).
  void AfterRead(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    after_read_ = std::move(fn);
  }
  // Adds a turn to the session: its key, state, times (Unix ms; no end for 0) and size.
  void Add(const std::string& session, const std::string& runtime, const std::string& turn,
           api::TurnState state, int64_t opened, int64_t ended, int64_t size, bool landed) {
    auto t = std::make_shared<api::Turn>();
    t->ID = "tu_" + runtime + "_" + turn;
    t->RuntimeID = runtime;
    t->Turn = turn;
    t->State = state;
    t->OpenedAt = hostcontract::Timestamp(base::FromUnixMilli(opened));
    if (ended != 0) t->EndedAt = hostcontract::Timestamp(base::FromUnixMilli(ended));
    std::lock_guard lock(mu_);
    turns_[session].push_back(workboard::PastTurn{.Turn = t, .Size = size, .Landed = landed});
  }
  void Land(const std::string& session, const std::string& turn_id) {
    std::lock_guard lock(mu_);
    LandLocked(session, turn_id);
  }
  // REQUIRES: the source's lock held, as inside AfterRead.
  void LandLocked(const std::string& session, const std::string& turn_id) {
    for (workboard::PastTurn& t : turns_[session]) {
      if (t.Turn->ID == turn_id) t.Landed = true;
    }
  }
  void Empty(const std::string& session) {
    std::lock_guard lock(mu_);
    turns_[session];
  }

 private:
  std::mutex mu_;  // guards turns_ and after_read_
  std::map<std::string, std::vector<workboard::PastTurn>> turns_;
  std::function<void()> after_read_;
};

// Keeps every record logged.
class Captured : public base::log::Handler {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const base::log::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  // The messages logged, in order.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.msg);
    return out;
  }
  // The attribute of the last record with that message, as text; empty when none.
  std::string Attr(const std::string& msg, const std::string& key) {
    std::lock_guard lock(mu_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->msg != msg) continue;
      for (const auto& a : it->attrs) {
        if (a.key != key) continue;
        if (const auto* s = std::get_if<std::string>(&a.value)) return *s;
        if (const auto* i = std::get_if<int64_t>(&a.value)) return std::to_string(*i);
      }
    }
    return "";
  }

 private:
  std::mutex mu_;  // guards records_
  std::vector<base::log::Record> records_;
};

class ServiceTest : public ::testing::Test {
 protected:
  base::TempDir tmp_{"memory_service_test"};
  // 2026-12-17T10:00:00Z.
  base::FakeTime clock_{base::FromUnixMilli(1797501600000)};
  workboard::Board board_;
  std::shared_ptr<FakePast> past_ = std::make_shared<FakePast>();
  port::testing::FakeSignedIn login_{
      port::Login{.Token = "tok_1", .AccountID = "ac_1", .Username = "me", .Epoch = "1"}};
  server::testing::AccountServer account_;
  server::testing::MemoryRoutes memory_{account_};
  server::Client client_;
  std::shared_ptr<Captured> logged_ = std::make_shared<Captured>();
  std::unique_ptr<store::Store> st_;
  const base::Context ctx_ = base::Context().WithTimeout(60 * base::kSecond);

  void SetUp() override {
    store::Options so;
    so.Dir = tmp_.path() + "/owner";
    so.BusyTimeout = base::kSecond * 5;
    so.ReceiptRetention = base::kHour * 24;
    so.SkipSync = true;
    so.Now = &clock_;
    st_ = store::Open(so);
    st_->Migrate(dbschema::memory::kService, dbschema::memory::Steps());
    board_.PublishPast(past_);
    login_.Change([&](port::Login& l, bool&) { l.Server = account_.Url(); });
  }

  // The options of a resident, linked host that uploads its messages.
  Options Opts() {
    Options o;
    o.Log = base::log::Logger(logged_);
    o.Server = &client_;
    o.Login = &login_;
    o.Board = &board_;
    o.Resident = true;
    o.Upload = true;
    o.UploadMessages = true;
    o.Link = true;
    o.Now = &clock_;
    return o;
  }
  std::unique_ptr<Service> NewService() { return NewService(Opts()); }
  std::unique_ptr<Service> NewService(Options o) { return Service::New(st_.get(), std::move(o)); }

  int64_t NowMs() { return base::UnixMilli(clock_.Now()); }

  // The register's rows as "runtime:turn ready queued span#seq", in key order, with the login
  // key when asked.
  std::vector<std::string> Rows(bool with_login = false) {
    std::vector<std::string> out;
    st_->Read([&](store::Tx& tx) {
      tx.Query(
          "SELECT runtime_id, turn, ready, queued_at IS NOT NULL, kept_from IS NOT NULL, "
          "coalesce(span, '-'), span_seq, account_id, epoch FROM memory_turn ORDER BY "
          "runtime_id, turn",
          {}, [&](const store::Row& r) {
            std::string row = r.Text(0) + ":" + r.Text(1) + " " + (r.Int64(2) ? "ready" : "-") +
                              " " +
                              (r.Int64(4)   ? "past"
                               : r.Int64(3) ? "queued"
                                            : "waiting") +
                              " " + r.Text(5) + "#" + r.Text(6);
            if (with_login) row += " " + r.Text(7) + "/" + r.Text(8);
            out.push_back(row);
          });
    });
    return out;
  }
  // A ready past row of se_1 under ac_1 in the epoch, queued now, alone: the next report sends it.
  void ReadyPast(const std::string& runtime, const std::string& turn_id,
                 const std::string& epoch = "1") {
    st_->Commit([&](store::Tx& tx) {
      dal::QueuePast(tx, "ac_1", epoch, NowMs(),
                     dal::QueuedTurn{.RuntimeID = runtime,
                                     .Turn = "1",
                                     .SessionID = "se_1",
                                     .TurnID = turn_id,
                                     .State = "ended",
                                     .Ready = true});
    });
  }
  void Exec(const std::string& sql) {
    st_->Commit([&](store::Tx& tx) { tx.Exec(sql); });
  }
};

}  // namespace quav::memory::service::testing
