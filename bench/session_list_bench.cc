// Listing sessions through the session service: one page, and the whole listing page by page,
// over 500 sessions that each ran once (so every summary reads a runtime and a status).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service.h"
#include "base/temp_dir.h"
#include "bench/session_rig.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {
namespace {

// The benchmarks share one store, filled once with session and runtime rows written directly by
// SQL, and page through it with the service's List. They only read, so each run sees the same
// rows. One asks for the first page alone; the other follows the cursor from page to page until
// none is returned, and checks the number of sessions it saw.
constexpr int kSessions = 500;

// The service is declared last and so destroyed first, before the launcher and store it points to;
// the folder holding the store's files is removed after them.
struct Fixture {
  base::TempDir dir{"session_list_bench"};
  std::unique_ptr<store::Store> store;
  std::unique_ptr<launcher::pipes::Launcher> launcher;
  std::unique_ptr<Service> service;

  Fixture() {
    store = bench::OpenSessionStore(dir.path());
    store->Commit([&](store::Tx& tx) {
      for (int i = 0; i < kSessions; ++i) {
        // The session and its run are numbered by the same i in 32 hex digits, so i = 255 ends in
        // 00ff in both ids, and current_runtime_id names the runtime row inserted below.
        const std::string id = fmt::format("se_{:032x}", i);
        const std::string run = fmt::format("rt_{:032x}", i);
        // Creation times repeat in tens, so pages cross ties.
        tx.Exec(
            "INSERT INTO session_session (id, project_id, title, harness, state, version, "
            "created_at, updated_at, workdir, agent_name, current_runtime_id, generation) "
            "VALUES (?, '', ?, 'echo', 1, 1, ?, ?, ?, 'mia', ?, 1)",
            id, fmt::format("session {}", i), 1'700'000'000'000 + i / 10 * 1000,
            1'700'000'000'000 + i * 1000, fmt::format("/work/p{}", i % 20), run);
        tx.Exec(
            "INSERT INTO session_runtime (id, session_id, generation, state, started_at, "
            "observed_at, exited_at, stopped, stop_intent) VALUES (?, ?, 1, 3, 0, 0, 0, 1, "
            "'shutdown')",
            run, id);
      }
    });
    launcher = std::make_unique<launcher::pipes::Launcher>(launcher::pipes::Options{});
    Options so;
    so.Launcher = launcher.get();
    service = Service::New(store.get(), std::move(so));
  }
};

// Built on the first call and kept until exit. The benchmarks call it before their timed loops, so
// filling the store isn't measured, and later runs with other arguments reuse the rows.
Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_ListFirstPage(benchmark::State& state) {
  Fixture& f = Shared();
  api::ListSessionsRequest req;
  req.Limit = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    api::ListSessionsResult r = f.service->sessions().List(req);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListFirstPage)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

// Every session, page after page of the given size.
void BM_ListAll(benchmark::State& state) {
  Fixture& f = Shared();
  int64_t pages = 0;
  for (auto _ : state) {
    // A fresh request per iteration has no cursor, so each listing starts again at the first page.
    api::ListSessionsRequest req;
    req.Limit = static_cast<int32_t>(state.range(0));
    size_t seen = 0;
    for (;;) {
      api::ListSessionsResult r = f.service->sessions().List(req);
      seen += r.Items->size();
      ++pages;
      if (!r.Page->NextCursor) break;
      req.Cursor = r.Page->NextCursor;
    }
    if (seen != kSessions) state.SkipWithError("the listing did not hold every session once");
  }
  // kAvgIterations divides the total by the iterations: 40 pages over 4 listings are reported as
  // 10.
  state.counters["pages"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ListAll)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quav::session::service

BENCHMARK_MAIN();
