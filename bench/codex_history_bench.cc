// Benchmarks of the codex adapter's rollout readers: a history read of a rollout just under the
// 128 MiB limit, and the sub-agents of a large rollout, first folded whole and then again after
// a few lines were appended, which must cost only the appended bytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/internal/platform/beneath.h"
#include "app/module/session/harness/codex/codex.h"
#include "base/temp_dir.h"
#include "bench/adapter_rig.h"

namespace {

namespace codex = quav::session::harness::codex;
namespace harness = quav::session::harness;

constexpr char kConv[] = "0199c000-1111-4222-8333-444455556666";
constexpr char kDay[] = "sessions/2026/06/01";
constexpr int64_t kHistoryBytes = (int64_t{128} << 20) - (int64_t{1} << 20);
constexpr int64_t kActivityBytes = int64_t{96} << 20;
// One turn in this many starts a sub-agent, which has a rollout of its own.
constexpr int64_t kSpawnEvery = 50;

std::string Agent(int64_t i) { return fmt::format("0199d000-0000-4000-8000-{:012}", i); }

// One turn as the program writes it: the start, the person's text three ways, a reasoning
// item, a shell call and its output, the reply, the token count and the end; every fiftieth
// turn also spawns a sub-agent, waits for it and reports its activity.
std::string Turn(int64_t i) {
  const std::string words(200 + i % 300, 'w');
  std::string out = fmt::format(
      R"({{"timestamp":"2026-06-01T10:00:00.000Z","type":"event_msg","payload":{{"type":"task_started","turn_id":"turn-{0}","model_context_window":258400}}}})"
      "\n"
      R"({{"timestamp":"2026-06-01T10:00:00.100Z","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"question {0}: {1}"}}]}}}})"
      "\n"
      R"({{"timestamp":"2026-06-01T10:00:00.101Z","type":"event_msg","payload":{{"type":"item_completed","thread_id":"{2}","turn_id":"turn-{0}","item":{{"type":"UserMessage","id":"u{0}","content":[{{"type":"text","text":"question {0}: {1}","text_elements":[]}}]}}}}}})"
      "\n"
      R"({{"timestamp":"2026-06-01T10:00:00.102Z","type":"event_msg","payload":{{"type":"user_message","message":"question {0}: {1}","images":[]}}}})"
      "\n"
      R"({{"timestamp":"2026-06-01T10:00:01.000Z","type":"response_item","payload":{{"type":"reasoning","summary":[{{"type":"summary_text","text":"Thinking about {1}"}}],"encrypted_content":"{1}{1}"}}}})"
      "\n"
      R"({{"timestamp":"2026-06-01T10:00:02.000Z","type":"response_item","payload":{{"type":"function_call","name":"exec_command","arguments":"{{\"cmd\":\"ls -la\",\"workdir\":\"/work/app\"}}","call_id":"call_{0}"}}}})"
      "\n"
      R"({{"timestamp":"2026-06-01T10:00:03.000Z","type":"response_item","payload":{{"type":"function_call_output","call_id":"call_{0}","output":"Process exited with code 0\nOutput:\nfile-a\nfile-b\n{1}\n"}}}})"
      "\n"
      R"({{"timestamp":"2026-06-01T10:00:04.000Z","type":"response_item","payload":{{"type":"message","role":"assistant","phase":"final_answer","content":[{{"type":"output_text","text":"Done: {1}"}}]}}}})"
      "\n"
      R"({{"timestamp":"2026-06-01T10:00:04.100Z","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{3},"cached_input_tokens":{4},"output_tokens":{0},"total_tokens":{5}}},"model_context_window":258400}}}}}})"
      "\n",
      i, words, kConv, 100 * i + 100, 10 * i, 111 * i + 100);
  if (i % kSpawnEvery == 0) {
    out += fmt::format(
        R"({{"timestamp":"2026-06-01T10:00:05.000Z","type":"response_item","payload":{{"type":"function_call","name":"spawn_agent","arguments":"{{\"agent_type\":\"explorer\",\"message\":\"look\"}}","call_id":"spawn_{0}"}}}})"
        "\n"
        R"({{"timestamp":"2026-06-01T10:00:05.100Z","type":"response_item","payload":{{"type":"function_call_output","call_id":"spawn_{0}","output":"{{\"agent_id\":\"{1}\"}}"}}}})"
        "\n"
        R"({{"timestamp":"2026-06-01T10:00:05.200Z","type":"event_msg","payload":{{"type":"item_completed","thread_id":"{2}","item":{{"type":"SubAgentActivity","kind":"started","agent_thread_id":"{1}","agent_path":"/root/explorer_{0}"}}}}}})"
        "\n"
        R"({{"timestamp":"2026-06-01T10:00:06.000Z","type":"response_item","payload":{{"type":"function_call","name":"wait_agent","arguments":"{{\"ids\":[\"{1}\"]}}","call_id":"wait_{0}"}}}})"
        "\n"
        R"({{"timestamp":"2026-06-01T10:00:07.000Z","type":"response_item","payload":{{"type":"function_call_output","call_id":"wait_{0}","output":"{{\"status\":{{\"{1}\":{{\"completed\":\"found it\"}}}}}}"}}}})"
        "\n",
        i, Agent(i), kConv);
  }
  out += fmt::format(
      R"({{"timestamp":"2026-06-01T10:00:08.000Z","type":"event_msg","payload":{{"type":"task_complete","turn_id":"turn-{0}","last_agent_message":"Done: {1}"}}}})"
      "\n",
      i, words);
  return out;
}

// A Codex home with one rollout of about `bytes` and a small rollout for each sub-agent.
struct Rollout {
  quav::base::TempDir dir{"codex_history_bench"};
  std::string rel = fmt::format("{}/rollout-2026-06-01T10-00-00-{}.jsonl", kDay, kConv);
  int64_t next = 0;

  explicit Rollout(int64_t bytes) {
    std::filesystem::create_directories(dir.path() + "/" + kDay);
    std::FILE* f = std::fopen(path().c_str(), "wb");
    std::string meta = fmt::format(
        R"({{"timestamp":"2026-06-01T10:00:00.000Z","type":"session_meta","payload":{{"id":"{}","timestamp":"2026-06-01T10:00:00.000Z","cwd":"/work/app","cli_version":"0.169.0","source":"cli","thread_source":"user"}}}})"
        "\n"
        R"({{"timestamp":"2026-06-01T10:00:00.000Z","type":"turn_context","payload":{{"model":"model-a","cwd":"/work/app"}}}})"
        "\n",
        kConv);
    std::fwrite(meta.data(), 1, meta.size(), f);
    int64_t size = static_cast<int64_t>(meta.size());
    for (;;) {
      std::string t = Turn(next);
      if (size + static_cast<int64_t>(t.size()) > bytes) break;
      std::fwrite(t.data(), 1, t.size(), f);
      size += static_cast<int64_t>(t.size());
      Child(next);
      ++next;
    }
    std::fclose(f);
  }
  void Child(int64_t i) {
    if (i % kSpawnEvery != 0) return;
    std::ofstream out(
        fmt::format("{}/{}/rollout-2026-06-01T10-00-05-{}.jsonl", dir.path(), kDay, Agent(i)),
        std::ios::binary);
    out << fmt::format(
        R"({{"timestamp":"2026-06-01T10:00:05.000Z","type":"session_meta","payload":{{"id":"{0}","source":{{"subagent":{{}}}},"thread_source":"subagent"}}}})"
        "\n"
        R"({{"timestamp":"2026-06-01T10:00:05.000Z","type":"turn_context","payload":{{"model":"model-b"}}}})"
        "\n"
        R"({{"timestamp":"2026-06-01T10:00:06.000Z","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":1000,"cached_input_tokens":800,"output_tokens":50,"total_tokens":1050}}}}}}}})"
        "\n",
        Agent(i));
  }
  std::string path() const { return dir.path() + "/" + rel; }
  int64_t size() const { return quav::platform::Lstat(path()).size; }
  int64_t Append(int turns) {
    std::ofstream out(path(), std::ios::binary | std::ios::app);
    int64_t n = 0;
    for (int i = 0; i < turns; ++i) {
      Child(next);
      std::string t = Turn(next++);
      out << t;
      n += static_cast<int64_t>(t.size());
    }
    return n;
  }
  harness::ActivitySpec Spec() const {
    return harness::ActivitySpec{kConv, "/work/app", {{"CODEX_HOME", dir.path()}}, true};
  }
};

void BM_ReadHistory(benchmark::State& state) {
  static Rollout r(kHistoryBytes);
  quav::bench::ReadHistory<codex::Adapter>(state, r);
}
BENCHMARK(BM_ReadHistory)->Unit(benchmark::kMillisecond);

// Kept to the end of the run, whose exit removes the folder.
Rollout& Activity() {
  static Rollout r(kActivityBytes);
  return r;
}

// Every iteration folds the whole rollout and reads every sub-agent's rollout.
void BM_SubagentsFirstFold(benchmark::State& state) {
  quav::bench::SubagentsFirstFold<codex::Adapter>(state, Activity());
}
BENCHMARK(BM_SubagentsFirstFold)->Unit(benchmark::kMillisecond);

// Every iteration appends two turns (one in fifty starts a sub-agent) and asks again.
void BM_SubagentsAfterAppend(benchmark::State& state) {
  quav::bench::SubagentsAfterAppend<codex::Adapter>(state, Activity());
}
BENCHMARK(BM_SubagentsAfterAppend)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
