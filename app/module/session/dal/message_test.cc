/*
 * Tests the message storage against a real SQLite store: rows are written in one transaction and
 * read back in another, then compared field by field or by position. Two builders supply the
 * records, one nearly empty and one with every field filled, and tests of updates derive the
 * expected row from what was stored before. Raw column reads cover what the model hides, namely
 * whether an empty value was stored as NULL.
 */
#include "app/module/session/dal/message.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using model::Author;
using model::Message;
using store::Row;
using store::Tx;

class MessageTest : public testing::SessionStoreTest {
 protected:
  // The base set-up runs first because the sessions are added to the store it prepares; the
  // messages below refer to "s1" and "s2".
  void SetUp() override {
    SessionStoreTest::SetUp();
    AddTwoSessions();
  }

  // Reads the stored value past ScanMessage, which gives an empty string for NULL; here NULL shows
  // as "<null>".
  std::string Column(const std::string& id, const std::string& column) {
    return ColumnOf("session_message", id, column);
  }
};

// Leaves the text and all nullable fields empty. The ext id is derived from the id, so "ms_a" gets
// "ext-ms_a" and two bare messages collide only where a test sets that up.
Message Bare(const std::string& id, const std::string& runtime, int64_t seq) {
  Message m;
  m.ID = id;
  m.SessionID = "s1";
  m.RuntimeID = runtime;
  m.ExtID = "ext-" + id;
  m.Author = Author::kAgent;
  m.Seq = seq;
  return m;
}

// Every field gets a value, and no two text fields share one, so a column bound or scanned in the
// wrong place shows up as a mismatch in ExpectSame.
Message Full() {
  Message m = Bare("ms_full", "r1", 4);
  m.TurnID = "tu_1";
  m.Author = Author::kHost;
  m.Text = "hello";
  m.HostKind = "note";
  m.HostRef = "ref";
  m.Revision = 3;
  m.Final = true;
  m.CreatedAt = base::FromUnixMilli(100);
  m.UpdatedAt = base::FromUnixMilli(200);
  m.AuthorAccountID = "acct";
  m.FromSession = "se_from";
  m.FromAgent = "owner:agent";
  m.FromTitle = "from title";
  m.ViaRun = "run";
  m.ViaTitle = "run title";
  m.QuoteID = "ms_q";
  m.QuoteExcerpt = "quoted";
  m.SessionRefs = R"([{"id":"se_x","title":"x"}])";
  m.People = R"([{"username":"ann"}])";
  m.HostArgs = R"({"a":"b"})";
  m.Actions = R"([{"kind":"open"}])";
  m.Memory = R"({"chosen":["m@1"],"recalled":null})";
  return m;
}

// Uses EXPECT throughout, so one run reports all the fields that differ. A field added to Message
// is checked by these tests only once it has a line here and a value in Full.
void ExpectSame(const Message& want, const Message& got) {
  EXPECT_EQ(want.ID, got.ID);
  EXPECT_EQ(want.SessionID, got.SessionID);
  EXPECT_EQ(want.RuntimeID, got.RuntimeID);
  EXPECT_EQ(want.ExtID, got.ExtID);
  EXPECT_EQ(want.TurnID, got.TurnID);
  EXPECT_EQ(want.Author, got.Author);
  EXPECT_EQ(want.Text, got.Text);
  EXPECT_EQ(want.HostKind, got.HostKind);
  EXPECT_EQ(want.HostRef, got.HostRef);
  EXPECT_EQ(want.Revision, got.Revision);
  EXPECT_EQ(want.Final, got.Final);
  EXPECT_EQ(want.CreatedAt, got.CreatedAt);
  EXPECT_EQ(want.UpdatedAt, got.UpdatedAt);
  EXPECT_EQ(want.Seq, got.Seq);
  EXPECT_EQ(want.AuthorAccountID, got.AuthorAccountID);
  EXPECT_EQ(want.FromSession, got.FromSession);
  EXPECT_EQ(want.FromAgent, got.FromAgent);
  EXPECT_EQ(want.FromTitle, got.FromTitle);
  EXPECT_EQ(want.ViaRun, got.ViaRun);
  EXPECT_EQ(want.ViaTitle, got.ViaTitle);
  EXPECT_EQ(want.QuoteID, got.QuoteID);
  EXPECT_EQ(want.QuoteExcerpt, got.QuoteExcerpt);
  EXPECT_EQ(want.SessionRefs, got.SessionRefs);
  EXPECT_EQ(want.People, got.People);
  EXPECT_EQ(want.HostArgs, got.HostArgs);
  EXPECT_EQ(want.Actions, got.Actions);
  EXPECT_EQ(want.Memory, got.Memory);
}

// Reduces a page to its positions, which checks both the choice of rows and their order in one
// comparison.
std::vector<int64_t> Seqs(const std::vector<Message>& list) {
  std::vector<int64_t> out;
  for (const auto& m : list) out.push_back(m.Seq);
  return out;
}

TEST_F(MessageTest, InsertKeepsEveryColumnAndEmptiesAsNull) {
  Message full = Full();
  Message bare = Bare("ms_bare", "r1", 5);
  Write([&](Tx& tx) {
    InsertMessage(tx, full);
    InsertMessage(tx, bare);
  });
  Read([&](Tx& tx) {
    auto got = MessageByID(tx, "ms_full");
    // ASSERT returns from the lambda only; it is there to keep the dereference below from running
    // on an empty optional.
    ASSERT_TRUE(got);
    ExpectSame(full, *got);
    // The comparison above covers the JSON as text; this one also decodes it through the record's
    // accessor.
    EXPECT_EQ(got->MemoryOf()->Chosen, std::vector<std::string>{"m@1"});
    got = MessageByExt(tx, "r1", "ext-ms_bare");
    ASSERT_TRUE(got);
    ExpectSame(bare, *got);
    // The ext id exists, but in run r1, so a lookup under r2 must find nothing.
    EXPECT_FALSE(MessageByExt(tx, "r2", "ext-ms_bare"));
    EXPECT_FALSE(MessageByID(tx, "ms_none"));
  });
  EXPECT_EQ(Column("ms_bare", "text"), "");  // never NULL
  // These are the sixteen columns InsertMessage wraps in EmptyNull; the two lists have to be kept
  // alike.
  for (const char* column :
       {"turn_id", "host_kind", "host_ref", "author_account_id", "host_args", "actions", "memory",
        "from_session", "from_agent", "from_title", "via_run", "via_title", "quote_id",
        "quote_excerpt", "session_refs", "people"}) {
    EXPECT_EQ(Column("ms_bare", column), "<null>") << column;
  }
}

TEST_F(MessageTest, KeysAndChecks) {
  Write([&](Tx& tx) { InsertMessage(tx, Bare("ms_a", "r1", 1)); });
  Message dup = Bare("ms_b", "r1", 2);
  // The id stays different, so the refusal can only come from the pair of run and ext id.
  dup.ExtID = "ext-ms_a";
  EXPECT_EQ(SqliteRefusal([&] { Write([&](Tx& tx) { InsertMessage(tx, dup); }); }),
            SQLITE_CONSTRAINT);
  dup.RuntimeID = "r2";  // the same ext id in another run is another message
  // This insert reuses the id "ms_b" and succeeds, which also shows that the refused write left no
  // row behind.
  Write([&](Tx& tx) { InsertMessage(tx, dup); });
  Message bad = Bare("ms_c", "r1", 3);
  // kUnset is what a forgotten author would be; the table's own constraint refuses it, as no check
  // in InsertMessage does.
  bad.Author = Author::kUnset;
  EXPECT_EQ(SqliteRefusal([&] { Write([&](Tx& tx) { InsertMessage(tx, bad); }); }),
            SQLITE_CONSTRAINT);
}

TEST_F(MessageTest, UpdateRewritesOnlyWhatAMessageMayChange) {
  Message m = Full();
  Write([&](Tx& tx) { InsertMessage(tx, m); });
  // Differs from the stored row also in fields an update must not touch: session, run, ext id,
  // author, creation time and host kind, and the origin and quote fields, which are empty here.
  // Were one of them written, the comparison below would fail.
  Message changed = Bare("ms_full", "r2", 9);
  changed.SessionID = "s2";
  changed.ExtID = "other";
  changed.Author = Author::kPerson;
  changed.Text = "hello world";
  changed.Revision = 4;
  changed.Final = false;
  changed.CreatedAt = base::FromUnixMilli(1);
  changed.UpdatedAt = base::FromUnixMilli(300);
  changed.HostKind = "other-kind";
  changed.HostRef = "ref2";
  changed.HostArgs = R"({"c":"d"})";
  changed.Actions = R"([{"kind":"x","value":"y"}])";
  changed.Memory = R"({"chosen":[],"recalled":["r@1"]})";
  // TurnID empty: the message leaves its turn.
  Write([&](Tx& tx) { UpdateMessage(tx, changed); });
  // Starts from the row as inserted and takes over just the fields UpdateMessage writes, so all
  // others are expected unchanged.
  Message want = m;
  want.TurnID = "";
  want.Text = changed.Text;
  want.Revision = 4;
  want.Final = false;
  want.UpdatedAt = changed.UpdatedAt;
  want.Seq = 9;
  want.HostRef = changed.HostRef;
  want.HostArgs = changed.HostArgs;
  want.Actions = changed.Actions;
  want.Memory = changed.Memory;
  Read([&](Tx& tx) {
    auto got = MessageByID(tx, "ms_full");
    ASSERT_TRUE(got);
    ExpectSame(want, *got);
  });
  // The comparison above sees an empty TurnID either way; only the raw column shows that the turn
  // was cleared to NULL.
  EXPECT_EQ(Column("ms_full", "turn_id"), "<null>");
}

// The update that keeps the text changes all the rest UpdateMessage does; the text's own write
// changes nothing else.
TEST_F(MessageTest, TextKeptByAnUpdateOrWrittenAlone) {
  Message m = Full();
  Write([&](Tx& tx) { InsertMessage(tx, m); });
  Message changed = m;
  // A marker that must not reach the row: the record carries a new text, and the update has to
  // ignore it.
  changed.Text = "not written";
  changed.Revision = 7;
  changed.Final = true;
  changed.UpdatedAt = base::FromUnixMilli(400);
  changed.Seq = 12;
  changed.TurnID = "t9";
  changed.HostRef = "ref3";
  Write([&](Tx& tx) { UpdateMessageKeepingText(tx, changed); });
  Message want = changed;
  want.Text = m.Text;
  Read([&](Tx& tx) { ExpectSame(want, *MessageByID(tx, "ms_full")); });
  Write([&](Tx& tx) { SetMessageText(tx, "ms_full", "the text so far"); });
  // want still holds the revision 7 and position 12 of the update before, so this also proves that
  // writing the text moved neither.
  want.Text = "the text so far";
  Read([&](Tx& tx) { ExpectSame(want, *MessageByID(tx, "ms_full")); });
}

// A harness's update changes its revision, final, time and position, and its text and turn only
// where asked; nothing else of the row, and the writer counts each row it wrote.
TEST_F(MessageTest, AnUpdateGoingOnWritesItsTextAndTurnOnlyWhereAsked) {
  Message m = Full();
  Write([&](Tx& tx) { InsertMessage(tx, m); });
  // All four combinations, one for each statement in the table of UpdateMessageGoingOn.
  const struct {
    bool text, turn;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  int64_t seq = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "text " << c.text << ", turn " << c.turn);
    Message want;
    // Read afresh in each round, because the rounds build on one row: the text goes from "hello"
    // to "hello more" in the second and "hello more more" in the fourth, the turn from "tu_1" to
    // "tu_1x" in the third and "tu_1xx" in the fourth.
    Read([&](Tx& tx) { want = *MessageByID(tx, "ms_full"); });
    Message changed = want;
    // Text and turn are changed in every round, also where they are not asked for, so that a value
    // written without its flag is caught.
    changed.Text = want.Text + " more";
    changed.TurnID = want.TurnID + "x";
    changed.Revision += 1;
    changed.Final = !changed.Final;
    changed.UpdatedAt = base::FromUnixMilli(500 + seq);
    // Raised after its use in the time above: the first round stores time 520 and position 21.
    changed.Seq = ++seq;
    changed.HostRef = "not written";
    Write([&](Tx& tx) {
      // Counted within the same transaction, so the difference is this one update; a change of
      // exactly one also shows that the update found its row.
      const int64_t before = RowsWritten(tx);
      UpdateMessageGoingOn(tx, changed, c.text, c.turn);
      EXPECT_EQ(RowsWritten(tx), before + 1);
    });
    want.Revision = changed.Revision;
    want.Final = changed.Final;
    want.UpdatedAt = changed.UpdatedAt;
    want.Seq = changed.Seq;
    if (c.text) want.Text = changed.Text;
    if (c.turn) want.TurnID = changed.TurnID;
    Read([&](Tx& tx) { ExpectSame(want, *MessageByID(tx, "ms_full")); });
  }
}

// Read without its text, a row has every other column as a whole read gives it; the text is read
// on its own.
TEST_F(MessageTest, ReadWithoutTheTextOrTheTextAlone) {
  Message m = Full();
  Write([&](Tx& tx) { InsertMessage(tx, m); });
  Read([&](Tx& tx) {
    std::optional<Message> got = MessageByExtWithoutText(tx, "r1", "ext-ms_full");
    ASSERT_TRUE(got);
    Message want = m;
    want.Text.clear();
    ExpectSame(want, *got);
    EXPECT_FALSE(MessageByExtWithoutText(tx, "r2", "ext-ms_full"));
    EXPECT_EQ(MessageText(tx, "ms_full"), "hello");
    // An unknown id gives an empty text and no error.
    EXPECT_EQ(MessageText(tx, "nope"), "");
  });
}

TEST_F(MessageTest, PagesByPosition) {
  Write([&](Tx& tx) {
    // Positions 1..25 in s1, inserted out of order and all in one millisecond; s2 interleaved.
    for (int64_t seq : {3, 1, 2}) InsertMessage(tx, Bare(fmt::format("ms_{}", seq), "r1", seq));
    // Odd positions go to r1 and even ones to r2, so a page of the session has to join both runs.
    for (int64_t seq = 4; seq <= 25; ++seq) {
      InsertMessage(tx, Bare(fmt::format("ms_{}", seq), seq % 2 ? "r1" : "r2", seq));
    }
    // Shares position 13 with a message of s1, so a page that failed to filter by session would
    // show 13 twice.
    Message other = Bare("ms_other", "r3", 13);
    other.SessionID = "s2";
    InsertMessage(tx, other);
  });
  // Both ends are included; range(1, 0) is the empty list, used where a page should have nothing.
  auto range = [](int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t i = from; i <= to; ++i) v.push_back(i);
    return v;
  };
  Read([&](Tx& tx) {
    // The limit cuts from the old end: of 25 messages the newest 20 remain, and they come back
    // ascending.
    EXPECT_EQ(Seqs(LatestMessages(tx, "s1", 0, 20)), range(6, 25));
    EXPECT_EQ(Seqs(LatestMessages(tx, "s1", -1, 3)), range(23, 25));
    // The bound itself is left out: before 5 gives 1 to 4, and before 1 gives nothing.
    EXPECT_EQ(Seqs(LatestMessages(tx, "s1", 5, 20)), range(1, 4));
    EXPECT_EQ(Seqs(LatestMessages(tx, "s1", 1, 20)), range(1, 0));
    // Here the limit cuts from the new end, as this direction reads forwards from the given
    // position.
    EXPECT_EQ(Seqs(Messages(tx, "s1", 0, 5)), range(1, 5));
    EXPECT_EQ(Seqs(Messages(tx, "s1", 20, 100)), range(21, 25));
    EXPECT_EQ(Seqs(Messages(tx, "s1", 25, 100)), range(1, 0));
    EXPECT_EQ(Seqs(Messages(tx, "s2", 0, 100)), std::vector<int64_t>{13});
  });
}

TEST_F(MessageTest, NotSentAndTaskMessage) {
  Write([&](Tx& tx) {
    Message note = Bare("ms_note", "r1", 1);
    note.Author = Author::kHost;
    note.HostKind = "message-not-sent";
    note.HostRef = "ms_lost";
    InsertMessage(tx, note);
    // Has a host ref as well but another kind, so NotSent must not take it for a failed sending.
    Message other_kind = Bare("ms_note2", "r1", 2);
    other_kind.Author = Author::kHost;
    other_kind.HostKind = "something-else";
    other_kind.HostRef = "ms_other";
    InsertMessage(tx, other_kind);

    Message typed = Bare("ms_typed", "r2", 5);
    typed.Author = Author::kPerson;
    typed.ExtID = "person-cmd1";
    InsertMessage(tx, typed);
    // Inserted after the message at position 5 but placed at 4, so that insertion order and
    // position order disagree and only sorting by position gives the expected result.
    Message earlier = Bare("ms_earlier", "r1", 4);  // the same command in an earlier run
    earlier.Author = Author::kPerson;
    earlier.ExtID = "person-cmd1";
    InsertMessage(tx, earlier);
    Message agent = Bare("ms_agent", "r1", 3);
    agent.ExtID = "person-cmd2";  // the form, but not a person's
    InsertMessage(tx, agent);
  });
  Read([&](Tx& tx) {
    EXPECT_TRUE(NotSent(tx, "s1", "ms_lost"));
    EXPECT_FALSE(NotSent(tx, "s2", "ms_lost"));
    EXPECT_FALSE(NotSent(tx, "s1", "ms_other"));
    auto got = TaskMessageByCommand(tx, "s1", "cmd1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ID, "ms_earlier");
    // Fails on the author alone: session and ext id match the agent's message.
    EXPECT_FALSE(TaskMessageByCommand(tx, "s1", "cmd2"));
    EXPECT_FALSE(TaskMessageByCommand(tx, "s2", "cmd1"));
  });
}

}  // namespace
}  // namespace quav::session::dal
