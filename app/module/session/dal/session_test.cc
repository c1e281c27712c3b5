#include "app/module/session/dal/session.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using store::Row;
using store::Tx;

class SessionTest : public testing::SessionStoreTest {
 protected:
  static void AddMessage(Tx& tx, const std::string& id, const std::string& session,
                         const std::string& runtime, const char* turn, int64_t seq) {
    tx.Exec(
        "INSERT INTO session_message (id, session_id, runtime_id, ext_id, turn_id, author, text, "
        "revision, final, created_at, updated_at, seq) VALUES (?, ?, ?, ?, ?, 2, 'hi', 1, 1, 0, "
        "0, ?)",
        id, session, runtime, id, turn ? store::Arg(turn) : store::Arg(nullptr), seq);
  }
  static void SetTurnSeq(Tx& tx, const std::string& id, int64_t seq) {
    tx.Exec("UPDATE session_turn SET seq = ? WHERE id = ?", seq, id);
  }
  std::vector<std::string> Ids(const std::string& table) {
    std::vector<std::string> ids;
    Read([&](Tx& tx) {
      tx.Query("SELECT id FROM " + table + " ORDER BY id", {},
               [&](const Row& r) { ids.push_back(r.Text(0)); });
    });
    return ids;
  }
  int64_t LogsFrom(const std::string& id) {
    return Count(*store_, "SELECT logs_from FROM session_session WHERE id = '" + id + "'");
  }
};

TEST_F(SessionTest, Conversations) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    EXPECT_EQ(HarnessConversation(tx, "s1"), "");
    SetHarnessConversation(tx, "s1", "c1");
    SetHarnessConversation(tx, "s1", "c2");
    SetHarnessConversation(tx, "s1", "c1");  // already listed: no failure, no second row
  });
  Read([&](Tx& tx) {
    EXPECT_EQ(HarnessConversation(tx, "s1"), "c1");
    EXPECT_EQ(HarnessConversation(tx, "missing"), "");
  });
  Write([&](Tx& tx) { ForgetHarnessConversation(tx, "s1"); });
  Read([&](Tx& tx) { EXPECT_EQ(HarnessConversation(tx, "s1"), ""); });
  EXPECT_EQ(Count(*store_, "SELECT count(*) FROM session_conversation WHERE session_id = 's1'"), 2);
}

TEST_F(SessionTest, SettersTouchOneColumnOnly) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    tx.Exec("UPDATE session_session SET fork_conversation = 'f' WHERE id = 's1'");
    EndFork(tx, "s1");
    SetHarnessTitle(tx, "s1", "A title");
    SetModeChoice(tx, "s1", "plan");
    SetWorkPath(tx, "s1", "/w/p");
    SetWorkPath(tx, "s1", "/w/p");
  });
  std::string row;
  Read([&](Tx& tx) {
    tx.Query(
        "SELECT fork_conversation, harness_title, mode_choice, work_path, version, updated_at "
        "FROM session_session",
        {}, [&](const Row& r) {
          row = fmt::format("{}|{}|{}|{}|{}|{}", r.Text(0), r.Text(1), r.Text(2), r.Text(3),
                            r.Int64(4), r.Int64(5));
        });
  });
  EXPECT_EQ(row, "|A title|plan|/w/p|1|0");
}

TEST_F(SessionTest, StateReads) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    AddSession(tx, "empty");
    AddRuntime(tx, "r", "s1", 1, 2);
    tx.Exec("UPDATE session_session SET seen_seq = 3 WHERE id = 's1'");
    AddTurn(tx, "ended", "s1", "r", 2, 1, nullptr);
    SetTurnSeq(tx, "ended", 4);
    AddMessage(tx, "m_ended", "s1", "r", "ended", 6);
    AddTurn(tx, "running", "s1", "r", 1, 2, nullptr);
    SetTurnSeq(tx, "running", 9);
    AddMessage(tx, "m_running", "s1", "r", "running", 10);  // a running turn counts not yet
    AddMessage(tx, "m_loose", "s1", "r", nullptr, 11);
    tx.Exec(
        "INSERT INTO session_op (server, account_id, op_id, session_id, seq, kind, state, "
        "reported, at) VALUES ('x', 'a', 'o1', 's1', 1, 1, 3, 0, 0), "
        "('x', 'a', 'o2', 'empty', 1, 1, 3, 4, 0), ('x', 'a', 'o3', 'empty', 2, 1, 1, 0, 0)");
  });
  Read([&](Tx& tx) {
    EXPECT_EQ(SeenAndLastTurnEnd(tx, "s1"), (std::pair<int64_t, int64_t>{3, 6}));
    EXPECT_EQ(SeenAndLastTurnEnd(tx, "empty"), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_EQ(SeenAndLastTurnEnd(tx, "missing"), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_TRUE(HasTurn(tx, "s1"));
    EXPECT_FALSE(HasTurn(tx, "empty"));
    EXPECT_TRUE(OpsUnderWay(tx, "s1"));
    EXPECT_FALSE(OpsUnderWay(tx, "empty"));  // one reported its end, one not yet delivered
  });
}

TEST_F(SessionTest, Counts) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    AddSession(tx, "auto");
    tx.Exec("UPDATE session_session SET purpose = 'review' WHERE id = 'auto'");
    AddRuntime(tx, "old", "s1", 1, 3);
    AddRuntime(tx, "now", "s1", 2, 2);
    AddRuntime(tx, "auto_r", "auto", 1, 1);
    AddMessage(tx, "m1", "s1", "old", nullptr, 1);
    AddMessage(tx, "m2", "s1", "now", nullptr, 2);
    AddMessage(tx, "m3", "s1", "now", nullptr, 3);
    AddMessage(tx, "a1", "auto", "auto_r", nullptr, 1);
    tx.Exec("UPDATE session_message SET author = 3 WHERE id = 'a1'");
  });
  Read([&](Tx& tx) {
    EXPECT_TRUE(SaidBefore(tx, "s1", "now"));
    EXPECT_TRUE(SaidBefore(tx, "s1", "old"));       // m2 and m3 came from another run
    EXPECT_FALSE(SaidBefore(tx, "auto", "other"));  // a system message says nothing
    EXPECT_EQ(CountLivePersonal(tx), 1);
    EXPECT_EQ(CountMessagesAfter(tx, {{"s1", 2}}), 2);  // m3, and a1 of a session not acked
    EXPECT_EQ(CountMessagesAfter(tx, {}), 4);
  });
}

TEST_F(SessionTest, AgentlessSessionsGetTheAgent) {
  Write([&](Tx& tx) {
    const char* rows[][5] = {
        // id, workdir, harness, purpose, origin
        {"a", "/w", "echo", "", "live"},     {"b", "/w", "echo", "", "live"},
        {"c", "/w", "other", "", "live"},    {"d", "/w", "echo", "x", "live"},
        {"e", "/w", "echo", "", "imported"}, {"f", "", "echo", "", "live"},
    };
    for (auto& r : rows) {
      AddSession(tx, r[0]);
      tx.Exec(
          "UPDATE session_session SET workdir = ?, harness = ?, purpose = ?, origin = ? "
          "WHERE id = ?",
          r[1], r[2], r[3], r[4], r[0]);
    }
    tx.Exec("UPDATE session_session SET state = 3 WHERE id = 'c'");
  });
  Read([&](Tx& tx) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(Agentless(tx), (std::vector<P>{{"", "echo"}, {"/w", "echo"}, {"/w", "other"}}));
    EXPECT_EQ(ActiveWorkdirs(tx, "a"), (std::map<std::string, std::string>{
                                           {"b", "/w"}, {"d", "/w"}, {"e", "/w"}, {"f", ""}}));
  });
  Write([&](Tx& tx) { GiveAgent(tx, "Ada", "/w", "echo"); });
  std::vector<std::string> got;
  Read([&](Tx& tx) {
    tx.Query("SELECT id || ':' || agent_name || ':' || version FROM session_session ORDER BY id",
             {}, [&](const Row& r) { got.push_back(r.Text(0)); });
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a:Ada:2", "b:Ada:2", "c::1", "d::1", "e::1", "f::1"}));
}

TEST_F(SessionTest, SetRepositoryOnFoldersNotLookedUp) {
  Write([&](Tx& tx) {
    for (const char* id : {"a", "b", "c"}) AddSession(tx, id);
    tx.Exec("UPDATE session_session SET workdir = '/w' WHERE id IN ('a', 'b')");
    tx.Exec("UPDATE session_session SET workdir = '/v' WHERE id = 'c'");
  });
  auto repo_of = [&] {
    std::vector<std::string> out;
    Read([&](Tx& tx) {
      tx.Query(
          "SELECT id || ':' || IFNULL(repo_of, '-') || ':' || repo_top || ':' || "
          "repo_linked FROM session_session ORDER BY id",
          {}, [&](const Row& r) { out.push_back(r.Text(0)); });
    });
    return out;
  };
  Write([&](Tx& tx) {
    EXPECT_FALSE(SetRepository(tx, "/w", std::nullopt));  // looked up, none found
    EXPECT_FALSE(SetRepository(tx, "/w", model::Repository{"/top", true}));  // already looked up
    EXPECT_TRUE(SetRepository(tx, "/v", model::Repository{"/top", true}));
    EXPECT_FALSE(SetRepository(tx, "/nowhere", model::Repository{"/top", false}));
  });
  EXPECT_EQ(repo_of(), (std::vector<std::string>{"a:/w::0", "b:/w::0", "c:/v:/top:1"}));
}

TEST_F(SessionTest, MarkSeenAnswersOnlyWhenItChanges) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    tx.Exec("UPDATE session_session SET hist_seq = 5 WHERE id = 's1'");
  });
  Write([&](Tx& tx) {
    EXPECT_TRUE(MarkSeen(tx, "s1"));
    EXPECT_FALSE(MarkSeen(tx, "s1"));
    EXPECT_FALSE(MarkSeen(tx, "missing"));
  });
  EXPECT_EQ(Count(*store_, "SELECT seen_seq FROM session_session WHERE id = 's1'"), 5);
}

TEST_F(SessionTest, SetOpenedNeverMovesBack) {
  Write([&](Tx& tx) { AddSession(tx, "s1"); });
  struct Step {
    int64_t at;
    bool changed;
    int64_t stored;
  };
  const Step steps[] = {
      {2000, true, 2000}, {1000, false, 2000}, {2000, false, 2000}, {3000, true, 3000}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    Write([&](Tx& tx) { EXPECT_EQ(SetOpened(tx, "s1", base::FromUnixMilli(s.at)), s.changed); });
    EXPECT_EQ(Count(*store_, "SELECT opened_at FROM session_session"), s.stored);
  }
}

TEST_F(SessionTest, DropLogsWithNothingAckedDropsNothing) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    AddRuntime(tx, "r", "s1", 1, 3);
    AddMessage(tx, "m1", "s1", "r", nullptr, 1);
    tx.Exec("UPDATE session_session SET logs_from = 4");
  });
  Write([&](Tx& tx) { EXPECT_EQ(DropLogs(tx, "s1", Acked{}), 0); });
  EXPECT_EQ(Ids("session_message"), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(LogsFrom("s1"), 4);
}

TEST_F(SessionTest, DropLogsDropsAckedMessagesAndRaisesLogsFrom) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    AddSession(tx, "s2");
    AddRuntime(tx, "r", "s1", 1, 3);
    AddRuntime(tx, "r2", "s2", 1, 3);
    AddMessage(tx, "m3", "s1", "r", nullptr, 3);
    AddMessage(tx, "m5", "s1", "r", nullptr, 5);
    AddMessage(tx, "m9", "s1", "r", nullptr, 9);
    AddMessage(tx, "other", "s2", "r2", nullptr, 1);  // another session's history stays
  });
  Write([&](Tx& tx) { EXPECT_EQ(DropLogs(tx, "s1", Acked{.Messages = 7}), 2); });
  EXPECT_EQ(Ids("session_message"), (std::vector<std::string>{"m9", "other"}));
  EXPECT_EQ(LogsFrom("s1"), 6);
  EXPECT_EQ(LogsFrom("s2"), 0);
  // A lower acknowledgement never moves logs_from back.
  Write([&](Tx& tx) {
    AddMessage(tx, "m1", "s1", "r", nullptr, 1);
    EXPECT_EQ(DropLogs(tx, "s1", Acked{.Messages = 1}), 1);
  });
  EXPECT_EQ(LogsFrom("s1"), 6);
}

TEST_F(SessionTest, DropLogsKeepsOpenAndPointedAtRows) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    AddRuntime(tx, "r", "s1", 1, 2);
    AddTurn(tx, "running", "s1", "r", 1, 1, nullptr);
    AddTurn(tx, "ended", "s1", "r", 2, 2, nullptr);  // its message is not acknowledged
    AddTurn(tx, "asked", "s1", "r", 2, 3, nullptr);  // its open request stays
    AddTurn(tx, "gone", "s1", "r", 2, 4, nullptr);   // all its rows are dropped
    AddTurn(tx, "later", "s1", "r", 2, 5, nullptr);  // beyond the acknowledged turns
    for (auto [turn, seq] :
         {std::pair{"running", 1}, {"ended", 2}, {"asked", 3}, {"gone", 4}, {"later", 20}}) {
      SetTurnSeq(tx, turn, seq);
    }
    AddMessage(tx, "m_ended", "s1", "r", "ended", 15);
    AddMessage(tx, "m_gone", "s1", "r", "gone", 5);
    AddRequest(tx, "q_open", "s1", "r", 1, 6);
    tx.Exec("UPDATE session_request SET turn_id = 'asked' WHERE id = 'q_open'");
    AddRequest(tx, "q_done", "s1", "r", 2, 7);
    tx.Exec("UPDATE session_request SET turn_id = 'gone' WHERE id = 'q_done'");
  });
  Write([&](Tx& tx) {
    // m_gone, q_done and the turn "gone".
    EXPECT_EQ(DropLogs(tx, "s1", Acked{.Messages = 10, .Turns = 10, .Requests = 10}), 3);
  });
  EXPECT_EQ(Ids("session_turn"), (std::vector<std::string>{"asked", "ended", "later", "running"}));
  EXPECT_EQ(Ids("session_message"), (std::vector<std::string>{"m_ended"}));
  EXPECT_EQ(Ids("session_request"), (std::vector<std::string>{"q_open"}));
  EXPECT_EQ(LogsFrom("s1"), 6);
}

TEST_F(SessionTest, DeleteSessionTakesWhatItOwns) {
  Write([&](Tx& tx) {
    for (const char* s : {"s1", "s2"}) {
      AddSession(tx, s);
      std::string run = std::string(s) + "r";
      AddRuntime(tx, run, s, 1, 3);
      AddTurn(tx, std::string(s) + "t", s, run, 2, 1, nullptr);
      AddMessage(tx, std::string(s) + "m", s, run, nullptr, 1);
      AddRequest(tx, std::string(s) + "q", s, run, 2, 2);
      tx.Exec("INSERT INTO session_conversation (conversation, session_id) VALUES (?, ?)",
              std::string(s) + "c", s);
    }
    tx.Exec("INSERT INTO session_upload (kind, id, hash) VALUES ('session', 's1', 'abc')");
  });
  Write([&](Tx& tx) {
    DeleteSession(tx, "s1");
    DeleteSession(tx, "s2");
    DeleteSession(tx, "never");  // no check that it exists: only the removal mark is written
  });
  for (const char* table : {"session_session", "session_runtime", "session_turn", "session_message",
                            "session_request"}) {
    EXPECT_EQ(Ids(table), std::vector<std::string>{}) << table;
  }
  EXPECT_EQ(Count(*store_, "SELECT count(*) FROM session_conversation"), 0);
  std::vector<std::string> marks;
  Read([&](Tx& tx) {
    tx.Query("SELECT kind || ':' || id || ':' || hash FROM session_upload ORDER BY id", {},
             [&](const Row& r) { marks.push_back(r.Text(0)); });
  });
  EXPECT_EQ(marks, (std::vector<std::string>{"session:never:", "session:s1:", "session:s2:"}));
}

}  // namespace
}  // namespace quav::session::dal
