// The wait tool against a scripted host whose status and copy long polls wait as the host's do.
#include "base/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/pkg/client/testing/status_feed.h"
#include "app/ui/mcp/mcp_testing.h"

namespace quav::mcp {
namespace {

using testing::Canned;
using ::testing::ElementsAre;
using testing::Logged;
using testing::MessageRec;
using testing::QueryValue;
using testing::Rig;
using testing::SessionRec;

// Shorter than the wait tool's 25 s re-poll and its default timeout of 60 s, so a move that a
// watcher fails to hand over shows as a failed expectation and is not quietly picked up by the
// timer.
constexpr auto kWithin = std::chrono::seconds(20);

// The host's long polls: the status sequence of its sessions, and the account copy's marks.
class Feeds {
 public:
  // Answers the rig's long polls; the feeds must outlive the rig's host.
  void Attach(Rig& rig) {
    status_.Attach(rig.host);
    rig.host.On("records WaitAccount", [this](const Logged& l) { return Account(l); });
  }

  void Move(const std::string& id) { status_.Move(id); }
  bool AwaitWaiting(int n) { return status_.AwaitWaiting(n, kWithin); }
  void Restart() { status_.Restart(); }
  // The account copy's sessions moved, or the copy became live.
  void CopyMoved(const std::string& id) {
    // The keys are replaced, not gathered: a poll still holding mark 1 after two moves gets mark 3
    // but only the key of the second move.
    std::lock_guard lock(mu_);
    ++copies_;
    copy_keys_ = {id};
    cv_.notify_all();
  }
  void GoLive() {
    // Leaves copies_ as it is, so the poll this ends carries no moved keys and the tool has the
    // change of Live alone to go by.
    std::lock_guard lock(mu_);
    live_ = true;
    cv_.notify_all();
  }
  // Waits until exactly n copy polls wait.
  bool AwaitCopyWaiting(int n) {
    std::unique_lock lock(mu_);
    return base::Wait(cv_, lock, base::Context().WithTimeout(kWithin),
                      [&] { return copy_waiting_ == n; });
  }

 private:
  // The mark of copies in a held text as the query carries it ("copies%3D4").
  static int64_t HeldMark(const std::string& held) {
    // Looks for the last '=' or 'D', so both the plain and the escaped form work: in "copies%3D4"
    // the last match is the D at index 8, and the text from index 9 is "4".
    return std::stoll(held.substr(held.find_last_of("=D") + 1));
  }

  // Without a held text, as in the tool's first call, the present marks are answered at once. With
  // one, the poll waits until the mark differs from the held one or the liveness changes from what
  // it was when the poll arrived.
  Canned Account(const Logged& l) {
    const std::optional<std::string> held = QueryValue(l.query, "held");
    std::unique_lock lock(mu_);
    const bool was_live = live_;
    if (held) {
      const int64_t mark = HeldMark(*held);
      // Counted and announced under the lock that the moves take too, so a test that saw the poll
      // waiting can move the copies knowing that this poll will see it.
      ++copy_waiting_;
      cv_.notify_all();
      // Bound to the request's own context, so a poll that the tool cuts off leaves the count soon
      // and AwaitCopyWaiting(0) can come true.
      base::Wait(cv_, lock, l.context.WithTimeout(std::chrono::seconds(25)),
                 [&] { return copies_ != mark || live_ != was_live; });
      --copy_waiting_;
      cv_.notify_all();
    }
    api::WaitAccountResult r;
    r.Live = live_;
    r.Marks = std::map<std::string, int64_t>{{"copies", copies_}};
    // Keys go out only when the mark moved: held 1 and copies_ 2 after one CopyMoved gives mark 2
    // with that key, while a poll ended by GoLive or by its time gives none.
    if (held && copies_ != HeldMark(*held)) {
      auto m = std::make_shared<api::Moved>();
      m->Keys = copy_keys_;
      r.Moved = std::map<std::string, std::shared_ptr<api::Moved>>{{"copies", m}};
    }
    return Canned{200, api::ToJSON(r)};
  }

  client::testing::StatusFeed status_;
  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  int64_t copies_ = 1;
  std::vector<std::string> copy_keys_;
  bool live_ = false;
  int copy_waiting_ = 0;  // copy polls waiting now
};

class WaitTest : public ::testing::Test {
 protected:
  // The seqs in the tests rest on this start: se_b is idle with 2 as its latest message, se_c has
  // none, and se_self is the caller.
  WaitTest() {
    feeds_.Attach(rig_);
    rig_.Local(SessionRec("se_self"));
    rig_.Local(SessionRec("se_b"));
    rig_.Local(SessionRec("se_c"));
    rig_.Messages("se_b", {MessageRec(1, "one"), MessageRec(2, "two")});
  }

  // The wait, running until it answers.
  std::future<Json> Start(Json args) {
    // The arguments are copied because the call outlives Start. The destructor of a future from
    // std::async blocks until the task is done, so a test that fails early still waits for the
    // tool to return before the rig goes.
    return std::async(std::launch::async, [this, args] { return rig_.Call("wait", args); });
  }
  // Waits until the status watcher waits in its long poll.
  void Polling() { ASSERT_TRUE(feeds_.AwaitWaiting(1)); }
  // Waits until the session's mark has been taken n times (its latest message read).
  void Marked(const std::string& id, int n) {
    // The baseline takes the first mark, so n = 2 means the first look after a move. markOf asks
    // for the status before the messages, so once this request is seen, a status set afterwards
    // can't slip into the pass just counted.
    int seen = 0;
    ASSERT_TRUE(rig_.host.AwaitRequest(
        [&](const Logged& l) {
          return l.op == "session ListMessages" &&
                 l.path == "/session/v1/sessions/" + id + "/messages" &&
                 QueryValue(l.query, "limit") == "1" && ++seen >= n;
        },
        kWithin));
  }
  static Json Answer(std::future<Json>& f) {
    // A wait that is late fails the expectation, but get() then still blocks until the tool
    // answers or times out.
    EXPECT_EQ(f.wait_for(kWithin), std::future_status::ready);
    return f.get();
  }

  Feeds feeds_;  // first: the host, which reads it, stops before it goes
  Rig rig_;
};

TEST_F(WaitTest, ACursorBehindTheLatestAnswersAtOnce) {
  // The cursor 1.7 is cut to 1 and takes the place of the baseline's seq; the latest message is 2,
  // so the first pass reports it before any watcher is listened to.
  Json got = rig_.Call("wait", {{"session_ids", "se_b"}, {"cursors", {{"se_b", 1.7}}}});
  EXPECT_EQ(got, (Json{{"changed", Json::array({{{"session", "se_b"},
                                                 {"changed", Json::array({"message"})},
                                                 {"read_after", 1},
                                                 {"cursor", 2},
                                                 {"status", "idle"}}})},
                       {"note", "read_session with after set to read_after reads what is new"}}));
}

TEST_F(WaitTest, ATurnThatEndsWithAnAnswerIsReported) {
  rig_.Status("se_b", api::SessionStatus::WORKING);
  std::future<Json> f = Start({{"session_ids", Json::array({"se_c", "se_b"})}});
  // The baseline must have seen the working turn before it ends. The message and the status are
  // then both set ahead of the move, so that one look finds both kinds.
  Polling();
  rig_.Add("se_b", MessageRec(3, "done"));
  rig_.Status("se_b", api::SessionStatus::IDLE);
  feeds_.Move("se_b");
  Json got = Answer(f);
  ASSERT_EQ(got["changed"].size(), 1u);
  EXPECT_EQ(got["changed"][0]["session"], "se_b");
  EXPECT_EQ(got["changed"][0]["changed"], Json::array({"message", "turn_ended"}));
  EXPECT_EQ(got["changed"][0]["read_after"], 2);
  EXPECT_EQ(got["changed"][0]["cursor"], 3);
}

TEST_F(WaitTest, AWorkingTurnSeenInAPassIsReportedWhenItEnds) {
  std::future<Json> f = Start({{"session_ids", "se_b"}});
  Polling();
  rig_.Status("se_b", api::SessionStatus::WORKING);
  feeds_.Move("se_b");
  // The pass that sees the turn working must be over before the turn ends: it alone sets the
  // baseline's working flag, without which the later idle status would be no change.
  Marked("se_b", 2);
  rig_.Status("se_b", api::SessionStatus::IDLE);
  feeds_.Move("se_b");
  EXPECT_EQ(Answer(f)["changed"][0]["changed"], Json::array({"turn_ended"}));
}

TEST_F(WaitTest, ARequestHeldForSomeoneIsReportedOnceItComes) {
  rig_.Status("se_c", api::SessionStatus::NEEDS_YOU);
  std::future<Json> f = Start({{"session_ids", Json::array({"se_b", "se_c"})}});
  Polling();
  // This look at se_c finds it needing someone just as its baseline did, so it reports nothing and
  // the wait goes on.
  feeds_.Move("se_c");
  Marked("se_c", 2);
  rig_.Status("se_b", api::SessionStatus::NEEDS_YOU);
  feeds_.Move("se_b");
  Json got = Answer(f);
  ASSERT_EQ(got["changed"].size(), 1u) << "se_c needed someone from the start";
  EXPECT_EQ(got["changed"][0]["session"], "se_b");
  EXPECT_EQ(got["changed"][0]["changed"], Json::array({"needs_you"}));
  EXPECT_EQ(got["changed"][0]["status"], "needs_you");
}

TEST_F(WaitTest, ATurnBetweenTwoPassesWithoutAMessageIsNotReportedAndTheWaitTimesOut) {
  std::future<Json> f = Start({{"session_ids", "se_b"}, {"timeout_seconds", 1}});
  Polling();
  // Both changes come before the move, so the look compares idle with idle. With no message
  // either, nothing is left to report and the one second runs out.
  rig_.Status("se_b", api::SessionStatus::WORKING);
  rig_.Status("se_b", api::SessionStatus::IDLE);
  feeds_.Move("se_b");
  EXPECT_EQ(Answer(f),
            (Json{{"changed", Json::array()}, {"timed_out", true}, {"after_seconds", 1}}));
}

TEST_F(WaitTest, AHostRestartChecksEveryLocalTargetAgain) {
  std::future<Json> f = Start({{"session_ids", Json::array({"se_b", "se_c"})}});
  Polling();
  // Nothing names se_b as moved; the watcher has to take the restart itself as a move of all its
  // targets. se_c is looked at as well but has nothing new.
  rig_.Add("se_b", MessageRec(3, "said while the host went"));
  feeds_.Restart();
  Json got = Answer(f);
  ASSERT_EQ(got["changed"].size(), 1u);
  EXPECT_EQ(got["changed"][0]["session"], "se_b");
}

TEST_F(WaitTest, ACopyThatMovesOrBecomesLiveIsCheckedAgain) {
  // The caller is put into a Project because without one it reaches only this device's own
  // sessions, as the last case of Refusals shows.
  rig_.Local(SessionRec("se_self", "pr_1"));
  rig_.Meta(testing::MetaRec("se_far", "pr_1"));
  rig_.Meta(testing::MetaRec("se_far2", "pr_1"));
  rig_.Copy(SessionRec("se_far", "pr_1"), api::SessionStatus::IDLE);
  rig_.Copy(SessionRec("se_far2", "pr_1"), api::SessionStatus::IDLE);
  rig_.Messages("se_far", {MessageRec(5, "far")});
  std::future<Json> f = Start({{"session_ids", Json::array({"se_far", "se_far2"})}});
  ASSERT_TRUE(feeds_.AwaitCopyWaiting(1));
  rig_.Add("se_far2", MessageRec(1, "new"));
  feeds_.CopyMoved("se_far2");
  Json got = Answer(f);
  ASSERT_EQ(got["changed"].size(), 1u);
  EXPECT_EQ(got["changed"][0]["session"], "se_far2");

  ASSERT_TRUE(feeds_.AwaitCopyWaiting(0)) << "the first wait's poll has ended";
  // The first wait may have sent its next poll before it was ended; moving the copies past its
  // mark answers that one at once, so that the poll waited for below is the second wait's.
  feeds_.CopyMoved("se_elsewhere");
  // The second wait takes a new baseline that already holds message 1 of se_far2, so only se_far
  // can be reported, though going live has both looked at.
  f = Start({{"session_ids", Json::array({"se_far", "se_far2"})}});
  ASSERT_TRUE(feeds_.AwaitCopyWaiting(1));
  rig_.Add("se_far", MessageRec(6, "newer"));
  feeds_.GoLive();
  got = Answer(f);
  ASSERT_EQ(got["changed"].size(), 1u);
  EXPECT_EQ(got["changed"][0]["session"], "se_far");
}

TEST_F(WaitTest, TheCallLimitEndsAWaitLongerThanIt) {
  // The tool's own limit is derived from the caller's context, so 300 ms end the wait with the
  // usual timed-out answer; after_seconds repeats the timeout asked for, not the time spent.
  Json got = rig_.Call("wait", {{"session_ids", "se_b"}},
                       base::Context().WithTimeout(std::chrono::milliseconds(300)));
  EXPECT_EQ(got, (Json{{"changed", Json::array()}, {"timed_out", true}, {"after_seconds", 60}}));
}

TEST_F(WaitTest, Refusals) {
  struct Case {
    Json args;
    std::string refusal;
  };
  // " se_b " counts as a repeat of se_b, so ids are compared without the spaces around them. The
  // cursor of x is refused though x is not waited on, as the whole cursors object is checked.
  const Case cases[] = {
      {Json::object(), "session_ids must name 1 to 8 sessions"},
      {{{"session_ids", Json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i"})}},
       "session_ids must name 1 to 8 sessions"},
      {{{"session_ids", Json::array({"se_b", "se_self"})}},
       "this is your own session: wait on others"},
      {{{"session_ids", Json::array({"se_b", " se_b "})}}, "se_b is named twice"},
      {{{"session_ids", "se_b"}, {"timeout_seconds", 0}},
       "timeout_seconds must be a whole number, 1 to 120"},
      {{{"session_ids", "se_b"}, {"cursors", {{"se_b", -1}}}}, "cursors.se_b must be a seq"},
      {{{"session_ids", "se_b"}, {"cursors", {{"x", "3"}}}}, "cursors.x must be a seq"},
      {{{"session_ids", "se_nowhere"}},
       "this session is in no Project: it reaches only this device's own sessions"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rig_.Refusal("wait", c.args), c.refusal) << c.args.dump();
  }
  // Comes last because the rig has no session of its own from here on, which the tool checks
  // before its arguments.
  rig_.c.session.clear();
  EXPECT_EQ(rig_.Refusal("wait", {{"session_ids", "se_b"}}),
            "this tool runs only inside a quav session");
}

}  // namespace
}  // namespace quav::mcp
