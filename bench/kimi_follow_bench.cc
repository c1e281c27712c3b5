// The idle cost of Kimi runs following their event logs: 50 runs at their prompt, each polling
// its session's wire.jsonl every 100 ms, while nothing is appended; once with every log there
// and once with none (each run then looks for its log now and again). What is measured is the
// process's CPU time (user and system) over a stretch of wall time, as a share of one core.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/internal/rpcjson/rpcjson.h"
#include "app/module/session/harness/kimi/kimi.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::bench {
namespace {

namespace harness = session::harness;
using harness::Stream;
using Json = harness::rpcjson::Json;

constexpr int kRuns = 50;
constexpr auto kWall = std::chrono::seconds(3);

// Kimi's side of a run, in process: answers the handshake and the session's opening, and says
// nothing after.
class KimiChannel : public harness::LineChannel {
 public:
  explicit KimiChannel(std::string session) : session_(std::move(session)) {}
  ~KimiChannel() override { out_->Close(); }
  harness::Receiver<std::string> Lines(const base::Context&) override {
    return harness::Receiver<std::string>(out_);
  }
  void Send(const base::Context&, std::string_view line) override {
    std::optional<Json> m = harness::rpcjson::Parse(line);
    if (!m || !m->is_object() || !m->contains("id") || !m->contains("method")) return;
    const std::string method = (*m)["method"].get<std::string>();
    Json result = Json::object();
    if (method == "initialize") {
      result = Json{{"protocolVersion", 1}, {"agentInfo", {{"version", "2.3"}}}};
    } else if (method == "session/new") {
      result = Json{{"sessionId", session_}, {"configOptions", Json::array()}};
    }
    out_->Send(Json{{"id", (*m)["id"]}, {"jsonrpc", "2.0"}, {"result", result}}.dump());
  }

 private:
  const std::string session_;
  std::shared_ptr<Stream<std::string>> out_ = std::make_shared<Stream<std::string>>(64);
};

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void IdleRuns(benchmark::State& state, bool logs) {
  base::TempDir home("kimibench");
  harness::kimi::Adapter adapter;
  adapter.Home = home.path();
  std::vector<std::shared_ptr<harness::Run>> runs;
  for (int i = 0; i < kRuns; ++i) {
    const std::string id = "session-" + std::to_string(i);
    if (logs) {
      const std::string dir =
          home.path() + "/sessions/w" + std::to_string(i % 7) + "/" + id + "/agents/main";
      base::MakeDirs(dir);
      std::ofstream(dir + "/wire.jsonl") << R"({"type":"turn.prompt","turnId":0})"
                                         << "\n";
    }
    harness::RunSpec spec;
    spec.WorkingDir = home.path();
    spec.Channel = std::make_shared<KimiChannel>(id);
    std::shared_ptr<harness::Run> run = adapter.Open(base::Context(), spec);
    // At its prompt once Ready came.
    harness::Receiver<harness::Observation> obs = run->Observations();
    for (;;) {
      std::optional<harness::Observation> o =
          obs.Recv(base::Context().WithTimeout(10 * base::kSecond));
      if (!o) {
        state.SkipWithError("a run did not get to its prompt");
        return;
      }
      if (o->Kind == harness::KindReady) break;
      if (o->Kind == harness::KindRuntimeFailed) {
        state.SkipWithError(o->Error.c_str());
        return;
      }
    }
    runs.push_back(std::move(run));
  }
  double share = 0;
  for (auto _ : state) {
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWall);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    share = (CpuSeconds() - cpu) / wall;
    state.SetIterationTime(wall);
  }
  state.counters["runs"] = kRuns;
  state.counters["cpu_percent_of_a_core"] = share * 100;
  state.counters["cpu_us_per_run_per_s"] = share * 1e6 / kRuns;
  for (auto& r : runs) r->Close();
}

void BM_IdleRunsWithLogs(benchmark::State& state) { IdleRuns(state, true); }
void BM_IdleRunsWithoutLogs(benchmark::State& state) { IdleRuns(state, false); }

BENCHMARK(BM_IdleRunsWithLogs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleRunsWithoutLogs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quav::bench

BENCHMARK_MAIN();
