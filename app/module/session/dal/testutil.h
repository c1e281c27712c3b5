// A temporary store with the session tables, and small writers of the rows the tests need.
#pragma once

#include <string>

#include "app/dbschema/session/steps.h"
#include "app/internal/store/testutil.h"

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

  // A bare session row with its defaults.
  static void AddSession(store::Tx& tx, const std::string& id) {
    tx.Exec(
        "INSERT INTO session_session (id, project_id, title, harness, state, version, "
        "created_at, updated_at) VALUES (?, 'p', 't', 'echo', 1, 1, 0, 0)",
        id);
  }
  // A bare run row of the session.
  static void AddRuntime(store::Tx& tx, const std::string& id, const std::string& session,
                         int generation, int state) {
    tx.Exec(
        "INSERT INTO session_runtime (id, session_id, generation, state, started_at, "
        "observed_at) VALUES (?, ?, ?, ?, 0, 0)",
        id, session, generation, state);
  }
  // A turn of the run; a null error when error is nullptr.
  static void AddTurn(store::Tx& tx, const std::string& id, const std::string& session,
                      const std::string& runtime, int state, int64_t opened_at, const char* error) {
    tx.Exec(
        "INSERT INTO session_turn (id, session_id, runtime_id, ext_id, state, opened_at, error) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        id, session, runtime, id, state, opened_at,
        error ? store::Arg(error) : store::Arg(nullptr));
  }
  static void AddRequest(store::Tx& tx, const std::string& id, const std::string& session,
                         const std::string& runtime, int state, int64_t seq) {
    tx.Exec(
        "INSERT INTO session_request (id, session_id, runtime_id, ext_id, kind, text, choices, "
        "state, created_at, seq) VALUES (?, ?, ?, ?, 'ask', 'q', '[]', ?, 0, ?)",
        id, session, runtime, id, state, seq);
  }

  std::unique_ptr<store::Store> store_;
};

}  // namespace quav::session::dal::testing
