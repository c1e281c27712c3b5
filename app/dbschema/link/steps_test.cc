/*
 * Checks the embedded link steps and the tables they make, on a fresh store and on one that
 * stopped after the first step with a login already in it. Both end up compared with the same
 * schema text. Limits that the text cannot show are tested by inserting rows.
 */
#include "app/dbschema/link/steps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/internal/store/testutil.h"
#include "base/build_tree_testing.h"
#include "base/file.h"
#include "server/pkg/schemastep/schemastep.h"
#include "server/pkg/schemastep/schemastep_testing.h"

namespace quav::dbschema::link {
namespace {

using store::Row;
using store::Tx;

const std::string kDir = base::testing::SourceDir() + "/app/dbschema/link";

TEST(LinkStepsTest, EmbedsTheTwoFilesByteForByteInNameOrder) {
  schemastep::testing::ExpectEmbeds(kDir, Steps(), 2, "0001_schema.sql", "0002_login_pronouns.sql");
}

// The link tables as the database reports them: per table its columns (name, type, NOT NULL,
// default, primary key place), in name order.
std::string Describe(store::Store& s) {
  std::string out;
  s.Read([&](Tx& tx) {
    std::vector<std::string> tables;
    // The escaped underscore is taken literally, so only names that begin with "link_" are listed.
    tx.Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'link\\_%' ESCAPE '\\' "
        "ORDER BY name",
        {}, [&](const Row& r) { tables.push_back(r.Text(0)); });
    for (const auto& t : tables) {
      out += t + "\n";
      out += store::testing::ColumnsOf(tx, t);
    }
  });
  return out;
}

// A CHECK does not appear in this text; the rule on link_login's id is covered by the inserts in
// the fresh-store test.
const char kFinalSchema[] = R"(link_fact
  key TEXT PK1
  value TEXT NOT NULL
link_login
  id INTEGER PK1
  server TEXT NOT NULL
  username TEXT NOT NULL
  account_id TEXT NOT NULL
  token TEXT NOT NULL
  expires_at INTEGER NOT NULL
  registered INTEGER NOT NULL
  display_name TEXT NOT NULL DEFAULT ''
  rejected TEXT NOT NULL DEFAULT ''
  email TEXT NOT NULL DEFAULT ''
  pronouns INTEGER NOT NULL DEFAULT 0
)";

class LinkMigrateTest : public store::testing::StoreTest {};

TEST_F(LinkMigrateTest, FreshStoreHoldsTheLoginRowAndTheFactsAndOneRowAtMost) {
  auto s = OpenStore();
  s->Migrate(kService, Steps());
  EXPECT_EQ(Describe(*s), kFinalSchema);
  EXPECT_EQ(Meta(*s, "schema:link"), "2");

  // Gives the primary result code of inserting a login with this id. The return type is deduced,
  // so Primary() has to yield an int just as SQLITE_OK does.
  auto insert = [&](int id) {
    try {
      s->Commit([&](Tx& tx) {
        tx.Exec(
            "INSERT INTO link_login (id, server, username, account_id, token, expires_at, "
            "registered) VALUES (?, 's', 'u', 'a', 't', 1, 1)",
            id);
      });
    } catch (const store::SqliteError& e) {
      return e.Primary();
    }
    return SQLITE_OK;
  };
  // The table is still empty here, so id 2 is refused for its value and not as a duplicate. Id 1
  // then goes in, and a second 1 collides with it; together this limits the table to one row.
  EXPECT_EQ(insert(2), SQLITE_CONSTRAINT) << "the row's id is 1";
  EXPECT_EQ(insert(1), SQLITE_OK);
  EXPECT_EQ(insert(1), SQLITE_CONSTRAINT);

  s->Migrate(kService, Steps());
  EXPECT_EQ(Meta(*s, "schema:link"), "2");
}

TEST_F(LinkMigrateTest, AStoreMadeBeforeThePronounsGainsThemAsZero) {
  auto s = OpenStore();
  // Copies only the first step. Both iterators must belong to the same vector, so this relies on
  // Steps() returning a reference.
  s->Migrate(kService, std::vector<std::string>(Steps().begin(), Steps().begin() + 1));
  s->Commit([&](Tx& tx) {
    tx.Exec(
        "INSERT INTO link_login (id, server, username, account_id, token, expires_at, registered, "
        "display_name) VALUES (1, 'https://x', 'ann', 'acc_1', 'tok', 5, 1, 'Ann')");
  });
  s->Migrate(kService, Steps());
  EXPECT_EQ(Describe(*s), kFinalSchema);
  std::string row;
  s->Read([&](Tx& tx) {
    tx.Query("SELECT username, display_name, pronouns FROM link_login", {},
             [&](const Row& r) { row = r.Text(0) + " " + r.Text(1) + " " + r.Text(2); });
  });
  // The row was written without pronouns, so the 0 comes from the added column's default, while
  // the name and display name must survive unchanged.
  EXPECT_EQ(row, "ann Ann 0");
}

}  // namespace
}  // namespace quav::dbschema::link
