// The snapshot of what the secretary holds, at its largest lists (200 handed entries, followed
// sessions, owned objects, passed events and drafts), beside one JSON encoding of that same
// snapshot: the reads and the bound around the encoding should keep it within 3 times.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <memory>
#include <string>

#include "app/dbschema/secretary/steps.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/service/service.h"
#include "base/duration.h"
#include "base/temp_dir.h"
#include "server/api/model/codec.h"
#include "server/api/model/secretary.h"

namespace quav::secretary::service {
namespace {

// Large texts from the heap, kept there between runs: with glibc's thresholds left to move,
// whether an encoding's 128 KiB come from fresh pages (and their faults) depends on what was
// freed before, not on the code measured.
[[maybe_unused]] const bool kSteadyHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

struct Bench {
  base::TempDir tmp{"secretary_holds_bench"};
  std::unique_ptr<store::Store> store;
  std::unique_ptr<Service> svc;

  Bench() {
    store::Options o;
    o.Dir = tmp.path() + "/owner";
    o.BusyTimeout = base::kSecond * 5;
    o.ReceiptRetention = base::kHour * 24;
    store = store::Open(o);
    store->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
    store->Commit([](store::Tx& tx) {
      for (int i = 0; i < 200; ++i) {
        const std::string worker = fmt::format("se_{:04}", i);
        tx.Exec(
            "INSERT INTO secretary_handed (ref, kind, title, state, note, handed_at, session) "
            "VALUES (?, 'session', ?, 2, NULL, ?, ?)",
            worker, fmt::format("session \"fix the parser, part {}\" (idle)", i), int64_t{i},
            worker);
        tx.Exec("INSERT INTO secretary_followed (session_id, started, since) VALUES (?, 1, ?)",
                worker, int64_t{i});
        tx.Exec(
            "INSERT INTO secretary_owned (object, kind, worker, how, at, name) VALUES (?, "
            "'github', ?, 'asked', ?, ?)",
            fmt::format("gh:1#{}", i), worker, int64_t{i}, fmt::format("acme/web#{}", i));
        tx.Exec(
            "INSERT INTO secretary_passed (item, kind, version, worker, object, title, text, "
            "state, at) VALUES (?, 'card', '3', ?, ?, 'Checks failed', ?, 1, ?)",
            fmt::format("in_{}", i), worker, fmt::format("gh:1#{}", i), std::string(300, 'x'),
            int64_t{i});
        tx.Exec("INSERT INTO secretary_draft (chat, topic, body, at) VALUES (?, 0, ?, ?)",
                fmt::format("chat{}", i), std::string(200, 'd'), int64_t{i});
      }
    });
    svc = std::make_unique<Service>(Options{.Store = store.get()});
  }
};

void BM_HeldSnapshot(benchmark::State& state) {
  Bench b;
  for (auto _ : state) benchmark::DoNotOptimize(b.svc->handed().HeldSnapshot());
}
BENCHMARK(BM_HeldSnapshot)->Unit(benchmark::kMicrosecond);

void BM_HoldsEncoding(benchmark::State& state) {
  Bench b;
  // Read back from its own encoding, so that where the snapshot's records happen to lie in
  // memory, which is the snapshot's own doing, does not move the baseline.
  const auto holds =
      api::FromJSON<api::SecretaryHolds>(api::ToJSON(*b.svc->handed().HeldSnapshot().first));
  for (auto _ : state) benchmark::DoNotOptimize(api::ToJSON(holds));
}
BENCHMARK(BM_HoldsEncoding)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quav::secretary::service

BENCHMARK_MAIN();
