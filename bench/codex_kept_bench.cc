// Benchmark of the codex adapter's test whether the program still keeps a conversation's
// rollout, which runs before every resume and fork: a home of 20,000 rollouts in dated folders,
// asked for a conversation it does not hold (the whole tree walked) and for one it holds.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/module/session/harness/codex/run.h"
#include "base/temp_dir.h"

namespace {

namespace codex = quav::session::harness::codex;

constexpr int kRollouts = 20000;
constexpr int kPerDay = 25;

std::string Conversation(int i) { return fmt::format("0199e000-0000-4000-8000-{:012}", i); }

struct Home {
  quav::base::TempDir dir{"codex_kept_bench"};

  Home() {
    for (int i = 0; i < kRollouts; ++i) {
      const int day = i / kPerDay;
      const std::string folder = fmt::format("{}/sessions/{}/{:02}/{:02}", dir.path(),
                                             2024 + day / 336, 1 + day / 28 % 12, 1 + day % 28);
      if (i % kPerDay == 0) std::filesystem::create_directories(folder);
      std::ofstream(fmt::format("{}/rollout-{}-{:02}-{:02}T10-00-00-{}.jsonl", folder,
                                2024 + day / 336, 1 + day / 28 % 12, 1 + day % 28,
                                Conversation(i)));
    }
  }
  quav::session::harness::StringMap Env() const { return {{"CODEX_HOME", dir.path()}}; }
};

// Kept to the end of the run, whose exit removes the folder.
Home& Shared() {
  static Home home;
  return home;
}

void Ask(benchmark::State& state, const std::string& id, bool want) {
  Home& home = Shared();
  const auto env = home.Env();
  for (auto _ : state) {
    const bool kept = codex::kept(env, "/work/app", id);
    if (kept != want) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(kept);
  }
  state.counters["rollouts"] = kRollouts;
}

void BM_KeptMissing(benchmark::State& state) {
  Ask(state, "0199e000-0000-4000-8000-999999999999", false);
}
BENCHMARK(BM_KeptMissing)->Unit(benchmark::kMillisecond);

void BM_KeptHeld(benchmark::State& state) { Ask(state, Conversation(kRollouts / 2), true); }
BENCHMARK(BM_KeptHeld)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
