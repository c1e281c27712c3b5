/*
 * These tests drive the turn reads and writes against a real store and check both what the
 * functions return and what the rows hold. A test writes through Write, reads back through Read,
 * and looks at raw columns where a read would hide a difference such as NULL against an empty
 * text. Bare and Full build the turns, and ExpectSame compares a turn with its stored form. The
 * usage tests check the running totals of a session against a sum worked out from its turns after
 * a chain of steps that build on one another. The last tests write message rows by hand and read
 * from them who started a turn and which turn a message joined.
 */
#include "app/module/session/dal/turn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "app/module/session/dal/import.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using model::Author;
using model::RuntimeState;
using model::Turn;
using model::TurnState;
using store::Row;
using store::Tx;

// GoogleTest builds a new fixture for each test, so the tests share no rows and can use the same
// ids, such as tu_1 in r1.
class TurnTest : public testing::SessionStoreTest {
 protected:
  // Session s1 with runs r1 (generation 1) and r2 (generation 2).
  void SetUp() override {
    // The base's set-up has to come first, because the Write below already needs the store.
    SessionStoreTest::SetUp();
    Write([](Tx& tx) {
      AddSession(tx, "s1");
      AddRuntime(tx, "r1", "s1", 1, RuntimeState::kReady);
      AddRuntime(tx, "r2", "s1", 2, RuntimeState::kReady);
    });
  }

  // One text column of a turn, "<null>" for NULL.
  std::string Column(const std::string& id, const std::string& column) {
    // This text stays when the query finds no row, so a missing turn can be told from a NULL
    // column ("<null>") and from an empty text ("").
    std::string v = "<no row>";
    Read([&](Tx& tx) {
      // A placeholder can bind a value but not a column name, so the name is joined into the SQL
      // and must be a plain column name; the id is bound.
      tx.Query("SELECT " + column + " FROM session_turn WHERE id = ?", {id},
               [&](const Row& r) { v = r.IsNull(0) ? "<null>" : r.Text(0); });
    });
    return v;
  }

  // Reads the counter from the session row itself. Asking NextSeq instead would raise the number
  // being checked.
  int64_t HistSeq(const std::string& session) {
    return Count(*store_, "SELECT hist_seq FROM session_session WHERE id = '" + session + "'");
  }

  // The turn access has no read by id, so this walks Turns of s1 and picks the match. A turn of
  // another session comes back as nothing, as does an unknown id.
  std::optional<Turn> Get(const std::string& id) {
    std::optional<Turn> got;
    Read([&](Tx& tx) {
      for (auto& t : Turns(tx, "s1")) {
        if (t.ID == id) got = t;
      }
    });
    return got;
  }
};

// A running turn of s1 with no usage, error, native id or starter. The ext id follows from the id
// (tu_a gets ext-tu_a), so turns with different ids do not collide on the ext id within a run.
Turn Bare(const std::string& id, const std::string& runtime, int64_t opened_ms) {
  Turn t;
  t.ID = id;
  t.SessionID = "s1";
  t.RuntimeID = runtime;
  t.ExtID = "ext-" + id;
  t.State = TurnState::kRunning;
  t.OpenedAt = base::FromUnixMilli(opened_ms);
  return t;
}

// Gives the optional fields values that differ from one another, so that two columns swapped in a
// write or read show up. Injections and memory refs stay empty because InsertTurn does not write
// them.
Turn Full() {
  Turn t = Bare("tu_full", "r1", 1000);
  t.State = TurnState::kEnded;
  t.EndedAt = base::FromUnixMilli(2000);
  t.Error = "";  // present but empty: kept apart from none
  t.Seq = 7;
  t.NativeID = "native-1";
  t.Source = model::TurnSource::kGoal;
  t.EndReason = model::EndReason::kContextFull;
  t.Usage = model::Usage{10, 20, 30, 40, 50, false};
  t.StartedBy = "acct";
  t.StartedFrom = "se_other";
  t.StartedVia = "run-1";
  t.ContextTokens = 1234;
  t.ContextWindow = 200000;
  t.Model = "m-1";
  return t;
}

// Compares all that the turn access writes except the injections, which have their own writer; a
// test that cares about them checks them itself.
void ExpectSame(const Turn& want, const Turn& got) {
  EXPECT_EQ(want.ID, got.ID);
  EXPECT_EQ(want.SessionID, got.SessionID);
  EXPECT_EQ(want.RuntimeID, got.RuntimeID);
  EXPECT_EQ(want.ExtID, got.ExtID);
  EXPECT_EQ(want.State, got.State);
  EXPECT_EQ(want.OpenedAt, got.OpenedAt);
  EXPECT_EQ(want.EndedAt, got.EndedAt);
  EXPECT_EQ(want.Error, got.Error);
  EXPECT_EQ(want.MemoryRefs, got.MemoryRefs);
  EXPECT_EQ(want.Seq, got.Seq);
  EXPECT_EQ(want.NativeID, got.NativeID);
  EXPECT_EQ(want.Source, got.Source);
  EXPECT_EQ(want.EndReason, got.EndReason);
  // The two usages are dereferenced below, so a mismatch here has to stop. ASSERT leaves only this
  // helper: the fields further down go uncompared, but the calling test runs on.
  ASSERT_EQ(want.Usage.has_value(), got.Usage.has_value());
  if (want.Usage) {
    EXPECT_EQ(want.Usage->Input, got.Usage->Input);
    EXPECT_EQ(want.Usage->CacheRead, got.Usage->CacheRead);
    EXPECT_EQ(want.Usage->CacheWrite, got.Usage->CacheWrite);
    EXPECT_EQ(want.Usage->Output, got.Usage->Output);
    EXPECT_EQ(want.Usage->Reasoning, got.Usage->Reasoning);
    EXPECT_EQ(want.Usage->Partial, got.Usage->Partial);
  }
  EXPECT_EQ(want.Copied, got.Copied);
  EXPECT_EQ(want.StartedBy, got.StartedBy);
  EXPECT_EQ(want.StartedFrom, got.StartedFrom);
  EXPECT_EQ(want.StartedVia, got.StartedVia);
  EXPECT_EQ(want.ContextTokens, got.ContextTokens);
  EXPECT_EQ(want.ContextWindow, got.ContextWindow);
  EXPECT_EQ(want.Model, got.Model);
}

TEST_F(TurnTest, NextSeqCountsPerSession) {
  Write([](Tx& tx) { AddSession(tx, "s2"); });
  std::vector<int64_t> got;
  Write([&](Tx& tx) {
    got.push_back(NextSeq(tx, "s1"));
    got.push_back(NextSeq(tx, "s1"));
    got.push_back(NextSeq(tx, "s2"));
    got.push_back(NextSeq(tx, "s1"));
    got.push_back(NextSeq(tx, "nope"));
  });
  // s1 counts 1, 2 and, after s2 took its own 1, goes on to 3. The unknown session yields 0 and
  // disturbs neither counter.
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 1, 3, 0}));
  EXPECT_EQ(HistSeq("s1"), 3);
  // Taken after a position the caller knows, the count goes on from it.
  Write([&](Tx& tx) {
    // s1 stands at 3, as just checked, so 3 is a true last position. The NextSeq that follows
    // reads the row and gives 5, which shows that the 4 was stored and not merely computed.
    EXPECT_EQ(NextSeqAfter(tx, "s1", 3), 4);
    EXPECT_EQ(NextSeq(tx, "s1"), 5);
  });
  EXPECT_EQ(HistSeq("s1"), 5);
}

// The two turns cover both ends: one with its optional fields set and one without. Reading them
// back is not enough, since an empty text and a NULL could read the same, so the columns are
// checked as well.
TEST_F(TurnTest, InsertKeepsEveryColumnAndEmptiesAsNull) {
  Turn full = Full();
  Turn bare = Bare("tu_bare", "r1", 500);
  Write([&](Tx& tx) {
    InsertTurn(tx, full);
    InsertTurn(tx, bare);
  });
  Read([&](Tx& tx) {
    auto got = TurnByExt(tx, "r1", "ext-tu_full");
    ASSERT_TRUE(got);
    ExpectSame(full, *got);
    got = TurnByExt(tx, "r1", "ext-tu_bare");
    ASSERT_TRUE(got);
    ExpectSame(bare, *got);
    // The ext id exists, but in r1; the lookup is by run and ext id together.
    EXPECT_FALSE(TurnByExt(tx, "r2", "ext-tu_full"));
  });
  // An error that is present but empty is stored as empty text, while the bare turn's missing
  // error is NULL in the query below.
  EXPECT_EQ(Column("tu_full", "error"), "");
  EXPECT_EQ(Column("tu_full", "injections"), "<null>");
  EXPECT_EQ(Column("tu_full", "memory_refs"), "<null>");
  // The row is counted only if all conditions hold at once, so 1 means that the empty strings and
  // the zero token counts were also stored as NULL. The usage state is the exception: it is 0, not
  // NULL.
  EXPECT_EQ(Count(*store_,
                  "SELECT count(*) FROM session_turn WHERE id = 'tu_bare' AND ended_at IS NULL "
                  "AND error IS NULL AND native_id IS NULL AND usage_state = 0 AND usage_input "
                  "IS NULL AND usage_reasoning IS NULL AND started_by IS NULL AND started_from IS "
                  "NULL AND started_via IS NULL AND context_tokens IS NULL AND context_window IS "
                  "NULL AND model IS NULL"),
            1);
}

// The usage_state column carries both how complete the usage is and whether the turn is a fork's
// copy: 0 none, 1 reported, 2 partial, 3 copy.
TEST_F(TurnTest, UsageEncoding) {
  struct Case {
    const char* name;
    bool copied;
    std::optional<model::Usage> usage;
    int64_t state;  // usage_state stored
    bool counts;    // counts stored and read back
  };
  // Five different counts, so that one column can stand for its own field: an output of 4 cannot
  // be confused with an input of 1.
  const model::Usage u{1, 2, 3, 4, 5, false};
  model::Usage partial = u;
  partial.Partial = true;
  // Being a copy outweighs the usage: a copied turn stores state 3 and NULL counts even when it is
  // given usage, and reads back without any.
  const Case cases[] = {
      {"none", false, std::nullopt, 0, false},
      {"reported", false, u, 1, true},
      {"partial", false, partial, 2, true},
      {"copy_with_usage", true, u, 3, false},
      {"copy_without_usage", true, std::nullopt, 3, false},
  };
  // Both writers must encode alike. The pass is part of the id (tu_false_0 to tu_false_4, then
  // tu_true_0 to tu_true_4), because n starts again at 0 and the ext ids must stay unique in r1.
  for (bool through_update : {false, true}) {
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (through_update ? " update" : " insert"));
      Turn t = Bare(fmt::format("tu_{}_{}", through_update, n++), "r1", 100);
      // On the update pass the turn goes in plain, with state 0, so whatever is found afterwards
      // was written by UpdateTurn.
      if (!through_update) {
        t.Copied = c.copied;
        t.Usage = c.usage;
      }
      Write([&](Tx& tx) { InsertTurn(tx, t); });
      if (through_update) {
        t.Copied = c.copied;
        t.Usage = c.usage;
        Write([&](Tx& tx) { UpdateTurn(tx, t); });
      }
      EXPECT_EQ(Column(t.ID, "usage_state"), std::to_string(c.state));
      // The output column stands here for the counts: 4 is u.Output, and NULL shows that the
      // counts were left out rather than stored as zeros.
      EXPECT_EQ(Column(t.ID, "usage_output"), c.counts ? "4" : "<null>");
      auto got = Get(t.ID);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Copied, c.copied);
      ASSERT_EQ(got->Usage.has_value(), c.counts);
      if (c.counts) {
        EXPECT_EQ(got->Usage->Input, 1);
        EXPECT_EQ(got->Usage->Reasoning, 5);
        EXPECT_EQ(got->Usage->Partial, c.usage->Partial);
      }
    }
  }
}

TEST_F(TurnTest, UniqueExtAndNativeIdsWithinARun) {
  Write([&](Tx& tx) {
    InsertTurn(tx, Bare("tu_a", "r1", 1));
    InsertTurn(tx, Bare("tu_b", "r1", 2));  // many turns of a run may lack a native id
    Turn other_run = Bare("tu_c", "r2", 3);
    other_run.ExtID = "ext-tu_a";  // the same ext id in a later run is another turn
    InsertTurn(tx, other_run);
  });
  Read([&](Tx& tx) {
    EXPECT_EQ(TurnByExt(tx, "r1", "ext-tu_a")->ID, "tu_a");
    EXPECT_EQ(TurnByExt(tx, "r2", "ext-tu_a")->ID, "tu_c");
  });
  Turn dup = Bare("tu_dup", "r1", 4);
  dup.ExtID = "ext-tu_a";
  // The refusal comes from the table's own constraint, so it does not depend on callers looking up
  // the ext id first.
  EXPECT_EQ(SqliteRefusal([&] { Write([&](Tx& tx) { InsertTurn(tx, dup); }); }), SQLITE_CONSTRAINT);

  // Starts from the stored turn because UpdateTurn rewrites all changeable columns: a record
  // filled in only partly would clear the others.
  Turn a = *Get("tu_a");
  a.NativeID = "n1";
  Write([&](Tx& tx) { UpdateTurn(tx, a); });
  Read([&](Tx& tx) {
    EXPECT_FALSE(NativeTaken(tx, "r1", "n1", "tu_a"));  // its own id does not count
    // tu_b does not hold n1 itself; the answer is yes because another turn of its run does.
    // Leaving out the given turn lets a turn be written again with the native id it already has.
    EXPECT_TRUE(NativeTaken(tx, "r1", "n1", "tu_b"));
    EXPECT_FALSE(NativeTaken(tx, "r2", "n1", "tu_c"));
  });
  Turn b = *Get("tu_b");
  b.NativeID = "n1";
  // NativeTaken only answers a question. The table enforces the rule too, so an update that skips
  // the question still fails.
  EXPECT_EQ(SqliteRefusal([&] { Write([&](Tx& tx) { UpdateTurn(tx, b); }); }), SQLITE_CONSTRAINT);
  Turn c = *Get("tu_c");
  c.NativeID = "n1";  // another run may hold it
  Write([&](Tx& tx) { UpdateTurn(tx, c); });
}

TEST_F(TurnTest, ChecksRefuseStatesOutsideTheTable) {
  Turn t = Bare("tu_bad", "r1", 1);
  // The cast makes a state that the enum's named values do not cover, which the type system lets
  // through and the table has to stop.
  t.State = static_cast<TurnState>(5);
  EXPECT_EQ(SqliteRefusal([&] { Write([&](Tx& tx) { InsertTurn(tx, t); }); }), SQLITE_CONSTRAINT);
  t.State = TurnState::kRunning;
  // The same id and ext id go in now, which shows that the refused insert left no row behind.
  Write([&](Tx& tx) { InsertTurn(tx, t); });
  t.State = TurnState::kUnset;
  EXPECT_EQ(SqliteRefusal([&] { Write([&](Tx& tx) { UpdateTurn(tx, t); }); }), SQLITE_CONSTRAINT);
}

TEST_F(TurnTest, UpdateRewritesOnlyWhatATurnMayChange) {
  Turn t = Bare("tu_1", "r1", 1000);
  t.Source = model::TurnSource::kPerson;
  Write([&](Tx& tx) {
    InsertTurn(tx, t);
    // Added before the update, so that the update has an injection it could wrongly wipe; the
    // record passed to it has an empty list.
    AddTurnInjection(tx, "tu_1", "inj", {}, "rank", "hook", base::FromUnixMilli(5));
  });
  Turn changed = Full();
  // Only the id finds the row. The session, run, ext id, open time and source are all given
  // different values, so any of them written by mistake would show.
  changed.ID = "tu_1";
  changed.SessionID = "other";
  changed.RuntimeID = "r2";
  changed.ExtID = "changed";
  changed.OpenedAt = base::FromUnixMilli(9);
  changed.Source = model::TurnSource::kHarness;
  changed.Injections.clear();
  changed.MemoryRefs = {"mem_1@2", "mem_3@1"};
  Write([&](Tx& tx) { UpdateTurn(tx, changed); });
  auto got = Get("tu_1");
  ASSERT_TRUE(got);
  // The expected turn is the changed record with the five fixed fields put back to what the insert
  // stored.
  Turn want = changed;
  want.SessionID = "s1";
  want.RuntimeID = "r1";
  want.ExtID = "ext-tu_1";
  want.OpenedAt = t.OpenedAt;
  want.Source = model::TurnSource::kPerson;
  ExpectSame(want, *got);
  // ExpectSame does not look at injections, so their survival is checked here.
  EXPECT_EQ(got->Injections.size(), 1u);
  EXPECT_EQ(Column("tu_1", "memory_refs"), R"(["mem_1@2","mem_3@1"])");

  // Empty values clear their columns again.
  Turn cleared = *got;
  // Starts from the full stored turn, so these columns held values and have to be set back to NULL
  // rather than skipped.
  cleared.MemoryRefs.clear();
  cleared.Error.reset();
  cleared.EndedAt.reset();
  cleared.NativeID.clear();
  cleared.ContextTokens = 0;
  cleared.Model.clear();
  Write([&](Tx& tx) { UpdateTurn(tx, cleared); });
  for (const char* column :
       {"memory_refs", "error", "ended_at", "native_id", "context_tokens", "model"}) {
    EXPECT_EQ(Column("tu_1", column), "<null>") << column;
  }
  got = Get("tu_1");
  EXPECT_TRUE(got->MemoryRefs.empty());
  // The NULL columns read back as 0 and an empty string, the same values that had them stored as
  // NULL.
  EXPECT_EQ(got->ContextTokens, 0);
  EXPECT_EQ(got->Model, "");
}

TEST_F(TurnTest, UpdateRefusesMemoryRefsThatDoNotEncode) {
  Turn t = Bare("tu_1", "r1", 1);
  Write([&](Tx& tx) { InsertTurn(tx, t); });
  // The byte 0xff never occurs in valid UTF-8, so the list cannot be written as JSON.
  t.MemoryRefs = {"mem\xff@1"};
  t.State = TurnState::kEnded;
  auto err = Failure([&] { Write([&](Tx& tx) { UpdateTurn(tx, t); }); });
  EXPECT_EQ(err.text(), "session turn tu_1: memory refs are not valid UTF-8");
  // The same update also asked for the ended state. The column still holds 1, the running state
  // from Bare, so the encoding failed before any column was changed.
  EXPECT_EQ(Column("tu_1", "state"), "1");  // nothing written
}

TEST_F(TurnTest, InjectionsAppend) {
  Write([&](Tx& tx) {
    InsertTurn(tx, Bare("tu_1", "r1", 1));
    // The list starts as NULL, since InsertTurn writes none; the first append has to make the
    // array.
    AddTurnInjection(tx, "tu_1", "inj1", {}, "r", "h", base::FromUnixMilli(10));
  });
  // Pins the stored text itself: the key order, no spaces, empty refs as [] and not null, and the
  // time as Unix milliseconds.
  EXPECT_EQ(Column("tu_1", "injections"),
            R"([{"injection_id":"inj1","refs":[],"ranking":"r","hook":"h","at":10}])");
  Write([&](Tx& tx) {
    AddTurnInjection(tx, "tu_1", "inj2", {"m@1", "m@2"}, "r2", "h2", base::FromUnixMilli(20));
    // An unknown turn raises no error, so it does not undo the append made just before in the same
    // transaction.
    AddTurnInjection(tx, "tu_unknown", "inj3", {}, "", "", base::FromUnixMilli(30));
  });
  auto got = Get("tu_1");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Injections.size(), 2u);
  EXPECT_EQ(got->Injections[0].InjectionID, "inj1");
  EXPECT_TRUE(got->Injections[0].Refs.empty());
  EXPECT_EQ(got->Injections[0].At, base::FromUnixMilli(10));
  EXPECT_EQ(got->Injections[1].InjectionID, "inj2");
  EXPECT_EQ(got->Injections[1].Refs, (std::vector<std::string>{"m@1", "m@2"}));
  EXPECT_EQ(got->Injections[1].Ranking, "r2");
  EXPECT_EQ(got->Injections[1].Hook, "h2");
  EXPECT_EQ(got->Injections[1].At, base::FromUnixMilli(20));
}

TEST_F(TurnTest, StoredJSONThatDoesNotDecode) {
  Write([&](Tx& tx) {
    InsertTurn(tx, Bare("tu_1", "r1", 1));
    // Written with plain SQL because the turn access encodes its lists itself and gives no way to
    // store such texts. The injections are valid JSON of the wrong kind, and the memory refs are
    // broken JSON.
    tx.Exec(
        "UPDATE session_turn SET injections = '[{\"injection_id\": 7}]', memory_refs = '{' "
        "WHERE id = 'tu_1'");
  });
  // The turn still reads, without the lists.
  auto got = Get("tu_1");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Injections.empty());
  EXPECT_TRUE(got->MemoryRefs.empty());
  // Appending to a list that does not decode would lose it: refused.
  auto err = Failure([&] {
    Write([&](Tx& tx) { AddTurnInjection(tx, "tu_1", "inj", {}, "", "", base::FromUnixMilli(1)); });
  });
  // The message leads to the spot: the turn, the column, then the element and key within the list.
  EXPECT_EQ(err.text(),
            "session turn tu_1: stored injections: json: the list[0].injection_id must be a "
            "string, not 7");
  // Now the text is no JSON at all, which fails in the parser and not in the check of kinds, so
  // the message differs.
  Write([&](Tx& tx) { tx.Exec("UPDATE session_turn SET injections = 'x' WHERE id = 'tu_1'"); });
  err = Failure([&] {
    Write([&](Tx& tx) { AddTurnInjection(tx, "tu_1", "inj", {}, "", "", base::FromUnixMilli(1)); });
  });
  EXPECT_EQ(err.text(),
            "session turn tu_1: stored injections: invalid character 'x' looking for beginning of "
            "value");
  // A refused append leaves the stored text as it was, instead of starting a new list over it.
  EXPECT_EQ(Column("tu_1", "injections"), "x");
}

// What stored injection and memory-ref texts read back as, written again. A list that does not
// read leaves the turn without it, and an injection is not appended to it (kRefused).
TEST_F(TurnTest, StoredListsReadBack) {
  // A marker for the table only. It can't be mistaken for a real result, because written lists
  // begin with a bracket.
  constexpr const char* kRefused = "<refused>";
  // One text goes into both columns, so a case tests two readers. An array of strings is a good
  // list of refs but no list of injections; an array of objects is the reverse.
  struct Case {
    std::string stored;
    std::string injections;  // as read and written again; kRefused: read as [], append refused
    std::string refs;        // the same text as memory refs, read and written again
  };
  // What an empty object turns into: missing keys take an empty text, an empty list or 0, and the
  // rewrite spells them all out.
  const std::string bare = R"({"injection_id":"","refs":[],"ranking":"","hook":"","at":0})";
  // A null is accepted as the whole list or as a field's value and gives the empty value, but as
  // an element of a list it refuses the whole list. Unknown keys are dropped, and case matters:
  // "Hook" with a 5 is ignored while "hook" with a 5 refuses. A time must be a plain integer
  // within 64 bits, so 1.5, 1e3 and 9223372036854775808, one above the largest, all refuse.
  // Ignored keys must still parse: -1e999 under "x" refuses the list.
  const Case cases[] = {
      {"[]", "[]", "[]"},
      {"null", "[]", "[]"},
      {" null ", "[]", "[]"},
      {"[{}]", "[" + bare + "]", "[]"},
      {R"([{"injection_id":"i","refs":null,"ranking":null,"hook":"h","at":null,"x":[1]}])",
       R"([{"injection_id":"i","refs":[],"ranking":"","hook":"h","at":0}])", "[]"},
      {R"([{"refs":["a",""],"at":-5},{"at":-0,"Hook":5}])",
       R"([{"injection_id":"","refs":["a",""],"ranking":"","hook":"","at":-5},)" + bare + "]",
       "[]"},
      {R"(["a",""])", kRefused, R"(["a",""])"},
      {R"( ["m@1"] )", kRefused, R"(["m@1"])"},
      {"[null]", kRefused, "[]"},
      {"[5]", kRefused, "[]"},
      {R"(["a",null])", kRefused, "[]"},
      {R"([{"at":1.5}])", kRefused, "[]"},
      {R"([{"at":"1"}])", kRefused, "[]"},
      {R"([{"at":1e3}])", kRefused, "[]"},
      // A time beyond 64 bits is of another kind; it no longer wraps around to a negative one.
      {R"([{"at":18446744073709551615}])", kRefused, "[]"},
      {R"([{"at":9223372036854775808}])", kRefused, "[]"},
      {R"([{"refs":[null]}])", kRefused, "[]"},
      {R"([{"refs":["a",1]}])", kRefused, "[]"},
      {R"([{"refs":"a"}])", kRefused, "[]"},
      {R"([{"hook":5}])", kRefused, "[]"},
      {R"([{"injection_id":null},null])", kRefused, "[]"},
      {"{}", kRefused, "[]"},
      {"x", kRefused, "[]"},
      {"", kRefused, "[]"},
      {"[] []", kRefused, "[]"},
      {"[{\"hook\":\"\xff\"}]", kRefused, "[]"},
      {"[\"\xff\"]", kRefused, "[]"},
      {R"(["\udc00"])", kRefused, "[]"},
      {R"([{"x":-1e999}])", kRefused, "[]"},
  };
  // One turn serves all the cases; since each case overwrites both columns, the append of the case
  // before does not carry over.
  Write([&](Tx& tx) { InsertTurn(tx, Bare("tu_1", "r1", 1)); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Write([&](Tx& tx) {
      // The texts are bound, not joined into the SQL, so that quotes and invalid bytes reach the
      // columns unchanged.
      tx.Exec("UPDATE session_turn SET injections = ?, memory_refs = ? WHERE id = 'tu_1'", c.stored,
              c.stored);
    });
    auto got = Get("tu_1");
    ASSERT_TRUE(got);
    // An unreadable list of refs and an empty one both come out as [] here; either way the turn
    // itself still reads.
    EXPECT_EQ(model::JSONText(got->MemoryRefs), c.refs);
    if (c.injections == kRefused) {
      EXPECT_TRUE(got->Injections.empty());
    } else {
      EXPECT_EQ(model::JSONText(got->Injections), c.injections);
    }
    auto append = [&] {
      Write([&](Tx& tx) {
        AddTurnInjection(tx, "tu_1", "new", {"m"}, "r", "h", base::FromUnixMilli(7));
      });
    };
    if (c.injections == kRefused) {
      // Only the common start of the message is given, because the rest depends on what is wrong
      // with the text.
      EXPECT_TRUE(base::ThrowsText(append, "session turn tu_1: stored injections: "));
      EXPECT_EQ(Column("tu_1", "injections"), c.stored);
    } else {
      append();
      // The append writes the whole list anew, not just a new tail, so the expected text is the
      // list as read plus the new entry. Stored nulls and unknown keys are gone afterwards.
      std::vector<model::TurnInjection> want = got->Injections;
      want.push_back({"new", {"m"}, "r", "h", base::FromUnixMilli(7)});
      EXPECT_EQ(Column("tu_1", "injections"), model::JSONText(want));
    }
  }
}

TEST_F(TurnTest, RunningAndLastPickTheNewest) {
  Write([&](Tx& tx) {
    // Inserted as a, c, b, so that neither the first nor the last row inserted is the right answer
    // by chance.
    InsertTurn(tx, Bare("tu_a", "r1", 100));
    InsertTurn(tx, Bare("tu_c", "r1", 100));  // the same millisecond: the greater id wins
    InsertTurn(tx, Bare("tu_b", "r1", 100));
    // Newer than the others but ended: RunningTurn must pass over it while LastTurn must pick it.
    Turn ended = Bare("tu_d", "r1", 200);
    ended.State = TurnState::kEnded;
    InsertTurn(tx, ended);
  });
  Read([&](Tx& tx) {
    EXPECT_EQ(RunningTurn(tx, "r1")->ID, "tu_c");
    EXPECT_EQ(LastTurn(tx, "r1")->ID, "tu_d");
    EXPECT_FALSE(RunningTurn(tx, "r2"));
    EXPECT_FALSE(LastTurn(tx, "r2"));
  });
}

TEST_F(TurnTest, ListsInTheirOrders) {
  Write([&](Tx& tx) {
    AddSession(tx, "s2");
    AddRuntime(tx, "r3", "s2", 1, RuntimeState::kReady);
    // Open time and position are set apart from each other, so a list sorted by the wrong one
    // comes out in a different order.
    auto add = [&](const std::string& id, const std::string& session, const std::string& run,
                   int64_t opened, int64_t seq, bool copied) {
      Turn t = Bare(id, run, opened);
      t.SessionID = session;
      t.Seq = seq;
      t.Copied = copied;
      InsertTurn(tx, t);
    };
    add("tu_1", "s1", "r1", 100, 3, false);
    add("tu_2", "s1", "r1", 100, 1, false);
    add("tu_3", "s1", "r2", 50, 4, true);
    add("tu_4", "s1", "r2", 300, 2, false);
    add("tu_5", "s2", "r3", 300, 9, false);
  });
  auto ids = [](const std::vector<Turn>& turns) {
    std::vector<std::string> out;
    for (const auto& t : turns) out.push_back(t.ID);
    return out;
  };
  using V = std::vector<std::string>;
  Read([&](Tx& tx) {
    // tu_3 opened at 50 and comes first. tu_2 and tu_1 both opened at 100, and there the lower
    // position goes first, 1 before 3, although the ids alone would say otherwise.
    EXPECT_EQ(ids(Turns(tx, "s1")), (V{"tu_3", "tu_2", "tu_1", "tu_4"}));
    EXPECT_EQ(ids(TurnsAfter(tx, "s1", 0, 10)), (V{"tu_2", "tu_4", "tu_1", "tu_3"}));
    // The position given is itself left out: after 1 come 2, 3 and 4, and the limit of 2 keeps the
    // first two. The fork's copy tu_3 does count in this list, as the call above shows.
    EXPECT_EQ(ids(TurnsAfter(tx, "s1", 1, 2)), (V{"tu_4", "tu_1"}));
    EXPECT_EQ(ids(TurnsAfter(tx, "s1", 4, 10)), V{});
    // Newest first, then session, then position descending; fork copies never.
    EXPECT_EQ(ids(TurnsOpenedSince(tx, base::FromUnixMilli(100))),
              (V{"tu_4", "tu_5", "tu_1", "tu_2"}));
    EXPECT_EQ(ids(TurnsOpenedSince(tx, base::FromUnixMilli(301))), V{});
    // s1's highest run with turns is r2, of generation 2, which is above 1 but not above 2. The
    // only run of s2 has generation 1.
    EXPECT_TRUE(TurnAfter(tx, "s1", 1));
    EXPECT_FALSE(TurnAfter(tx, "s1", 2));
    EXPECT_FALSE(TurnAfter(tx, "s2", 1));
  });
}

TEST_F(TurnTest, EndRunningTurns) {
  Write([&](Tx& tx) {
    // Starts the counter away from zero, so the positions handed out must continue from the
    // session's counter: 11, 12 and 13.
    tx.Exec("UPDATE session_session SET hist_seq = 10 WHERE id = 's1'");
    InsertTurn(tx, Bare("tu_b", "r1", 100));
    InsertTurn(tx, Bare("tu_a", "r1", 100));
    InsertTurn(tx, Bare("tu_0", "r1", 50));
    // This turn opened first of all in r1. If ended turns were not passed over, it would lead the
    // result and take position 11.
    Turn ended = Bare("tu_e", "r1", 10);
    ended.State = TurnState::kEnded;
    ended.Seq = 3;
    InsertTurn(tx, ended);
    InsertTurn(tx, Bare("tu_other", "r2", 10));
  });
  std::vector<Turn> out;
  Write([&](Tx& tx) {
    out = EndRunningTurns(tx, "r1", TurnState::kFailed, base::FromUnixMilli(999),
                          std::string("the runtime ended"));
  });
  // The loop indexes order by the result's size, so a longer result must stop the test here.
  ASSERT_EQ(out.size(), 3u);
  const char* order[] = {"tu_0", "tu_a", "tu_b"};
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(out[i].ID, order[i]);
    EXPECT_EQ(out[i].Seq, 11 + static_cast<int64_t>(i));
    auto got = Get(order[i]);
    ASSERT_TRUE(got);
    // What the function returns must match the rows, so that a caller can use the turns without
    // reading them again.
    ExpectSame(out[i], *got);
    EXPECT_EQ(got->State, TurnState::kFailed);
    EXPECT_EQ(got->EndedAt, base::FromUnixMilli(999));
    EXPECT_EQ(got->Error, "the runtime ended");
    EXPECT_EQ(got->EndReason, model::EndReason::kOther);
  }
  EXPECT_EQ(Get("tu_e")->Seq, 3);
  EXPECT_EQ(Get("tu_other")->State, TurnState::kRunning);
  // From 10 to 13: one position for each of the three ended turns, and none for tu_e or tu_other.
  EXPECT_EQ(HistSeq("s1"), 13);

  // Nothing running: nothing ended and no position taken.
  Write([&](Tx& tx) {
    // The call above ended all running turns of r1, so this one finds none; tu_other still runs,
    // but in r2.
    out = EndRunningTurns(tx, "r1", TurnState::kSuperseded, base::FromUnixMilli(1), std::nullopt);
  });
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(HistSeq("s1"), 13);
}

TEST_F(TurnTest, SessionUsageCountsEndedTurnsThatAreNoCopies) {
  // A session without turns reads as zeros and does not fail.
  Read([&](Tx& tx) {
    auto u = SessionUsage(tx, "s1");
    EXPECT_EQ(u.Turns, 0);
    EXPECT_EQ(u.Usage.Input, 0);
  });
  Write([&](Tx& tx) {
    auto add = [&](const std::string& id, TurnState state, std::optional<model::Usage> usage,
                   bool copied) {
      Turn t = Bare(id, "r1", 1);
      t.State = state;
      t.Usage = usage;
      t.Copied = copied;
      InsertTurn(tx, t);
    };
    // Three of the five count: tu_1, tu_2 and tu_3, the last as unknown for want of usage. Input
    // is 1 + 10 = 11, and the other counts add up likewise. The running turn and the copy carry
    // hundreds, so counting either by mistake would be plain to see.
    add("tu_1", TurnState::kEnded, model::Usage{1, 2, 3, 4, 5, false}, false);
    add("tu_2", TurnState::kFailed, model::Usage{10, 20, 30, 40, 50, true}, false);
    add("tu_3", TurnState::kSuperseded, std::nullopt, false);
    add("tu_4", TurnState::kRunning, model::Usage{100, 100, 100, 100, 100, false}, false);
    add("tu_5", TurnState::kEnded, model::Usage{100, 100, 100, 100, 100, false}, true);
  });
  Read([&](Tx& tx) {
    auto u = SessionUsage(tx, "s1");
    EXPECT_EQ(u.Turns, 3);
    EXPECT_EQ(u.Unknown, 1);
    EXPECT_EQ(u.Partial, 1);
    EXPECT_EQ(u.Usage.Input, 11);
    EXPECT_EQ(u.Usage.CacheRead, 22);
    EXPECT_EQ(u.Usage.CacheWrite, 33);
    EXPECT_EQ(u.Usage.Output, 44);
    EXPECT_EQ(u.Usage.Reasoning, 55);
    // That some usage was partial is told by the Partial count above; the flag inside the summed
    // usage stays false.
    EXPECT_FALSE(u.Usage.Partial);
  });
}

// The session's running totals are what a sum over its turns gives, after each writer of turns:
// the service's turn writes, the import of past conversations, the drop of acknowledged logs and
// the removal of a session, and a turn row written by hand.
TEST_F(TurnTest, SessionUsageIsTheSumOfItsTurnsAfterEveryWriter) {
  // The totals as a walk of every turn of the session gives them.
  auto summed = [](Tx& tx, const std::string& session) {
    std::string out = "<no row>";
    // A comparison gives 1 or 0 in SQLite, so summing it counts the matching turns. SUM over no
    // rows is NULL, hence COALESCE. The filter leaves out running turns (state 1) and fork copies
    // (usage state 3).
    tx.Query(
        "SELECT count(*), COALESCE(SUM(usage_state = 0), 0), COALESCE(SUM(usage_state = 2), 0), "
        "COALESCE(SUM(usage_input), 0), COALESCE(SUM(usage_cache_read), 0), "
        "COALESCE(SUM(usage_cache_write), 0), COALESCE(SUM(usage_output), 0), "
        "COALESCE(SUM(usage_reasoning), 0) FROM session_turn WHERE session_id = ? AND "
        "state <> 1 AND usage_state <> 3",
        {session}, [&](const Row& r) {
          out = fmt::format("{} {} {} {} {} {} {} {}", r.Int64(0), r.Int64(1), r.Int64(2),
                            r.Int64(3), r.Int64(4), r.Int64(5), r.Int64(6), r.Int64(7));
        });
    return out;
  };
  // Puts the kept totals into the same eight numbers in the same order as summed, so the two can
  // be compared as text.
  auto kept = [](Tx& tx, const std::string& session) {
    const model::SessionUsage u = SessionUsage(tx, session);
    EXPECT_FALSE(u.Usage.Partial);
    return fmt::format("{} {} {} {} {} {} {} {}", u.Turns, u.Unknown, u.Partial, u.Usage.Input,
                       u.Usage.CacheRead, u.Usage.CacheWrite, u.Usage.Output, u.Usage.Reasoning);
  };
  auto turn = [](const std::string& id, const std::string& session, const std::string& run,
                 TurnState state, std::optional<model::Usage> usage, bool copied = false) {
    Turn t = Bare(id, run, 10);
    t.SessionID = session;
    t.State = state;
    t.Usage = usage;
    t.Copied = copied;
    return t;
  };
  // Reads the stored turn, changes it and writes it back, so fields the step does not name keep
  // their values. It looks through all three sessions because Get sees only s1. The ASSERT leaves
  // just this lambda.
  auto update = [](Tx& tx, const std::string& id, const std::function<void(Turn&)>& change) {
    std::optional<Turn> t;
    for (const char* s : {"s1", "s2", "s3"}) {
      for (Turn& each : Turns(tx, s)) {
        if (each.ID == id) t = each;
      }
    }
    ASSERT_TRUE(t) << id;
    change(*t);
    UpdateTurn(tx, *t);
  };
  Write([](Tx& tx) {
    AddSession(tx, "s2");
    AddRuntime(tx, "r3", "s2", 1, RuntimeState::kReady);
  });
  const model::Usage some{1, 2, 3, 4, 5, false};
  const model::Usage part{10, 20, 30, 40, 50, true};
  struct Step {
    const char* name;
    std::function<void(Tx&)> write;
  };
  // The order matters: later steps update turns that earlier ones inserted, as with tu_run, which
  // opens in the first step and ends in the third.
  const Step steps[] = {
      {"a turn opens",
       [&](Tx& tx) { InsertTurn(tx, turn("tu_run", "s1", "r1", TurnState::kRunning, some)); }},
      {"ended turns and a fork's copy written whole",
       [&](Tx& tx) {
         InsertTurn(tx, turn("tu_a", "s1", "r1", TurnState::kEnded, some));
         InsertTurn(tx, turn("tu_b", "s1", "r1", TurnState::kFailed, part));
         InsertTurn(tx, turn("tu_c", "s1", "r1", TurnState::kSuperseded, std::nullopt));
         InsertTurn(tx, turn("tu_copy", "s1", "r1", TurnState::kEnded, some, true));
         InsertTurn(tx, turn("tu_s2", "s2", "r3", TurnState::kEnded, part));
       }},
      {"the running turn ends with what it used",
       [&](Tx& tx) {
         // While running, the turn's first usage was in no total. On ending, the new usage alone
         // must be added: 100 input, not 101.
         update(tx, "tu_run", [&](Turn& t) {
           t.State = TurnState::kEnded;
           t.EndedAt = base::FromUnixMilli(20);
           t.Usage = model::Usage{100, 200, 300, 400, 500, false};
         });
       }},
      {"an ended turn's usage reported again",
       [&](Tx& tx) { update(tx, "tu_c", [&](Turn& t) { t.Usage = part; }); }},
      {"an ended turn's usage taken back",
       [&](Tx& tx) { update(tx, "tu_a", [&](Turn& t) { t.Usage.reset(); }); }},
      {"an ended turn rewritten with nothing of its usage changed",
       [&](Tx& tx) {
         // This rewrites a counted turn. Its usage was already added, so the totals must come out
         // the same and not grow a second time.
         update(tx, "tu_b", [&](Turn& t) {
           t.MemoryRefs = {"mem_1@1"};
           t.Model = "m";
         });
         AddTurnInjection(tx, "tu_b", "inj", {}, "r", "h", base::FromUnixMilli(1));
       }},
      {"a fork's copy rewritten",
       [&](Tx& tx) { update(tx, "tu_copy", [&](Turn& t) { t.Usage = some; }); }},
      {"the running turns ended by a new one and by the run's end",
       [&](Tx& tx) {
         // These go into r2 and r3, and the two calls below end them by different states: one
         // without usage, which counts as unknown, and one with usage.
         InsertTurn(tx, turn("tu_r1", "s1", "r2", TurnState::kRunning, std::nullopt));
         InsertTurn(tx, turn("tu_r2", "s2", "r3", TurnState::kRunning, some));
         EndRunningTurns(tx, "r2", TurnState::kSuperseded, base::FromUnixMilli(30), std::nullopt);
         EndRunningTurns(tx, "r3", TurnState::kFailed, base::FromUnixMilli(30),
                         std::string("the runtime ended"));
       }},
      {"past turns imported into a session and into a new one",
       [&](Tx& tx) {
         Turn past = turn("tu_past", "s2", "r3", TurnState::kEnded, some);
         past.Seq = 40;
         AppendImported(tx, "s2", {past}, {});
         // s3 exists only from this step on. Until then both the kept totals and the sum give
         // zeros for it.
         AddSession(tx, "s3");
         AddRuntime(tx, "r4", "s3", 1, RuntimeState::kExited);
         AppendImported(tx, "s3",
                        {turn("tu_i1", "s3", "r4", TurnState::kEnded, part),
                         turn("tu_i2", "s3", "r4", TurnState::kEnded, std::nullopt)},
                        {});
       }},
      {"a turn row written by hand",
       [&](Tx& tx) { AddTurn(tx, "tu_hand", "s1", "r1", TurnState::kEnded, 50, nullptr); }},
      {"acknowledged logs dropped",
       [&](Tx& tx) {
         // Sorts the turns for the drop: the three named ones get position 1, at the acknowledged
         // position, and all others get 100, beyond it. The drop must take a turn's usage out of
         // the totals with the row.
         tx.Exec(
             "UPDATE session_turn SET seq = CASE WHEN id IN ('tu_a', 'tu_copy', 'tu_i1') THEN 1 "
             "ELSE 100 END");
         DropLogs(tx, "s1", Acked{.Turns = 1});
         DropLogs(tx, "s3", Acked{.Turns = 1});
       }},
      {"a session removed", [&](Tx& tx) { DeleteSession(tx, "s2"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The step commits before the check, so the comparison sees the rows as stored and a failure
    // points to the step named in the trace.
    Write(step.write);
    Read([&](Tx& tx) {
      for (const char* s : {"s1", "s2", "s3"}) EXPECT_EQ(kept(tx, s), summed(tx, s)) << s;
    });
  }
  // The writers met every kind of turn: s1 holds a reported, a partial and an unknown one.
  Read([&](Tx& tx) {
    // Left in s1 are tu_run with 100 input, tu_b and tu_c with 10 each, and tu_r1 and tu_hand
    // without usage: 5 turns, 2 unknown, 2 partial, and 100 + 10 + 10 = 120 input. The drop took
    // tu_a and the copy.
    EXPECT_EQ(kept(tx, "s1"), "5 2 2 120 240 360 480 600");
    EXPECT_EQ(kept(tx, "s2"), "0 0 0 0 0 0 0 0");
    // tu_i1 was dropped at position 1, which leaves tu_i2, a turn without usage.
    EXPECT_EQ(kept(tx, "s3"), "1 1 0 0 0 0 0 0");
  });
}

// A message row written directly, so these reads are tested apart from the message writer.
void AddMessage(Tx& tx, const std::string& id, const std::string& runtime, const char* turn,
                Author author, int64_t seq, const char* account, const char* from,
                const char* via) {
  // A null pointer becomes SQL NULL, which is how a message without a turn, account, session or
  // flow run is written here.
  auto opt = [](const char* s) { return s ? store::Arg(s) : store::Arg(nullptr); };
  // The session is fixed as s1, the id doubles as the ext id, and both times are 0, so only seq
  // tells which message came first.
  tx.Exec(
      "INSERT INTO session_message (id, session_id, runtime_id, ext_id, turn_id, author, text, "
      "revision, final, created_at, updated_at, seq, author_account_id, from_session, via_run) "
      "VALUES (?, 's1', ?, ?, ?, ?, 'x', 0, 1, 0, 0, ?, ?, ?, ?)",
      id, runtime, id, opt(turn), author, seq, opt(account), opt(from), opt(via));
}

TEST_F(TurnTest, WhoStartedATurn) {
  Write([&](Tx& tx) {
    // No turn rows are inserted here: TurnStarter answers from the messages. The agent's message
    // has the lowest position, yet it must not name the starter, because only a person's message
    // does.
    AddMessage(tx, "ms_agent", "r1", "tu_1", Author::kAgent, 1, "agent-acct", nullptr, nullptr);
    // Inserted before ms_first but with a higher position, 5 against 3, so the choice must go by
    // position and not by insertion.
    AddMessage(tx, "ms_late", "r1", "tu_1", Author::kPerson, 5, "late", "se_late", "late");
    AddMessage(tx, "ms_first", "r1", "tu_1", Author::kPerson, 3, "acct", "se_from", nullptr);
    AddMessage(tx, "ms_owner", "r1", "tu_2", Author::kPerson, 2, nullptr, nullptr, nullptr);
  });
  Read([&](Tx& tx) {
    auto s = TurnStarter(tx, "tu_1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->StartedBy, "acct");
    EXPECT_EQ(s->StartedFrom, "se_from");
    EXPECT_EQ(s->StartedVia, "");
    s = TurnStarter(tx, "tu_2");
    // A person's message with no account, session or flow run still gives a starter, with three
    // empty texts. That differs from a turn with no person message, which gives nothing.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->StartedBy, "");
    EXPECT_FALSE(TurnStarter(tx, "tu_none"));
  });
}

TEST_F(TurnTest, TaskInputTurn) {
  Write([&](Tx& tx) {
    Turn failed = Bare("tu_f", "r1", 1);
    failed.State = TurnState::kFailed;
    failed.Error = "boom";
    InsertTurn(tx, failed);
    InsertTurn(tx, Bare("tu_r2", "r2", 1));
    AddMessage(tx, "ms_in", "r1", "tu_f", Author::kPerson, 1, nullptr, nullptr, nullptr);
    AddMessage(tx, "ms_loose", "r1", nullptr, Author::kPerson, 2, nullptr, nullptr, nullptr);
    // A message of r1 that names a turn of r2, to show that the run is checked on the turn as well
    // as on the message.
    AddMessage(tx, "ms_cross", "r1", "tu_r2", Author::kPerson, 3, nullptr, nullptr, nullptr);
    AddMessage(tx, "ms_agent", "r1", "tu_f", Author::kAgent, 4, nullptr, nullptr, nullptr);
  });
  struct Case {
    const char* message;
    const char* runtime;
    const char* turn;
    TurnState state;
    const char* error;
  };
  // The message has to be a person's and belong to the given run, otherwise the answer is wholly
  // empty: so for ms_agent, and for ms_in asked for under r2. For ms_cross the message is found,
  // so its turn id comes back, but the state and error stay unset because tu_r2 is not a turn of
  // r1.
  const Case cases[] = {
      {"ms_in", "r1", "tu_f", TurnState::kFailed, "boom"},
      {"ms_loose", "r1", "", TurnState::kUnset, ""},
      // The turn of another run is not this message's turn.
      {"ms_cross", "r1", "tu_r2", TurnState::kUnset, ""},
      {"ms_agent", "r1", "", TurnState::kUnset, ""},
      {"ms_in", "r2", "", TurnState::kUnset, ""},
      {"ms_none", "r1", "", TurnState::kUnset, ""},
  };
  Read([&](Tx& tx) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.message) + " " + c.runtime);
      TaskTurn got = TaskInputTurn(tx, "s1", c.runtime, c.message);
      EXPECT_EQ(got.TurnID, c.turn);
      EXPECT_EQ(got.State, c.state);
      EXPECT_EQ(got.Error, c.error);
    }
  });
}

}  // namespace
}  // namespace quav::session::dal
