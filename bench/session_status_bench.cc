// The status long poll: how long one change takes to answer 100 waiting polls, and what 1,000
// polls cost while nothing changes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service.h"
#include "base/temp_dir.h"
#include "bench/session_rig.h"
#include "server/api/model/session.h"

namespace quav::session::service {
namespace {

// Rows in the store while polls are measured; only session 0 ever changes.
constexpr int kSessions = 20;

// The service holds raw pointers to the store and the launcher, so both are declared before it.
struct Fixture {
  base::TempDir dir{"session_status_bench"};
  std::unique_ptr<store::Store> store;
  std::unique_ptr<launcher::pipes::Launcher> launcher;
  std::unique_ptr<Service> svc;

  Fixture() {
    store = bench::OpenSessionStore(dir.path());
    // Sessions and their runtimes go in as plain rows in one commit, before the service is made;
    // no program is started for them.
    store->Commit([&](store::Tx& tx) {
      for (int i = 0; i < kSessions; ++i) {
        tx.Exec(
            "INSERT INTO session_session (id, project_id, title, harness, state, version, "
            "created_at, updated_at, workdir) VALUES (?, '', ?, 'echo', 1, 1, 0, 0, '/tmp')",
            Session(i), fmt::format("session {}", i));
        tx.Exec(
            "INSERT INTO session_runtime (id, session_id, generation, state, started_at, "
            "observed_at, exited_at) VALUES (?, ?, 1, 3, 0, 0, 0)",
            fmt::format("rt_{:032x}", i), Session(i));
      }
    });
    launcher = std::make_unique<launcher::pipes::Launcher>(launcher::pipes::Options{});
    Options so;
    so.Launcher = launcher.get();
    svc = Service::New(store.get(), std::move(so));
  }
  // The number in lowercase hex, padded to 32 digits: session 10 ends in 0a.
  static std::string Session(int i) { return fmt::format("se_{:032x}", i); }

  // A turn of session 0 ends unseen, and the seen mark of it is the change the polls wait for.
  int turns = 0;
  void EndATurn() {
    // Numbers the turn and external ids, so they stay distinct across both benchmarks, which share
    // one fixture.
    ++turns;
    store->Commit([&](store::Tx& tx) {
      // Raised first, in the same commit, because the insert below copies hist_seq into the turn:
      // from 4 it becomes 5, and the turn gets seq 5.
      tx.Exec("UPDATE session_session SET hist_seq = hist_seq + 1 WHERE id = ?", Session(0));
      tx.Exec(
          "INSERT INTO session_turn (id, session_id, runtime_id, ext_id, state, opened_at, "
          "ended_at, seq) SELECT ?, id, ?, ?, 2, 0, 0, hist_seq FROM session_session WHERE id = ?",
          fmt::format("tu_{:032x}", turns), fmt::format("rt_{:032x}", 0), fmt::format("x{}", turns),
          Session(0));
    });
  }
  // Goes through the service rather than straight to the store. EndATurn comes before it each
  // time, so there is a new turn to mark.
  void Seen() {
    api::MarkSessionSeenRequest r;
    r.ID = Session(0);
    svc->statuses().MarkSeen(r);
  }
  // With a wait of 0 it serves to read the current cursor from Next, which the waiting polls then
  // pass as after.
  api::WaitSessionsResult Poll(int64_t after, int32_t wait_ms) {
    api::WaitSessionsRequest r;
    r.After = after;
    r.WaitMs = wait_ms;
    return svc->statuses().WaitSessions(base::Context(), r);
  }
};

// Built on first use and never deleted, so the store and service last until the process exits.
Fixture& Shared() {
  static Fixture* f = new Fixture;
  return *f;
}

// User plus system time of the whole process, all threads included: 2 s and 500,000 µs give 2.5.
double CpuSeconds() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// From the change to the last of 100 waiting polls answering with it.
void BM_OneChangeWakes100Polls(benchmark::State& state) {
  Fixture& f = Shared();
  constexpr int kWaiters = 100;
  for (auto _ : state) {
    f.EndATurn();
    // Read after the turn has ended, so the polls start past that change and wait for the seen
    // mark.
    const int64_t next = f.Poll(0, 0).Next;
    std::vector<std::thread> waiters;
    std::atomic<int> answered{0};
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        // A poll that returns without items, as on a timeout, is not counted, and the check after
        // the join then reports an error.
        if (!f.Poll(next, 30000).Items->empty()) answered.fetch_add(1);
      });
    }
    // Long enough for every poll to be waiting; the time is not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    f.Seen();
    for (std::thread& t : waiters) t.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (answered.load() != kWaiters) state.SkipWithError("a poll answered without the change");
  }
}
BENCHMARK(BM_OneChangeWakes100Polls)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

// The process's CPU time over one second in which 1,000 polls wait and nothing changes.
void BM_IdleCpuOf1000Polls(benchmark::State& state) {
  Fixture& f = Shared();
  constexpr int kWaiters = 1000;
  for (auto _ : state) {
    const int64_t next = f.Poll(0, 0).Next;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) waiters.emplace_back([&] { f.Poll(next, 30000); });
    // Gives the threads time to start and settle into waiting, to keep that work out of the
    // measured second.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = CpuSeconds() - before;
    // CPU seconds used over one second, as milliseconds: 0.012 shows as 12.
    state.counters["cpu_ms_per_s"] = used * 1000;
    // One change ends every poll.
    f.EndATurn();
    // Without a change the joins below could last until the polls' 30 s limit.
    f.Seen();
    for (std::thread& t : waiters) t.join();
  }
}
BENCHMARK(BM_IdleCpuOf1000Polls)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quav::session::service

BENCHMARK_MAIN();
