// Harness outages read from the stored turns: grouped by harness, told whether the harness works
// again, shown as device checks and notices; and the line in which stopped sessions are continued.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/module/session/service/service_testing.h"
#include "app/module/session/service/upload_testing.h"
#include "base/error_testing.h"
#include "server/api/fail/fail.h"
#include "server/api/model/devices.h"

namespace quav::session::service {
namespace {

using model::EndReason;
using model::TurnState;
using ::testing::ElementsAre;

class OutagesTest : public UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    at_ = clock_.Now();
  }
  void NewOutages(std::string mode = "ask") {
    mode_ = std::move(mode);
    NewUpload([&](Options& o) {
      settings_.Set("outage_continue", [this] { return settings::SettingValue(mode_); });
      o.Settings = &settings_;
      o.Log = base::log::Logger(base::log::TextHandler(
          [this](std::string_view line) {
            {
              std::lock_guard lock(log_mu_);
              log_ += std::string(line);
            }
            std::lock_guard lock(loggedMu_);
            std::exchange(logged_, std::make_shared<base::Signal>())->Notify();
          },
          base::log::kDebug));
    });
  }
  // Fires at the next line of the log.
  std::shared_ptr<base::Signal> Logged() {
    std::lock_guard lock(loggedMu_);
    return logged_;
  }
  std::vector<Outages::Outage> Now() {
    std::vector<Outages::Outage> out;
    st_->Read([&](store::Tx& tx) { out = svc_->outages().outagesNow(tx); });
    return out;
  }
  // A session of the harness whose last turn failed so, at `at` plus the offset.
  std::string Stopped(int n, EndReason reason, base::Duration offset,
                      const std::string& harness = "echo", const std::string& error = "") {
    const std::string id = ID("se_", n);
    AddSession(id, "session " + std::to_string(n));
    st_->Commit([&](store::Tx& tx) {
      tx.Exec("UPDATE session_session SET harness = ? WHERE id = ?", harness, id);
    });
    AddEndedTurn(id, TurnState::kFailed, reason, at_ + offset, "", error);
    return id;
  }
  std::string mode_;
  base::Time at_;
  std::mutex loggedMu_;  // guards logged_
  std::shared_ptr<base::Signal> logged_ = std::make_shared<base::Signal>();
};

TEST_F(OutagesTest, StoppedSessionsMakeOneOutageAHarnessUntilATurnOfItCompletesAfter) {
  const std::string a = Stopped(1, EndReason::kLimited, base::kSecond);
  const std::string b = Stopped(2, EndReason::kCredentials, 2 * base::kSecond, "echo", "no key");
  const std::string other = Stopped(3, EndReason::kUnreachable, base::kSecond, "kimi");
  Stopped(4, EndReason::kOther, base::kSecond);  // not an outage
  const std::string archived = Stopped(5, EndReason::kLimited, base::kSecond);
  st_->Commit([&](store::Tx& tx) {
    tx.Exec("UPDATE session_session SET state = 3 WHERE id = ?", archived);
  });
  NewOutages();

  std::vector<Outages::Outage> now = Now();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].harness, "echo");
  EXPECT_FALSE(now[0].recovered) << "no turn of it ever completed";
  EXPECT_EQ(now[0].episode, at_ + base::kSecond);
  EXPECT_EQ(now[0].cause, "credentials") << "of the one that failed last";
  EXPECT_EQ(now[0].err, "no key");
  ASSERT_EQ(now[0].stopped.size(), 2u);
  EXPECT_EQ(now[0].stopped[0].SessionID, a);
  EXPECT_EQ(now[1].harness, "kimi");
  EXPECT_EQ(now[1].cause, "unreachable");

  // A turn of echo completed after both failed: echo works again, its episode the first one's.
  svc_->outages().completed("echo", at_ + 3 * base::kSecond);
  now = Now();
  EXPECT_TRUE(now[0].recovered);
  EXPECT_EQ(now[0].episode, at_ + base::kSecond);
  Outages::Notice up = Outages::spoken(now[0]);
  EXPECT_EQ(up.key, "o:echo:up");
  EXPECT_EQ(up.title, "Echo works again");
  EXPECT_EQ(up.body, "2 sessions it stopped wait to continue: continue them from the inbox.");
  EXPECT_EQ(up.check, "outage.echo");
  EXPECT_TRUE(up.background);

  // Failing again after that turns it back down, in a new episode.
  const std::string again = Stopped(6, EndReason::kLimited, 4 * base::kSecond);
  svc_->outages().failed(again);
  now = Now();
  EXPECT_FALSE(now[0].recovered);
  EXPECT_EQ(now[0].episode, at_ + 4 * base::kSecond);
  Outages::Notice down = Outages::spoken(now[0]);
  EXPECT_EQ(down.key, "o:echo:down:" + base::FormatRFC3339(at_ + 4 * base::kSecond));
  EXPECT_EQ(down.title, "Echo stopped 3 sessions");
  EXPECT_EQ(down.body,
            "It reached a usage or rate limit: wait for it to reset, or raise it. "
            "The inbox lists them.");
  (void)b;
  (void)other;
}

TEST_F(OutagesTest, WithAutomaticContinuingAnOutageIsNeverShownAsWorkingAgain) {
  Stopped(1, EndReason::kLimited, base::kSecond);
  NewOutages("auto");
  svc_->outages().completed("echo", at_ + base::kMinute);
  std::vector<Outages::Outage> now = Now();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_FALSE(now[0].recovered);
  mode_ = "ask";  // read afresh at each use
  EXPECT_TRUE(Now()[0].recovered);
}

TEST_F(OutagesTest, ACheckListsTwentyOfItsSessionsAndCutsLongTexts) {
  const std::string long_error(250, 'e');
  for (int n = 1; n <= 25; ++n) {
    Stopped(n, EndReason::kSignedOut, n * base::kMillisecond + 500 * base::kMicrosecond, "echo",
            long_error);
  }
  NewOutages();
  std::vector<api::DeviceCheck> checks = svc_->outages().OutageChecks(base::Context());
  ASSERT_EQ(checks.size(), 1u);
  const api::DeviceCheck& c = checks[0];
  EXPECT_EQ(c.Name, "outage.echo");
  EXPECT_FALSE(c.Ok);
  EXPECT_EQ(c.GetHarness(), "echo");
  EXPECT_EQ(c.GetCause(), "signed_out");
  EXPECT_EQ(c.SessionsTotal.value_or(0), 25);
  EXPECT_EQ(c.GetSessions().size(), 20u);
  EXPECT_EQ(c.GetError(), std::string(199, 'e') + "…");
  EXPECT_FALSE(c.Recovered.has_value());
  EXPECT_FALSE(c.Command.has_value()) << "this host has no echo harness configured";
  // Times are stored to the millisecond: the earliest failure, 1 ms past a whole second.
  EXPECT_EQ(c.GetEpisode(), base::FormatRFC3339Milli(at_ + base::kMillisecond));

  // Cancelled: none, and nothing read.
  base::CancelScope gone{base::Context()};
  gone.Cancel();
  EXPECT_TRUE(svc_->outages().OutageChecks(gone.context()).empty());
}

TEST_F(OutagesTest, OnlyCandidatesAreLookedAtAfterTheFirstScan) {
  NewOutages();
  EXPECT_TRUE(Now().empty());
  // Written behind the outages' back, and never noticed: not looked at again.
  Stopped(1, EndReason::kLimited, base::kSecond);
  EXPECT_TRUE(Now().empty());
  const std::string told = Stopped(2, EndReason::kLimited, base::kSecond);
  svc_->outages().failed(told);
  std::vector<Outages::Outage> now = Now();
  ASSERT_EQ(now.size(), 1u);
  ASSERT_EQ(now[0].stopped.size(), 1u);
  EXPECT_EQ(now[0].stopped[0].SessionID, told);
  // Its next turn completed: it leaves.
  AddEndedTurn(told, TurnState::kEnded, EndReason::kCompleted, at_ + base::kMinute);
  EXPECT_TRUE(Now().empty());
}

// A check may read between the write that fails a turn and its commit: the session stays a
// candidate until that write committed, and the next check finds it stopped.
TEST_F(OutagesTest, ACheckBeforeTheFailingWriteCommittedLooksAgainAfter) {
  NewOutages();
  const std::string id = Stopped(1, EndReason::kLimited, base::kSecond);
  AddEndedTurn(id, TurnState::kEnded, EndReason::kCompleted, at_ + base::kMinute);
  EXPECT_TRUE(Now().empty());
  svc_->outages().failed(id);
  EXPECT_TRUE(Now().empty());  // the failing write has not committed yet
  AddEndedTurn(id, TurnState::kFailed, EndReason::kLimited, at_ + 2 * base::kMinute);
  svc_->outages().committed(id);
  std::vector<Outages::Outage> now = Now();
  ASSERT_EQ(now.size(), 1u);
  ASSERT_EQ(now[0].stopped.size(), 1u);
  EXPECT_EQ(now[0].stopped[0].SessionID, id);
  // Once committed, a check that finds it no longer stopped lets it go.
  AddEndedTurn(id, TurnState::kEnded, EndReason::kCompleted, at_ + 3 * base::kMinute);
  EXPECT_TRUE(Now().empty());
  AddEndedTurn(id, TurnState::kFailed, EndReason::kLimited, at_ + 4 * base::kMinute);
  EXPECT_TRUE(Now().empty());
}

// One at a time per harness: the others wait in line; a continued turn that fails by outage
// again drops the line, any other end lets the next go.
TEST_F(OutagesTest, TheLineOfAHarness) {
  NewOutages();
  Outages& o = svc_->outages();
  EXPECT_TRUE(o.take("echo", "a", "ca"));
  EXPECT_TRUE(o.take("echo", "a", "ca2")) << "the one continued may be typed again";
  EXPECT_FALSE(o.take("echo", "b", "cb"));
  EXPECT_FALSE(o.take("echo", "b", "cb2"));
  EXPECT_FALSE(o.take("echo", "c", "cc"));
  EXPECT_TRUE(o.take("kimi", "k", "ck")) << "another harness goes at the same time";

  EXPECT_FALSE(o.ended("echo", "b", false)) << "only the one continued moves the line";
  std::optional<Outages::Queued> next = o.ended("echo", "a", false);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->session, "b");
  EXPECT_EQ(next->cmd, "cb") << "a repeat kept its first command id";
  EXPECT_FALSE(o.ended("echo", "b", true)) << "failed again: the line is dropped";
  EXPECT_FALSE(o.take("kimi", "k2", "ck2"));
  next = o.dropped("kimi", "k");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->session, "k2");
  EXPECT_TRUE(o.take("echo", "c", "cc")) << "nothing goes in echo's line any more";
}

// The end of a continued turn, by its end reason: LIMITED drops the line, OTHER lets it go on
// (here to a session that has no run to take it, which is logged and passed over).
TEST_F(OutagesTest, TheEndOfAContinuedTurnByItsReason) {
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  AddSession(a);
  AddSession(b);
  NewOutages();
  Outages& o = svc_->outages();
  auto end = [&](EndReason reason) {
    model::Turn t;
    t.SessionID = a;
    t.State = TurnState::kFailed;
    t.EndReason = reason;
    model::Runtime rt;
    rt.SessionID = a;
    st_->Commit([&](store::Tx& tx) { o.continuedEnded(tx, rt, nullptr, t); });
  };
  ASSERT_TRUE(o.take("echo", a, "ca"));
  ASSERT_FALSE(o.take("echo", b, "cb"));
  end(EndReason::kLimited);
  EXPECT_TRUE(o.take("echo", b, "cb")) << "the line was dropped: nothing holds it";
  o.dropped("echo", b);

  ASSERT_TRUE(o.take("echo", a, "ca"));
  ASSERT_FALSE(o.take("echo", b, "cb"));
  end(EndReason::kOther);
  EXPECT_TRUE(Until([&] { return Logged(); },
                    [&] {
                      return Log().find("a stopped session was not continued") !=
                                 std::string::npos &&
                             Log().find(b) != std::string::npos;
                    }))
      << Log();
}

TEST_F(OutagesTest, ContinuingRefusesWhatIsNotStopped) {
  const std::string fine = ID("se_", 1);
  AddSession(fine);
  AddEndedTurn(fine, TurnState::kEnded, EndReason::kCompleted, at_);
  NewOutages();
  auto req = [](std::string cmd, std::string id) {
    api::ContinueSessionRequest r;
    if (!cmd.empty()) {
      r.WriteMeta = std::make_shared<api::WriteMeta>();
      r.WriteMeta->CommandID = std::move(cmd);
    }
    r.ID = std::move(id);
    return r;
  };
  struct Case {
    api::ContinueSessionRequest r;
    std::string key;
  };
  const std::vector<Case> cases = {
      {req("", fine), "common.write_meta_command_id_required"},
      {req("c1", "no/such"), "common.must_1_128_characters_letters"},
      {req("c1", ID("se_", 9)), "session.no_session_device"},
      {req("c1", fine), "session.not_stopped_by_outage"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->outages().ContinueSession(c.r); })), c.key);
  }
}

TEST(OutagesTexts, TheContinueTurnNamesTheHarness) {
  EXPECT_EQ(Outages::continueText("échos"),
            "Échos stopped this session on an error that was not the session's own (its "
            "credentials, its sign-in, a usage limit or its gateway); it works again now, so carry "
            "on where you stopped.");
}

}  // namespace
}  // namespace quav::session::service
