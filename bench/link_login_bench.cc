// The account link's login as every upload, report and account call asks for it: CurrentLogin
// of the link service beside the least it must do, a bare SQLite read of the login row and the
// upload epoch in one transaction. The goal is CurrentLogin within 1.5 times the bare read.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "app/dbschema/link/steps.h"
#include "app/internal/store/store.h"
#include "app/module/link/service/service.h"
#include "app/port/server_testing.h"
#include "base/duration.h"
#include "base/temp_dir.h"
#include "base/time.h"

namespace quav::link::service {
namespace {

// Sets up one migrated store with a login row and an upload epoch, and a link service over it, for
// two benchmarks to read. BM_CurrentLogin goes through the service; BM_BareRow opens a second,
// read-only connection to the same database and reads the same two rows. Both fill a fresh
// port::Login on each pass, so building and destroying the result weighs on both sides. The
// fixture is shared and has to stay unchanged while they run.
struct Fixture {
  // Members are destroyed in reverse order: the service goes before the server and the store it
  // was given pointers to, and the directory goes last.
  base::TempDir dir{"link_login_bench"};
  std::unique_ptr<store::Store> st;
  port::testing::NotServedServer server;
  std::unique_ptr<Service> service;

  Fixture() {
    store::Options so;
    so.Dir = dir.path() + "/owner";
    so.BusyTimeout = base::kSecond * 5;
    so.ReceiptRetention = base::kHour * 24;
    so.SkipSync = true;
    st = store::Open(so);
    st->Migrate(dbschema::link::kService, dbschema::link::Steps());
    const int64_t expires = base::UnixMilli(base::Now() + base::kHour * 24 * 365);
    // BM_BareRow looks up id 1 and the key upload_epoch, so a change to either here has to be made
    // in its statements too.
    st->Commit([&](store::Tx& tx) {
      tx.Exec(
          "INSERT INTO link_login (id, server, username, account_id, token, expires_at, "
          "registered, display_name) VALUES (1, 'https://quav.example.com', 'ann', 'acc_1', "
          "'tok_0123456789abcdef', ?, 1, 'Ann')",
          expires);
      tx.Exec("INSERT INTO link_fact (key, value) VALUES ('upload_epoch', '3')");
    });
    Options o;
    o.Server = &server;
    service = Service::New(st.get(), std::move(o));
  }
};

Fixture& Shared() {
  // Built on the first call and kept, so repeated runs of either benchmark do not set up the store
  // again.
  static Fixture f;
  return f;
}

void BM_CurrentLogin(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    port::Login l = f.service->CurrentLogin();
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_CurrentLogin)->Unit(benchmark::kMicrosecond);

// The row and the epoch read with SQLite alone, their statements prepared once.
void BM_BareRow(benchmark::State& state) {
  Fixture& f = Shared();
  sqlite3* db = nullptr;
  sqlite3_open_v2(store::PathIn(f.dir.path() + "/owner").c_str(), &db, SQLITE_OPEN_READONLY,
                  nullptr);
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT server, username, account_id, token, expires_at, registered, "
                     "display_name, rejected, email, pronouns FROM link_login WHERE id = 1",
                     -1, &row, nullptr);
  sqlite3_stmt* epoch = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM link_fact WHERE key = 'upload_epoch'", -1, &epoch,
                     nullptr);
  for (auto _ : state) {
    // One transaction around both reads makes them see the same snapshot, so the login and the
    // epoch belong together.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    port::Login l;
    if (sqlite3_step(row) == SQLITE_ROW) {
      // SQLite's text pointers last only until the statement is stepped again, reset or finalized,
      // so the fields are filled before the resets below.
      l.Server = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
      l.Username = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
      l.AccountID = reinterpret_cast<const char*>(sqlite3_column_text(row, 2));
      l.Token = reinterpret_cast<const char*>(sqlite3_column_text(row, 3));
      l.Registered = sqlite3_column_int64(row, 5) != 0;
    }
    if (sqlite3_step(epoch) == SQLITE_ROW) {
      l.Epoch = reinterpret_cast<const char*>(sqlite3_column_text(epoch, 0));
    }
    // Resetting ends both reads before the commit and lets the next pass step each statement from
    // its start.
    sqlite3_reset(row);
    sqlite3_reset(epoch);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(l);
  }
  // Statements are finalized first, because sqlite3_close refuses a connection that still has some
  // open.
  sqlite3_finalize(row);
  sqlite3_finalize(epoch);
  sqlite3_close(db);
}
BENCHMARK(BM_BareRow)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quav::link::service

BENCHMARK_MAIN();
