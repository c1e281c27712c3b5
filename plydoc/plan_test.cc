/*
 * Drives an edit from a snapshot to a plan and on to a commit, against real files in a temporary
 * folder, and checks what is refused at each stage. The fixture writes four linked documents, and
 * its tests open them, plan edits, often disturb the disk, a variable or the lock, and then
 * commit. Planning validates edits and resolves the candidate tree, while committing compares the
 * recorded revisions with the present state before writing. Order therefore matters: a change made
 * between plan and commit is what turns a good plan into a stale one. Later tests call the helpers
 * behind plans directly, such as value conversion, escaping, tree comparison and edit JSON.
 */
#include "plydoc/plan.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "plydoc/canon.h"
#include "plydoc/error.h"
#include "plydoc/fixture_test.h"
#include "plydoc/lock.h"
#include "plydoc/parse.h"
#include "plydoc/plydoc.h"

namespace plydoc {
namespace {

using fixture::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds a caught error as plain values, so that a test can check code, message and cause after the
// exception itself is gone.
struct Failed {
  std::string code;
  std::string msg;
  std::exception_ptr cause;
};

// Runs the callable and turns a thrown Error into a Failed. Other exception types are not caught
// here and fail the test through gtest.
template <class F>
Failed Failure(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return {e.Code(), e.Msg(), e.cause()};
  }
  // An empty code marks that nothing was thrown, so a test expecting a refusal fails on its code
  // comparison instead of passing by accident.
  return {"", "no failure", nullptr};
}

// An empty mode behaves like "literal": the text is escaped on storage and reads back as given.
// Pass "expression" when "$" or "@" must keep its special meaning.
Edit Set(std::string doc, std::string pointer, Value v, std::string mode = "") {
  return Edit{std::move(doc), "set", std::move(pointer), std::move(v), std::move(mode)};
}
// The value stays null and the mode empty, since a removal needs just the document and the
// pointer.
Edit Remove(std::string doc, std::string pointer) {
  return Edit{std::move(doc), "remove", std::move(pointer), Value(), ""};
}

// Tests depend on these shapes. The two "@file:" members graft other documents at /db and /cache,
// so "/port" in db.json appears as "/db/port" in the effective tree. HOST has a default and so
// resolves while unset, whereas DB_USER has none and must come from vars.env or the environment.
constexpr std::string_view kEntrypoint = R"({
  "server": {"port": 8080, "host": "${HOST:-localhost}", "list": [1, 2]},
  "db": "@file:db.json",
  "cache": "@file:cache.yaml"
})";

class PlanTest : public ::testing::Test {
 protected:
  // Rewrites all four documents, so a test may call it again in mid-run to restore them after
  // damaging the folder. Files with other names are left alone.
  void SetUp() override {
    dir_.Write("entrypoint.json", kEntrypoint);
    dir_.Write("db.json", R"({"user": "$DB_USER", "port": 5432})");
    dir_.Write("cache.yaml", "size: 1\n");
    dir_.Write("vars.env", "DB_USER=admin\n");
  }

  // The process environment that commits consult; tests change it after a plan.
  Snapshot OpenIt(envMap captured = {}) {
    // The lookup holds its own reference to the shared map instead of a copy of the contents.
    // Changes made through live_ after opening are thus seen at commit, and the map lives as long
    // as the lookup does.
    auto live = live_;
    return open(dir_.path(), std::move(captured),
                [live](std::string_view name) -> std::optional<std::string> {
                  auto it = live->find(name);
                  // Tells an unset variable from one set to an empty string.
                  if (it == live->end()) return std::nullopt;
                  return it->second;
                });
  }

  TempDir dir_;
  std::shared_ptr<envMap> live_ = std::make_shared<envMap>();
};

// Planning alone must throw in these cases, since Commit is not called. The edits share one
// snapshot because a refused plan writes nothing to disk.
TEST_F(PlanTest, Refusals) {
  Snapshot s = OpenIt();
  struct Case {
    std::string name;
    std::vector<Edit> edits;
    std::string_view code;
    std::string msg;
  };
  // Edit numbers in messages count from zero: in "unknown op" the first edit is valid and the
  // second is reported as edit 1. The last cases apply cleanly as edits but fail when the
  // candidate is resolved, which is how a broken include, an unset variable or a non-object root
  // is caught before any commit.
  const Case cases[] = {
      {"no edits", {}, E_EDIT, "a plan needs at least one edit"},
      {"two documents",
       {Set("entrypoint.json", "/a", 1), Set("entrypoint.json", "/b", 1), Set("db.json", "/a", 1)},
       E_UNSUPPORTED_EDIT,
       "edits name both \"entrypoint.json\" and \"db.json\"; a plan edits exactly one document"},
      {"yaml",
       {Set("cache.yaml", "/size", 2)},
       E_UNSUPPORTED_EDIT,
       "document \"cache.yaml\" is yaml; only JSON documents are writable"},
      {"env",
       {Set("vars.env", "/x", 2)},
       E_UNSUPPORTED_EDIT,
       "document \"vars.env\" is env; only JSON documents are writable"},
      {"missing",
       {Set("nope.json", "/x", 2)},
       E_EDIT,
       "no document \"nope.json\" in the snapshot of \"" + dir_.path() + "\""},
      {"unknown op",
       {Set("db.json", "/x", 1), Edit{"db.json", "add", "/x", 1, ""}},
       E_EDIT,
       "edit 1: unknown op \"add\" (want \"set\" or \"remove\")"},
      {"unknown mode", {Set("db.json", "/x", 1, "raw")}, E_EDIT, "edit 0: unknown mode \"raw\""},
      {"expression with a number",
       {Set("db.json", "/x", 1, "expression")},
       E_EDIT,
       "edit 0: expression mode requires a string value"},
      {"bad pointer",
       {Set("db.json", "x", 1)},
       E_PATH,
       "pointer \"x\" must be empty or start with \"/\""},
      {"remove missing",
       {Remove("db.json", "/nope")},
       E_PATH,
       "pointer \"/nope\": no member \"nope\" to remove"},
      {"breaks an include",
       {Set("entrypoint.json", "/cache", "@file:gone.yaml", "expression")},
       E_INCLUDE,
       "cannot read include target \"" + dir_.path() + "/gone.yaml\": "},
      {"breaks a reference",
       {Set("db.json", "/user", "$NOT_SET_ANYWHERE", "expression")},
       E_MISSING_VAR,
       "variable \"NOT_SET_ANYWHERE\" is not set (referenced in \"$NOT_SET_ANYWHERE\")"},
      {"not an object any more",
       {Set("entrypoint.json", "", Array{})},
       E_PARSE,
       "entrypoint \"" + dir_.path() +
           "/entrypoint.json\" must hold an object at the top level, not an array"},
  };
  for (const auto& c : cases) {
    Failed f = Failure([&] { s.Plan(c.edits); });
    EXPECT_EQ(f.code, c.code) << c.name;
    // Compares the beginning only, because the include case ends with a system error text that is
    // not fixed here.
    EXPECT_TRUE(f.msg.starts_with(c.msg)) << c.name << ": " << f.msg;
  }
}

// Numbers are checked at any depth tried here: inside an array, inside an object and at the top.
// The outer message adds the edit number and the inner code, and the inner error stays reachable
// as the cause.
TEST_F(PlanTest, NonFiniteValueIsWrapped) {
  Snapshot s = OpenIt();
  Failed f = Failure([&] { s.Plan({Set("db.json", "/x", Value(Array{1.0, INFINITY}))}); });
  EXPECT_EQ(f.code, E_EDIT);
  EXPECT_EQ(f.msg, "edit 0: E_EDIT: number +Inf has no JSON-equivalent form");
  EXPECT_EQ(CodeOf(f.cause), E_EDIT);
  f = Failure([&] { s.Plan({Set("db.json", "/x", Object{{"k", -INFINITY}})}); });
  EXPECT_EQ(f.msg, "edit 0: E_EDIT: number -Inf has no JSON-equivalent form");
  f = Failure([&] { s.Plan({Set("db.json", "/x", NAN)}); });
  EXPECT_EQ(f.msg, "edit 0: E_EDIT: number NaN has no JSON-equivalent form");
}

// Follows six values through three forms: the text stored in the document, the resolved candidate,
// and the tree read back after the commit.
TEST_F(PlanTest, LiteralAndExpressionModesReadBack) {
  Snapshot s = OpenIt();
  // Contains a lone dollar, something that looks like a reference, and a doubled dollar. Escaping
  // has to double all four signs, or reading back would expand or shorten the text.
  const std::string literal_dollar = "cost $5 ${HOST} $$";
  const std::string literal_at = "@file:db.json";
  ::plydoc::Plan p = s.Plan({
      Set("entrypoint.json", "/a", literal_dollar),
      Set("entrypoint.json", "/b", literal_at, "literal"),
      Set("entrypoint.json", "/c", Array{"@@x", Object{{"k", "$k"}}}),
      Set("entrypoint.json", "/d", "${HOST:-h}:${PORT:-9}", "expression"),
      Set("entrypoint.json", "/e", "${PORT:-9}", "expression"),
      Set("entrypoint.json", "/f", "@file:cache.yaml", "expression"),
  });
  Value stored = parseJSON("after", p.After);
  EXPECT_EQ(*stored.Find("a"), Value("cost $$5 $${HOST} $$$$"));
  // Just one "@" is added at the front, enough to stop the string from being read as an include.
  // In the same way "@@x" below becomes "@@@x".
  EXPECT_EQ(*stored.Find("b"), Value("@@file:db.json"));
  EXPECT_EQ(*stored.Find("c"), Value(Array{"@@@x", Object{{"k", "$$k"}}}));
  EXPECT_EQ(*stored.Find("d"), Value("${HOST:-h}:${PORT:-9}"));
  EXPECT_EQ(*p.Candidate.Find("a"), Value(literal_dollar));
  // A string that consists of a single reference takes the type of its result, so "${PORT:-9}"
  // gives the integer 9. With text around the references, as in "/d", the result stays a string:
  // "h:9".
  EXPECT_EQ(*p.Candidate.Find("e"), Value(int64_t{9}));
  EXPECT_EQ(*p.Candidate.Find("f"), Value(Object{{"size", int64_t{1}}}));
  EXPECT_EQ(p.Affected, (std::vector<std::string>{"/a", "/b", "/c", "/d", "/e", "/f"}));

  p.Commit();
  Snapshot again = OpenIt();
  // The candidate promised by the plan must equal what a fresh open reads from disk.
  EXPECT_EQ(again.Tree, p.Candidate);
  EXPECT_EQ(*again.Tree.Find("a"), Value(literal_dollar));
  EXPECT_EQ(*again.Tree.Find("b"), Value(literal_at));
  EXPECT_EQ(*again.Tree.Find("c"), Value(Array{"@@x", Object{{"k", "$k"}}}));
  EXPECT_EQ(*again.Tree.Find("d"), Value("h:9"));
  // The file is now included twice, at /cache and at /f, yet remains one document with two grafts.
  EXPECT_EQ(again.Documents.at("cache.yaml").Grafts.size(), 2u);
}

// Edits run in order, so removing "/user" and setting it again is accepted within one plan.
TEST_F(PlanTest, TheFieldsOfAPlan) {
  Snapshot s = OpenIt();
  ::plydoc::Plan p = s.Plan({Set("db.json", "/port", 5433), Remove("db.json", "/user"),
                             Set("db.json", "/user", "$DB_USER", "expression")});
  EXPECT_EQ(p.Document, "db.json");
  EXPECT_EQ(p.Before, R"({"user": "$DB_USER", "port": 5432})");
  EXPECT_EQ(p.After, "{\n  \"port\": 5433,\n  \"user\": \"$DB_USER\"\n}\n");
  // The user member is removed and restored with the same expression, so its effective value is
  // still "admin" and it is not listed. The port is named by its place in the whole tree, not by
  // the edit's pointer "/port".
  EXPECT_EQ(p.Affected, std::vector<std::string>{"/db/port"});
  ASSERT_EQ(p.Grafts.size(), 1u);
  EXPECT_EQ(p.Grafts[0].Effective, "/db");
  std::vector<std::string> keys;
  // Revisions cover every document of the snapshot, the env file included, although one document
  // is edited. This lets a commit notice a change in any of them.
  for (const auto& [k, v] : p.Revisions) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"cache.yaml", "db.json", "entrypoint.json", "vars.env"}));
  for (const auto& [k, d] : s.Documents) EXPECT_EQ(p.Revisions.at(k), d.Revision) << k;
  // HOST is listed although it is unset and its default was used, because setting it later would
  // change the candidate.
  EXPECT_EQ(p.Variables, (std::vector<std::string>{"DB_USER", "HOST"}));
  vars table{{{"DB_USER", "admin"}}, {}, mapEnv({}), {}};
  EXPECT_EQ(p.VariablesRevision, variablesRevision({"DB_USER", "HOST"}, table));

  std::string json = ToJSON(p);
  EXPECT_TRUE(json.starts_with(R"({"document":"db.json","before":)")) << json;
  EXPECT_NE(json.find(R"("affected":["/db/port"],"grafts":[{"effective":"/db","chain":[)"),
            std::string::npos);
  EXPECT_NE(json.find(R"("variables":["DB_USER","HOST"],"variables_revision":"sha256:)"),
            std::string::npos);

  Receipt r = p.Commit(CommitOptions{1s});
  EXPECT_EQ(r.Document, "db.json");
  EXPECT_EQ(r.Revision, revisionOf(p.After));
  // The receipt replaces the edited document's revision and carries the others over from the plan.
  EXPECT_EQ(r.Revisions.at("db.json"), r.Revision);
  EXPECT_EQ(r.Revisions.at("entrypoint.json"), p.Revisions.at("entrypoint.json"));
  EXPECT_EQ(dir_.Read("db.json"), p.After);
  EXPECT_EQ(ToJSON(r), fmt::format(R"({{"document":"db.json","revision":"{}","revisions":{{)"
                                   R"("cache.yaml":"{}","db.json":"{}","entrypoint.json":"{}",)"
                                   R"("vars.env":"{}"}}}})",
                                   r.Revision, r.Revisions.at("cache.yaml"), r.Revision,
                                   r.Revisions.at("entrypoint.json"), r.Revisions.at("vars.env")));
  EXPECT_EQ(OpenIt().Documents.at("db.json").Revision, r.Revision);

  // The same plan again: the document now has the new revision.
  Failed f = Failure([&] { p.Commit(); });
  // The first commit changed the text, so the revision recorded in the plan no longer matches the
  // disk. The message gives the present revision first and the expected one second.
  EXPECT_EQ(f.code, E_STALE_PLAN);
  EXPECT_EQ(f.msg, fmt::format("document \"db.json\" changed since the plan was made ({}, plan "
                               "expected {})",
                               r.Revision, s.Documents.at("db.json").Revision));
}

// Plans from one snapshot and never commits, so the cases do not influence one another.
TEST_F(PlanTest, AffectedPointers) {
  Snapshot s = OpenIt();
  struct Case {
    Edit edit;
    std::vector<std::string> want;
  };
  // Comparison works on effective values. 8080.0 equals 8080 and yields nothing, while the string
  // "8080" differs in type. Appending with "-" changes the length of the list and reports the
  // whole list, but replacing element 1 reports just that element. Removing an object names the
  // object, not its members.
  const Case cases[] = {
      {Set("entrypoint.json", "/server/port", 8080.0), {}},
      {Set("entrypoint.json", "/server/port", "8080"), {"/server/port"}},
      {Set("entrypoint.json", "/server/list/-", 3), {"/server/list"}},
      {Set("entrypoint.json", "/server/list/1", 5), {"/server/list/1"}},
      {Set("entrypoint.json", "/server/host", "${HOST:-localhost}", "expression"), {}},
      {Remove("entrypoint.json", "/server"), {"/server"}},
      {Set("entrypoint.json", "/server", "x"), {"/server"}},
      {Set("db.json", "/a~1b", Object{}), {"/db/a~1b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.Plan({c.edit}).Affected, c.want) << c.edit.Pointer;
  }
}

// An edit with no effect on the tree still rewrites the document, because its text moves to the
// canonical layout.
TEST_F(PlanTest, AChangeOfNothingStillCommits) {
  Snapshot s = OpenIt();
  ::plydoc::Plan p = s.Plan({Set("entrypoint.json", "/server/port", 8080)});
  EXPECT_TRUE(p.Affected.empty());
  EXPECT_EQ(p.Before, kEntrypoint);
  EXPECT_NE(p.After, p.Before);  // canonical layout
  p.Commit();
  EXPECT_EQ(dir_.Read("entrypoint.json"), p.After);

  // A plan whose text is already canonical may be committed again and again.
  ::plydoc::Plan q = OpenIt().Plan({Set("entrypoint.json", "/server/port", 8080)});
  EXPECT_EQ(q.After, q.Before);
  q.Commit();
  // Works a second time because writing identical text leaves the revision the plan expects on
  // disk. A plan that alters the text would be stale here.
  q.Commit();
}

TEST_F(PlanTest, StaleDocumentsAreRefusedAndTheDiskIsUnchanged) {
  struct Case {
    std::string name;
    // Runs after the plan is made and before it is committed.
    std::function<void()> change;
    std::string msg;  // the beginning
  };
  const Case cases[] = {
      {"included document", [&] { dir_.Write("cache.yaml", "size: 2\n"); },
       "document \"cache.yaml\" changed since the plan was made (sha256:"},
      {"edited document", [&] { dir_.Write("entrypoint.json", "{}"); },
       "document \"entrypoint.json\" changed since the plan was made (sha256:"},
      {"env file", [&] { dir_.Write("vars.env", "DB_USER=root\n"); },
       "document \"vars.env\" changed since the plan was made (sha256:"},
      {"removed document", [&] { fs::remove(dir_.path() + "/db.json"); },
       "document \"db.json\" can no longer be read: "},
      // Read under the lock: a pipe without a writer must not hold it for ever.
      {"document replaced by a named pipe",
       [&] {
         // The path has to be free first, since mkfifo fails on an existing name.
         fs::remove(dir_.path() + "/db.json");
         // A failed ASSERT here leaves just this lambda, not the test around it.
         ASSERT_EQ(::mkfifo((dir_.path() + "/db.json").c_str(), 0600), 0);
       },
       "document \"db.json\" can no longer be read: read " + dir_.path() +
           "/db.json: not a regular file"},
  };
  for (const auto& c : cases) {
    // Restores the documents that the previous case changed or removed; the plan must start from
    // an intact folder.
    SetUp();
    Snapshot s = OpenIt();
    ::plydoc::Plan p = s.Plan({Set("entrypoint.json", "/server/port", 1)});
    c.change();
    // Read after the change, because one case alters the entrypoint itself. Comparing with this
    // text shows that the refused commit wrote nothing.
    std::string entry = dir_.Read("entrypoint.json");
    Failed f = Failure([&] { p.Commit(); });
    EXPECT_EQ(f.code, E_STALE_PLAN) << c.name;
    EXPECT_TRUE(f.msg.starts_with(c.msg)) << c.name << ": " << f.msg;
    EXPECT_EQ(dir_.Read("entrypoint.json"), entry) << c.name;
    // The lock must be given up on the refusal path too, or the next writer would find it held.
    EXPECT_FALSE(fs::exists(dir_.path() + "/.plydoc.lock")) << c.name;
    fs::remove(dir_.path() + "/db.json");  // writing into a pipe left there would wait for ever
  }
  // Both revisions are named.
  SetUp();
  Snapshot s = OpenIt();
  ::plydoc::Plan p = s.Plan({Set("entrypoint.json", "/server/port", 1)});
  std::string changed = "size: 3\n";
  dir_.Write("cache.yaml", changed);
  EXPECT_EQ(Failure([&] { p.Commit(); }).msg,
            fmt::format("document \"cache.yaml\" changed since the plan was made ({}, plan "
                        "expected {})",
                        revisionOf(changed), s.Documents.at("cache.yaml").Revision));
}

// No document changes here, so the refusal comes from the variables alone: the plan resolved PORT
// to its default 1, and the commit finds 2.
TEST_F(PlanTest, AVariableSetAfterThePlanIsRefused) {
  Snapshot s = OpenIt();
  ::plydoc::Plan p = s.Plan({Set("entrypoint.json", "/p", "${PORT:-1}", "expression")});
  EXPECT_EQ(p.Variables, (std::vector<std::string>{"DB_USER", "HOST", "PORT"}));
  (*live_)["PORT"] = "2";
  std::string entry = dir_.Read("entrypoint.json");
  Failed f = Failure([&] { p.Commit(); });
  EXPECT_EQ(f.code, E_STALE_PLAN);
  EXPECT_EQ(f.msg,
            "a variable the candidate depends on changed since the plan was made ([DB_USER HOST "
            "PORT])");
  EXPECT_EQ(dir_.Read("entrypoint.json"), entry);

  // A variable the candidate never looked up does not matter; the process wins over env files.
  live_->clear();
  (*live_)["UNRELATED"] = "x";
  // A refusal does not use up the plan. Once PORT is unset again the variables match and the same
  // plan commits.
  p.Commit();
  // DB_USER is "proc" from the captured environment and not "admin" from vars.env. The commit
  // therefore compares the live value with "proc": "other" is refused, and setting it back to
  // "proc" lets the plan through.
  Snapshot again = OpenIt({{"DB_USER", "proc"}});
  ::plydoc::Plan q = again.Plan({Set("db.json", "/x", 1)});
  (*live_)["DB_USER"] = "other";
  EXPECT_EQ(Failure([&] { q.Commit(); }).code, E_STALE_PLAN);
  (*live_)["DB_USER"] = "proc";
  q.Commit();
}

// Uses the public Open, which takes no lookup, so the commit has to consult the real process
// environment. The variable is unset before planning so that the default "d" is what the plan
// records, and unset again afterwards so that the last commit succeeds.
TEST_F(PlanTest, ThroughTheProcessEnvironment) {
  dir_.Write("entrypoint.json", R"({"v": "${PLYDOC_PLAN_TEST_V:-d}"})");
  ::unsetenv("PLYDOC_PLAN_TEST_V");
  ::plydoc::Plan p = Open(dir_.path()).Plan({Set("entrypoint.json", "/w", 1)});
  ::setenv("PLYDOC_PLAN_TEST_V", "now set", 1);
  Failed f = Failure([&] { p.Commit(); });
  ::unsetenv("PLYDOC_PLAN_TEST_V");
  EXPECT_EQ(f.code, E_STALE_PLAN);
  p.Commit();
}

// Nothing includes extra.json at first, so the snapshot has no revision to copy. The plan must
// record one while resolving the new include, or a later change to that file would go unnoticed.
TEST_F(PlanTest, ANewlyIncludedDocumentIsFingerprintedFromTheDisk) {
  dir_.Write("extra.json", R"({"e": 1})");
  Snapshot s = OpenIt();
  EXPECT_FALSE(s.Documents.contains("extra.json"));
  ::plydoc::Plan p = s.Plan({Set("entrypoint.json", "/extra", "@file:extra.json", "expression")});
  EXPECT_EQ(*p.Candidate.Find("extra"), Value(Object{{"e", int64_t{1}}}));
  EXPECT_EQ(p.Revisions.at("extra.json"), revisionOf(R"({"e": 1})"));
  dir_.Write("extra.json", R"({"e": 2})");
  EXPECT_EQ(Failure([&] { p.Commit(); }).code, E_STALE_PLAN);
}

// Puts db.json behind a symlink and gives the two edited files different modes, so a commit that
// replaced the link or applied a default mode would show.
TEST_F(PlanTest, ModeBitsAndSymlinksAreKeptAndNothingIsLeftBehind) {
  fs::create_directory(dir_.path() + "/real");
  fs::rename(dir_.path() + "/db.json", dir_.path() + "/real/db.json");
  fs::create_symlink("real/db.json", dir_.path() + "/db.json");
  ASSERT_EQ(::chmod((dir_.path() + "/entrypoint.json").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((dir_.path() + "/real/db.json").c_str(), 0604), 0);

  Snapshot s = OpenIt();
  s.Plan({Set("entrypoint.json", "/x", 1)}).Commit();
  // Opens again because the first commit changed the entrypoint, which would make a plan from the
  // older snapshot stale.
  OpenIt().Plan({Set("db.json", "/x", 2)}).Commit();

  struct stat st;
  ASSERT_EQ(::stat((dir_.path() + "/entrypoint.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(fs::is_symlink(dir_.path() + "/db.json"));
  ASSERT_EQ(::stat((dir_.path() + "/real/db.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(*OpenIt().Tree.Find("db")->Find("x"), Value(int64_t{2}));
  // The exact listing of both folders shows that neither a lock file nor a temporary file remains,
  // beside the link or beside its target.
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"cache.yaml", "db.json", "entrypoint.json",
                                                    "real", "vars.env"}));
  std::vector<std::string> real;
  for (const auto& e : fs::directory_iterator(dir_.path() + "/real")) {
    real.push_back(e.path().filename());
  }
  EXPECT_EQ(real, std::vector<std::string>{"db.json"});
}

// A clock that starts at the real time (so that a lock file just made is young on it) and moves
// only when slept on: each sleep moves it on by what was asked, at once.
class PassingClock : public quav::base::FakeTime {
 public:
  // Starting at an arbitrary time could make a new lock file look very old or dated in the future.
  PassingClock() : FakeTime(quav::base::Now()) {}
  std::shared_ptr<void> Arm(quav::base::Instant at, std::stop_source wake) override {
    // Moves the time before arming, so the base class is handed a moment that has already come.
    // With the clock at 2s and a wake-up due at 2.05s, it advances by 50ms and nobody really
    // waits.
    Advance(at - Steady());
    return FakeTime::Arm(at, std::move(wake));
  }
};

// A second process holds the lock for longer than the default timeout of 5 seconds.
TEST_F(PlanTest, ALockHeldByAnotherProcess) {
  ::plydoc::Plan p = OpenIt().Plan({Set("entrypoint.json", "/x", 1)});
  fixture::LockHolder holder(dir_.path());
  // Without this check a holder that failed to take the lock would show up as a puzzling
  // successful commit.
  ASSERT_TRUE(holder.held());
  std::string entry = dir_.Read("entrypoint.json");

  // Short enough to wait in real time, and it shows that the message reports the timeout that was
  // asked for.
  Failed quick = Failure([&] { p.Commit(CommitOptions{50ms}); });
  EXPECT_EQ(quick.code, E_LOCKED);
  EXPECT_TRUE(quick.msg.ends_with("(waited 50ms)")) << quick.msg;

  // The default wait, on a clock that moves only by the pauses slept on it.
  PassingClock clock;
  const quav::base::Instant began = clock.Steady();
  // A timeout of zero selects the default of 5 seconds; it does not mean "try once".
  Failed f = Failure([&] { p.Commit(CommitOptions{0s, &clock}); });
  EXPECT_GE(clock.Steady() - began, 5s);
  // The upper bound allows the last pause to overshoot the deadline, but by less than a second.
  EXPECT_LT(clock.Steady() - began, 6s);
  EXPECT_EQ(f.code, E_LOCKED);
  EXPECT_EQ(f.msg,
            "lock file \"" + dir_.path() + "/.plydoc.lock\" is held by another writer (waited 5s)");
  EXPECT_EQ(dir_.Read("entrypoint.json"), entry);

  // The timed-out attempts changed nothing on disk, so the same plan commits once the other
  // process lets go.
  EXPECT_TRUE(holder.Release());
  p.Commit();
}

// Zero or negative means "not given" and falls back to the default, so a caller cannot ask for no
// wait at all by passing zero.
TEST(LockTimeoutOf, DefaultsToFiveSeconds) {
  EXPECT_EQ(lockTimeoutOf({}), 5s);
  EXPECT_EQ(lockTimeoutOf({-1s}), 5s);
  EXPECT_EQ(lockTimeoutOf({2s}), 2s);
}

TEST(VariablesRevision, LinesOfFoundAndMissingNames) {
  vars table{{{"A", "1"}}, {}, mapEnv({}), {}};
  // Compares with a fixed digest. The plan test calls the same function on both sides and would
  // miss a change in the text being hashed.
  EXPECT_EQ(variablesRevision({"A", "B"}, table),
            "sha256:acfd370a03e26bf30cff10f0ae037b6ea15c346415e23b0b05f61d5a61f9039a");
  EXPECT_EQ(variablesRevision({}, table),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Compares bare trees without a folder. An empty pointer means the root itself differs, as it does
// when the types differ: null against false, or an array against an object, even an empty one.
TEST(AffectedPointers, Trees) {
  struct Case {
    Value a, b;
    std::vector<std::string> want;
  };
  // In the object case "/a" was removed, "/b" changed and "/c" added, and all three are reported
  // alike. The key "~/" becomes "~0~1", since "~" and "/" must be escaped in a JSON Pointer.
  const Case cases[] = {
      {int64_t{1}, 1.0, {}},
      {"1", int64_t{1}, {""}},
      {int64_t{1}, "1", {""}},
      {Value(), Value(), {}},
      {Value(), false, {""}},
      {"x", Array{}, {""}},
      {Array{int64_t{1}}, Object{}, {""}},
      {Object{{"a", 1}, {"b", 2}}, Object{{"b", 3}, {"c", 4}}, {"/a", "/b", "/c"}},
      {Object{{"k", Array{1, 2}}}, Object{{"k", Array{1, 3}}}, {"/k/1"}},
      {Object{{"k", Array{1, 2}}}, Object{{"k", Array{1}}}, {"/k"}},
      {Object{{"~/", 1}}, Object{}, {"/~0~1"}},
      {Object{}, int64_t{1}, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(affectedPointers(c.a, c.b), c.want);
}

// Dollars are doubled anywhere in a string, but "@" matters only at the front, so "x@" stays as it
// is. Object keys are left alone, as "$k" shows, and numbers pass through.
TEST(EscapeLiteral, ReadsBackAsGiven) {
  struct Case {
    Value in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},       {"$", "$$"},
      {"a$b$$", "a$$b$$$$"},    {"@", "@@"},
      {"@@x", "@@@x"},          {"x@", "x@"},
      {int64_t{3}, int64_t{3}}, {Object{{"$k", "$v"}}, Object{{"$k", "$$v"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLiteral(c.in), c.want);
}

// Covers the C++ types a caller may hand to an edit. Integers become int64_t when they fit, and
// null pointers and empty optionals become null.
TEST(ToValue, ByTheTable) {
  EXPECT_EQ(ToValue(true), Value(true));
  EXPECT_EQ(ToValue(int8_t{-5}), Value(int64_t{-5}));
  EXPECT_EQ(ToValue(uint8_t{200}), Value(int64_t{200}));
  EXPECT_EQ(ToValue(uint32_t{4000000000u}), Value(int64_t{4000000000}));
  EXPECT_EQ(ToValue(uint64_t{9223372036854775807u}), Value(int64_t{9223372036854775807}));
  // Too large for int64_t, so it becomes a double and loses precision: the nearest double is
  // 18446744073709551616.
  EXPECT_EQ(ToValue(uint64_t{18446744073709551615u}), Value(18446744073709551615.0));
  EXPECT_EQ(ToValue(size_t{7}), Value(int64_t{7}));
  EXPECT_EQ(ToValue(1.5f), Value(1.5));
  // The float is widened as it stands, so the result is slightly off from the double 0.1.
  EXPECT_EQ(ToValue(0.1f), Value(static_cast<double>(0.1f)));
  EXPECT_TRUE(std::isinf(ToValue(INFINITY).as_float()));  // refused later, by Plan
  EXPECT_EQ(ToValue("text"), Value("text"));
  EXPECT_EQ(ToValue(std::string_view("sv")), Value("sv"));
  EXPECT_EQ(ToValue(static_cast<const char*>(nullptr)), Value());
  EXPECT_EQ(ToValue(nullptr), Value());
  EXPECT_EQ(ToValue(std::vector<int>{}), Value(Array{}));
  // Elements of vector<bool> are proxy objects, not bool, and need to arrive as booleans all the
  // same.
  EXPECT_EQ(ToValue(std::vector<bool>{true, false}), Value(Array{true, false}));
  EXPECT_EQ(ToValue(std::array<double, 2>{1, 2.5}), Value(Array{1.0, 2.5}));
  EXPECT_EQ((ToValue(std::map<std::string, std::vector<std::string>>{{"k", {"a"}}})),
            Value(Object{{"k", Array{"a"}}}));
  EXPECT_EQ((ToValue(std::unordered_map<std::string_view, int>{{"n", 1}})),
            Value(Object{{"n", int64_t{1}}}));
  std::optional<int> none;
  EXPECT_EQ(ToValue(none), Value());
  EXPECT_EQ(ToValue(std::optional<std::string>("x")), Value("x"));
  int n = 3;
  const int* none_ptr = nullptr;
  EXPECT_EQ(ToValue(&n), Value(int64_t{3}));
  EXPECT_EQ(ToValue(none_ptr), Value());
  EXPECT_EQ(ToValue(std::make_unique<bool>(false)), Value(false));
  EXPECT_EQ(ToValue(Value(Object{{"a", 1}})), Value(Object{{"a", 1}}));
}

TEST(NormalizeValue, ChecksEveryNumber) {
  Value ok(Object{{"a", Array{1.5, int64_t{2}, "s", Value(), true}}});
  EXPECT_EQ(normalizeValue(ok), ok);
  // The message has no "edit 0:" in front; planning adds that when it wraps this error.
  Failed f = Failure([] { normalizeValue(Value(Object{{"a", Array{1.0, NAN}}})); });
  EXPECT_EQ(f.code, E_EDIT);
  EXPECT_EQ(f.msg, "number NaN has no JSON-equivalent form");
}

// Unknown members such as "extra" are skipped whole, nested content included, and a missing mode
// reads as empty.
TEST(EditJSON, ReadAndWrite) {
  Edit e = EditFromJSON(
      R"({"document": "db.json", "op": "set", "pointer": "/a", "extra": [1, {"x": 2}],
          "value": {"n": 8080, "f": 1.5, "l": [true, null, "s"]}})");
  EXPECT_EQ(e.Document, "db.json");
  EXPECT_EQ(e.Op, "set");
  EXPECT_EQ(e.Pointer, "/a");
  EXPECT_EQ(e.Mode, "");
  EXPECT_EQ(e.Value,
            Value(Object{{"n", int64_t{8080}}, {"f", 1.5}, {"l", Array{true, Value(), "s"}}}));
  // Members of the value come out sorted by key, and an empty mode is omitted. The second edit
  // below shows the mode being written when set.
  EXPECT_EQ(
      ToJSON(e),
      R"({"document":"db.json","op":"set","pointer":"/a","value":{"f":1.5,"l":[true,null,"s"],"n":8080}})");
  Edit x{"e.json", "set", "/p", "${A}", "expression"};
  EXPECT_EQ(
      ToJSON(x),
      R"({"document":"e.json","op":"set","pointer":"/p","value":"${A}","mode":"expression"})");
  Edit back = EditFromJSON(ToJSON(x));
  EXPECT_EQ(back.Mode, "expression");
  EXPECT_EQ(back.Value, Value("${A}"));

  auto list = EditsFromJSON(R"([{"document": "a.json", "op": "remove", "pointer": "/x"},
                                {"document": "a.json", "op": "set", "pointer": "/y", "value": 1}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Op, "remove");
  // A removal without a "value" member gets null, matching what Remove builds.
  EXPECT_TRUE(list[0].Value.is_null());
  EXPECT_EQ(list[1].Value, Value(int64_t{1}));
  EXPECT_TRUE(EditsFromJSON("[]").empty());

  // Members may be absent at this stage; whether the edit makes sense is decided when it is
  // planned.
  quav::base::json::Reader r(R"({"op": "set"} )");
  EXPECT_EQ(ReadEdit(r).Op, "set");
}

TEST(EditJSON, Refusals) {
  struct Case {
    std::string text;
    std::string msg;  // the beginning
  };
  // The third text is cut short and the fourth has a second value after a complete edit. 1e400 is
  // valid JSON grammar but beyond the range of a double, so it is refused instead of turning into
  // infinity.
  const Case cases[] = {
      {"{\"op\": 1}", "edit member \"op\" must be a string"},
      {"[1]", "an edit must be a JSON object"},
      {"{\"op\": \"set\"", "invalid edit JSON: "},
      {"{} {}", "invalid edit JSON: "},
      {"{\"value\": 1e400}", "number \"1e400\" has no JSON-equivalent value: "},
  };
  for (const auto& c : cases) {
    Failed f = Failure([&] { EditFromJSON(c.text); });
    EXPECT_EQ(f.code, E_EDIT) << c.text;
    EXPECT_TRUE(f.msg.starts_with(c.msg)) << c.text << ": " << f.msg;
  }
  EXPECT_EQ(Failure([] { EditsFromJSON("{}"); }).msg, "a list of edits must be a JSON array");
  // Text after the closing bracket is refused for lists as well, with the same code as other
  // malformed edits.
  EXPECT_EQ(Failure([] { EditsFromJSON("[] x"); }).code, E_EDIT);
}

}  // namespace
}  // namespace plydoc
