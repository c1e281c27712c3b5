/*
 * Checks that RenameAgentBatch works through a large set in bounded batches, leaves other agents'
 * sessions alone and refuses or ignores names that would go wrong. Each call to Batch is its own
 * write transaction, as in a caller's loop that runs until no id comes back.
 */
#include "app/module/session/dal/rename.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using store::Row;
using store::Tx;
using IdList = std::vector<std::string>;

class RenameTest : public testing::SessionStoreTest {
 protected:
  void AddAgentSession(Tx& tx, const std::string& id, const std::string& agent,
                       int64_t created_ms) {
    AddSession(tx, id);
    tx.Exec("UPDATE session_session SET agent_name = ?, created_at = ? WHERE id = ?", agent,
            created_ms, id);
  }
  IdList Batch(const std::string& from, const std::string& to, int64_t at_ms) {
    IdList ids;
    Write([&](Tx& tx) { ids = RenameAgentBatch(tx, from, to, base::FromUnixMilli(at_ms)); });
    return ids;
  }
};

TEST_F(RenameTest, BatchesOfAHundredUntilNoneBearTheName) {
  Write([&](Tx& tx) {
    // Halving the index gives each pair of sessions one creation time: s248 and s249 both get 124,
    // which puts the tie-break by id to the test.
    for (int i = 0; i < 250; ++i) AddAgentSession(tx, fmt::format("s{:03}", i), "old", i / 2);
    // Created later than all the others, this session would lead the first batch if the name were
    // not checked.
    AddAgentSession(tx, "other", "keep", 500);
  });
  const IdList first = Batch("old", "new", 7000);
  ASSERT_EQ(first.size(), 100u);
  // Newest first; two sessions made in the same millisecond go by id.
  EXPECT_EQ(first[0], "s248");
  EXPECT_EQ(first[1], "s249");
  EXPECT_EQ(first[2], "s246");
  EXPECT_EQ(Batch("old", "new", 7000).size(), 100u);
  const IdList last = Batch("old", "new", 7000);
  ASSERT_EQ(last.size(), 50u);
  // s000 and s001 share the oldest time, 0, and the higher id goes last.
  EXPECT_EQ(last.back(), "s001");
  EXPECT_EQ(Batch("old", "new", 7000), IdList{});
  // Version 2 shows that each row was raised exactly once from 1, so no batch took a session
  // twice.
  EXPECT_EQ(Count(*store_,
                  "SELECT count(*) FROM session_session WHERE agent_name = 'new' AND "
                  "version = 2 AND updated_at = 7000"),
            250);
  EXPECT_EQ(Count(*store_,
                  "SELECT count(*) FROM session_session WHERE id = 'other' AND "
                  "agent_name = 'keep' AND version = 1 AND updated_at = 0"),
            1);
}

TEST_F(RenameTest, ToItsOwnNameRenamesNothing) {
  Write([&](Tx& tx) { AddAgentSession(tx, "s1", "same", 1); });
  // Renamed sessions would still bear the name, and a caller's loop would never end.
  EXPECT_EQ(Batch("same", "same", 10), IdList{});
  EXPECT_EQ(Count(*store_, "SELECT version FROM session_session WHERE id = 's1'"), 1);
}

TEST_F(RenameTest, AnEmptyOldNameIsRefused) {
  // '' is every session that runs as no agent: none of them is the agent being renamed.
  Write([&](Tx& tx) {
    AddSession(tx, "plain");
    AddAgentSession(tx, "agent", "old", 1);
  });
  auto failure = Failure([&] { Batch("", "new", 10); });
  EXPECT_EQ(failure.text(), "rename agent: the old name is empty");
  // The session "plain" has no agent name and is the one an empty old name would have matched.
  EXPECT_EQ(Count(*store_,
                  "SELECT count(*) FROM session_session WHERE agent_name = 'new' OR version > 1"),
            0);
}

}  // namespace
}  // namespace quav::session::dal
