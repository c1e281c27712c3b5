#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/internal/contract/contract.h"
#include "app/module/session/service/service_testing.h"
#include "app/module/session/service/status_testing.h"
#include "app/port/testing/session_ops.h"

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
  // A service whose live loop reports to the fake server at a millisecond's pace.
  void NewLiveService(bool upload_messages = false) {
    NewService([&](Options& o) {
      o.Server = &server_;
      o.Login = &login_;
      o.Upload = true;
      o.UploadMessages = upload_messages;
      settings_.Set("live_every", base::kMillisecond);
      o.Settings = &settings_;
    });
  }

  FakeServer server_;
  port::testing::FakeSignedIn login_{SessionLogin()};
  FakeLearning learning_;
  port::testing::FakeSessionOps work_;  // the records copy: the sessions marked done
};

TEST_F(LiveTest, AFailedBatchIsSentAgainWholeAndNothingIsLost) {
  NewService([&](Options& o) { o.Server = &server_; });
  std::vector<std::shared_ptr<api::SessionStatusItem>> items;
  for (int i = 0; i < 1200; ++i) items.push_back(Item(ID("se_", i), S::WORKING));
  server_.failReports = {2};
  ReportsPeer::ToldMap told, unsent;
  EXPECT_THROW(ReportsPeer::Report(*svc_, items, told, unsent, login_.login), base::Error);
  ASSERT_EQ(server_.reports.size(), 1u);
  EXPECT_EQ(server_.reports[0].size(), 500u);
  EXPECT_EQ(told.size(), 500u);
  EXPECT_EQ(unsent.size(), 700u) << "the failed 500 and the 200 after them";
  EXPECT_EQ(server_.calls, 2) << "no batch is tried after the one that failed";

  // The next pass lists nothing new; the unsent statuses go out unchanged, 500 and 200.
  server_.keep = 10 * base::kMinute;
  EXPECT_EQ(ReportsPeer::Report(*svc_, {}, told, unsent, login_.login), 10 * base::kMinute);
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
  EXPECT_EQ(ReportsPeer::Report(*svc_, items, told, unsent, login_.login), base::Duration::zero());
  EXPECT_EQ(server_.reports.size(), 3u);
}

TEST_F(LiveTest, WhatIsReportedOfEachSession) {
  NewService([&](Options& o) { o.Server = &server_; });
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  AddSession(a);
  AddSession(b);
  const std::string rt = AddRuntime(a, RuntimeState::kReady, Readiness::kWaiting);
  ReportsPeer::ToldMap told, unsent;
  // A session without a status yet is remembered, not sent.
  ReportsPeer::Report(*svc_, {Item(a, S::NEEDS_YOU), Item(b, S::UNSPECIFIED)}, told, unsent,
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
  ReportsPeer::Report(*svc_, {Item(a, S::NEEDS_YOU)}, told, unsent, login_.login);
  EXPECT_EQ(server_.reports.size(), 1u);
}

TEST_F(LiveTest, TheLoopReportsEveryoneFirstThenOnlyWhatMoves) {
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  AddSession(a);
  AddSession(b);
  NewLiveService();
  ASSERT_TRUE(server_.reported.Wait(base::Context().WithTimeout(10 * base::kSecond)));
  EXPECT_THAT(server_.Reported(0), ::testing::UnorderedElementsAre(a, b));
  // The loop waits on the status signal; a change of b alone is reported next, once the
  // loop's pace has passed.
  std::shared_ptr<base::Signal> second = server_.NextReport();
  AddTurn(b, "", TurnState::kEnded);
  svc_->statuses().notifyStatus(b);
  clock_.AwaitSleepers(3);  // the pace, the upload loop and the store's sweeper
  clock_.Advance(base::kMillisecond);
  ASSERT_TRUE(second->Wait(base::Context().WithTimeout(10 * base::kSecond)));
  EXPECT_EQ(server_.Reported(1), std::vector<std::string>{b});
  svc_->Stop();
}

// A streamed text moves no status and wakes no status listener, but the loop wakes for it and
// sends it up with its session.
TEST_F(LiveTest, ATextThatAloneMovedGoesUpWithItsSession) {
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  AddSession(a);
  AddSession(b);
  // b is uploaded already: what comes after its marks goes up with it.
  st_->Commit([&](store::Tx& tx) {
    dal::StartUploadEpoch(tx, login_.login.Epoch);
    dal::SetUploadMark(tx, "session", b, "h");
    dal::SetUploadMark(tx, "msgseq", b, "0");
  });
  NewLiveService(/*upload_messages=*/true);
  ASSERT_TRUE(server_.reported.Wait(base::Context().WithTimeout(10 * base::kSecond)));
  std::shared_ptr<base::Signal> status = svc_->statuses().Changed();
  std::shared_ptr<base::Signal> uploaded = server_.NextUpload();
  AddMessage(b, "", model::Author::kAgent, "streamed so far");
  svc_->statuses().notifyText(b);
  clock_.AwaitSleepers(3);  // the pace, the upload loop and the store's sweeper
  clock_.Advance(base::kMillisecond);
  ASSERT_TRUE(uploaded->Wait(base::Context().WithTimeout(10 * base::kSecond)));
  // The start's upload pass may send its batch of both records first; the text goes up after.
  auto last = [&] {
    std::lock_guard lock(server_.mu);
    return server_.uploads.empty() ? port::DeviceBatch{} : server_.uploads.back();
  };
  for (int i = 0; i < 20 && last().Messages.empty(); ++i) {
    uploaded = server_.NextUpload();
    if (!last().Messages.empty()) break;
    clock_.Advance(base::kMillisecond);
    uploaded->Wait(base::Context().WithTimeout(2 * base::kSecond));
  }
  {
    const port::DeviceBatch batch = last();
    ASSERT_EQ(batch.Messages.size(), 1u);
    EXPECT_EQ(batch.Messages[0].Session, b);
    EXPECT_THAT(batch.Messages[0].Message, ::testing::HasSubstr("streamed so far"));
  }
  EXPECT_FALSE(status->Notified());
  svc_->Stop();
}

// Signed out, a pass tells nothing and forgets whom it told: the next sign-in, to the same
// login, hears everyone again, whatever moved meanwhile.
TEST_F(LiveTest, ASignInAfterASignOutReportsEveryoneAgain) {
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  AddSession(a);
  AddSession(b);
  NewLiveService();
  ASSERT_TRUE(server_.reported.Wait(base::Context().WithTimeout(10 * base::kSecond)));
  std::shared_ptr<base::Signal> second = server_.NextReport();
  std::shared_ptr<const base::Signal> asked = login_.NextFollowerRead();
  login_.SetSignedIn(false);
  clock_.AwaitSleepers(3);  // the pace, the upload loop and the store's sweeper
  clock_.Advance(base::kMillisecond);
  ASSERT_TRUE(asked->Wait(base::Context().WithTimeout(10 * base::kSecond)));
  AddMessage(b, "", model::Author::kAgent, "streamed while signed out");
  svc_->statuses().notifyText(b);
  EXPECT_FALSE(second->Notified());
  login_.SetSignedIn(true);
  clock_.AwaitSleepers(3);
  clock_.Advance(base::kMillisecond);
  ASSERT_TRUE(second->Wait(base::Context().WithTimeout(10 * base::kSecond)));
  EXPECT_THAT(server_.Reported(1), ::testing::UnorderedElementsAre(a, b));
  svc_->Stop();
}

// A signed-out host stays so until its login changes: a pass that a status move wakes reads the
// login no more, but the sign-in's change is seen, and the pass after it reports.
TEST_F(LiveTest, ASignedOutLoopSeesTheSignInAfterAStatusMove) {
  const std::string a = ID("se_", 1);
  AddSession(a);
  login_.signedIn = false;
  std::shared_ptr<const base::Signal> asked = login_.NextFollowerRead();
  NewLiveService();
  ASSERT_TRUE(asked->Wait(base::Context().WithTimeout(10 * base::kSecond)));
  AddTurn(a, "", TurnState::kEnded);
  svc_->statuses().notifyStatus(a);
  clock_.AwaitSleepers(3);  // the pace, the upload loop and the store's sweeper
  clock_.Advance(base::kMillisecond);
  login_.SetSignedIn(true);
  // The sign-in's pass comes after the loop's pace, which may or may not have begun yet (the
  // status move's pass may have seen the sign-in already).
  for (int i = 0; i < 200 && !server_.reported.Notified(); ++i) {
    clock_.Advance(base::kMillisecond);
    server_.reported.Wait(base::Context().WithTimeout(50 * base::kMillisecond));
  }
  ASSERT_TRUE(server_.reported.Notified());
  EXPECT_THAT(server_.Reported(0), ::testing::ElementsAre(a));
  svc_->Stop();
}

TEST_F(LiveTest, AKeepDurationMakesTheLoopReportEveryoneAgainAtItsHalf) {
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  AddSession(a);
  AddSession(b);
  server_.keep = 10 * base::kMinute;
  std::shared_ptr<base::Signal> second = server_.NextReport();
  NewLiveService();
  ASSERT_TRUE(server_.reported.Wait(base::Context().WithTimeout(10 * base::kSecond)));
  second = server_.NextReport();
  clock_.AwaitSleepers(3);  // the loop until its refresh, the upload loop, the store's sweeper
  clock_.Advance(5 * base::kMinute);
  ASSERT_TRUE(second->Wait(base::Context().WithTimeout(10 * base::kSecond)));
  EXPECT_THAT(server_.Reported(1), ::testing::UnorderedElementsAre(a, b));
  // A reconnect of the device link tells everything again too.
  std::shared_ptr<base::Signal> third = server_.NextReport();
  login_.Reconnect();
  clock_.AwaitSleepers(3);  // the loop's pace after its last pass, the upload loop, the sweeper
  clock_.Advance(base::kMillisecond);
  ASSERT_TRUE(third->Wait(base::Context().WithTimeout(10 * base::kSecond)));
  EXPECT_THAT(server_.Reported(2), ::testing::UnorderedElementsAre(a, b));
  svc_->Stop();
}

TEST_F(LiveTest, MovedSessionsUploadWhatCameAfterTheirMarks) {
  NewService([&](Options& o) { o.Server = &server_; });
  const std::string known = ID("se_", 1), fresh = ID("se_", 2);
  AddSession(known);
  AddSession(fresh);
  const std::string rt = AddRuntime(known, RuntimeState::kExited);
  const std::string old = AddMessage(known, rt, model::Author::kPerson, "before");
  int64_t old_seq = 0;
  st_->Commit([&](store::Tx& tx) {
    old_seq = dal::MessageByID(tx, old)->Seq;
    dal::StartUploadEpoch(tx, login_.login.Epoch);
    dal::SetUploadMark(tx, "session", known, "h");
    dal::SetUploadMark(tx, "msgseq", known, std::to_string(old_seq));
  });
  const std::string turn = AddTurn(known, rt, TurnState::kEnded);
  AddMessage(known, rt, model::Author::kAgent, "after", turn);
  AddMessage(fresh, "", model::Author::kPerson, "never uploaded");
  const int64_t wakes = ServicePeer::UploadWakes(*svc_);
  ReportsPeer::UploadSessions(*svc_, {known, fresh}, login_.login);
  ASSERT_EQ(server_.uploads.size(), 1u);
  const port::DeviceBatch& batch = server_.uploads[0];
  ASSERT_EQ(batch.Messages.size(), 1u);
  EXPECT_EQ(batch.Messages[0].Session, known);
  EXPECT_THAT(batch.Messages[0].Message, ::testing::HasSubstr("\"after\""));
  EXPECT_EQ(batch.Turns.size(), 1u);
  EXPECT_EQ(ServicePeer::UploadWakes(*svc_), wakes + 1)
      << "the upload loop sends the new one whole";
  std::map<std::string, std::map<std::string, std::string>> marks;
  st_->Read([&](store::Tx& tx) { marks = dal::UploadMarks(tx, {known, fresh}); });
  EXPECT_GT(std::stoll(marks[known]["msgseq"]), old_seq);
  EXPECT_TRUE(marks[known].contains("turnseq"));
  EXPECT_FALSE(marks.contains(fresh));
  // Nothing new: nothing sent.
  ReportsPeer::UploadSessions(*svc_, {known}, login_.login);
  EXPECT_EQ(server_.uploads.size(), 1u);
}

// A new upload epoch sends everything again: the marks go, but a removal not yet told stays.
TEST_F(LiveTest, ANewUploadEpochDropsTheMarksButNotPendingRemovals) {
  NewService([&](Options& o) { o.Server = &server_; });
  const std::string kept = ID("se_", 1), removed = ID("se_", 2);
  auto marks = [&] {
    std::map<std::string, std::map<std::string, std::string>> m;
    st_->Read([&](store::Tx& tx) { m = dal::UploadMarks(tx, {kept, removed}); });
    return m;
  };
  st_->Commit([&](store::Tx& tx) {
    dal::SetUploadMark(tx, "session", kept, "h");
    dal::SetUploadMark(tx, "msgseq", kept, "7");
    dal::SetUploadMark(tx, "session", removed, "");
  });
  port::Login login = login_.login;
  login.Epoch = "1";
  ReportsPeer::UploadSessions(*svc_, {}, login);
  EXPECT_EQ(marks()[removed]["session"], "");
  EXPECT_FALSE(marks().contains(kept)) << "the first epoch seen starts afresh";

  st_->Commit([&](store::Tx& tx) { dal::SetUploadMark(tx, "msgseq", kept, "9"); });
  ReportsPeer::UploadSessions(*svc_, {}, login);
  EXPECT_EQ(marks()[kept]["msgseq"], "9") << "the same epoch keeps the marks";

  login.Epoch = "2";
  ReportsPeer::UploadSessions(*svc_, {}, login);
  EXPECT_FALSE(marks().contains(kept));
  EXPECT_TRUE(marks().contains(removed));
}

TEST_F(LiveTest, LearningIsAskedOncePerSettledConversation) {
  const std::string idle = ID("se_", 1), working = ID("se_", 2), archived = ID("se_", 3),
                    deleted = ID("se_", 4), done = ID("se_", 5);
  AddSession(idle);
  AddSession(working);
  AddSession(archived, "a", model::State::kArchived);
  AddSession(done);
  NewService([&](Options& o) {
    o.Memories = &learning_;
    o.Ops = &work_;
    o.UploadMessages = true;
    // No linger expiry: its status change would count as the session moving at a time of its
    // own thread's choosing.
    settings_.Set("linger", 24 * base::kHour);
    o.Settings = &settings_;
  });
  const std::string rt = AddRuntime(working, RuntimeState::kReady, Readiness::kAtPrompt);
  AddTurn(working, rt, TurnState::kRunning);  // reads IDLE-like at its prompt, but a turn runs
  const base::Time done_at = clock_.Now() - base::kHour;
  work_.Done(done, done_at);
  learning_.pending = {idle, working, archived, deleted, done};

  ReportsPeer::LearnSettled(*svc_, login_.login);
  // Archived and done settle at once; the deleted one is forgotten; the idle one starts its clock.
  EXPECT_THAT(learning_.told, ::testing::UnorderedElementsAre(std::pair{archived, clock_.Now()},
                                                              std::pair{done, done_at}));
  EXPECT_EQ(learning_.forgotten, std::vector<std::string>{deleted});
  EXPECT_EQ(ReportsPeer::LearnNext(*svc_), clock_.Now() + 30 * base::kSecond);

  // Working again within the half hour starts the idle clock again.
  clock_.Advance(20 * base::kMinute);
  const std::string back = AddRuntime(idle, RuntimeState::kReady, Readiness::kBusy);
  svc_->statuses().notifyStatus(idle);
  ReportsPeer::LearnSettled(*svc_, login_.login);
  st_->Commit([&](store::Tx& tx) {
    model::Runtime r = *dal::GetRuntime(tx, back);
    r.Readiness = Readiness::kAtPrompt;
    dal::UpdateRuntime(tx, r);
  });
  svc_->statuses().notifyStatus(idle);
  ReportsPeer::LearnSettled(*svc_, login_.login);  // seen idle again, from now
  clock_.Advance(29 * base::kMinute);
  ReportsPeer::LearnSettled(*svc_, login_.login);
  EXPECT_EQ(learning_.told.size(), 2u) << "not yet half an hour of unbroken idleness";
  clock_.Advance(base::kMinute);
  ReportsPeer::LearnSettled(*svc_, login_.login);
  ASSERT_EQ(learning_.told.size(), 3u);
  EXPECT_EQ(learning_.told.back(), (std::pair{idle, clock_.Now()}));
  // Learned, so no longer pending: never asked again, however often the loop passes.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(31 * base::kSecond);
    ReportsPeer::LearnSettled(*svc_, login_.login);
  }
  EXPECT_EQ(learning_.told.size(), 3u);
  EXPECT_EQ(std::count_if(learning_.told.begin(), learning_.told.end(),
                          [&](const auto& t) { return t.first == working; }),
            0)
      << "a running turn never settles by idleness";

  // A memory service that keeps a session pending is asked at most every 30 s.
  learning_.learnOnTell = false;
  learning_.pending = {archived};
  ReportsPeer::LearnSettled(*svc_, login_.login);
  ReportsPeer::LearnSettled(*svc_, login_.login);
  clock_.Advance(29 * base::kSecond);
  ReportsPeer::LearnSettled(*svc_, login_.login);
  EXPECT_EQ(learning_.told.size(), 4u);
  clock_.Advance(base::kSecond);
  ReportsPeer::LearnSettled(*svc_, login_.login);
  EXPECT_EQ(learning_.told.size(), 5u);

  learning_.failPending = true;
  ReportsPeer::LearnSettled(*svc_, login_.login);
  EXPECT_THAT(Log(), ::testing::HasSubstr("memory: pending Sessions not read"));
}

}  // namespace
}  // namespace quav::session::service
