// The account-server client over loopback, each beside its baseline in the same run:
// - a device link carrying 100,000 frames of about 1 KiB on one channel, zstd-compressed, to a
//   callback that does nothing, from the first frame to the last (decoding, framing, each
//   event's JSON, the channel's queue and its delivering task), beside decoding and cutting the
//   same compressed bytes into lines in memory (goal: within 1.5 times), and beside that reading
//   with each event's JSON read on one thread, which shows what the link adds of its own.
// - a typed call (binding, the JSON exchange, reading the result record) beside a bare request
//   of the same bytes through the one HTTP client. Goal: within 1.2 times the baseline.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/events.h"
#include "app/caller/server/link_events.h"
#include "app/internal/httpclient/client.h"
#include "app/internal/httpclient/test_server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"

namespace quav::server {
namespace {

constexpr int kFrames = 100'000;

// The link stream's bytes before compression: the opening, the channel's start, the frames.
std::string LinkText() {
  std::string text = "event: link\ndata: {\"link\":\"ln_bench\"}\n\n";
  text += "event: started\ndata: {\"channel\":\"chat\"}\n\n";
  const std::string body = fmt::format(
      R"({{"chat":"ch_0123456789abcdef","author":"acc_42","text":"{}","at":"2026-01-02T03:04:05.678Z"}})",
      std::string(800, 'w'));
  for (int i = 1; i <= kFrames; ++i) {
    api::LinkEvent e;
    e.Channel = "chat";
    e.Frame = std::make_shared<api::FeedFrame>();
    e.Frame->Head = i;
    auto r = std::make_shared<api::FeedRecord>();
    r->Seq = i;
    r->Kind = "chat.message";
    r->Key = fmt::format("msg_{:012}", i);
    r->Body = body;
    e.Frame->Records = std::vector<std::shared_ptr<api::FeedRecord>>{r};
    text += "event: frame\ndata: ";
    text += api::ToJSON(e);
    text += "\n\n";
  }
  return text;
}

std::string Compressed(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

const std::string& LinkBytes() {
  static const std::string bytes = Compressed(LinkText());
  return bytes;
}

void BM_LinkStreamToANoOpCallback(benchmark::State& state) {
  const std::string& bytes = LinkBytes();
  httpclient::testing::TestServer server(
      {}, [&](const httpclient::testing::Exchange&, const base::Context&) {
        httpclient::testing::Answer a{
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Encoding: zstd\r\n"
            "Quav-Contract: 8\r\nConnection: close\r\n\r\n",
            true};
        a.stream = [&](httpclient::testing::AnswerWriter& w) {
          for (size_t at = 0; at < bytes.size(); at += 64 << 10) {
            if (!w.Write(std::string_view(bytes).substr(at, 64 << 10))) return;
          }
          base::Signal never;
          never.Wait(w.context());
        };
        return a;
      });
  Client client;
  for (auto _ : state) {
    base::CancelScope scope{base::Context()};
    std::atomic<int> got{0};
    std::chrono::steady_clock::time_point first, last;
    const port::FrameFn on = [&](const api::FeedFrame&) {
      const int n = ++got;
      if (n == 1) first = std::chrono::steady_clock::now();
      if (n == kFrames) {
        last = std::chrono::steady_clock::now();
        scope.Cancel();
      }
    };
    try {
      client.StreamFeed(scope.context(), server.Url(""), "tok", "chat", 0, "", "dev_1", on);
    } catch (const std::exception&) {
    }
    if (got != kFrames) {
      state.SkipWithError("the link did not carry every frame");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(last - first).count());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_LinkStreamToANoOpCallback)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DecodeAndSplitTheSameBytes(benchmark::State& state) {
  const std::string& bytes = LinkBytes();
  for (auto _ : state) {
    int lines = 0;
    const EventFn handler = [&](std::string_view, std::string_view) { ++lines; };
    const std::function<void()> none;
    EventFramer framer(handler, none);
    auto decoder = BodyDecoder::For("zstd");
    const BodyDecoder::Sink sink = [&](std::string_view s) { framer.Feed(s); };
    for (size_t at = 0; at < bytes.size(); at += 64 << 10) {
      decoder->Feed(std::string_view(bytes).substr(at, 64 << 10), sink);
    }
    decoder->Finish(sink);
    framer.Finish();
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_DecodeAndSplitTheSameBytes)->Unit(benchmark::kMillisecond);

// The same, reading each event's JSON as the link does (its reader, each frame given back once
// read), on one thread: what the link adds of its own beyond the reading is the rest.
void BM_DecodeSplitAndReadTheSameEvents(benchmark::State& state) {
  const std::string& bytes = LinkBytes();
  LinkEventReader reader;
  api::LinkEvent e;
  for (auto _ : state) {
    int frames = 0;
    const EventFn handler = [&](std::string_view, std::string_view data) {
      reader.Read(data, e);
      frames += e.Frame != nullptr;
      reader.Spare(std::move(e.Frame));
    };
    const std::function<void()> none;
    EventFramer framer(handler, none);
    auto decoder = BodyDecoder::For("zstd");
    const BodyDecoder::Sink sink = [&](std::string_view s) { framer.Feed(s); };
    for (size_t at = 0; at < bytes.size(); at += 64 << 10) {
      decoder->Feed(std::string_view(bytes).substr(at, 64 << 10), sink);
    }
    decoder->Finish(sink);
    framer.Finish();
    benchmark::DoNotOptimize(frames);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_DecodeSplitAndReadTheSameEvents)->Unit(benchmark::kMillisecond);

// The answer of GetAccountSecretary, about 1 KiB.
std::string SecretaryAnswer() {
  return fmt::format(
      R"({{"host":"dev_1","online":true,"state":"working","session":"se_0123456789abcdef",)"
      R"("reason":"{}"}})",
      std::string(900, 'r'));
}

std::unique_ptr<httpclient::testing::TestServer> AnswerServer() {
  return std::make_unique<httpclient::testing::TestServer>(
      httpclient::testing::TestServer::Options{},
      [body = SecretaryAnswer()](const httpclient::testing::Exchange&, const base::Context&) {
        return httpclient::testing::Reply(
            200, body,
            {{"Content-Type", "application/json"}, {"Quav-Contract", "8"}, {"Qel-Contract", "8"}});
      });
}

void BM_TypedCall(benchmark::State& state) {
  auto server = AnswerServer();
  Client client;
  const base::Context ctx;
  for (auto _ : state) {
    auto got = client.GetAccountSecretary(ctx, server->Url(""), "tok", {});
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_TypedCall)->Unit(benchmark::kMicrosecond);

void BM_BareRequestOfTheSameBytes(benchmark::State& state) {
  auto server = AnswerServer();
  httpclient::Client client;
  httpclient::Request request;
  request.url = server->Url("/devices/v1/me/secretary");
  request.timeout = 30 * base::kSecond;
  request.header.Set("Accept", "application/json");
  request.header.Set("Authorization", "Bearer tok");
  request.header.Set("Quav-Contract", "8");
  request.header.Set("Qel-Contract", "8");
  request.header.Set("User-Agent", "quav/dev (linux/amd64)");
  const base::Context ctx;
  for (auto _ : state) {
    httpclient::Response got = client.Do(ctx, request);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_BareRequestOfTheSameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quav::server

BENCHMARK_MAIN();
