// The listing and counting statements read through the schema's indexes: a full pass over the
// sessions or their messages where an index serves would grow with every row this device keeps.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quav::session::dal
