/*
 * Exercises the agent tables' reads and writes against a freshly opened SQLite store. The fixture
 * migrates the agent schema, then sends its writes through Commit and its reads through Read, so
 * an assertion sees what an earlier transaction left committed. Whole records are compared where
 * that is possible, and raw SQL is used where a record cannot show the stored form. One test makes
 * its own tables without a foreign key, which tells the deletes the code does itself from those a
 * cascade would do.
 */
#include "app/module/agent/dal/dal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "app/dbschema/agent/steps.h"
#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "base/error.h"
#include "base/error_testing.h"

namespace quav::agent::dal {
namespace {

using model::Agent;
using model::ScopeEntry;
using store::Row;
using store::Tx;

// The three kinds of scope entry.
ScopeEntry Org(const std::string& org) { return {org, "", ""}; }
ScopeEntry Project(const std::string& project) { return {"", project, ""}; }
// Both ids are set, so a subject sorts directly after the bare entry of its own project.
ScopeEntry Subject(const std::string& project, const std::string& subject) {
  return {"", project, subject};
}

class AgentDalTest : public store::testing::StoreTest {
 protected:
  // Migrates the same steps as the module's New, so the tests meet the constraints of the module's
  // own tables.
  void SetUp() override {
    StoreTest::SetUp();
    st_ = OpenStore();
    st_->Migrate(dbschema::agent::kService, dbschema::agent::Steps());
  }

  // One committed transaction per call; what fn throws comes out to the caller, which
  // SqliteRefusal relies on.
  void Write(const std::function<void(Tx&)>& fn) { st_->Commit(fn); }
  template <class Fn>
  auto Read(Fn fn) {
    // The result is made empty first and assigned inside the transaction, so fn must return a
    // default-constructible value, not a reference.
    decltype(fn(std::declval<Tx&>())) out{};
    st_->Read([&](Tx& tx) { out = fn(tx); });
    return out;
  }
  std::optional<Agent> GetAgent(const std::string& name) {
    return Read([&](Tx& tx) { return Get(tx, name); });
  }
  void PutAgent(const Agent& a) {
    Write([&](Tx& tx) { Put(tx, a); });
  }
  // Reads a column as text without the dal's decoding, to show what is really stored. The column
  // is spliced into the SQL, so it may be an expression such as typeof(skill_ids), while the name
  // is bound. The "<no row>" start value keeps a missing row apart from an empty column.
  std::string Column(const std::string& name, const std::string& column) {
    return Read([&](Tx& tx) {
      std::string v = "<no row>";
      tx.Query("SELECT " + column + " FROM agent_hosted WHERE name = ?", {name},
               [&](const Row& r) { v = r.Text(0); });
      return v;
    });
  }
  // The primary SQLite result code fn fails with; SQLITE_OK when it runs, -1 for another failure.
  static int SqliteRefusal(const std::function<void()>& fn) {
    std::exception_ptr e = base::Thrown(fn);
    if (!e) return SQLITE_OK;
    // Primary drops the extended part of the code: a failed CHECK, 275, compares as
    // SQLITE_CONSTRAINT, 19. No SQLite code is -1, so an unrelated error cannot pass for a refusal
    // by the table.
    const auto* sqlite = base::As<store::SqliteError>(e);
    return sqlite != nullptr ? sqlite->Primary() : -1;
  }

  // An agent the tables accept. Its scope and its skills are both listed out of sorted order, so a
  // read that sorts can be told from one that keeps the order given.
  static Agent Sample(const std::string& name) {
    Agent a;
    a.Name = name;
    a.Description = "reviews changes";
    a.Harness = "claude";
    a.Instructions = "be brief";
    a.Effort = "high";
    a.Model = "opus";
    a.Problem = "";
    a.Paused = false;
    a.Created = 100;
    a.Updated = 100;
    a.Workdir = "/work/" + name;
    a.Mode = "ask";
    a.Profile = "work";
    a.FolderTrust = "trust";
    a.Scope = {Org("org_1"), Project("prj_1"), Subject("prj_1", "sub_1")};
    a.SkillIDs = {"sk_00000000000000000000000000000002", "sk_00000000000000000000000000000001"};
    return a;
  }

  std::unique_ptr<store::Store> st_;
};

TEST_F(AgentDalTest, PutRewritesAllButTheFirstCreatedTimeAndReplacesTheScope) {
  Agent a = Sample("rev");
  PutAgent(a);
  // The scope reads back in (org, project, subject) order; the skills in stored order.
  Agent want = a;
  // An absent organisation is the empty string and sorts before "org_1", so the project entries
  // lead, the bare project ahead of its subject.
  want.Scope = {Project("prj_1"), Subject("prj_1", "sub_1"), Org("org_1")};
  EXPECT_EQ(GetAgent("rev"), want);

  // Every field but the name differs from the first put, so a column left out of the rewrite would
  // keep its old value and fail the comparison.
  Agent b;
  b.Name = "rev";
  b.Description = "d2";
  b.Harness = "codex";
  b.Instructions = "i2";
  b.Effort = "low";
  b.Model = "m2";
  b.Problem = "refused";
  b.Paused = true;
  b.Created = 999;
  b.Updated = 200;
  b.Workdir = "/elsewhere";
  b.Mode = "dont_ask";
  b.Profile = "";
  b.FolderTrust = "distrust";
  b.Scope = {Project("prj_9")};
  b.SkillIDs = {"sk_00000000000000000000000000000003"};
  PutAgent(b);
  want = b;
  // The 999 passed in is dropped in favour of the first put's 100, while Updated does move to 200.
  want.Created = 100;
  EXPECT_EQ(GetAgent("rev"), want);
  EXPECT_EQ(Column("rev", "paused"), "1");

  // An empty scope leaves no scope rows.
  b.Scope.clear();
  PutAgent(b);
  EXPECT_EQ(GetAgent("rev")->Scope, std::vector<ScopeEntry>{});
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM agent_scope"), 0);
  EXPECT_EQ(Column("rev", "paused"), "1");
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM agent_hosted"), 1);
}

TEST_F(AgentDalTest, PutStoresNoSkillsAsAnEmptyArray) {
  // The record has no absent list apart from an empty one: both are written "[]", never null.
  Agent a = Sample("none");
  a.SkillIDs.clear();
  PutAgent(a);
  EXPECT_EQ(Column("none", "skill_ids"), "[]");
  // SQLite itself evaluates typeof, so a null or a blob would show here whatever the text read
  // makes of it.
  EXPECT_EQ(Column("none", "typeof(skill_ids)"), "text");
  EXPECT_TRUE(GetAgent("none")->SkillIDs.empty());
}

TEST_F(AgentDalTest, PutWritesTrustForAnEmptyFolderTrustButNoModeForAnEmptyMode) {
  Agent a = Sample("t");
  a.FolderTrust = "";
  PutAgent(a);
  EXPECT_EQ(GetAgent("t")->FolderTrust, "trust");

  // The mode is written as given: the table refuses an empty one (or an unknown one), and the
  // caller's transaction writes nothing.
  for (const char* mode : {"", "yolo"}) {
    SCOPED_TRACE(mode);
    Agent m = Sample("m");
    m.Mode = mode;
    // The refusal is thrown inside Commit and leaves through PutAgent, so the transaction is given
    // up as a whole.
    EXPECT_EQ(SqliteRefusal([&] { PutAgent(m); }), SQLITE_CONSTRAINT);
    EXPECT_FALSE(GetAgent("m"));
  }
  Agent bad = Sample("f");
  bad.FolderTrust = "maybe";
  EXPECT_EQ(SqliteRefusal([&] { PutAgent(bad); }), SQLITE_CONSTRAINT);
  // Each sample carries three scope entries, so any scope row that outlived its refused agent
  // would be counted.
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM agent_scope WHERE agent IN ('m', 'f')"), 0);
}

TEST_F(AgentDalTest, PutCollapsesARepeatedScopeEntry) {
  Agent a = Sample("dup");
  // Four entries with two distinct values: the put must neither fail on the repeats nor store them
  // twice.
  a.Scope = {Project("p"), Org("o"), Project("p"), Org("o")};
  PutAgent(a);
  EXPECT_EQ(GetAgent("dup")->Scope, (std::vector<ScopeEntry>{Project("p"), Org("o")}));
}

TEST_F(AgentDalTest, DeleteTakesTheScopeAndAMissingNameIsNoFailure) {
  PutAgent(Sample("a"));
  PutAgent(Sample("b"));
  Write([](Tx& tx) { Delete(tx, "a"); });
  EXPECT_FALSE(GetAgent("a"));
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM agent_scope WHERE agent = 'a'"), 0);
  // "b" has the same three scope entries as "a" had, so a delete not limited to the agent's own
  // rows would show here.
  EXPECT_EQ(GetAgent("b")->Scope.size(), 3u);
  Write([](Tx& tx) { Delete(tx, "nobody"); });
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM agent_hosted"), 1);
}

// A store whose agent tables carry no foreign key, so no cascade runs: the dal must do the work
// itself, and must not trip over a scope row whose agent is gone.
TEST(AgentDalNoCascadeTest, DeleteAndListDoWithoutTheCascade) {
  base::TempDir tmp{"agent_dal_test"};
  auto st = store::Open(store::testing::TestOptions(tmp.path() + "/owner"));
  // The tables have the names and columns the dal's statements use, but no REFERENCES clause. A
  // column added to those statements has to be added here too, or this test fails on the SQL
  // itself.
  st->Migrate("agent", {R"(
CREATE TABLE agent_hosted (
  name TEXT PRIMARY KEY, description TEXT NOT NULL DEFAULT '', harness TEXT NOT NULL,
  instructions TEXT NOT NULL DEFAULT '', offer_problem TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, paused INTEGER NOT NULL DEFAULT 0,
  effort TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', workdir TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT 'ask', profile TEXT NOT NULL DEFAULT '',
  folder_trust TEXT NOT NULL DEFAULT 'trust', skill_ids TEXT NOT NULL DEFAULT '[]');
CREATE TABLE agent_scope (
  agent TEXT NOT NULL, org_id TEXT NOT NULL DEFAULT '', project_id TEXT NOT NULL DEFAULT '',
  subject_id TEXT NOT NULL DEFAULT '', PRIMARY KEY (agent, org_id, project_id, subject_id));
)"});
  Agent a;
  a.Name = "a";
  a.Harness = "echo";
  // Put writes the mode as given, so the column's default of 'ask' would not fill an empty one.
  a.Mode = "ask";
  a.Scope = {Project("p")};
  st->Commit([&](Tx& tx) {
    Put(tx, a);
    // The ids left out take their empty defaults, which makes this the same project entry as that
    // of "a", under an agent with no row.
    tx.Exec("INSERT INTO agent_scope (agent, project_id) VALUES ('ghost', 'p')");
  });
  std::vector<Agent> listed;
  st->Read([&](Tx& tx) { listed = List(tx); });
  // The ghost's scope row must neither produce an agent of its own nor be added to the scope of
  // "a".
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Scope, std::vector<ScopeEntry>{Project("p")});

  st->Commit([](Tx& tx) { Delete(tx, "a"); });
  // Starts at -1 so that a query whose callback never ran is not taken for a count of zero.
  int64_t left = -1;
  st->Read([&](Tx& tx) {
    tx.Query("SELECT count(*) FROM agent_scope WHERE agent = 'a'", {},
             [&](const Row& r) { left = r.Int64(0); });
  });
  EXPECT_EQ(left, 0);
}

TEST_F(AgentDalTest, ListGivesNamesInByteOrderEachWithItsOrderedScope) {
  // Byte order puts "B" (0x42) before "a" (0x61), and the two-byte UTF-8 letter, starting with
  // 0xC3, after every ASCII name. An order that folds case or follows a locale would give another
  // list.
  for (const char* name : {"b", "a", "\xc3\xa4", "B", "ab"}) {
    Agent a = Sample(name);
    a.Scope.clear();
    PutAgent(a);
  }
  Agent s = Sample("ab");
  s.Scope = {Project("z"), Org("o"), Subject("a", "s"), Project("a")};
  // Puts "ab" a second time, now with a scope. The three entries without an organisation come back
  // first, by project "a" then "z", and the organisation last.
  PutAgent(s);

  std::vector<Agent> list = Read([](Tx& tx) { return List(tx); });
  std::vector<std::string> names;
  for (const auto& a : list) names.push_back(a.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa4"}));
  for (const auto& a : list) {
    if (a.Name == "ab") {
      EXPECT_EQ(a.Scope,
                (std::vector<ScopeEntry>{Project("a"), Subject("a", "s"), Project("z"), Org("o")}));
    } else {
      EXPECT_TRUE(a.Scope.empty()) << a.Name;
    }
    // List and Get must build the same record from the same rows; a Get that finds nothing
    // compares unequal too.
    EXPECT_EQ(a, GetAgent(a.Name));
  }
}

TEST_F(AgentDalTest, UndecodableSkillsFailGetAndList) {
  PutAgent(Sample("good"));
  // Covers text that does not parse, JSON that is not an array, and arrays holding something other
  // than strings. A stored "null" is refused as well, not read as an agent without skills.
  for (const char* stored : {"", "null", "{}", "[1]", "[null]", "[\"a\"", "\"sk_1\""}) {
    SCOPED_TRACE(stored);
    Write([&](Tx& tx) {
      // Goes past Put, which takes the skills as a list and so has no way to store such text. OR
      // REPLACE lets each round overwrite the row of the round before.
      tx.Exec(
          "INSERT OR REPLACE INTO agent_hosted (name, harness, created_at, updated_at, "
          "skill_ids) VALUES ('bad', 'echo', 1, 1, ?)",
          stored);
    });
    EXPECT_THROW(GetAgent("bad"), base::Error);
    // A single undecodable row fails the whole list; the agent is not skipped.
    EXPECT_THROW(Read([](Tx& tx) { return List(tx); }), base::Error);
    // Another agent still reads.
    EXPECT_TRUE(GetAgent("good"));
  }
}

TEST_F(AgentDalTest, TheSingleColumnReadsAndWrites) {
  PutAgent(Sample("a"));
  EXPECT_EQ(Read([](Tx& tx) { return Choices(tx, "a"); })->Mode, "ask");
  auto c = Read([](Tx& tx) { return Choices(tx, "a"); });
  EXPECT_EQ(c->Model + "/" + c->Effort, "opus/high");
  EXPECT_EQ(Read([](Tx& tx) { return ProfileOf(tx, "a"); }), "work");
  EXPECT_EQ(Read([](Tx& tx) { return TrustOf(tx, "a"); }), "trust");
  Write([](Tx& tx) { SetFolderTrust(tx, "a", "distrust"); });
  EXPECT_EQ(Read([](Tx& tx) { return TrustOf(tx, "a"); }), "distrust");
  EXPECT_EQ(Read([](Tx& tx) { return Text(tx, "a"); }),
            (std::pair<std::string, std::string>{"reviews changes", "be brief"}));

  // A missing name: not found, or two empty texts; setting its trust changes nothing.
  Write([](Tx& tx) { SetFolderTrust(tx, "x", "distrust"); });
  EXPECT_FALSE(Read([](Tx& tx) { return Choices(tx, "x"); }));
  EXPECT_FALSE(Read([](Tx& tx) { return ProfileOf(tx, "x"); }));
  // Shows as well that setting the trust of "x" inserted no row.
  EXPECT_FALSE(Read([](Tx& tx) { return TrustOf(tx, "x"); }));
  EXPECT_EQ(Read([](Tx& tx) { return Text(tx, "x"); }), (std::pair<std::string, std::string>{}));

  EXPECT_FALSE(Read([](Tx& tx) { return Fact(tx, "agents_offered"); }));
  Write([](Tx& tx) { SetFact(tx, "agents_offered", "1"); });
  // The key exists by now, so this write has to replace the value and not fail on a duplicate.
  Write([](Tx& tx) { SetFact(tx, "agents_offered", "0"); });
  EXPECT_EQ(Read([](Tx& tx) { return Fact(tx, "agents_offered"); }), "0");
}

TEST_F(AgentDalTest, WorkdirsGiveEachNonEmptyFolderOnceInOrder) {
  // Two agents share "/w/b" and one has no folder, so four agents give two folders.
  const std::pair<const char*, const char*> agents[] = {
      {"a", "/w/b"}, {"b", ""}, {"c", "/w/a"}, {"d", "/w/b"}};
  for (const auto& [name, dir] : agents) {
    Agent a = Sample(name);
    a.Workdir = dir;
    PutAgent(a);
  }
  EXPECT_EQ(Read([](Tx& tx) { return Workdirs(tx); }), (std::vector<std::string>{"/w/a", "/w/b"}));
}

TEST_F(AgentDalTest, SetProblemsReplacesEveryAgentsProblem) {
  for (const char* name : {"a", "b", "c"}) PutAgent(Sample(name));
  // "ghost" names no agent: its problem is ignored and no row is made for it, as the last
  // assertion checks.
  Write([](Tx& tx) { SetProblems(tx, {{"a", "taken"}, {"b", "no project"}, {"ghost", "x"}}); });
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(Read([](Tx& tx) { return Problems(tx); }),
            (Map{{"a", "taken"}, {"b", "no project"}, {"c", ""}}));
  // "a" is not in this map, yet its earlier "taken" must go: the map is the full new state, not a
  // set of changes.
  Write([](Tx& tx) { SetProblems(tx, {{"b", "still"}}); });
  EXPECT_EQ(Read([](Tx& tx) { return Problems(tx); }), (Map{{"a", ""}, {"b", "still"}, {"c", ""}}));
  Write([](Tx& tx) { SetProblems(tx, {}); });
  EXPECT_EQ(Read([](Tx& tx) { return Problems(tx); }), (Map{{"a", ""}, {"b", ""}, {"c", ""}}));
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM agent_hosted WHERE name = 'ghost'"), 0);
}

TEST_F(AgentDalTest, RenamesComeInIdOrderWithinTheLimitAndReserveBothNames) {
  Write([](Tx& tx) {
    // 105 renames against a limit of 100 make one full page and a second of five.
    for (int i = 0; i < 105; ++i) {
      AddRename(tx, "old" + std::to_string(i), "new" + std::to_string(i), 1000 + i);
    }
  });
  auto first = Read([](Tx& tx) { return Renames(tx, 0, 100); });
  ASSERT_EQ(first.size(), 100u);
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].OldName, "old" + std::to_string(i));
    EXPECT_EQ(first[i].NewName, "new" + std::to_string(i));
    if (i > 0) {
      EXPECT_GT(first[i].ID, first[i - 1].ID);
    }
  }
  // The last id of a page is the cursor for the next. The bound is exclusive, so old99 is not
  // repeated and old100 to old104 remain.
  auto rest = Read([&](Tx& tx) { return Renames(tx, first.back().ID, 100); });
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest.front().OldName, "old100");
  EXPECT_EQ(rest.back().OldName, "old104");

  struct Case {
    const char* name;
    bool reserved;
  };
  // old104 lies past the first hundred, so the reservation check must not be bounded by a page.
  const Case cases[] = {{"old3", true}, {"new3", true}, {"old104", true}, {"other", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Read([&](Tx& tx) { return RenameReserved(tx, c.name); }), c.reserved) << c.name;
  }

  const int64_t id3 = first[3].ID;
  Write([&](Tx& tx) {
    DeleteRename(tx, id3);
    DeleteRename(tx, 1'000'000);
  });
  EXPECT_FALSE(Read([](Tx& tx) { return RenameReserved(tx, "old3"); }));
  EXPECT_FALSE(Read([](Tx& tx) { return RenameReserved(tx, "new3"); }));
  // One of the 105 is gone, and the unknown id took nothing else with it.
  EXPECT_EQ(Read([](Tx& tx) { return Renames(tx, 0, 1000); }).size(), 104u);
}

}  // namespace
}  // namespace quav::agent::dal
