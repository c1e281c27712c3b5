// The codex adapter's stream: what a 100 KB reply in 5,000 deltas costs beside the same text in
// one message, in time and in the bytes of text the consumer receives (with a consumer that keeps
// up and one that lags), and the same reply's whole host path, from the program's lines to the
// store (stored_reply_rig.h); and what 50 MB of a command's output in deltas costs, with the
// output the run holds and the reports it makes (at most one a second, each at most the tail of
// 64 KiB).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/harness.h"
#include "base/context.h"
#include "bench/adapter_rig.h"
#include "bench/stored_reply_rig.h"

namespace {

namespace harness = quav::session::harness;
namespace codex = quav::session::harness::codex;
using harness::Observation;
using harness::Receiver;
using StoredReplyAnswers = quav::session::service::bench_rig::Answers;
using quav::session::service::bench_rig::StoredReply;

// A run whose thread is open with its turn t1 started and not yet named by the program.
std::shared_ptr<codex::AppServerRun> OpenRun(std::vector<std::string> lines) {
  harness::RunSpec spec;
  spec.Channel = std::make_shared<quav::bench::BufferedChannel>(std::move(lines));
  spec.WorkingDir = "/";
  spec.Appending = true;  // as the session service opens its runs
  auto run =
      std::make_shared<codex::AppServerRun>(std::move(spec), nullptr, quav::base::Duration::zero());
  std::lock_guard lock(run->mu);
  run->thread = "thr";
  run->openTurnLocked(harness::SourcePerson);
  return run;
}

constexpr const char* kStarted =
    R"({"method":"turn/started","params":{"threadId":"thr","turn":{"id":"n1","status":"inProgress"}},"emittedAtMs":1})";
constexpr const char* kCompleted =
    R"({"method":"turn/completed","params":{"threadId":"thr","turn":{"id":"n1","status":"completed","error":null}},"emittedAtMs":2})";

// Runs the lines through a run's read task while a consumer takes observations, all that are
// there at each take as the session service's reader takes them, pausing `lag` microseconds
// after each; the bytes of text and the observations it received.
void Drain(const std::vector<std::string>& lines, int lag, int64_t& text, int64_t& received) {
  auto run = OpenRun(lines);
  Receiver<Observation> out = run->Observations();
  run->begin(false);
  std::deque<Observation> got;
  for (bool ready = false; !ready && out.RecvSome(got, 16384) > 0; got.clear()) {
    for (const Observation& o : got) {
      text += static_cast<int64_t>(o.Text.size() + (o.Tool ? o.Tool->Output.size() : 0));
      ++received;
      if (o.Kind == harness::KindReady) {
        ready = true;
        break;
      }
      if (lag > 0) std::this_thread::sleep_for(std::chrono::microseconds(lag));
    }
  }
  run->Close();
}

// A 100 KB reply of the turn n1 in 5,000 deltas of 20 bytes (`streamed`), and the same text in
// one completed item (`one`, no deltas): the program's lines from the turn's start to its end.
struct ReplyLines {
  std::vector<std::string> streamed, one;
  std::string text;
};
ReplyLines Reply() {
  ReplyLines r;
  const std::string started =
      R"({"method":"item/started","params":{"threadId":"thr","turnId":"n1","item":{"type":"agentMessage","id":"msg_0","text":""}}})";
  r.streamed = {kStarted, started};
  for (int i = 0; i < 5000; ++i) {
    std::string piece = fmt::format("{:019} ", i);
    r.text += piece;
    r.streamed.push_back(
        R"({"method":"item/agentMessage/delta","params":{"threadId":"thr","turnId":"n1","itemId":"msg_0","delta":")" +
        piece + R"("}})");
  }
  const std::string completed =
      R"({"method":"item/completed","params":{"threadId":"thr","turnId":"n1","item":{"type":"agentMessage","id":"msg_0","text":")" +
      r.text + R"("}}})";
  r.streamed.push_back(completed);
  r.streamed.push_back(kCompleted);
  r.one = {kStarted, started, completed, kCompleted};
  return r;
}

// The reply, beside the same text in one message. With arg 0 the consumer keeps up; with arg 1
// it takes 50 µs over each observation, so updates pile up and fold into the newest.
void BM_Reply(benchmark::State& state) {
  const int lag = state.range(0) == 1 ? 50 : 0;
  const ReplyLines lines = Reply();
  int64_t emitted = 0, received = 0, one_emitted = 0, one_received = 0;
  quav::bench::AgainstOneMessage(
      state, [&] { Drain(lines.streamed, lag, emitted, received); },
      [&] { Drain(lines.one, 0, one_emitted, one_received); });
  const double n = static_cast<double>(state.iterations());
  state.counters["emitted_bytes"] = benchmark::Counter(static_cast<double>(emitted) / n);
  state.counters["observations"] = benchmark::Counter(static_cast<double>(received) / n);
  state.counters["one_message_bytes"] = benchmark::Counter(static_cast<double>(one_emitted) / n);
}
BENCHMARK(BM_Reply)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The whole host path of the reply beside the same text in one message: the turn's lines, as the
// program writes them in answer to the turn's start (its reply first), decoded by the run's own
// read task, its observations applied by a session service's pump and committed to its store,
// until the store holds the turn's end ("bytes_written" and "commits" of the streamed reply).
// Arg 0: the lines as fast as the run takes them.
void BM_StoredReply(benchmark::State& state) {
  ReplyLines lines = Reply();
  auto answer = [](std::vector<std::string> turn) {
    turn.insert(turn.begin(), R"({"id":1,"result":{"turn":{"id":"n1","status":"inProgress"}}})");
    return StoredReplyAnswers{std::move(turn)};
  };
  auto open = [](std::shared_ptr<harness::LineChannel> channel) -> std::shared_ptr<harness::Run> {
    harness::RunSpec spec;
    spec.Channel = std::move(channel);
    spec.WorkingDir = "/";
    spec.Appending = true;
    auto run = std::make_shared<codex::AppServerRun>(std::move(spec), nullptr,
                                                     quav::base::Duration::zero());
    {
      std::lock_guard lock(run->mu);
      run->thread = "thr";
    }
    run->begin(false);
    return run;
  };
  StoredReply(state, open, answer(std::move(lines.streamed)), answer(std::move(lines.one)),
              lines.text);
}
BENCHMARK(BM_StoredReply)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

// 50 MB of a running command's output in 12,800 deltas of 4 KiB, then its end.
void BM_CommandOutput(benchmark::State& state) {
  std::vector<std::string> lines = {kStarted};
  lines.push_back(
      R"({"method":"item/started","params":{"threadId":"thr","turnId":"n1","item":{"type":"commandExecution","id":"c1","command":"make","status":"inProgress"}}})");
  const std::string chunk(4095, 'x');
  for (int i = 0; i < 12800; ++i) {
    lines.push_back(
        R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"thr","turnId":"n1","itemId":"c1","delta":")" +
        chunk + R"(\n"}})");
  }
  lines.push_back(
      R"({"method":"item/completed","params":{"threadId":"thr","turnId":"n1","item":{"type":"commandExecution","id":"c1","command":"make","status":"completed","aggregatedOutput":"done\n"}}})");
  lines.push_back(kCompleted);
  int64_t bytes = 0;
  for (const std::string& l : lines) bytes += static_cast<int64_t>(l.size());
  int64_t emitted = 0, received = 0;
  for (auto _ : state) Drain(lines, 0, emitted, received);
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["emitted_bytes"] = benchmark::Counter(static_cast<double>(emitted) / n);
  state.counters["observations"] = benchmark::Counter(static_cast<double>(received) / n);
}
BENCHMARK(BM_CommandOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
