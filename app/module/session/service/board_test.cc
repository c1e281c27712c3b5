// This device's sessions on the host's work board: every session listed page by page with its
// status as the board starts, then the sessions whose rows a store write changed and those whose
// status moved, and the count of messages the upload has not landed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/workboard/workboard.h"
#include "app/module/session/service/service_testing.h"
#include "app/module/session/service/status_testing.h"

namespace quav::session::service {
namespace {

class BoardTest : public StatusFixture {
 protected:
  void Start(const std::function<void(Options&)>& tweak = {}) {
    NewService([&](Options& o) {
      o.Board = &board_;
      if (tweak) tweak(o);
    });
    ReportsPeer::OnBoard(*svc_, [this] {
      std::lock_guard lock(mu_);
      ++published_;
      changed_.notify_all();
    });
  }
  // A session row of the person, the secretary or an automation.
  void Add(const std::string& id, model::State state, const std::string& purpose = "",
           const std::string& automation = "") {
    Written([&](store::Tx& tx) {
      model::Session s;
      s.ID = id;
      s.Title = "title of " + id;
      s.Harness = "echo";
      s.State = state;
      s.Version = 1;
      s.CreatedAt = clock_.Now();
      s.UpdatedAt = clock_.Now();
      s.Workdir = "/w";
      s.Purpose = purpose;
      s.Automation = automation;
      s.AgentName = purpose.empty() && automation.empty() ? "mia" : "";
      s.SubjectID = automation.empty() ? "" : "sj_1";
      dal::InsertSession(tx, s);
    });
  }
  // A write as the modules make theirs, under a receipt: it fires the store's write signal.
  void Written(const std::function<void(store::Tx&)>& fn) {
    st_->Write("test", "w" + std::to_string(++writes_), "", [&](store::Tx& tx) {
      fn(tx);
      return std::string();
    });
  }
  // Until the board shows what the predicate wants, looked at after each publishing; false after
  // 10 s.
  bool Until(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), pred);
  }

  workboard::Board board_;
  std::mutex mu_;  // guards published_
  std::condition_variable changed_;
  int published_ = 0;
  int writes_ = 0;
};

TEST_F(BoardTest, EverySessionOfTheDeviceIsPublishedWithItsStatus) {
  // Two pages of the person's active sessions, archived ones, the secretary's, an automation's.
  for (int i = 0; i < 101; ++i) Add(ID("se_", i), model::State::kActive);
  Add(ID("se_", 200), model::State::kArchived);
  Add(ID("se_", 201), model::State::kArchived);
  Add(ID("se_", 300), model::State::kActive, "secretary");
  Add(ID("se_", 400), model::State::kActive, "", "nightly");
  const std::string working = ID("se_", 7);
  AddRuntime(working, model::RuntimeState::kReady, model::Readiness::kBusy);
  Start();
  ASSERT_TRUE(Until([&] { return board_.Sessions().Count == 104; })) << board_.Sessions().Count;
  EXPECT_TRUE(board_.Sessions().Published);

  const std::optional<workboard::Session> w = board_.Session(working);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Title, "title of " + working);
  EXPECT_EQ(w->Harness, "echo");
  EXPECT_EQ(w->Agent, "mia");
  EXPECT_EQ(w->State, api::SessionState::ACTIVE);
  EXPECT_EQ(w->Status, ServicePeer::Status(*svc_, *st_, working));
  EXPECT_NE(w->Status, api::SessionStatus{});
  const std::optional<workboard::Session> archived = board_.Session(ID("se_", 201));
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->State, api::SessionState::ARCHIVED);
  EXPECT_EQ(archived->Status, api::SessionStatus{}) << "only an active session has a status";
  const std::optional<workboard::Session> secretary = board_.Session(ID("se_", 300));
  ASSERT_TRUE(secretary);
  EXPECT_TRUE(secretary->Own);
  const std::optional<workboard::Session> automated = board_.Session(ID("se_", 400));
  ASSERT_TRUE(automated);
  EXPECT_FALSE(automated->Own);
  EXPECT_EQ(automated->Subject, "sj_1");
  EXPECT_EQ(automated->Agent, "");
}

TEST_F(BoardTest, AStoreWriteRepublishesAllAndAStatusMovePatchesOne) {
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  Add(a, model::State::kActive);
  Start();
  ASSERT_TRUE(Until([&] { return board_.Session(a).has_value(); }));

  // A row written by anyone is on the board after the write.
  Add(b, model::State::kActive);
  ASSERT_TRUE(Until([&] { return board_.Session(b).has_value(); }));
  Written([&](store::Tx& tx) { tx.Exec("DELETE FROM session_session WHERE id = ?", b); });
  ASSERT_TRUE(Until([&] { return !board_.Session(b).has_value(); }));

  // With no write, a moved status republishes only that session from the store.
  workboard::Session stale = *board_.Session(a);
  stale.Title = "stale";
  board_.PublishSession(stale);
  svc_->statuses().notifyStatus(a);
  EXPECT_TRUE(Until([&] { return board_.Session(a)->Title == "title of " + a; }));

  // The moved sessions alone: one archived since, one gone.
  Written([&](store::Tx& tx) {
    model::Session s = *dal::GetSession(tx, a);
    s.State = model::State::kArchived;
    dal::UpdateSession(tx, s);
  });
  ASSERT_TRUE(Until([&] { return board_.Session(a)->State == api::SessionState::ARCHIVED; }));
  workboard::Session gone = stale;
  gone.ID = ID("se_", 9);
  board_.PublishSession(gone);
  stale.State = api::SessionState::ACTIVE;
  board_.PublishSession(stale);
  ReportsPeer::PublishMoved(*svc_, {a, gone.ID});
  EXPECT_FALSE(board_.Session(gone.ID));
  ASSERT_TRUE(board_.Session(a));
  EXPECT_EQ(board_.Session(a)->State, api::SessionState::ARCHIVED);
  EXPECT_EQ(board_.Session(a)->Status, api::SessionStatus{});
  EXPECT_EQ(board_.Session(a)->Title, "title of " + a);
}

// After the first publishing a write costs the sessions it touched: one left stale on the board
// stays so while other sessions' rows come, change, leave the list and go.
TEST_F(BoardTest, AWriteRepublishesOnlyTheSessionsWhoseRowsItChanged) {
  const std::string kept = ID("se_", 1), b = ID("se_", 2), c = ID("se_", 3);
  Add(kept, model::State::kActive);
  Add(b, model::State::kActive);
  Start();
  ASSERT_TRUE(Until([&] { return board_.Session(kept) && board_.Session(b); }));
  workboard::Session stale = *board_.Session(kept);
  stale.Title = "stale";
  board_.PublishSession(stale);

  struct Case {
    std::string name;
    std::function<void()> write;
    std::function<bool()> shown;
  };
  const Case cases[] = {
      {"a row changed",
       [&] {
         Written([&](store::Tx& tx) {
           tx.Exec("UPDATE session_session SET title = 'renamed' WHERE id = ?", b);
         });
       },
       [&] { return board_.Session(b) && board_.Session(b)->Title == "renamed"; }},
      {"a row made", [&] { Add(c, model::State::kActive); },
       [&] { return board_.Session(c).has_value(); }},
      {"a row that leaves the list",
       [&] {
         Written([&](store::Tx& tx) {
           tx.Exec("UPDATE session_session SET purpose = 'elsewhere' WHERE id = ?", c);
         });
       },
       [&] { return !board_.Session(c); }},
      {"a row deleted",
       [&] {
         Written([&](store::Tx& tx) { tx.Exec("DELETE FROM session_session WHERE id = ?", b); });
       },
       [&] { return !board_.Session(b); }},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    t.write();
    ASSERT_TRUE(Until(t.shown));
    EXPECT_EQ(board_.Session(kept)->Title, "stale") << "a session no write touched is not read";
  }

  // A status move of a session the list does not hold leaves it off the board.
  int before = 0;
  {
    std::lock_guard lock(mu_);
    before = published_;
  }
  svc_->statuses().notifyStatus(c);
  ASSERT_TRUE(Until([&] { return published_ > before; }));
  EXPECT_FALSE(board_.Session(c));

  // More rows in one write than a row watch keeps: the whole list again.
  const int many = static_cast<int>(store::kWatchedRows) + 1;
  Written([&](store::Tx& tx) {
    for (int i = 0; i < many; ++i) {
      model::Session s;
      s.ID = ID("se_9", i);
      s.Title = "many";
      s.Harness = "echo";
      s.State = model::State::kActive;
      s.Version = 1;
      s.Workdir = "/w";
      dal::InsertSession(tx, s);
    }
  });
  ASSERT_TRUE(Until([&] { return board_.Sessions().Count == many + 1; }))
      << board_.Sessions().Count;
  EXPECT_EQ(board_.Session(kept)->Title, "title of " + kept);
}

// The count is kept by session, recounted where the writes moved messages or marks and whole
// where the login or the marks' epoch moved: after each write it is the count of every message.
TEST_F(BoardTest, TheUnsentCountFollowsEachWriteOfMessagesAndMarks) {
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  Add(a, model::State::kActive);
  Add(b, model::State::kActive);
  for (int i = 0; i < 3; ++i) AddMessage(a, "", model::Author::kPerson, "a" + std::to_string(i));
  st_->Commit([&](store::Tx& tx) { dal::StartUploadEpoch(tx, "1"); });
  port::testing::FakeSignedIn login{SessionLogin()};
  Start([&](Options& o) { o.Login = &login; });
  // Every message after the marks of the login's epoch, as a whole count reads them.
  auto counted = [&] {
    int64_t n = 0;
    const std::string epoch = login.CurrentLogin().Epoch;
    st_->Read([&](store::Tx& tx) {
      std::map<std::string, int64_t> acked;
      if (dal::UploadEpoch(tx) == epoch) {
        tx.Query("SELECT id, hash FROM session_upload WHERE kind = 'msgseq'", {},
                 [&](const store::Row& row) { acked[row.Text(0)] = std::stoll(row.Text(1)); });
      }
      n = dal::CountMessagesAfter(tx, acked);
    });
    return n;
  };
  auto seq = [&](const std::string& session, size_t n) {
    int64_t out = 0;
    st_->Read([&](store::Tx& tx) { out = dal::LatestMessages(tx, session, 0, 10).at(n).Seq; });
    return out;
  };
  struct Case {
    std::string name;
    std::function<void()> write;
    int64_t unsent;
  };
  const Case cases[] = {
      {"the first count", [] {}, 3},
      {"messages added",
       [&] {
         AddMessage(b, "", model::Author::kAgent, "b0");
         AddMessage(b, "", model::Author::kAgent, "b1");
       },
       5},
      {"a mark made",
       [&] {
         const int64_t mark = seq(a, 1);
         st_->Commit(
             [&](store::Tx& tx) { dal::SetUploadMark(tx, "msgseq", a, std::to_string(mark)); });
       },
       3},
      {"a mark moved",
       [&] {
         const int64_t mark = seq(a, 2);
         st_->Commit(
             [&](store::Tx& tx) { dal::SetUploadMark(tx, "msgseq", a, std::to_string(mark)); });
       },
       2},
      {"the acknowledged messages dropped",
       [&] {
         const int64_t acked = seq(a, 1);
         st_->Commit([&](store::Tx& tx) {
           tx.Exec("DELETE FROM session_message WHERE session_id = ? AND seq <= ?", a, acked);
         });
       },
       2},
      {"a mark gone",
       [&] {
         st_->Commit([&](store::Tx& tx) {
           tx.Exec("DELETE FROM session_upload WHERE kind = 'msgseq' AND id = ?", a);
         });
       },
       3},
      {"the marks of another epoch",
       [&] {
         const int64_t mark = seq(b, 1);
         st_->Commit([&](store::Tx& tx) {
           dal::SetUploadMark(tx, "msgseq", b, std::to_string(mark));
           tx.Exec("UPDATE session_fact SET value = '2' WHERE key = 'upload_epoch'");
         });
       },
       3},
      {"the login's epoch again",
       [&] {
         std::lock_guard lock(login.mu);
         login.login.Epoch = "2";
       },
       1},
      {"signed out", [&] { login.SetSignedIn(false); }, 3},
      // Signed out, the login is not read again until it changes; a message still counts.
      {"signed out, a message added", [&] { AddMessage(b, "", model::Author::kAgent, "b2"); }, 4},
      {"signed in again", [&] { login.SetSignedIn(true); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    svc_->reports().publishChanged();
    EXPECT_EQ(board_.Cost().Unsent, c.unsent);
    if (!c.name.starts_with("signed out")) EXPECT_EQ(board_.Cost().Unsent, counted());
  }
}

// Signed out every message counts, and a write moves the count by the messages it made, told by
// the row watch: the others stored are not read again. A message gone, or the newest counted row
// holding another message (so that rows below it may have been made anew), counts them all.
TEST_F(BoardTest, SignedOutTheUnsentCountMovesByTheMessagesMadeAndCountsAllWhenOneGoes) {
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  Add(a, model::State::kActive);
  Add(b, model::State::kActive);
  const std::map<std::string, std::string> runs = {{a, PastRuntime(a)}, {b, PastRuntime(b)}};
  int made = 0;
  // A message of the session, written in the transaction.
  auto message = [&](store::Tx& tx, const std::string& session) {
    model::Message m;
    m.ID = ID("ms_9", ++made);
    m.SessionID = session;
    m.RuntimeID = runs.at(session);
    m.ExtID = m.ID;
    m.Author = model::Author::kAgent;
    m.Text = "m";
    m.Final = true;
    m.Seq = dal::NextSeq(tx, session);
    dal::InsertMessage(tx, m);
    return m.ID;
  };
  std::vector<std::string> ids;
  st_->Commit([&](store::Tx& tx) {
    for (int i = 0; i < 3; ++i) ids.push_back(message(tx, a));
  });
  Start();
  auto stored = [&] {
    int64_t n = 0;
    st_->Read([&](store::Tx& tx) {
      tx.Query("SELECT count(*) FROM session_message", {},
               [&](const store::Row& row) { n = row.Int64(0); });
    });
    return n;
  };
  auto drop = [&](store::Tx& tx, const std::string& id) {
    tx.Exec("DELETE FROM session_message WHERE id = ?", id);
    std::erase(ids, id);
  };
  struct Case {
    std::string name;
    std::function<void()> write;
    int64_t behind = 0;  // messages stored that the count has not seen
  };
  const Case cases[] = {
      {"the first count", [] {}},
      {"a message made",
       [&] { st_->Commit([&](store::Tx& tx) { ids.push_back(message(tx, b)); }); }},
      {"a message changed",
       [&] {
         st_->Commit([&](store::Tx& tx) {
           tx.Exec("UPDATE session_message SET text = 'again', seq = ? WHERE id = ?",
                   dal::NextSeq(tx, a), ids.front());
         });
       }},
      {"a message written past the row watch, then one made in its session",
       [&] {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(st_->Path().c_str(), &db), SQLITE_OK);
         const std::string sql =
             "INSERT INTO session_message (id, session_id, runtime_id, ext_id, author, text, "
             "revision, final, created_at, updated_at, seq) VALUES ('ms_behind', '" +
             b + "', '" + runs.at(b) + "', 'behind', 2, 'x', 1, 1, 0, 0, 99)";
         EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(db);
         ids.push_back("ms_behind");
         st_->Commit([&](store::Tx& tx) { ids.push_back(message(tx, b)); });
       },
       1},
      {"the oldest message gone",
       [&] { st_->Commit([&](store::Tx& tx) { drop(tx, ids.front()); }); }},
      {"two gone, one of them the newest",
       [&] {
         st_->Commit([&](store::Tx& tx) {
           drop(tx, ids.back());
           drop(tx, ids.back());
         });
       }},
      {"the second newest gone",
       [&] { st_->Commit([&](store::Tx& tx) { drop(tx, ids[ids.size() - 2]); }); }},
      // The rows made take the numbers of the newest gone and of the one gone below it: none of
      // them is gone by the time the count looks, but the newest row holds another message.
      {"the newest gone and three made in one write",
       [&] {
         st_->Commit([&](store::Tx& tx) {
           drop(tx, ids.back());
           for (int i = 0; i < 3; ++i) ids.push_back(message(tx, b));
         });
       }},
      {"a session's messages gone",
       [&] {
         st_->Commit([&](store::Tx& tx) {
           tx.Exec("DELETE FROM session_message WHERE session_id = ?", b);
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    svc_->reports().publishChanged();
    EXPECT_EQ(board_.Cost().Unsent, stored() - c.behind);
  }
}

TEST_F(BoardTest, TheUnsentCountFollowsTheUploadMarksOfTheLoginsEpoch) {
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  Add(a, model::State::kActive);
  Add(b, model::State::kActive);
  for (int i = 0; i < 3; ++i) AddMessage(a, "", model::Author::kPerson, "a" + std::to_string(i));
  for (int i = 0; i < 2; ++i) AddMessage(b, "", model::Author::kAgent, "b" + std::to_string(i));
  int64_t a_second = 0;
  st_->Read([&](store::Tx& tx) { a_second = dal::LatestMessages(tx, a, 0, 10)[1].Seq; });
  st_->Commit([&](store::Tx& tx) {
    dal::StartUploadEpoch(tx, "1");
    dal::SetUploadMark(tx, "msgseq", a, std::to_string(a_second));
  });
  port::testing::FakeSignedIn login{SessionLogin()};
  struct Case {
    std::string name;
    port::SignedIn* login;
    std::string epoch;
    int64_t unsent;
  };
  const Case cases[] = {
      {"signed out: every message", nullptr, "1", 5},
      {"the marks of the login's epoch", &login, "1", 3},
      {"the marks of another epoch", &login, "2", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(login.mu);
      login.login.Epoch = c.epoch;
    }
    Start([&](Options& o) { o.Login = c.login; });
    svc_->reports().publish();
    EXPECT_EQ(board_.Cost().Unsent, c.unsent);
    svc_.reset();
  }
}

}  // namespace
}  // namespace quav::session::service
