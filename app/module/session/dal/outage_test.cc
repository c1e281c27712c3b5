/*
 * Checks which sessions count as stopped by an outage, how far back Since reaches, and when a
 * harness last completed a turn. The fixture writes sessions and turns straight into the tables,
 * so a test controls each state, reason and time, then reads the results through the functions
 * under test. Times are small millisecond values, which makes the expected one easy to trace to
 * its turn.
 */
#include "app/module/session/dal/outage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using model::EndReason;
using model::RuntimeState;
using model::State;
using model::TurnState;
using store::Row;
using store::Tx;

// A test calls Session before Turn, because Turn names the runtime "r" plus the session id that
// Session adds.
class OutageTest : public testing::SessionStoreTest {
 protected:
  void Session(Tx& tx, const std::string& id, const std::string& harness = "claude",
               State state = State::kActive) {
    AddSession(tx, id);
    tx.Exec("UPDATE session_session SET title = ?, harness = ?, state = ? WHERE id = ?",
            "title " + id, harness, state, id);
    AddRuntime(tx, "r" + id, id, 1, RuntimeState::kExited);
  }
  // The session's next turn at the next position; no end when ended is negative.
  void Turn(Tx& tx, const std::string& session, TurnState state, EndReason reason, int64_t opened,
            int64_t ended = -1, const char* error = nullptr) {
    // One counter serves all sessions, so turn ids never clash within a test and positions rise in
    // the order of the calls. Positions within a session may have gaps, which the queries allow
    // since they only compare and sort them.
    const int64_t seq = ++seq_;
    tx.Exec(
        "INSERT INTO session_turn (id, session_id, runtime_id, ext_id, state, opened_at, "
        "ended_at, error, seq, end_reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        fmt::format("t{}", seq), session, "r" + session, fmt::format("t{}", seq), state, opened,
        ended < 0 ? store::Arg(nullptr) : store::Arg(ended),
        error ? store::Arg(error) : store::Arg(nullptr), seq, reason);
  }
  std::vector<Stopped> Among(const std::vector<std::string>& ids) {
    std::vector<Stopped> out;
    Read([&](Tx& tx) { out = StoppedAmong(tx, ids); });
    return out;
  }
  // Sorted here because StoppedByOutage promises no order; Among leaves the order alone so that a
  // test can check it.
  std::vector<std::string> ByOutage() {
    std::vector<std::string> out;
    Read([&](Tx& tx) {
      for (const Stopped& s : StoppedByOutage(tx)) out.push_back(s.SessionID);
    });
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t seq_ = 0;
};

// The number past the last reason must give false too, so that an unfamiliar value is not taken
// for an outage.
TEST(OutageReasonTest, OnlyTheFourOutageReasons) {
  // Every reason and one beyond them.
  const EndReason outages[] = {EndReason::kSignedOut, EndReason::kCredentials,
                               EndReason::kUnreachable, EndReason::kLimited};
  for (int r = 0; r <= static_cast<int>(EndReason::kOther) + 1; ++r) {
    const auto reason = static_cast<EndReason>(r);
    EXPECT_EQ(OutageReason(reason),
              std::find(std::begin(outages), std::end(outages), reason) != std::end(outages))
        << r;
  }
}

TEST_F(OutageTest, SinceIsWhereTheRunOfOutageFailuresBegan) {
  Write([&](Tx& tx) {
    Session(tx, "s1");
    Turn(tx, "s1", TurnState::kFailed, EndReason::kUnreachable, 10, 11);
    Turn(tx, "s1", TurnState::kEnded, EndReason::kCompleted, 20, 25);
    Turn(tx, "s1", TurnState::kFailed, EndReason::kUnreachable, 30, 31);
    Turn(tx, "s1", TurnState::kFailed, EndReason::kLimited, 40);  // no end: its opening counts
    Turn(tx, "s1", TurnState::kFailed, EndReason::kUnreachable, 50, 52, "network down");
  });
  const std::vector<Stopped> got = Among({"s1"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SessionID, "s1");
  EXPECT_EQ(got[0].Title, "title s1");
  EXPECT_EQ(got[0].Harness, "claude");
  EXPECT_EQ(got[0].Error, "network down");
  EXPECT_EQ(got[0].Reason, EndReason::kUnreachable);
  EXPECT_EQ(got[0].FailedAt, base::FromUnixMilli(52));
  // Going back from the newest turn, the run gives 52, 40 and 31. The completed turn opened at 20
  // ends it, so the earlier failure that ended at 11 is not reached.
  EXPECT_EQ(got[0].Since, base::FromUnixMilli(31));
}

// All 25 turns failed, opened at 100 to 2500. The 20 newest are the 6th to the 25th, so Since is
// 600 although the run began at 100.
TEST_F(OutageTest, SinceLooksBackTwentyTurns) {
  Write([&](Tx& tx) {
    Session(tx, "s1");
    for (int i = 1; i <= 25; ++i)
      Turn(tx, "s1", TurnState::kFailed, EndReason::kSignedOut, i * 100);
  });
  const std::vector<Stopped> got = Among({"s1"});
  ASSERT_EQ(got.size(), 1u);
  // The turns were stored with a NULL error, which the query turns into an empty text.
  EXPECT_EQ(got[0].Error, "");
  EXPECT_EQ(got[0].FailedAt, base::FromUnixMilli(2500));
  EXPECT_EQ(got[0].Since, base::FromUnixMilli(600));  // the 20th newest
}

// Each session differs from a stopped one in a single respect, such as its reason, its own state
// or a later turn, so a dropped condition shows up as an extra id.
TEST_F(OutageTest, WhoCountsAsStopped) {
  Write([&](Tx& tx) {
    Session(tx, "out_a");
    Turn(tx, "out_a", TurnState::kFailed, EndReason::kCredentials, 1, 2);
    Session(tx, "out_b", "codex");
    Turn(tx, "out_b", TurnState::kEnded, EndReason::kCompleted, 1, 2);
    Turn(tx, "out_b", TurnState::kFailed, EndReason::kLimited, 3, 4);
    Session(tx, "other");
    // This turn failed, but its reason is not one of the four, so failing alone is not enough.
    Turn(tx, "other", TurnState::kFailed, EndReason::kOther, 1, 2);
    Session(tx, "stopped");
    Turn(tx, "stopped", TurnState::kFailed, EndReason::kStopped, 1, 2);
    Session(tx, "archived", "claude", State::kArchived);
    Turn(tx, "archived", TurnState::kFailed, EndReason::kUnreachable, 1, 2);
    // An outage failure that a later turn followed is over.
    Session(tx, "recovered");
    Turn(tx, "recovered", TurnState::kFailed, EndReason::kUnreachable, 1, 2);
    Turn(tx, "recovered", TurnState::kEnded, EndReason::kCompleted, 3, 4);
    // A running turn after the failure is the last turn too.
    Session(tx, "running");
    Turn(tx, "running", TurnState::kFailed, EndReason::kUnreachable, 1, 2);
    Turn(tx, "running", TurnState::kRunning, EndReason::kUnknown, 3);
    // Without a turn the join yields no row, so the session is left out rather than reported with
    // empty fields.
    Session(tx, "no_turns");
  });
  EXPECT_EQ(ByOutage(), (std::vector<std::string>{"out_a", "out_b"}));
  // In the order asked; unknown ids, sessions without turns and the rest give nothing.
  std::vector<std::string> ids;
  for (const Stopped& s : Among({"out_b", "nope", "no_turns", "other", "stopped", "archived",
                                 "recovered", "running", "out_a"})) {
    ids.push_back(s.SessionID);
  }
  // out_b was asked for first and so comes first, unlike in the sorted list above.
  EXPECT_EQ(ids, (std::vector<std::string>{"out_b", "out_a"}));
  EXPECT_TRUE(Among({"nope", "no_turns"}).empty());
}

// The failed turns open later than the completed ones, so they would win if the state were not
// checked.
TEST_F(OutageTest, LastCompletedOfAHarness) {
  Write([&](Tx& tx) {
    Session(tx, "a");
    Session(tx, "b", "claude", State::kArchived);  // archived sessions count
    Session(tx, "c", "codex");
    Turn(tx, "a", TurnState::kEnded, EndReason::kCompleted, 100, 900);
    Turn(tx, "b", TurnState::kEnded, EndReason::kCompleted, 200);  // newest opened, no end
    Turn(tx, "a", TurnState::kFailed, EndReason::kUnreachable, 300, 301);
    Turn(tx, "c", TurnState::kFailed, EndReason::kUnreachable, 300, 301);
  });
  Read([&](Tx& tx) {
    // The turn opened at 200 beats the one opened at 100, even though that one ended at 900. It
    // has no end, so its opening is the time returned.
    EXPECT_EQ(LastCompleted(tx, "claude"), base::FromUnixMilli(200));
    // The only codex session has just a failed turn, and no session runs kimi, so both give
    // nothing.
    EXPECT_FALSE(LastCompleted(tx, "codex"));
    EXPECT_FALSE(LastCompleted(tx, "kimi"));
  });
}

}  // namespace
}  // namespace quav::session::dal
