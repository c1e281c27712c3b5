#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/internal/contract/contract.h"
#include "app/module/session/service/service_testing.h"

namespace quav::session::service {
namespace {

using model::Readiness;
using model::RuntimeState;
using model::TurnState;
using S = api::SessionStatus;

std::shared_ptr<api::SessionStatusItem> Item(const std::string& id, S status) {
  auto i = std::make_shared<api::SessionStatusItem>();
  i->ID = id;
  i->Status = status;
  return i;
}

class LiveTest : public StatusFixture {
 protected:
  FakeServer server_;
  FakeLogin login_;
  FakeLearning learning_;
  FakeWork work_;
};

TEST_F(LiveTest, AFailedBatchIsSentAgainWholeAndNothingIsLost) {
  NewService([&](Options& o) { o.Server = &server_; });
  std::vector<std::shared_ptr<api::SessionStatusItem>> items;
  for (int i = 0; i < 1200; ++i) items.push_back(Item(ID("se_", i), S::WORKING));
  server_.failReports = {2};
  StatusPeer::ToldMap told, unsent;
  EXPECT_THROW(StatusPeer::Report(*svc_, items, told, unsent, login_.login), base::Error);
  ASSERT_EQ(server_.reports.size(), 1u);
  EXPECT_EQ(server_.reports[0].size(), 500u);
  EXPECT_EQ(told.size(), 500u);
  EXPECT_EQ(unsent.size(), 700u) << "the failed 500 and the 200 after them";
  EXPECT_EQ(server_.calls, 2) << "no batch is tried after the one that failed";

  // The next pass lists nothing new; the unsent statuses go out unchanged, 500 and 200.
  server_.keep = 10 * base::kMinute;
  EXPECT_EQ(StatusPeer::Report(*svc_, {}, told, unsent, login_.login), 10 * base::kMinute);
  ASSERT_EQ(server_.reports.size(), 3u);
  EXPECT_EQ(server_.reports[1].size(), 500u);
  EXPECT_EQ(server_.reports[2].size(), 200u);
  EXPECT_TRUE(unsent.empty());
  EXPECT_EQ(told.size(), 1200u);
  std::set<std::string> sent;
  for (const auto& batch : server_.reports) {
    for (const auto& r : batch) {
      EXPECT_EQ(r->Status, S::WORKING);
      EXPECT_FALSE(r->NeedsYou);
      EXPECT_TRUE(sent.insert(r->Session).second) << r->Session << " twice";
    }
  }
  EXPECT_EQ(sent.size(), 1200u);
  // Told and unchanged: nothing more to say.
  EXPECT_EQ(StatusPeer::Report(*svc_, items, told, unsent, login_.login), base::Duration::zero());
  EXPECT_EQ(server_.reports.size(), 3u);
}

TEST_F(LiveTest, WhatIsReportedOfEachSession) {
  NewService([&](Options& o) { o.Server = &server_; });
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  AddSession(a);
  AddSession(b);
  const std::string rt = AddRuntime(a, RuntimeState::kReady, Readiness::kWaiting);
  StatusPeer::ToldMap told, unsent;
  // A session without a status yet is remembered, not sent.
  StatusPeer::Report(*svc_, {Item(a, S::NEEDS_YOU), Item(b, S::UNSPECIFIED)}, told, unsent,
                     login_.login);
  ASSERT_EQ(server_.reports.size(), 1u);
  ASSERT_EQ(server_.reports[0].size(), 1u);
  const api::SessionStatusNow& n = *server_.reports[0][0];
  EXPECT_EQ(n.Session, a);
  EXPECT_TRUE(n.NeedsYou);
  EXPECT_EQ(n.LastActivity, hostcontract::Timestamp(clock_.Now()));
  ASSERT_TRUE(n.Runtime);
  EXPECT_EQ(n.Runtime->ID, rt);
  EXPECT_FALSE(n.Runtime->Pid);
  EXPECT_TRUE(told.contains(b));
  // Only the observed time moved: not news.
  clock_.Advance(base::kMinute);
  st_->Commit([&](store::Tx& tx) {
    model::Runtime r = *dal::GetRuntime(tx, rt);
    r.ObservedAt = clock_.Now();
    dal::UpdateRuntime(tx, r);
  });
  StatusPeer::Report(*svc_, {Item(a, S::NEEDS_YOU)}, told, unsent, login_.login);
  EXPECT_EQ(server_.reports.size(), 1u);
}

TEST_F(LiveTest, TheLoopReportsEveryoneFirstThenOnlyWhatMoves) {
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  AddSession(a);
  AddSession(b);
  NewService([&](Options& o) {
    o.Server = &server_;
    o.Login = &login_;
    o.Upload = true;
    o.LiveEvery = base::kMillisecond;
  });
  ASSERT_TRUE(server_.reported.Wait(base::Context().WithTimeout(10 * base::kSecond)));
  EXPECT_THAT(server_.Reported(0), ::testing::UnorderedElementsAre(a, b));
  // The loop waits on the status signal; a change of b alone is reported next, once the
  // loop's pace has passed.
  std::shared_ptr<base::Signal> second = server_.NextReport();
  AddTurn(b, "", TurnState::kEnded);
  StatusPeer::Notify(*svc_, b);
  clock_.AwaitSleepers(2);  // the pace and the store's sweeper
  clock_.Advance(base::kMillisecond);
  ASSERT_TRUE(second->Wait(base::Context().WithTimeout(10 * base::kSecond)));
  EXPECT_EQ(server_.Reported(1), std::vector<std::string>{b});
  svc_->Stop();
}

TEST_F(LiveTest, LearningIsAskedOncePerSettledConversation) {
  const std::string idle = ID("se_", 1), working = ID("se_", 2), archived = ID("se_", 3),
                    deleted = ID("se_", 4), done = ID("se_", 5);
  AddSession(idle);
  AddSession(working);
  AddSession(archived, "a", model::State::kArchived);
  AddSession(done);
  NewService([&](Options& o) {
    o.Learning = &learning_;
    o.Work = &work_;
    o.UploadMessages = true;
  });
  const std::string rt = AddRuntime(working, RuntimeState::kReady, Readiness::kAtPrompt);
  AddTurn(working, rt, TurnState::kRunning);  // reads IDLE-like at its prompt, but a turn runs
  const base::Time done_at = clock_.Now() - base::kHour;
  work_.done[done] = done_at;
  learning_.pending = {idle, working, archived, deleted, done};

  StatusPeer::LearnSettled(*svc_, login_.login);
  // Archived and done settle at once; the deleted one is forgotten; the idle one starts its clock.
  EXPECT_THAT(learning_.told, ::testing::UnorderedElementsAre(
                                  std::pair{archived, clock_.Now()}, std::pair{done, done_at}));
  EXPECT_EQ(learning_.forgotten, std::vector<std::string>{deleted});
  EXPECT_EQ(StatusPeer::LearnNext(*svc_), clock_.Now() + 30 * base::kSecond);

  // Working again within the half hour starts the idle clock again.
  clock_.Advance(20 * base::kMinute);
  const std::string back = AddRuntime(idle, RuntimeState::kReady, Readiness::kBusy);
  StatusPeer::Notify(*svc_, idle);
  StatusPeer::LearnSettled(*svc_, login_.login);
  st_->Commit([&](store::Tx& tx) {
    model::Runtime r = *dal::GetRuntime(tx, back);
    r.Readiness = Readiness::kAtPrompt;
    dal::UpdateRuntime(tx, r);
  });
  StatusPeer::Notify(*svc_, idle);
  StatusPeer::LearnSettled(*svc_, login_.login);  // seen idle again, from now
  clock_.Advance(29 * base::kMinute);
  StatusPeer::LearnSettled(*svc_, login_.login);
  EXPECT_EQ(learning_.told.size(), 2u) << "not yet half an hour of unbroken idleness";
  clock_.Advance(base::kMinute);
  StatusPeer::LearnSettled(*svc_, login_.login);
  ASSERT_EQ(learning_.told.size(), 3u);
  EXPECT_EQ(learning_.told.back(), (std::pair{idle, clock_.Now()}));
  // Learned, so no longer pending: never asked again, however often the loop passes.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(31 * base::kSecond);
    StatusPeer::LearnSettled(*svc_, login_.login);
  }
  EXPECT_EQ(learning_.told.size(), 3u);
  EXPECT_EQ(std::count_if(learning_.told.begin(), learning_.told.end(),
                          [&](const auto& t) { return t.first == working; }),
            0)
      << "a running turn never settles by idleness";

  // A memory service that keeps a session pending is asked at most every 30 s.
  learning_.learnOnTell = false;
  learning_.pending = {archived};
  StatusPeer::LearnSettled(*svc_, login_.login);
  StatusPeer::LearnSettled(*svc_, login_.login);
  clock_.Advance(29 * base::kSecond);
  StatusPeer::LearnSettled(*svc_, login_.login);
  EXPECT_EQ(learning_.told.size(), 4u);
  clock_.Advance(base::kSecond);
  StatusPeer::LearnSettled(*svc_, login_.login);
  EXPECT_EQ(learning_.told.size(), 5u);

  learning_.failPending = true;
  StatusPeer::LearnSettled(*svc_, login_.login);
  EXPECT_THAT(Log(), ::testing::HasSubstr("memory: pending Sessions not read"));
}

}  // namespace
}  // namespace quav::session::service
