// The listing and counting statements read through the schema's indexes: a full pass over the
// sessions or their messages where an index serves would grow with every row this device keeps.
// The reads of a session's status, of its usage and of its run's newest turns cost the same
// however many turns the session has had.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "app/module/session/dal/listing.h"
#include "app/module/session/dal/session_query.h"
#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using model::State;
using store::Arg;
using store::Tx;

class PlanTest : public testing::SessionStoreTest {
 protected:
  // The detail lines of the statement's query plan.
  std::vector<std::string> Plan(const std::string& sql, const std::vector<Arg>& args) {
    std::vector<std::string> lines;
    Read([&](Tx& tx) {
      tx.QueryList("EXPLAIN QUERY PLAN " + sql, args,
                   [&](const store::Row& r) { lines.push_back(r.Text(3)); });
    });
    return lines;
  }
};

// Whether a plan line walks a whole table (or alias) row by row, with no index to serve it.
bool FullScan(const std::string& line, const std::string& table) {
  const std::string scan = "SCAN " + table;
  return (line == scan || line.starts_with(scan + " ")) && line.find("INDEX") == std::string::npos;
}

TEST(PlanLine, FullScan) {
  EXPECT_TRUE(FullScan("SCAN session_message", "session_message"));
  EXPECT_TRUE(FullScan("SCAN m", "m"));
  EXPECT_FALSE(
      FullScan("SCAN session_message USING COVERING INDEX session_message_seq", "session_message"));
  EXPECT_FALSE(FullScan("SEARCH session_message USING INDEX x (session_id=?)", "session_message"));
}

TEST_F(PlanTest, ListingAndCountingUseTheIndexes) {
  const std::vector<Arg> one_state{State::kActive};
  struct Case {
    const char* name;
    std::string sql;
    std::vector<Arg> args;
    std::vector<std::string> indexes;     // each named in some line of the plan
    std::vector<std::string> not_walked;  // tables (or aliases) never scanned without an index
  };
  const Case cases[] = {
      {"list by folder",
       internal::ListQuery(1, true, Filter{.Workdir = "/w"}),
       {State::kActive, "/w", 5, 5, "se_x", 20},
       {"session_session_workdir"},
       {"session_session"}},
      {"list by subject",
       internal::ListQuery(2, false, Filter{.Subject = "sub"}),
       {State::kActive, State::kArchived, "sub", 20},
       {"session_session_subject"},
       {"session_session"}},
      {"list of new chats",
       internal::ListQuery(1, true, Filter{.NewChat = true}),
       {State::kActive, 5, 5, "se_x", 20},
       {"session_session_subject"},
       {"session_session"}},
      {"list by agent",
       internal::ListQuery(1, false, Filter{.Agent = "Ada"}),
       {State::kActive, "Ada", 20},
       {"session_session_agent"},
       {"session_session"}},
      {"list by purpose",
       internal::ListQuery(1, false, Filter{.ByPurpose = true}),
       {State::kActive, "", 20},
       {"session_session_purpose"},
       {"session_session"}},
      {"messages counted after their acknowledgement",
       internal::kMessagePositions,
       {},
       {"session_message_seq"},
       {"session_message"}},
      {"idle candidates",
       internal::IdleCandidatesQuery(false),
       {},
       {"session_message_seq", "session_turn_seq", "session_request_session",
        "sqlite_autoindex_session_runtime"},
       {"m", "t", "q", "r"}},
      {"idle candidate, one session",
       internal::IdleCandidatesQuery(true),
       {"se_x"},
       {"sqlite_autoindex_session_session", "session_message_seq"},
       {"s", "m", "t", "q", "r"}},
      {"acknowledged messages still held",
       internal::kHoldsMessagesUpTo,
       {"se_x", 5},
       {"session_message_seq"},
       {"session_message"}},
      {"live sessions",
       internal::LiveSessionsQuery(),
       {},
       {"session_runtime_live", "sqlite_autoindex_session_session"},
       {"s", "r"}},
      {"folders not looked up",
       internal::kUnlookedFolders,
       {10},
       {"session_session_repo_unlooked"},
       {"session_session"}},
      {"a folder's repository recorded",
       internal::kSetRepository,
       {"/top", true, "/w"},
       {"session_session_repo_unlooked"},
       {"session_session"}},
      {"what a session's ended turns used",
       internal::kSessionUsage,
       {"se_x"},
       {"sqlite_autoindex_session_session_1"},
       {"session_session", "session_turn"}},
      {"the sessions of the folders under a folder",
       internal::kFoldersWithin,
       {"/owners/", "/owners0"},
       {"session_session_workdir"},
       {"session_session"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> plan = Plan(c.sql, c.args);
    std::string text;
    for (const std::string& line : plan) text += line + "\n";
    SCOPED_TRACE(text);
    for (const std::string& index : c.indexes) {
      EXPECT_NE(text.find(index), std::string::npos) << index;
    }
    for (const std::string& line : plan) {
      for (const std::string& table : c.not_walked) EXPECT_FALSE(FullScan(line, table)) << table;
    }
  }
}

// The steps SQLite's machine takes to run a statement to its end, on a read-only connection of its
// own to the store; each step is one instruction, a seek or a row a scan or sort passes.
class Steps {
 public:
  explicit Steps(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
  }
  ~Steps() { sqlite3_close(db_); }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  int Of(const std::string& sql, const std::vector<std::string>& args) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << ": " << sql;
      return -1;
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> done(st, &sqlite3_finalize);
    for (size_t i = 0; i < args.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i) + 1, args[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    return sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 0);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Two sessions with one run each, "ra" unread and "rb" read to its end, given more and more ended
// turns of two messages; each run's newest turn ended, so no turn is running.
class HistoryTest : public PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    Write([&](Tx& tx) {
      for (const char* s : {"a", "b"}) {
        AddSession(tx, s);
        AddRuntime(tx, std::string("r") + s, s, 1, model::RuntimeState::kReady);
        tx.Exec("UPDATE session_session SET current_runtime_id = ? WHERE id = ?",
                std::string("r") + s, s);
      }
    });
  }
  // Up to n turns in each session.
  void Grow(int n) {
    Write([&](Tx& tx) {
      for (; turns_ < n; ++turns_) {
        for (const std::string s : {"a", "b"}) {
          const std::string t = s + "t" + std::to_string(turns_);
          const int64_t seq = 3 * turns_;
          for (int m = 1; m <= 2; ++m) {
            tx.Exec(
                "INSERT INTO session_message (id, session_id, runtime_id, ext_id, turn_id, author, "
                "text, revision, final, created_at, updated_at, seq) "
                "VALUES (?, ?, ?, ?, ?, 1, 'x', 1, 1, 0, 0, ?)",
                t + "m" + std::to_string(m), s, "r" + s, t + "m" + std::to_string(m), t, seq + m);
          }
          AddTurn(tx, t, s, "r" + s, model::TurnState::kEnded, turns_, nullptr);
          tx.Exec("UPDATE session_turn SET seq = ? WHERE id = ?", seq + 3, t);
        }
      }
      tx.Exec("UPDATE session_session SET seen_seq = ? WHERE id = 'b'", 3 * turns_);
    });
  }

  int turns_ = 0;
};

TEST_F(HistoryTest, StatusAndNewestTurnReadsCostTheSameAtAnyLength) {
  struct Case {
    const char* name;
    std::string sql;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"seen and last end, unread", internal::kSeenAndLastTurnEnd, {"a"}},
      {"seen and last end, read", internal::kSeenAndLastTurnEnd, {"b"}},
      {"the newest turn's state", internal::kNewestTurnState, {"ra"}},
      {"the newest turn", internal::LastTurnQuery(), {"ra"}},
      {"the newest running turn, of a run with none", internal::RunningTurnQuery(), {"ra"}},
      {"every running turn, of a run with none", internal::RunningTurnsQuery(), {"ra"}},
      {"every session's head", internal::kSessionHeads, {}},
      {"what the session's ended turns used", internal::kSessionUsage, {"a"}},
  };
  Steps steps(store_->Path());
  Grow(10);
  std::vector<int> short_history;
  for (const Case& c : cases) short_history.push_back(steps.Of(c.sql, c.args));
  Grow(1000);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const int long_history = steps.Of(cases[i].sql, cases[i].args);
    EXPECT_GT(short_history[i], 0);
    EXPECT_LE(long_history, short_history[i] + 5) << "10 turns: " << short_history[i];
  }
}

}  // namespace
}  // namespace quav::session::dal
