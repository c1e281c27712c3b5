/*
 * Tests the secretary schema steps: their embedded texts and checksum, the final tables, indexes
 * and checks, the query plans two statements depend on, and how rows from older steps come
 * forward. The fixture's Exec takes a list of statements, so one string can fill a store left at
 * an earlier step; Migrate then runs the remaining steps, and Rows, Count and Describe read the
 * result. A new step has to be reflected in the file count, last file name, checksum and recorded
 * "17", and in kFinalSchema if it changes a table or index.
 */
#include "app/dbschema/secretary/steps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "app/internal/store/testutil.h"
#include "base/build_tree_testing.h"
#include "server/pkg/schemastep/schemastep.h"
#include "server/pkg/schemastep/schemastep_testing.h"

namespace quav::dbschema::secretary {
namespace {

using store::Row;
using store::Tx;

const std::string kDir = base::testing::SourceDir() + "/app/dbschema/secretary";

// The number and the two end names are fixed by hand, so a new file that is not acknowledged here
// fails the test.
TEST(SecretaryStepsTest, EmbedsTheSeventeenFilesByteForByteInNameOrder) {
  schemastep::testing::ExpectEmbeds(kDir, Steps(), 17, "0001_schema.sql",
                                    "0017_passed_lookups.sql");
}

TEST(SecretaryStepsTest, ReleasedStepsAreFrozen) {
  // Stores keep each step's checksum and refuse a program whose steps hash otherwise: a change
  // is a new step file, never an edit.
  EXPECT_EQ(schemastep::testing::SumOfSteps(Steps()),
            "2e49102f57674785a463fef4e08db0acd37f19509f85a7cdd4dc96b117777575");
}

// Gives the first n steps, the state of a store last opened by an older program. A later Migrate
// with the full list goes on from there.
std::vector<std::string> StepsTo(size_t n) { return schemastep::testing::StepsTo(Steps(), n); }

class SecretaryMigrateTest : public store::testing::StoreTest {
 protected:
  // Runs each statement of sql (split at ";", which the fixtures hold nowhere else) in one
  // transaction.
  static void Exec(store::Store& s, const std::string& sql) {
    // All the statements share one Commit, and each reaches tx.Exec on its own.
    s.Commit([&](Tx& tx) {
      size_t from = 0;
      while (from < sql.size()) {
        size_t end = sql.find(';', from);
        // The last statement may go without a semicolon. For "A;B" the first round runs "A" and
        // sets from to 2; the second finds no semicolon, takes end as 3, runs "B" and sets from to
        // 4, which ends the loop. After a trailing semicolon from equals the size, so no empty
        // statement is run.
        if (end == std::string::npos) end = sql.size();
        tx.Exec(sql.substr(from, end - from));
        from = end + 1;
      }
    });
  }
  static int Refusal(store::Store& s, const std::string& sql) {
    try {
      Exec(s, sql);
    } catch (const store::SqliteError& e) {
      // CHECK, NOT NULL and key violations share the primary code SQLITE_CONSTRAINT, so the cases
      // need not know which constraint is hit.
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
        for (int c = 0; c < columns; ++c) {
          if (c) out += "|";
          // Text also returns integers, as their digits, so a row of mixed types compares as one
          // string. NULL is written out because many expected rows depend on telling it from an
          // empty text.
          out += r.IsNull(c) ? "NULL" : r.Text(c);
        }
      });
    });
    return out;
  }
  // The secretary's tables with their columns, then its indexes with theirs, in name order.
  static std::string Describe(store::Store& s) {
    std::string out;
    s.Read([&](Tx& tx) {
      std::vector<std::string> tables, indexes;
      // One query serves both lists: whatever is not a table goes to indexes. A trigger or view
      // with this prefix would thus appear as an index without columns and break the comparison.
      // SQLite's own automatic indexes start with "sqlite_" and do not match.
      tx.Query(
          "SELECT type, name FROM sqlite_master WHERE name LIKE 'secretary\\_%' ESCAPE '\\' "
          "AND name NOT LIKE 'sqlite_%' ORDER BY name",
          {},
          [&](const Row& r) { (r.Text(0) == "table" ? tables : indexes).push_back(r.Text(1)); });
      // Foreign keys are not part of this description, unlike the columns with their defaults and
      // key places.
      for (const auto& t : tables) out += t + "\n" + store::testing::ColumnsOf(tx, t);
      for (const auto& i : indexes) {
        std::string cols;
        // Restricting to key = 1 drops the row id that SQLite appends to an index, and seqno gives
        // the order in which the columns were declared, which decides what searches the index can
        // serve.
        tx.Query(fmt::format("SELECT name, \"desc\" FROM pragma_index_xinfo('{}') WHERE key = 1 "
                             "ORDER BY seqno",
                             i),
                 {}, [&](const Row& r) {
                   if (!cols.empty()) cols += ", ";
                   cols += r.Text(0) + (r.Int64(1) ? " DESC" : "");
                 });
        out += "index " + i + " (" + cols + ")\n";
      }
    });
    return out;
  }
};

// Columns stand in table order and not in key order: in secretary_passed the key is item and
// version, with kind between them. The allowed values of kind, state and decision are CHECKs that
// this text does not show, so the fresh-store test tries them with inserts.
const char kFinalSchema[] = R"(secretary_candidate
  chat TEXT NOT NULL PK1
  seq INTEGER NOT NULL PK2
  topic INTEGER NOT NULL DEFAULT 0
  place TEXT NOT NULL
  topic_title TEXT
  author TEXT NOT NULL
  body TEXT NOT NULL
  state INTEGER NOT NULL
  mode TEXT NOT NULL
  decision TEXT
  reason TEXT
  at INTEGER NOT NULL
  given_at INTEGER
  decided_at INTEGER
secretary_chat_told
  chat TEXT NOT NULL PK1
  seq INTEGER NOT NULL PK2
  at INTEGER NOT NULL
  open INTEGER NOT NULL DEFAULT 0
  topic INTEGER NOT NULL DEFAULT 0
secretary_decided
  ref TEXT PK1
  seen TEXT NOT NULL
  decision TEXT NOT NULL
  at INTEGER NOT NULL
secretary_draft
  chat TEXT NOT NULL PK1
  topic INTEGER NOT NULL DEFAULT 0 PK2
  body TEXT NOT NULL
  note TEXT
  reply_wanted INTEGER NOT NULL DEFAULT 0
  after_seq INTEGER NOT NULL DEFAULT 0
  request_from INTEGER NOT NULL DEFAULT 0
  at INTEGER NOT NULL
secretary_followed
  session_id TEXT PK1
  started INTEGER NOT NULL DEFAULT 0
  status_seen INTEGER NOT NULL DEFAULT 0
  since INTEGER NOT NULL
secretary_handed
  ref TEXT PK1
  kind TEXT NOT NULL
  title TEXT NOT NULL
  state INTEGER NOT NULL
  note TEXT
  quiet INTEGER NOT NULL DEFAULT 0
  handed_at INTEGER NOT NULL
  settled_at INTEGER
  session TEXT
  seen INTEGER
secretary_owned
  object TEXT PK1
  kind TEXT NOT NULL
  worker TEXT NOT NULL
  how TEXT NOT NULL
  at INTEGER NOT NULL
  name TEXT NOT NULL DEFAULT ''
secretary_passed
  item TEXT NOT NULL PK1
  kind TEXT NOT NULL
  version TEXT NOT NULL PK2
  worker TEXT NOT NULL
  object TEXT NOT NULL
  title TEXT NOT NULL
  text TEXT NOT NULL
  state INTEGER NOT NULL
  why TEXT NOT NULL DEFAULT ''
  marked INTEGER NOT NULL DEFAULT 0
  told INTEGER NOT NULL DEFAULT 0
  at INTEGER NOT NULL
  settled_at INTEGER NOT NULL DEFAULT 0
secretary_state
  key TEXT PK1
  value TEXT NOT NULL
index secretary_candidate_at (at DESC)
index secretary_handed_recent (handed_at DESC)
index secretary_owned_worker (worker)
index secretary_passed_object (object, kind, version)
index secretary_passed_state (state, at)
index secretary_passed_told (told, at)
)";

TEST_F(SecretaryMigrateTest, FreshStoreEndsWithTheNineTablesAndTheirChecks) {
  auto s = OpenStore();
  s->Migrate(kService, Steps());
  EXPECT_EQ(Meta(*s, "schema:secretary"), "17");
  EXPECT_EQ(Describe(*s), kFinalSchema);

  struct Case {
    const char* sql;
    int want;
  };
  // The order counts, because accepted rows stay. The first two inserts differ from the accepted
  // third in one value each, the kind 'chat' and the state 5. The refused passed row with state 4
  // leaves nothing behind, so version 1 of in_1 is still free for the pair that follows. The last
  // case repeats version 2 with another text and time and is still refused, since the key is the
  // item and its version.
  const Case cases[] = {
      {"INSERT INTO secretary_handed (ref, kind, title, state, handed_at) VALUES "
       "('in_1', 'chat', 't', 1, 1)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO secretary_handed (ref, kind, title, state, handed_at) VALUES "
       "('in_1', 'inbox', 't', 5, 1)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO secretary_handed (ref, kind, title, state, handed_at) VALUES "
       "('in_1', 'inbox', 't', 1, 1)",
       SQLITE_OK},
      {"INSERT INTO secretary_decided (ref, seen, decision, at) VALUES ('in_1', '3', 'maybe', 1)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO secretary_owned (object, kind, worker, how, at) VALUES "
       "('gh:1#2', 'gitlab', 'se_w', 'dispatch', 1)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO secretary_passed (item, kind, version, worker, object, title, text, state, "
       "at) VALUES ('in_1', 'card', '1', 'se_w', 'gh:1#2', 't', 'x', 4, 1)",
       SQLITE_CONSTRAINT},
      // One row per event of an item.
      {"INSERT INTO secretary_passed (item, kind, version, worker, object, title, text, state, "
       "at) VALUES ('in_1', 'card', '1', 'se_w', 'gh:1#2', 't', 'x', 1, 1), "
       "('in_1', 'card', '2', 'se_w', 'gh:1#2', 't', 'y', 1, 2)",
       SQLITE_OK},
      {"INSERT INTO secretary_passed (item, kind, version, worker, object, title, text, state, "
       "at) VALUES ('in_1', 'card', '2', 'se_w', 'gh:1#2', 't', 'z', 1, 3)",
       SQLITE_CONSTRAINT},
  };
  // The streamed SQL names the failing case, and the cases after it still run.
  for (const auto& c : cases) EXPECT_EQ(Refusal(*s, c.sql), c.want) << c.sql;

  // The second run meets a store with rows in it and has to find nothing left to do.
  s->Migrate(kService, Steps());
  EXPECT_EQ(Meta(*s, "schema:secretary"), "17");
}

TEST_F(SecretaryMigrateTest, ThePassFindsWhatWasPassedThroughAnIndex) {
  // A pass reads what was passed on each card's object and sweeps the told rows past their
  // keeping at each card's write: a walk of every passed row for each card made a pass grow with
  // the square of its cards.
  auto s = OpenStore();
  s->Migrate(kService, Steps());
  // The plan is compared with SQLite's own wording, so a SQLite that phrases its plans differently
  // needs these strings updated even if the index is still used.
  struct Case {
    const char* sql;
    const char* plan;
  };
  // The first index holds object, kind and version, so the SELECT is answered from the index
  // alone, hence COVERING. The second has told before at: the equality narrows to one stretch of
  // the index, and the range on at is then read in order within it.
  const Case cases[] = {
      {"SELECT version FROM secretary_passed WHERE object = ? AND kind = 'card'",
       "SEARCH secretary_passed USING COVERING INDEX secretary_passed_object (object=? AND "
       "kind=?)"},
      {"DELETE FROM secretary_passed WHERE told = 1 AND at < ?",
       "SEARCH secretary_passed USING INDEX secretary_passed_told (told=? AND at<?)"},
  };
  for (const auto& c : cases) {
    // The details of all plan rows are run together, so an extra step such as a sort or a second
    // scan makes the string longer and fails the test.
    std::string plan;
    s->Read([&](Tx& tx) {
      // EXPLAIN QUERY PLAN prepares the statement without running it. The DELETE can therefore
      // stand in a Read, and the parameters can stay unbound. Column 3 of its output is the
      // readable detail.
      tx.Query(std::string("EXPLAIN QUERY PLAN ") + c.sql, {},
               [&](const Row& r) { plan += r.Text(3); });
    });
    EXPECT_EQ(plan, c.plan) << c.sql;
  }
}

TEST_F(SecretaryMigrateTest, StepNineDropsTheProfilesAndForgetsEveryDecision) {
  auto s = OpenStore();
  // Step eight is the last at which secretary_profile can take a row.
  s->Migrate(kService, StepsTo(8));
  Exec(*s,
       "INSERT INTO secretary_profile (name, body, updated) VALUES ('work', '{}', 1);"
       "INSERT INTO secretary_decided (ref, seen, decision, at) VALUES ('in_1', '2', 'hand', 3);"
       "INSERT INTO secretary_state (key, value) VALUES ('profile', 'work'), ('draft', '[]'), "
       "('last_present', '9')");
  // The table is absent at this point and must be absent at the end as well. Since Migrate goes on
  // to the last step, the checks below see the combined effect of steps nine to seventeen.
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM sqlite_master WHERE name = 'secretary_reminded'"), 0);

  s->Migrate(kService, Steps());
  EXPECT_EQ(Count(*s,
                  "SELECT count(*) FROM sqlite_master WHERE name IN ('secretary_profile', "
                  "'secretary_reminded')"),
            0);
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM secretary_decided"), 0);
  // Of the three keys put in, 'profile' and 'draft' are removed and last_present stays. A step
  // that emptied the whole table would fail here.
  EXPECT_EQ(Rows(*s, "SELECT key, value FROM secretary_state ORDER BY key", 2), "last_present|9");
}

TEST_F(SecretaryMigrateTest, AStoreLeftAtStepThirteenComesForwardKeepingEveryRow) {
  auto s = OpenStore();
  s->Migrate(kService, StepsTo(13));
  EXPECT_EQ(Meta(*s, "schema:secretary"), "13");
  // Fills eight of the nine tables, leaving out secretary_decided. Several values are near misses
  // for the rewriting steps: ref in_se_c3 has "se_" in the middle and not at the start, 'backlog'
  // begins like a 'back:' key but has no colon, and two keys name an item that was never passed
  // on.
  Exec(*s,
       "INSERT INTO secretary_handed (ref, kind, title, state, note, quiet, handed_at, "
       "settled_at) VALUES "
       "('se_a1', 'session', 'Fix the build', 2, NULL, 0, 10, NULL), "
       "('in_b2', 'inbox', 'Review #4', 3, 'done', 1, 20, 30), "
       "('in_se_c3', 'inbox', 'Not a session', 1, NULL, 0, 40, NULL);"
       "INSERT INTO secretary_passed (item, kind, version, worker, object, title, text, state, "
       "why, marked, told, at, settled_at) VALUES "
       "('in_p1', 'card', '7', 'se_w1', 'acme/app#3', 'PR 3', 'look', 2, '', 1, 1, 50, 60), "
       "('chat:g:5#9', 'message', '9', 'se_w2', 'chat:g:5', 'hi', 'hello', 3, 'gone', 0, 0, "
       "70, 80);"
       "INSERT INTO secretary_state (key, value) VALUES "
       "('back:in_p1', 'a'), ('answer:chat:g:5#9', 'b'), ('back:in_missing', 'c'), "
       "('answer:in_missing', 'd'), ('backlog', 'e');"
       "INSERT INTO secretary_owned (object, kind, worker, how, at) VALUES "
       "('acme/app#3', 'github', 'se_w1', 'dispatch', 90), "
       "('chat:g:5', 'topic', 'se_w2', 'follow', 91);"
       "INSERT INTO secretary_followed (session_id, started, status_seen, since) VALUES "
       "('se_a1', 1, 3, 5);"
       "INSERT INTO secretary_chat_told (chat, seq, at, open, topic) VALUES ('c1', 4, 6, 1, 2);"
       "INSERT INTO secretary_draft (chat, topic, body, at) VALUES ('c1', 2, 'ok', 7);"
       "INSERT INTO secretary_candidate (chat, seq, place, author, body, state, mode, at) VALUES "
       "('g', 11, 'g', 'bo', 'anyone?', 1, 'observe', 8)");

  s->Migrate(kService, Steps());
  EXPECT_EQ(Meta(*s, "schema:secretary"), "17");
  EXPECT_EQ(Describe(*s), kFinalSchema);
  // The new session column is filled from ref for the row of kind session and stays NULL for the
  // two inbox rows, in_se_c3 included. The column seen starts as NULL throughout.
  EXPECT_EQ(Rows(*s,
                 "SELECT ref, kind, title, state, note, quiet, handed_at, settled_at, session, "
                 "seen FROM secretary_handed ORDER BY ref",
                 10),
            "in_b2|inbox|Review #4|3|done|1|20|30|NULL|NULL "
            "in_se_c3|inbox|Not a session|1|NULL|0|40|NULL|NULL|NULL "
            "se_a1|session|Fix the build|2|NULL|0|10|NULL|se_a1|NULL");
  // SELECT * with 13 columns also pins the column order, which a rebuilt table has to keep. In the
  // row of in_p1 the two bars after state 2 enclose the empty why.
  EXPECT_EQ(Rows(*s, "SELECT * FROM secretary_passed ORDER BY item", 13),
            "chat:g:5#9|message|9|se_w2|chat:g:5|hi|hello|3|gone|0|0|70|80 "
            "in_p1|card|7|se_w1|acme/app#3|PR 3|look|2||1|1|50|60");
  // A key whose item was passed on gains that item's version: back:in_p1 becomes back:in_p1@7 and
  // answer:chat:g:5#9 becomes answer:chat:g:5#9@9. The second item holds colons itself, so just
  // the leading word may be taken as the prefix. Keys with no matching passed row keep their form.
  EXPECT_EQ(Rows(*s, "SELECT key, value FROM secretary_state ORDER BY key", 2),
            "answer:chat:g:5#9@9|b answer:in_missing|d back:in_missing|c back:in_p1@7|a "
            "backlog|e");
  // Rows from before the name column get the object as their name and not the column's default,
  // the empty string.
  EXPECT_EQ(
      Rows(*s,
           "SELECT object, kind, worker, how, at, name FROM secretary_owned "
           "ORDER BY object",
           6),
      "acme/app#3|github|se_w1|dispatch|90|acme/app#3 chat:g:5|topic|se_w2|follow|91|chat:g:5");
  // The four remaining tables come through with their values as inserted. For the draft and the
  // candidate just some columns are read.
  EXPECT_EQ(Rows(*s, "SELECT * FROM secretary_followed", 4), "se_a1|1|3|5");
  EXPECT_EQ(Rows(*s, "SELECT * FROM secretary_chat_told", 5), "c1|4|6|1|2");
  EXPECT_EQ(Rows(*s, "SELECT chat, topic, body, at FROM secretary_draft", 4), "c1|2|ok|7");
  EXPECT_EQ(Rows(*s, "SELECT chat, seq, state FROM secretary_candidate", 3), "g|11|1");

  // The rebuilt table now takes a second event of an item.
  EXPECT_EQ(Refusal(*s,
                    "INSERT INTO secretary_passed (item, kind, version, worker, object, title, "
                    "text, state, at) VALUES ('in_p1', 'card', '8', 'se_w1', 'gh:1#3', 't', 'x', "
                    "1, 99)"),
            SQLITE_OK);
}

}  // namespace
}  // namespace quav::dbschema::secretary
