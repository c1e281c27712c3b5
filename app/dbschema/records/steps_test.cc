/*
 * Checks the records schema steps: the embedded texts and their checksum, the schema a store ends
 * with, and what the steps do to rows already there. Some steps rewrite or clear rows, so the
 * migration tests stop at a chosen step, insert rows in the shape that step allows, and then carry
 * on with a longer prefix or the full list. Where a test stops decides which steps get to work on
 * its rows. Describe and Rows turn the outcome into text for comparison.
 */
#include "app/dbschema/records/steps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/internal/store/testutil.h"
#include "base/build_tree_testing.h"
#include "base/file.h"
#include "server/pkg/schemastep/schemastep.h"
#include "server/pkg/schemastep/schemastep_testing.h"

namespace quav::dbschema::records {
namespace {

using store::Row;
using store::Tx;

const std::string kDir = base::testing::SourceDir() + "/app/dbschema/records";

// A new step file needs the count raised and the last name replaced here, along with the checksum
// below and the "11" the fresh-store test expects.
TEST(RecordsStepsTest, EmbedsTheElevenFilesByteForByteInNameOrder) {
  schemastep::testing::ExpectEmbeds(kDir, Steps(), 11, "0001_schema.sql", "0011_inbox_unread.sql");
}

TEST(RecordsStepsTest, ReleasedStepsAreFrozen) {
  // Stores keep each step's checksum and refuse a program whose steps hash otherwise: a change
  // is a new step file, never an edit.
  EXPECT_EQ(schemastep::testing::SumOfSteps(Steps()),
            "3fad50f487bbd00dd208ce65dae705d9b47907a3bcd43d06c732b6efd90b07a0");
}

// Counts from the first step, so StepsTo(4) holds steps one to four. The tests migrate one store
// with growing prefixes, each containing the steps already recorded.
std::vector<std::string> StepsTo(size_t n) { return schemastep::testing::StepsTo(Steps(), n); }

// The records tables as the database reports them: each table's columns (name, type, NOT
// NULL, default, primary key place), the search table's declaration (its shadow tables left
// out), then every index's SQL, in name order.
std::string Describe(store::Store& s) {
  std::string out;
  s.Read([&](Tx& tx) {
    std::vector<std::string> tables;
    // An FTS5 table keeps its data in shadow tables such as records_search_data, whose layout
    // belongs to SQLite rather than to these steps. The second pattern wants an underscore after
    // "search", so records_search itself still passes.
    tx.Query(
        "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name LIKE 'records\\_%' "
        "ESCAPE '\\' AND name NOT LIKE 'records\\_search\\_%' ESCAPE '\\' ORDER BY name",
        {}, [&](const Row& r) {
          // A virtual table's declaration is written out at once, while ordinary tables wait for
          // the loop below. This is why records_search stands before records_copy_owner in the
          // expected text, out of name order.
          if (r.Text(1).starts_with("CREATE VIRTUAL")) {
            out += r.Text(1) + "\n";
          } else {
            tables.push_back(r.Text(0));
          }
        });
    for (const auto& t : tables) {
      out += t + "\n";
      out += store::testing::ColumnsOf(tx, t);
    }
    // Taking the stored SQL brings a partial index's WHERE clause and the DESC marks into the
    // comparison, and its spacing too. Indexes that SQLite makes itself have no SQL.
    tx.Query(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND name LIKE 'records\\_%' "
        "ESCAPE '\\' AND sql IS NOT NULL ORDER BY name",
        {}, [&](const Row& r) { out += r.Text(1) + "\n"; });
  });
  return out;
}

// Numbers after PK give the place in a composite key: records_record has one row per server,
// source, kind and key. Columns stand in table order, so those added by a later step come after
// the older ones.
const char kFinalSchema[] =
    R"(CREATE VIRTUAL TABLE records_search USING fts5(title, text, tokenize = 'trigram')
records_copy_owner
  id INTEGER PK1
  server TEXT NOT NULL
  account_id TEXT NOT NULL
records_feed
  server TEXT NOT NULL PK1
  source TEXT NOT NULL PK2
  seq INTEGER NOT NULL
  synced_at INTEGER NOT NULL
records_feed_resume
  server TEXT NOT NULL PK1
  source TEXT NOT NULL PK2
  resume TEXT NOT NULL
records_inbox_unread
  server TEXT PK1
  unread INTEGER NOT NULL
records_people
  server TEXT NOT NULL PK1
  id TEXT NOT NULL PK2
  body BLOB NOT NULL
  read_at INTEGER NOT NULL
  stale INTEGER NOT NULL DEFAULT 0
records_record
  server TEXT NOT NULL PK1
  source TEXT NOT NULL PK2
  kind TEXT NOT NULL PK3
  key TEXT NOT NULL PK4
  parent TEXT NOT NULL
  sort INTEGER NOT NULL
  body BLOB NOT NULL
  seq INTEGER NOT NULL
  state INTEGER NOT NULL DEFAULT 0
  tags TEXT NOT NULL DEFAULT ''
  due INTEGER NOT NULL DEFAULT 0
  owner_device TEXT NOT NULL DEFAULT ''
  text_sha TEXT NOT NULL DEFAULT ''
  touched_at INTEGER NOT NULL DEFAULT 0
  form INTEGER NOT NULL DEFAULT 0
records_swept
  server TEXT NOT NULL PK1
  source TEXT NOT NULL PK2
  kind TEXT NOT NULL PK3
  parent TEXT NOT NULL PK4
records_usage_pull
  server TEXT NOT NULL PK1
  account_id TEXT NOT NULL PK2
  next TEXT NOT NULL
  pulled_at INTEGER NOT NULL
  pull_after INTEGER NOT NULL
records_usage_turn
  server TEXT NOT NULL PK1
  account_id TEXT NOT NULL PK2
  session_id TEXT NOT NULL PK3
  turn_id TEXT NOT NULL PK4
  opened_at INTEGER NOT NULL
  body BLOB NOT NULL
CREATE INDEX records_record_inbox ON records_record (server, source, kind, parent, state, due) WHERE kind = 'inbox'
CREATE INDEX records_record_list ON records_record (server, source, kind, parent, sort DESC, key DESC)
CREATE INDEX records_record_topic ON records_record (server, source, parent, state, sort) WHERE kind = 'message'
CREATE INDEX records_record_touched ON records_record (touched_at)
CREATE INDEX records_usage_turn_opened ON records_usage_turn (server, account_id, opened_at)
)";

class RecordsMigrateTest : public store::testing::StoreTest {
 protected:
  static void Exec(store::Store& s, const std::string& sql) {
    s.Commit([&](Tx& tx) { tx.Exec(sql); });
  }
  // The rows of a query, each its columns joined by "|", rows joined by " ".
  static std::string Rows(store::Store& s, const std::string& sql, int columns) {
    std::string out;
    s.Read([&](Tx& tx) {
      tx.Query(sql, {}, [&](const Row& r) {
        if (!out.empty()) out += " ";
        for (int c = 0; c < columns; ++c) {
          if (c) out += "|";
          out += r.IsNull(c) ? "NULL" : r.Text(c);
        }
      });
    });
    return out;
  }
  // Names just the columns needed at both steps where it is used, one and eight, and leaves later
  // ones to their defaults. The values are bound, so a JSON body needs no quoting for SQL.
  static void Put(store::Store& s, const std::string& source, const std::string& kind,
                  const std::string& key, const std::string& body) {
    s.Commit([&](Tx& tx) {
      tx.Exec(
          "INSERT INTO records_record (server, source, kind, key, parent, sort, body, seq) "
          "VALUES ('https://a', ?, ?, ?, '', 0, ?, 1)",
          source, kind, key, body);
    });
  }
};

TEST_F(RecordsMigrateTest, FreshStoreEndsWithTheCopyTablesAndASearchByTrigrams) {
  auto s = OpenStore();
  s->Migrate(kService, Steps());
  EXPECT_EQ(Describe(*s), kFinalSchema);
  EXPECT_EQ(Meta(*s, "schema:records"), "11");

  // The trigram tokenizer indexes "harbour" as har, arb, rbo, bou, our. The query 'arbo' becomes
  // arb followed by rbo and so matches inside the word. 'xyz' is a full trigram, so its zero means
  // no match and not a query too short to search for.
  Exec(*s, "INSERT INTO records_search (rowid, title, text) VALUES (7, 'Plans', 'the harbour')");
  EXPECT_EQ(Rows(*s, "SELECT rowid FROM records_search WHERE records_search MATCH 'arbo'", 1), "7");
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM records_search WHERE records_search MATCH 'xyz'"), 0);
  // The table is empty and no column is left out, so neither a duplicate key nor a missing value
  // explains the refusal; it is the values themselves that are turned down.
  EXPECT_THROW(Exec(*s,
                    "INSERT INTO records_copy_owner (id, server, account_id) VALUES (2, "
                    "'s', 'a')"),
               store::SqliteError);

  s->Migrate(kService, Steps());
  EXPECT_EQ(Describe(*s), kFinalSchema);
}

TEST_F(RecordsMigrateTest, OldCopiesComeForwardAndAreThenReadAgain) {
  auto s = OpenStore();
  // Starts from the oldest schema, so the rows below pass through each later step. One message has
  // a topic and the other has none, to cover both outcomes for state.
  s->Migrate(kService, StepsTo(1));
  Put(*s, "project", "session_meta", "m1", "{}");
  Put(*s, "devices", "session", "d/se1", "{}");
  Put(*s, "devices", "device", "d", "{}");
  Put(*s, "collab", "message", "c1/1", R"({"topic":3})");
  Put(*s, "collab", "message", "c1/2", R"({"seq":2})");
  Put(*s, "collab", "chat", "c1", "{}");
  Exec(*s,
       "INSERT INTO records_feed (server, source, seq, synced_at) VALUES ('https://a', 'collab', "
       "12, 5)");

  s->Migrate(kService, StepsTo(4));
  // Six rows went in and four are left: the session_meta and session rows are gone. Source
  // "collab" has become "chat", and a message's state is now the topic from its body, 3 for c1/1
  // and 0 for c1/2, which has none.
  EXPECT_EQ(Rows(*s, "SELECT source, kind, key, state FROM records_record ORDER BY source, key", 4),
            "chat|chat|c1|0 chat|message|c1/1|3 chat|message|c1/2|0 devices|device|d|0");
  // The feed row is renamed along with its records and keeps its position, 12.
  EXPECT_EQ(Rows(*s, "SELECT source, seq FROM records_feed", 2), "chat|12");

  // Stops again because records_people has to exist before it can take a row, and that row has to
  // be in before the steps that clear the copies.
  s->Migrate(kService, StepsTo(6));
  Exec(*s,
       "INSERT INTO records_people (server, id, body, read_at) VALUES ('https://a', 'acc_1', "
       "'{}', 1)");
  s->Migrate(kService, Steps());
  // The records and the feed positions are cleared together. A feed row still at 12 would claim a
  // position for records that are no longer there.
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM records_record"), 0);
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM records_feed"), 0);
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM records_people"), 1) << "people are kept";
  EXPECT_EQ(Describe(*s), kFinalSchema);
}

TEST_F(RecordsMigrateTest, ABodyStoredBeforeItsFormWasKeptIsInNoForm) {
  auto s = OpenStore();
  // The stop comes after the clearing seen in the test above; a row put in earlier would be gone
  // before its form could be read.
  s->Migrate(kService, StepsTo(8));
  Put(*s, "devices", "device", "d", R"({"id":"d"})");
  s->Migrate(kService, Steps());
  // The third column is the comparison form = 0, so the final 1 means true and is not the form's
  // value. The body has to come through unchanged.
  EXPECT_EQ(Rows(*s, "SELECT key, body, form = 0 FROM records_record", 3), R"(d|{"id":"d"}|1)");
}

TEST_F(RecordsMigrateTest, TheUnreadCountStartsFromTheInboxAsItStands) {
  auto s = OpenStore();
  // The last step creates the count table and fills it from the rows present at that moment, so
  // the inbox has to be filled at step ten.
  s->Migrate(kService, StepsTo(10));
  // Counted: the chat feed's inbox items in state 1 (unread), by server. Not counted: a read
  // item, a message in state 1, an item under a parent, another source's.
  Exec(*s,
       "INSERT INTO records_record (server, source, kind, key, parent, sort, body, seq, state) "
       "VALUES ('https://a', 'chat', 'inbox', 'i1', '', 0, '{}', 1, 1), ('https://a', 'chat', "
       "'inbox', 'i2', '', 0, '{}', 2, 1), ('https://a', 'chat', 'inbox', 'i3', '', 0, '{}', 3, "
       "2), ('https://a', 'chat', 'message', 'c/1', 'c', 0, '{}', 4, 1), ('https://a', 'chat', "
       "'inbox', 'i4', 'p', 0, '{}', 5, 1), ('https://a', 'flow', 'inbox', 'i5', '', 0, '{}', 6, "
       "1), ('https://b', 'chat', 'inbox', 'i1', '', 0, '{}', 1, 1)");
  s->Migrate(kService, Steps());
  EXPECT_EQ(Rows(*s, "SELECT server, unread FROM records_inbox_unread ORDER BY server", 2),
            "https://a|2 https://b|1");
}

}  // namespace
}  // namespace quav::dbschema::records
