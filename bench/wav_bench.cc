// WAV reading throughput: 16-bit stereo at 48 kHz held in memory (a dictation recorder's common
// output), read and resampled to 16 kHz as the speech service does it; bytes are the file's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/module/speech/internal/wav/reader.h"
#include "app/module/speech/internal/wav/wav.h"
#include "app/module/speech/internal/wav/wav_testing.h"

namespace {

namespace wav = quav::speech::wav;

// seconds of a tone, left and right a little apart.
std::string StereoFile(int seconds) {
  constexpr uint32_t kRate = 48000;
  std::vector<int16_t> samples(static_cast<size_t>(seconds) * kRate * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(((i * 37) % 20000) - 10000 + (i % 2) * 500);
  }
  return wav::testing::Wav16(kRate, 2, samples);
}

void BM_Read16k(benchmark::State& state) {
  const std::string file = StereoFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    wav::SpanReader r(file);
    std::vector<float> out = wav::Read16k(r, 3600);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(file.size()));
}
// 120 s (the default longest dictation, 23 MB) and 1,200 s (230 MB).
BENCHMARK(BM_Read16k)->Arg(120)->Arg(1200)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  const std::string file = StereoFile(1200);
  for (auto _ : state) {
    wav::SpanReader r(file);
    wav::Audio a = wav::Read(r);
    benchmark::DoNotOptimize(a.Samples.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
