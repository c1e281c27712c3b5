/*
 * Checks the store functions for ops against a test database, writing in one transaction and
 * reading back in another. A row belongs to an owner, the pair of server and account, and carries
 * a state that MoveOp changes and a reported state that AckOp changes. The tests pin how these two
 * numbers together decide what UntoldOps returns, and how position within a session decides what
 * EarlierOps returns.
 */
#include "app/module/session/dal/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/internal/store/store.h"
#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using store::Tx;
using ::testing::ElementsAre;
using ::testing::Pair;

const OpOwner kAnn{"https://a.example", "acc_ann"};

class OpsTest : public testing::SessionStoreTest {};

// A fresh insert stores state 2, so a second insert that overwrote the row would show here as 2 in
// place of the 3 set by MoveOp.
TEST_F(OpsTest, AnOpIsRecordedOnceAndKeepsItsStateAcrossSights) {
  Write([&](Tx& tx) { InsertOp(tx, kAnn, "op_1", "se_1", 3, 2, 100); });
  Write([&](Tx& tx) { MoveOp(tx, kAnn, "op_1", 3, "", 200); });
  // Seen again, in another pass or after a restart: the row stays as it went.
  Write([&](Tx& tx) { InsertOp(tx, kAnn, "op_1", "se_1", 3, 2, 300); });
  Read([&](Tx& tx) {
    std::optional<LocalOp> op = GetOp(tx, kAnn, "op_1");
    ASSERT_TRUE(op);
    EXPECT_EQ(op->Kind, 2);
    EXPECT_EQ(op->State, 3);
    EXPECT_EQ(op->Reported, 0);
    EXPECT_EQ(op->Reason, "");
    EXPECT_FALSE(GetOp(tx, kAnn, "op_2"));
  });
}

// The id op_1 exists under two accounts at once, so each write must match on the owner as well as
// the id. Ann's row ends at state 5 and the other account's stays at 2.
TEST_F(OpsTest, OnlyTheLoginsRowsAreReadOrTouched) {
  const OpOwner other_account{kAnn.Server, "acc_bob"};
  const OpOwner other_server{"https://b.example", kAnn.AccountID};
  Write([&](Tx& tx) {
    InsertOp(tx, kAnn, "op_1", "se_1", 1, 1, 0);
    InsertOp(tx, other_account, "op_1", "se_1", 1, 1, 0);
    InsertOp(tx, other_server, "op_2", "se_1", 2, 1, 0);
    MoveOp(tx, kAnn, "op_1", 5, "no agent", 10);
    AckOp(tx, other_account, "op_1", 2, 10);
  });
  Read([&](Tx& tx) {
    EXPECT_EQ(GetOp(tx, kAnn, "op_1")->State, 5);
    EXPECT_EQ(GetOp(tx, kAnn, "op_1")->Reported, 0);
    EXPECT_EQ(GetOp(tx, other_account, "op_1")->State, 2);
    EXPECT_EQ(GetOp(tx, other_account, "op_1")->Reported, 2);
    // This op is stored under the same account id but on another server, so the server alone keeps
    // it apart.
    EXPECT_FALSE(GetOp(tx, kAnn, "op_2"));
    EXPECT_THAT(EarlierOps(tx, kAnn, "se_1", 9), ElementsAre(Pair(1, 5)));
    ASSERT_EQ(UntoldOps(tx, kAnn).size(), 1u);
    EXPECT_TRUE(UntoldOps(tx, other_account).empty());
  });
}

// An op is untold when its state is 4, 5 or 7 and its reported state is lower. Thus 4 with 3
// reported counts, 4 with 5 reported does not, and neither does 6 with 3 reported.
TEST_F(OpsTest, UntoldAreTheEndsNotAcknowledgedButCancelled) {
  struct Case {
    const char* id;
    int64_t state, reported;
    bool untold;
  };
  const Case cases[] = {
      {"delivered", 2, 0, false}, {"running", 3, 2, false},  {"succeeded", 4, 3, true},
      {"failed", 5, 2, true},     {"told", 5, 5, false},     {"cancelled", 6, 3, false},
      {"expired", 7, 2, true},    {"overtold", 4, 5, false},
  };
  Write([&](Tx& tx) {
    for (const Case& c : cases) {
      InsertOp(tx, kAnn, c.id, "se_1", 1, 1, 0);
      MoveOp(tx, kAnn, c.id, c.state, std::string("why ") + c.id, 1);
      AckOp(tx, kAnn, c.id, c.reported, 1);
    }
  });
  std::vector<UntoldOp> untold;
  Read([&](Tx& tx) { untold = UntoldOps(tx, kAnn); });
  std::vector<std::string> ids;
  for (const UntoldOp& u : untold) {
    ids.push_back(u.ID);
    EXPECT_EQ(u.Reason, "why " + u.ID);
  }
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("succeeded", "failed", "expired"));
}

TEST_F(OpsTest, EarlierOpsAndTheInputOfAnOp) {
  Write([&](Tx& tx) {
    for (int seq = 1; seq <= 4; ++seq) {
      InsertOp(tx, kAnn, "op_" + std::to_string(seq), "se_1", seq, 2, 0);
    }
    InsertOp(tx, kAnn, "op_x", "se_2", 1, 2, 0);
    MoveOp(tx, kAnn, "op_2", 4, "", 0);
    SetOpInput(tx, kAnn, "op_3", "rt_1", "ms_1");
  });
  Read([&](Tx& tx) {
    // The given position is itself left out: asking before 3 gives positions 1 and 2, each paired
    // with its state. The op at position 1 of se_2 must not appear.
    EXPECT_THAT(EarlierOps(tx, kAnn, "se_1", 3), ElementsAre(Pair(1, 2), Pair(2, 4)));
    EXPECT_TRUE(EarlierOps(tx, kAnn, "se_1", 1).empty());
    const std::optional<LocalOp> op = GetOp(tx, kAnn, "op_3");
    EXPECT_EQ(op->RuntimeID, "rt_1");
    EXPECT_EQ(op->MessageID, "ms_1");
  });
}

}  // namespace
}  // namespace quav::session::dal
