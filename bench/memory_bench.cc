// The memory service's costs that a turn or an upload pass waits on, each beside its baseline:
//
// - Recall of device notes with a query as the notes of one place grow (BM_RecallSweep): the
//   service's recall among 1,000, 3,000 and 10,000 notes, the three stores taken in turns inside
//   one run, for each shape of query: three characters or more (the trigram index) in no note, in
//   5, in one note in 100, in one in 10 and in every note; two characters (the substring branch,
//   which must read every note of the place that does not match) in no note and in every note.
//   The counters are each size's median and the shape, 10,000 over 1,000 notes; goal: within 3
//   times for the queries of three characters or more.
// - The same recall among notes kept three a millisecond, with random ids (BM_RecallTies), in
//   eight stores of 1,020 and eight of 10,020 notes, a query in every note: goal, the slowest
//   store at 10,020 within 3 times the median at 1,020.
// - Recall of device notes (RecallDeviceMemories) among 10,000 notes of one place, a query of 2
//   characters (the substring branch, which reads every note of the place) and one of 10 (the
//   trigram index), beside the same statements run bare with SQLite on the same store, once with
//   SQLite's default page cache (second argument 0) and once with the store's readers' bound
//   (1), so that what the service adds shows apart from what the bound costs. The p99 of each is
//   the counter p99_us; the service should stay within 1.5 times the bare statement.
// - SubmitPrompt's local part (the register row and the two readings of the login; no recall
//   call) while report runs over 10,000 ready rows go on in another task, beside it idle: within
//   2 times.
// - One report run over 2,500, 5,000 and 10,000 past rows in spans of 10, every item answered
//   STORED by an in-process account server: linear in the rows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/dbschema/memory/steps.h"
#include "app/internal/store/store.h"
#include "app/module/memory/dal/dal.h"
#include "app/module/memory/service/service.h"
#include "app/port/memory.h"
#include "app/port/server_testing.h"
#include "app/port/testing/signed_in.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/temp_dir.h"
#include "bench/process_rig.h"
#include "server/api/model/device_memory.h"
#include "server/api/model/memory.h"
#include "server/api/routes/server_ops.h"

namespace quav::memory::service {
namespace {

constexpr int kNotes = 10000;
constexpr int kRows = 10000;
constexpr int64_t kStart = 1'797'501'600'000;

// The account's memory in process: every item answered with the outcome given.
class Answering : public port::testing::NotServedServer {
 public:
  explicit Answering(api::TurnReportOutcome outcome) {
    Answer(ops::memory::ReportEndedTurns, [outcome](const api::ReportEndedTurnsRequest& req) {
      api::ReportEndedTurnsResult out;
      std::vector<std::shared_ptr<api::EndedTurnResult>> results;
      for (const auto& t : req.GetTurns()) {
        auto r = std::make_shared<api::EndedTurnResult>();
        r->TurnID = t->TurnID;
        r->Result = outcome;
        results.push_back(std::move(r));
      }
      out.Results = std::move(results);
      return out;
    });
  }
};

struct Fixture {
  base::TempDir dir{"memory_bench"};
  std::unique_ptr<store::Store> st;
  port::testing::FakeSignedIn login{port::Login{
      .Server = "https://account.test", .Token = "t", .AccountID = "ac_1", .Epoch = "1"}};
  std::unique_ptr<Answering> server;
  std::unique_ptr<Service> service;

  explicit Fixture(api::TurnReportOutcome outcome = api::TurnReportOutcome::STORED)
      : server(std::make_unique<Answering>(outcome)) {
    store::Options so;
    so.Dir = dir.path() + "/owner";
    so.BusyTimeout = base::kSecond * 5;
    so.ReceiptRetention = base::kHour * 24;
    so.SkipSync = true;
    st = store::Open(so);
    st->Migrate(dbschema::memory::kService, dbschema::memory::Steps());
    Options o;
    o.Server = server.get();
    o.Login = &login;
    o.Resident = o.Upload = o.UploadMessages = true;
    service = Service::New(st.get(), std::move(o));
  }
  std::string path() const { return store::PathIn(dir.path() + "/owner"); }
};

// Words of the notes: a note holds five of them, so a query of one rare word matches a few.
std::string Word(int i) { return fmt::format("wd{:07x}z", (i * 7919) % 99991); }

Fixture& Notes() {
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  f = std::make_unique<Fixture>();
  f->st->Commit([&](store::Tx& tx) {
    for (int i = 0; i < kNotes; ++i) {
      dal::PutDeviceMemory(
          tx,
          dal::DeviceMemory{.ID = fmt::format("dm_{:032x}", i),
                            .Title = fmt::format("note {} {}", i, Word(i)),
                            .Text = fmt::format("{} {} {} {} and the rest of a short note",
                                                Word(i + 1), Word(i + 2), Word(i + 3), Word(i + 4)),
                            .Workdir = "/home/me/work",
                            .Tags = {"bench"},
                            .Scope = dal::kScopeDirectory,
                            .CreatedAt = kStart + i,
                            .UpdatedAt = kStart + i});
    }
  });
  return *f;
}

// The sweep's stores: `n` notes of one place, each of them holding "rest of a short note", one in
// ten "marker-ten", one in a hundred "marker-hundred", and five words of Word's, so Word(500) is
// in five notes of every store. A note a millisecond with ids rising, or `per_ms` notes a
// millisecond with random ids as the service makes them, from the seed.
std::unique_ptr<Fixture> SweepStore(int n, int per_ms = 1, uint64_t seed = 0) {
  auto f = std::make_unique<Fixture>();
  std::mt19937_64 random(seed);
  // One note a write, as the service keeps them, so the full-text index has the segments the
  // notes' writes leave.
  for (int i = 0; i < n; ++i) {
    f->st->Commit([&](store::Tx& tx) {
      std::string text = fmt::format("{} {} {} {} and the rest of a short note", Word(i + 1),
                                     Word(i + 2), Word(i + 3), Word(i + 4));
      if (i % 10 == 0) text += " marker-ten";
      if (i % 100 == 0) text += " marker-hundred";
      const std::string id = seed == 0 ? fmt::format("dm_{:032x}", i)
                                       : fmt::format("dm_{:016x}{:016x}", random(), random());
      const int64_t at = kStart + i / per_ms;
      dal::PutDeviceMemory(tx, dal::DeviceMemory{.ID = id,
                                                 .Title = fmt::format("note {} {}", i, Word(i)),
                                                 .Text = std::move(text),
                                                 .Workdir = "/home/me/work",
                                                 .Tags = {"bench"},
                                                 .Scope = dal::kScopeDirectory,
                                                 .CreatedAt = at,
                                                 .UpdatedAt = at});
    });
  }
  return f;
}

struct Shape {
  const char* name;
  std::string query;
  bool goal;  // the goal of 3 times holds for it
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"none", "zzzq", true},
      {"five", Word(500), true},
      {"hundredth", "marker-hundred", true},
      {"tenth", "marker-ten", true},
      {"every", "short note", true},
      {"two_none", "zz", false},
      {"two_every", "no", false},
  };
  return shapes;
}

void BM_RecallSweep(benchmark::State& state) {
  static const std::vector<int> sizes = {1000, 3000, 10000};
  static std::vector<std::unique_ptr<Fixture>> stores;
  if (stores.empty()) {
    for (int n : sizes) stores.push_back(SweepStore(n));
  }
  const Shape& shape = Shapes()[state.range(0)];
  api::RecallDeviceMemoriesRequest req;
  req.Scope = api::DeviceMemoryScope::DIRECTORY;
  req.Workdir = "/home/me/work";
  req.Query = shape.query;
  std::vector<std::vector<double>> us(sizes.size());
  size_t found = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = stores[i]->service->RecallDeviceMemories(base::Context(), req);
      us[i].push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (i == 0) found = r->GetItems().size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetLabel(shape.name);
  for (size_t i = 0; i < sizes.size(); ++i) {
    state.counters[fmt::format("us_{}", sizes[i])] = bench::Median(us[i]);
  }
  const double shape_ratio = bench::Median(us.back()) / bench::Median(us.front());
  state.counters["found_1000"] = static_cast<double>(found);
  state.counters["shape"] = shape_ratio;
  if (shape.goal) state.counters["goal_met"] = shape_ratio <= 3;
}
BENCHMARK(BM_RecallSweep)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

// Recall among notes kept three a millisecond with random ids (BM_RecallTies), at 1,020 and
// 10,020 notes, eight stores of each size taken in turns inside one run; the query is in every
// note, so the answer's ten end inside a millisecond's three. The counters are each size's
// median over the stores of their medians, the slowest store's median, and the spread, the
// slowest at 10,020 over the median at 1,020; goal: within 3 times, as the sweep's.
void BM_RecallTies(benchmark::State& state) {
  static const std::vector<int> sizes = {1020, 10020};
  constexpr int kStores = 8;
  static std::vector<std::vector<std::unique_ptr<Fixture>>> stores;
  if (stores.empty()) {
    for (int n : sizes) {
      stores.emplace_back();
      for (int k = 0; k < kStores; ++k) stores.back().push_back(SweepStore(n, 3, 1 + k + n));
    }
  }
  api::RecallDeviceMemoriesRequest req;
  req.Scope = api::DeviceMemoryScope::DIRECTORY;
  req.Workdir = "/home/me/work";
  req.Query = "short note";
  std::vector<std::vector<std::vector<double>>> us(sizes.size(),
                                                   std::vector<std::vector<double>>(kStores));
  for (auto _ : state) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      for (int k = 0; k < kStores; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = stores[i][k]->service->RecallDeviceMemories(base::Context(), req);
        us[i][k].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
        if (r->GetItems().size() != 10) {
          state.SkipWithError("the recall did not answer ten notes");
          return;
        }
        benchmark::DoNotOptimize(r);
      }
    }
  }
  std::vector<double> mid(sizes.size()), worst(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<double> each;
    for (int k = 0; k < kStores; ++k) each.push_back(bench::Median(us[i][k]));
    mid[i] = bench::Median(each);
    worst[i] = *std::max_element(each.begin(), each.end());
    state.counters[fmt::format("us_{}", sizes[i])] = mid[i];
    state.counters[fmt::format("worst_{}", sizes[i])] = worst[i];
  }
  const double spread = worst.back() / mid.front();
  state.counters["spread"] = spread;
  state.counters["goal_met"] = spread <= 3;
}
BENCHMARK(BM_RecallTies)->Unit(benchmark::kMicrosecond);

// The queries: "zz" is in no note, so the substring branch reads every note of the place; the
// ten-character word is in a handful.
std::string Query(int64_t chars) { return chars == 2 ? "zz" : Word(4242); }

void ReportP99(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (!us.empty()) state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_RecallService(benchmark::State& state) {
  Fixture& f = Notes();
  api::RecallDeviceMemoriesRequest req;
  req.Scope = api::DeviceMemoryScope::DIRECTORY;
  req.Workdir = "/home/me/work";
  req.Query = Query(state.range(0));
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = f.service->RecallDeviceMemories(base::Context(), req);
    benchmark::DoNotOptimize(r);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ReportP99(state, us);
}
BENCHMARK(BM_RecallService)->Arg(2)->Arg(10);

void BM_RecallBare(benchmark::State& state) {
  Fixture& f = Notes();
  sqlite3* db = nullptr;
  sqlite3_open_v2(f.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (state.range(1) != 0) {
    sqlite3_exec(db, fmt::format("PRAGMA cache_size=-{}", store::kReaderCacheKiB).c_str(), nullptr,
                 nullptr, nullptr);
  }
  // The 10-character word is in five notes, so its recall is the full-text branch's first
  // statement alone.
  const std::string query = Query(state.range(0));
  const bool full = query.size() >= 3;
  const std::string match = full ? dal::MatchText(query) : dal::SubstringPattern(query);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, full ? dal::kRecallLatestMatches : dal::kRecallSubstring, -1, &q, nullptr);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (full) {
      sqlite3_bind_text(q, 1, match.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(q, 2, dal::kScopeDirectory);
      sqlite3_bind_text(q, 3, "/home/me/work", -1, SQLITE_STATIC);
    } else {
      sqlite3_bind_int64(q, 1, dal::kScopeDirectory);
      sqlite3_bind_text(q, 2, "/home/me/work", -1, SQLITE_STATIC);
      sqlite3_bind_text(q, 3, match.c_str(), -1, SQLITE_STATIC);
    }
    sqlite3_bind_int(q, 4, 10);
    int64_t n = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(q); ++c) n += sqlite3_column_bytes(q, c);
    }
    sqlite3_reset(q);
    benchmark::DoNotOptimize(n);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ReportP99(state, us);
  sqlite3_finalize(q);
  sqlite3_close(db);
}
BENCHMARK(BM_RecallBare)->ArgsProduct({{2, 10}, {0, 1}});

// kRows ready rows queued alone (live) for the report runs to read; none is ever answered, so
// every run reads the whole register again.
void FillReady(Fixture& f, int n, bool past, int span) {
  f.st->Commit([&](store::Tx& tx) {
    for (int i = 0; i < n; ++i) {
      const std::string runtime = fmt::format("rt_{:06d}", i / span);
      const std::string turn = std::to_string(i % span);
      const std::string head = span > 1 ? fmt::format("tu_{}_0", runtime) : "";
      dal::QueuedTurn q{.RuntimeID = runtime,
                        .Turn = turn,
                        .SessionID = fmt::format("se_{}", i / 500),
                        .TurnID = fmt::format("tu_{}_{}", runtime, turn),
                        .State = "ended",
                        .OpenedAt = kStart + i,
                        .EndedAt = kStart + i + 1,
                        .Ready = true,
                        .Span = head,
                        .SpanSeq = i % span};
      if (past) {
        dal::QueuePast(tx, "ac_1", "1", kStart, q);
      } else {
        dal::OpenLive(tx, "ac_1", "1", runtime, turn, q.SessionID, kStart + i);
        dal::Landed(tx, "ac_1", runtime, turn, q.TurnID, "ended", kStart + i, kStart + i + 1);
        dal::QueueLive(tx, "ac_1", "1", kStart, q);
      }
    }
  });
}

void BM_SubmitPromptLocal(benchmark::State& state) {
  const bool busy = state.range(0) == 1;
  Fixture f(api::TurnReportOutcome::UNSPECIFIED);
  FillReady(f, kRows, false, 1);
  std::atomic<bool> done{false};
  std::atomic<int64_t> runs{0};
  std::jthread reports;
  if (busy) {
    reports = std::jthread([&] {
      while (!done) {
        f.service->Report(base::Context());
        ++runs;
      }
    });
    while (runs == 0) std::this_thread::yield();
  }
  Prompt p;
  p.SessionID = "se_bench";
  p.RuntimeID = "rt_bench";
  int64_t n = 0;
  for (auto _ : state) {
    p.Turn = std::to_string(n++);
    benchmark::DoNotOptimize(f.service->SubmitPrompt(base::Context(), p));
  }
  done = true;
  if (reports.joinable()) reports.join();
  state.counters["report_runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_SubmitPromptLocal)->Arg(0)->Arg(1)->UseRealTime();

void BM_ReportRun(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    FillReady(f, n, true, 10);
    state.ResumeTiming();
    f.service->Report(base::Context());
  }
  state.SetComplexityN(n);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReportRun)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quav::memory::service

BENCHMARK_MAIN();
