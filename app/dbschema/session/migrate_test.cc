/*
 * Runs the session schema's migration steps against real SQLite stores and checks both the schema
 * they end in and what they do to rows that are already there. Most tests follow one path: migrate
 * a fresh store with the first n steps, write rows as they could stand at that point, migrate
 * further, and read the rows back as one line of text. StepsTo picks the stopping point, so a test
 * for a single step stops just before it and then just after it. The small helpers write through
 * Commit and read through Read, and Describe turns the whole schema into text for comparison with
 * kFinalSchema. The numbers given to StepsTo are positions in the list of steps, so they hold only
 * while new steps go at its end.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "app/dbschema/session/steps.h"
#include "app/internal/store/testutil.h"
#include "server/pkg/schemastep/schemastep_testing.h"

namespace quav::dbschema::session {
namespace {

using store::Row;
using store::Tx;

// The first n steps: a store migrated with them stands where an older program left it.
std::vector<std::string> StepsTo(size_t n) { return schemastep::testing::StepsTo(Steps(), n); }

// The session objects as the database reports them: per table its columns (name, type, NOT
// NULL, default, primary key place), foreign keys and indexes (their SQL, or "unique" for one
// a constraint made), in name order, then the triggers.
std::string Describe(store::Store& s) {
  std::string out;
  // Everything is read inside one Read call, so tables, indexes and triggers go into the text from
  // the same transaction.
  s.Read([&](Tx& tx) {
    std::vector<std::string> tables;
    // In LIKE a bare underscore matches any character, so it is escaped: only names that really
    // begin with "session_" count. The names are collected first and the per-table queries run
    // afterwards, not from inside this query's callback.
    tx.Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'session\\_%' "
        "ESCAPE '\\' ORDER BY name",
        {}, [&](const Row& r) { tables.push_back(r.Text(0)); });
    for (const auto& t : tables) {
      out += t + "\n";
      out += store::testing::ColumnsOf(tx, t);
      tx.Query(fmt::format("SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list('{}') "
                           "ORDER BY \"from\"",
                           t),
               {}, [&](const Row& r) {
                 out += "  fk " + r.Text(0) + " -> " + r.Text(1) + "(" + r.Text(2) + ")\n";
               });
    }
    tx.Query(
        "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' ORDER BY tbl_name, "
        "name",
        {}, [&](const Row& r) {
          // The filter looks at the table's name, not the index's: the indexes SQLite makes for a
          // constraint are called sqlite_autoindex_..., and a filter on their own name would drop
          // them. Those have no SQL (NULL in sqlite_master) and print as "unique", whether they
          // come from a primary key or from a UNIQUE constraint.
          if (!r.Text(1).starts_with("session_")) return;
          out += "index " + r.Text(0) + ": " + (r.IsNull(2) ? "unique" : r.Text(2)) + "\n";
        });
    // Triggers are not filtered by name, so one on any table of the store would show up here. Only
    // the name and the target go into the text; what the usage triggers do to the totals is tried
    // out in UsageTotalsCountedFromTheTurnsAlreadyStored.
    tx.Query("SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name", {},
             [&](const Row& r) { out += "trigger " + r.Text(0) + " on " + r.Text(1) + "\n"; });
  });
  return out;
}

// The CREATE TABLE text that SQLite keeps for the table, or an empty string when there is no such
// table. It is the way to see CHECK clauses, and a search in it has to match their spacing
// exactly.
std::string TableSQL(store::Store& s, const std::string& table) {
  std::string sql;
  s.Read([&](Tx& tx) {
    tx.Query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table},
             [&](const Row& r) { sql = r.Text(0); });
  });
  return sql;
}

// Has to equal the output of Describe byte for byte, including the newline after the last line, so
// a step that changes a table, column, foreign key, index or trigger name changes this text too.
// The digit after PK is the column's place in the primary key: session_op has the key (server,
// account_id, op_id). session_usage_change has a trigger but is not listed among the tables, which
// means it is a view.
const char kFinalSchema[] = R"(session_approval
  request_id TEXT PK1
  session_id TEXT NOT NULL
  tool TEXT NOT NULL
  method TEXT NOT NULL
  path TEXT NOT NULL
  body TEXT NOT NULL
  version TEXT NOT NULL
  expires_at INTEGER NOT NULL
  outcome TEXT
  told INTEGER NOT NULL DEFAULT 0
  fk session_id -> session_session(id)
session_attachment_folder
  session_id TEXT NOT NULL PK1
session_command_catalog
  harness TEXT NOT NULL PK1
  workdir TEXT NOT NULL PK2
  config TEXT NOT NULL PK3
  version TEXT NOT NULL
  commands TEXT NOT NULL
  updated_at INTEGER NOT NULL
session_conversation
  conversation TEXT NOT NULL PK1
  session_id TEXT NOT NULL PK2
  fk session_id -> session_session(id)
session_fact
  key TEXT PK1
  value TEXT NOT NULL
session_folder_trust
  folder_key TEXT NOT NULL PK1
  folder TEXT NOT NULL
  harness TEXT NOT NULL PK2
  decision INTEGER NOT NULL
  source INTEGER NOT NULL
  decided_at INTEGER NOT NULL
session_held_message
  id TEXT PK1
  session_id TEXT NOT NULL
  command_id TEXT NOT NULL
  text TEXT NOT NULL
  author TEXT NOT NULL DEFAULT ''
  memory_refs TEXT NOT NULL DEFAULT ''
  reason TEXT NOT NULL DEFAULT ''
  created_at INTEGER NOT NULL
  session_refs TEXT
  quote_id TEXT
  quote_excerpt TEXT
  people TEXT
session_message
  id TEXT PK1
  session_id TEXT NOT NULL
  runtime_id TEXT NOT NULL
  ext_id TEXT NOT NULL
  turn_id TEXT
  author INTEGER NOT NULL
  text TEXT NOT NULL
  revision INTEGER NOT NULL
  final INTEGER NOT NULL
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  seq INTEGER NOT NULL
  host_kind TEXT
  host_ref TEXT
  author_account_id TEXT
  host_args TEXT
  actions TEXT
  memory TEXT
  from_session TEXT
  from_agent TEXT
  from_title TEXT
  via_run TEXT
  via_title TEXT
  quote_id TEXT
  quote_excerpt TEXT
  session_refs TEXT
  people TEXT
  fk runtime_id -> session_runtime(id)
  fk session_id -> session_session(id)
session_op
  server TEXT NOT NULL PK1
  account_id TEXT NOT NULL PK2
  op_id TEXT NOT NULL PK3
  session_id TEXT NOT NULL
  seq INTEGER NOT NULL
  kind INTEGER NOT NULL
  state INTEGER NOT NULL
  reported INTEGER NOT NULL DEFAULT 0
  reason TEXT NOT NULL DEFAULT ''
  runtime_id TEXT NOT NULL DEFAULT ''
  message_id TEXT NOT NULL DEFAULT ''
  at INTEGER NOT NULL
session_request
  id TEXT PK1
  session_id TEXT NOT NULL
  runtime_id TEXT NOT NULL
  ext_id TEXT NOT NULL
  turn_id TEXT
  kind TEXT NOT NULL
  text TEXT NOT NULL
  choices TEXT NOT NULL
  state INTEGER NOT NULL
  answer_choice TEXT
  answer_text TEXT
  created_at INTEGER NOT NULL
  resolved_at INTEGER
  seq INTEGER NOT NULL
  questions TEXT
  answers TEXT
  closed_reason TEXT
  detail TEXT
  fk runtime_id -> session_runtime(id)
  fk session_id -> session_session(id)
session_runtime
  id TEXT PK1
  session_id TEXT NOT NULL
  generation INTEGER NOT NULL
  state INTEGER NOT NULL
  pid INTEGER
  started_at INTEGER NOT NULL
  observed_at INTEGER NOT NULL
  exited_at INTEGER
  exit_code INTEGER
  error TEXT
  last_seq INTEGER NOT NULL DEFAULT 0
  obs_seq INTEGER NOT NULL DEFAULT 0
  readiness INTEGER NOT NULL DEFAULT 0
  stopped INTEGER NOT NULL DEFAULT 0
  end_reason INTEGER NOT NULL DEFAULT 0
  stop_intent TEXT
  pid_identity TEXT
  mode TEXT NOT NULL DEFAULT ''
  fk session_id -> session_session(id)
session_session
  id TEXT PK1
  project_id TEXT NOT NULL
  title TEXT NOT NULL
  harness TEXT NOT NULL
  state INTEGER NOT NULL
  version INTEGER NOT NULL
  created_at INTEGER NOT NULL
  updated_at INTEGER NOT NULL
  archived_at INTEGER
  trashed_at INTEGER
  purge_after INTEGER
  generation INTEGER NOT NULL DEFAULT 0
  current_runtime_id TEXT
  hist_seq INTEGER NOT NULL DEFAULT 0
  harness_conversation TEXT
  seen_seq INTEGER NOT NULL DEFAULT 0
  origin TEXT NOT NULL DEFAULT 'live'
  import_key TEXT
  model TEXT NOT NULL DEFAULT ''
  effort TEXT NOT NULL DEFAULT ''
  logs_from INTEGER NOT NULL DEFAULT 0
  workdir TEXT NOT NULL DEFAULT ''
  agent_name TEXT NOT NULL DEFAULT ''
  subject_id TEXT NOT NULL DEFAULT ''
  created_by TEXT NOT NULL DEFAULT ''
  purpose TEXT NOT NULL DEFAULT ''
  goal TEXT
  archived_reason TEXT
  harness_title TEXT NOT NULL DEFAULT ''
  fork_of TEXT NOT NULL DEFAULT ''
  fork_conversation TEXT NOT NULL DEFAULT ''
  fork_turn TEXT NOT NULL DEFAULT ''
  folder_chosen INTEGER NOT NULL DEFAULT 0
  worktree TEXT
  work_path TEXT
  automation TEXT NOT NULL DEFAULT ''
  mode_choice TEXT NOT NULL DEFAULT ''
  flow_step TEXT
  pull_request TEXT
  opened_at INTEGER
  repo_of TEXT
  repo_top TEXT NOT NULL DEFAULT ''
  repo_linked INTEGER NOT NULL DEFAULT 0
  usage_turns INTEGER NOT NULL DEFAULT 0
  usage_unknown INTEGER NOT NULL DEFAULT 0
  usage_partial INTEGER NOT NULL DEFAULT 0
  usage_input INTEGER NOT NULL DEFAULT 0
  usage_cache_read INTEGER NOT NULL DEFAULT 0
  usage_cache_write INTEGER NOT NULL DEFAULT 0
  usage_output INTEGER NOT NULL DEFAULT 0
  usage_reasoning INTEGER NOT NULL DEFAULT 0
session_turn
  id TEXT PK1
  session_id TEXT NOT NULL
  runtime_id TEXT NOT NULL
  ext_id TEXT NOT NULL
  state INTEGER NOT NULL
  opened_at INTEGER NOT NULL
  ended_at INTEGER
  error TEXT
  injections TEXT
  memory_refs TEXT
  seq INTEGER NOT NULL DEFAULT 0
  native_id TEXT
  source INTEGER NOT NULL DEFAULT 0
  end_reason INTEGER NOT NULL DEFAULT 0
  usage_state INTEGER NOT NULL DEFAULT 0
  usage_input INTEGER
  usage_cache_read INTEGER
  usage_cache_write INTEGER
  usage_output INTEGER
  usage_reasoning INTEGER
  started_by TEXT
  started_from TEXT
  started_via TEXT
  context_tokens INTEGER
  context_window INTEGER
  model TEXT
  fk runtime_id -> session_runtime(id)
  fk session_id -> session_session(id)
session_upload
  kind TEXT NOT NULL PK1
  id TEXT NOT NULL PK2
  hash TEXT NOT NULL
index session_approval_open: CREATE INDEX session_approval_open ON session_approval (expires_at) WHERE outcome IS NULL
index session_approval_untold: CREATE INDEX session_approval_untold ON session_approval (session_id) WHERE outcome IS NOT NULL AND told = 0
index sqlite_autoindex_session_approval_1: unique
index session_command_catalog_newest: CREATE INDEX session_command_catalog_newest ON session_command_catalog (harness, updated_at DESC)
index sqlite_autoindex_session_command_catalog_1: unique
index session_conversation_session: CREATE INDEX session_conversation_session ON session_conversation (session_id)
index sqlite_autoindex_session_conversation_1: unique
index sqlite_autoindex_session_fact_1: unique
index sqlite_autoindex_session_folder_trust_1: unique
index session_held_message_order: CREATE INDEX session_held_message_order ON session_held_message (session_id)
index sqlite_autoindex_session_held_message_1: unique
index session_message_seq: CREATE INDEX session_message_seq ON session_message (session_id, seq)
index session_message_turn: CREATE INDEX session_message_turn ON session_message (turn_id)
index sqlite_autoindex_session_message_1: unique
index sqlite_autoindex_session_message_2: unique
index session_op_open: CREATE INDEX session_op_open ON session_op (state) WHERE reported < 4
index session_op_order: CREATE INDEX session_op_order ON session_op (server, account_id, session_id, seq)
index sqlite_autoindex_session_op_1: unique
index session_request_open: CREATE INDEX session_request_open ON session_request (session_id, created_at DESC, id) WHERE state = 1
index session_request_open_runtime: CREATE INDEX session_request_open_runtime ON session_request (runtime_id) WHERE state = 1
index session_request_session: CREATE INDEX session_request_session ON session_request (session_id, created_at DESC)
index session_request_turn: CREATE INDEX session_request_turn ON session_request (turn_id)
index session_request_waits: CREATE INDEX session_request_waits ON session_request (runtime_id, id, turn_id, state) WHERE state IN (1, 5)
index sqlite_autoindex_session_request_1: unique
index sqlite_autoindex_session_request_2: unique
index session_runtime_live: CREATE INDEX session_runtime_live ON session_runtime (state) WHERE state IN (1, 2)
index sqlite_autoindex_session_runtime_1: unique
index sqlite_autoindex_session_runtime_2: unique
index session_session_agent: CREATE INDEX session_session_agent ON session_session (agent_name, created_at DESC, id)
index session_session_import: CREATE UNIQUE INDEX session_session_import ON session_session (import_key) WHERE import_key IS NOT NULL
index session_session_purpose: CREATE INDEX session_session_purpose ON session_session (purpose, created_at DESC, id)
index session_session_repo_unlooked: CREATE INDEX session_session_repo_unlooked ON session_session (workdir) WHERE workdir <> '' AND repo_of IS NOT workdir
index session_session_subject: CREATE INDEX session_session_subject ON session_session (subject_id, created_at DESC, id)
index session_session_workdir: CREATE INDEX session_session_workdir ON session_session (workdir, created_at DESC, id)
index sqlite_autoindex_session_session_1: unique
index session_turn_ended: CREATE INDEX session_turn_ended ON session_turn (session_id, seq, state) WHERE state <> 1
index session_turn_native: CREATE UNIQUE INDEX session_turn_native ON session_turn (runtime_id, native_id) WHERE native_id IS NOT NULL
index session_turn_opened: CREATE INDEX session_turn_opened ON session_turn (opened_at)
index session_turn_run: CREATE INDEX session_turn_run ON session_turn (runtime_id, opened_at, id)
index session_turn_running: CREATE INDEX session_turn_running ON session_turn (runtime_id, opened_at, id) WHERE state = 1
index session_turn_seq: CREATE INDEX session_turn_seq ON session_turn (session_id, seq)
index sqlite_autoindex_session_turn_1: unique
index sqlite_autoindex_session_turn_2: unique
index sqlite_autoindex_session_upload_1: unique
trigger session_turn_usage_delete on session_turn
trigger session_turn_usage_insert on session_turn
trigger session_turn_usage_update on session_turn
trigger session_usage_change_apply on session_usage_change
)";

// Adds nothing to its base; it gives these tests a suite name of their own.
class SessionMigrateTest : public store::testing::StoreTest {};

// Runs all steps on a store without rows. Steps that fill new tables or columns from existing rows
// therefore find nothing to copy, and each of the tables has to stay empty.
TEST_F(SessionMigrateTest, EmptyStoreEndsWithTheFourteenTablesAndNoRows) {
  auto s = OpenStore();
  s->Migrate(kService, Steps());
  EXPECT_EQ(Describe(*s), kFinalSchema);
  // The recorded value is the number of steps applied, as text: the store in
  // StoreWithAnotherBaselineRefused has run one step and holds "1". A step added to the list
  // raises the number expected here.
  EXPECT_EQ(Meta(*s, "schema:session"), "51");
  for (const char* t : {"session_session", "session_runtime", "session_turn", "session_message",
                        "session_request", "session_conversation", "session_folder_trust",
                        "session_command_catalog", "session_upload", "session_op", "session_fact",
                        "session_held_message", "session_approval", "session_attachment_folder"}) {
    EXPECT_EQ(Count(*s, fmt::format("SELECT count(*) FROM {}", t)), 0) << t;
  }
  // The checks the columns carry (the column listing above does not show them).
  const std::pair<const char*, const char*> checks[] = {
      {"session_session", "CHECK (state IN (1, 3, 4))"},
      {"session_session", "CHECK (version >= 1)"},
      {"session_session", "CHECK (origin IN ('live', 'imported'))"},
      {"session_runtime", "CHECK (state IN (1, 2, 3, 4))"},
      {"session_runtime", "CHECK (readiness IN (0, 1, 2, 3))"},
      {"session_runtime",
       "mode TEXT NOT NULL DEFAULT '' CHECK (mode IN ('', 'plan', 'ask', 'edits', 'auto', "
       "'dont_ask', 'bypass'))"},
      {"session_turn", "CHECK (state IN (1, 2, 3, 4))"},
      {"session_turn", "CHECK (usage_state IN (0, 1, 2, 3))"},
      {"session_message", "CHECK (author IN (1, 2, 3))"},
      {"session_request", "CHECK (state IN (1, 2, 3, 4, 5))"},
      {"session_folder_trust", "CHECK (decision IN (1, 2))"},
      {"session_folder_trust", "CHECK (source IN (1, 2, 3))"},
      {"session_approval", "CHECK (told IN (0, 1))"},
  };
  // The check is looked for anywhere in the table's SQL, so an entry does not tie it to a column
  // unless it spells the column out, as the one for mode does. A missing table gives an empty
  // string and fails as well.
  for (const auto& [table, check] : checks) {
    EXPECT_NE(TableSQL(*s, table).find(check), std::string::npos) << table << ": " << check;
  }
  // Migrating again changes nothing.
  s->Migrate(kService, Steps());
  EXPECT_EQ(Describe(*s), kFinalSchema);
}

// Rows of the baseline's columns, which every later step keeps.
void AddSession(store::Store& s, const std::string& id, const std::string& harness, int state,
                int64_t version, int64_t updated_at) {
  // Names only the columns that exist from the first step on, so it works on a store stopped at
  // any step; columns added later take their defaults. created_at is fixed at 10, which lets a
  // test tell it from the updated_at it passes in.
  s.Commit([&](Tx& tx) {
    tx.Exec(
        "INSERT INTO session_session (id, project_id, title, harness, state, version, "
        "created_at, updated_at) VALUES (?, '', 't', ?, ?, ?, 10, ?)",
        id, harness, state, version, updated_at);
  });
}

// The session has to be added first: session_id refers to session_session, and the store enforces
// foreign keys, as the 'rt_none' case below shows. The tests give each run of a session its own
// generation.
void AddRun(store::Store& s, const std::string& id, const std::string& session, int generation) {
  s.Commit([&](Tx& tx) {
    tx.Exec(
        "INSERT INTO session_runtime (id, session_id, generation, state, started_at, "
        "observed_at) VALUES (?, ?, ?, 3, 1, 1)",
        id, session, generation);
  });
}

// Each call is a commit of its own, so what one statement writes is there for the next. A refused
// statement throws, and unless the caller goes through Refusal the test fails at that point.
void Exec(store::Store& s, const std::string& sql) {
  s.Commit([&](Tx& tx) { tx.Exec(sql); });
}

// The primary SQLite result code with which the statement is refused; SQLITE_OK when it runs.
int Refusal(store::Store& s, const std::string& sql) {
  try {
    // A statement that is accepted stays committed. Refusal is therefore not a dry run, and the
    // calls after it see its effect.
    Exec(s, sql);
  } catch (const store::SqliteError& e) {
    // SQLite has separate extended codes for unique, check and foreign key failures; all of them
    // share the primary code SQLITE_CONSTRAINT, which is what the tests compare with. An exception
    // of another type passes through.
    return e.Primary();
  }
  return SQLITE_OK;
}

// The first column of the query's last row, as text. Two cases are kept apart: "<no row>" when
// nothing matched and "NULL" when the value was null. Joining columns with || gives NULL as soon
// as one part is NULL, which is why the queries wrap nullable columns in coalesce.
std::string Get(store::Store& s, const std::string& sql) {
  std::string v = "<no row>";
  s.Read([&](Tx& tx) {
    tx.Query(sql, {}, [&](const Row& r) { v = r.IsNull(0) ? "NULL" : r.Text(0); });
  });
  return v;
}

// Each case is one statement, and they run in order against the same store, so a case can rely on
// the rows accepted before it. Moving or removing one can change the outcome of those that follow.
TEST_F(SessionMigrateTest, FinalSchemaKeepsItsKeysAndChecks) {
  auto s = OpenStore();
  s->Migrate(kService, Steps());
  AddSession(*s, "se_a", "claude", 1, 1, 10);
  AddRun(*s, "rt_a", "se_a", 1);
  AddRun(*s, "rt_b", "se_a", 2);
  // The three templates take a row id and a run id and leave ext_id at 'x1'. A second row for the
  // same run then collides on (runtime_id, ext_id), while the same ext_id under the other run is
  // accepted.
  const char* turn =
      "INSERT INTO session_turn (id, session_id, runtime_id, ext_id, state, opened_at) "
      "VALUES ('{}', 'se_a', '{}', 'x1', 1, 1)";
  const char* message =
      "INSERT INTO session_message (id, session_id, runtime_id, ext_id, author, text, revision, "
      "final, created_at, updated_at, seq) VALUES ('{}', 'se_a', '{}', 'x1', 1, '', 0, 1, 1, 1, "
      "1)";
  const char* request =
      "INSERT INTO session_request (id, session_id, runtime_id, ext_id, kind, text, choices, "
      "state, created_at, seq) VALUES ('{}', 'se_a', '{}', 'x1', 'question', '', '[]', 1, 1, 1)";
  struct Case {
    std::string sql;
    bool ok;
  };
  // The import key 'echo:c1' goes to se_a first, so se_b is refused with it; se_c and se_d both
  // leave it NULL and are accepted, because the unique index covers only non-null keys. se_e fails
  // on state 2 and se_f on version 0. Near the end, rt_a cannot be deleted while tu_1, ms_1 and
  // rq_1 refer to it, but the turn of rt_b can, since no table has a foreign key to session_turn.
  const Case cases[] = {
      {fmt::format(fmt::runtime(turn), "tu_1", "rt_a"), true},
      {fmt::format(fmt::runtime(turn), "tu_2", "rt_a"), false},
      {fmt::format(fmt::runtime(turn), "tu_3", "rt_b"), true},
      {fmt::format(fmt::runtime(message), "ms_1", "rt_a"), true},
      {fmt::format(fmt::runtime(message), "ms_2", "rt_a"), false},
      {fmt::format(fmt::runtime(message), "ms_3", "rt_b"), true},
      {fmt::format(fmt::runtime(request), "rq_1", "rt_a"), true},
      {fmt::format(fmt::runtime(request), "rq_2", "rt_a"), false},
      {fmt::format(fmt::runtime(request), "rq_3", "rt_b"), true},
      {fmt::format(fmt::runtime(message), "ms_4", "rt_none"), false},
      {"UPDATE session_session SET import_key = 'echo:c1' WHERE id = 'se_a'", true},
      {"INSERT INTO session_session (id, project_id, title, harness, state, version, created_at, "
       "updated_at, import_key) VALUES ('se_b', '', '', 'echo', 1, 1, 1, 1, 'echo:c1')",
       false},
      {"INSERT INTO session_session (id, project_id, title, harness, state, version, created_at, "
       "updated_at) VALUES ('se_c', '', '', 'echo', 1, 1, 1, 1)",
       true},
      {"INSERT INTO session_session (id, project_id, title, harness, state, version, created_at, "
       "updated_at) VALUES ('se_d', '', '', 'echo', 1, 1, 1, 1)",
       true},
      {"INSERT INTO session_session (id, project_id, title, harness, state, version, created_at, "
       "updated_at) VALUES ('se_e', '', '', 'echo', 2, 1, 1, 1)",
       false},
      {"INSERT INTO session_session (id, project_id, title, harness, state, version, created_at, "
       "updated_at) VALUES ('se_f', '', '', 'echo', 1, 0, 1, 1)",
       false},
      {"UPDATE session_runtime SET mode = 'plan' WHERE id = 'rt_a'", true},
      {"UPDATE session_runtime SET mode = 'dont_ask' WHERE id = 'rt_a'", true},
      {"UPDATE session_runtime SET mode = 'yolo' WHERE id = 'rt_a'", false},
      {"UPDATE session_request SET state = 5 WHERE id = 'rq_1'", true},
      {"UPDATE session_request SET state = 6 WHERE id = 'rq_1'", false},
      {"DELETE FROM session_runtime WHERE id = 'rt_a'", false},
      {"DELETE FROM session_turn WHERE runtime_id = 'rt_b'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // The comparison is with the exact code, not just with "failed": a typing error in a statement
    // gives SQLITE_ERROR and fails the case instead of passing as a refusal.
    EXPECT_EQ(Refusal(*s, c.sql), c.ok ? SQLITE_OK : SQLITE_CONSTRAINT);
  }
}

// Starts from a store at step 3, where a session's conversation is known only from its
// harness_conversation column, and runs all remaining steps at once. se_a has a conversation and
// must get its row in session_conversation; se_b has none and must not.
TEST_F(SessionMigrateTest, ConversationsAndRequestsCarriedThroughTheRebuilds) {
  auto s = OpenStore();
  s->Migrate(kService, StepsTo(3));
  AddSession(*s, "se_a", "claude", 1, 1, 10);
  AddSession(*s, "se_b", "claude", 1, 1, 10);
  Exec(*s, "UPDATE session_session SET harness_conversation = 'c1' WHERE id = 'se_a'");
  AddRun(*s, "rt_a", "se_a", 1);
  // An answered request with a value in each column that is compared later. No turn 'tu_1' is
  // stored: turn_id is a plain column, not a foreign key.
  Exec(*s,
       "INSERT INTO session_request (id, session_id, runtime_id, ext_id, turn_id, kind, text, "
       "choices, state, answer_choice, created_at, resolved_at, seq) VALUES ('rq_1', 'se_a', "
       "'rt_a', 'x', 'tu_1', 'question', 'Go?', '[\"yes\"]', 2, 'yes', 5, 6, 7)");
  s->Migrate(kService, Steps());
  EXPECT_EQ(Get(*s,
                "SELECT group_concat(conversation || '/' || session_id) FROM "
                "session_conversation"),
            "c1/se_a");
  // All values go into one string, so a column lost or swapped while the table is rebuilt shows
  // up. questions came after this row was written and must be NULL, printed as "none".
  EXPECT_EQ(Get(*s,
                "SELECT id || ' ' || kind || ' ' || text || ' ' || choices || ' ' || state || "
                "' ' || answer_choice || ' ' || resolved_at || ' ' || seq || ' ' || "
                "coalesce(questions, 'none') FROM session_request"),
            "rq_1 question Go? [\"yes\"] 2 yes 6 7 none");
}

// Looks at step 18 alone, by stopping at 17 and then at 18. se_t was trashed at a known time, se_u
// has state 4 but no trashed_at, and se_k is not trashed and has to come through untouched.
TEST_F(SessionMigrateTest, TrashedSessionsBecomeArchived) {
  auto s = OpenStore();
  s->Migrate(kService, StepsTo(17));
  AddSession(*s, "se_t", "claude", 4, 2, 500);
  Exec(*s, "UPDATE session_session SET trashed_at = 1000, purge_after = 9000 WHERE id = 'se_t'");
  AddSession(*s, "se_u", "claude", 4, 1, 500);
  AddSession(*s, "se_k", "claude", 1, 1, 500);
  AddRun(*s, "rt_t", "se_t", 1);
  Exec(*s, "UPDATE session_runtime SET stop_intent = 'trash'");
  // Rounded down to a whole second because the step writes whole seconds. If the clock reads 12345
  // ms, the step can store 12000, which is less than the unrounded reading and would fail the
  // lower bound below.
  const int64_t before = base::UnixMilli(base::Now()) / 1000 * 1000;
  s->Migrate(kService, StepsTo(18));
  const int64_t after = base::UnixMilli(base::Now());
  // For se_t the state goes from 4 to 3, trashed_at 1000 becomes archived_at, the version rises
  // from 2 to 3, and both trash columns are cleared.
  EXPECT_EQ(Get(*s,
                "SELECT state || ' ' || archived_at || ' ' || version || ' ' || "
                "coalesce(trashed_at, 'NULL') || ' ' || coalesce(purge_after, 'NULL') "
                "FROM session_session WHERE id = 'se_t'"),
            "3 1000 3 NULL NULL");
  // Without a trashed_at to copy, se_u is archived at the time of the migration. The exact value
  // can't be known, so both columns are held between the readings taken before and after Migrate.
  for (const char* col : {"updated_at", "archived_at"}) {
    SCOPED_TRACE(col);
    const int64_t v = std::stoll(Get(*s, fmt::format("SELECT {} FROM session_session WHERE "
                                                     "id = 'se_u'",
                                                     col)));
    EXPECT_EQ(v % 1000, 0);
    EXPECT_GE(v, before);
    EXPECT_LE(v, after);
  }
  EXPECT_EQ(Get(*s, "SELECT state || ' ' || version FROM session_session WHERE id = 'se_u'"),
            "3 2");
  EXPECT_EQ(Get(*s,
                "SELECT state || ' ' || version || ' ' || updated_at FROM session_session "
                "WHERE id = 'se_k'"),
            "1 1 500");
  // The run's recorded intent follows the rename: 'trash' would name something a session can no
  // longer become.
  EXPECT_EQ(Get(*s, "SELECT stop_intent FROM session_runtime"), "archive");
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM sqlite_master WHERE name = 'session_session_purge'"),
            0);
}

// Step 20 archives the sessions of the "shell" harness. One that is archived already keeps its
// time 700, its version 4 and its updated_at, and only gains the reason; the live one is archived
// and its version rises; the codex session is left as it was.
TEST_F(SessionMigrateTest, RetiredHarnessSessionsArchived) {
  auto s = OpenStore();
  s->Migrate(kService, StepsTo(19));
  AddSession(*s, "se_old", "shell", 3, 4, 600);
  Exec(*s, "UPDATE session_session SET archived_at = 700 WHERE id = 'se_old'");
  AddSession(*s, "se_live", "shell", 1, 2, 600);
  AddSession(*s, "se_other", "codex", 1, 2, 600);
  s->Migrate(kService, StepsTo(20));
  // The query ends at "id = "; each use below appends the quoted id.
  const char* row =
      "SELECT state || ' ' || version || ' ' || coalesce(archived_at, 'NULL') || ' ' || "
      "updated_at || ' ' || coalesce(archived_reason, 'NULL') FROM session_session WHERE id = ";
  EXPECT_EQ(Get(*s, std::string(row) + "'se_old'"), "3 4 700 600 harness_retired");
  EXPECT_EQ(Get(*s, std::string(row) + "'se_other'"), "1 2 NULL 600 NULL");
  // The live session gets the time of the migration, so the test asks only whether it is later
  // than 600. The parentheses matter: || binds tighter than >, and without them the whole joined
  // string would be compared with 600.
  EXPECT_EQ(Get(*s,
                "SELECT state || ' ' || version || ' ' || archived_reason || ' ' || "
                "(archived_at > 600) FROM session_session WHERE id = 'se_live'"),
            "3 3 harness_retired 1");
}

// A step after the 22nd deletes the 'reqseq' rows of session_upload and must leave the other kinds
// alone, even for the same id.
TEST_F(SessionMigrateTest, RequestAcknowledgementsForgottenOnce) {
  auto s = OpenStore();
  s->Migrate(kService, StepsTo(22));
  Exec(*s,
       "INSERT INTO session_upload (kind, id, hash) VALUES ('reqseq', 'se_a', '9'), "
       "('msgseq', 'se_a', '8'), ('session', 'se_a', 'h')");
  s->Migrate(kService, Steps());
  EXPECT_EQ(Get(*s,
                "SELECT group_concat(kind, ',') FROM (SELECT kind FROM session_upload "
                "ORDER BY kind)"),
            "msgseq,session");
  // Later rows of that kind stay: the step ran once.
  Exec(*s, "INSERT INTO session_upload (kind, id, hash) VALUES ('reqseq', 'se_a', '3')");
  // The store has already recorded all steps, so this call has nothing to run. If the deleting
  // step ran again, the row just added would be gone and the count would be 0.
  s->Migrate(kService, Steps());
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM session_upload WHERE kind = 'reqseq'"), 1);
}

// Stops on both sides of step 24, which lets mode take more values. The modes already stored,
// 'bypass' and the empty default, have to survive it.
TEST_F(SessionMigrateTest, RunModesKeptWhenTheCheckWidens) {
  auto s = OpenStore();
  s->Migrate(kService, StepsTo(23));
  AddSession(*s, "se_a", "claude", 1, 1, 10);
  AddRun(*s, "rt_a", "se_a", 1);
  AddRun(*s, "rt_b", "se_a", 2);
  Exec(*s, "UPDATE session_runtime SET mode = 'bypass' WHERE id = 'rt_a'");
  // Shows that 'plan' is still refused at step 23. Without this, the update that succeeds after
  // step 24 would not prove that the step changed anything.
  EXPECT_EQ(Refusal(*s, "UPDATE session_runtime SET mode = 'plan' WHERE id = 'rt_b'"),
            SQLITE_CONSTRAINT);
  // A row that refers to rt_a. The count at the end shows that the step did not take the messages
  // of a run with it.
  Exec(*s,
       "INSERT INTO session_message (id, session_id, runtime_id, ext_id, author, text, revision, "
       "final, created_at, updated_at, seq) VALUES ('ms_1', 'se_a', 'rt_a', 'x', 1, '', 0, 1, 1, "
       "1, 1)");
  s->Migrate(kService, StepsTo(24));
  EXPECT_EQ(Get(*s, "SELECT group_concat(id || '=' || mode) FROM session_runtime"),
            "rt_a=bypass,rt_b=");
  Exec(*s, "UPDATE session_runtime SET mode = 'plan' WHERE id = 'rt_b'");
  EXPECT_EQ(Get(*s, "SELECT mode FROM session_runtime WHERE id = 'rt_b'"), "plan");
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM session_message"), 1);
}

// Follows two steps in turn: step 41 fills active_at and step 42 fills opened_at. active_at is not
// a column of the final schema, so it has to be read between the two.
TEST_F(SessionMigrateTest, OpenedAtFromTheLatestMessageTypedHere) {
  auto s = OpenStore();
  s->Migrate(kService, StepsTo(40));
  AddSession(*s, "se_a", "claude", 1, 1, 10);
  AddSession(*s, "se_b", "claude", 1, 1, 10);
  AddSession(*s, "se_c", "claude", 1, 1, 10);
  AddRun(*s, "rt_a", "se_a", 1);
  AddRun(*s, "rt_b", "se_b", 1);
  // A null "from" is stored as a NULL from_session, meaning that no other session sent the
  // message.
  struct Msg {
    const char* id;
    const char* session;
    const char* run;
    int author;
    const char* from;
    int seq;
    int created;
  };
  const Msg msgs[] = {
      {"ms_1", "se_a", "rt_a", 1, nullptr, 1, 100},  // typed here: the open
      {"ms_2", "se_a", "rt_a", 1, nullptr, 2, 50},   // a later seq wins over a later time
      {"ms_3", "se_a", "rt_a", 2, nullptr, 3, 300},  // the agent's own
      {"ms_4", "se_a", "rt_a", 1, "se_x", 4, 400},   // sent by another session's agent
      {"ms_5", "se_b", "rt_b", 2, nullptr, 1, 500}, {"ms_6", "se_b", "rt_b", 1, "se_x", 2, 600},
  };
  for (const auto& m : msgs) {
    s->Commit([&](Tx& tx) {
      // The message id serves as ext_id too, which keeps the pair of run and ext_id unique, and
      // one time fills both created_at and updated_at.
      tx.Exec(
          "INSERT INTO session_message (id, session_id, runtime_id, ext_id, author, text, "
          "revision, final, created_at, updated_at, seq, from_session) VALUES (?, ?, ?, ?, ?, '', "
          "0, 1, ?, ?, ?, ?)",
          m.id, m.session, m.run, m.id, m.author, m.created, m.created, m.seq,
          m.from ? store::Arg(m.from) : store::Arg(nullptr));
    });
  }
  s->Migrate(kService, StepsTo(41));
  // Messages from another session count for active_at: 400 is ms_4 and 600 is ms_6. se_c has no
  // messages and stays NULL.
  EXPECT_EQ(Get(*s,
                "SELECT group_concat(id || '=' || coalesce(active_at, 'NULL')) FROM "
                "(SELECT * FROM session_session ORDER BY id)"),
            "se_a=400,se_b=600,se_c=NULL");
  s->Migrate(kService, StepsTo(42));
  // Now only messages with author 1 and no from_session count. In se_a those are ms_1 and ms_2;
  // ms_2 has the higher seq, so the result is 50 although ms_1 has the later time 100. se_b has
  // messages, but neither qualifies, so it stays NULL.
  EXPECT_EQ(Get(*s,
                "SELECT group_concat(id || '=' || coalesce(opened_at, 'NULL')) FROM "
                "(SELECT * FROM session_session ORDER BY id)"),
            "se_a=50,se_b=NULL,se_c=NULL");
}

// Both conditions have to hold for the change: harness "claude" and mode 'auto'. se_b fails the
// first and se_c the second, so they keep mode and version 3, while se_a becomes 'ask' and its
// version goes to 4.
TEST_F(SessionMigrateTest, ClaudeAutoModeBecomesAsk) {
  auto s = OpenStore();
  s->Migrate(kService, StepsTo(46));
  AddSession(*s, "se_a", "claude", 1, 3, 10);
  AddSession(*s, "se_b", "codex", 1, 3, 10);
  AddSession(*s, "se_c", "claude", 1, 3, 10);
  Exec(*s, "UPDATE session_session SET mode_choice = 'auto' WHERE id IN ('se_a', 'se_b')");
  Exec(*s, "UPDATE session_session SET mode_choice = 'plan' WHERE id = 'se_c'");
  s->Migrate(kService, Steps());
  EXPECT_EQ(Get(*s,
                "SELECT group_concat(id || '=' || mode_choice || '/' || version) FROM "
                "(SELECT * FROM session_session ORDER BY id)"),
            "se_a=ask/4,se_b=auto/3,se_c=plan/3");
}

// The sessions stored by step 47 each get a row in session_attachment_folder from a later step.
// The two differ in harness and state, so neither may decide who gets one.
TEST_F(SessionMigrateTest, SessionsAlreadyStoredOwnTheirAttachmentFolders) {
  auto s = OpenStore();
  s->Migrate(kService, StepsTo(47));
  AddSession(*s, "se_a", "claude", 1, 3, 10);
  AddSession(*s, "se_b", "codex", 3, 3, 10);
  s->Migrate(kService, Steps());
  EXPECT_EQ(Get(*s,
                "SELECT group_concat(session_id) FROM (SELECT session_id FROM "
                "session_attachment_folder ORDER BY session_id)"),
            "se_a,se_b");
}

// The last step adds the usage totals to session_session and has to count the turns stored before
// it. se_c has no turns at all, and its totals must come out as 0, not NULL.
TEST_F(SessionMigrateTest, UsageTotalsCountedFromTheTurnsAlreadyStored) {
  auto s = OpenStore();
  s->Migrate(kService, StepsTo(50));
  for (const char* id : {"se_a", "se_b", "se_c", "se_d"}) {
    AddSession(*s, id, "claude", 1, 1, 10);
    AddRun(*s, std::string("rt_") + id, id, 1);
  }
  struct Turn {
    const char* session;
    int state;
    int usage_state;
    // Pasted into the INSERT as it stands, so one string can hold either numbers or NULLs.
    const char* counts;  // the five counts, or NULLs
  };
  // The order matters: a row's place gives the turn its id, and the running turn is 'tu_4', which
  // the end of the test updates by name. For se_a the first three turns count. The third, with
  // usage_state 0, adds to usage_unknown and the second, with usage_state 2, to usage_partial; the
  // input is 1 + 10 = 11.
  const Turn turns[] = {
      {"se_a", 2, 1, "1, 2, 3, 4, 5"},
      {"se_a", 3, 2, "10, 20, 30, 40, 50"},
      {"se_a", 4, 0, "NULL, NULL, NULL, NULL, NULL"},
      {"se_a", 1, 1, "100, 100, 100, 100, 100"},       // running: not counted yet
      {"se_a", 2, 3, "NULL, NULL, NULL, NULL, NULL"},  // a fork's copy: the parent's
      {"se_b", 1, 0, "NULL, NULL, NULL, NULL, NULL"},
      {"se_d", 2, 3, "NULL, NULL, NULL, NULL, NULL"},
  };
  int n = 0;
  for (const Turn& t : turns) {
    ++n;
    // The running number is id suffix, ext_id and opened_at at once. The session id is also the
    // end of the run's id, as in 'rt_se_a', matching the runs added above.
    Exec(*s, fmt::format("INSERT INTO session_turn (id, session_id, runtime_id, ext_id, state, "
                         "opened_at, usage_state, usage_input, usage_cache_read, "
                         "usage_cache_write, usage_output, usage_reasoning) VALUES ('tu_{0}', "
                         "'{1}', 'rt_{1}', 'x{0}', {2}, {0}, {3}, {4})",
                         n, t.session, t.state, t.usage_state, t.counts));
  }
  s->Migrate(kService, Steps());
  // Eight numbers per session: turns, unknown, partial, then the five token counts in the order of
  // the counts field. The query is kept in a variable because it runs before and after the running
  // turn ends.
  const char* totals =
      "SELECT group_concat(id || '=' || usage_turns || ' ' || usage_unknown || ' ' || "
      "usage_partial || ' ' || usage_input || ' ' || usage_cache_read || ' ' || "
      "usage_cache_write || ' ' || usage_output || ' ' || usage_reasoning, ', ') FROM (SELECT * "
      "FROM session_session ORDER BY id)";
  EXPECT_EQ(Get(*s, totals),
            "se_a=3 1 1 11 22 33 44 55, se_b=0 0 0 0 0 0 0 0, se_c=0 0 0 0 0 0 0 0, "
            "se_d=0 0 0 0 0 0 0 0");
  // From here on the store keeps them: the running turn ends with what it used.
  Exec(*s, "UPDATE session_turn SET state = 2 WHERE id = 'tu_4'");
  // The test changes only the turn; the triggers on session_turn carry it into the session's
  // totals. se_a goes from 3 to 4 turns and each count grows by 100, so the input is 11 + 100 =
  // 111. Unknown and partial stay at 1, as this turn has usage_state 1.
  EXPECT_EQ(Get(*s, totals),
            "se_a=4 1 1 111 122 133 144 155, se_b=0 0 0 0 0 0 0 0, se_c=0 0 0 0 0 0 0 0, "
            "se_d=0 0 0 0 0 0 0 0");
}

// A store remembers which steps it ran, not just how many. One whose first step differs from the
// list's is refused before any further step runs, so the recorded count stays at 1.
TEST_F(SessionMigrateTest, StoreWithAnotherBaselineRefused) {
  auto s = OpenStore();
  std::vector<std::string> other = StepsTo(1);
  // A trailing newline means nothing to SQL, so the altered step runs normally and builds the same
  // tables. The refusal can come only from comparing the step itself. StepsTo returns its own
  // vector, so the list from Steps() is not touched.
  other[0] += "\n";
  s->Migrate(kService, other);
  auto caught = Failure([&] { s->Migrate(kService, Steps()); });
  EXPECT_TRUE(base::Is(caught, store::ErrStepDiffers)) << caught.text();
  EXPECT_EQ(Meta(*s, "schema:session"), "1");
}

TEST_F(SessionMigrateTest, RepositoryLookupIndexHoldsOnlyFoldersNotLookedUp) {
  auto s = OpenStore();
  s->Migrate(kService, Steps());
  // One row for each way the index's condition can turn out. An empty workdir is left out, and so
  // is a repo_of equal to workdir. se_new has a NULL repo_of and is in, because IS NOT treats NULL
  // as a value, where <> would give NULL and drop the row. se_moved is in since '/w' is not '/v'.
  const std::pair<const char*, const char*> rows[] = {
      {"se_none", "workdir = ''"},
      {"se_new", "workdir = '/w'"},
      {"se_done", "workdir = '/w', repo_of = '/w'"},
      {"se_moved", "workdir = '/v', repo_of = '/w'"},
  };
  for (const auto& [id, set] : rows) {
    AddSession(*s, id, "claude", 1, 1, 10);
    Exec(*s, fmt::format("UPDATE session_session SET {} WHERE id = '{}'", set, id));
  }
  // INDEXED BY fails unless the index's condition covers the lookup's: the lookup can read it.
  EXPECT_EQ(Get(*s,
                "SELECT group_concat(id) FROM (SELECT id FROM session_session INDEXED BY "
                "session_session_repo_unlooked WHERE workdir <> '' AND repo_of IS NOT "
                "workdir ORDER BY id)"),
            "se_moved,se_new");
}

}  // namespace
}  // namespace quav::dbschema::session
