// Previewing the import of past conversations over a large history: 2,000 conversation files
// of about 100 KB each (some 200 MB), read in parallel; whole and one page of 100 files. The
// peak resident size of the process is reported with each run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/import_testing.h"
#include "app/module/session/service/service.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "bench/session_rig.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {
namespace {

// Builds one history of past conversations on disk, then times the service's import call in
// preview mode over it. A shared fixture writes the files, registers an adapter over their folder
// and wires the service to it, so both benchmarks read the same data and neither times the setup.
// One asks without a limit, the other with a limit of 100.
constexpr int kFiles = 2000;
constexpr int kTurns = 20;
constexpr size_t kTextBytes = 2500;  // each of the person's and the agent's texts

class PastTable : public harness::Table {
 public:
  std::string Default() override { return "past"; }
  std::vector<harness::Info> List(const base::Context&) override {
    harness::Info i;
    i.Name = "past";
    // Must equal the name the fixture registers its adapter under.
    i.Adapter = "hist";
    i.Available = true;
    return {i};
  }
};

// The service is given raw pointers to the store, launcher, table and adapters, so it is declared
// after them: members are destroyed in reverse order.
struct Fixture {
  base::TempDir dir{"session_import_bench"};
  std::unique_ptr<store::Store> store;
  std::unique_ptr<launcher::pipes::Launcher> launcher;
  PastTable table;
  harness::Adapters adapters;
  std::unique_ptr<Service> service;
  int64_t bytes = 0;

  Fixture() {
    store = bench::OpenSessionStore(dir.path() + "/store");
    const std::string hist = dir.path() + "/hist";
    base::MakeDirs(hist);
    const base::Time t0 = base::FromUnixMilli(1'700'000'000'000);
    for (int i = 0; i < kFiles; ++i) {
      testing::PastFile f;
      f.conversation = fmt::format("conversation-{:05}", i);
      f.cwd = fmt::format("/work/p{}", i % 40);
      f.title = fmt::format("past conversation {}", i);
      // Starts lie a minute apart, so no two conversations share one.
      f.started = t0 + std::chrono::minutes(i);
      f.turns = testing::PastTurns(kTurns, f.started);
      for (testing::PastTurn& t : f.turns) {
        // Pads or cuts each text to exactly kTextBytes, keeping its beginning: 20 turns of two
        // 2,500-byte texts give 100,000 bytes of text a file.
        t.person.resize(kTextBytes, 'p');
        t.agent.resize(kTextBytes, 'a');
      }
      const std::string path = fmt::format("{}/{:05}.json", hist, i);
      testing::WritePast(path, f);
      // Measured from the written file, so the JSON around the texts counts in the throughput too.
      bytes += static_cast<int64_t>(base::ReadFile(path).size());
    }
    adapters.Register("hist", std::make_shared<testing::FakeHistory>(hist));
    launcher = std::make_unique<launcher::pipes::Launcher>(launcher::pipes::Options{});
    Options so;
    so.Launcher = launcher.get();
    so.Harnesses = &table;
    so.Adapters = &adapters;
    service = Service::New(store.get(), std::move(so));
  }
};

Fixture& Shared() {
  // Built by the first caller and never destroyed; both benchmarks call this before their timed
  // loop.
  static Fixture* f = new Fixture;
  return *f;
}

double PeakRssMiB() {
  // A high-water mark of the whole process: it never falls, so a reading includes the peaks of
  // everything run earlier.
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

api::ImportConversationsRequest PreviewReq(std::optional<int32_t> limit) {
  api::ImportConversationsRequest r;
  r.WriteMeta = std::make_shared<api::WriteMeta>();
  r.WriteMeta->CommandID = "bench-preview";
  r.Preview = true;
  r.Limit = limit;
  return r;
}

void BM_PreviewWhole(benchmark::State& state) {
  Fixture& f = Shared();
  // Taken after the fixture exists, so the peak of building it is already in this figure.
  const double before = PeakRssMiB();
  size_t listed = 0;
  for (auto _ : state) {
    api::ImportConversationsResult r =
        f.service->imports().ImportConversations(base::Context(), PreviewReq({}));
    listed = r.Conversations->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["conversations"] = static_cast<double>(listed);
  state.counters["history_MiB"] = static_cast<double>(f.bytes) / (1 << 20);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  state.counters["rss_before_MiB"] = before;
  state.SetBytesProcessed(state.iterations() * f.bytes);
}
// Wall time, because work done on other threads would be missing from the main thread's processor
// time.
BENCHMARK(BM_PreviewWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PreviewPage(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    api::ImportConversationsResult r =
        f.service->imports().ImportConversations(base::Context(), PreviewReq(100));
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_PreviewPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quav::session::service

BENCHMARK_MAIN();
