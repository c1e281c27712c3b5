/*
 * Checks the agent steps both as embedded texts and by what they do to a SQLite store. The
 * migration tests open a store, migrate it with all steps or only the first few, write rows,
 * migrate on, and read rows and schema back. Rows have to go in between the two Migrate calls, or
 * nothing would be there for the later steps to carry over. A fresh store and an upgraded one are
 * compared with the same schema text, so both paths must end in the same shape.
 */
#include "app/dbschema/agent/steps.h"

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

namespace quav::dbschema::agent {
namespace {

using store::Row;
using store::Tx;

// The embedded texts are compared with the files in the source tree, so that tree must be readable
// when the test runs.
const std::string kDir = base::testing::SourceDir() + "/app/dbschema/agent";

// Adding a step means raising the count and the last name here, and also the "7" that the
// fresh-store test expects as the recorded version.
TEST(AgentStepsTest, EmbedsTheSevenFilesByteForByteInNameOrder) {
  schemastep::testing::ExpectEmbeds(kDir, Steps(), 7, "0001_schema.sql", "0007_claude_auto.sql");
}

TEST(AgentStepsTest, ReleasedStepsAreFrozen) {
  // Stores keep each step's checksum and refuse a program whose steps hash otherwise: a change
  // is a new step file, never an edit.
  EXPECT_EQ(schemastep::testing::SumOfSteps(Steps()),
            "6bc13450b4487a2b79e6bd79c373eff04ce1b706e119789f56c29cc9368d1959");
}

// The first n steps: a store migrated with them stands where an older program left it.
std::vector<std::string> StepsTo(size_t n) { return schemastep::testing::StepsTo(Steps(), n); }

// The agent tables as the database reports them: per table its columns (name, type, NOT NULL,
// default, primary key place) and foreign keys, in name order.
std::string Describe(store::Store& s) {
  std::string out;
  s.Read([&](Tx& tx) {
    std::vector<std::string> tables;
    // In LIKE a bare underscore matches any character, so it is escaped to demand a literal
    // "agent_". The names are gathered first and the tables described after this query has ended.
    tx.Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'agent\\_%' "
        "ESCAPE '\\' ORDER BY name",
        {}, [&](const Row& r) { tables.push_back(r.Text(0)); });
    for (const auto& t : tables) {
      out += t + "\n";
      out += store::testing::ColumnsOf(tx, t);
      out += store::testing::ForeignKeysOf(tx, t);
    }
  });
  return out;
}

// Compared character by character with what Describe builds: the text starts right after the
// opening parenthesis and ends with a newline. PK1 to PK4 give a column's place in a composite
// key. SQLite appends an added column, so one widened by add, copy, drop and rename moves behind
// the older ones.
const char kFinalSchema[] = R"(agent_fact
  key TEXT PK1
  value TEXT NOT NULL
agent_hosted
  name TEXT PK1
  description TEXT NOT NULL DEFAULT ''
  harness TEXT NOT NULL
  instructions TEXT NOT NULL DEFAULT ''
  offer_problem TEXT NOT NULL DEFAULT ''
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  paused INTEGER NOT NULL DEFAULT 0
  effort TEXT NOT NULL DEFAULT ''
  model TEXT NOT NULL DEFAULT ''
  workdir TEXT NOT NULL DEFAULT ''
  mode TEXT NOT NULL DEFAULT 'ask'
  profile TEXT NOT NULL DEFAULT ''
  folder_trust TEXT NOT NULL DEFAULT 'trust'
  skill_ids TEXT NOT NULL DEFAULT '[]'
agent_rename
  id INTEGER PK1
  old_name TEXT NOT NULL
  new_name TEXT NOT NULL
  created_at INTEGER NOT NULL
agent_scope
  agent TEXT NOT NULL PK1
  org_id TEXT NOT NULL DEFAULT '' PK2
  project_id TEXT NOT NULL DEFAULT '' PK3
  subject_id TEXT NOT NULL DEFAULT '' PK4
  fk agent -> agent_hosted(name) CASCADE
)";

class AgentMigrateTest : public store::testing::StoreTest {
 protected:
  static void Exec(store::Store& s, const std::string& sql) {
    s.Commit([&](Tx& tx) { tx.Exec(sql); });
  }
  // The primary SQLite result code with which the statement is refused; SQLITE_OK when it runs.
  static int Refusal(store::Store& s, const std::string& sql) {
    // A statement that runs is committed, so it changes the store for the statements after it.
    // CHECK, UNIQUE and foreign key refusals all have the primary code SQLITE_CONSTRAINT, so the
    // code alone does not tell which rule refused. Other exceptions pass through and fail the
    // test.
    try {
      Exec(s, sql);
    } catch (const store::SqliteError& e) {
      return e.Primary();
    }
    return SQLITE_OK;
  }
  // name=mode for every agent, in name order.
  static std::string Modes(store::Store& s) {
    // The harness stands between name and mode, and each entry ends in a space that expected
    // strings must include: "a/claude=bypass ".
    std::string out;
    s.Read([&](Tx& tx) {
      tx.Query("SELECT name, harness, mode FROM agent_hosted ORDER BY name", {},
               [&](const Row& r) { out += r.Text(0) + "/" + r.Text(1) + "=" + r.Text(2) + " "; });
    });
    return out;
  }
  static std::string Scopes(store::Store& s) {
    // Empty ids keep their commas, so agent a with only project prj_1 reads "a:,prj_1, ". Sorting
    // by all four columns makes texts taken before and after a migration comparable.
    std::string out;
    s.Read([&](Tx& tx) {
      tx.Query(
          "SELECT agent, org_id, project_id, subject_id FROM agent_scope ORDER BY agent, org_id, "
          "project_id, subject_id",
          {}, [&](const Row& r) {
            out += r.Text(0) + ":" + r.Text(1) + "," + r.Text(2) + "," + r.Text(3) + " ";
          });
    });
    return out;
  }
  static void AddAgent(store::Store& s, const std::string& name, const std::string& harness,
                       const std::string& mode) {
    s.Commit([&](Tx& tx) {
      tx.Exec(
          "INSERT INTO agent_hosted (name, harness, created_at, updated_at, mode) VALUES (?, ?, "
          "1, 2, ?)",
          name, harness, mode);
    });
  }
};

TEST_F(AgentMigrateTest, FreshStoreEndsWithTheFourTablesAndTheirChecks) {
  auto s = OpenStore();
  s->Migrate(kService, Steps());
  EXPECT_EQ(Describe(*s), kFinalSchema);
  EXPECT_EQ(Meta(*s, "schema:agent"), "7");

  // A row of only the required columns takes every default.
  Exec(*s,
       "INSERT INTO agent_hosted (name, harness, created_at, updated_at) VALUES ('a', 'echo', 1, "
       "2)");
  std::string row;
  s->Read([&](Tx& tx) {
    // No WHERE is needed, as the table holds just the row inserted above; with more rows the last
    // one read would win.
    tx.Query("SELECT mode, folder_trust, skill_ids, paused FROM agent_hosted", {},
             [&](const Row& r) {
               row = r.Text(0) + " " + r.Text(1) + " " + r.Text(2) + " " + r.Text(3);
             });
  });
  EXPECT_EQ(row, "ask trust [] 0");

  struct Case {
    const char* sql;
    int want;
  };
  // The cases share one store and run in order. The updates need the row inserted above: on an
  // empty table they would touch nothing and no CHECK could refuse them. Once x to y is accepted,
  // x to z fails on the repeated old name and w to y on the repeated new one. The scope for
  // 'nobody' fails because no such agent exists.
  const Case cases[] = {
      {"UPDATE agent_hosted SET mode = 'dont_ask'", SQLITE_OK},
      {"UPDATE agent_hosted SET mode = 'plan'", SQLITE_OK},
      {"UPDATE agent_hosted SET mode = ''", SQLITE_CONSTRAINT},
      {"UPDATE agent_hosted SET mode = 'yolo'", SQLITE_CONSTRAINT},
      {"UPDATE agent_hosted SET folder_trust = 'distrust'", SQLITE_OK},
      {"UPDATE agent_hosted SET folder_trust = ''", SQLITE_CONSTRAINT},
      {"INSERT INTO agent_rename (old_name, new_name, created_at) VALUES ('x', 'x', 1)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO agent_rename (old_name, new_name, created_at) VALUES ('x', 'y', 1)", SQLITE_OK},
      {"INSERT INTO agent_rename (old_name, new_name, created_at) VALUES ('x', 'z', 1)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO agent_rename (old_name, new_name, created_at) VALUES ('w', 'y', 1)",
       SQLITE_CONSTRAINT},
      {"INSERT INTO agent_scope (agent, project_id) VALUES ('nobody', 'p')", SQLITE_CONSTRAINT},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(*s, c.sql), c.want) << c.sql;

  // The scope goes with its agent.
  Exec(*s, "INSERT INTO agent_scope (agent, project_id) VALUES ('a', 'p')");
  // SQLite cascades only while foreign keys are enforced on the connection, so a count of 0 proves
  // that setting as well as the constraint.
  Exec(*s, "DELETE FROM agent_hosted WHERE name = 'a'");
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM agent_scope"), 0);

  // Migrating again changes nothing.
  s->Migrate(kService, Steps());
  EXPECT_EQ(Describe(*s), kFinalSchema);
  EXPECT_EQ(Meta(*s, "schema:agent"), "7");
}

TEST_F(AgentMigrateTest, WideningTheModesKeepsEveryAgentsModeAndScope) {
  auto s = OpenStore();
  s->Migrate(kService, StepsTo(1));
  // Fixes the starting point: the first step's check still refuses 'plan', so its acceptance
  // further down is the second step's doing.
  EXPECT_EQ(Refusal(*s,
                    "INSERT INTO agent_hosted (name, harness, created_at, updated_at, mode) VALUES "
                    "('p', 'echo', 1, 2, 'plan')"),
            SQLITE_CONSTRAINT);
  AddAgent(*s, "a", "claude", "bypass");
  AddAgent(*s, "b", "echo", "ask");
  Exec(*s,
       "INSERT INTO agent_scope (agent, org_id, project_id, subject_id) VALUES "
       "('a', 'org_1', '', ''), ('a', '', 'prj_1', ''), ('b', '', 'prj_2', 'sub_1')");
  const std::string scopes = Scopes(*s);
  // The later comparisons rest on this text, so the test stops here if it is wrong. The empty
  // org_id sorts before org_1, which puts a's project scope first.
  ASSERT_EQ(scopes, "a:,prj_1, a:org_1,, b:,prj_2,sub_1 ");

  s->Migrate(kService, StepsTo(2));
  EXPECT_EQ(Modes(*s), "a/claude=bypass b/echo=ask ");
  // Replacing agent_hosted by way of a dropped table would have emptied the scopes through the
  // cascade; an unchanged text rules that out.
  EXPECT_EQ(Scopes(*s), scopes);
  // The six modes are taken now, and nothing else.
  EXPECT_EQ(Refusal(*s, "UPDATE agent_hosted SET mode = 'plan' WHERE name = 'b'"), SQLITE_OK);
  EXPECT_EQ(Refusal(*s, "UPDATE agent_hosted SET mode = 'never' WHERE name = 'b'"),
            SQLITE_CONSTRAINT);

  s->Migrate(kService, Steps());
  // Agent b was set to 'plan' after the second step, so the remaining steps must carry over a mode
  // the first step did not know.
  EXPECT_EQ(Modes(*s), "a/claude=bypass b/echo=plan ");
  EXPECT_EQ(Scopes(*s), scopes);
  EXPECT_EQ(Describe(*s), kFinalSchema);
}

TEST_F(AgentMigrateTest, ClaudesAutoModeBecomesAskAndNoOtherAgentChanges) {
  auto s = OpenStore();
  s->Migrate(kService, StepsTo(6));
  // Only c1 has both the harness 'claude' and the mode 'auto'. The others each miss by one thing:
  // c2 by its mode, c3 by a capital letter, k1 by another harness, k2 by a longer name. The step
  // must therefore match the harness exactly and with case.
  AddAgent(*s, "c1", "claude", "auto");
  AddAgent(*s, "c2", "claude", "plan");
  AddAgent(*s, "c3", "Claude", "auto");
  AddAgent(*s, "k1", "codex", "auto");
  AddAgent(*s, "k2", "claude-work", "auto");
  s->Migrate(kService, Steps());
  EXPECT_EQ(Modes(*s),
            "c1/claude=ask c2/claude=plan c3/Claude=auto k1/codex=auto k2/claude-work=auto ");
}

}  // namespace
}  // namespace quav::dbschema::agent
