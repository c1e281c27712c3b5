// The viewer copy of a followed session, each beside its baseline in the same run:
// - keepFrame of a 200-message snapshot frame beside bare upserts of the same 200 rows in one
//   transaction. Goal: within 2 times.
// - a kept page (200 messages above the floor, read through the read decision) beside the bare
//   SELECT of its rows. Goal: within 1.5 times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/dbschema/records/steps.h"
#include "app/internal/store/store.h"
#include "app/module/records/service/service.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "bench/records_rig.h"
#include "server/api/model/codec.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {
namespace {

// Also the page limit in BM_KeptPage, which counts an answer of any other size as a failure.
constexpr int kFrame = 200;
// Names the same device and session that SnapshotFrame puts in its frames, joined by a slash; the
// two must change together.
constexpr char kKey[] = "dev_b/se_1";

// The records rig, following the other device's session and holding its copy.
struct Rig : bench::AccountRig {
  Rig() : AccountRig("viewer_copy_bench") {
    svc->copies().follow("dev_b", "se_1");
    svc->copies().held(kKey);
  }
};

// The IDs are m1 to m200 in every round while Seq moves on, so a later frame rewrites the same
// rows with new values instead of growing the table.
api::SessionMessagesFrame SnapshotFrame(int round) {
  api::SessionMessagesFrame f;
  f.Device = "dev_b";
  f.Session = "se_1";
  f.From = 0;
  f.MessagesTo = kFrame;
  f.Messages.emplace();
  for (int i = 1; i <= kFrame; ++i) {
    auto m = std::make_shared<api::Message>();
    m->ID = "m" + std::to_string(i);
    // Round 0 gives 1 to 200, round 1 gives 201 to 400, so no two rounds share a Seq.
    m->Seq = static_cast<int64_t>(round) * kFrame + i;
    m->Text = "a message of an ordinary length, about as long as a line of a conversation";
    f.Messages->push_back(std::move(m));
  }
  return f;
}

// The frame is built inside the timed loop, as it is in BM_BareUpserts, so both carry that cost
// and their ratio stays comparable.
void BM_KeepFrame(benchmark::State& state) {
  Rig rig;
  int round = 0;
  for (auto _ : state) {
    rig.svc->viewerCopies().keepFrame(rig.account.Url(), kKey, SnapshotFrame(++round));
  }
  state.SetItemsProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_KeepFrame)->Unit(benchmark::kMillisecond);

void BM_BareUpserts(benchmark::State& state) {
  Rig rig;
  int round = 0;
  const std::string server = rig.account.Url();
  for (auto _ : state) {
    const api::SessionMessagesFrame f = SnapshotFrame(++round);
    // All 200 rows go into one transaction; a commit for each row would make the baseline slower
    // and the goal meaningless.
    rig.st->CommitDerived([&](store::Tx& tx) {
      for (const auto& m : *f.Messages) {
        // From the second round on, each key (se_1/m1 and so on) already exists, so the statement
        // takes its update path.
        tx.Exec(
            "INSERT INTO records_record (server, source, kind, key, parent, sort, body, seq, "
            "touched_at) VALUES (?, 'viewer', 'message', ?, 'se_1', ?, ?, ?, 0) ON CONFLICT "
            "(server, source, kind, key) DO UPDATE SET parent = excluded.parent, sort = "
            "excluded.sort, body = excluded.body, seq = excluded.seq, touched_at = "
            "excluded.touched_at",
            server, "se_1/" + m->ID, m->Seq, store::Binary{api::ToJSON(*m)}, m->Seq);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_BareUpserts)->Unit(benchmark::kMillisecond);

// The copy is filled once, before timing, with round 0; the loop then only reads.
void BM_KeptPage(benchmark::State& state) {
  Rig rig;
  rig.svc->viewerCopies().keepFrame(rig.account.Url(), kKey, SnapshotFrame(0));
  api::ListSessionCopyMessagesRequest r;
  r.Session = "se_1";
  r.Limit = kFrame;
  for (auto _ : state) {
    auto got = readHere(rig.svc->serving(), ops::sessions::ListSessionCopyMessages, r);
    // Guards the measurement: a null answer or a short page would be quick and would look like a
    // good result.
    if (got == nullptr || got->GetItems().size() != kFrame) state.SkipWithError("not answered");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_KeptPage)->Unit(benchmark::kMicrosecond);

void BM_BareSelect(benchmark::State& state) {
  Rig rig;
  rig.svc->viewerCopies().keepFrame(rig.account.Url(), kKey, SnapshotFrame(0));
  const std::string server = rig.account.Url();
  for (auto _ : state) {
    std::vector<std::shared_ptr<api::Message>> items;
    rig.st->Read([&](store::Tx& tx) {
      // The limit is 201 although the frame held 200 messages, so it does not cut the result
      // short.
      tx.Query(
          "SELECT body FROM records_record WHERE server = ? AND source = 'viewer' AND kind = "
          "'message' AND parent = 'se_1' AND sort > 0 ORDER BY sort LIMIT ?",
          {server, kFrame + 1}, [&](const store::Row& row) {
            // Decoding each body is part of the baseline, which therefore ends with message
            // objects and not just raw bytes.
            items.push_back(
                std::make_shared<api::Message>(api::FromJSON<api::Message>(row.Bytes(0))));
          });
    });
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_BareSelect)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quav::records::service
BENCHMARK_MAIN();
