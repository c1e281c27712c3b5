// A temporary store with the session tables, and small writers of the rows the tests need.
#pragma once

#include <sqlite3.h>

#include <exception>
#include <functional>
#include <string>

#include "app/dbschema/session/steps.h"
#include "app/internal/store/testutil.h"
#include "app/module/session/model/model.h"
#include "base/error_testing.h"

namespace quav::session::dal::testing {

class SessionStoreTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = OpenStore();
    store_->Migrate(dbschema::session::kService, dbschema::session::Steps());
  }
  void TearDown() override {
    store_.reset();
    StoreTest::TearDown();
  }

  void Write(const store::TxFunc& fn) { store_->Commit(fn); }
  void Read(const store::TxFunc& fn) { store_->Read(fn); }

  // A bare session row with its defaults, active.
  static void AddSession(store::Tx& tx, const std::string& id) {
    tx.Exec(
        "INSERT INTO session_session (id, project_id, title, harness, state, version, "
        "created_at, updated_at) VALUES (?, 'p', 't', 'echo', ?, 1, 0, 0)",
        id, model::State::kActive);
  }
  // A bare run row of the session.
  static void AddRuntime(store::Tx& tx, const std::string& id, const std::string& session,
                         int generation, model::RuntimeState state) {
    tx.Exec(
        "INSERT INTO session_runtime (id, session_id, generation, state, started_at, "
        "observed_at) VALUES (?, ?, ?, ?, 0, 0)",
        id, session, generation, state);
  }
  // A turn of the run; a null error when error is nullptr.
  static void AddTurn(store::Tx& tx, const std::string& id, const std::string& session,
                      const std::string& runtime, model::TurnState state, int64_t opened_at,
                      const char* error) {
    tx.Exec(
        "INSERT INTO session_turn (id, session_id, runtime_id, ext_id, state, opened_at, error) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        id, session, runtime, id, state, opened_at,
        error ? store::Arg(error) : store::Arg(nullptr));
  }
  static void AddRequest(store::Tx& tx, const std::string& id, const std::string& session,
                         const std::string& runtime, model::RequestState state, int64_t seq) {
    tx.Exec(
        "INSERT INTO session_request (id, session_id, runtime_id, ext_id, kind, text, choices, "
        "state, created_at, seq) VALUES (?, ?, ?, ?, 'ask', 'q', '[]', ?, 0, ?)",
        id, session, runtime, id, state, seq);
  }

  // Sessions s1 with runs r1 and r2 (generations 1 and 2) and s2 with the run named `other`.
  void AddTwoSessions(const std::string& other = "r3") {
    Write([&](store::Tx& tx) {
      AddSession(tx, "s1");
      AddSession(tx, "s2");
      AddRuntime(tx, "r1", "s1", 1, model::RuntimeState::kReady);
      AddRuntime(tx, "r2", "s1", 2, model::RuntimeState::kReady);
      AddRuntime(tx, other, "s2", 1, model::RuntimeState::kReady);
    });
  }
  // The primary SQLite result code with which fn is refused: SQLITE_OK when it runs, -1 when
  // it fails some other way.
  static int SqliteRefusal(const std::function<void()>& fn) {
    std::exception_ptr e = base::Thrown(fn);
    if (!e) return SQLITE_OK;
    const auto* sqlite = base::As<store::SqliteError>(e);
    return sqlite != nullptr ? sqlite->Primary() : -1;
  }
  // One column of the table's row with that id as text, "<null>" for NULL, "<no row>" without.
  std::string ColumnOf(const std::string& table, const std::string& id, const std::string& column) {
    std::string v = "<no row>";
    Read([&](store::Tx& tx) {
      tx.Query("SELECT " + column + " FROM " + table + " WHERE id = ?", {id},
               [&](const store::Row& r) { v = r.IsNull(0) ? "<null>" : r.Text(0); });
    });
    return v;
  }

  std::unique_ptr<store::Store> store_;
};

}  // namespace quav::session::dal::testing
