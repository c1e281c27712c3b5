#include "app/module/session/dal/activity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using model::RuntimeState;
using model::TurnState;
using store::Row;
using store::Tx;

constexpr int64_t kSince = 10'000;

class ActivityTest : public testing::SessionStoreTest {
 protected:
  // A session of the agent with a run; created at the since time unless told otherwise.
  void Agent(Tx& tx, const std::string& id, const std::string& agent = "helper",
             int64_t created = kSince, const std::string& purpose = "") {
    AddSession(tx, id);
    tx.Exec("UPDATE session_session SET agent_name = ?, created_at = ?, purpose = ? WHERE id = ?",
            agent, created, purpose, id);
    AddRuntime(tx, "r" + id, id, 1, RuntimeState::kExited);
  }
  // A turn of the session's run; no end when ended is negative, a NULL error for nullptr.
  void Turn(Tx& tx, const std::string& session, TurnState state, int64_t opened, int64_t ended,
            const char* error) {
    const std::string id = fmt::format("t{}", next_++);
    AddTurn(tx, id, session, "r" + session, state, opened, error);
    if (ended >= 0) tx.Exec("UPDATE session_turn SET ended_at = ? WHERE id = ?", ended, id);
  }
  Activity Of(const std::string& agent) {
    Activity a;
    Read([&](Tx& tx) { a = AgentActivity(tx, agent, base::FromUnixMilli(kSince)); });
    return a;
  }
  int next_ = 0;
};

TEST_F(ActivityTest, CountsSessionsByHowTheirTurnsEnded) {
  Write([&](Tx& tx) {
    // An interrupt is no failure: one ended turn makes it a success.
    Agent(tx, "a");
    Turn(tx, "a", TurnState::kFailed, 100, 150, "interrupted");
    Turn(tx, "a", TurnState::kEnded, 200, 260, nullptr);
    // Failed with an error, and failed without one (and without an end, so no turn time).
    Agent(tx, "b");
    Turn(tx, "b", TurnState::kFailed, 0, 30, "boom");
    Turn(tx, "b", TurnState::kEnded, 40, 45, nullptr);
    Agent(tx, "c");
    Turn(tx, "c", TurnState::kFailed, 0, -1, nullptr);
    // Running and superseded turns count nowhere.
    Agent(tx, "d");
    Turn(tx, "d", TurnState::kRunning, 0, -1, nullptr);
    Turn(tx, "d", TurnState::kSuperseded, 0, 90, nullptr);
    // An end before the opening adds no time.
    Agent(tx, "e");
    Turn(tx, "e", TurnState::kEnded, 500, 400, nullptr);
    // No turns at all.
    Agent(tx, "f");
    // Not counted: made before the since time, the host's own, another agent's.
    Agent(tx, "old", "helper", kSince - 1);
    Turn(tx, "old", TurnState::kEnded, 0, 1000, nullptr);
    Agent(tx, "sec", "helper", kSince, "secretary");
    Turn(tx, "sec", TurnState::kFailed, 0, 1000, "boom");
    Agent(tx, "x", "other");
    Turn(tx, "x", TurnState::kEnded, 0, 1000, nullptr);
  });
  const Activity a = Of("helper");
  EXPECT_EQ(a.Sessions, 6);
  EXPECT_EQ(a.Succeeded, 2);  // a, e
  EXPECT_EQ(a.Failed, 2);     // b, c
  EXPECT_EQ(a.Turns, 5);      // a twice, b twice, e
  EXPECT_EQ(a.TurnTime, base::kMillisecond * (50 + 60 + 30 + 5 + 0));
}

TEST_F(ActivityTest, NoSessionsGiveZeros) {
  const Activity a = Of("nobody");
  EXPECT_EQ(a.Sessions, 0);
  EXPECT_EQ(a.Succeeded, 0);
  EXPECT_EQ(a.Failed, 0);
  EXPECT_EQ(a.Turns, 0);
  EXPECT_EQ(a.TurnTime, base::Duration{});
}

}  // namespace
}  // namespace quav::session::dal
