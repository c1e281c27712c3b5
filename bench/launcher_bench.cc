// The pipes launcher's output path, beside a bare pipe, and the redaction of harness text.
//
// The output path's goal: at least 500 MB/s of 100-byte lines through the launcher, end to end
// through the session service's reader of a run's lines. Compare figures of one run only (each
// *BesideABarePipe case times both in turns), the median of three:
//   launcher_bench --benchmark_filter=BesideABarePipe --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/module/session/harness/stream.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/launcher/redact.h"
#include "app/module/session/service/live_run.h"
#include "base/build_tree_testing.h"
#include "base/log.h"
#include "base/random.h"
#include "bench/process_rig.h"

namespace {

using quav::session::launcher::StartSpec;
namespace pipes = quav::session::launcher::pipes;

quav::base::Context Within(std::chrono::seconds d) { return quav::base::Context().WithTimeout(d); }

pipes::Options Opts() {
  pipes::Options opt;
  opt.Harnesses["fake"] = pipes::Harness{{FAKE_HARNESS}, {}, {}, nullptr};
  return opt;
}

// Starts the fake harness as the runtime, with its one argument (what it does).
void StartFake(pipes::Launcher& l, const std::string& id, const std::string& arg) {
  StartSpec spec;
  spec.RuntimeID = id;
  spec.Harness = "fake";
  spec.Args = {arg};
  l.Start({}, spec);
}

// Standard-output bytes from the harness to the consumer of its line channel.
void BM_StdoutThroughput(benchmark::State& state) {
  const long bytes = 64L << 20;
  pipes::Launcher l(Opts());
  int run = 0;
  int64_t total = 0;
  for (auto _ : state) {
    const std::string id = "rt_" + std::to_string(run++);
    StartFake(l, id, "flood:" + std::to_string(bytes));
    auto lines = l.Lines({}, id);
    auto ctx = Within(std::chrono::seconds(120));
    while (auto line = lines->Pop(ctx)) total += static_cast<int64_t>(line->size()) + 1;
    l.Forget(id);
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_StdoutThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the harness writes in each turn (64 MB): 100-byte lines, in 64 KiB writes.
constexpr long kFlood = 64'000'000;

// The harness's output read straight off a pipe in 64 KiB reads, nothing done with it; its wall
// time from the start of the harness to the end of its output, or a negative number.
double BarePipe(int64_t& bytes) {
  auto start = Clock::now();
  int fd = -1;
  pid_t pid = quav::bench::SpawnPiped({FAKE_HARNESS, "flood:" + std::to_string(kFlood)}, &fd);
  if (pid < 0) return -1;
  std::vector<char> buf(64 * 1024);
  int64_t got = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += n;
  double s = SecondsSince(start);
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  bytes += got;
  return got == kFlood ? s : -1;
}

// The same output through the launcher's line channel, one item a line; its wall time from the
// start to the last line, or a negative number when bytes went missing.
double ThroughLines(pipes::Launcher& l, const std::string& id, int64_t& bytes) {
  auto start = Clock::now();
  StartFake(l, id, "flood:" + std::to_string(kFlood));
  auto lines = l.Lines({}, id);
  auto ctx = Within(std::chrono::seconds(120));
  int64_t got = 0;
  while (auto line = lines->Pop(ctx)) got += static_cast<int64_t>(line->size()) + 1;
  double s = SecondsSince(start);
  l.Forget(id);
  bytes += got;
  return got == kFlood ? s : -1;
}

// The same through the launcher's batches of lines, every line looked at.
double ThroughBatches(pipes::Launcher& l, const std::string& id, int64_t& bytes) {
  auto start = Clock::now();
  StartFake(l, id, "flood:" + std::to_string(kFlood));
  auto batches = l.LineBatches({}, id);
  auto ctx = Within(std::chrono::seconds(120));
  int64_t got = 0;
  while (auto batch = batches->Pop(ctx)) {
    for (size_t i = 0; i < batch->size(); ++i) got += static_cast<int64_t>((*batch)[i].size()) + 1;
  }
  double s = SecondsSince(start);
  l.Forget(id);
  bytes += got;
  return got == kFlood ? s : -1;
}

// The same through the session service's reader of a run's lines, as an adapter reads them: a
// line at a time, each its own string.
double ThroughTheServiceReader(pipes::Launcher& l, const std::string& id, int64_t& bytes) {
  auto start = Clock::now();
  StartFake(l, id, "flood:" + std::to_string(kFlood));
  auto ctx = Within(std::chrono::seconds(120));
  quav::session::harness::Receiver<std::string> lines =
      quav::session::service::RunLines(&l, ctx, id, quav::base::log::Logger());
  int64_t got = 0;
  while (auto line = lines.Recv(ctx)) got += static_cast<int64_t>(line->size()) + 1;
  double s = SecondsSince(start);
  l.Forget(id);
  bytes += got;
  return got == kFlood ? s : -1;
}

using Through = double (*)(pipes::Launcher&, const std::string&, int64_t&);

// 100-byte lines through the launcher beside a bare pipe, in turns: each one's MB/s and the
// launcher's ratio to the bare pipe. The iteration's time is the launcher's.
void BesideABarePipe(benchmark::State& state, Through through_launcher) {
  pipes::Launcher l(Opts());
  int run = 0;
  double bare_s = 0, launcher_s = 0;
  int64_t bare_bytes = 0, launcher_bytes = 0;
  for (auto _ : state) {
    double bare = BarePipe(bare_bytes);
    double through = through_launcher(l, "rt_lines_" + std::to_string(run++), launcher_bytes);
    if (bare < 0 || through < 0) {
      state.SkipWithError("output went missing");
      break;
    }
    bare_s += bare;
    launcher_s += through;
    state.SetIterationTime(through);
  }
  if (bare_s <= 0 || launcher_s <= 0) return;
  state.SetBytesProcessed(launcher_bytes);
  const double bare_mbs = static_cast<double>(bare_bytes) / bare_s / 1e6;
  const double launcher_mbs = static_cast<double>(launcher_bytes) / launcher_s / 1e6;
  state.counters["bare_MB/s"] = bare_mbs;
  state.counters["launcher_MB/s"] = launcher_mbs;
  state.counters["ratio"] = launcher_mbs / bare_mbs;
}

// A line an item, as Channel::Lines hands them out.
void BM_LinesBesideABarePipe(benchmark::State& state) { BesideABarePipe(state, ThroughLines); }
BENCHMARK(BM_LinesBesideABarePipe)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

// A batch an item, as BatchChannel::LineBatches hands them out.
void BM_BatchesBesideABarePipe(benchmark::State& state) { BesideABarePipe(state, ThroughBatches); }
BENCHMARK(BM_BatchesBesideABarePipe)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

// A line a string, as the session service's reader hands them to an adapter.
void BM_ServiceReaderBesideABarePipe(benchmark::State& state) {
  BesideABarePipe(state, ThroughTheServiceReader);
}
BENCHMARK(BM_ServiceReaderBesideABarePipe)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2);

// One input line to the harness and its answer back to the line consumer.
void BM_LineRoundTrip(benchmark::State& state) {
  pipes::Launcher l(Opts());
  StartFake(l, "rt_echo", "echo");
  auto lines = l.Lines({}, "rt_echo");
  for (auto _ : state) {
    l.Send(Within(std::chrono::seconds(10)), "rt_echo", "ping");
    auto answer = lines->Pop(Within(std::chrono::seconds(10)));
    if (!answer) state.SkipWithError("no answer");
  }
  l.StopWithin({}, "rt_echo", std::chrono::seconds(1));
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
