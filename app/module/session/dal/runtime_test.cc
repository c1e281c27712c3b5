/*
 * Checks the run access functions by storing rows in one transaction and reading them back in a
 * later one, so the values compared come from the table and not from memory. Tests add the session
 * first, because SQLite checks a run's session, and then the run, and then its turns or requests.
 * Full and ExpectSame carry the tests on whole rows: one fills the fields that the other compares,
 * so a new column has to be added to both. The later tests look at the questions asked of turns
 * and requests, mostly through rows that must not count.
 */
#include "app/module/session/dal/runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using model::RequestState;
using model::Runtime;
using model::RuntimeState;
using model::TurnState;
using store::Row;
using store::Tx;

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class RuntimeTest : public testing::SessionStoreTest {};

// Sets every field that ExpectSame compares. Neighbouring values of one type differ (times 1000,
// 2000 and 3000, sequence numbers 7 and 9), so two swapped columns show up as a mismatch.
Runtime Full() {
  Runtime r;
  r.ID = "r1";
  r.SessionID = "s1";
  r.Generation = 2;
  r.State = model::RuntimeState::kExited;
  r.PID = 4242;
  r.StartedAt = base::FromUnixMilli(1000);
  r.ObservedAt = base::FromUnixMilli(2000);
  r.ExitedAt = base::FromUnixMilli(3000);
  // A negative code checks that the sign survives storage.
  r.ExitCode = -1;
  r.Error = "boom";
  r.LastSeq = 7;
  r.ObsSeq = 9;
  r.Readiness = model::Readiness::kWaiting;
  r.Stopped = true;
  r.Mode = "plan";
  r.EndReason = model::EndReason::kStopped;
  r.StopIntent = "user";
  r.PIDIdentity = "start:123";
  return r;
}

// Compares field by field with EXPECT, so a failure names the field and the rest are still
// checked. A field missing here would go untested in every test that calls this.
void ExpectSame(const Runtime& want, const Runtime& got) {
  EXPECT_EQ(want.ID, got.ID);
  EXPECT_EQ(want.SessionID, got.SessionID);
  EXPECT_EQ(want.Generation, got.Generation);
  EXPECT_EQ(want.State, got.State);
  EXPECT_EQ(want.PID, got.PID);
  EXPECT_EQ(want.StartedAt, got.StartedAt);
  EXPECT_EQ(want.ObservedAt, got.ObservedAt);
  EXPECT_EQ(want.ExitedAt, got.ExitedAt);
  EXPECT_EQ(want.ExitCode, got.ExitCode);
  EXPECT_EQ(want.Error, got.Error);
  EXPECT_EQ(want.LastSeq, got.LastSeq);
  EXPECT_EQ(want.ObsSeq, got.ObsSeq);
  EXPECT_EQ(want.Readiness, got.Readiness);
  EXPECT_EQ(want.Stopped, got.Stopped);
  EXPECT_EQ(want.Mode, got.Mode);
  EXPECT_EQ(want.EndReason, got.EndReason);
  EXPECT_EQ(want.StopIntent, got.StopIntent);
  EXPECT_EQ(want.PIDIdentity, got.PIDIdentity);
}

TEST_F(RuntimeTest, InsertThenGetKeepsEveryColumn) {
  Runtime full = Full();
  // Leaves the optional fields unset, so this row covers absent values while `full` covers present
  // ones.
  Runtime bare;
  bare.ID = "r2";
  bare.SessionID = "s1";
  bare.Generation = 3;
  bare.State = model::RuntimeState::kStarting;
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    InsertRuntime(tx, full);
    InsertRuntime(tx, bare);
  });
  Read([&](Tx& tx) {
    auto got = GetRuntime(tx, "r1");
    ASSERT_TRUE(got);
    ExpectSame(full, *got);
    got = GetRuntime(tx, "r2");
    ASSERT_TRUE(got);
    ExpectSame(bare, *got);
    // An unknown id gives an empty optional.
    EXPECT_FALSE(GetRuntime(tx, "nope"));
  });
  // Absent values and empty texts are stored as NULL, not as zero or ''.
  EXPECT_EQ(Count(*store_,
                  "SELECT count(*) FROM session_runtime WHERE id = 'r2' AND pid IS NULL AND "
                  "exited_at IS NULL AND exit_code IS NULL AND error IS NULL AND stop_intent IS "
                  "NULL AND pid_identity IS NULL"),
            1);
}

TEST_F(RuntimeTest, UpdateKeepsIdAndMode) {
  Runtime r = Full();
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    InsertRuntime(tx, r);
  });
  // Starts from a blank run instead of a copy of `r`, so the update also has to clear what Full
  // set, such as pid 4242 and the error "boom".
  Runtime changed;
  changed.ID = "r1";
  changed.SessionID = "s1";
  changed.Generation = 5;
  changed.State = model::RuntimeState::kFailed;
  changed.StartedAt = base::FromUnixMilli(11);
  changed.ObservedAt = base::FromUnixMilli(12);
  changed.Mode = "other";
  Write([&](Tx& tx) { UpdateRuntime(tx, changed); });
  Read([&](Tx& tx) {
    auto got = GetRuntime(tx, "r1");
    ASSERT_TRUE(got);
    Runtime want = changed;
    // The mode is the one value expected from the old row: "other" was passed and "plan" must
    // still be there.
    want.Mode = "plan";
    ExpectSame(want, *got);
  });
}

// Given the row as read, an update that moved only the observation time and the sequence
// numbers stores those; one that moved any other column with them stores that column too.
TEST_F(RuntimeTest, UpdateFromTheRowAsReadStoresWhatMoved) {
  struct Case {
    const char* name;
    std::function<void(Runtime&)> change;
  };
  // The first case takes the narrow write. Each later case moves one more column: were
  // UpdateRuntimeFrom to leave that column out of its comparison, it would store the progress
  // values alone and the read would return the old value. Id and mode have no case because updates
  // do not write them.
  const Case cases[] = {
      {"progress only", [](Runtime&) {}},
      {"generation", [](Runtime& r) { r.Generation = 8; }},
      {"state", [](Runtime& r) { r.State = RuntimeState::kReady; }},
      {"pid", [](Runtime& r) { r.PID.reset(); }},
      {"started at", [](Runtime& r) { r.StartedAt = base::FromUnixMilli(5); }},
      {"exited at", [](Runtime& r) { r.ExitedAt.reset(); }},
      {"exit code", [](Runtime& r) { r.ExitCode = 3; }},
      {"error", [](Runtime& r) { r.Error.reset(); }},
      {"readiness", [](Runtime& r) { r.Readiness = model::Readiness::kAtPrompt; }},
      {"stopped", [](Runtime& r) { r.Stopped = false; }},
      {"end reason", [](Runtime& r) { r.EndReason = model::EndReason::kOther; }},
      {"stop intent", [](Runtime& r) { r.StopIntent = "archive"; }},
      {"pid identity", [](Runtime& r) { r.PIDIdentity = "start:9"; }},
      {"session", [](Runtime& r) { r.SessionID = "s2"; }},
  };
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    // Needed by the last case, which moves its run to s2.
    AddSession(tx, "s2");
  });
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime was = Full();
    // Each case gets a row of its own, so no change leaks into the next. The increment here also
    // serves the generation below: the first case is r1 with generation 101.
    was.ID = "r" + std::to_string(++n);
    // Keeps the generations within s1 apart. The "generation" case moves r2 from 102 to 8, which
    // no other run holds.
    was.Generation = 100 + n;
    Write([&](Tx& tx) { InsertRuntime(tx, was); });
    Runtime r = was;
    r.ObservedAt = base::FromUnixMilli(9000);
    r.LastSeq = 70;
    r.ObsSeq = 90;
    c.change(r);
    // Nothing has written the row since `was` was inserted, so `was` equals what a read in this
    // transaction would return.
    Write([&](Tx& tx) { UpdateRuntimeFrom(tx, was, r); });
    Read([&](Tx& tx) {
      std::optional<Runtime> got = GetRuntime(tx, r.ID);
      ASSERT_TRUE(got);
      ExpectSame(r, *got);
    });
  }
}

TEST_F(RuntimeTest, ByIDAndLive) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    AddRuntime(tx, "a", "s1", 1, RuntimeState::kStarting);
    AddRuntime(tx, "b", "s1", 2, RuntimeState::kReady);
    AddRuntime(tx, "c", "s1", 3, RuntimeState::kExited);
    AddRuntime(tx, "d", "s1", 4, RuntimeState::kFailed);
  });
  Read([&](Tx& tx) {
    EXPECT_TRUE(RuntimesByID(tx, {}).empty());
    // Ids without a run are left out of the map. The one with quotes would break a statement that
    // pasted ids into its text unescaped.
    auto by_id = RuntimesByID(tx, {"a", "c", "zz", "it's \"odd\""});
    ASSERT_EQ(by_id.size(), 2u);
    EXPECT_EQ(by_id.at("a").Generation, 1);
    EXPECT_EQ(by_id.at("c").State, model::RuntimeState::kExited);

    std::vector<std::string> live;
    for (const auto& r : LiveRuntimes(tx)) live.push_back(r.ID);
    // LiveRuntimes promises no order, so the ids are sorted before comparing.
    std::sort(live.begin(), live.end());
    EXPECT_EQ(live, (std::vector<std::string>{"a", "b"}));
  });
}

// The run "closed" does have requests, answered and expired, so the mere presence of a request
// must not count as an open one.
TEST_F(RuntimeTest, OpenRequest) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    AddRuntime(tx, "open", "s1", 1, RuntimeState::kReady);
    AddRuntime(tx, "closed", "s1", 2, RuntimeState::kReady);
    AddRequest(tx, "q1", "s1", "open", RequestState::kOpen, 1);
    AddRequest(tx, "q2", "s1", "closed", RequestState::kAnswered, 2);
    AddRequest(tx, "q3", "s1", "closed", RequestState::kExpired, 3);
  });
  Read([&](Tx& tx) {
    EXPECT_TRUE(HasOpenRequest(tx, "open"));
    EXPECT_FALSE(HasOpenRequest(tx, "closed"));
    EXPECT_FALSE(HasOpenRequest(tx, "none"));
  });
}

// Each run gets its own turns; the newest one decides, by opened_at and then by id.
TEST_F(RuntimeTest, LastTurnFailure) {
  struct Turn {
    TurnState state;
    int64_t opened_at;
    // A null pointer makes a turn without error text.
    const char* error;
  };
  struct Case {
    const char* name;
    std::vector<Turn> turns;  // ids t0, t1, ... in this order
    bool failed;
    std::string error;
  };
  // "failed without text" is where the two functions part: LastTurnFailed is true while
  // LastTurnError is '', so an empty error does not prove success. In the tie cases both turns
  // open at 10 and the id decides, r8t1 over r8t0.
  const std::vector<Case> cases = {
      {"no turn", {}, false, ""},
      {"failed with text", {{TurnState::kFailed, 10, "crashed"}}, true, "crashed"},
      {"failed without text", {{TurnState::kFailed, 10, nullptr}}, true, ""},
      {"interrupted", {{TurnState::kFailed, 10, "interrupted"}}, false, ""},
      {"running", {{TurnState::kRunning, 10, nullptr}}, false, ""},
      {"completed", {{TurnState::kEnded, 10, nullptr}}, false, ""},
      {"older failure, newer success",
       {{TurnState::kFailed, 10, "x"}, {TurnState::kEnded, 20, nullptr}},
       false,
       ""},
      {"newer failure by time",
       {{TurnState::kEnded, 30, nullptr}, {TurnState::kFailed, 40, "late"}},
       true,
       "late"},
      {"same time, higher id wins",
       {{TurnState::kEnded, 10, nullptr}, {TurnState::kFailed, 10, "tie"}},
       true,
       "tie"},
      {"same time, higher id succeeded",
       {{TurnState::kFailed, 10, "tie"}, {TurnState::kEnded, 10, nullptr}},
       false,
       ""},
  };
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    for (size_t i = 0; i < cases.size(); ++i) {
      std::string run = fmt::format("r{}", i);
      AddRuntime(tx, run, "s1", static_cast<int>(i), RuntimeState::kExited);
      for (size_t j = 0; j < cases[i].turns.size(); ++j) {
        const Turn& t = cases[i].turns[j];
        // Ids compare as text, so insertion order matches id order only up to ten turns a run:
        // r8t10 would sort before r8t2.
        AddTurn(tx, fmt::format("{}t{}", run, j), "s1", run, t.state, t.opened_at, t.error);
      }
    }
  });
  Read([&](Tx& tx) {
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      // Has to build the same id as the writing loop, since the case index is the only link
      // between a run and its expected result.
      std::string run = fmt::format("r{}", i);
      EXPECT_EQ(LastTurnFailed(tx, run), cases[i].failed);
      EXPECT_EQ(LastTurnError(tx, run), cases[i].error);
    }
  });
}

TEST_F(RuntimeTest, TurnFailedWith) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    AddRuntime(tx, "r", "s1", 1, RuntimeState::kExited);
    AddTurn(tx, "t1", "s1", "r", TurnState::kFailed, 10, "out of credit");
    AddTurn(tx, "t2", "s1", "r", TurnState::kEnded, 20, "finished");
    // The newest turn failed without text, so the search has to look past it to find t1.
    AddTurn(tx, "t3", "s1", "r", TurnState::kFailed, 30, nullptr);
  });
  Read([&](Tx& tx) {
    EXPECT_TRUE(TurnFailedWith(tx, "r", "out of credit"));  // not the newest turn
    // A prefix must not match; the whole text is compared.
    EXPECT_FALSE(TurnFailedWith(tx, "r", "out of"));
    EXPECT_FALSE(TurnFailedWith(tx, "r", "finished"));  // not failed
    EXPECT_FALSE(TurnFailedWith(tx, "r", ""));          // a NULL error is no text
    EXPECT_FALSE(TurnFailedWith(tx, "other", "out of credit"));
  });
}

}  // namespace
}  // namespace quav::session::dal
