// A whole conversation written as the session service writes it: a person's message opens a
// turn, the agent streams an answer and asks a question, a message typed meanwhile is held and
// typed once the turn ends, the run ends with a turn and a request still open, and a second run
// starts. The checks are on what the history sequence, the pages and the drops leave behind.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/module/session/dal/held.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/testutil.h"
#include "app/module/session/dal/turn.h"

namespace quav::session::dal {
namespace {

using model::Author;
using model::RequestState;
using model::TurnState;
using store::Tx;
using V = std::vector<std::string>;

class ConversationTest : public testing::SessionStoreTest {
 protected:
  void SetUp() override {
    SessionStoreTest::SetUp();
    AddTwoSessions("q1");
  }

  // Takes the session's next position for a change of the row, and remembers it.
  int64_t Next(Tx& tx, const std::string& session, const std::string& row) {
    int64_t seq = NextSeq(tx, session);
    positions_[session].push_back(seq);
    latest_[row] = seq;
    return seq;
  }

  model::Message Say(Tx& tx, const std::string& id, const std::string& session,
                     const std::string& runtime, const std::string& ext, Author author,
                     const std::string& text) {
    model::Message m;
    m.ID = id;
    m.SessionID = session;
    m.RuntimeID = runtime;
    m.ExtID = ext;
    m.Author = author;
    m.Text = text;
    m.CreatedAt = m.UpdatedAt = at_;
    m.Seq = Next(tx, session, id);
    InsertMessage(tx, m);
    return m;
  }

  // A new turn of the run: a turn still running there is superseded first.
  model::Turn Open(Tx& tx, const std::string& id, const std::string& session,
                   const std::string& runtime, const std::string& ext) {
    for (const auto& t : EndRunningTurns(tx, runtime, TurnState::kSuperseded, at_, std::nullopt)) {
      positions_[session].push_back(t.Seq);
      latest_[t.ID] = t.Seq;
    }
    model::Turn t;
    t.ID = id;
    t.SessionID = session;
    t.RuntimeID = runtime;
    t.ExtID = ext;
    t.State = TurnState::kRunning;
    t.Source = model::TurnSource::kPerson;
    t.OpenedAt = at_;
    t.Seq = Next(tx, session, id);
    InsertTurn(tx, t);
    return t;
  }

  void Join(Tx& tx, model::Message& m, const std::string& turn) {
    m.TurnID = turn;
    m.Seq = Next(tx, m.SessionID, m.ID);
    UpdateMessage(tx, m);
  }

  model::Request Ask(Tx& tx, const std::string& id, const std::string& runtime,
                     const std::string& turn, const std::string& kind) {
    model::Request q;
    q.ID = id;
    q.SessionID = "s1";
    q.RuntimeID = runtime;
    q.ExtID = "ext-" + id;
    q.TurnID = turn;
    q.Kind = kind;
    q.Text = "may I?";
    q.State = RequestState::kOpen;
    q.CreatedAt = at_;
    if (kind == "question") q.Questions = {{"k1", "Which one?", "", {{"a", "", ""}}, false, true}};
    q.Seq = Next(tx, "s1", id);
    InsertRequest(tx, q);
    return q;
  }

  // Every row of the session the three position readers give, each with its position.
  std::map<std::string, int64_t> Stored(const std::string& session) {
    std::map<std::string, int64_t> out;
    Read([&](Tx& tx) {
      for (const auto& t : TurnsAfter(tx, session, 0, 1000)) out[t.ID] = t.Seq;
      for (const auto& m : Messages(tx, session, 0, 1000)) out[m.ID] = m.Seq;
      for (const auto& q : RequestsAfter(tx, session, 0, 1000)) out[q.ID] = q.Seq;
    });
    return out;
  }

  V Ids(const std::string& sql) {
    V out;
    Read(
        [&](Tx& tx) { tx.Query(sql, {}, [&](const store::Row& r) { out.push_back(r.Text(0)); }); });
    return out;
  }

  base::Time at_ = base::FromUnixMilli(1'700'000'000'000);  // every row made in one millisecond
  std::map<std::string, std::vector<int64_t>> positions_;   // by session, in the order taken
  std::map<std::string, int64_t> latest_;                   // by row: its latest change
};

TEST_F(ConversationTest, ScriptedConversation) {
  int64_t seen = 0;
  model::Message p1, a1, p2;
  model::Request question;
  Write([&](Tx& tx) {
    // The person types; the harness opens a turn for it.
    p1 = Say(tx, "ms_p1", "s1", "r1", "person-cmd1", Author::kPerson, "Fix the build");
    Open(tx, "tu_1", "s1", "r1", "t1");
    Join(tx, p1, "tu_1");
    // The agent streams its answer and asks a question.
    a1 = Say(tx, "ms_a1", "s1", "r1", "a1", Author::kAgent, "Look");
    Join(tx, a1, "tu_1");
    a1.Text = "Looking at it";
    a1.Revision = 1;
    a1.Final = true;
    a1.Seq = Next(tx, "s1", "ms_a1");
    UpdateMessage(tx, a1);
    question = Ask(tx, "rq_1", "r1", "tu_1", "question");
    EXPECT_EQ(RequestWaits(tx, "r1").size(), 1u);
    // Another session talks at the same time, on its own sequence.
    Say(tx, "ms_s2", "s2", "q1", "x1", Author::kPerson, "elsewhere");
    Open(tx, "tu_s2", "s2", "q1", "t1");
  });
  Write([&](Tx& tx) {
    // The person writes again while the turn runs: the message is held.
    EXPECT_FALSE(HoldsWaiting(tx, "s1"));
    model::Held h;
    h.ID = "hm_1";
    h.SessionID = "s1";
    h.CommandID = "cmd2";
    h.Text = "and the tests";
    h.CreatedAt = at_;
    InsertHeld(tx, h);
    EXPECT_TRUE(HoldsWaiting(tx, "s1"));
    // The question is answered.
    question.State = RequestState::kAnswered;
    question.Answers = {{"k1", std::vector<std::string>{"a"}, std::nullopt}};
    question.AnswerChoice = "a";
    question.ResolvedAt = at_;
    question.Seq = Next(tx, "s1", "rq_1");
    UpdateRequest(tx, question);
    EXPECT_TRUE(RequestWaits(tx, "r1").empty());
    MarkSeen(tx, "s1");
  });
  Read([&](Tx& tx) { seen = SeenAndLastTurnEnd(tx, "s1").first; });
  Write([&](Tx& tx) {
    // The turn ends; who started it comes from its first person message.
    model::Turn t = *TurnByExt(tx, "r1", "t1");
    auto starter = TurnStarter(tx, t.ID);
    ASSERT_TRUE(starter);
    t.StartedBy = starter->StartedBy;
    t.State = TurnState::kEnded;
    t.EndedAt = at_;
    t.EndReason = model::EndReason::kCompleted;
    t.Usage = model::Usage{100, 10, 5, 50, 0, false};
    t.Seq = Next(tx, "s1", t.ID);
    UpdateTurn(tx, t);
  });
  Read([&](Tx& tx) {
    auto [mark, last_end] = SeenAndLastTurnEnd(tx, "s1");
    EXPECT_EQ(mark, seen);
    EXPECT_GT(last_end, mark);  // ended after the person last looked: unread
  });
  Write([&](Tx& tx) {
    // The held message is typed now that the turn has ended.
    auto next = HeldNext(tx);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].ID, "hm_1");
    p2 = Say(tx, "ms_p2", "s1", "r1", "person-" + next[0].CommandID, Author::kPerson, next[0].Text);
    EXPECT_TRUE(DeleteHeld(tx, "s1", "hm_1"));
    Open(tx, "tu_2", "s1", "r1", "t2");
    Join(tx, p2, "tu_2");
    Ask(tx, "rq_2", "r1", "tu_2", "permission");
    Ask(tx, "rq_3", "r1", "tu_2", "approval");
    // The person writes once more; it is held behind the running turn.
    model::Held h;
    h.ID = "hm_2";
    h.SessionID = "s1";
    h.CommandID = "cmd3";
    h.Text = "later";
    h.CreatedAt = at_;
    InsertHeld(tx, h);
    EXPECT_EQ(TaskMessageByCommand(tx, "s1", "cmd2")->ID, "ms_p2");
  });
  Write([&](Tx& tx) {
    // The run's conversation ends: its running turn fails and its open requests are cancelled,
    // but the approval stays open.
    auto ended = EndRunningTurns(tx, "r1", TurnState::kFailed, at_, "the runtime ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].ID, "tu_2");
    positions_["s1"].push_back(ended[0].Seq);
    latest_["tu_2"] = ended[0].Seq;
    auto open = OpenRequestsOf(tx, "r1");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].ID, "rq_2");
    for (auto& q : open) {
      q.State = RequestState::kCancelled;
      q.ClosedReason = "runtime_ended";
      q.ResolvedAt = at_;
      q.Seq = Next(tx, "s1", q.ID);
      UpdateRequest(tx, q);
    }
    TaskTurn task = TaskInputTurn(tx, "s1", "r1", "ms_p2");
    EXPECT_EQ(task.TurnID, "tu_2");
    EXPECT_EQ(task.State, TurnState::kFailed);
    EXPECT_EQ(task.Error, "the runtime ended");
    // A new run: the harness's turn id t1 again is another turn.
    EXPECT_FALSE(TurnByExt(tx, "r2", "t1"));
    Open(tx, "tu_3", "s1", "r2", "t1");
    EXPECT_TRUE(TurnAfter(tx, "s1", 1));
  });

  // Every change took the session's next position: 1, 2, 3, ... with no gap or repeat, and the
  // other session counted on its own.
  for (const auto& [session, taken] : positions_) {
    SCOPED_TRACE(session);
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], static_cast<int64_t>(i + 1));
    EXPECT_EQ(Count(*store_, "SELECT hist_seq FROM session_session WHERE id = '" + session + "'"),
              static_cast<int64_t>(taken.size()));
  }
  // Each row holds the position of its latest change, and no two rows share one.
  std::map<std::string, int64_t> stored = Stored("s1");
  std::set<int64_t> distinct;
  for (const auto& [row, seq] : stored) {
    EXPECT_EQ(seq, latest_[row]) << row;
    distinct.insert(seq);
  }
  EXPECT_EQ(distinct.size(), stored.size());
  EXPECT_EQ(stored.size(), 9u);  // 3 turns, 3 messages, 3 requests

  // A reader following the session in small pages from the seen mark meets exactly the rows
  // changed after it, each once, each reader going on from the largest position it was given.
  std::map<std::string, int> met;
  Read([&](Tx& tx) {
    for (int64_t from = seen;;) {
      auto page = TurnsAfter(tx, "s1", from, 2);
      if (page.empty()) break;
      for (const auto& t : page) ++met[t.ID];
      from = page.back().Seq;
    }
    for (int64_t from = seen;;) {
      auto page = Messages(tx, "s1", from, 2);
      if (page.empty()) break;
      for (const auto& m : page) ++met[m.ID];
      from = page.back().Seq;
    }
    for (int64_t from = seen;;) {
      auto page = RequestsAfter(tx, "s1", from, 2);
      if (page.empty()) break;
      for (const auto& q : page) ++met[q.ID];
      from = page.back().Seq;
    }
  });
  std::map<std::string, int> want_met;
  for (const auto& [row, seq] : stored) {
    if (seq > seen) want_met[row] = 1;
  }
  EXPECT_EQ(met, want_met);

  // Pages backwards through the messages, all made in the same millisecond, lose and repeat
  // none; the requests of one millisecond list by id.
  V backwards;
  Read([&](Tx& tx) {
    for (int64_t before = 0;;) {
      auto page = LatestMessages(tx, "s1", before, 2);
      if (page.empty()) break;
      for (auto it = page.rbegin(); it != page.rend(); ++it) backwards.push_back(it->ID);
      before = page.front().Seq;
    }
    V listed;
    for (const auto& q : Requests(tx, "s1", RequestState::kUnset)) listed.push_back(q.ID);
    EXPECT_EQ(listed, (V{"rq_1", "rq_2", "rq_3"}));
  });
  EXPECT_EQ(backwards, (V{"ms_p2", "ms_a1", "ms_p1"}));

  // The account server acknowledged everything up to the seen mark: what changed by then goes,
  // except the turn that was still to end.
  Write([&](Tx& tx) { EXPECT_EQ(DropLogs(tx, "s1", Acked{seen, seen, seen}), 3); });
  EXPECT_EQ(Ids("SELECT id FROM session_message WHERE session_id = 's1' ORDER BY id"), V{"ms_p2"});
  EXPECT_EQ(Ids("SELECT id FROM session_request WHERE session_id = 's1' ORDER BY id"),
            (V{"rq_2", "rq_3"}));
  EXPECT_EQ(Ids("SELECT id FROM session_turn WHERE session_id = 's1' ORDER BY id"),
            (V{"tu_1", "tu_2", "tu_3"}));
  // Then everything: the open approval stays, with the turn it points at, and the running turn.
  const int64_t all = positions_["s1"].size();
  Write([&](Tx& tx) { EXPECT_EQ(DropLogs(tx, "s1", Acked{all, all, all}), 3); });
  EXPECT_EQ(Ids("SELECT id FROM session_message WHERE session_id = 's1'"), V{});
  EXPECT_EQ(Ids("SELECT id FROM session_request WHERE session_id = 's1'"), V{"rq_3"});
  EXPECT_EQ(Ids("SELECT id FROM session_turn WHERE session_id = 's1' ORDER BY id"),
            (V{"tu_2", "tu_3"}));
  EXPECT_EQ(Count(*store_, "SELECT logs_from FROM session_session WHERE id = 's1'"),
            latest_["ms_p2"] + 1);
  Read([&](Tx& tx) {
    // What is left still reads, and the held message still waits.
    EXPECT_EQ(Requests(tx, "s1", RequestState::kOpen).size(), 1u);
    EXPECT_EQ(RunningTurn(tx, "r2")->ID, "tu_3");
    auto held = HeldOf(tx, "s1");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].ID, "hm_2");
  });

  // Deleting the session takes everything it owns and nothing of the other session.
  Write([&](Tx& tx) { DeleteSession(tx, "s1"); });
  for (const char* table : {"session_turn", "session_message", "session_request",
                            "session_held_message", "session_runtime", "session_session"}) {
    EXPECT_EQ(
        Count(*store_, std::string("SELECT count(*) FROM ") + table +
                           (std::string(table) == "session_session" ? " WHERE id = 's1'"
                                                                    : " WHERE session_id = 's1'")),
        0)
        << table;
  }
  EXPECT_EQ(Stored("s2"), (std::map<std::string, int64_t>{{"ms_s2", 1}, {"tu_s2", 2}}));
  Write([&](Tx& tx) { EXPECT_EQ(NextSeq(tx, "s2"), 3); });
}

}  // namespace
}  // namespace quav::session::dal
