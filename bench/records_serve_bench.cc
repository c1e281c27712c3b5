// Serving account routes, each beside its baseline in the same run:
// - a copy route answered from a live copy (a reader of the device tree over the real copy of
//   200 devices, through Serve: the decision, the reader, the JSON answer), beside a bare listing
//   of the same rows: their SELECT and the answer written from their bodies (goal: within 1.5
//   times), and beside the same reader's answer written without the serving path, which shows
//   what serving adds of its own (reading each body as its record and writing the result's
//   JSON, the reader's part, weighs most).
// - a write passed through to the scripted account server over loopback (Serve: binding, the
//   hooks' lookup, the call, the write marks, the answer), beside a direct Call of the same bytes
//   through the same client under a context bounded alike. Goal: within 1.2 times the baseline.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/dbschema/records/steps.h"
#include "app/internal/httpapi/httpapi.h"
#include "app/internal/store/store.h"
#include "app/module/records/service/readpath.h"
#include "app/module/records/service/service.h"
#include "app/port/modules.h"
#include "app/port/server.h"
#include "base/context.h"
#include "base/http.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "server/api/model/codec.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"
#include "server/api/routes/routes.h"

namespace quav::records::service {

namespace {

constexpr char kToken[] = "tok_bench";
constexpr int kDevices = 200;

class SignedIn : public port::LinkLogin {
 public:
  explicit SignedIn(std::string server) : server_(std::move(server)) {}
  port::Login CurrentLogin() override {
    return port::Login{.Server = server_, .Token = kToken, .AccountID = "acc_bench"};
  }
  std::shared_ptr<const base::Signal> LinkConnected() override { return signal_; }
  std::shared_ptr<const base::Signal> LoginChanged() override { return signal_; }

 private:
  std::string server_;
  std::shared_ptr<base::Signal> signal_ = std::make_shared<base::Signal>();
};

// A service over a store of its own, serving for the scripted server.
struct Rig {
  server::testing::AccountServer account;
  server::Client client;
  base::TempDir dir{"records_serve_bench"};
  std::unique_ptr<store::Store> st;
  SignedIn login{account.Url()};
  std::unique_ptr<Service> svc;

  Rig() {
    store::Options o;
    o.Dir = dir.path();
    o.BusyTimeout = std::chrono::seconds(5);
    o.ReceiptRetention = std::chrono::hours(24);
    st = store::Open(o);
    st->Migrate(dbschema::records::kService, dbschema::records::Steps());
    Options n;
    n.Server = &client;
    n.Login = &login;
    n.Sync = true;
    svc = Service::New(*st, std::move(n));
    svc->login().signedIn();
  }
};

std::string DeviceBody(int i) {
  return fmt::format(
      R"({{"id":"dev_{:04}","name":"machine {}","platform":"linux","online":true,"sessions":[]}})",
      i, i);
}

// The bodies of the copy's devices, in key order.
std::vector<std::string> DeviceRows(store::Store& st, const std::string& server) {
  std::vector<std::string> bodies;
  st.Read([&](store::Tx& tx) {
    tx.Query(
        "SELECT body FROM records_record WHERE server = ? AND source = 'devices' AND kind = "
        "'device' ORDER BY key",
        {server}, [&](const store::Row& r) { bodies.push_back(r.Text(0)); });
  });
  return bodies;
}

// The test reader's answer: the device tree of the copy's devices, each body read as its record.
api::ListTreeResult TreeOf(store::Store& st, const std::string& server) {
  api::ListTreeResult out;
  out.Devices.emplace();
  for (const std::string& body : DeviceRows(st, server)) {
    out.Devices->push_back(std::make_shared<api::TreeDevice>());
    out.Devices->back()->Device = std::make_shared<api::Device>(api::FromJSON<api::Device>(body));
  }
  return out;
}

// The devices feed's frame of kDevices devices, applied as the device link hands it over.
void CopyDevices(Rig& rig) {
  api::FeedFrame frame;
  frame.Records.emplace();
  for (int i = 0; i < kDevices; ++i) {
    auto r = std::make_shared<api::FeedRecord>();
    r->Seq = i + 1;
    r->Kind = "device";
    r->Key = fmt::format("dev_{:04}", i);
    r->Body = DeviceBody(i);
    frame.Records->push_back(std::move(r));
  }
  frame.Upto = kDevices;
  rig.svc->linkFeed().LinkFrame(rig.account.Url(), kToken, frame);
}

void BM_CopyRouteFromALiveCopy(benchmark::State& state) {
  Rig rig;
  const std::string server = rig.account.Url();
  CopyRead read;
  read.query = readOf<api::ListTreeRequest, api::ListTreeResult>(
      [&](const port::Login& login, const api::ListTreeRequest&,
          bool) -> std::optional<api::ListTreeResult> { return TreeOf(*rig.st, login.Server); });
  rig.svc->serving().tables().copyReads["devices.ListTree"] = read;

  CopyDevices(rig);
  rig.svc->linkFeed().LinkLive(server, kToken, true, false, "");

  const routes::Op& op = opOf("devices.ListTree");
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
BENCHMARK(BM_CopyRouteFromALiveCopy)->Unit(benchmark::kMicrosecond);

void BM_BareListingOfTheSameRows(benchmark::State& state) {
  Rig rig;
  const std::string server = rig.account.Url();
  CopyDevices(rig);
  for (auto _ : state) {
    base::http::RecordingWriter w;
    std::string out = R"({"devices":[)";
    bool first = true;
    for (const std::string& body : DeviceRows(*rig.st, server)) {
      if (!first) out += ',';
      first = false;
      out += R"({"device":)";
      out += body;
      out += '}';
    }
    out += "]}\n";
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(out);
    benchmark::DoNotOptimize(w.body());
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_BareListingOfTheSameRows)->Unit(benchmark::kMicrosecond);

// The second baseline: the test reader's answer written as the serving path writes it, without
// the serving path: what the decision, the binding and the tables add over the reader itself.
void BM_ReaderAnsweredDirectly(benchmark::State& state) {
  Rig rig;
  CopyDevices(rig);
  for (auto _ : state) {
    base::http::RecordingWriter w;
    api::ListTreeResult tree = TreeOf(*rig.st, rig.account.Url());
    httpapi::Respond(w, tree);
    benchmark::DoNotOptimize(w.body());
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_ReaderAnsweredDirectly)->Unit(benchmark::kMicrosecond);

constexpr char kMessage[] = R"({"body":"the build is green again"})";

void BM_PassedWrite(benchmark::State& state) {
  Rig rig;
  rig.account.Answer(
      "chat", "SendChatMessage",
      server::testing::Reply::Json(R"({"message":{"id":"m_1"}})").Positions("chat=7"));
  const routes::Op& op = opOf("chat.SendChatMessage");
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
