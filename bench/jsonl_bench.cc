// Transcript reading: the line scanner's throughput over a 100 MiB transcript, the follower's
// first fold of it with each line parsed as JSON (plain, and on up to 8 decoders), and a later fold
// after 1 KiB was appended, which must cost only the appended bytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/module/session/harness/internal/jsonl/follow.h"
#include "app/module/session/harness/internal/jsonl/jsonl.h"
#include "base/temp_dir.h"

namespace {

namespace jsonl = quav::session::harness::jsonl;

constexpr int64_t kFileBytes = int64_t{100} << 20;

// One line of a transcript, about the size an agent writes for a short message.
std::string Line(int64_t i) {
  return fmt::format(
      "{{\"type\":\"assistant\",\"uuid\":\"u-{:08}\",\"message\":{{\"role\":\"assistant\","
      "\"content\":[{{\"type\":\"text\",\"text\":\"{}\"}}]}},\"usage\":{{\"input\":{},"
      "\"output\":{}}}}}\n",
      i, std::string(120 + i % 200, 'w'), i % 9000, i % 700);
}

// The 100 MiB transcript, made once for the whole run.
struct Transcript {
  quav::base::TempDir dir{"jsonl_bench"};
  std::string name = "t.jsonl";
  int64_t lines = 0;

  Transcript() {
    std::FILE* f = std::fopen((dir.path() + "/" + name).c_str(), "wb");
    int64_t size = 0;
    while (size < kFileBytes) {
      std::string l = Line(lines++);
      std::fwrite(l.data(), 1, l.size(), f);
      size += static_cast<int64_t>(l.size());
    }
    std::fclose(f);
  }
  void Append(int64_t bytes) {
    std::ofstream out(dir.path() + "/" + name, std::ios::binary | std::ios::app);
    for (int64_t n = 0; n < bytes;) {
      std::string l = Line(lines++);
      out << l;
      n += static_cast<int64_t>(l.size());
    }
  }
};

Transcript& File() {
  static auto* t = new Transcript();
  return *t;
}

int64_t SizeOf(const Transcript& t) {
  return quav::platform::Lstat(t.dir.path() + "/" + t.name).size;
}

void BM_ScanWholeFile(benchmark::State& state) {
  Transcript& t = File();
  for (auto _ : state) {
    int64_t n = 0;
    jsonl::Activity({}, t.dir.path(), t.name, [&](std::string_view b) {
      n += static_cast<int64_t>(b.size());
      return true;
    });
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * SizeOf(t));
}
BENCHMARK(BM_ScanWholeFile)->Unit(benchmark::kMillisecond);

struct Count {
  int64_t lines = 0;
  int64_t bytes = 0;
};

// A record decoded from a line: what a transcript state keeps of it.
struct Rec {
  int64_t output = 0;
};

// A JSON parse of the whole line, as the adapters' transcript records are decoded.
Rec Decode(std::string_view b) {
  Rec r;
  nlohmann::json j = nlohmann::json::parse(b, nullptr, false);
  if (j.is_object()) r.output = j["usage"].value("output", int64_t{0});
  return r;
}

// The first fold of the whole file, as when a long transcript is first followed.
void BM_FirstFold(benchmark::State& state) {
  Transcript& t = File();
  const int workers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    jsonl::Cache<Count> cache(32);
    cache.set_workers(workers);
    int64_t lines = 0;
    cache.Decoded<Rec>(
        {}, t.dir.path(), t.name, "", [] { return Count{}; },
        [](std::string_view b) { return Decode(b); },
        [](Count& c, Rec& r) {
          ++c.lines;
          c.bytes += r.output;
          return true;
        },
        [&](Count& c) { lines = c.lines; });
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * SizeOf(t));
}
BENCHMARK(BM_FirstFold)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fold after 1 KiB was appended to the followed 100 MiB file.
void BM_FoldAfterAppend(benchmark::State& state) {
  Transcript& t = File();
  jsonl::Cache<Count> cache(32);
  auto fold = [&] {
    int64_t lines = 0;
    cache.Activity(
        {}, t.dir.path(), t.name, "", [] { return Count{}; },
        [](Count& c, std::string_view b) {
          ++c.lines;
          c.bytes += static_cast<int64_t>(b.size());
          return true;
        },
        [&](Count& c) { lines = c.lines; });
    return lines;
  };
  fold();
  int64_t appended = 0;
  for (auto _ : state) {
    state.PauseTiming();
    t.Append(1024);
    state.ResumeTiming();
    benchmark::DoNotOptimize(fold());
  }
  appended = SizeOf(t);
  state.counters["file_MiB"] = static_cast<double>(appended) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * 1024);
}
// Bounded so the file stays far below the 128 MiB limit.
BENCHMARK(BM_FoldAfterAppend)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
