// The ACP transport's read path: agent_message_chunk notifications per second, each decoded,
// read as a session update and its text taken, as a run's read loop does. Over a buffered
// in-process channel (the transport's own cost) and over a real pipe with a writer and the line
// reader between (what a run on a process sees); with arg 1 each chunk is also emitted as a
// message observation to a consumer that keeps up, as an adapter does. And what a 100 KB reply in
// 5,000 chunks costs beside the same text in one chunk, from dsh's lines through a dsh run, and
// the same reply's whole host path, from dsh's lines to the store (stored_reply_rig.h).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/module/session/harness/dsh/run.h"
#include "app/module/session/harness/fixture/pipe_lines.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/internal/acpclient/acpclient.h"
#include "app/module/session/harness/internal/acpclient/testing/test_client.h"
#include "bench/adapter_rig.h"
#include "bench/stored_reply_rig.h"

namespace {

namespace harness = quav::session::harness;
namespace acpclient = quav::session::harness::acpclient;
namespace dsh = quav::session::harness::dsh;
using acpclient::testing::TestClient;
using StoredReplyAnswers = quav::session::service::bench_rig::Answers;
using quav::session::service::bench_rig::StoredReply;

constexpr int kChunks = 20000;

// One chunk of 20 bytes of text, as an agent writes it.
std::string Chunk(int i) {
  std::string text = std::to_string(1000000000 + i) + " lorem ips";
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1",)"
         R"("update":{"sessionUpdate":"agent_message_chunk","messageId":"m1",)"
         R"("content":{"type":"text","text":")" +
         text + R"("}}}})";
}

std::vector<std::string> Chunks() {
  std::vector<std::string> lines;
  lines.reserve(kChunks);
  for (int i = 0; i < kChunks; ++i) lines.push_back(Chunk(i));
  return lines;
}

// The agent's output over a real pipe, written by a task of its own; what the run sends is
// dropped.
class PipeChannel : public harness::LineChannel {
 public:
  explicit PipeChannel(const std::vector<std::string>& lines) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    writer_ = std::thread([fd = fds[1], &lines] {
      std::string batch;
      for (const std::string& l : lines) {
        batch += l;
        batch += '\n';
        if (batch.size() >= 65536) {
          harness::fixture::WriteAll(fd, batch);
          batch.clear();
        }
      }
      harness::fixture::WriteAll(fd, batch);
      ::close(fd);
    });
    reader_ = std::thread([fd = fds[0], out = out_] {
      harness::fixture::PumpLines(fd, out);
      ::close(fd);
    });
  }
  ~PipeChannel() override {
    writer_.join();
    reader_.join();
  }
  harness::Receiver<std::string> Lines(const quav::base::Context&) override {
    return harness::Receiver<std::string>(out_);
  }
  void Send(const quav::base::Context&, std::string_view) override {}

 private:
  const std::shared_ptr<harness::Stream<std::string>> out_ =
      std::make_shared<harness::Stream<std::string>>(4096);
  std::thread writer_;
  std::thread reader_;
};

// Reads every chunk through a run on the channel; the bytes of text taken.
int64_t Play(std::shared_ptr<harness::LineChannel> channel, bool emit) {
  auto run = std::make_unique<TestClient>(std::move(channel));
  int64_t text = 0;
  run->onNotice = [&text, emit](TestClient& r, const quav::base::Context&,
                                const acpclient::Message& m) {
    std::optional<acpclient::SessionUpdate> u = acpclient::ReadSessionUpdate(m.params);
    if (!u || u->update.kind != "agent_message_chunk") return;
    std::string piece = harness::acp::ContentText(u->update.content);
    text += static_cast<int64_t>(piece.size());
    if (!emit) return;
    harness::Observation o;
    o.Kind = harness::KindMessage;
    o.TurnID = "t1";
    o.MessageID = "t1/" + u->update.messageID;
    o.Text = std::move(piece);
    r.emit(std::move(o));
  };
  {
    std::lock_guard lock(run->mu);
    run->session = "sess-1";  // so the end of the output ends a turn, not the start
  }
  harness::Receiver<harness::Observation> out = run->Observations();
  std::thread consumer([&out] {
    const quav::base::Context limit = quav::bench::Within(10 * quav::base::kSecond);
    while (std::optional<harness::Observation> o = out.Recv(limit)) {
      if (o->Kind == harness::KindTurnFailed) break;
      benchmark::DoNotOptimize(o);
    }
  });
  run->Start();
  consumer.join();  // the end of the output came after every chunk
  run->Close();
  return text;
}

void BM_ChunksBuffered(benchmark::State& state) {
  const std::vector<std::string> lines = Chunks();
  int64_t text = 0;
  for (auto _ : state) {
    text = Play(std::make_shared<quav::bench::BufferedChannel>(lines), state.range(0) == 1);
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["text_bytes"] = static_cast<double>(text);
}
BENCHMARK(BM_ChunksBuffered)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChunksPipe(benchmark::State& state) {
  const std::vector<std::string> lines = Chunks();
  int64_t text = 0;
  for (auto _ : state) {
    text = Play(std::make_shared<PipeChannel>(lines), state.range(0) == 1);
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["text_bytes"] = static_cast<double>(text);
}
BENCHMARK(BM_ChunksPipe)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A reply's lines handed to a dsh run as its read loop takes them (read, then handled), in
// its turn t1 with the model and effort options dsh reports, with a consumer taking every
// observation up to a mark emitted after the last, all that are there at each take as the
// session service's reader takes them; the bytes of text taken. kimi keeps and emits a message's
// text the same way.
int64_t Reply(const std::vector<std::string>& lines, bool appending) {
  harness::RunSpec spec;
  spec.Channel = std::make_shared<quav::bench::BufferedChannel>(std::vector<std::string>{});
  spec.Appending = appending;
  auto run = std::make_shared<dsh::DshRun>(std::move(spec), nullptr, quav::base::Duration::zero(),
                                           "", acpclient::Json::array());
  {
    std::lock_guard lock(run->mu);
    run->session = "sess-1";
    run->options = {acpclient::ConfigOption{.id = "model",
                                            .category = "model",
                                            .currentValue = R"(["deepseek","deepseek-v4-pro"])",
                                            .options = {}},
                    acpclient::ConfigOption{.id = "reasoning_effort",
                                            .category = "thought_level",
                                            .currentValue = "high",
                                            .options = {}}};
    run->active = std::make_shared<dsh::Turn>();
    run->active->id = "t1";
  }
  harness::Receiver<harness::Observation> out = run->Observations();
  int64_t taken = 0;
  std::thread consumer([&out, &taken] {
    std::deque<harness::Observation> got;
    for (bool ready = false; !ready && out.RecvSome(got, 16384) > 0; got.clear()) {
      for (const harness::Observation& o : got) {
        if (o.Kind == harness::KindReady) ready = true;
        if (!ready) taken += static_cast<int64_t>(o.Text.size());
      }
    }
  });
  // In hand-overs of up to 256 lines, as the read loop takes them when they wait.
  const quav::base::Context ctx;
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  for (size_t i = 0; i < views.size(); i += 256) {
    run->readLines(ctx, std::span(views).subspan(i, std::min<size_t>(256, views.size() - i)));
  }
  harness::Observation mark;
  mark.Kind = harness::KindReady;
  run->emit(std::move(mark));
  consumer.join();
  run->Close();
  return taken;
}

// A 100 KB reply in 5,000 chunks of 20 bytes (`chunks`), and the same text in one chunk (`one`),
// as dsh writes them.
struct ReplyLines {
  std::vector<std::string> chunks, one;
  std::string text;
};
ReplyLines ReplyChunks() {
  ReplyLines r;
  for (int i = 0; i < 5000; ++i) {
    r.chunks.push_back(Chunk(i));
    r.text += std::to_string(1000000000 + i) + " lorem ips";
  }
  r.one = {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1",)"
           R"("update":{"sessionUpdate":"agent_message_chunk","messageId":"m1",)"
           R"("content":{"type":"text","text":")" +
           r.text + R"("}}}})"};
  return r;
}

// The reply beside the same text in one chunk, from the lines dsh writes to the observations the
// session service takes. With arg 1 the run's reader appends, as the session service opens its
// runs; with 0 each update carries the whole text.
void BM_Reply(benchmark::State& state) {
  const bool appending = state.range(0) == 1;
  const ReplyLines lines = ReplyChunks();
  const std::vector<std::string>& chunks = lines.chunks;
  const std::vector<std::string>& whole = lines.one;
  int64_t emitted = 0, one_emitted = 0;
  quav::bench::AgainstOneMessage(
      state, [&] { emitted += Reply(chunks, appending); },
      [&] { one_emitted += Reply(whole, appending); });
  const double n = static_cast<double>(state.iterations());
  state.counters["emitted_bytes"] = static_cast<double>(emitted) / n;
  state.counters["one_message_bytes"] = static_cast<double>(one_emitted) / n;
}
BENCHMARK(BM_Reply)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The whole host path of the reply beside the same text in one chunk: a dsh run opened with its
// handshake, then the turn's chunks and the prompt's reply, as dsh writes them in answer to the
// prompt, decoded by the run's own read loop, its observations applied by a session service's
// pump and committed to its store, until the store holds the turn's end ("bytes_written" and
// "commits" of the streamed reply). Arg 0: the lines as fast as the run takes them.
void BM_StoredReply(benchmark::State& state) {
  ReplyLines lines = ReplyChunks();
  auto answers = [](std::vector<std::string> turn) {
    turn.push_back(R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})");
    return StoredReplyAnswers{
        {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})"},
        {R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"sess-1","configOptions":[]}})"},
        std::move(turn)};
  };
  auto open = [](std::shared_ptr<harness::LineChannel> channel) -> std::shared_ptr<harness::Run> {
    harness::RunSpec spec;
    spec.Channel = std::move(channel);
    spec.Appending = true;
    auto run = std::make_shared<dsh::DshRun>(std::move(spec), nullptr, quav::base::Duration::zero(),
                                             "", acpclient::Json::array());
    harness::Receiver<harness::Observation> out = run->Observations();
    run->Begin();
    // The handshake's observations, up to the prompt.
    const quav::base::Context limit = quav::bench::Within(10 * quav::base::kSecond);
    while (std::optional<harness::Observation> o = out.Recv(limit)) {
      if (o->Kind == harness::KindReady) break;
    }
    return run;
  };
  StoredReply(state, open, answers(std::move(lines.chunks)), answers(std::move(lines.one)),
              lines.text);
}
BENCHMARK(BM_StoredReply)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
