/*
 * Checks the import's writes and lookups by building small sessions, runs, turns and messages and
 * reading the tables afterwards. The builders derive ids from the session id, so the parts of one
 * session refer to each other without further wiring. The tests cover a whole import, one that
 * fails midway, the raising of the history and seen positions, the numbering of stored turns, and
 * which conversations count as hosted.
 */
#include "app/module/session/dal/import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/testutil.h"
#include "app/module/session/dal/turn.h"

namespace quav::session::dal {
namespace {

using model::RuntimeState;
using store::Row;
using store::Tx;

// RuntimeID has to equal the ID that RunOf makes for the same session, "rt_" and the session id.
model::Session Imported(const std::string& id, const std::string& key) {
  model::Session s;
  s.ID = id;
  s.ProjectID = "p";
  s.Title = "from history";
  s.Harness = "claude";
  s.State = model::State::kActive;
  s.Version = 1;
  s.CreatedAt = base::FromUnixMilli(1000);
  s.UpdatedAt = base::FromUnixMilli(1000);
  s.Generation = 1;
  s.RuntimeID = "rt_" + id;
  s.Origin = model::kOriginImported;
  s.ImportKey = key;
  s.Workdir = "/w";
  return s;
}

model::Runtime RunOf(const std::string& session) {
  model::Runtime r;
  r.ID = "rt_" + session;
  r.SessionID = session;
  r.Generation = 1;
  r.State = model::RuntimeState::kExited;
  return r;
}

// The turn's ID joins session and ext id, so two calls with the same pair share that ID too. It
// opens at seq milliseconds and ends one later.
model::Turn TurnAt(const std::string& session, const std::string& ext, int64_t seq,
                   const std::string& native = "") {
  model::Turn t;
  t.ID = "tu_" + session + ext;
  t.SessionID = session;
  t.RuntimeID = "rt_" + session;
  t.ExtID = ext;
  t.State = model::TurnState::kEnded;
  t.OpenedAt = base::FromUnixMilli(seq);
  t.EndedAt = base::FromUnixMilli(seq + 1);
  t.Seq = seq;
  t.NativeID = native;
  return t;
}

model::Message MessageAt(const std::string& session, const std::string& ext, int64_t seq) {
  model::Message m;
  m.ID = "ms_" + session + ext;
  m.SessionID = session;
  m.RuntimeID = "rt_" + session;
  m.ExtID = ext;
  m.Author = model::Author::kAgent;
  m.Text = "said " + ext;
  m.Final = true;
  m.Seq = seq;
  return m;
}

class ImportTest : public testing::SessionStoreTest {
 protected:
  // (hist_seq, seen_seq) of the session.
  std::pair<int64_t, int64_t> Seqs(const std::string& id) {
    // Stays at -1 when the session has no row, which keeps a missing session apart from one whose
    // positions are 0.
    std::pair<int64_t, int64_t> out{-1, -1};
    Read([&](Tx& tx) {
      tx.Query("SELECT hist_seq, seen_seq FROM session_session WHERE id = ?", {id},
               [&](const Row& r) {
                 out = {r.Int64(0), r.Int64(1)};
               });
    });
    return out;
  }
};

TEST_F(ImportTest, InsertImportedWritesTheSessionAndItsHistory) {
  Write([&](Tx& tx) {
    // Turns sit at 2 and 4, messages at 3 and 5. The highest position, 5, comes from a message, so
    // a history position taken from the turns alone would be wrong.
    InsertImported(tx, Imported("se_1", "claude:conv-1"), RunOf("se_1"), "conv-1",
                   {TurnAt("se_1", "t1", 2, "n1"), TurnAt("se_1", "t2", 4, "n2")},
                   {MessageAt("se_1", "m1", 3), MessageAt("se_1", "m2", 5)});
  });
  Read([&](Tx& tx) {
    auto got = SessionByImportKey(tx, "claude:conv-1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ID, "se_1");
    EXPECT_EQ(got->Origin, "imported");
    EXPECT_EQ(got->Title, "from history");
    EXPECT_FALSE(SessionByImportKey(tx, "claude:conv-2"));
    EXPECT_EQ(HarnessConversation(tx, "se_1"), "conv-1");
    EXPECT_EQ(HistSeq(tx, "se_1"), 5);
    // An unknown session reads as 0 and raises no error.
    EXPECT_EQ(HistSeq(tx, "se_none"), 0);
  });
  EXPECT_EQ(Seqs("se_1"), (std::pair<int64_t, int64_t>{5, 5}));
  EXPECT_EQ(Count(*store_, "SELECT count(*) FROM session_turn WHERE session_id = 'se_1'"), 2);
  EXPECT_EQ(Count(*store_, "SELECT count(*) FROM session_message WHERE session_id = 'se_1'"), 2);
}

TEST_F(ImportTest, AFailureLeavesNothingBehind) {
  // The second turn repeats the first's ext id in the same run.
  auto failure = Failure([&] {
    Write([&](Tx& tx) {
      InsertImported(tx, Imported("se_1", "claude:c"), RunOf("se_1"), "c",
                     {TurnAt("se_1", "t1", 1), TurnAt("se_1", "t1", 2)}, {});
    });
  });
  EXPECT_NE(failure.text().find("UNIQUE"), std::string::npos) << failure.text();
  // The session, its run, its conversation and the first turn were inserted before the second turn
  // failed, so these zeros show that the transaction was undone, not that the import was refused
  // up front.
  EXPECT_EQ(Count(*store_, "SELECT count(*) FROM session_session"), 0);
  EXPECT_EQ(Count(*store_, "SELECT count(*) FROM session_turn"), 0);
  EXPECT_EQ(Count(*store_, "SELECT count(*) FROM session_conversation"), 0);
}

TEST_F(ImportTest, AppendRaisesTheHistoryToCoverWhatItBrings) {
  // The positions before the append, whether history is brought, and the (hist_seq, seen_seq)
  // wanted after it. The history brought has the seqs 5, 9 and 7.
  struct Case {
    int64_t hist;
    int64_t seen;
    bool with_history;
    std::pair<int64_t, int64_t> want;
  };
  const Case cases[] = {
      {11, 4, true, {11, 11}},  // the session is ahead: it stays, and is seen
      {3, 3, true, {9, 9}},     // the history is ahead: both follow it
      {6, 2, false, {6, 6}},    // nothing brought: the seen mark still follows
  };
  int i = 0;
  for (const Case& c : cases) {
    // A session of its own for each case, so no case starts from the positions another one left.
    const std::string id = fmt::format("se_{}", i++);
    Write([&](Tx& tx) {
      AddSession(tx, id);
      InsertRuntime(tx, RunOf(id));
      tx.Exec("UPDATE session_session SET hist_seq = ?, seen_seq = ? WHERE id = ?", c.hist, c.seen,
              id);
      if (c.with_history) {
        AppendImported(tx, id, {TurnAt(id, "t1", 5), TurnAt(id, "t2", 9)}, {MessageAt(id, "m", 7)});
      } else {
        AppendImported(tx, id, {}, {});
      }
    });
    EXPECT_EQ(Seqs(id), c.want) << id;
  }
}

TEST_F(ImportTest, ImportedTurnsGiveNativeIdsAndTheHighestNumber) {
  Write([&](Tx& tx) {
    AddSession(tx, "se_1");
    InsertRuntime(tx, RunOf("se_1"));
    AddRuntime(tx, "rt_empty", "se_1", 2, RuntimeState::kExited);
    // Numbers come from t1, t7 and 12, so 12 is the highest. "x" and "tt40" give none, and "t-3"
    // cannot raise a maximum that starts at 0. Where the native id is empty, the set gets no
    // entry.
    for (const auto& [ext, native] : std::vector<std::pair<std::string, std::string>>{
             {"t1", "n1"}, {"t7", ""}, {"x", "n3"}, {"12", "n4"}, {"tt40", ""}, {"t-3", ""}}) {
      // The turns share seq 1, as the highest number is taken from the ext ids and not from
      // positions.
      InsertTurn(tx, TurnAt("se_1", ext, 1, native));
    }
  });
  Read([&](Tx& tx) {
    ImportedTurnIDs got = ImportedTurns(tx, "rt_se_1");
    EXPECT_EQ(got.Highest, 12);
    EXPECT_EQ(got.NativeIDs, (std::set<std::string>{"n1", "n3", "n4"}));
    // Belongs to the same session as the first run, so an empty answer shows that the lookup goes
    // by run.
    got = ImportedTurns(tx, "rt_empty");
    EXPECT_EQ(got.Highest, 0);
    EXPECT_TRUE(got.NativeIDs.empty());
  });
}

TEST_F(ImportTest, ConversationHostedByLiveOrContinuedSessions) {
  Write([&](Tx& tx) {
    // Both imports start at generation 1 and are alike but for their names; the UPDATE below alone
    // makes se_cont a continued session.
    InsertImported(tx, Imported("se_imp", "claude:c-imp"), RunOf("se_imp"), "c-imp", {}, {});
    InsertImported(tx, Imported("se_cont", "claude:c-cont"), RunOf("se_cont"), "c-cont", {}, {});
    tx.Exec("UPDATE session_session SET generation = 2 WHERE id = 'se_cont'");
    AddSession(tx, "se_live");
    SetHarnessConversation(tx, "se_live", "c-live");
    // A live session keeps every conversation it had, not only its current one.
    SetHarnessConversation(tx, "se_live", "c-live-2");
  });
  Read([&](Tx& tx) {
    EXPECT_FALSE(ConversationHosted(tx, "c-imp"));
    EXPECT_TRUE(ConversationHosted(tx, "c-cont"));
    EXPECT_TRUE(ConversationHosted(tx, "c-live"));
    EXPECT_TRUE(ConversationHosted(tx, "c-live-2"));
    EXPECT_FALSE(ConversationHosted(tx, "c-none"));
  });
}

}  // namespace
}  // namespace quav::session::dal
