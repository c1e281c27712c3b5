// `chat view` of a chat of 10,000 messages as the host serves it (chat.GetChat through Serve:
// the read decision, the copy's reader, the JSON answer), beside a bare SELECT of the same rows
// and a decode of each body, in the same run:
// - warm: a resident host whose chat feed is live on the scripted account server, read again
//   and again (goal: within 2 times the bare read on the same store);
// - cold: a host just started over a store of the copy, its server gone, so that the read goes
//   to the server, finds nobody and is answered from the copy (the stale road), each read on a
//   store opened afresh (goal: within 4 times the bare read on a store opened afresh).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/feeds.h"
#include "app/internal/store/store.h"
#include "app/module/records/service/service.h"
#include "app/port/server.h"
#include "base/context.h"
#include "base/http.h"
#include "base/temp_dir.h"
#include "bench/records_rig.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/feed.h"
#include "server/api/routes/routes.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {

namespace {

using bench::kToken;
using bench::OpenStore;
using bench::SignedIn;
constexpr int kMessages = 10'000;
constexpr char kTarget[] = "/chat/v1/chats/ch_long";

std::string MessageBody(int i) {
  api::ChatMessage m;
  m.ID = fmt::format("m{:05}", i);
  m.Seq = i;
  m.Author = i % 2 ? "acc_bench" : "acc_cara";
  m.At = "2026-12-29T17:40:12.000Z";
  m.Body = fmt::format("message {} of the long chat, with a few words in it as people write", i);
  return api::ToJSON(m);
}

constexpr char kChat[] =
    R"({"id":"ch_long","with":"acc_cara","last_at":"2026-12-29T17:40:12.000Z","writable":true})";

// The bare read: the chat's rows selected in seq order and each body decoded.
[[gnu::noinline]] size_t BareRead(store::Store& st, const std::string& server) {
  std::vector<api::ChatMessage> out;
  out.reserve(kMessages);
  st.Read([&](store::Tx& tx) {
    tx.Query(
        "SELECT body FROM records_record WHERE server = ? AND source = 'chat' AND kind = "
        "'message' AND parent = 'ch_long' AND sort > 0 ORDER BY sort ASC, key ASC LIMIT 10000",
        {server},
        [&](const store::Row& r) { out.push_back(api::FromJSON<api::ChatMessage>(r.View(0))); });
  });
  return out.size();
}

bool ServedWhole(Service& svc) {
  base::http::Request r = base::http::Request::Make("GET", kTarget);
  base::http::RecordingWriter w;
  svc.Serve(w, r, *ops::chat::GetChat, std::nullopt);
  benchmark::DoNotOptimize(w.body());
  return w.status() == 200 && w.body().size() > kMessages * 60;
}

// A resident host following the scripted server's chat feed, live.
struct LiveRig : bench::AccountRig {
  server::testing::Feeds feeds{account};
  base::CancelScope scope{base::Context()};
  std::thread run;

  LiveRig() : AccountRig("chat_view_bench", true) {
    feeds.Put("chat", "chat", "ch_long", kChat);
    for (int i = 1; i <= kMessages; ++i) {
      feeds.Put("chat", "message", fmt::format("ch_long/m{:05}", i), MessageBody(i));
    }
    run = std::thread([this] { svc->Run(scope.context()); });
  }
  ~LiveRig() {
    scope.Cancel();
    run.join();
  }
  bool AwaitLive() {
    return bench::AwaitLive(*svc, account.Url(), "chat", std::chrono::seconds(60));
  }
};

void BM_ChatViewWarm(benchmark::State& state) {
  LiveRig rig;
  if (!rig.AwaitLive()) {
    state.SkipWithError("the chat feed never went live");
    return;
  }
  for (auto _ : state) {
    if (!ServedWhole(*rig.svc) || !rig.account.RequestsOf("chat.GetChat").empty()) {
      state.SkipWithError("the copy did not answer");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ChatViewWarm)->Unit(benchmark::kMillisecond);

void BM_BareReadWarm(benchmark::State& state) {
  LiveRig rig;
  if (!rig.AwaitLive()) {
    state.SkipWithError("the chat feed never went live");
    return;
  }
  for (auto _ : state) {
    if (BareRead(*rig.st, rig.account.Url()) != kMessages) {
      state.SkipWithError("the bare read missed rows");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_BareReadWarm)->Unit(benchmark::kMillisecond);

// A store holding a synced copy of the chat, for a server that is gone.
struct GoneRig {
  std::string server;
  base::TempDir dir{"chat_view_bench_cold"};

  GoneRig() {
    // An address nobody answers at: a server that was and is no more.
    {
      server::testing::AccountServer gone;
      server = gone.Url();
    }
    auto st = OpenStore(dir.path());
    SignedIn login(server);
    Options n;
    n.Login = &login;
    n.Sync = true;
    auto svc = Service::New(*st, std::move(n));
    svc->login().signedIn();
    api::FeedFrame frame;
    frame.Records.emplace();
    auto put = [&](std::string kind, std::string key, std::string body) {
      auto r = std::make_shared<api::FeedRecord>();
      r->Seq = static_cast<int64_t>(frame.Records->size()) + 1;
      r->Kind = std::move(kind);
      r->Key = std::move(key);
      r->Body = std::move(body);
      frame.Records->push_back(std::move(r));
    };
    put("chat", "ch_long", kChat);
    for (int i = 1; i <= kMessages; ++i) {
      put("message", fmt::format("ch_long/m{:05}", i), MessageBody(i));
    }
    frame.Upto = static_cast<int64_t>(frame.Records->size());
    svc->copy().applyFrame(server, kToken, "chat", frame);
  }
};

void BM_ChatViewCold(benchmark::State& state) {
  GoneRig rig;
  server::Client client;
  SignedIn login(rig.server);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Service> svc;
    {
      auto st = OpenStore(rig.dir.path());
      Options n;
      n.Server = &client;
      n.Login = &login;
      n.Sync = true;
      svc = Service::New(*st, std::move(n));
      state.ResumeTiming();
      const bool ok = ServedWhole(*svc);
      state.PauseTiming();
      svc.reset();
      st.reset();
      if (!ok) {
        state.SkipWithError("the copy did not answer with the server gone");
        return;
      }
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ChatViewCold)->Unit(benchmark::kMillisecond);

void BM_BareReadCold(benchmark::State& state) {
  GoneRig rig;
  for (auto _ : state) {
    state.PauseTiming();
    auto st = OpenStore(rig.dir.path());
    state.ResumeTiming();
    const size_t n = BareRead(*st, rig.server);
    state.PauseTiming();
    st.reset();
    state.ResumeTiming();
    if (n != kMessages) {
      state.SkipWithError("the bare read missed rows");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_BareReadCold)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace quav::records::service

BENCHMARK_MAIN();
