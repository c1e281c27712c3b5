// Benchmarks of the claude adapter's transcript readers: a history read of a transcript just
// under the 128 MiB limit, and the subagent activity of a large transcript, first folded whole
// and then again after a few lines were appended, which must cost only the appended bytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/internal/platform/beneath.h"
#include "app/module/session/harness/claude/claude.h"
#include "base/temp_dir.h"
#include "bench/adapter_rig.h"

namespace {

namespace claude = quav::session::harness::claude;
namespace harness = quav::session::harness;

constexpr char kConv[] = "be9c0000-1111-4222-8333-444455556666";
constexpr int64_t kHistoryBytes = (int64_t{128} << 20) - (int64_t{1} << 20);
constexpr int64_t kActivityBytes = int64_t{96} << 20;

// One exchange as the program writes it: a prompt, a reply with a tool call, its result and a
// closing reply; every fiftieth exchange calls the Task tool.
std::string Exchange(int64_t i) {
  const std::string words(200 + i % 300, 'w');
  const bool task = i % 50 == 0;
  const std::string tool = task ? "Task" : "Bash";
  const std::string input =
      task ? fmt::format(R"({{"description":"agent {}","subagent_type":"Explore"}})", i)
           : R"({"command":"ls -la","description":"list"})";
  const std::string result =
      task
          ? fmt::format(
                R"({{"agentId":"a{}","totalDurationMs":{},"totalTokens":{},"totalToolUseCount":3,"usage":{{"input_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":4}}}})",
                i, 1000 + i, 100 + i)
          : R"({"stdout":"file-a\nfile-b\n","stderr":"","interrupted":false})";
  return fmt::format(
      R"({{"type":"user","uuid":"u{0}","sessionId":"{1}","timestamp":"2026-06-01T10:00:00.000Z","cwd":"/work/app","version":"2.1.300","message":{{"role":"user","content":"question {0}: {2}"}}}})"
      "\n"
      R"({{"type":"assistant","uuid":"a{0}","sessionId":"{1}","timestamp":"2026-06-01T10:00:01.000Z","message":{{"id":"msg_{0}","role":"assistant","model":"model-a","stop_reason":"tool_use","content":[{{"type":"text","text":"Looking: {2}"}},{{"type":"tool_use","id":"toolu_{0}","name":"{3}","input":{4}}}],"usage":{{"input_tokens":10,"output_tokens":20}}}}}})"
      "\n"
      R"({{"type":"user","uuid":"r{0}","sessionId":"{1}","timestamp":"2026-06-01T10:00:02.000Z","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"toolu_{0}","content":"file-a\nfile-b"}}]}},"toolUseResult":{5}}})"
      "\n"
      R"({{"type":"assistant","uuid":"b{0}","sessionId":"{1}","timestamp":"2026-06-01T10:00:03.000Z","message":{{"id":"msg_{0}b","role":"assistant","model":"model-a","stop_reason":"end_turn","content":[{{"type":"text","text":"Done: {2}"}}]}}}})"
      "\n",
      i, kConv, words, tool, input, result);
}

// A configuration folder with one transcript of about `bytes`.
struct Transcript {
  quav::base::TempDir dir{"claude_history_bench"};
  std::string rel = std::string("projects/-work-app/") + kConv + ".jsonl";
  int64_t next = 0;

  explicit Transcript(int64_t bytes) {
    std::filesystem::create_directories(dir.path() + "/projects/-work-app");
    std::FILE* f = std::fopen(path().c_str(), "wb");
    int64_t size = 0;
    for (;;) {
      std::string e = Exchange(next);
      if (size + static_cast<int64_t>(e.size()) > bytes) break;
      std::fwrite(e.data(), 1, e.size(), f);
      size += static_cast<int64_t>(e.size());
      ++next;
    }
    std::fclose(f);
  }
  std::string path() const { return dir.path() + "/" + rel; }
  int64_t size() const { return quav::platform::Lstat(path()).size; }
  int64_t Append(int exchanges) {
    std::ofstream out(path(), std::ios::binary | std::ios::app);
    int64_t n = 0;
    for (int i = 0; i < exchanges; ++i) {
      std::string e = Exchange(next++);
      out << e;
      n += static_cast<int64_t>(e.size());
    }
    return n;
  }
  harness::ActivitySpec Spec() const {
    return harness::ActivitySpec{kConv, "/work/app", {{"CLAUDE_CONFIG_DIR", dir.path()}}, true};
  }
};

void BM_ReadHistory(benchmark::State& state) {
  static Transcript t(kHistoryBytes);
  quav::bench::ReadHistory<claude::Adapter>(state, t);
}
BENCHMARK(BM_ReadHistory)->Unit(benchmark::kMillisecond);

// Kept to the end of the run, whose exit removes the folder.
Transcript& Activity() {
  static Transcript t(kActivityBytes);
  return t;
}

void BM_SubagentsFirstFold(benchmark::State& state) {
  quav::bench::SubagentsFirstFold<claude::Adapter>(state, Activity());
}
BENCHMARK(BM_SubagentsFirstFold)->Unit(benchmark::kMillisecond);

// Every iteration appends two exchanges (one in fifty calls an agent) and asks again.
void BM_SubagentsAfterAppend(benchmark::State& state) {
  quav::bench::SubagentsAfterAppend<claude::Adapter>(state, Activity());
}
BENCHMARK(BM_SubagentsAfterAppend)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
