// The device tree of 200 devices, each with two sessions, each beside its baseline in the same
// run:
// - the tree answered from the copy (the reader's two queries, the bodies read, the sessions put
//   under their devices, sorted by name and written as the answer), beside a bare listing of the
//   same rows: their two SELECTs and an answer written from their bodies as they are. Goal:
//   within 1.5 times.
// - the whole route through Serve from a live copy, the server's live statuses asked once over
//   loopback from the scripted account server, beside the same bare listing and one call of that
//   server's tree alone: what the route adds over its two parts.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/feeds.h"
#include "app/internal/servercall/servercall.h"
#include "app/internal/store/store.h"
#include "app/module/records/service/http.h"
#include "app/module/records/service/readpath.h"
#include "app/module/records/service/service.h"
#include "app/port/server.h"
#include "base/context.h"
#include "base/http.h"
#include "base/temp_dir.h"
#include "bench/records_rig.h"
#include "server/api/model/codec.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"
#include "server/api/model/session.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {

namespace {

using bench::kToken;
constexpr int kDevices = 200;
constexpr int kSessionsEach = 2;

std::string DeviceID(int i) { return fmt::format("dev_{:04}", i); }

// A service over a store of its own, its copy holding the devices (from the device link) and
// their sessions (from the session feed, which the syncer follows on the scripted server).
struct Rig : bench::AccountRig {
  server::testing::Feeds feeds{account};
  base::CancelScope scope{base::Context()};
  std::thread run;

  Rig() : AccountRig("records_tree_bench", true) {
    for (int i = 0; i < kDevices; ++i) {
      for (int j = 0; j < kSessionsEach; ++j) {
        api::Session s;
        s.ID = fmt::format("se_{:04}_{}", i, j);
        s.Title = fmt::format("session {} of machine {}", j, i);
        s.Harness = "claude";
        s.DeviceID = DeviceID(i);
        s.CreatedAt = "2026-12-01T10:00:00Z";
        s.UpdatedAt = "2026-12-29T17:40:12Z";
        feeds.Put("session", "session", DeviceID(i) + "/" + s.ID, api::ToJSON(s));
      }
    }
    api::FeedFrame frame;
    frame.Records.emplace();
    for (int i = 0; i < kDevices; ++i) {
      api::Device d;
      d.ID = DeviceID(i);
      d.Name = fmt::format("machine {}", kDevices - i);
      d.State = api::DeviceState::ACTIVE;
      d.RegisteredAt = "2026-11-02T09:15:00Z";
      d.LastSeenAt = "2026-12-29T17:40:12Z";
      d.Online = true;
      d.Version = "0.9.4";
      auto r = std::make_shared<api::FeedRecord>();
      r->Seq = i + 1;
      r->Kind = "device";
      r->Key = d.ID;
      r->Body = api::ToJSON(d);
      frame.Records->push_back(std::move(r));
    }
    frame.Upto = kDevices;
    svc->linkFeed().LinkFrame(account.Url(), kToken, frame);
    svc->linkFeed().LinkLive(account.Url(), kToken, true, false, "");
  }
  ~Rig() {
    scope.Cancel();
    if (run.joinable()) run.join();
  }

  // Follows the feeds until the session copy is live; false when it never is.
  bool Live() {
    run = std::thread([this] { svc->Run(scope.context()); });
    return bench::AwaitLive(*svc, account.Url(), "session", std::chrono::seconds(10));
  }
};

// The two lists' rows written as they are; a call of its own, so that a profile finds it.
[[gnu::noinline]] void BareListing(base::http::RecordingWriter& w, store::Store& st,
                                   const std::string& server) {
  std::string out = R"({"devices":[)";
  st.Read([&](store::Tx& tx) {
    for (const char* what : {"'devices' AND kind = 'device'", "'session' AND kind = 'session'"}) {
      bool first = true;
      tx.Query(fmt::format("SELECT body FROM records_record WHERE server = ? AND source = {} "
                           "ORDER BY parent, sort DESC, key DESC",
                           what),
               {server}, [&](const store::Row& r) {
                 if (!first) out += ',';
                 first = false;
                 out += r.View(0);
               });
      out += "],[";
    }
  });
  out += "]}\n";
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(out);
}

void BM_TreeFromTheCopy(benchmark::State& state) {
  Rig rig;
  if (!rig.Live()) {
    state.SkipWithError("the session copy never went live");
    return;
  }
  const std::string server = rig.account.Url();
  for (auto _ : state) {
    base::http::RecordingWriter w;
    auto texts = std::make_shared<api::model::StoredTexts>();
    Rec result = Rec::of(rig.svc->devices().treeCopy(server, texts.get()));
    if (!texts->empty()) result.texts = std::move(texts);
    respond(w, result);
    benchmark::DoNotOptimize(w.body());
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_TreeFromTheCopy)->Unit(benchmark::kMicrosecond);

void BM_BareListingOfTheSameRows(benchmark::State& state) {
  Rig rig;
  if (!rig.Live()) {
    state.SkipWithError("the session copy never went live");
    return;
  }
  const std::string server = rig.account.Url();
  for (auto _ : state) {
    base::http::RecordingWriter w;
    BareListing(w, *rig.st, server);
    benchmark::DoNotOptimize(w.body());
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_BareListingOfTheSameRows)->Unit(benchmark::kMicrosecond);

// The server's tree as it answers the statuses: every device with one live status.
void ScriptStatuses(Rig& rig) {
  api::ListTreeResult theirs;
  theirs.Devices.emplace();
  for (int i = 0; i < kDevices; ++i) {
    auto d = std::make_shared<api::TreeDevice>();
    d->Device = std::make_shared<api::Device>();
    d->Device->ID = DeviceID(i);
    auto st = std::make_shared<api::SessionStatusNow>();
    st->Session = fmt::format("se_{:04}_0", i);
    st->NeedsYou = i % 2 == 0;
    d->Statuses.emplace({st});
    theirs.Devices->push_back(std::move(d));
  }
  rig.account.Answer("devices", "ListTree", server::testing::Reply::Record(theirs));
}

void BM_TreeServedLive(benchmark::State& state) {
  Rig rig;
  ScriptStatuses(rig);
  if (!rig.Live()) {
    state.SkipWithError("the session copy never went live");
    return;
  }
  const routes::Op& op = *ops::devices::ListTree;
  const size_t asked = rig.account.RequestsOf("devices.ListTree").size();
  for (auto _ : state) {
    base::http::Request r = base::http::Request::Make("GET", "/devices/v1/tree");
    base::http::RecordingWriter w;
    rig.svc->Serve(w, r, op, std::nullopt);
    if (w.status() != 200 || w.body().find("copy_synced_at") != std::string::npos) {
      state.SkipWithError("the live copy did not answer");
      return;
    }
    benchmark::DoNotOptimize(w.body());
  }
  if (rig.account.RequestsOf("devices.ListTree").size() - asked !=
      static_cast<size_t>(state.iterations())) {
    state.SkipWithError("not one status call a read");
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_TreeServedLive)->Unit(benchmark::kMicrosecond);

// The status call alone: the server's tree over the same client.
void BM_ServersTreeAlone(benchmark::State& state) {
  Rig rig;
  ScriptStatuses(rig);
  for (auto _ : state) {
    const base::Context ctx = base::Context().WithTimeout(30 * base::kSecond);
    api::ListTreeResult got = servercall::Do(ctx, rig.client, rig.account.Url(), kToken,
                                             ops::devices::ListTree, api::ListTreeRequest{});
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ServersTreeAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quav::records::service

BENCHMARK_MAIN();
