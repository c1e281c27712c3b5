/*
 * Drives the queue of held messages through a session store: messages are written in one
 * transaction and read back in another, to see which of them wait, in what order and with what
 * reason. The fixture hides the transactions, so a test states a queue as (id, session) pairs and
 * compares plain lists of ids or reasons. Later tests use raw SQL as well, to pin the stored form
 * of the columns and to plant lists that cannot be read, and check that a refused insert leaves
 * the queue empty.
 */
#include "app/module/session/dal/held.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using model::Held;
using store::Row;
using store::Tx;

// Given to the stop and to the resume alike. They match on the exact text, so a copy differing in
// one character would resume nothing.
constexpr char kStopped[] = "the turn was stopped before it was typed";

// The command id and text derive from the id: "hm_a" gets "cmd-hm_a" and "text of hm_a", which a
// later test compares. The creation time is the same 1000 ms for each message, so it cannot be
// what orders a queue.
Held Message(const std::string& id, const std::string& session) {
  Held h;
  h.ID = id;
  h.SessionID = session;
  h.CommandID = "cmd-" + id;
  h.Text = "text of " + id;
  h.CreatedAt = base::FromUnixMilli(1000);
  return h;
}

// Keeps the order of the list, so one comparison checks both which messages came back and their
// places.
std::vector<std::string> Ids(const std::vector<Held>& list) {
  std::vector<std::string> out;
  for (const Held& h : list) out.push_back(h.ID);
  return out;
}

// Each reading helper opens a transaction of its own and copies the result out of the callback, so
// it shows what the Write before it left behind.
class HeldTest : public testing::SessionStoreTest {
 protected:
  // Holds messages in the order given, each as (id, session).
  void Hold(const std::vector<std::pair<std::string, std::string>>& messages) {
    // The whole list goes into one transaction; the order of the InsertHeld calls becomes the
    // queue order.
    Write([&](Tx& tx) {
      for (const auto& [id, session] : messages) InsertHeld(tx, Message(id, session));
    });
  }
  // Includes messages that failed or were stopped, unlike Next.
  std::vector<std::string> Of(const std::string& session) {
    std::vector<std::string> out;
    Read([&](Tx& tx) { out = Ids(HeldOf(tx, session)); });
    return out;
  }
  // Holds at most one id for a session. The sessions themselves are not in the result, so the
  // expected ids must be written in session order.
  std::vector<std::string> Next() {
    std::vector<std::string> out;
    Read([&](Tx& tx) { out = Ids(HeldNext(tx)); });
    return out;
  }
  bool Waiting(const std::string& session) {
    bool waiting = false;
    Read([&](Tx& tx) { waiting = HoldsWaiting(tx, session); });
    return waiting;
  }
  // The reason of each held message of the session, in queue order.
  std::vector<std::string> Reasons(const std::string& session) {
    // An empty text in the result is a message that waits: {"", "x"} is one waiting, then one that
    // does not.
    std::vector<std::string> out;
    Read([&](Tx& tx) {
      for (const Held& h : HeldOf(tx, session)) out.push_back(h.Reason);
    });
    return out;
  }
};

using IdList = std::vector<std::string>;

// Ids go in as c, a, b, so a queue sorted by id would start with hm_a and fail. Deleting the head
// then brings the next one forward until nothing waits.
TEST_F(HeldTest, QueueKeepsTheOrderHeldNotTheIdOrder) {
  Hold({{"hm_c", "s1"}, {"hm_a", "s1"}, {"hm_b", "s1"}});
  EXPECT_EQ(Of("s1"), (IdList{"hm_c", "hm_a", "hm_b"}));
  EXPECT_EQ(Next(), (IdList{"hm_c"}));
  Write([&](Tx& tx) { EXPECT_TRUE(DeleteHeld(tx, "s1", "hm_c")); });
  EXPECT_EQ(Next(), (IdList{"hm_a"}));
  Write([&](Tx& tx) { EXPECT_TRUE(DeleteHeld(tx, "s1", "hm_a")); });
  EXPECT_EQ(Next(), (IdList{"hm_b"}));
  Write([&](Tx& tx) { EXPECT_TRUE(DeleteHeld(tx, "s1", "hm_b")); });
  EXPECT_EQ(Next(), IdList{});
  EXPECT_FALSE(Waiting("s1"));
}

TEST_F(HeldTest, NextGivesEachSessionsOldestWaitingInSessionOrder) {
  // s2 is held first and its ids sort before s1's, yet s1 comes first.
  Hold({{"hm_1", "s2"}, {"hm_4", "s1"}, {"hm_2", "s2"}, {"hm_3", "s1"}, {"hm_5", "s3"}});
  // The heads are hm_4 for s1, hm_1 for s2 and hm_5 for s3. hm_4 precedes hm_3 in s1 because it
  // was held earlier, though its id is higher.
  EXPECT_EQ(Next(), (IdList{"hm_4", "hm_1", "hm_5"}));
  // A failed head is skipped: the session's next waiting message stands in for it.
  Write([&](Tx& tx) { FailHeld(tx, "hm_4", "typing failed"); });
  EXPECT_EQ(Next(), (IdList{"hm_3", "hm_1", "hm_5"}));
  EXPECT_EQ(Of("s2"), (IdList{"hm_1", "hm_2"}));
  // A session without messages gives an empty list, not an error.
  EXPECT_EQ(Of("none"), IdList{});
}

// A failure takes the message out of the waiting ones without deleting its row, so HeldOf still
// shows it while HeldNext and HoldsWaiting pass over it.
TEST_F(HeldTest, FailedMessageIsListedButNoLongerWaits) {
  Hold({{"hm_a", "s1"}});
  EXPECT_TRUE(Waiting("s1"));
  Write([&](Tx& tx) { FailHeld(tx, "hm_a", "launcher: runtime is not running"); });
  EXPECT_EQ(Reasons("s1"), (IdList{"launcher: runtime is not running"}));
  EXPECT_EQ(Next(), IdList{});
  EXPECT_FALSE(Waiting("s1"));
  // An unknown id touches nothing and is no error.
  Write([&](Tx& tx) { FailHeld(tx, "hm_none", "x"); });
  EXPECT_EQ(Reasons("s1"), (IdList{"launcher: runtime is not running"}));
}

TEST_F(HeldTest, StopAndResumeReturnExactlyTheStoppedOnes) {
  Hold({{"hm_1", "s1"}, {"hm_2", "s1"}, {"hm_3", "s1"}, {"hm_4", "s2"}});
  Write([&](Tx& tx) {
    // Has to come before the stop: hm_2 then already carries a reason, which the stop must neither
    // overwrite nor count.
    FailHeld(tx, "hm_2", "other failure");
    // Counts hm_1 and hm_3; hm_2 has its own reason and hm_4 belongs to s2.
    EXPECT_EQ(StopHeld(tx, "s1", kStopped), 2);
    // Nothing waits any more: a second stop stops nothing.
    EXPECT_EQ(StopHeld(tx, "s1", kStopped), 0);
  });
  EXPECT_EQ(Reasons("s1"), (IdList{kStopped, "other failure", kStopped}));
  EXPECT_FALSE(Waiting("s1"));
  EXPECT_TRUE(Waiting("s2"));  // another session's queue is untouched
  EXPECT_EQ(Next(), (IdList{"hm_4"}));

  // Resuming with another reason changes nothing.
  Write([&](Tx& tx) { ResumeHeld(tx, "s1", "no such reason"); });
  EXPECT_EQ(Reasons("s1"), (IdList{kStopped, "other failure", kStopped}));
  // The same reason of another session is not this session's.
  Write([&](Tx& tx) { ResumeHeld(tx, "s2", kStopped); });
  EXPECT_EQ(Reasons("s1"), (IdList{kStopped, "other failure", kStopped}));

  Write([&](Tx& tx) { ResumeHeld(tx, "s1", kStopped); });
  // hm_1 and hm_3 wait again in the first and third places, while hm_2 keeps its reason because it
  // differs from the one given.
  EXPECT_EQ(Reasons("s1"), (IdList{"", "other failure", ""}));
  // hm_1 is the head of s1 again, so resuming does not move a message to the end.
  EXPECT_EQ(Next(), (IdList{"hm_1", "hm_4"}));
  Write([&](Tx& tx) { EXPECT_TRUE(DeleteHeld(tx, "s1", "hm_1")); });
  // The failed one keeps its place but is passed over.
  EXPECT_EQ(Next(), (IdList{"hm_3", "hm_4"}));
}

// A delete has to match both the session and the id. Either one wrong returns false and leaves the
// row in place.
TEST_F(HeldTest, DeleteOnlyWithTheRightSession) {
  Hold({{"hm_a", "s1"}});
  Write([&](Tx& tx) {
    EXPECT_FALSE(DeleteHeld(tx, "s2", "hm_a"));
    EXPECT_FALSE(DeleteHeld(tx, "s1", "hm_none"));
  });
  EXPECT_EQ(Of("s1"), (IdList{"hm_a"}));
  // A failed message can be cancelled too.
  Write([&](Tx& tx) {
    FailHeld(tx, "hm_a", "x");
    EXPECT_TRUE(DeleteHeld(tx, "s1", "hm_a"));
  });
  EXPECT_EQ(Of("s1"), IdList{});
}

TEST_F(HeldTest, EveryFieldRoundTrips) {
  Held full = Message("hm_full", "s1");
  full.Author = "acc_2";
  // Not in sorted order, so a store that sorted the refs would fail the comparison.
  full.MemoryRefs = {"mem_b@3", "mem_a@1"};
  // The empty title here and the empty account below must come back as empty texts without
  // dropping their elements from the lists.
  full.SessionRefs = {{"se_1", "first"}, {"se_2", ""}};
  full.People = {{"ann", "acc_9"}, {"bob", ""}};
  full.QuoteID = "ms_1";
  full.QuoteExcerpt = "quoted words";
  // The 123 at the end shows that single milliseconds survive the round trip.
  full.CreatedAt = base::FromUnixMilli(1'700'000'000'123);
  Held bare = Message("hm_bare", "s1");
  Write([&](Tx& tx) {
    InsertHeld(tx, full);
    InsertHeld(tx, bare);
  });
  std::vector<Held> got;
  Read([&](Tx& tx) { got = HeldOf(tx, "s1"); });
  ASSERT_EQ(got.size(), 2u);
  // The full message was inserted first. By id the two would come the other way round, as
  // "hm_bare" sorts before "hm_full".
  const Held& g = got[0];
  EXPECT_EQ(g.ID, full.ID);
  EXPECT_EQ(g.SessionID, full.SessionID);
  EXPECT_EQ(g.CommandID, full.CommandID);
  EXPECT_EQ(g.Text, full.Text);
  EXPECT_EQ(g.Author, "acc_2");
  EXPECT_EQ(g.MemoryRefs, full.MemoryRefs);
  ASSERT_EQ(g.SessionRefs.size(), 2u);
  EXPECT_EQ(g.SessionRefs[0].ID, "se_1");
  EXPECT_EQ(g.SessionRefs[0].Title, "first");
  EXPECT_EQ(g.SessionRefs[1].ID, "se_2");
  ASSERT_EQ(g.People.size(), 2u);
  EXPECT_EQ(g.People[0].Username, "ann");
  EXPECT_EQ(g.People[0].AccountID, "acc_9");
  EXPECT_EQ(g.People[1].Username, "bob");
  EXPECT_EQ(g.People[1].AccountID, "");
  EXPECT_EQ(g.QuoteID, "ms_1");
  EXPECT_EQ(g.QuoteExcerpt, "quoted words");
  EXPECT_EQ(g.Reason, "");
  EXPECT_EQ(g.CreatedAt, full.CreatedAt);

  const Held& b = got[1];
  EXPECT_TRUE(b.MemoryRefs.empty());
  EXPECT_TRUE(b.SessionRefs.empty());
  EXPECT_TRUE(b.People.empty());
  EXPECT_EQ(b.Author, "");
  EXPECT_EQ(b.QuoteID, "");

  // As stored: refs one a line, none as the empty text, empty lists and quotes as NULL.
  EXPECT_EQ(Count(*store_,
                  "SELECT count(*) FROM session_held_message WHERE id = 'hm_full' AND "
                  "memory_refs = 'mem_b@3' || char(10) || 'mem_a@1' AND "
                  "session_refs = '[{\"id\":\"se_1\",\"title\":\"first\"},"
                  "{\"id\":\"se_2\",\"title\":\"\"}]' AND "
                  "people = '[{\"username\":\"ann\",\"account_id\":\"acc_9\"},"
                  "{\"username\":\"bob\"}]' AND created_at = 1700000000123"),
            1);
  // In SQL a comparison with '' does not match NULL, so the columns kept as empty text and those
  // kept as NULL are tested differently.
  EXPECT_EQ(Count(*store_,
                  "SELECT count(*) FROM session_held_message WHERE id = 'hm_bare' AND "
                  "memory_refs = '' AND author = '' AND session_refs IS NULL AND people IS NULL "
                  "AND quote_id IS NULL AND quote_excerpt IS NULL"),
            1);
}

// A list that cannot be read must not hide its message: the row still comes back with its text,
// and just the lists are empty.
TEST_F(HeldTest, UnreadableListsReadAsEmpty) {
  Hold({{"hm_a", "s1"}});
  struct Case {
    const char* session_refs;
    const char* people;
  };
  // Text that is not JSON, JSON of the wrong shape (an object in place of a list, or numbers and
  // texts in place of objects), and empty text.
  const Case cases[] = {
      {"not json", "{\"username\":\"x\"}"},
      {"[1, 2]", "[\"ann\"]"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session_refs);
    Write([&](Tx& tx) {
      // Needs no WHERE, as the table holds one row; each case overwrites the values of the one
      // before.
      tx.Exec("UPDATE session_held_message SET session_refs = ?, people = ?", c.session_refs,
              c.people);
    });
    std::vector<Held> got;
    Read([&](Tx& tx) { got = HeldOf(tx, "s1"); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].SessionRefs.empty());
    EXPECT_TRUE(got[0].People.empty());
    EXPECT_EQ(got[0].Text, "text of hm_a");
  }
}

TEST_F(HeldTest, ListsThatDoNotEncodeFailTheInsert) {
  Held bad_ref = Message("hm_1", "s1");
  // The byte ff cannot occur in UTF-8.
  bad_ref.SessionRefs = {{"se_1", "bad \xff title"}};
  Held bad_person = Message("hm_2", "s1");
  // The byte c3 opens a two-byte sequence whose second byte is absent here.
  bad_person.People = {{"bad\xc3", ""}};
  for (const Held& h : {bad_ref, bad_person}) {
    auto failure = Failure([&] { Write([&](Tx& tx) { InsertHeld(tx, h); }); });
    EXPECT_NE(failure.text().find("do not encode"), std::string::npos) << failure.text();
  }
  EXPECT_EQ(Of("s1"), IdList{});
}

// The refs are kept one a line: a ref holding a line feed would come back as two.
TEST_F(HeldTest, MemoryRefsWithALineFeedFailTheInsert) {
  // The offending ref is the last of its list in each case, so its index, counted from 0, is
  // refs.size() - 1: 0, 1 and 0.
  const std::vector<std::string> cases[] = {
      {"mem_a@1\nmem_b@2"},
      {"mem_a@1", "mem_b@2\n"},
      {"\n"},
  };
  for (const auto& refs : cases) {
    SCOPED_TRACE(refs.back());
    Held h = Message("hm_1", "s1");
    h.MemoryRefs = refs;
    auto failure = Failure([&] { Write([&](Tx& tx) { InsertHeld(tx, h); }); });
    EXPECT_EQ(failure.text(), "held message hm_1: memory ref " + std::to_string(refs.size() - 1) +
                                  " holds a line feed");
  }
  EXPECT_EQ(Of("s1"), IdList{});
}

}  // namespace
}  // namespace quav::session::dal
