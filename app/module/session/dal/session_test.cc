/*
 * Runs the session row operations against a store and checks both what they answer and what the
 * columns hold afterwards. A test usually fills rows in one write transaction, through the
 * operations or by raw SQL where a state is easier to set directly, and looks at them in a later
 * read. SessionTest holds the shared row builders and readers; IdleTest adds builders for sessions
 * whose last activity is known to the millisecond. Many tests are tables of cases, some of which
 * carry the state of one step into the next.
 */
#include "app/module/session/dal/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/dal/listing.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using model::Author;
using model::RequestState;
using model::RuntimeState;
using model::State;
using model::TurnState;
using store::Row;
using store::Tx;

// The static builders take the caller's transaction, so several rows can go into one write. Ids,
// LogsFrom, Column and Get take none and are called between transactions, once the write they
// check has ended.
class SessionTest : public testing::SessionStoreTest {
 protected:
  // A null turn stores NULL, which makes a message that belongs to no turn. The id also serves as
  // ext_id, and both times are 0, so the message by itself never counts as recent activity. The
  // author is the agent unless a test changes it afterwards.
  static void AddMessage(Tx& tx, const std::string& id, const std::string& session,
                         const std::string& runtime, const char* turn, int64_t seq) {
    tx.Exec(
        "INSERT INTO session_message (id, session_id, runtime_id, ext_id, turn_id, author, text, "
        "revision, final, created_at, updated_at, seq) VALUES (?, ?, ?, ?, ?, ?, 'hi', 1, 1, 0, "
        "0, ?)",
        id, session, runtime, id, turn ? store::Arg(turn) : store::Arg(nullptr), Author::kAgent,
        seq);
  }
  // Fixes a turn's place in the history after AddTurn, for tests that compare turns with messages,
  // the seen mark or an acknowledged position.
  static void SetTurnSeq(Tx& tx, const std::string& id, int64_t seq) {
    tx.Exec("UPDATE session_turn SET seq = ? WHERE id = ?", seq, id);
  }
  // The order by id lets a test compare with a plain sorted list. The table name is joined into
  // the statement, so it must be a literal of the test.
  std::vector<std::string> Ids(const std::string& table) {
    std::vector<std::string> ids;
    Read([&](Tx& tx) {
      tx.Query("SELECT id FROM " + table + " ORDER BY id", {},
               [&](const Row& r) { ids.push_back(r.Text(0)); });
    });
    return ids;
  }
  // The position from which the session's history is still held here, as DropLogs moves it.
  int64_t LogsFrom(const std::string& id) {
    return Count(*store_, "SELECT logs_from FROM session_session WHERE id = '" + id + "'");
  }
  // One column of one session as text, "<null>" for NULL.
  std::string Column(const std::string& id, const std::string& column) {
    // The column reaches the statement as text, so a test may also pass an expression such as
    // repo_of || ':' || repo_top and compare several columns at once.
    return ColumnOf("session_session", id, column);
  }
  // Copies the record out, so it can be looked at after the read transaction has ended; empty when
  // the session does not exist.
  std::optional<model::Session> Get(const std::string& id) {
    std::optional<model::Session> s;
    Read([&](Tx& tx) { s = GetSession(tx, id); });
    return s;
  }
  // Keeps the order of the sessions, so the result can be compared directly where a read defines
  // an order and must be sorted first where it does not.
  static std::vector<std::string> IdsOf(const std::vector<model::Session>& sessions) {
    std::vector<std::string> ids;
    for (const auto& s : sessions) ids.push_back(s.ID);
    return ids;
  }
  // Fills three fields and leaves the rest at their defaults. A base or folder that is not UTF-8
  // passes through untouched, which the encoding test relies on.
  static model::Worktree Tree(std::string repository, std::string base, std::string dir) {
    model::Worktree w;
    w.Repository = std::move(repository);
    w.Base = std::move(base);
    w.Dir = std::move(dir);
    return w;
  }
  static model::PullRequest Pull(std::string url, int64_t number) {
    model::PullRequest p;
    p.URL = std::move(url);
    p.Number = number;
    return p;
  }
  // Only the objective varies; the status is fixed so that the goal is a plausible one to store.
  static model::Goal GoalFor(std::string objective) {
    model::Goal g;
    g.Objective = std::move(objective);
    g.Status = "active";
    return g;
  }
  // A session with every field InsertSession writes set to something other than its zero.
  static model::Session Full() {
    model::Session s;
    s.ID = "se_full";
    s.ProjectID = "pj";
    s.Title = "Title";
    s.Harness = "claude";
    s.Model = "m1";
    s.Effort = "high";
    // Archived, with a time and a reason below, so that all three columns differ from what an
    // active session holds.
    s.State = model::State::kArchived;
    s.Version = 7;
    s.CreatedAt = base::FromUnixMilli(1000);
    s.UpdatedAt = base::FromUnixMilli(2000);
    s.ArchivedAt = base::FromUnixMilli(3000);
    s.ArchivedReason = "harness_retired";
    s.Generation = 2;
    s.Origin = "imported";
    s.ImportKey = "claude:abc";
    s.Workdir = "/w/p";
    s.AgentName = "Ada";
    s.SubjectID = "sub";
    s.CreatedBy = "acct";
    s.Purpose = "secretary";
    s.ForkOf = "se_parent";
    s.ForkConversation = "conv";
    s.ForkTurn = "turn";
    s.FolderChosen = true;
    s.Worktree = Tree("/r", "main", "/r/wt");
    s.Automation = "nightly";
    s.FlowStep = [] {
      // Attempt and AgentStep differ, so a mix-up of the two would show when the step is read
      // back.
      model::FlowStep f;
      f.Run = "run";
      f.Node = "n";
      f.Attempt = 2;
      f.AgentStep = 3;
      return f;
    }();
    // Read back only because the insert records Workdir as the folder this was looked up for;
    // ScanSession drops a repository of another folder.
    s.Repository = model::Repository{"/top", true};
    return s;
  }
  // Seven sessions: live or not, running or not, imported or not.
  void AddRunMix(Tx& tx) {
    // id, title, state, current run state (unset: no run), current points at the run
    struct Mix {
      const char* id;
      const char* title;
      State state;
      RuntimeState run;
      bool current;
    };
    // Only a, b and c have a live current run in an active session. The run of d has exited, e is
    // archived, f has a ready run that the session does not point at, and g has no run. Since b
    // and c share a title, their order has to come from the id.
    const Mix rows[] = {
        {"a", "b-title", State::kActive, RuntimeState::kReady, true},
        {"b", "a-title", State::kActive, RuntimeState::kStarting, true},
        {"c", "a-title", State::kActive, RuntimeState::kReady, true},
        {"d", "x", State::kActive, RuntimeState::kExited, true},
        {"e", "x", State::kArchived, RuntimeState::kReady, true},
        {"f", "x", State::kActive, RuntimeState::kReady, false},
        {"g", "x", State::kActive, RuntimeState::kUnset, false},
    };
    // The session row comes first, then its run, then the pointer from the session to that run.
    for (const Mix& m : rows) {
      AddSession(tx, m.id);
      tx.Exec("UPDATE session_session SET title = ?, state = ? WHERE id = ?", m.title, m.state,
              m.id);
      // Unset stands for "add no run", so g ends here with no current run either.
      if (m.run == RuntimeState::kUnset) continue;
      const std::string run = std::string("r_") + m.id;
      AddRuntime(tx, run, m.id, 1, m.run);
      if (m.current) {
        tx.Exec("UPDATE session_session SET current_runtime_id = ? WHERE id = ?", run, m.id);
      }
    }
  }
};

// Full gives the fields distinct values, so a column read from the wrong position shows up as a
// wrong field. Worktree and flow step are compared through their JSON text, which covers all their
// encoded members at once.
TEST_F(SessionTest, InsertAndGetRoundTrip) {
  const model::Session in = Full();
  Write([&](Tx& tx) { InsertSession(tx, in); });
  const auto out = Get(in.ID);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ID, in.ID);
  EXPECT_EQ(out->ProjectID, "pj");
  EXPECT_EQ(out->Title, "Title");
  EXPECT_EQ(out->Harness, "claude");
  EXPECT_EQ(out->Model, "m1");
  EXPECT_EQ(out->Effort, "high");
  EXPECT_EQ(out->State, model::State::kArchived);
  EXPECT_EQ(out->Version, 7u);
  EXPECT_EQ(out->CreatedAt, in.CreatedAt);
  EXPECT_EQ(out->UpdatedAt, in.UpdatedAt);
  EXPECT_EQ(out->ArchivedAt, in.ArchivedAt);
  EXPECT_EQ(out->ArchivedReason, "harness_retired");
  EXPECT_EQ(out->Generation, 2);
  EXPECT_EQ(out->Origin, "imported");
  EXPECT_EQ(out->ImportKey, "claude:abc");
  EXPECT_EQ(out->Workdir, "/w/p");
  EXPECT_EQ(out->AgentName, "Ada");
  EXPECT_EQ(out->SubjectID, "sub");
  EXPECT_EQ(out->CreatedBy, "acct");
  EXPECT_EQ(out->Purpose, "secretary");
  EXPECT_EQ(out->ForkOf, "se_parent");
  EXPECT_EQ(out->ForkConversation, "conv");
  EXPECT_EQ(out->ForkTurn, "turn");
  EXPECT_TRUE(out->FolderChosen);
  ASSERT_TRUE(out->Worktree);
  EXPECT_EQ(model::JSONText(*out->Worktree), model::JSONText(*in.Worktree));
  EXPECT_EQ(out->Automation, "nightly");
  ASSERT_TRUE(out->FlowStep);
  EXPECT_EQ(model::JSONText(*out->FlowStep), model::JSONText(*in.FlowStep));
  ASSERT_TRUE(out->Repository);
  EXPECT_EQ(out->Repository->Top, "/top");
  EXPECT_TRUE(out->Repository->Worktree);
  // The record has no field for this column: the insert takes it from the folder.
  EXPECT_EQ(Column(in.ID, "repo_of"), "/w/p");
  // An unknown id answers with nothing and does not throw.
  EXPECT_FALSE(Get("se_missing"));
}

// Gives each of these fields a value other than its default, so that a default read back shows the
// insert passed over it and did not merely copy an empty field.
TEST_F(SessionTest, InsertStartsWhatItDoesNotWriteAtItsDefaults) {
  model::Session in = Full();
  in.LogsFrom = 9;
  in.Goal = GoalFor("o");
  in.HarnessTitle = "named";
  in.WorkPath = "/w/p/f";
  in.ModeChoice = "plan";
  in.PullRequest = Pull("u", 1);
  in.OpenedAt = base::FromUnixMilli(5);
  in.RuntimeID = "";
  Write([&](Tx& tx) { InsertSession(tx, in); });
  const auto out = Get(in.ID);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->LogsFrom, 0);
  EXPECT_FALSE(out->Goal);
  EXPECT_EQ(out->HarnessTitle, "");
  EXPECT_EQ(out->WorkPath, "");
  EXPECT_EQ(out->ModeChoice, "");
  EXPECT_FALSE(out->PullRequest);
  EXPECT_FALSE(out->OpenedAt);
  // The history position is not looked at through the record, so the column is read directly.
  EXPECT_EQ(Column(in.ID, "hist_seq"), "0");
  // NULL in the row, though the record above reads it as an empty text.
  EXPECT_EQ(Column(in.ID, "work_path"), "<null>");
}

// Empty text and absent values have to reach the row as NULL, on insert and again on update. The
// import key shows why: it has a unique index, which lets any number of NULLs stand side by side
// but only one empty text.
TEST_F(SessionTest, EmptyValuesAreWrittenAsNull) {
  model::Session s;
  s.ID = "se_bare";
  s.Title = "t";
  s.Harness = "echo";
  s.State = model::State::kActive;
  s.Version = 1;
  Write([&](Tx& tx) {
    InsertSession(tx, s);
    s.ID = "se_bare2";  // a second empty import key must not collide on the unique index
    InsertSession(tx, s);
  });
  for (const char* column : {"current_runtime_id", "import_key", "archived_reason", "archived_at",
                             "worktree", "flow_step", "repo_of", "goal", "pull_request"}) {
    EXPECT_EQ(Column("se_bare", column), "<null>") << column;
  }
  // The record left the origin empty; the row still gets "live", so this column does not follow
  // the rule of the ones above.
  EXPECT_EQ(Column("se_bare", "origin"), "live");
  const auto out = Get("se_bare");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Origin, "live");
  EXPECT_FALSE(out->ArchivedAt);
  EXPECT_FALSE(out->Worktree);
  EXPECT_FALSE(out->FlowStep);
  EXPECT_FALSE(out->Repository);
  // Emptied again by an update, they go back to NULL.
  model::Session u = s;
  // The insert above changed s.ID to the second session, so the copy has to be pointed back at the
  // first.
  u.ID = "se_bare";
  u.RuntimeID = "rt_1";
  u.ImportKey = "k";
  u.ArchivedReason = "r";
  Write([&](Tx& tx) { UpdateSession(tx, u); });
  EXPECT_EQ(Column("se_bare", "import_key"), "k");
  // The three values just stored are emptied again, which tells writing NULL apart from leaving
  // the column as it was.
  u.RuntimeID = u.ImportKey = u.ArchivedReason = "";
  Write([&](Tx& tx) { UpdateSession(tx, u); });
  for (const char* column : {"current_runtime_id", "import_key", "archived_reason"}) {
    EXPECT_EQ(Column("se_bare", column), "<null>") << column;
  }
}

// The current conversation and the list of past ones are kept apart. After c1, c2 and c1 again the
// current one is c1 and the list has two rows; forgetting clears the first and leaves the list at
// two.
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
    // A missing session answers like one with no conversation.
    EXPECT_EQ(HarnessConversation(tx, "missing"), "");
  });
  Write([&](Tx& tx) { ForgetHarnessConversation(tx, "s1"); });
  Read([&](Tx& tx) { EXPECT_EQ(HarnessConversation(tx, "s1"), ""); });
  EXPECT_EQ(Count(*store_, "SELECT count(*) FROM session_conversation WHERE session_id = 's1'"), 2);
}

// Runs the small setters one after another on one session and reads all their columns together, so
// a setter that wrote into another's column would spoil the result.
TEST_F(SessionTest, SettersTouchOneColumnOnly) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    // Gives EndFork something to clear; on a fresh session the column would prove nothing.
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
  // The leading empty field is the cleared fork conversation. Version 1 and update time 0 are
  // still those of the new session, although five setter calls have run.
  EXPECT_EQ(row, "|A title|plan|/w/p|1|0");
}

// A head's unread mark is SeenAndLastTurnEnd's, and its run carries what a status reads of the
// current run, for histories where the two reads take different roads.
TEST_F(SessionTest, HeadsTellUnreadAsTheSeenMarkDoesAndCarryTheCurrentRun) {
  struct Case {
    const char* id;
    std::function<void(Tx&)> rows;  // after the session, its run "r_<id>" and its seen mark 3
  };
  // Adds a turn at a chosen history position. The run it names has to exist already, which the
  // loop below sees to before it calls a case.
  auto turn = [](Tx& tx, const std::string& s, const std::string& t, TurnState state, int64_t seq) {
    AddTurn(tx, t, s, "r_" + s, state, seq, nullptr);
    SetTurnSeq(tx, t, seq);
  };
  // All cases start with the seen mark at 3. An ended turn at 2 with a message at 3 is read to its
  // end, since 3 is not above 3. A turn ended at 4 is unread, as is one ended at 2 whose message
  // came at 7. With an ended turn at 1, a running turn at 5, its message at 6 and a loose message
  // at 8, only the 1 counts, so nothing is unread. A failed turn at 9 counts like an ended one.
  const Case cases[] = {
      {"no_turn", [](Tx&) {}},
      {"seen_to_its_end",
       [&](Tx& tx) {
         AddMessage(tx, "m1", "seen_to_its_end", "r_seen_to_its_end", nullptr, 0);
         turn(tx, "seen_to_its_end", "t1", TurnState::kEnded, 2);
         AddMessage(tx, "m2", "seen_to_its_end", "r_seen_to_its_end", "t1", 3);
       }},
      {"an_ended_turn_past_it",
       [&](Tx& tx) { turn(tx, "an_ended_turn_past_it", "t2", TurnState::kEnded, 4); }},
      {"a_late_message_of_an_ended_turn",
       [&](Tx& tx) {
         turn(tx, "a_late_message_of_an_ended_turn", "t3", TurnState::kEnded, 2);
         AddMessage(tx, "m3", "a_late_message_of_an_ended_turn",
                    "r_a_late_message_of_an_ended_turn", "t3", 7);
       }},
      {"only_a_running_turn_past_it",
       [&](Tx& tx) {
         turn(tx, "only_a_running_turn_past_it", "t4", TurnState::kEnded, 1);
         turn(tx, "only_a_running_turn_past_it", "t5", TurnState::kRunning, 5);
         AddMessage(tx, "m5", "only_a_running_turn_past_it", "r_only_a_running_turn_past_it", "t5",
                    6);
         AddMessage(tx, "m6", "only_a_running_turn_past_it", "r_only_a_running_turn_past_it",
                    nullptr, 8);
       }},
      {"a_failed_turn_past_it",
       [&](Tx& tx) {
         turn(tx, "a_failed_turn_past_it", "t6", TurnState::kFailed, 9);
         // Sets every run column that a head carries to something other than its default, so that
         // two columns read in the wrong order cannot go unnoticed.
         tx.Exec(
             "UPDATE session_runtime SET state = ?, error = 'gone', exit_code = 2, stopped = 1, "
             "stop_intent = 'linger', readiness = 1 WHERE id = 'r_a_failed_turn_past_it'",
             RuntimeState::kExited);
       }},
  };
  Write([&](Tx& tx) {
    for (const Case& c : cases) {
      AddSession(tx, c.id);
      AddRuntime(tx, std::string("r_") + c.id, c.id, 1, RuntimeState::kReady);
      // The seen mark and the current run are in place before the case adds its own rows.
      tx.Exec("UPDATE session_session SET seen_seq = 3, current_runtime_id = ? WHERE id = ?",
              std::string("r_") + c.id, c.id);
      c.rows(tx);
    }
    // Archived: no status of its own, so no run and never unread.
    AddSession(tx, "archived");
    AddRuntime(tx, "r_archived", "archived", 1, RuntimeState::kReady);
    // An ended turn past the seen mark, which would make the session unread were it still active.
    turn(tx, "archived", "t7", TurnState::kEnded, 4);
    tx.Exec(
        "UPDATE session_session SET state = ?, current_runtime_id = 'r_archived' "
        "WHERE id = 'archived'",
        State::kArchived);
  });
  Read([&](Tx& tx) {
    std::map<std::string, SessionHead> heads;
    for (SessionHead& h : SessionHeads(tx)) heads[h.ID] = h;
    // One head for each case and one for the archived session: a session must appear once, and one
    // without a current run to show must not fall out of the join.
    ASSERT_EQ(heads.size(), std::size(cases) + 1);
    std::map<std::string, int64_t> rows;
    // Reads the rowids separately, to check the last column of the heads statement against the
    // table itself.
    tx.Query("SELECT rowid, id FROM session_session", {},
             [&](const Row& r) { rows[r.Text(1)] = r.Int64(0); });
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      const SessionHead& h = heads[c.id];
      const auto [seen, last_end] = SeenAndLastTurnEnd(tx, c.id);
      // The heads decide this by looking for a first match, the other read by computing the
      // highest position. Comparing the two keeps them in step when either query changes; the
      // fixed expectations after the loop catch an error they might share.
      EXPECT_EQ(h.Unread, last_end > seen) << seen << " " << last_end;
      EXPECT_EQ(h.Row, rows[c.id]);
      EXPECT_EQ(h.State, State::kActive);
      EXPECT_EQ(h.Title, "t");
      EXPECT_EQ(h.Harness, "echo");
      ASSERT_TRUE(h.Run);
      // Read in full by its own operation, so the partial run of the head is compared with the
      // same stored row.
      const model::Runtime run = *GetRuntime(tx, std::string("r_") + c.id);
      EXPECT_EQ(h.Run->ID, run.ID);
      EXPECT_EQ(h.Run->State, run.State);
      EXPECT_EQ(h.Run->Readiness, run.Readiness);
      EXPECT_EQ(h.Run->Error, run.Error);
      EXPECT_EQ(h.Run->ExitCode, run.ExitCode);
      EXPECT_EQ(h.Run->Stopped, run.Stopped);
      EXPECT_EQ(h.Run->StopIntent, run.StopIntent);
    }
    EXPECT_TRUE(heads["an_ended_turn_past_it"].Unread);
    EXPECT_TRUE(heads["a_late_message_of_an_ended_turn"].Unread);
    EXPECT_FALSE(heads["only_a_running_turn_past_it"].Unread);
    EXPECT_EQ(heads["a_failed_turn_past_it"].Run->Error, "gone");
    EXPECT_EQ(heads["archived"].State, State::kArchived);
    EXPECT_FALSE(heads["archived"].Unread);
    // The row does point at a run, but a head carries one only for an active session.
    EXPECT_FALSE(heads["archived"].Run);
  });
}

// One session with history and one without, so each read is seen to answer both ways.
TEST_F(SessionTest, StateReads) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    AddSession(tx, "empty");
    AddRuntime(tx, "r", "s1", 1, RuntimeState::kReady);
    tx.Exec("UPDATE session_session SET seen_seq = 3 WHERE id = 's1'");
    AddTurn(tx, "ended", "s1", "r", TurnState::kEnded, 1, nullptr);
    SetTurnSeq(tx, "ended", 4);
    AddMessage(tx, "m_ended", "s1", "r", "ended", 6);
    AddTurn(tx, "running", "s1", "r", TurnState::kRunning, 2, nullptr);
    SetTurnSeq(tx, "running", 9);
    AddMessage(tx, "m_running", "s1", "r", "running", 10);  // a running turn counts not yet
    AddMessage(tx, "m_loose", "s1", "r", nullptr, 11);
    // In column order, o1 has state 3 and nothing reported, so it is under way. For the second
    // session, o2 has state 3 but its end is reported, and o3 is still in state 1, so neither
    // counts.
    tx.Exec(
        "INSERT INTO session_op (server, account_id, op_id, session_id, seq, kind, state, "
        "reported, at) VALUES ('x', 'a', 'o1', 's1', 1, 1, 3, 0, 0), "
        "('x', 'a', 'o2', 'empty', 1, 1, 3, 4, 0), ('x', 'a', 'o3', 'empty', 2, 1, 1, 0, 0)");
  });
  Read([&](Tx& tx) {
    // The seen mark is 3. The ended turn sits at 4 and its message at 6, so the second number is
    // 6; the positions 9 and 10 of the running turn and 11 of the loose message are left out.
    EXPECT_EQ(SeenAndLastTurnEnd(tx, "s1"), (std::pair<int64_t, int64_t>{3, 6}));
    EXPECT_EQ(SeenAndLastTurnEnd(tx, "empty"), (std::pair<int64_t, int64_t>{0, 0}));
    // A missing session gives the same pair as one without history, so the answer cannot be used
    // to test whether a session exists.
    EXPECT_EQ(SeenAndLastTurnEnd(tx, "missing"), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_TRUE(HasTurn(tx, "s1"));
    EXPECT_FALSE(HasTurn(tx, "empty"));
    EXPECT_TRUE(OpsUnderWay(tx, "s1"));
    EXPECT_FALSE(OpsUnderWay(tx, "empty"));  // one reported its end, one not yet delivered
  });
}

// Two sessions, one of them with a purpose and so not the person's own. Between them they have an
// exited, a ready and a starting run and four messages.
TEST_F(SessionTest, Counts) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    AddSession(tx, "auto");
    tx.Exec("UPDATE session_session SET purpose = 'review' WHERE id = 'auto'");
    AddRuntime(tx, "old", "s1", 1, RuntimeState::kExited);
    AddRuntime(tx, "now", "s1", 2, RuntimeState::kReady);
    AddRuntime(tx, "auto_r", "auto", 1, RuntimeState::kStarting);
    AddMessage(tx, "m1", "s1", "old", nullptr, 1);
    AddMessage(tx, "m2", "s1", "now", nullptr, 2);
    AddMessage(tx, "m3", "s1", "now", nullptr, 3);
    AddMessage(tx, "a1", "auto", "auto_r", nullptr, 1);
    // Turns the only message of this session into one from neither the person nor the agent.
    tx.Exec("UPDATE session_message SET author = ? WHERE id = 'a1'", Author::kHost);
  });
  Read([&](Tx& tx) {
    // m1 came from the earlier run.
    EXPECT_TRUE(SaidBefore(tx, "s1", "now"));
    EXPECT_TRUE(SaidBefore(tx, "s1", "old"));       // m2 and m3 came from another run
    EXPECT_FALSE(SaidBefore(tx, "auto", "other"));  // a system message says nothing
    // Two runs are live, but auto_r belongs to the session with a purpose.
    EXPECT_EQ(CountLivePersonal(tx), 1);
    EXPECT_EQ(CountMessagesAfter(tx, {{"s1", 2}}), 2);  // m3, and a1 of a session not acked
    // With no acknowledgement each session counts from 0, and all four messages lie above that.
    EXPECT_EQ(CountMessagesAfter(tx, {}), 4);
  });
}

// Listing and giving have to agree on which sessions qualify: those with no agent, no purpose and
// a live origin. Of the six rows d fails by its purpose and e by its origin; the others differ
// only in folder or harness.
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
    // Archiving does not take a session out of the list of those that could get an agent, but it
    // does take it out of the active folders.
    tx.Exec("UPDATE session_session SET state = ? WHERE id = 'c'", State::kArchived);
  });
  Read([&](Tx& tx) {
    using P = std::pair<std::string, std::string>;
    // The pairs are distinct and sorted: a and b share one, c brings its own harness, and f stands
    // there with its empty folder.
    EXPECT_EQ(Agentless(tx), (std::vector<P>{{"", "echo"}, {"/w", "echo"}, {"/w", "other"}}));
    // Left out are a by request and c because it is archived; purpose, origin and an empty folder
    // do not matter here.
    EXPECT_EQ(ActiveWorkdirs(tx, "a"), (std::map<std::string, std::string>{
                                           {"b", "/w"}, {"d", "/w"}, {"e", "/w"}, {"f", ""}}));
  });
  Write([&](Tx& tx) { GiveAgent(tx, "Ada", "/w", "echo"); });
  std::vector<std::string> got;
  Read([&](Tx& tx) {
    tx.Query("SELECT id || ':' || agent_name || ':' || version FROM session_session ORDER BY id",
             {}, [&](const Row& r) { got.push_back(r.Text(0)); });
  });
  // Only a and b match folder, harness and the conditions. Their versions rise from 1 to 2, while
  // the rest keep version 1 and an empty agent.
  EXPECT_EQ(got, (std::vector<std::string>{"a:Ada:2", "b:Ada:2", "c::1", "d::1", "e::1", "f::1"}));
}

// A folder is looked up once: the first answer stays, even when that answer was that there is no
// repository.
TEST_F(SessionTest, SetRepositoryOnFoldersNotLookedUp) {
  Write([&](Tx& tx) {
    for (const char* id : {"a", "b", "c"}) AddSession(tx, id);
    tx.Exec("UPDATE session_session SET workdir = '/w' WHERE id IN ('a', 'b')");
    tx.Exec("UPDATE session_session SET workdir = '/v' WHERE id = 'c'");
  });
  // Shows each session as id, folder looked up, repository top and linked flag; a NULL folder
  // appears as "-", so it can be told from an empty one.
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
    // Both sessions of the folder change here, yet the answer is false, because no repository was
    // given.
    EXPECT_FALSE(SetRepository(tx, "/w", std::nullopt));  // looked up, none found
    EXPECT_FALSE(SetRepository(tx, "/w", model::Repository{"/top", true}));  // already looked up
    EXPECT_TRUE(SetRepository(tx, "/v", model::Repository{"/top", true}));
    // No session is in that folder, so a given repository alone does not make the answer true.
    EXPECT_FALSE(SetRepository(tx, "/nowhere", model::Repository{"/top", false}));
  });
  // The first two keep an empty top and flag 0 from the first call; the second call for their
  // folder left no trace.
  EXPECT_EQ(repo_of(), (std::vector<std::string>{"a:/w::0", "b:/w::0", "c:/v:/top:1"}));
}

// The history stands at 5 and the seen mark below it. The first call raises the mark to 5; the
// second finds it there already and answers that nothing changed, as does a call for a missing
// session.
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

// The steps build on each other, so their order matters. The first open is stored as 2000, an
// earlier one and an equal one change nothing, and 3000 moves it on.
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

// With all acknowledged positions at 0, the message at 1 lies beyond them. The history start was
// set to 4 beforehand, so that a call which reset or recomputed it would be noticed.
TEST_F(SessionTest, DropLogsWithNothingAckedDropsNothing) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    AddRuntime(tx, "r", "s1", 1, RuntimeState::kExited);
    AddMessage(tx, "m1", "s1", "r", nullptr, 1);
    tx.Exec("UPDATE session_session SET logs_from = 4");
  });
  Write([&](Tx& tx) { EXPECT_EQ(DropLogs(tx, "s1", Acked{}), 0); });
  EXPECT_EQ(Ids("session_message"), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(LogsFrom("s1"), 4);
}

// Messages lie at 3, 5 and 9, with 7 acknowledged, so two go and one stays. The new start is one
// past the last message dropped, 5 + 1 = 6, and not one past the acknowledged position.
TEST_F(SessionTest, DropLogsDropsAckedMessagesAndRaisesLogsFrom) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    AddSession(tx, "s2");
    AddRuntime(tx, "r", "s1", 1, RuntimeState::kExited);
    AddRuntime(tx, "r2", "s2", 1, RuntimeState::kExited);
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
    // Puts a message back below the start already recorded. Dropping it would by itself give 1 + 1
    // = 2, which is lower than the 6 in the row.
    AddMessage(tx, "m1", "s1", "r", nullptr, 1);
    EXPECT_EQ(DropLogs(tx, "s1", Acked{.Messages = 1}), 1);
  });
  EXPECT_EQ(LogsFrom("s1"), 6);
}

// Everything up to position 10 is acknowledged, so what stays has to stay for another reason: the
// running turn at 1 is not finished, "ended" at 2 still has a message at 15, "asked" at 3 still
// has an open request, and "later" sits at 20. Only "gone" loses its message and its request and
// can go with them.
TEST_F(SessionTest, DropLogsKeepsOpenAndPointedAtRows) {
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    AddRuntime(tx, "r", "s1", 1, RuntimeState::kReady);
    AddTurn(tx, "running", "s1", "r", TurnState::kRunning, 1, nullptr);
    // Ended: one whose message is not acknowledged, one whose open request stays, one whose
    // rows are all dropped, and one beyond the acknowledged turns.
    AddTurn(tx, "ended", "s1", "r", TurnState::kEnded, 2, nullptr);
    AddTurn(tx, "asked", "s1", "r", TurnState::kEnded, 3, nullptr);
    AddTurn(tx, "gone", "s1", "r", TurnState::kEnded, 4, nullptr);
    AddTurn(tx, "later", "s1", "r", TurnState::kEnded, 5, nullptr);
    // Gives the turns their history positions; the values passed to AddTurn above are not the ones
    // DropLogs compares here.
    for (auto [turn, seq] :
         {std::pair{"running", 1}, {"ended", 2}, {"asked", 3}, {"gone", 4}, {"later", 20}}) {
      SetTurnSeq(tx, turn, seq);
    }
    AddMessage(tx, "m_ended", "s1", "r", "ended", 15);
    AddMessage(tx, "m_gone", "s1", "r", "gone", 5);
    // Acknowledged at position 6 but still open, so it stays and holds its turn.
    AddRequest(tx, "q_open", "s1", "r", RequestState::kOpen, 6);
    tx.Exec("UPDATE session_request SET turn_id = 'asked' WHERE id = 'q_open'");
    AddRequest(tx, "q_done", "s1", "r", RequestState::kAnswered, 7);
    tx.Exec("UPDATE session_request SET turn_id = 'gone' WHERE id = 'q_done'");
  });
  Write([&](Tx& tx) {
    // m_gone, q_done and the turn "gone".
    EXPECT_EQ(DropLogs(tx, "s1", Acked{.Messages = 10, .Turns = 10, .Requests = 10}), 3);
  });
  EXPECT_EQ(Ids("session_turn"), (std::vector<std::string>{"asked", "ended", "later", "running"}));
  EXPECT_EQ(Ids("session_message"), (std::vector<std::string>{"m_ended"}));
  EXPECT_EQ(Ids("session_request"), (std::vector<std::string>{"q_open"}));
  // One past m_gone at 5. The dropped request at 7 does not move the start, which follows the
  // messages only.
  EXPECT_EQ(LogsFrom("s1"), 6);
}

// Both sessions own one row in each history table, so a table forgotten by the delete leaves an id
// behind in the check below.
TEST_F(SessionTest, DeleteSessionTakesWhatItOwns) {
  Write([&](Tx& tx) {
    for (const char* s : {"s1", "s2"}) {
      AddSession(tx, s);
      // Ids are built from the session's id, which keeps the rows of the two sessions apart in the
      // shared tables.
      std::string run = std::string(s) + "r";
      AddRuntime(tx, run, s, 1, RuntimeState::kExited);
      AddTurn(tx, std::string(s) + "t", s, run, TurnState::kEnded, 1, nullptr);
      AddMessage(tx, std::string(s) + "m", s, run, nullptr, 1);
      AddRequest(tx, std::string(s) + "q", s, run, RequestState::kAnswered, 2);
      tx.Exec("INSERT INTO session_conversation (conversation, session_id) VALUES (?, ?)",
              std::string(s) + "c", s);
    }
    // An upload already recorded for s1, so its removal mark has to replace an existing row, while
    // the mark for s2 is a new one.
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
  // An empty hash marks the removal: "abc" is gone and s1 has a single row. The session that never
  // existed gets a mark as well.
  EXPECT_EQ(marks, (std::vector<std::string>{"session:never:", "session:s1:", "session:s2:"}));
}

// Changes fields on both sides of the line in one record, those the update writes and those that
// belong to other operations, and checks that only the first kind reaches the row.
TEST_F(SessionTest, UpdateWritesTheSessionsOwnFieldsOnly) {
  Write([&](Tx& tx) {
    InsertSession(tx, Full());
    // Set through their own operations, because the insert starts both empty whatever the record
    // holds.
    SetHarnessTitle(tx, "se_full", "named");
    SetGoal(tx, "se_full", GoalFor("o"));
  });
  model::Session u = Full();
  u.Title = "New";
  u.Version = 8;
  u.UpdatedAt = base::FromUnixMilli(4000);
  u.State = model::State::kActive;
  // Going back to active has to clear the stored time, so an absent value must be written and not
  // skipped.
  u.ArchivedAt.reset();
  u.Workdir = "/w/q";
  u.RuntimeID = "rt_x";
  // Not the update's to write: these stay as stored.
  u.ForkOf = "changed";
  u.FolderChosen = false;
  u.Worktree.reset();
  u.Automation = "";
  u.HarnessTitle = "";
  u.Goal.reset();
  // Passed along to show that an update does not record a lookup: the row keeps the folder and
  // repository of the insert.
  u.Repository = model::Repository{"/elsewhere", false};
  Write([&](Tx& tx) { UpdateSession(tx, u); });
  const auto out = Get("se_full");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Title, "New");
  EXPECT_EQ(out->Version, 8u);
  EXPECT_EQ(out->UpdatedAt, base::FromUnixMilli(4000));
  EXPECT_EQ(out->State, model::State::kActive);
  EXPECT_FALSE(out->ArchivedAt);
  EXPECT_EQ(out->Workdir, "/w/q");
  EXPECT_EQ(out->RuntimeID, "rt_x");
  EXPECT_EQ(out->ForkOf, "se_parent");
  EXPECT_TRUE(out->FolderChosen);
  EXPECT_TRUE(out->Worktree);
  EXPECT_EQ(out->Automation, "nightly");
  EXPECT_EQ(out->HarnessTitle, "named");
  EXPECT_TRUE(out->Goal);
  // The repository was looked up for the old folder: the session counts as not looked up.
  EXPECT_EQ(Column("se_full", "repo_of"), "/w/p");
  EXPECT_FALSE(out->Repository);
  Read([&](Tx& tx) {
    // The recorded folder "/w/p" no longer equals the session's "/w/q", which is the condition for
    // being looked up again.
    auto unlooked = UnlookedFolders(tx, 10);
    ASSERT_EQ(unlooked.size(), 1u);
    EXPECT_EQ(unlooked[0].Workdir, "/w/q");
  });
}

// Writes raw text into one JSON column at a time and reads the whole session. A text that does not
// decode must leave only its own value absent: the session itself is still found.
TEST_F(SessionTest, JsonColumnsThatDoNotDecodeAreAbsent) {
  struct Case {
    const char* column;
    const char* text;
    const char* want;  // the value read, encoded again; nullptr for absent
  };
  // The wanted text is the decoded value encoded again, not the input, so defaults show: a null
  // removed_at and an unknown member vanish, while missing base and base_commit appear as empty. A
  // repeated member takes its last value, but a wrong type makes the whole value absent. Whole
  // numbers are tested at their limits: attempt accepts -2147483648 and refuses -2147483649, and a
  // pull request number accepts 9223372036854775807 but not one more.
  const Case cases[] = {
      {"worktree", R"({"repository":"r","base":"b","base_commit":"c","dir":"/d","removed_at":5})",
       R"({"repository":"r","base":"b","base_commit":"c","dir":"/d","removed_at":5})"},
      {"worktree", R"({"removed_at":null,"repository":"r","extra":[1]})",
       R"({"repository":"r","base":"","base_commit":""})"},
      {"worktree", "not json", nullptr},
      {"worktree", "", nullptr},
      {"worktree", "[]", nullptr},
      {"worktree", R"({"dir":5})", nullptr},
      {"worktree", R"({"removed_at":"5"})", nullptr},
      {"worktree", R"({"carried":1})", nullptr},
      {"pull_request", R"({"url":"u","repo":"o/r","number":3,"head":"h","base":"b","linked_at":9})",
       R"({"url":"u","repo":"o/r","number":3,"head":"h","base":"b","linked_at":9})"},
      {"pull_request", R"({"url":"u","number":1.5})", nullptr},
      {"pull_request", R"({"number":18446744073709551615})", nullptr},
      {"flow_step", R"({"run":"r","node":"n","attempt":2,"test":true})",
       R"({"run":"r","node":"n","attempt":2,"test":true})"},
      {"flow_step", R"({"attempt":4294967296})", nullptr},
      // Members missing or null are empty, unknown ones (names match exactly) passed over; one
      // member of another kind, or a text that is not strict JSON, leaves the value absent.
      {"worktree",
       " {\"Repository\":5,\"repository\":\"\\u0072\",\"carried\":null,\"fetched_at\":-0,"
       "\"removed_at\":-9223372036854775808,\"x\":{\"y\":[null,1e-999]}}\n",
       R"({"repository":"r","base":"","base_commit":"","removed_at":-9223372036854775808,)"
       R"("fetched_at":0})"},
      {"worktree", R"({"repository":"a","repository":"b","fetch_failed":true})",
       R"({"repository":"b","base":"","base_commit":"","fetch_failed":true})"},
      {"worktree", R"({"repository":"a","repository":5})", nullptr},
      {"worktree", R"({"fetched_at":9223372036854775808})", nullptr},
      {"worktree", R"({"fetched_at":1e3})", nullptr},
      {"worktree", R"({"snapshot":["s"]})", nullptr},
      {"worktree", R"({"clone":{}})", nullptr},
      {"worktree", "null", nullptr},
      {"worktree", R"({"dir":"d"} {})", nullptr},
      {"worktree", "{\"dir\":\"\xff\"}", nullptr},
      {"worktree", "{\"x\":\"\xed\xa0\x80\"}", nullptr},
      {"worktree", R"({"dir":"\ud800"})", nullptr},
      {"worktree", R"({"x":1e999})", nullptr},
      {"worktree", "{\"dir\":\"a\x01\"}", nullptr},
      {"pull_request",
       R"({"url":null,"number":-9223372036854775808,"draft":true,"existed":null,"linked_at":-1})",
       R"({"url":"","repo":"","number":-9223372036854775808,"head":"","base":"","draft":true,)"
       R"("linked_at":-1})"},
      {"pull_request", R"({"number":9223372036854775807})",
       R"({"url":"","repo":"","number":9223372036854775807,"head":"","base":"","linked_at":0})"},
      {"pull_request", R"({"number":9223372036854775808})", nullptr},
      {"pull_request", R"({"draft":"true"})", nullptr},
      {"pull_request", R"({"linked_at":1.0})", nullptr},
      {"pull_request", R"({"head":0})", nullptr},
      {"pull_request", "[]", nullptr},
      {"flow_step", R"({"attempt":-2147483648,"agent_step":2147483647,"test":null})",
       R"({"run":"","node":"","attempt":-2147483648,"agent_step":2147483647})"},
      {"flow_step", R"({"attempt":-2147483649})", nullptr},
      {"flow_step", R"({"agent_step":"1"})", nullptr},
      {"flow_step", R"({"test":"yes"})", nullptr},
      {"flow_step", R"({"node":false})", nullptr},
      {"flow_step", "\"x\"", nullptr},
      {"goal",
       R"({"objective":"o","status":"paused","tokens_used":3,"time_used_ms":1500,"by_agent":true,"updated_at":2000})",
       R"({"objective":"o","status":"paused","tokens_used":3,"time_used_ms":1500,"by_agent":true,"updated_at":2000})"},
      {"goal", "{", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.column, c.text));
    Write([&](Tx& tx) {
      // Each case starts from an empty table, so the same id can be inserted again and no earlier
      // value remains.
      tx.Exec("DELETE FROM session_session");
      AddSession(tx, "s1");
      // A column name cannot be bound, so it is put into the statement; the text under test is
      // bound and arrives unchanged.
      tx.Exec(fmt::format("UPDATE session_session SET {} = ?", c.column), c.text);
    });
    const auto s = Get("s1");
    ASSERT_TRUE(s);
    // Holds the value of the tested column only, and stays empty when the record has none.
    std::optional<std::string> got;
    const std::string column = c.column;
    if (column == "worktree" && s->Worktree) got = model::JSONText(*s->Worktree);
    if (column == "pull_request" && s->PullRequest) got = model::JSONText(*s->PullRequest);
    if (column == "flow_step" && s->FlowStep) got = model::JSONText(*s->FlowStep);
    if (column == "goal" && s->Goal) got = model::JSONText(*s->Goal);
    if (c.want == nullptr) {
      // The text after the check is evaluated only when it fails, that is when there is a value to
      // show.
      EXPECT_FALSE(got) << *got;
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.want));
    }
  }
}

// The session's folder is "/w" throughout. A lookup that never ran, one that found nothing and one
// for a former folder all read as no repository; only a match with a top that is not empty gives
// one, and the linked flag then follows the column both ways.
TEST_F(SessionTest, RepositoryHoldsOnlyForTheFolderLookedUpWithOneFound) {
  struct Case {
    const char* repo_of;  // nullptr for NULL
    const char* top;
    int linked;
    std::optional<std::pair<std::string, bool>> want;
  };
  const Case cases[] = {
      {nullptr, "/t", 1, std::nullopt},
      {"/w", "", 0, std::nullopt},
      {"/w", "/t", 1, std::pair<std::string, bool>{"/t", true}},
      {"/w", "/t", 0, std::pair<std::string, bool>{"/t", false}},
      {"/old", "/t", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo_of ? c.repo_of : "NULL");
    Write([&](Tx& tx) {
      // Leaves the one new session as the only row, so the update below needs no condition.
      tx.Exec("DELETE FROM session_session");
      AddSession(tx, "s1");
      tx.Exec(
          "UPDATE session_session SET workdir = '/w', repo_of = ?, repo_top = ?, repo_linked = ?",
          c.repo_of ? store::Arg(c.repo_of) : store::Arg(nullptr), c.top, c.linked);
    });
    const auto s = Get("s1");
    ASSERT_TRUE(s);
    std::optional<std::pair<std::string, bool>> got;
    // Turned into a plain pair, which can be compared with the wanted one and printed.
    if (s->Repository) got.emplace(s->Repository->Top, s->Repository->Worktree);
    EXPECT_EQ(got, c.want);
  }
}

// Goes through three stages on one session: values set, values cleared, and a place without a
// repository. Each stage must overwrite what the one before it left.
TEST_F(SessionTest, SettersOfPlaceGoalAndPullRequest) {
  Write([&](Tx& tx) { AddSession(tx, "s1"); });
  const model::Worktree wt = Tree("/r", "main", "/r/wt");
  model::PullRequest pr = Pull("u", 4);
  pr.Repo = "o/r";
  pr.LinkedAt = 9;
  model::Goal goal = GoalFor("ship");
  // A duration in the record but milliseconds in the JSON, so the round trip also covers the
  // conversion.
  goal.TimeUsed = base::kSecond;
  Write([&](Tx& tx) {
    SetWorktree(tx, "s1", wt);
    SetPullRequest(tx, "s1", pr);
    SetGoal(tx, "s1", goal);
  });
  auto s = Get("s1");
  // Stops the test when a value is missing, since the checks below read through all three.
  ASSERT_TRUE(s && s->Worktree && s->PullRequest && s->Goal);
  EXPECT_EQ(model::JSONText(*s->Worktree), model::JSONText(wt));
  EXPECT_EQ(model::JSONText(*s->PullRequest), model::JSONText(pr));
  EXPECT_EQ(model::JSONText(*s->Goal), model::JSONText(goal));
  // Version and update time are still those of the new session after three setters.
  EXPECT_EQ(s->Version, 1u);
  EXPECT_EQ(base::UnixMilli(s->UpdatedAt), 0);

  Write([&](Tx& tx) {
    // The folder has to equal the one given to SetPlace, or the repository would be stored but not
    // read back.
    tx.Exec("UPDATE session_session SET workdir = '/w'");
    SetPlace(tx, "s1", std::nullopt, true, "/w", model::Repository{"/top", true});
    SetPullRequest(tx, "s1", std::nullopt);
    SetGoal(tx, "s1", std::nullopt);
  });
  s = Get("s1");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Worktree);
  EXPECT_FALSE(s->PullRequest);
  EXPECT_FALSE(s->Goal);
  EXPECT_TRUE(s->FolderChosen);
  ASSERT_TRUE(s->Repository);
  EXPECT_EQ(s->Repository->Top, "/top");
  // Clearing writes NULL and not an encoded empty value, so the readers see the column as never
  // set.
  for (const char* column : {"worktree", "pull_request", "goal"}) {
    EXPECT_EQ(Column("s1", column), "<null>") << column;
  }

  // A place with no repository found marks the folder looked up with none.
  Write([&](Tx& tx) { SetPlace(tx, "s1", wt, false, "/w", std::nullopt); });
  s = Get("s1");
  ASSERT_TRUE(s && s->Worktree);
  EXPECT_FALSE(s->FolderChosen);
  EXPECT_FALSE(s->Repository);
  // The folder counts as looked up, with the earlier top "/top" and flag 1 overwritten by an empty
  // text and 0.
  EXPECT_EQ(Column("s1", "repo_of || ':' || repo_top || ':' || repo_linked"), "/w::0");
}

// Covers each operation that encodes JSON. The refused value sits in a different member from case
// to case, so no single field is the only one checked.
TEST_F(SessionTest, ValuesThatDoNotEncodeAreRefusedBeforeWriting) {
  // This byte cannot occur in UTF-8 text.
  const std::string bad = "\xff";
  Write([&](Tx& tx) {
    AddSession(tx, "s1");
    // Marker texts, not JSON: they only have to be recognisable afterwards if a refused write has
    // left them alone.
    tx.Exec("UPDATE session_session SET worktree = 'kept', pull_request = 'kept', goal = 'kept'");
  });
  struct Case {
    const char* name;
    std::function<void(Tx&)> write;
  };
  const Case cases[] = {
      {"insert worktree",
       [&](Tx& tx) {
         model::Session s = Full();
         s.Worktree->Dir = bad;
         InsertSession(tx, s);
       }},
      {"insert flow step",
       [&](Tx& tx) {
         model::Session s = Full();
         s.FlowStep->Node = bad;
         InsertSession(tx, s);
       }},
      {"worktree", [&](Tx& tx) { SetWorktree(tx, "s1", Tree(bad, "", "")); }},
      {"place", [&](Tx& tx) { SetPlace(tx, "s1", Tree("", bad, ""), true, "/w", std::nullopt); }},
      {"pull request", [&](Tx& tx) { SetPullRequest(tx, "s1", Pull(bad, 1)); }},
      {"goal", [&](Tx& tx) { SetGoal(tx, "s1", GoalFor(bad)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in a write of its own, and the error it throws is caught and returned for its
    // text.
    auto caught = Failure([&] { Write(c.write); });
    EXPECT_NE(caught.text().find("not UTF-8"), std::string::npos) << caught.text();
  }
  // The one session is the one added at the start, so neither refused insert left a row.
  EXPECT_EQ(Count(*store_, "SELECT count(*) FROM session_session"), 1);
  // The final 0 is the folder choice. The refused SetPlace asked for true, so its plain columns
  // were not written ahead of the worktree either.
  EXPECT_EQ(Column("s1", "worktree || pull_request || goal || folder_chosen"), "keptkeptkept0");
}

// Reads the sessions of AddRunMix three ways; the two reads with no defined order are sorted
// before they are compared.
TEST_F(SessionTest, SessionsByIdActiveAndLive) {
  Write([&](Tx& tx) { AddRunMix(tx); });
  Read([&](Tx& tx) {
    // By title first, then id: b and c share "a-title" and a follows with "b-title".
    EXPECT_EQ(IdsOf(LiveSessions(tx)), (std::vector<std::string>{"b", "c", "a"}));
    auto active = IdsOf(ActiveSessions(tx));
    std::sort(active.begin(), active.end());
    EXPECT_EQ(active, (std::vector<std::string>{"a", "b", "c", "d", "f", "g"}));
    // The unknown id is passed over, and an id given twice returns its session once.
    auto some = IdsOf(SessionsByID(tx, {"e", "zz", "a", "a"}));
    std::sort(some.begin(), some.end());
    EXPECT_EQ(some, (std::vector<std::string>{"a", "e"}));
    EXPECT_TRUE(SessionsByID(tx, {}).empty());
  });
}

// Shows that no statement runs by using a store on which one would fail. The list read is
// included, since an empty list of states can match no session.
TEST_F(SessionTest, EmptyListsRunNoStatement) {
  // A store without the session tables: any statement on them would fail.
  store::Options o = Opts();
  // A folder of its own, so this store does not open the one the fixture has already given its
  // tables.
  o.Dir = root_ + "/bare";
  auto bare = store::Open(o);
  bare->Read([&](Tx& tx) {
    EXPECT_TRUE(SessionsByID(tx, {}).empty());
    EXPECT_TRUE(List(tx, {}, std::nullopt, 10, Filter{}).empty());
  });
  // The counterpart to the reads above: with one id in the list a statement does run and fails,
  // which confirms that the tables really are absent.
  auto caught = Failure([&] { bare->Read([&](Tx& tx) { SessionsByID(tx, {"a"}); }); });
  EXPECT_NE(caught.text().find("no such table"), std::string::npos) << caught.text();
}

// Two reads look at the same worktree texts differently: one selects and orders sessions, the
// other lists every session and takes only the folder from the text.
TEST_F(SessionTest, WorktreesAndPlaces) {
  Write([&](Tx& tx) {
    // id, updated_at, worktree
    const std::tuple<const char*, int, const char*> rows[] = {
        {"w1", 10, R"({"repository":"r","dir":"/d1"})"},
        {"w2", 40, R"({"repository":"r","dir":"/d2","removed_at":3})"},
        {"w3", 30, R"({"repository":"r"})"},
        {"w4", 30, R"({"repository":"r","dir":"/d4"})"},
        {"w5", 50, "garbage"},
        {"w6", 60, nullptr},
    };
    for (const auto& [id, updated, worktree] : rows) {
      AddSession(tx, id);
      // Each folder is derived from the id, so the check below can tell whether the lists still
      // match by position.
      tx.Exec("UPDATE session_session SET updated_at = ?, workdir = ?, worktree = ? WHERE id = ?",
              updated, std::string("/f/") + id,
              worktree ? store::Arg(worktree) : store::Arg(nullptr), id);
    }
  });
  Read([&](Tx& tx) {
    // w3 and w4 share the time 30 and follow their ids, then comes w1 at 10. Missing are w2, whose
    // worktree is removed, w5, whose text does not decode, and w6, which has none, although w5 and
    // w6 are the most recently updated.
    EXPECT_EQ(IdsOf(WorktreeSessions(tx)), (std::vector<std::string>{"w3", "w4", "w1"}));
    PlaceLists places = Places(tx);
    ASSERT_EQ(places.IDs.size(), 6u);
    ASSERT_EQ(places.Workdirs.size(), 6u);
    ASSERT_EQ(places.Dirs.size(), 6u);
    std::map<std::string, std::string> by_id;
    // The order of the sessions is not defined, but the three lists have to agree at each
    // position.
    for (size_t i = 0; i < places.IDs.size(); ++i) {
      EXPECT_EQ(places.Workdirs[i], "/f/" + places.IDs[i]);
      by_id[places.IDs[i]] = places.Dirs[i];
    }
    // A removed worktree still gives its folder here, as w2 shows; no folder, unreadable text and
    // no worktree all give an empty one.
    EXPECT_EQ(
        by_id,
        (std::map<std::string, std::string>{
            {"w1", "/d1"}, {"w2", "/d2"}, {"w3", ""}, {"w4", "/d4"}, {"w5", ""}, {"w6", ""}}));
  });
}

// Folder "/a" has three sessions, one of them looked up for "/old", and must come back once.
// Looked-up "/b" and the empty folder stay out.
TEST_F(SessionTest, UnlookedFoldersOncePerFolder) {
  Write([&](Tx& tx) {
    // id, workdir, repo_of, worktree
    const std::tuple<const char*, const char*, const char*, const char*> rows[] = {
        {"u1", "/a", nullptr, R"({"repository":"r1"})"},
        {"u2", "/a", "/old", R"({"repository":"r2"})"},
        {"u3", "/a", nullptr, nullptr},
        {"u4", "/b", "/b", R"({"repository":"rb"})"},  // looked up
        {"u5", "", nullptr, nullptr},                  // no folder
        {"u6", "/c", nullptr, nullptr},
        {"u7", "/d", nullptr, "garbage"},
    };
    for (const auto& [id, workdir, repo_of, worktree] : rows) {
      AddSession(tx, id);
      tx.Exec("UPDATE session_session SET workdir = ?, repo_of = ?, worktree = ? WHERE id = ?",
              workdir, repo_of ? store::Arg(repo_of) : store::Arg(nullptr),
              worktree ? store::Arg(worktree) : store::Arg(nullptr), id);
    }
  });
  Read([&](Tx& tx) {
    std::map<std::string, std::string> got;  // folder -> worktree repository, "-" for none
    for (const Unlooked& u : UnlookedFolders(tx, 100)) {
      // The insertion fails when a folder is returned a second time, so this also checks that
      // there is one entry per folder.
      EXPECT_TRUE(got.emplace(u.Workdir, u.Worktree ? u.Worktree->Repository : "-").second)
          << u.Workdir;
    }
    // For "/a" the greater of the two texts wins, the one with r2, and the session without a
    // worktree does not count. Unreadable text does not remove "/d" from the list; it only leaves
    // it without a worktree.
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"/a", "r2"}, {"/c", "-"}, {"/d", "-"}}));
    // Three folders qualify, so the limit is what makes it two.
    EXPECT_EQ(UnlookedFolders(tx, 2).size(), 2u);
  });
}

// Builds sessions that would qualify as idle, so that a test can spoil exactly one condition at a
// time. AddIdle names the run after the session, and AddMessageAt relies on that name, so it must
// come second.
class IdleTest : public SessionTest {
 protected:
  // A live-origin session with one exited run, its row updated at `updated`.
  static void AddIdle(Tx& tx, const std::string& id, int64_t updated) {
    AddSession(tx, id);
    tx.Exec("UPDATE session_session SET updated_at = ? WHERE id = ?", updated, id);
    AddRuntime(tx, "r_" + id, id, 1, RuntimeState::kExited);
  }
  // The time is set after the insert because AddMessage always stores 0.
  static void AddMessageAt(Tx& tx, const std::string& id, const std::string& session, int64_t seq,
                           int64_t updated) {
    AddMessage(tx, id, session, "r_" + session, nullptr, seq);
    tx.Exec("UPDATE session_message SET updated_at = ? WHERE id = ?", updated, id);
  }
};

// Two sessions qualify and every other one misses by a single condition. i1 was updated at 100 but
// has a message at 200, so its last activity is 200; i2 has 50 for both. The list read and the
// single-session check are then run on the same rows and must agree.
TEST_F(IdleTest, SelectsSessionsIdleBeforeTheTimeWithAckedMessagesHeld) {
  constexpr int64_t kLate = 2000;  // after the time asked about (1000)
  std::map<std::string, Acked> acked;
  Write([&](Tx& tx) {
    AddIdle(tx, "i1", 100);
    AddMessageAt(tx, "m1", "i1", 1, 200);
    AddIdle(tx, "i2", 50);
    AddMessageAt(tx, "m2", "i2", 2, 50);
    AddIdle(tx, "live", 0);
    // A second, live run next to the exited one is enough to keep the session out.
    AddRuntime(tx, "r_live2", "live", 2, RuntimeState::kReady);
    AddMessageAt(tx, "m_live", "live", 1, 0);
    AddIdle(tx, "imported", 0);
    tx.Exec("UPDATE session_session SET origin = 'imported' WHERE id = 'imported'");
    AddMessageAt(tx, "m_imp", "imported", 1, 0);
    // Left out of the map of acknowledgements further down, so nothing of it counts as
    // acknowledged.
    AddIdle(tx, "unacked", 0);
    AddMessageAt(tx, "m_un", "unacked", 1, 0);
    AddIdle(tx, "zero", 0);
    AddMessageAt(tx, "m_zero", "zero", 1, 0);
    AddIdle(tx, "beyond", 0);
    // Its only message is at 9 and the acknowledgement reaches 5, so there is nothing that could
    // be dropped.
    AddMessageAt(tx, "m_beyond", "beyond", 9, 0);
    // Each source of activity, recent enough to keep its session.
    AddIdle(tx, "msg", 0);
    AddMessageAt(tx, "m_msg", "msg", 1, kLate);
    AddIdle(tx, "ended", 0);
    AddMessageAt(tx, "m_ended", "ended", 1, 0);
    AddTurn(tx, "t_ended", "ended", "r_ended", TurnState::kEnded, 0, nullptr);
    // The message stays at time 0, so the late end of the turn is the only recent activity. The
    // sessions below follow the same pattern, each with another source.
    tx.Exec("UPDATE session_turn SET ended_at = ? WHERE id = 't_ended'", kLate);
    AddIdle(tx, "running", 0);
    AddMessageAt(tx, "m_running", "running", 1, 0);
    // This turn has no end, so its opening time is what counts.
    AddTurn(tx, "t_running", "running", "r_running", TurnState::kRunning, kLate, nullptr);
    AddIdle(tx, "resolved", 0);
    AddMessageAt(tx, "m_resolved", "resolved", 1, 0);
    AddRequest(tx, "q_resolved", "resolved", "r_resolved", RequestState::kAnswered, 1);
    tx.Exec("UPDATE session_request SET resolved_at = ? WHERE id = 'q_resolved'", kLate);
    AddIdle(tx, "asked", 0);
    AddMessageAt(tx, "m_asked", "asked", 1, 0);
    AddRequest(tx, "q_asked", "asked", "r_asked", RequestState::kOpen, 1);
    // An open request has no time of resolution, so its creation counts instead.
    tx.Exec("UPDATE session_request SET created_at = ? WHERE id = 'q_asked'", kLate);
    AddIdle(tx, "exited", 0);
    AddMessageAt(tx, "m_exited", "exited", 1, 0);
    tx.Exec("UPDATE session_runtime SET exited_at = ? WHERE id = 'r_exited'", kLate);
    AddIdle(tx, "observed", 0);
    AddMessageAt(tx, "m_observed", "observed", 1, 0);
    // Without an exit time the run counts from when it was last observed; its state is still one
    // that is not live.
    tx.Exec("UPDATE session_runtime SET observed_at = ?, state = ? WHERE id = 'r_observed'", kLate,
            RuntimeState::kFailed);
    AddIdle(tx, "updated", kLate);
    AddMessageAt(tx, "m_updated", "updated", 1, 0);
  });
  for (const char* id : {"i1", "i2", "live", "imported", "beyond", "msg", "ended", "running",
                         "resolved", "asked", "exited", "observed", "updated"}) {
    acked[id] = Acked{.Messages = 5, .Turns = 5, .Requests = 5};
  }
  // Turns and requests are acknowledged, messages are not: only the messages decide.
  acked["zero"] = Acked{.Turns = 5, .Requests = 5};
  const base::Time before = base::FromUnixMilli(1000);
  Read([&](Tx& tx) {
    // Oldest activity first, so i2 at 50 comes before i1 at 200, although i1 was added earlier.
    EXPECT_EQ(IdleLogs(tx, before, acked), (std::vector<std::string>{"i2", "i1"}));
    // Only i2 went quiet before 100; the walk stops at i1.
    EXPECT_EQ(IdleLogs(tx, base::FromUnixMilli(100), acked), (std::vector<std::string>{"i2"}));
    EXPECT_TRUE(IdleLogs(tx, before, {}).empty());
    // Every session in the map is asked for singly, which ties IdleLog to the same answer as the
    // list.
    for (const auto& [id, a] : acked) {
      SCOPED_TRACE(id);
      EXPECT_EQ(IdleLog(tx, before, id, a), id == "i1" || id == "i2");
    }
    // The time is exclusive: activity at 200 is not before 200, but it is before 201.
    EXPECT_FALSE(IdleLog(tx, base::FromUnixMilli(200), "i1", acked["i1"]));
    EXPECT_TRUE(IdleLog(tx, base::FromUnixMilli(201), "i1", acked["i1"]));
    // A missing session has no row to qualify, whatever acknowledgement is passed.
    EXPECT_FALSE(IdleLog(tx, before, "missing", acked["i1"]));
  });
  // Once dropped, nothing acknowledged is held any more.
  Write([&](Tx& tx) { EXPECT_EQ(DropLogs(tx, "i1", acked["i1"]), 1); });
  // Dropping took the only acknowledged message of i1, so it no longer holds anything to drop and
  // leaves the list.
  Read([&](Tx& tx) { EXPECT_EQ(IdleLogs(tx, before, acked), (std::vector<std::string>{"i2"})); });
}

// All 1001 sessions qualify, with activity from 0 to 1000 and one acknowledged message each, so
// only the cap can leave one out. Being ordered oldest first, the list must lose the newest,
// s1000.
TEST_F(IdleTest, TakesAtMostAThousand) {
  std::map<std::string, Acked> acked;
  Write([&](Tx& tx) {
    for (int i = 0; i < 1001; ++i) {
      // Padded to four digits, so the ids sort the same way as the times.
      const std::string id = fmt::format("s{:04d}", i);
      AddIdle(tx, id, i);
      AddMessageAt(tx, "m" + id, id, 1, 0);
      acked[id] = Acked{.Messages = 1};
    }
  });
  Read([&](Tx& tx) {
    const auto taken = IdleLogs(tx, base::FromUnixMilli(5000), acked);
    ASSERT_EQ(taken.size(), 1000u);
    EXPECT_EQ(taken.front(), "s0000");  // oldest first
    EXPECT_EQ(taken.back(), "s0999");
  });
}

}  // namespace
}  // namespace quav::session::dal
