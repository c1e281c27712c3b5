/*
 * Holds the project schema steps to what has been released: the embedded texts against the .sql
 * files, their checksum, and the schema and rows a SQLite store has after migrating. The migration
 * tests open a store, migrate it with the whole list or a prefix, write rows through Exec and read
 * the result back as text through Describe and Rows, so one string comparison covers a schema or a
 * result set. A fresh store and one carried forward from step two must both end at kFinalSchema.
 * Adding a step file means updating the file count, last file name, checksum and recorded step
 * number together, and kFinalSchema if a table or index changes.
 */
#include "app/dbschema/project/steps.h"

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

namespace quav::dbschema::project {
namespace {

using store::Row;
using store::Tx;

// Set during static initialisation, before main, so SourceDir() has to work without anything a
// test or fixture sets up.
const std::string kDir = base::testing::SourceDir() + "/app/dbschema/project";

// The count and the two end names are written out rather than taken from the directory, so a step
// file that is added or removed has to be acknowledged here.
TEST(ProjectStepsTest, EmbedsTheTenFilesByteForByteInNameOrder) {
  schemastep::testing::ExpectEmbeds(kDir, Steps(), 10, "0001_schema.sql", "0010_op_repo.sql");
}

// Appending a step changes this sum as well. If the sum differs while the count above still holds,
// the text or the order of an existing step has changed.
TEST(ProjectStepsTest, ReleasedStepsAreFrozen) {
  // Stores keep each step's checksum and refuse a program whose steps hash otherwise: a change
  // is a new step file, never an edit.
  EXPECT_EQ(schemastep::testing::SumOfSteps(Steps()),
            "58e58a4ea3ed1c8a26779aaacc5ae0e4b28ccf846b7636b583dfd8c226baaeb4");
}

// The first n steps: a store migrated with them stands where an older program left it.
std::vector<std::string> StepsTo(size_t n) { return schemastep::testing::StepsTo(Steps(), n); }

// The project tables and indexes as the database reports them: per table its columns (name,
// type, NOT NULL, default, primary key place) and foreign keys; then every index with its
// columns in order, in name order.
std::string Describe(store::Store& s) {
  std::string out;
  s.Read([&](Tx& tx) {
    // The names are collected first and the columns read afterwards, so no query runs inside
    // another query's row callback.
    std::vector<std::string> tables;
    // In LIKE a bare underscore matches any one character, so it is escaped to demand a real one
    // after "project". ORDER BY makes the text independent of the order in which the steps created
    // the tables.
    tx.Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'project\\_%' "
        "ESCAPE '\\' ORDER BY name",
        {}, [&](const Row& r) { tables.push_back(r.Text(0)); });
    for (const auto& t : tables) {
      out += t + "\n";
      out += store::testing::ColumnsOf(tx, t);
      out += store::testing::ForeignKeysOf(tx, t);
    }
    std::vector<std::string> indexes;
    // SQLite names the indexes it makes itself for UNIQUE and primary keys "sqlite_autoindex_...",
    // so this prefix leaves them out. That is why the uniqueness of name_key does not show in
    // kFinalSchema and is tested with an insert instead.
    tx.Query(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'project\\_%' "
        "ESCAPE '\\' ORDER BY name",
        {}, [&](const Row& r) { indexes.push_back(r.Text(0)); });
    for (const auto& i : indexes) {
      out += "index " + i + " (";
      std::string cols;
      // index_xinfo also lists the row id that SQLite appends to an index; key = 1 keeps just the
      // declared key columns. The column desc is quoted because it is an SQL keyword. For
      // project_session_meta_subject the result is "subject_id, created_at DESC, session_id DESC".
      tx.Query(fmt::format("SELECT name, \"desc\" FROM pragma_index_xinfo('{}') WHERE key = 1 "
                           "ORDER BY seqno",
                           i),
               {}, [&](const Row& r) {
                 if (!cols.empty()) cols += ", ";
                 cols += r.Text(0) + (r.Int64(1) ? " DESC" : "");
               });
      out += cols + ")\n";
    }
  });
  return out;
}

// Must equal the output of Describe to the byte, with the two-space indents and the final newline.
// PK1 is a column's place in the primary key, and an fk line ends with what happens on delete.
// CHECK constraints are not part of the text, so they are covered by the refused statements in the
// fresh-store test.
const char kFinalSchema[] = R"(project_personal
  id TEXT PK1
  name TEXT NOT NULL
  name_key TEXT NOT NULL
  description TEXT
  repos TEXT NOT NULL DEFAULT '[]'
  state INTEGER NOT NULL
  version INTEGER NOT NULL
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  archived_at INTEGER
project_session_meta
  session_id TEXT PK1
  device_id TEXT NOT NULL
  agent_name TEXT NOT NULL
  project_id TEXT NOT NULL
  subject_id TEXT NOT NULL
  visibility INTEGER NOT NULL DEFAULT 1
  work_status INTEGER NOT NULL DEFAULT 2
  labels TEXT NOT NULL DEFAULT '[]'
  version INTEGER NOT NULL
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  fk subject_id -> project_subject(id) NO ACTION
project_session_op
  op_id TEXT PK1
  session_id TEXT NOT NULL
  agent_name TEXT NOT NULL
  project_id TEXT NOT NULL
  subject_id TEXT NOT NULL
  title TEXT
  fingerprint TEXT NOT NULL
  created_at INTEGER NOT NULL
  expires_at INTEGER NOT NULL
  state INTEGER NOT NULL DEFAULT 1
  reason TEXT NOT NULL DEFAULT ''
  updated_at INTEGER NOT NULL DEFAULT 0
  fork_of TEXT NOT NULL DEFAULT ''
  workdir TEXT NOT NULL DEFAULT ''
  worktree INTEGER NOT NULL DEFAULT 0
  worktree_base TEXT NOT NULL DEFAULT ''
  worktree_carry INTEGER NOT NULL DEFAULT 0
  repo TEXT NOT NULL DEFAULT ''
  fk subject_id -> project_subject(id) NO ACTION
project_skill
  id TEXT PK1
  project_id TEXT
  subject_id TEXT
  name TEXT NOT NULL
  description TEXT NOT NULL DEFAULT ''
  content TEXT NOT NULL
  version INTEGER NOT NULL
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  fk project_id -> project_personal(id) CASCADE
  fk subject_id -> project_subject(id) CASCADE
project_subject
  id TEXT PK1
  project_id TEXT NOT NULL
  title TEXT NOT NULL
  description TEXT
  state INTEGER NOT NULL
  version INTEGER NOT NULL
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  closed_at INTEGER
  archived_at INTEGER
  fk project_id -> project_personal(id) NO ACTION
index project_personal_list (state, name_key, id)
index project_session_meta_subject (subject_id, created_at DESC, session_id DESC)
index project_session_op_open (expires_at)
index project_session_op_unended (created_at, op_id)
index project_skill_scope (project_id, subject_id, id)
index project_subject_list (project_id, state, updated_at DESC, id DESC)
)";

class ProjectMigrateTest : public store::testing::StoreTest {
 protected:
  // Runs the statement in a commit of its own. A SqliteError passes through to the caller, so a
  // set-up statement that is refused ends its test as a failure.
  static void Exec(store::Store& s, const std::string& sql) {
    s.Commit([&](Tx& tx) { tx.Exec(sql); });
  }
  // The primary SQLite result code with which the statement is refused; SQLITE_OK when it runs.
  static int Refusal(store::Store& s, const std::string& sql) {
    try {
      Exec(s, sql);
    } catch (const store::SqliteError& e) {
      // The primary code is the low byte of SQLite's extended code, so the kinds of constraint
      // fall together: a UNIQUE failure, 2067, is 8 * 256 + 19, and 19 is SQLITE_CONSTRAINT. A
      // case therefore shows that a constraint refused the statement, but not which one.
      return e.Primary();
    }
    // A statement that gets here has been committed, so its row is present for whatever the test
    // runs next.
    return SQLITE_OK;
  }
  // The rows of a query, each its columns joined by "|", rows joined by " ".
  static std::string Rows(store::Store& s, const std::string& sql, int columns) {
    // The caller gives the number of columns, which has to agree with the SELECT. Values are not
    // escaped, so fixtures with spaces or bars are readable only by knowing the columns.
    std::string out;
    s.Read([&](Tx& tx) {
      tx.Query(sql, {}, [&](const Row& r) {
        if (!out.empty()) out += " ";
        for (int c = 0; c < columns; ++c) {
          if (c) out += "|";
          // A NULL is spelled out to keep it apart from an empty string, which leaves nothing
          // between its two bars.
          out += r.IsNull(c) ? "NULL" : r.Text(c);
        }
      });
    });
    return out;
  }
};

TEST_F(ProjectMigrateTest, FreshStoreEndsWithTheFiveTablesTheirIndexesAndChecks) {
  auto s = OpenStore();
  s->Migrate(kService, Steps());
  EXPECT_EQ(Describe(*s), kFinalSchema);
  EXPECT_EQ(Meta(*s, "schema:project"), "10");

  // Project p1 and subject s1 are the parents the cases refer to. They also give the UPDATE cases
  // a row to work on: on an empty table an UPDATE touches nothing, meets no check and would return
  // SQLITE_OK.
  Exec(*s,
       "INSERT INTO project_personal (id, name, name_key, state, version, created_at, "
       "updated_at) VALUES ('p1', 'Alpha', 'alpha', 1, 1, 1, 1)");
  Exec(*s,
       "INSERT INTO project_subject (id, project_id, title, state, version, created_at, "
       "updated_at) VALUES ('s1', 'p1', 'T', 1, 1, 1, 1)");
  struct Case {
    const char* sql;
    int want;
  };
  // The cases share one store and their order matters. Session se1 is refused for visibility 2,
  // then work_status 6, then the unknown subject s9; each differs in one value from the insert
  // that is then accepted. Operation o1 needs to be in before o2 can collide with it on se1, and
  // the deletes at the end are refused because of the rows accepted earlier.
  const Case cases[] = {
      // Names are one key whatever their state.
      {"INSERT INTO project_personal (id, name, name_key, state, version, created_at, "
       "updated_at) VALUES ('p2', 'ALPHA', 'alpha', 2, 1, 1, 1)",
       SQLITE_CONSTRAINT},
      {"UPDATE project_personal SET state = 3", SQLITE_CONSTRAINT},
      {"UPDATE project_personal SET version = 0", SQLITE_CONSTRAINT},
      {"UPDATE project_subject SET state = 4", SQLITE_CONSTRAINT},
      {"INSERT INTO project_subject (id, project_id, title, state, version, created_at, "
       "updated_at) VALUES ('s2', 'nope', 'T', 1, 1, 1, 1)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO project_session_meta (session_id, device_id, agent_name, project_id, "
       "subject_id, visibility, version, created_at, updated_at) VALUES ('se1', 'd', '', 'p1', "
       "'s1', 2, 1, 1, 1)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO project_session_meta (session_id, device_id, agent_name, project_id, "
       "subject_id, visibility, work_status, version, created_at, updated_at) VALUES ('se1', "
       "'d', '', 'p1', 's1', 4, 6, 1, 1, 1)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO project_session_meta (session_id, device_id, agent_name, project_id, "
       "subject_id, visibility, version, created_at, updated_at) VALUES ('se1', 'd', '', 'p1', "
       "'s9', 4, 1, 1, 1)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO project_session_meta (session_id, device_id, agent_name, project_id, "
       "subject_id, visibility, version, created_at, updated_at) VALUES ('se1', 'd', '', 'p1', "
       "'s1', 4, 1, 1, 1)",
       SQLITE_OK},
      {"INSERT INTO project_session_op (op_id, session_id, agent_name, project_id, subject_id, "
       "fingerprint, created_at, expires_at) VALUES ('o1', 'se1', '', 'p1', 's1', 'f', 1, 2)",
       SQLITE_OK},
      // One create operation a session.
      {"INSERT INTO project_session_op (op_id, session_id, agent_name, project_id, subject_id, "
       "fingerprint, created_at, expires_at) VALUES ('o2', 'se1', '', 'p1', 's1', 'f', 1, 2)",
       SQLITE_CONSTRAINT},
      // A subject's skill names its project too.
      {"INSERT INTO project_skill (id, subject_id, name, content, version, created_at, "
       "updated_at) VALUES ('k0', 's1', 'n', 'c', 1, 1, 1)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO project_skill (id, name, content, version, created_at, updated_at) VALUES "
       "('k1', 'n', 'c', 1, 1, 1)",
       SQLITE_OK},
      {"INSERT INTO project_skill (id, project_id, name, content, version, created_at, "
       "updated_at) VALUES ('k2', 'p1', 'n', 'c', 1, 1, 1)",
       SQLITE_OK},
      {"INSERT INTO project_skill (id, project_id, subject_id, name, content, version, "
       "created_at, updated_at) VALUES ('k3', 'p1', 's1', 'n', 'c', 1, 1, 1)",
       SQLITE_OK},
      // A subject holding sessions, and a project with subjects, stay.
      {"DELETE FROM project_subject WHERE id = 's1'", SQLITE_CONSTRAINT},
      {"DELETE FROM project_personal WHERE id = 'p1'", SQLITE_CONSTRAINT},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the streamed SQL
  // tells which case it was.
  for (const auto& c : cases) EXPECT_EQ(Refusal(*s, c.sql), c.want) << c.sql;

  // The skills go with their subject and their project.
  Exec(*s, "DELETE FROM project_session_op");
  Exec(*s, "DELETE FROM project_session_meta");
  // The session tables refer to the subject with NO ACTION, so s1 can go only after both are
  // empty. Its delete cascades to k3; k1 and k2 have a NULL subject_id and stay.
  Exec(*s, "DELETE FROM project_subject");
  EXPECT_EQ(Rows(*s, "SELECT id FROM project_skill ORDER BY id", 1), "k1 k2");
  // Project p1 can go now that no subject refers to it, and k2 goes with it. Skill k1 has neither
  // a project nor a subject, so no cascade reaches it.
  Exec(*s, "DELETE FROM project_personal");
  EXPECT_EQ(Rows(*s, "SELECT id FROM project_skill ORDER BY id", 1), "k1");

  // Migrating again changes nothing.
  s->Migrate(kService, Steps());
  EXPECT_EQ(Describe(*s), kFinalSchema);
  EXPECT_EQ(Meta(*s, "schema:project"), "10");
}

TEST_F(ProjectMigrateTest, AStoreLeftAtStepTwoComesForwardKeepingItsRows) {
  auto s = OpenStore();
  // A prefix of the same list that the second Migrate gets in full, so the recorded steps match
  // and steps three to ten are left to run over the rows inserted in between.
  s->Migrate(kService, StepsTo(2));
  EXPECT_EQ(Meta(*s, "schema:project"), "2");
  // The old table gets a row so that its removal is tried on a table with content.
  Exec(*s,
       "INSERT INTO project_project (id, name, path, state, version, created_at, updated_at) "
       "VALUES ('old', 'Old', '/old', 1, 1, 1, 1)");
  Exec(*s,
       "INSERT INTO project_personal (id, name, name_key, repos, state, version, created_at, "
       "updated_at) VALUES ('p1', 'Alpha', 'alpha', '[]', 1, 3, 10, 20)");
  Exec(*s,
       "INSERT INTO project_subject (id, project_id, title, state, version, created_at, "
       "updated_at) VALUES ('s1', 'p1', 'T', 2, 1, 10, 20)");
  // Private, read and operate.
  Exec(*s,
       "INSERT INTO project_session_meta (session_id, device_id, agent_name, project_id, "
       "subject_id, visibility, work_status, labels, version, created_at, updated_at) VALUES "
       "('se1', 'd', 'a', 'p1', 's1', 1, 1, '[\"x\"]', 1, 5, 6), "
       "('se2', 'd', 'a', 'p1', 's1', 2, 3, '[]', 2, 7, 8), "
       "('se3', 'd', 'a', 'p1', 's1', 3, 4, '[]', 1, 9, 9)");
  // The insert names neither state nor the columns from reason to repo, so the check after the
  // migration reads their defaults. The NULL title shows that a missing title is not turned into
  // an empty one.
  Exec(*s,
       "INSERT INTO project_session_op (op_id, session_id, agent_name, project_id, subject_id, "
       "title, fingerprint, created_at, expires_at) VALUES ('o1', 'se1', 'a', 'p1', 's1', NULL, "
       "'f', 5, 100)");

  s->Migrate(kService, Steps());
  EXPECT_EQ(Meta(*s, "schema:project"), "10");
  EXPECT_EQ(Describe(*s), kFinalSchema) << "no project_project, and every step's objects";
  EXPECT_EQ(Rows(*s, "SELECT id, name, name_key, version FROM project_personal", 4),
            "p1|Alpha|alpha|3");
  EXPECT_EQ(Rows(*s, "SELECT id, state FROM project_subject", 2), "s1|2");
  // The three old visibilities 1, 2 and 3 must all arrive as 4, while work_status, labels, version
  // and both times stay as they were inserted.
  EXPECT_EQ(Rows(*s,
                 "SELECT session_id, visibility, work_status, labels, version, created_at, "
                 "updated_at FROM project_session_meta ORDER BY session_id",
                 7),
            "se1|4|1|[\"x\"]|1|5|6 se2|4|3|[]|2|7|8 se3|4|4|[]|1|9|9");
  // Read by column: op_id o1, state 1, reason empty, updated_at 0, fork_of and workdir empty,
  // worktree 0, worktree_base empty, worktree_carry 0, repo empty, title NULL.
  EXPECT_EQ(Rows(*s,
                 "SELECT op_id, state, reason, updated_at, fork_of, workdir, worktree, "
                 "worktree_base, worktree_carry, repo, title FROM project_session_op",
                 11),
            "o1|1||0|||0||0||NULL");
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM project_skill"), 0);
  // There is no filter on type, so an index or trigger left behind under the old table's name
  // would be counted too.
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'project_project%'"), 0);
  // The meta table took its new check: only private and public.
  EXPECT_EQ(Refusal(*s, "UPDATE project_session_meta SET visibility = 2"), SQLITE_CONSTRAINT);
}

}  // namespace
}  // namespace quav::dbschema::project
