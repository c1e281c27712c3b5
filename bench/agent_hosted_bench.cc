// Listing this device's hosted agents through the agent service beside the least the listing
// must do: a bare SQLite read of the agents' rows and scope rows and a stat of each agent's
// folder. Sizes of 100, 1,000 and 2,000 agents show whether the listing stays linear.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/dbschema/agent/steps.h"
#include "app/internal/store/store.h"
#include "app/module/agent/dal/dal.h"
#include "app/module/agent/service/service.h"
#include "base/duration.h"
#include "base/temp_dir.h"
#include "server/api/model/agent.h"

namespace quav::agent::service {
namespace {

// The members are destroyed in reverse order, so the service goes before the store it holds a bare
// pointer to, and the store before the folder its files are in. Keep this order.
struct Fixture {
  base::TempDir dir{"agent_hosted_bench"};
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Service> service;

  explicit Fixture(int n) {
    store::Options so;
    so.Dir = dir.path() + "/owner";
    so.BusyTimeout = base::kSecond * 5;
    so.ReceiptRetention = base::kHour * 24;
    so.SkipSync = true;
    st = store::Open(so);
    st->Migrate(dbschema::agent::kService, dbschema::agent::Steps());
    // One commit takes all n agents, so filling 2,000 of them costs one transaction.
    st->Commit([&](store::Tx& tx) {
      for (int i = 0; i < n; ++i) {
        model::Agent a;
        // Five padded digits keep name order equal to number order: agent-00099 sorts before
        // agent-00100.
        a.Name = fmt::format("agent-{:05d}", i);
        a.Description = "an agent of the benchmark";
        a.Harness = "echo";
        a.Workdir = fmt::format("{}/work/{:05d}", dir.path(), i);
        // The folder has to exist, or the stat in BM_Bare would fail and the row would not be
        // counted in `seen`.
        std::filesystem::create_directories(a.Workdir);
        a.Mode = "ask";
        a.Created = a.Updated = 1'797'501'600'000 + i;
        a.Scope = {
            model::ScopeEntry{.Org = "", .Project = fmt::format("pr_{:032x}", i), .Subject = ""}};
        dal::Put(tx, a);
      }
    });
    Options o;
    // Every harness name gets a default HarnessTakes, so the agents' "echo" needs no adapter here.
    o.Harnesses = [](const std::string&) { return std::optional<HarnessTakes>(HarnessTakes{}); };
    service = Service::New(st.get(), std::move(o));
  }
};

// Keeps one fixture per size until the process ends. The library may call a benchmark several
// times while it settles the iteration count; only the first call for a size pays for the fill,
// and BM_Hosted and BM_Bare read the same store.
Fixture& Shared(int n) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[n];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

void BM_Hosted(benchmark::State& state) {
  Fixture& f = Shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    api::ListHostedAgentsResult r = f.service->ListHostedAgents({});
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Hosted)->Arg(100)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->Complexity();

// The rows and scope rows read with SQLite alone, and a stat per folder.
void BM_Bare(benchmark::State& state) {
  Fixture& f = Shared(static_cast<int>(state.range(0)));
  sqlite3* db = nullptr;
  // The connection is opened once, before the loop, so its cost stays out of the timing.
  sqlite3_open_v2(store::PathIn(f.dir.path() + "/owner").c_str(), &db, SQLITE_OPEN_READONLY,
                  nullptr);
  for (auto _ : state) {
    int64_t seen = 0;
    // One transaction around both SELECTs gives them the same snapshot of the database.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM agent_hosted ORDER BY name", -1, &q, nullptr);
    while (sqlite3_step(q) == SQLITE_ROW) {
      struct stat sb {};
      // Index 10 counts from zero in the table's own column order, because of SELECT *; a change
      // to the columns before it moves the folder's place. The text is valid only until the next
      // step or finalize.
      const auto* w = reinterpret_cast<const char*>(sqlite3_column_text(q, 10));
      if (w != nullptr && ::stat(w, &sb) == 0 && S_ISDIR(sb.st_mode)) ++seen;
    }
    // `q` is used again for the scope rows, so the first statement must be finalized before the
    // pointer is overwritten.
    sqlite3_finalize(q);
    sqlite3_prepare_v2(db,
                       "SELECT agent, org_id, project_id, subject_id FROM agent_scope ORDER BY "
                       "agent, org_id, project_id, subject_id",
                       -1, &q, nullptr);
    while (sqlite3_step(q) == SQLITE_ROW) ++seen;
    sqlite3_finalize(q);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(seen);
  }
  sqlite3_close(db);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Bare)->Arg(100)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
}  // namespace quav::agent::service

BENCHMARK_MAIN();
