// The device data upload: one pass over 1,000 sessions that changed in nothing since the server
// acknowledged them, beside what the pass cannot do without, the JSON encoding and the SHA-256 of
// the same 1,000 session records, in the same run. The pass lists the sessions, fingerprints each
// record and reads each session's streams past its marks; it sends nothing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/service.h"
#include "app/port/server_testing.h"
#include "app/port/testing/signed_in.h"
#include "base/sha256.h"
#include "base/temp_dir.h"
#include "bench/session_rig.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"

namespace quav::session::service {
namespace {

constexpr int kSessions = 1000;

// Takes every batch, keeps the session records it carried and acknowledges nothing beyond them.
class Server : public port::testing::NotServedServer {
 public:
  std::mutex mu;  // guards records and calls
  std::vector<std::string> records;
  int calls = 0;
  port::Uploaded UploadDeviceData(const base::Context&, std::string_view, std::string_view,
                                  std::string_view, const port::DeviceBatch& b) override {
    std::lock_guard lock(mu);
    ++calls;
    records.insert(records.end(), b.Sessions.begin(), b.Sessions.end());
    return {};
  }
};

struct Fixture {
  base::TempDir dir{"upload_bench"};
  std::unique_ptr<store::Store> store;
  std::unique_ptr<launcher::pipes::Launcher> launcher;
  Server server;
  port::testing::FakeSignedIn login;
  std::unique_ptr<Service> svc;
  std::vector<api::Session> records;  // the records the first pass sent

  Fixture() {
    store = bench::OpenSessionStore(dir.path());
    // Each session with a run of the past, two messages and an ended turn, all acknowledged
    // below.
    store->Commit([&](store::Tx& tx) {
      for (int i = 0; i < kSessions; ++i) {
        const std::string s = fmt::format("se_{:032x}", i), rt = fmt::format("rt_{:032x}", i);
        tx.Exec(
            "INSERT INTO session_session (id, project_id, title, harness, state, version, "
            "created_at, updated_at, workdir, hist_seq) VALUES (?, '', ?, 'echo', 1, 1, ?, ?, "
            "'/tmp', 3)",
            s, fmt::format("session {}", i), int64_t{1767225600000} + i,
            int64_t{1767225600000} + i);
        tx.Exec(
            "INSERT INTO session_runtime (id, session_id, generation, state, started_at, "
            "observed_at, exited_at) VALUES (?, ?, 1, 3, 0, 0, 0)",
            rt, s);
        tx.Exec(
            "INSERT INTO session_turn (id, session_id, runtime_id, ext_id, state, opened_at, "
            "ended_at, seq) VALUES (?, ?, ?, 'x', 2, 0, 0, 1)",
            fmt::format("tu_{:032x}", i), s, rt);
        for (int m = 0; m < 2; ++m) {
          tx.Exec(
              "INSERT INTO session_message (id, session_id, runtime_id, ext_id, turn_id, author, "
              "text, revision, final, created_at, updated_at, seq) VALUES (?, ?, ?, ?, ?, ?, ?, 1, "
              "1, 0, 0, "
              "?)",
              fmt::format("ms_{:031x}{}", i, m), s, rt, fmt::format("e{}", m),
              fmt::format("tu_{:032x}", i), m + 1, m == 0 ? "hello" : "echo: hello", m + 2);
        }
      }
    });
    launcher = std::make_unique<launcher::pipes::Launcher>(launcher::pipes::Options{});
    Options so;
    so.Launcher = launcher.get();
    so.Server = &server;
    so.Login = &login;
    so.Upload = false;  // the passes are the benchmark's own
    so.UploadMessages = true;
    svc = Service::New(store.get(), std::move(so));
    Pass();
    // The streams' marks, as the server would have acknowledged them.
    store->Commit([&](store::Tx& tx) {
      tx.Exec(
          "INSERT INTO session_upload (kind, id, hash) SELECT 'msgseq', id, '3' FROM "
          "session_session WHERE true ON CONFLICT (kind, id) DO UPDATE SET hash = excluded.hash");
      tx.Exec(
          "INSERT INTO session_upload (kind, id, hash) SELECT 'turnseq', id, '1' FROM "
          "session_session WHERE true ON CONFLICT (kind, id) DO UPDATE SET hash = excluded.hash");
    });
    std::lock_guard lock(server.mu);
    for (const std::string& r : server.records) records.push_back(api::FromJSON<api::Session>(r));
  }
  void Pass() { svc->reports().passOnce(base::Context(), login.login); }
};

Fixture& Shared() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_UnchangedPass(benchmark::State& state) {
  Fixture& f = Shared();
  if (f.records.size() != kSessions) {
    state.SkipWithError("the first pass did not send every record");
    return;
  }
  int calls = 0;
  {
    std::lock_guard lock(f.server.mu);
    calls = f.server.calls;
  }
  for (auto _ : state) f.Pass();
  std::lock_guard lock(f.server.mu);
  if (f.server.calls != calls) state.SkipWithError("an unchanged pass sent something");
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_UnchangedPass)->Unit(benchmark::kMillisecond);

// The floor: each record encoded and hashed, nothing read.
void BM_EncodeAndHash(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    for (const api::Session& s : f.records) {
      std::string json = api::ToJSON(s);
      benchmark::DoNotOptimize(base::Sha256Hex(json));
    }
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_EncodeAndHash)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quav::session::service

BENCHMARK_MAIN();
