/*
 * Exercises schema migration against real stores: which steps run, what is recorded in meta, and
 * what is refused. Most tests open a store, migrate a session service, then check the recorded
 * count, the checksums and the row counts that reveal how often a step ran. Failure cases compare
 * the whole error text and also check that the refused step left nothing behind. The tests that
 * reopen a store first close it by ending a scope, since the new open must find the state on disk.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/dbschema/store/steps.h"
#include "app/internal/store/testutil.h"
#include "base/quote.h"
#include "server/pkg/schemastep/schemastep.h"

namespace quav::store {
namespace {

using testing::StoreTest;

// Steps 2 and 3 each insert one row into session_a, so its row count tells which steps ran: 1
// after step 2, 2 after step 3. A step run twice would show as an extra row.
const std::vector<std::string> kSteps = {
    "-- first\nCREATE TABLE session_a (v);\n",
    "CREATE TABLE session_b (v);\nINSERT INTO session_a VALUES (1);\n",
    "INSERT INTO session_a VALUES (2);\n",
};

TEST_F(StoreTest, OpenRunsTheStoresOwnSteps) {
  auto s = OpenStore();
  const auto& steps = dbschema::store::Steps();
  // The count must equal the number of steps, and each checksum is stored under the step's number
  // counted from 1.
  EXPECT_EQ(Meta(*s, "schema:store"), std::to_string(steps.size()));
  for (size_t n = 1; n <= steps.size(); ++n) {
    EXPECT_EQ(Meta(*s, fmt::format("schema-sum:store:{}", n)), schemastep::Sum(steps[n - 1]));
  }
  for (const char* table : {"meta", "receipt", "blob", "blob_chunk", "blob_part"}) {
    EXPECT_EQ(Count(*s, fmt::format("SELECT count(*) FROM sqlite_master WHERE name = '{}'", table)),
              1)
        << table;
  }
}

TEST_F(StoreTest, MigrateRunsEachStepOnceAndRecordsIt) {
  auto s = OpenStore();
  s->Migrate("session", {});
  EXPECT_EQ(Meta(*s, "schema:session"), "<none>") << "no steps, nothing to do";

  s->Migrate("session", kSteps);
  EXPECT_EQ(Meta(*s, "schema:session"), "3");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(Meta(*s, fmt::format("schema-sum:session:{}", n)), schemastep::Sum(kSteps[n - 1]));
  }
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM session_a"), 2);
  // The recorded count of 3 equals the number of steps, so MigrateStep returns before running a
  // script. A repeat of step 2 would fail on its CREATE TABLE.
  s->Migrate("session", kSteps);
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM session_a"), 2) << "migrating again runs nothing";

  // A later program with one more step runs only that one; CR LF endings change no checksum.
  std::vector<std::string> crlf;
  // Rewrites each line end as CR LF, which leaves the SQL the same but changes the bytes. The
  // migration below passes only if the checksums recorded from the LF texts still match.
  for (const auto& step : kSteps) {
    std::string t;
    for (char c : step) c == '\n' ? t += "\r\n" : t += c;
    crlf.push_back(t);
  }
  crlf.push_back("INSERT INTO session_a VALUES (4);");
  s->Migrate("session", crlf);
  EXPECT_EQ(Meta(*s, "schema:session"), "4");
  // Two rows from the first run and one from the new fourth step.
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM session_a"), 3);
}

TEST_F(StoreTest, MigrateRefusals) {
  auto s = OpenStore();
  s->Migrate("session", {kSteps[0], kSteps[1]});
  // Writes a meta value directly, past the migration code, to fake states that Migrate itself
  // would not produce here.
  auto set = [&](const std::string& key, const std::string& value) {
    s->Commit([&](Tx& tx) {
      tx.Exec(
          "INSERT INTO meta(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
          "excluded.value",
          key, value);
    });
  };
  // Differs from step 2 only by a leading comment line, so a change that does nothing in SQL still
  // counts as an edit.
  const std::string edited =
      "-- edited\nCREATE TABLE session_b (v);\nINSERT INTO session_a VALUES (1);\n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> steps;
    const base::Sentinel* kind;
    std::string text;
  };
  // The cases share one store and run in order, each setting the count it needs. The edited case
  // puts it back to 2 after the negative one, or it would fail on the count before the checksums
  // are compared.
  const Case cases[] = {
      {"ahead",
       [&] { set("schema:session", "3"); },
       {kSteps[0], kSteps[1]},
       &ErrNewer,
       "store: database was written by a newer binary: service session at step 3, this binary "
       "knows 2"},
      {"negative", [&] { set("schema:session", "-1"); }, kSteps, &ErrStepDiffers,
       "store: a schema step this database ran differs from this binary's: service session has "
       "invalid step -1"},
      {"edited",
       [&] { set("schema:session", "2"); },
       {kSteps[0], edited, kSteps[2]},
       &schemastep::ErrStepEdited,
       "store: a schema step this database ran differs from this binary's: service session: an "
       "applied schema step differs from this binary's: step 2 ran as " +
           schemastep::Sum(kSteps[1]).substr(0, 12) + "\u2026, this binary's step 2 is " +
           schemastep::Sum(edited).substr(0, 12) +
           "\u2026 (released steps are never edited: a change is a new step)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto e = Failure([&] { s->Migrate("session", c.steps); });
    EXPECT_TRUE(base::Is(e, *c.kind));
    EXPECT_EQ(e.text(), c.text);
    // The one row comes from step 2 in the setup. Had step 3 run in a refused migration, there
    // would be two.
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM session_a"), 1) << "nothing ran";
  }
  set("schema:session", "x");
  EXPECT_EQ(Failure([&] { s->Migrate("session", kSteps); }).text(),
            "store: parsing \"x\": invalid syntax");
}

// A store whose steps ran before checksums were kept has a count but no sums. Migrate must fill
// these in from the given steps without running them again.
TEST_F(StoreTest, StepsRunBeforeChecksumsTakeThisProgramsChecksums) {
  auto s = OpenStore();
  // Builds by hand what steps 1 and 2 leave behind, except for the row step 2 inserts. The single
  // row counted later can therefore only come from step 3.
  s->Commit([](Tx& tx) {
    tx.Exec("CREATE TABLE session_a (v)");
    tx.Exec("CREATE TABLE session_b (v)");
    tx.Exec("INSERT INTO meta(key, value) VALUES ('schema:session', '2')");
  });
  s->Migrate("session", kSteps);
  EXPECT_EQ(Meta(*s, "schema:session"), "3");
  EXPECT_EQ(Meta(*s, "schema-sum:session:1"), schemastep::Sum(kSteps[0]));
  EXPECT_EQ(Meta(*s, "schema-sum:session:2"), schemastep::Sum(kSteps[1]));
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM session_a"), 1) << "only step 3 ran";
  // From then on they are held to them.
  auto e = Failure([&] { s->Migrate("session", {kSteps[0], "SELECT 2;", kSteps[2]}); });
  EXPECT_TRUE(base::Is(e, ErrStepDiffers));
}

TEST_F(StoreTest, StepOutsideItsNamespaceIsRefusedAndLeavesNoTrace) {
  auto s = OpenStore();
  s->Commit([](Tx& tx) { tx.Exec("CREATE TABLE other_kept (v)"); });
  struct Case {
    const char* step;
    const char* name;
  };
  // The cases cover an allowed object created beside a foreign one, a name that lacks only the
  // underscore of the prefix, a dropped table, and an index whose own name is outside the
  // namespace.
  const Case cases[] = {
      {"CREATE TABLE session_ok (v); CREATE TABLE other_x (v);", "other_x"},
      {"CREATE TABLE sessionx (v);", "sessionx"},
      {"DROP TABLE other_kept;", "other_kept"},
      {"CREATE INDEX idx_session ON other_kept(v);", "idx_session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Step 1 runs in the first case alone and stays committed. Later cases start from count 1 and
    // go straight to their own step 2.
    auto e = Failure([&] { s->Migrate("session", {kSteps[0], c.step}); });
    EXPECT_TRUE(base::Is(e, ErrOutsideNamespace));
    EXPECT_EQ(e.text(), fmt::format("store: migration touched a table outside its namespace: "
                                    "session migration 2 changed \"{}\"",
                                    c.name));
    EXPECT_EQ(Meta(*s, "schema:session"), "1") << "step 1 stays, step 2 is not recorded";
    EXPECT_EQ(Meta(*s, "schema-sum:session:2"), "<none>");
    // session_ok is among the names although its prefix is allowed: the refusal of other_x must
    // undo the whole script.
    EXPECT_EQ(Count(*s,
                    "SELECT count(*) FROM sqlite_master WHERE name IN ('other_x', "
                    "'session_ok', 'sessionx', 'idx_session')"),
              0);
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM sqlite_master WHERE name = 'other_kept'"), 1);
  }
}

TEST_F(StoreTest, FailingStepKeepsEarlierSteps) {
  auto s = OpenStore();
  auto e = Failure([&] {
    // The INSERT succeeds before the SELECT fails, so the row count of 0 below shows that the step
    // was rolled back and not merely stopped.
    s->Migrate("session", {kSteps[0], "INSERT INTO session_a VALUES (9); SELECT * FROM nope;"});
  });
  EXPECT_EQ(e.text(), "store: session migration 2: no such table: nope");
  // The SQLite error must stay reachable through the wrapping error that names the service and the
  // step.
  EXPECT_NE(base::As<SqliteError>(e), nullptr);
  EXPECT_EQ(Meta(*s, "schema:session"), "1");
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM session_a"), 0) << "the failing step left no row";
}

TEST_F(StoreTest, InvalidServiceNames) {
  auto s = OpenStore();
  // Covers the reserved name, an upper-case letter, one character over the limit of 32, the empty
  // name, a leading digit, an underscore and a quote. An underscore would blur namespaces: the
  // prefix a_b_ also begins with a_.
  for (const std::string& name : std::vector<std::string>{"store", "Session", std::string(33, 'a'),
                                                          "", "9lives", "a_b", "se\"x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Failure([&] { s->Migrate(name, kSteps); }).text(),
              "store: invalid service name " + base::Quote(name));
  }
  s->Migrate(std::string(32, 'a'), {});  // 32 characters pass
  EXPECT_TRUE(ValidServiceName("a9"));
}

// Winds a current store back to count 2 and plants leftovers, so that reopening it runs the
// store's steps 3 and 4 on them.
TEST_F(StoreTest, StoresOwnStepsDropTheRetiredNamespaces) {
  {
    auto s = OpenStore();
    // A store left at step 2 by an older program, holding what the plugin and account modules
    // left behind.
    s->Commit([](Tx& tx) {
      tx.Exec("CREATE TABLE plugin_installed (v)");
      tx.Exec("CREATE TABLE account_record (v)");
      tx.Exec("CREATE TABLE account_fact (v)");
      tx.Exec("CREATE TABLE session_kept (v)");
      for (const char* key : {"schema:plugin", "schema-sum:plugin:1", "schema:account",
                              "schema-sum:account:3", "schema:session"}) {
        tx.Exec("INSERT INTO meta(key, value) VALUES (?, '1')", key);
      }
      for (const char* svc : {"plugin", "account", "session"}) {
        tx.Exec("INSERT INTO receipt VALUES (?, 'c', 'x', X'', 0, 9)", svc);
      }
      tx.Exec("UPDATE meta SET value = '2' WHERE key = 'schema:store'");
      // Without these two checksums and with the count at 2, the store looks as if steps 3 and 4
      // had never run.
      tx.Exec("DELETE FROM meta WHERE key IN ('schema-sum:store:3', 'schema-sum:store:4')");
    });
  }
  auto s = OpenStore();
  EXPECT_EQ(Meta(*s, "schema:store"), "4");
  EXPECT_EQ(Count(*s,
                  "SELECT count(*) FROM sqlite_master WHERE name LIKE 'plugin%' OR name "
                  "LIKE 'account%'"),
            0);
  EXPECT_EQ(Count(*s,
                  "SELECT count(*) FROM meta WHERE key LIKE '%plugin%' OR key LIKE "
                  "'%account%'"),
            0);
  // Three receipts were planted, one per service; only the one for session may remain.
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM receipt"), 1);
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM sqlite_master WHERE name = 'session_kept'"), 1);
  EXPECT_EQ(Meta(*s, "schema:session"), "1");
}

TEST_F(StoreTest, StoreAheadOfThisProgramIsRefusedAtOpen) {
  {
    auto s = OpenStore();
    // One step ahead of the 4 this program knows.
    s->Commit([](Tx& tx) { tx.Exec("UPDATE meta SET value = '5' WHERE key = 'schema:store'"); });
  }
  // The second round would fail with a different error if the first refused open had kept the
  // writer's lock.
  for (int i = 0; i < 2; ++i) {
    auto e = Failure([&] { OpenStore(); });
    EXPECT_TRUE(base::Is(e, ErrNewer)) << e.text();
    EXPECT_EQ(e.text(),
              "store: database was written by a newer binary: service store at step 5, "
              "this binary knows 4")
        << "the refused open released the lock";
  }
  EXPECT_FALSE(WriterActive(dir_));
}

}  // namespace
}  // namespace quav::store
