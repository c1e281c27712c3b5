// The pipes launcher's output path and the redaction of harness text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/launcher/redact.h"
#include "base/build_tree_testing.h"
#include "base/random.h"

namespace {

using quav::session::launcher::StartSpec;
namespace pipes = quav::session::launcher::pipes;

quav::base::Context Within(std::chrono::seconds d) { return quav::base::Context().WithTimeout(d); }

pipes::Options Opts() {
  pipes::Options opt;
  opt.Harnesses["fake"] = pipes::Harness{{FAKE_HARNESS}, {}, {}, nullptr};
  return opt;
}

// Standard-output bytes from the harness to the consumer of its line channel.
void BM_StdoutThroughput(benchmark::State& state) {
  const long bytes = 64L << 20;
  pipes::Launcher l(Opts());
  int run = 0;
  int64_t total = 0;
  for (auto _ : state) {
    StartSpec spec;
    spec.RuntimeID = "rt_" + std::to_string(run++);
    spec.Harness = "fake";
    spec.Args = {"flood:" + std::to_string(bytes)};
    l.Start({}, spec);
    auto lines = l.Lines({}, spec.RuntimeID);
    auto ctx = Within(std::chrono::seconds(120));
    while (auto line = lines->Pop(ctx)) total += static_cast<int64_t>(line->size()) + 1;
    l.Forget(spec.RuntimeID);
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_StdoutThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// One input line to the harness and its answer back to the line consumer.
void BM_LineRoundTrip(benchmark::State& state) {
  pipes::Launcher l(Opts());
  StartSpec spec;
  spec.RuntimeID = "rt_echo";
  spec.Harness = "fake";
  spec.Args = {"echo"};
  l.Start({}, spec);
  auto lines = l.Lines({}, spec.RuntimeID);
  for (auto _ : state) {
    l.Send(Within(std::chrono::seconds(10)), spec.RuntimeID, "ping");
    auto answer = lines->Pop(Within(std::chrono::seconds(10)));
    if (!answer) state.SkipWithError("no answer");
  }
  l.StopWithin({}, spec.RuntimeID, std::chrono::seconds(1));
}
BENCHMARK(BM_LineRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 64 KiB of harness output with 50 known secrets and some credential-looking text.
void BM_Redact64KiB50Secrets(benchmark::State& state) {
  std::vector<std::string> entries;
  for (int i = 0; i < 50; ++i) {
    entries.push_back("SECRET_" + std::to_string(i) +
                      "_TOKEN=" + quav::base::RandomHex(12 + i % 8));
  }
  std::vector<std::string> secrets = quav::session::launcher::SecretValues(entries);
  std::string text;
  int i = 0;
  while (text.size() < 64 * 1024) {
    text += "2026-12-15 step " + std::to_string(i) + ": reading /home/user/project/file.cc ok\n";
    if (i % 40 == 0) text += "auth with " + secrets[i % secrets.size()] + " against api\n";
    if (i % 97 == 0) text += "GET https://user:pw@example.com/x Authorization: Bearer abc.def\n";
    ++i;
  }
  text.resize(64 * 1024);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quav::session::launcher::Redact(text, secrets));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 1024);
}
BENCHMARK(BM_Redact64KiB50Secrets)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
