// The memory fit on blocks of about a million UTF-16 units (the largest memory_block_max): many
// recalled memories, and one long memory cut by bisection over its lines.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/module/session/service/blocks.h"

namespace {

using namespace quav::session::service;

constexpr int64_t kLimit = 1'000'000;

// Lines of mixed width: ASCII, a two-byte character and a surrogate pair.
std::string Lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += "line \xC3\xA9 \xF0\x9F\x98\x80 " + std::to_string(i) + std::string(40, 'x');
  }
  return out;
}

// 1,200 memories of about 1,000 units each: the block fills and the first one over is cut.
void BM_MemoryOfManyMemories(benchmark::State& state) {
  auto inj = std::make_shared<Injection>();
  inj->ID = "inj_bench";
  const std::string text = Lines(19);
  for (int i = 0; i < 1200; ++i) {
    inj->Refs.push_back("mem_" + std::to_string(i) + "@1");
    inj->Texts.push_back(text);
  }
  const std::vector<std::shared_ptr<const Injection>> injections = {inj};
  for (auto _ : state) {
    AccountMemory m = MemoryOf(kLimit, {}, injections, nullptr, {});
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(std::to_string(MemoryOf(kLimit, {}, injections, nullptr, {}).went.size()) +
                 " memories");
}
BENCHMARK(BM_MemoryOfManyMemories)->Unit(benchmark::kMillisecond);

// One chosen memory of about 1.2 million units: found by bisection over its 24,000 lines.
void BM_MemoryOfOneLongMemory(benchmark::State& state) {
  const std::vector<quav::port::ChosenMemory> chosen = {{"mem_long@1", "Long", Lines(24000)}};
  for (auto _ : state) {
    AccountMemory m = MemoryOf(kLimit, chosen, {}, nullptr, {});
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MemoryOfOneLongMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
