// The store's write and read paths beside the raw SQLite C API doing the same work with the same
// pragmas: receipted writes and derived writes per second, read latency beside a busy writer, and
// one commit of a streamed reply's batch on the session tables.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dbschema/session/steps.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/model/model.h"
#include "base/error.h"
#include "base/sha256.h"
#include "base/time.h"

namespace {

using quav::store::Store;
using quav::store::Tx;

// A fresh folder under the build tree's disk, removed when the run ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A store in the folder, migrated by the steps of one service.
std::unique_ptr<Store> OpenMigrated(const std::string& dir, int readers, std::string_view service,
                                    const std::vector<std::string>& steps) {
  quav::store::Options o;
  o.Dir = dir;
  o.BusyTimeout = std::chrono::seconds(5);
  o.ReceiptRetention = std::chrono::hours(24);
  o.Readers = readers;
  auto s = quav::store::Open(o);
  s->Migrate(service, steps);
  return s;
}

std::unique_ptr<Store> OpenBenchStore(const std::string& dir, int readers = 4) {
  return OpenMigrated(dir, readers, "bench",
                      {"CREATE TABLE bench_item (k INTEGER PRIMARY KEY, v TEXT NOT NULL);"});
}

constexpr const char* kInsert = "INSERT INTO bench_item(k, v) VALUES (?, ?)";
constexpr const char* kValue = "a value of a few dozen bytes, as a small record has";

void BM_StoreReceiptedWrite(benchmark::State& state) {
  TempDir dir;
  auto s = OpenBenchStore(dir.path());
  int64_t k = 0;
  for (auto _ : state) {
    ++k;
    const std::string id = "cmd-" + std::to_string(k);
    auto r = s->Write("bench", id, id, [&](Tx& tx) {
      tx.Exec(kInsert, k, kValue);
      return std::string("ok");
    });
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreCommitDerived(benchmark::State& state) {
  TempDir dir;
  auto s = OpenBenchStore(dir.path());
  int64_t k = 0;
  for (auto _ : state) {
    ++k;
    s->CommitDerived([&](Tx& tx) { tx.Exec(kInsert, k, kValue); });
  }
  state.SetItemsProcessed(state.iterations());
}

// The raw C API on a database the store made (so the tables and pragmas match), with the
// store closed: WAL, synchronous FULL, foreign keys on, the same busy timeout, DQS off.
class Raw {
 public:
  explicit Raw(
      const std::string& dir,
      const std::function<std::unique_ptr<Store>(const std::string&)>& make =
          [](const std::string& d) { return OpenBenchStore(d); }) {
    { make(dir); }
    if (sqlite3_open_v2((dir + "/quav.db").c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA foreign_keys=ON");
  }
  ~Raw() {
    for (auto* st : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      std::abort();
    }
    stmts_.push_back(st);
    return st;
  }
  static void Run(sqlite3_stmt* st) {
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
};

void BM_RawReceiptedWrite(benchmark::State& state) {
  TempDir dir;
  Raw raw(dir.path());
  sqlite3_stmt* begin = raw.Prepare("BEGIN IMMEDIATE");
  sqlite3_stmt* commit = raw.Prepare("COMMIT");
  sqlite3_stmt* find = raw.Prepare(
      "SELECT payload_sha, result, recorded_at, expires_at FROM receipt\nWHERE service = ? AND "
      "command_id = ? AND (expires_at > ? OR expires_at = ?)");
  sqlite3_stmt* insert = raw.Prepare(kInsert);
  sqlite3_stmt* record = raw.Prepare(
      "INSERT INTO receipt(service, command_id, payload_sha, result, recorded_at, expires_at)\n"
      "VALUES (?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT(service, command_id) DO UPDATE SET payload_sha = excluded.payload_sha, result = "
      "excluded.result,\n"
      "  recorded_at = excluded.recorded_at, expires_at = excluded.expires_at");
  int64_t k = 0;
  for (auto _ : state) {
    ++k;
    const std::string id = "cmd-" + std::to_string(k);
    const std::string sha = quav::base::Sha256Hex(id);
    const int64_t now = quav::base::UnixMilli(quav::base::Now());
    Raw::Run(begin);
    sqlite3_bind_text(find, 1, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(find, 2, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(find, 3, now);
    sqlite3_bind_int64(find, 4, INT64_MAX);
    Raw::Run(find);
    sqlite3_bind_int64(insert, 1, k);
    sqlite3_bind_text(insert, 2, kValue, -1, SQLITE_STATIC);
    Raw::Run(insert);
    sqlite3_bind_text(record, 1, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(record, 2, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(record, 3, sha.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_blob(record, 4, "ok", 2, SQLITE_STATIC);
    sqlite3_bind_int64(record, 5, now);
    sqlite3_bind_int64(record, 6, now + 86400000);
    Raw::Run(record);
    Raw::Run(commit);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawCommitDerived(benchmark::State& state) {
  TempDir dir;
  Raw raw(dir.path());
  sqlite3_stmt* begin = raw.Prepare("BEGIN IMMEDIATE");
  sqlite3_stmt* commit = raw.Prepare("COMMIT");
  sqlite3_stmt* insert = raw.Prepare(kInsert);
  int64_t k = 0;
  for (auto _ : state) {
    ++k;
    raw.Exec("PRAGMA synchronous=NORMAL");
    Raw::Run(begin);
    sqlite3_bind_int64(insert, 1, k);
    sqlite3_bind_text(insert, 2, kValue, -1, SQLITE_STATIC);
    Raw::Run(insert);
    Raw::Run(commit);
    raw.Exec("PRAGMA synchronous=FULL");
  }
  state.SetItemsProcessed(state.iterations());
}

// Point reads on N threads while one thread commits derived writes without pause; reports the
// 50th and 99th percentile of one Read's latency in microseconds.
void BM_ReadLatencyBesideWriter(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  TempDir dir;
  auto s = OpenBenchStore(dir.path(), readers);
  constexpr int64_t kRows = 10000;
  s->CommitDerived([&](Tx& tx) {
    for (int64_t k = 1; k <= kRows; ++k) tx.Exec(kInsert, k, kValue);
  });
  constexpr int kReadsPerThread = 4000;
  std::vector<double> all;
  int64_t writes = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> written{0};
    std::jthread writer([&] {
      int64_t k = kRows;
      while (!stop) {
        ++k;
        s->CommitDerived([&](Tx& tx) { tx.Exec(kInsert, k, kValue); });
        ++written;
      }
    });
    std::vector<std::vector<double>> per(readers);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&, t] {
          per[t].reserve(kReadsPerThread);
          uint64_t x = 88172645463325252ull + t;
          for (int i = 0; i < kReadsPerThread; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            const int64_t key = static_cast<int64_t>(x % kRows) + 1;
            const auto t0 = std::chrono::steady_clock::now();
            std::string v;
            s->Read([&](Tx& tx) {
              tx.Query("SELECT v FROM bench_item WHERE k = ?", {key},
                       [&](const quav::store::Row& r) { v = r.Text(0); });
            });
            const auto t1 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(v);
            per[t].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          }
        });
      }
    }
    stop = true;
    writer.join();
    writes += written;
    for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[static_cast<size_t>(p * (all.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["writes_beside"] = static_cast<double>(writes);
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}

// ---- a streamed reply's commit ----

// The session tables as the host makes them, with one session of kStreamMessages messages, its
// run, and the streamed message last, its stored text `text` bytes long.
constexpr int kStreamMessages = 200;
constexpr size_t kStreamText = 32 << 10;  // the store's case
constexpr const char* kSession = "se_00000000000000000000000000000001";
constexpr const char* kRun = "rt_00000000000000000000000000000001";
constexpr const char* kStreamed = "ms_00000000000000000000000000000200";

std::unique_ptr<Store> OpenStreamStore(const std::string& dir, size_t text) {
  auto s =
      OpenMigrated(dir, 4, quav::dbschema::session::kService, quav::dbschema::session::Steps());
  s->Commit([&](Tx& tx) {
    tx.Exec(
        "INSERT INTO session_session (id, project_id, title, harness, state, version, created_at, "
        "updated_at, workdir, hist_seq) VALUES (?, '', 'a session', 'claude', 1, 1, 1, 1, "
        "'/work/p', ?)",
        kSession, kStreamMessages);
    tx.Exec(
        "INSERT INTO session_runtime (id, session_id, generation, state, started_at, observed_at) "
        "VALUES (?, ?, 1, 2, 1, 1)",
        kRun, kSession);
    const std::string streamed(text, 'x');
    for (int m = 1; m <= kStreamMessages; ++m) {
      const std::string id =
          "ms_" + std::string(32 - std::to_string(m).size(), '0') + std::to_string(m);
      tx.Exec(
          "INSERT INTO session_message (id, session_id, runtime_id, ext_id, author, text, "
          "revision, final, created_at, updated_at, seq) VALUES (?, ?, ?, ?, 2, ?, 1, ?, 1, 1, ?)",
          id, kSession, kRun, "e" + std::to_string(m),
          m == kStreamMessages ? streamed
                               : std::string("a message of a few dozen bytes, as answers"),
          m == kStreamMessages ? 0 : 1, m);
    }
  });
  return s;
}

// The floor: the three row updates of a batch of held text (the session's next position, the
// message's revision, time and position, the run's sequence numbers) on the C API, in WAL at the
// derived writes' synchronous NORMAL. With an argument, each commit follows a pause of that many
// milliseconds, as the pump's commits of a streamed reply come 50 ms apart.
void BM_RawStreamedCommit(benchmark::State& state) {
  const auto pause = std::chrono::milliseconds(state.range(0));
  const size_t text = static_cast<size_t>(state.range(1)) << 10;
  TempDir dir;
  Raw raw(dir.path(), [&](const std::string& d) { return OpenStreamStore(d, text); });
  raw.Exec("PRAGMA synchronous=NORMAL");
  sqlite3_stmt* begin = raw.Prepare("BEGIN IMMEDIATE");
  sqlite3_stmt* commit = raw.Prepare("COMMIT");
  sqlite3_stmt* seq = raw.Prepare("UPDATE session_session SET hist_seq = ? WHERE id = ?");
  sqlite3_stmt* message = raw.Prepare(
      "UPDATE session_message SET revision = ?, final = ?, updated_at = ?, seq = ? WHERE id = ?");
  sqlite3_stmt* run = raw.Prepare(
      "UPDATE session_runtime SET observed_at = ?, last_seq = ?, obs_seq = ? WHERE id = ?");
  int64_t n = kStreamMessages;
  for (auto _ : state) {
    if (pause.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(pause);
      state.ResumeTiming();
    }
    ++n;
    const int64_t now = quav::base::UnixMilli(quav::base::Now());
    Raw::Run(begin);
    sqlite3_bind_int64(seq, 1, n);
    sqlite3_bind_text(seq, 2, kSession, -1, SQLITE_STATIC);
    Raw::Run(seq);
    sqlite3_bind_int64(message, 1, n);
    sqlite3_bind_int64(message, 2, 0);
    sqlite3_bind_int64(message, 3, now);
    sqlite3_bind_int64(message, 4, n);
    sqlite3_bind_text(message, 5, kStreamed, -1, SQLITE_STATIC);
    Raw::Run(message);
    sqlite3_bind_int64(run, 1, now);
    sqlite3_bind_int64(run, 2, n);
    sqlite3_bind_int64(run, 3, n);
    sqlite3_bind_text(run, 4, kRun, -1, SQLITE_STATIC);
    Raw::Run(run);
    Raw::Run(commit);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same commit through the store and the session's row functions, as the observation pump
// makes it for a batch whose rows the batch before left: the writer's count of changed rows
// before and after, the session's next position, the message's going-on update, the run's.
void BM_StoreStreamedCommit(benchmark::State& state) {
  namespace dal = quav::session::dal;
  namespace model = quav::session::model;
  TempDir dir;
  auto s = OpenStreamStore(dir.path(), kStreamText);
  model::Message m;
  m.ID = kStreamed;
  m.SessionID = kSession;
  m.RuntimeID = kRun;
  m.Seq = kStreamMessages;
  model::Runtime rt;
  rt.ID = kRun;
  rt.SessionID = kSession;
  for (auto _ : state) {
    s->CommitDerived([&](Tx& tx) {
      benchmark::DoNotOptimize(dal::RowsWritten(tx));
      const model::Runtime was = rt;
      m.Seq = dal::NextSeqAfter(tx, kSession, m.Seq);
      m.Revision += 1;
      m.UpdatedAt = quav::base::Now();
      dal::UpdateMessageGoingOn(tx, m, false, false);
      rt.ObservedAt = m.UpdatedAt;
      rt.ObsSeq = rt.LastSeq = m.Seq;
      dal::UpdateRuntimeFrom(tx, was, rt);
      benchmark::DoNotOptimize(dal::RowsWritten(tx));
    });
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StoreReceiptedWrite)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawReceiptedWrite)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_StoreCommitDerived)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawCommitDerived)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadLatencyBesideWriter)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RawStreamedCommit)->Args({0, 32})->Args({0, 1})->MinTime(1.0);
BENCHMARK(BM_RawStreamedCommit)->Args({20, 32})->Args({20, 1})->Args({20, 8})->Iterations(200);
BENCHMARK(BM_StoreStreamedCommit)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
