// Serving account routes, each beside its baseline in the same run:
// - a copy route answered from a live copy (a reader of the device tree over the real copy of
//   200 devices, through Serve: the decision, the reader, the JSON answer), beside a bare listing
//   of the same rows: their SELECT and the answer written from their bodies (goal: within 1.5
//   times), and beside the same reader's answer written without the serving path, which shows
//   what serving adds of its own. The reader's items stand for their texts about the bodies the
//   copy stored in their written form, which the answer carries as they are (arg 0: bodies as
//   the server writes a device, where the answer is checked to be the bare listing's); a body in
//   another form is read as its record and written again (arg 1: bodies with members this
//   version does not know).
// - a write passed through to the scripted account server over loopback (Serve: binding, the
//   hooks' lookup, the call, the write marks, the answer), beside a direct Call of the same bytes
//   through the same client under a context bounded alike. Goal: within 1.2 times the baseline.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/internal/servercall/servercall.h"
#include "app/internal/store/store.h"
#include "app/module/records/service/http.h"
#include "app/module/records/service/listings_part.h"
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
#include "server/api/routes/routes.h"

namespace quav::records::service {

namespace {

using bench::kToken;
constexpr int kDevices = 200;

// A service over a store of its own, serving for the scripted server.
struct Rig : bench::AccountRig {
  Rig() : AccountRig("records_serve_bench") {}
};

// A device as the server writes it, or with members this version does not know (other).
std::string DeviceBody(int i, bool other) {
  if (other) {
    return fmt::format(
        R"({{"id":"dev_{:04}","name":"machine {}","platform":"linux","online":true,"sessions":[]}})",
        i, i);
  }
  api::Device d;
  d.ID = fmt::format("dev_{:04}", i);
  d.Name = fmt::format("machine {}", i);
  d.State = api::DeviceState::ACTIVE;
  d.RegisteredAt = "2026-11-02T09:15:00Z";
  d.LastSeenAt = "2026-12-29T17:40:12Z";
  d.Online = true;
  d.Control = api::DeviceControl::NONE;
  d.Version = "0.9.4";
  return api::ToJSON(d);
}

// Each of the copy's devices, in key order: its body, borrowed for the call, and whether the
// copy stored it as the codec writes a Device.
template <class Fn>
void EachDevice(store::Store& st, const std::string& server, Fn fn) {
  st.Read([&](store::Tx& tx) {
    // The form first, as the copy's readers ask: sqlite reads the row's last column for less
    // before the body than after it.
    tx.Query(
        "SELECT form, body FROM records_record WHERE server = ? AND source = 'devices' AND "
        "kind = 'device' ORDER BY key",
        {server}, [&, mark = formMarkOf<api::Device>()](const store::Row& r) {
          const bool written = r.Int64(0) == mark;
          fn(r.View(1), written);
        });
  });
}

// The test reader's answer: the device tree of the copy's devices, written as their bodies come
// (ListText): an item's text about the body when the copy stored the body in the written form,
// else the item of the body read; the answer stands for the whole text, kept in texts.
std::shared_ptr<api::ListTreeResult> TreeOf(store::Store& st, const std::string& server,
                                            api::model::StoredTexts& texts) {
  ListText<api::ListTreeResult, api::TreeDevice, api::Device> tree(
      api::ListTreeResult{}, &api::ListTreeResult::Devices, api::TreeDevice{},
      &api::TreeDevice::Device);
  EachDevice(st, server, [&](std::string_view body, bool written) { tree(body, written); });
  return std::move(tree).done(texts);
}

// The devices feed's frame of kDevices devices, applied as the device link hands it over.
void CopyDevices(Rig& rig, bool other) {
  api::FeedFrame frame;
  frame.Records.emplace();
  for (int i = 0; i < kDevices; ++i) {
    auto r = std::make_shared<api::FeedRecord>();
    r->Seq = i + 1;
    r->Kind = "device";
    r->Key = fmt::format("dev_{:04}", i);
    r->Body = DeviceBody(i, other);
    frame.Records->push_back(std::move(r));
  }
  frame.Upto = kDevices;
  rig.svc->linkFeed().LinkFrame(rig.account.Url(), kToken, frame);
}

void BareListing(base::http::RecordingWriter& w, store::Store& st, const std::string& server);

void BM_CopyRouteFromALiveCopy(benchmark::State& state) {
  Rig rig;
  const std::string server = rig.account.Url();
  CopyRead read;
  read.query = readHeldOf<api::ListTreeRequest, api::ListTreeResult>(
      [&](const port::Login& login, const api::ListTreeRequest&, bool,
          api::model::StoredTexts& texts) { return TreeOf(*rig.st, login.Server, texts); });
  rig.svc->serving().tables().copyReads["devices.ListTree"] = read;

  CopyDevices(rig, state.range(0) != 0);
  rig.svc->linkFeed().LinkLive(server, kToken, true, false, "");

  const routes::Op& op = servercall::Op("devices", "ListTree");
  if (state.range(0) == 0) {
    // Bodies in the written form: the answer is the bare listing's, byte for byte.
    base::http::Request r = base::http::Request::Make("GET", "/devices/v1/tree");
    base::http::RecordingWriter w, bare;
    rig.svc->Serve(w, r, op, std::nullopt);
    BareListing(bare, *rig.st, server);
    if (w.body() != bare.body()) {
      state.SkipWithError("the copy's answer is not the bare listing's");
      return;
    }
  }
  for (auto _ : state) {
    base::http::Request r = base::http::Request::Make("GET", "/devices/v1/tree");
    base::http::RecordingWriter w;
    rig.svc->Serve(w, r, op, std::nullopt);
    if (w.status() != 200 || !rig.account.Requests().empty()) {
      state.SkipWithError("the copy did not answer");
      return;
    }
    benchmark::DoNotOptimize(w.body());
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_CopyRouteFromALiveCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same answer written from the rows' bodies; a call of its own, so that a profile finds it.
[[gnu::noinline]] void BareListing(base::http::RecordingWriter& w, store::Store& st,
                                   const std::string& server) {
  std::string out = R"({"devices":[)";
  bool first = true;
  st.Read([&](store::Tx& tx) {
    tx.Query(
        "SELECT body FROM records_record WHERE server = ? AND source = 'devices' AND kind = "
        "'device' ORDER BY key",
        {server}, [&](const store::Row& r) {
          if (!first) out += ',';
          first = false;
          out += R"({"device":)";
          out += r.View(0);
          out += R"(,"sessions":null})";
        });
  });
  out += "]}\n";
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(out);
}

void BM_BareListingOfTheSameRows(benchmark::State& state) {
  Rig rig;
  const std::string server = rig.account.Url();
  CopyDevices(rig, state.range(0) != 0);
  for (auto _ : state) {
    base::http::RecordingWriter w;
    BareListing(w, *rig.st, server);
    benchmark::DoNotOptimize(w.body());
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_BareListingOfTheSameRows)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The second baseline: the test reader's answer written as the serving path writes it, without
// the serving path: what the decision, the binding and the tables add over the reader itself.
void BM_ReaderAnsweredDirectly(benchmark::State& state) {
  Rig rig;
  CopyDevices(rig, state.range(0) != 0);
  for (auto _ : state) {
    base::http::RecordingWriter w;
    auto texts = std::make_shared<api::model::StoredTexts>();
    std::shared_ptr<api::ListTreeResult> tree = TreeOf(*rig.st, rig.account.Url(), *texts);
    Rec result{&api::ListTreeResult::kDescription, std::move(tree)};
    if (!texts->empty()) result.texts = std::move(texts);
    respond(w, result);
    benchmark::DoNotOptimize(w.body());
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_ReaderAnsweredDirectly)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

constexpr char kMessage[] = R"({"body":"the build is green again"})";

void BM_PassedWrite(benchmark::State& state) {
  Rig rig;
  rig.account.Answer(
      "chat", "SendChatMessage",
      server::testing::Reply::Json(R"({"message":{"id":"m_1"}})").Positions("chat=7"));
  const routes::Op& op = servercall::Op("chat", "SendChatMessage");
  for (auto _ : state) {
    base::http::Request r =
        base::http::Request::Make("POST", "/chat/v1/chats/ch_1/messages", kMessage);
    base::http::RecordingWriter w;
    rig.svc->Serve(w, r, op, std::string(kMessage));
    if (w.status() != 200) {
      state.SkipWithError("the write did not pass");
      return;
    }
    benchmark::DoNotOptimize(w.body());
  }
}
BENCHMARK(BM_PassedWrite)->Unit(benchmark::kMicrosecond);

void BM_DirectCall(benchmark::State& state) {
  Rig rig;
  rig.account.Answer(
      "chat", "SendChatMessage",
      server::testing::Reply::Json(R"({"message":{"id":"m_1"}})").Positions("chat=7"));
  for (auto _ : state) {
    // Bounded as a served call is, by the service's Timeout.
    const base::Context ctx = base::Context().WithTimeout(30 * base::kSecond);
    port::ServerAnswer a = rig.client.Call(
        ctx, rig.account.Url(), kToken,
        port::ServerCall{
            .Method = "POST", .Path = "/chat/v1/chats/ch_1/messages", .Body = kMessage});
    if (a.Status != 200) {
      state.SkipWithError("the call did not pass");
      return;
    }
    benchmark::DoNotOptimize(a.Body);
  }
}
BENCHMARK(BM_DirectCall)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quav::records::service

BENCHMARK_MAIN();
