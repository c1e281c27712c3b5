// The devices feed through the account link's worker to a feed that does nothing, beside the
// bare device-link channel of the same stream to a callback that does nothing: 20,000 frames of
// about 1 KiB each, from the first frame to the last. What the worker adds (the feed's call, the
// link state, the look at each record) is the difference. The goal is within 1.2 times.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/caller/server/client.h"
#include "app/dbschema/link/steps.h"
#include "app/internal/httpclient/test_server.h"
#include "app/internal/store/store.h"
#include "app/module/link/service/service.h"
#include "app/port/testing/records.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"

namespace quav::link::service {
namespace {

// Both benchmarks start a local test server that plays one prebuilt event stream, while a Clocked
// counts the frames that arrive. The worker benchmark first stores a login row pointing at that
// server, runs RunLink on a thread of its own and waits for the last frame's signal; the channel
// benchmark calls StreamFeed directly and cancels from its callback. The reported time is the span
// between the first and the last frame, so opening the store, connecting and building the text
// stay out of it. The server holds the stream open after the last frame, so a run ends by
// cancelling its scope.
constexpr int kFrames = 20'000;
constexpr char kToken[] = "tok_bench";

// The link stream: the opening, the devices channel's start, the frames.
const std::string& LinkText() {
  // Built on first use and then shared by both benchmarks. The handler asks for it before it
  // writes anything, so the cost of building falls before the first frame.
  static const std::string text = [] {
    std::string t = "event: link\ndata: {\"link\":\"ln_bench\"}\n\n";
    t += "event: started\ndata: {\"channel\":\"devices\"}\n\n";
    // Doubled braces are literal ones to fmt, so the body is a JSON object of 928 bytes, 900 of
    // them the name. It is the same in every frame.
    const std::string body =
        fmt::format(R"({{"id":"dev_other","name":"{}"}})", std::string(900, 'n'));
    for (int i = 1; i <= kFrames; ++i) {
      api::LinkEvent e;
      e.Channel = "devices";
      e.Frame = std::make_shared<api::FeedFrame>();
      e.Frame->Head = i;
      auto r = std::make_shared<api::FeedRecord>();
      r->Seq = i;
      r->Kind = "device";
      // Padding to twelve digits keeps the keys equally long: 7 gives dev_000000000007.
      r->Key = fmt::format("dev_{:012}", i);
      r->Body = body;
      e.Frame->Records = std::vector<std::shared_ptr<api::FeedRecord>>{r};
      // A blank line ends a server-sent event, and the JSON has to stay on one line, since a line
      // break would end the data field.
      t += "event: frame\ndata: " + api::ToJSON(e) + "\n\n";
    }
    return t;
  }();
  return text;
}

std::unique_ptr<httpclient::testing::TestServer> Server() {
  return std::make_unique<httpclient::testing::TestServer>(
      httpclient::testing::TestServer::Options{},
      [](const httpclient::testing::Exchange&, const base::Context&) {
        httpclient::testing::Answer a{
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nQuav-Contract: 8\r\n"
            "Connection: close\r\n\r\n",
            true};
        a.stream = [](httpclient::testing::AnswerWriter& w) {
          const std::string& text = LinkText();
          for (size_t at = 0; at < text.size(); at += 64 << 10) {
            if (!w.Write(std::string_view(text).substr(at, 64 << 10))) return;
          }
          // Nothing notifies this signal, so the wait lasts until the writer's context ends.
          // Returning instead would finish the answer, and the reader could see the stream close
          // within the run.
          base::Signal never;
          never.Wait(w.context());
        };
        return a;
      });
}

// Times the frames from the first to the last.
struct Clocked {
  std::atomic<int> got{0};
  std::chrono::steady_clock::time_point first, last;
  base::Signal all;
  void Frame() {
    // The increment gives each number to one call, so first and last are each set once. The time
    // is stored before Notify, so a woken waiter reads a finished value.
    const int n = ++got;
    if (n == 1) first = std::chrono::steady_clock::now();
    if (n == kFrames) {
      last = std::chrono::steady_clock::now();
      all.Notify();
    }
  }
};

class NoOpFeed final : public port::testing::FakeLinkFeed {
 public:
  explicit NoOpFeed(Clocked& c) : c_(c) {}
  void LinkFrame(std::string_view, std::string_view, const api::FeedFrame&) override { c_.Frame(); }

 private:
  // Held by reference, so the Clocked has to outlive the feed.
  Clocked& c_;
};

void BM_WorkerToANoOpFeed(benchmark::State& state) {
  auto http = Server();
  server::Client client;
  base::TempDir dir("link_feed_bench");
  store::Options so;
  so.Dir = dir.path() + "/owner";
  so.BusyTimeout = base::kSecond * 5;
  so.ReceiptRetention = base::kHour * 24;
  so.SkipSync = true;
  auto st = store::Open(so);
  st->Migrate(dbschema::link::kService, dbschema::link::Steps());
  st->Commit([&](store::Tx& tx) {
    tx.Exec(
        "INSERT INTO link_login (id, server, username, account_id, token, expires_at, "
        "registered) VALUES (1, ?, 'ann', 'acc_1', ?, ?, 1)",
        http->Url(""), kToken, base::UnixMilli(base::Now() + base::kHour * 24));
  });
  for (auto _ : state) {
    Clocked c;
    NoOpFeed feed(c);
    Options o;
    o.Server = &client;
    o.Link = true;
    auto s = Service::New(st.get(), std::move(o));
    s->FollowLink(&feed);
    base::CancelScope scope{base::Context()};
    std::thread loop([&] { s->RunLink(scope.context()); });
    // False means that the count did not reach kFrames within a minute. Cancel and join run on
    // either outcome before the check: destroying a joinable std::thread terminates the program,
    // and the loop uses objects local to this pass.
    const bool done = c.all.Wait(base::Context().WithTimeout(base::kMinute));
    scope.Cancel();
    loop.join();
    if (!done) {
      state.SkipWithError("the worker did not hand every frame on");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(c.last - c.first).count());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_WorkerToANoOpFeed)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareChannelToANoOpCallback(benchmark::State& state) {
  auto http = Server();
  server::Client client;
  for (auto _ : state) {
    Clocked c;
    base::CancelScope scope{base::Context()};
    const port::FrameFn on = [&](const api::FeedFrame&) {
      c.Frame();
      // The server does not end the stream, so without this cancel StreamFeed would have no last
      // frame to return on.
      if (c.got == kFrames) scope.Cancel();
    };
    // An exception here may come from the cancel above or from a broken stream; the frame count
    // below tells a full run from a short one.
    try {
      client.StreamFeed(scope.context(), http->Url(""), kToken, "devices", 0, "", "dev_1", on);
    } catch (const std::exception&) {
    }
    if (c.got != kFrames) {
      state.SkipWithError("the link did not carry every frame");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(c.last - c.first).count());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_BareChannelToANoOpCallback)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quav::link::service

BENCHMARK_MAIN();
