/*
 * Checks the embedded memory steps and the store they build: the turn register, the device notes
 * and the full-text index over the notes. One test starts fresh and tries the constraints and the
 * triggers that keep the index in line with the notes. The other stops at step three, writes rows
 * in the older shape and migrates on, to see which rows are kept, filled in or cleared. Most
 * results are read back as one flat string, so row order and NULLs are part of what is compared.
 */
#include "app/dbschema/memory/steps.h"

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

namespace quav::dbschema::memory {
namespace {

using store::Row;
using store::Tx;

const std::string kDir = base::testing::SourceDir() + "/app/dbschema/memory";

// Only the count is pinned here, not the first and last file names, so a new step changes the 6 as
// well as the checksum below.
TEST(MemoryStepsTest, EmbedsTheSixFilesByteForByteInNameOrder) {
  schemastep::testing::ExpectEmbeds(kDir, Steps(), 6);
}

TEST(MemoryStepsTest, ReleasedStepsAreFrozen) {
  // Stores keep each step's checksum and refuse a program whose steps hash otherwise: a change
  // is a new step file, never an edit.
  EXPECT_EQ(schemastep::testing::SumOfSteps(Steps()),
            "bd296c53ae1d81d2bf622837e98893fcd630134ab02fa95b8c426bf33629155f");
}

std::vector<std::string> StepsTo(size_t n) { return schemastep::testing::StepsTo(Steps(), n); }

class MemoryMigrateTest : public store::testing::StoreTest {
 protected:
  static void Exec(store::Store& s, const std::string& sql) {
    s.Commit([&](Tx& tx) { tx.Exec(sql); });
  }
  static int Refusal(store::Store& s, const std::string& sql) {
    // An accepted statement is committed and stays for the statements that follow. Only
    // SqliteError becomes a code; any other exception fails the test.
    try {
      Exec(s, sql);
    } catch (const store::SqliteError& e) {
      return e.Primary();
    }
    return SQLITE_OK;
  }
  // The rows of a query, each its columns joined by "|", rows joined by " ".
  static std::string Rows(store::Store& s, const std::string& sql, int columns) {
    std::string out;
    s.Read([&](Tx& tx) {
      tx.Query(sql, {}, [&](const Row& r) {
        if (!out.empty()) out += " ";
        // The caller's column count must fit the query. A null is written as NULL to tell it from
        // an empty text, and a query without rows gives an empty string, which the searches below
        // use to mean "not found".
        for (int c = 0; c < columns; ++c) {
          if (c) out += "|";
          out += r.IsNull(c) ? "NULL" : r.Text(c);
        }
      });
    });
    return out;
  }
  // The memory objects the store holds (FTS5's own tables left out) by kind and name, then the
  // register's columns as the database reports them.
  static std::string Objects(store::Store& s) {
    // FTS5 keeps its data in tables named after the index plus an underscore and a suffix; the
    // second pattern drops those but keeps memory_device_search itself. SQLite's automatic key
    // indexes begin with "sqlite_" and so never match.
    std::string out = Rows(s,
                           "SELECT type, name FROM sqlite_master WHERE name LIKE 'memory\\_%' "
                           "ESCAPE '\\' AND name NOT LIKE 'memory\\_device\\_search\\_%' "
                           "ESCAPE '\\' ORDER BY type, name",
                           2);
    // The name notnull is quoted because NOTNULL is an SQLite keyword, and a missing default is
    // shown as "-". So "ready|INTEGER|1|0|0" is a required integer with default 0 outside the key.
    out += "\n" + Rows(s,
                       "SELECT name, type, \"notnull\", coalesce(dflt_value, '-'), pk FROM "
                       "pragma_table_info('memory_turn')",
                       5);
    return out;
  }
  // The ids of the notes whose title, text or tags hold the text, by the full-text index.
  static std::string Found(store::Store& s, const std::string& text) {
    // The text is pasted into an SQL string and, inside it, a quoted FTS5 phrase, so it must
    // contain neither single nor double quotes. The index and the notes are joined by rowid.
    return Rows(s,
                "SELECT d.id FROM memory_device_memory d JOIN memory_device_search f ON "
                "f.rowid = d.rowid WHERE memory_device_search MATCH '\"" +
                    text + "\"' ORDER BY d.id",
                1);
  }
};

TEST_F(MemoryMigrateTest, FreshStoreEndsWithTheRegisterTheNotesAndTheirIndex) {
  auto s = OpenStore();
  s->Migrate(kService, Steps());
  EXPECT_EQ(Meta(*s, "schema:memory"), "6");
  EXPECT_EQ(Objects(*s),
            "index|memory_device_memory_place index|memory_turn_queue index|memory_turn_ready "
            "index|memory_turn_session "
            "index|memory_turn_span table|memory_device_memory table|memory_device_search "
            "table|memory_turn trigger|memory_device_memory_delete "
            "trigger|memory_device_memory_insert trigger|memory_device_memory_update\n"
            "runtime_id|TEXT|1|-|1 turn|TEXT|1|-|2 session_id|TEXT|1|-|0 "
            "account_id|TEXT|1|-|0 epoch|TEXT|1|-|0 opened_at|INTEGER|1|-|0 "
            "turn_id|TEXT|0|-|0 state|TEXT|0|-|0 ended_at|INTEGER|0|-|0 "
            "ready|INTEGER|1|0|0 kept_from|INTEGER|0|-|0 span|TEXT|0|-|0 "
            "span_seq|INTEGER|1|0|0 queued_at|INTEGER|0|-|0");

  struct Case {
    const char* sql;
    int want;
  };
  // The cases run in order on one store. The two accepted notes, dm_1 and dm_2, are what the
  // searches below look for, so their words must agree with those searches.
  const Case cases[] = {
      {"INSERT INTO memory_turn (runtime_id, turn, session_id, account_id, epoch, opened_at, "
       "ready) VALUES ('r', 't', 's', 'a', '1', 1, 2)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO memory_device_memory (id, title, text, scope, created_at, updated_at) "
       "VALUES ('dm_1', 'T', 'x', 3, 1, 1)",
       SQLITE_CONSTRAINT},
      // A device note names no folder, and a folder's note names one.
      {"INSERT INTO memory_device_memory (id, title, text, scope, workdir, created_at, "
       "updated_at) VALUES ('dm_1', 'T', 'x', 1, '/w', 1, 1)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO memory_device_memory (id, title, text, scope, created_at, updated_at) "
       "VALUES ('dm_1', 'T', 'x', 2, 1, 1)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO memory_device_memory (id, title, text, tags, scope, workdir, created_at, "
       "updated_at) VALUES ('dm_1', 'Build', 'use make', 'Tools', 2, '/w', 1, 1)",
       SQLITE_OK},
      {"INSERT INTO memory_device_memory (id, title, text, scope, created_at, updated_at) "
       "VALUES ('dm_2', 'Editor', 'vim keys', 1, 1, 1)",
       SQLITE_OK},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(*s, c.sql), c.want) << c.sql;

  // The index follows every change of a note in the same transaction, in any case.
  EXPECT_EQ(Found(*s, "MAKE"), "dm_1");
  // The note's tag is 'Tools', so this shows both that tags are indexed and that a match need not
  // be the whole word.
  EXPECT_EQ(Found(*s, "tool"), "dm_1");
  // The update trigger has to remove the old words as well as add the new ones: 'make' must stop
  // matching while 'ninja' starts to.
  Exec(*s, "UPDATE memory_device_memory SET text = 'use ninja' WHERE id = 'dm_1'");
  EXPECT_EQ(Found(*s, "make"), "");
  EXPECT_EQ(Found(*s, "ninja"), "dm_1");
  Exec(*s, "DELETE FROM memory_device_memory WHERE id = 'dm_1'");
  EXPECT_EQ(Found(*s, "ninja"), "");
  // Deleting dm_1 must take only its own entries out of the index.
  EXPECT_EQ(Found(*s, "vim"), "dm_2");

  // Running the clearing step again would delete dm_2, so finding it afterwards shows that steps
  // already recorded are skipped.
  s->Migrate(kService, Steps());
  EXPECT_EQ(Meta(*s, "schema:memory"), "6");
  EXPECT_EQ(Found(*s, "vim"), "dm_2") << "notes written after the clearing step stay";
}

TEST_F(MemoryMigrateTest, AStoreLeftAtStepThreeComesForwardWithItsRowsQueuedAndNoNotes) {
  auto s = OpenStore();
  s->Migrate(kService, StepsTo(3));
  EXPECT_EQ(Meta(*s, "schema:memory"), "3");
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM sqlite_master WHERE name = 'memory_fact'"), 0);
  // Three turns in the older shape: two ended ones of r1 that were kept, one ready and one not,
  // and a live one of r2 without an end or a kept_from. None gives a queued_at.
  Exec(*s,
       "INSERT INTO memory_turn (runtime_id, turn, session_id, account_id, epoch, opened_at, "
       "turn_id, state, ended_at, ready, kept_from, span, span_seq) VALUES "
       "('r1', '1', 's1', 'a', '7', 10, 'tu1', 'ended', 20, 1, 500, 'tu1', 0), "
       "('r1', '2', 's1', 'a', '7', 30, 'tu2', 'ended', 40, 0, 500, 'tu1', 1), "
       "('r2', '1', 's2', 'a', '7', 50, NULL, NULL, NULL, 0, NULL, NULL, 0)");
  Exec(*s,
       "INSERT INTO memory_device_memory (id, title, text, scope, created_at, updated_at) "
       "VALUES ('dm_old', 'Old', 'gone at step five', 1, 1, 1)");

  s->Migrate(kService, Steps());
  EXPECT_EQ(Meta(*s, "schema:memory"), "6");
  // The queue time is taken from kept_from: both r1 turns get 500, not their end times 20 and 40,
  // whether ready or not. The r2 turn has no kept_from, so its queued_at stays null.
  EXPECT_EQ(Rows(*s,
                 "SELECT runtime_id, turn, ready, kept_from, queued_at, span, span_seq FROM "
                 "memory_turn ORDER BY runtime_id, turn",
                 7),
            "r1|1|1|500|500|tu1|0 r1|2|0|500|500|tu1|1 r2|1|0|NULL|NULL|NULL|0")
      << "past rows are queued when they were kept; the live one still waits";
  // Notes and index are counted separately, because Found joins the two and would return nothing
  // as soon as either one is empty.
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM memory_device_memory"), 0);
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM memory_device_search"), 0);
  EXPECT_EQ(Found(*s, "step"), "");
}

}  // namespace
}  // namespace quav::dbschema::memory
