// This device's sessions on the host's work board: every session listed page by page with its
// status, the whole list again after a store write, one session patched when only its status
// moved, and the count of messages the upload has not landed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/workboard/workboard.h"
#include "app/module/session/service/service_testing.h"
#include "app/module/session/service/status_testing.h"

namespace quav::session::service {
namespace {

class BoardTest : public StatusFixture {
 protected:
  void Start(const std::function<void(Options&)>& tweak = {}) {
    NewService([&](Options& o) {
      o.Board = &board_;
      if (tweak) tweak(o);
    });
    ReportsPeer::OnBoard(*svc_, [this] {
      std::lock_guard lock(mu_);
      ++published_;
      changed_.notify_all();
    });
  }
  // A session row of the person, the secretary or an automation.
  void Add(const std::string& id, model::State state, const std::string& purpose = "",
           const std::string& automation = "") {
    Written([&](store::Tx& tx) {
      model::Session s;
      s.ID = id;
      s.Title = "title of " + id;
      s.Harness = "echo";
      s.State = state;
      s.Version = 1;
      s.CreatedAt = clock_.Now();
      s.UpdatedAt = clock_.Now();
      s.Workdir = "/w";
      s.Purpose = purpose;
      s.Automation = automation;
      s.AgentName = purpose.empty() && automation.empty() ? "mia" : "";
      s.SubjectID = automation.empty() ? "" : "sj_1";
      dal::InsertSession(tx, s);
    });
  }
  // A write as the modules make theirs, under a receipt: it fires the store's write signal.
  void Written(const std::function<void(store::Tx&)>& fn) {
    st_->Write("test", "w" + std::to_string(++writes_), "", [&](store::Tx& tx) {
      fn(tx);
      return std::string();
    });
  }
  // Until the board shows what the predicate wants, looked at after each publishing; false after
  // 10 s.
  bool Until(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), pred);
  }

  workboard::Board board_;
  std::mutex mu_;  // guards published_
  std::condition_variable changed_;
  int published_ = 0;
  int writes_ = 0;
};

TEST_F(BoardTest, EverySessionOfTheDeviceIsPublishedWithItsStatus) {
  // Two pages of the person's active sessions, archived ones, the secretary's, an automation's.
  for (int i = 0; i < 101; ++i) Add(ID("se_", i), model::State::kActive);
  Add(ID("se_", 200), model::State::kArchived);
  Add(ID("se_", 201), model::State::kArchived);
  Add(ID("se_", 300), model::State::kActive, "secretary");
  Add(ID("se_", 400), model::State::kActive, "", "nightly");
  const std::string working = ID("se_", 7);
  AddRuntime(working, model::RuntimeState::kReady, model::Readiness::kBusy);
  Start();
  ASSERT_TRUE(Until([&] { return board_.Sessions().Count == 104; })) << board_.Sessions().Count;
  EXPECT_TRUE(board_.Sessions().Published);

  const std::optional<workboard::Session> w = board_.Session(working);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Title, "title of " + working);
  EXPECT_EQ(w->Harness, "echo");
  EXPECT_EQ(w->Agent, "mia");
  EXPECT_EQ(w->State, api::SessionState::ACTIVE);
  EXPECT_EQ(w->Status, ServicePeer::Status(*svc_, *st_, working));
  EXPECT_NE(w->Status, api::SessionStatus{});
  const std::optional<workboard::Session> archived = board_.Session(ID("se_", 201));
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->State, api::SessionState::ARCHIVED);
  EXPECT_EQ(archived->Status, api::SessionStatus{}) << "only an active session has a status";
  const std::optional<workboard::Session> secretary = board_.Session(ID("se_", 300));
  ASSERT_TRUE(secretary);
  EXPECT_TRUE(secretary->Own);
  const std::optional<workboard::Session> automated = board_.Session(ID("se_", 400));
  ASSERT_TRUE(automated);
  EXPECT_FALSE(automated->Own);
  EXPECT_EQ(automated->Subject, "sj_1");
  EXPECT_EQ(automated->Agent, "");
}

TEST_F(BoardTest, AStoreWriteRepublishesAllAndAStatusMovePatchesOne) {
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  Add(a, model::State::kActive);
  Start();
  ASSERT_TRUE(Until([&] { return board_.Session(a).has_value(); }));

  // A row written by anyone is on the board after the write.
  Add(b, model::State::kActive);
  ASSERT_TRUE(Until([&] { return board_.Session(b).has_value(); }));
  Written([&](store::Tx& tx) { tx.Exec("DELETE FROM session_session WHERE id = ?", b); });
  ASSERT_TRUE(Until([&] { return !board_.Session(b).has_value(); }));

  // With no write, a moved status republishes only that session from the store.
  workboard::Session stale = *board_.Session(a);
  stale.Title = "stale";
  board_.PublishSession(stale);
  svc_->statuses().notifyStatus(a);
  EXPECT_TRUE(Until([&] { return board_.Session(a)->Title == "title of " + a; }));

  // The moved sessions alone: one archived since, one gone.
  Written([&](store::Tx& tx) {
    model::Session s = *dal::GetSession(tx, a);
    s.State = model::State::kArchived;
    dal::UpdateSession(tx, s);
  });
  ASSERT_TRUE(Until([&] { return board_.Session(a)->State == api::SessionState::ARCHIVED; }));
  workboard::Session gone = stale;
  gone.ID = ID("se_", 9);
  board_.PublishSession(gone);
  stale.State = api::SessionState::ACTIVE;
  board_.PublishSession(stale);
  ReportsPeer::PublishMoved(*svc_, {a, gone.ID});
  EXPECT_FALSE(board_.Session(gone.ID));
  ASSERT_TRUE(board_.Session(a));
  EXPECT_EQ(board_.Session(a)->State, api::SessionState::ARCHIVED);
  EXPECT_EQ(board_.Session(a)->Status, api::SessionStatus{});
  EXPECT_EQ(board_.Session(a)->Title, "title of " + a);
}

TEST_F(BoardTest, TheUnsentCountFollowsTheUploadMarksOfTheLoginsEpoch) {
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  Add(a, model::State::kActive);
  Add(b, model::State::kActive);
  for (int i = 0; i < 3; ++i) AddMessage(a, "", model::Author::kPerson, "a" + std::to_string(i));
  for (int i = 0; i < 2; ++i) AddMessage(b, "", model::Author::kAgent, "b" + std::to_string(i));
  int64_t a_second = 0;
  st_->Read([&](store::Tx& tx) { a_second = dal::LatestMessages(tx, a, 0, 10)[1].Seq; });
  st_->Commit([&](store::Tx& tx) {
    dal::StartUploadEpoch(tx, "1");
    dal::SetUploadMark(tx, "msgseq", a, std::to_string(a_second));
  });
  FakeLogin login;
  struct Case {
    std::string name;
    port::LinkLogin* login;
    std::string epoch;
    int64_t unsent;
  };
  const Case cases[] = {
      {"signed out: every message", nullptr, "1", 5},
      {"the marks of the login's epoch", &login, "1", 3},
      {"the marks of another epoch", &login, "2", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(login.mu);
      login.login.Epoch = c.epoch;
    }
    Start([&](Options& o) { o.Login = c.login; });
    svc_->reports().publish();
    EXPECT_EQ(board_.Cost().Unsent, c.unsent);
    svc_.reset();
  }
}

}  // namespace
}  // namespace quav::session::service
