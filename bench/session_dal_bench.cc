// The session reads that grow with the history a device keeps: counting the messages not yet
// acknowledged, selecting idle sessions whose acknowledged history may be dropped, and one page
// of the session list, over 100,000 messages in 1,000 sessions.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/dal/listing.h"
#include "app/module/session/dal/session.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "bench/session_rig.h"

namespace quav::session::dal {
namespace {

constexpr int kSessions = 1000;
constexpr int kMessagesPerSession = 100;

// The store, filled once and shared by every benchmark of the run.
struct Fixture {
  base::TempDir dir{"session_dal_bench"};
  std::unique_ptr<store::Store> store;
  std::map<std::string, int64_t> acked_messages;
  std::map<std::string, Acked> acked;

  Fixture() {
    store = bench::OpenSessionStore(dir.path());
    store->Commit([&](store::Tx& tx) {
      for (int i = 0; i < kSessions; ++i) {
        const std::string id = fmt::format("se_{:032x}", i);
        const std::string run = fmt::format("rt_{:032x}", i);
        // Creation times repeat in tens, so pages cross ties.
        tx.Exec(
            "INSERT INTO session_session (id, project_id, title, harness, state, version, "
            "created_at, updated_at, workdir, hist_seq) VALUES (?, '', ?, 'echo', 1, 1, ?, ?, ?, "
            "?)",
            id, fmt::format("session {}", i), 1'700'000'000'000 + i / 10 * 1000,
            1'700'000'000'000 + i * 1000, fmt::format("/work/p{}", i % 20), kMessagesPerSession);
        tx.Exec(
            "INSERT INTO session_runtime (id, session_id, generation, state, started_at, "
            "observed_at, exited_at) VALUES (?, ?, 1, 3, 0, 0, 0)",
            run, id);
        for (int m = 1; m <= kMessagesPerSession; ++m) {
          tx.Exec(
              "INSERT INTO session_message (id, session_id, runtime_id, ext_id, author, text, "
              "revision, final, created_at, updated_at, seq) VALUES (?, ?, ?, ?, 2, "
              "'a message of a few dozen bytes, as an answer has', 1, 1, ?, ?, ?)",
              fmt::format("ms_{:028x}{:04x}", i, m), id, run, fmt::format("e{}", m),
              1'700'000'000'000 + i * 1000, 1'700'000'000'000 + i * 1000, m);
        }
        acked_messages[id] = kMessagesPerSession / 2;
        acked[id] = Acked{.Messages = kMessagesPerSession / 2};
      }
    });
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_CountMessagesAfter(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    f.store->Read(
        [&](store::Tx& tx) { benchmark::DoNotOptimize(CountMessagesAfter(tx, f.acked_messages)); });
  }
  state.counters["messages"] = kSessions * kMessagesPerSession;
}
BENCHMARK(BM_CountMessagesAfter)->Unit(benchmark::kMillisecond);

void BM_IdleLogs(benchmark::State& state) {
  Fixture& f = Shared();
  const base::Time before = base::FromUnixMilli(1'800'000'000'000);
  size_t taken = 0;
  for (auto _ : state) {
    f.store->Read([&](store::Tx& tx) { taken = IdleLogs(tx, before, f.acked).size(); });
  }
  state.counters["taken"] = static_cast<double>(taken);
}
BENCHMARK(BM_IdleLogs)->Unit(benchmark::kMillisecond);

// One page of 50 (and the one row more that tells whether another follows), from the middle.
void BM_ListPage(benchmark::State& state) {
  Fixture& f = Shared();
  const Filter filter = state.range(0) ? Filter{.Workdir = "/work/p3"} : Filter{};
  const ListKey after{1'700'000'000'000 + 50 * 1000, fmt::format("se_{:032x}", 505)};
  for (auto _ : state) {
    f.store->Read([&](store::Tx& tx) {
      benchmark::DoNotOptimize(List(tx, {model::State::kActive}, after, 51, filter));
    });
  }
}
BENCHMARK(BM_ListPage)->Arg(0)->Arg(1)->ArgName("by_folder")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quav::session::dal

BENCHMARK_MAIN();
