// The small facts' statements on a real store migrated with the secretary's steps.
#include "app/module/secretary/dal/state.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/dbschema/secretary/steps.h"
#include "app/internal/store/testutil.h"

namespace quav::secretary::dal {
namespace {

using Facts = std::vector<std::pair<std::string, std::string>>;

// Gives each test a migrated store of its own, with Commit for writes and All to compare the whole
// table at once, so that a stray key fails a test too.
class StateTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    st_ = OpenStore();
    // Creates secretary_state; without it the statements under test would have no table.
    st_->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
  }
  void Commit(const store::TxFunc& fn) { st_->Commit(fn); }
  // Reads the table directly rather than through StatePrefixed, so the checks do not lean on the
  // code under test.
  Facts All() {
    Facts out;
    st_->Read([&](store::Tx& tx) {
      tx.Query("SELECT key, value FROM secretary_state ORDER BY key", {},
               [&](const store::Row& r) { out.emplace_back(r.Text(0), r.Text(1)); });
    });
    return out;
  }

  std::unique_ptr<store::Store> st_;
};

TEST_F(StateTest, EachWriteKeepsReplacesOrLeavesTheValue) {
  Commit([](store::Tx& tx) {
    PutState(tx, "a", "1");
    PutState(tx, "a", "2");  // replaced
    KeepState(tx, "b", "1");
    KeepState(tx, "b", "2");  // kept
    UpdateState(tx, "b", "3");
    UpdateState(tx, "c", "1");  // none to update
    CountUp(tx, "n");
    CountUp(tx, "n");
  });
  // b was kept at 1 and then updated to 3, c was not created by its update, and n went from
  // missing to 1 to 2.
  EXPECT_EQ(All(), (Facts{{"a", "2"}, {"b", "3"}, {"n", "2"}}));
  Commit([](store::Tx& tx) {
    DeleteStateIf(tx, "a", "1");  // holds another value
    DeleteStateIf(tx, "b", "3");
    DeleteStateHolding(tx, "a", "3");  // not in its value
    DeleteStateHolding(tx, "n", "2");
  });
  // Only a is left: its two conditional deletes did not match, while b held exactly 3 and n
  // contained 2.
  EXPECT_EQ(All(), (Facts{{"a", "2"}}));
  Commit([](store::Tx& tx) {
    PutState(tx, "n", "1");
    DeleteState(tx, "n");
  });
  EXPECT_EQ(All(), (Facts{{"a", "2"}}));
  st_->Read([](store::Tx& tx) {
    EXPECT_EQ(StateValue(tx, "a"), "2");
    // The deleted key reads as empty text, which is why HasState is checked beside it.
    EXPECT_EQ(StateValue(tx, "b"), "");
    EXPECT_TRUE(HasState(tx, "a"));
    EXPECT_FALSE(HasState(tx, "b"));
  });
}

TEST_F(StateTest, APrefixReachesItsKeysAlone) {
  Commit([](store::Tx& tx) {
    // The neighbours sit right at the edges of the range: "back" sorts before "back:", and "back;"
    // is the excluded end itself. "backs:c" shares the letters but not the colon.
    for (const char* key : {"back", "back:a@1", "back:b@2", "back;", "backs:c", "answer:a@1"}) {
      PutState(tx, key, "v");
    }
  });
  st_->Read([](store::Tx& tx) {
    EXPECT_EQ(StatePrefixed(tx, "back:"), (Facts{{"back:a@1", "v"}, {"back:b@2", "v"}}));
  });
  Commit([](store::Tx& tx) { DeletePrefixed(tx, "back:"); });
  // The delete must stop at the same edges as the read, so "back;" survives.
  EXPECT_EQ(All(), (Facts{{"answer:a@1", "v"}, {"back", "v"}, {"back;", "v"}, {"backs:c", "v"}}));
}

}  // namespace
}  // namespace quav::secretary::dal
