// The secretary's foundations, each beside its baseline:
//
// - A coordinated write of a small record (a handed entry's row and its answer), each with a
//   new command id, beside a bare receipted store write of the same row and answer: the two
//   receipt checks, the command id's lock and the answer's operation name should keep it within
//   1.2 times the bare write.
// - Decide for one arrival over 10 and 50 rules of 50 values each, none matching, so every rule
//   is read: linear in the rules.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "app/dbschema/secretary/steps.h"
#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/service/receipts.h"
#include "app/module/secretary/service/service.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/temp_dir.h"
#include "server/api/model/codec.h"
#include "server/api/model/secretary.h"
#include "server/pkg/handover/handover.h"

namespace quav::secretary::service {
namespace {

struct Bench {
  base::TempDir tmp{"secretary_bench"};
  std::unique_ptr<store::Store> store;
  std::unique_ptr<Service> svc;
  int64_t n = 0;

  Bench() {
    store::Options o;
    o.Dir = tmp.path() + "/owner";
    o.BusyTimeout = base::kSecond * 5;
    o.ReceiptRetention = base::kHour * 24;
    store = store::Open(o);
    store->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
    svc = std::make_unique<Service>(Options{.Store = store.get()});
  }

  static void Insert(store::Tx& tx, const std::string& ref) {
    tx.Exec(
        "INSERT INTO secretary_handed (ref, kind, title, state, handed_at) VALUES (?, 'inbox', "
        "'Review the change', 1, 1)",
        ref);
  }
  static api::HandToSecretaryResult Result(const std::string& id, const std::string& ref) {
    api::HandToSecretaryResult r;
    r.Handed = std::make_shared<api::Handed>();
    r.Handed->Ref = ref;
    r.Handed->Kind = "inbox";
    r.Handed->Title = "Review the change";
    r.Handed->HandedAt = "2026-12-30T05:00:00.000Z";
    r.Receipt = hostcontract::Receipt(id, std::nullopt, base::RealTime().Now());
    return r;
  }
};

void BM_CoordinatedWrite(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    const std::string id = fmt::format("cmd-{}", ++b.n);
    const std::string ref = fmt::format("in_{}", b.n);
    api::HandToSecretaryRequest req;
    req.WriteMeta = std::make_shared<api::WriteMeta>();
    req.WriteMeta->CommandID = id;
    req.Ref = ref;
    auto out = b.svc->writes().coordinatedWrite<api::HandToSecretaryResult>(
        req.WriteMeta, req, [&](const std::string& cid, const Payload& payload) {
          api::HandToSecretaryResult holder;
          b.svc->writes().writeLocked<api::HandToSecretaryResult>(cid, payload, holder,
                                                                  [&](store::Tx& tx) {
                                                                    Bench::Insert(tx, ref);
                                                                    return Bench::Result(cid, ref);
                                                                  });
          return holder;
        });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CoordinatedWrite)->Unit(benchmark::kMicrosecond);

void BM_BareReceiptedWrite(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    const std::string id = fmt::format("cmd-{}", ++b.n);
    const std::string ref = fmt::format("in_{}", b.n);
    api::HandToSecretaryRequest req;
    req.WriteMeta = std::make_shared<api::WriteMeta>();
    req.WriteMeta->CommandID = id;
    req.Ref = ref;
    store::Result res = b.store->Write(kReceipts, id, api::ToJSON(req), [&](store::Tx& tx) {
      Bench::Insert(tx, ref);
      return api::ToJSON(Bench::Result(id, ref));
    });
    auto out = api::FromJSON<api::HandToSecretaryResult>(res.Body);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareReceiptedWrite)->Unit(benchmark::kMicrosecond);

void BM_Decide(benchmark::State& state) {
  const int rules = static_cast<int>(state.range(0));
  std::vector<handover::Rule> list;
  for (int i = 0; i < rules; ++i) {
    handover::Rule r;
    for (int v = 0; v < 50; ++v) r.From.push_back(fmt::format("Person {} of rule {}", v, i));
    r.Then = "hand";
    list.push_back(std::move(r));
  }
  const handover::Choices choices = {{"card", "keep"}};
  const handover::Arrival a{.Kind = "card",
                            .From = "Someone Else",
                            .Text = "Pull request 42 was merged\npull_request.closed.merged"};
  for (auto _ : state) benchmark::DoNotOptimize(handover::Decide(choices, list, a));
  state.SetComplexityN(rules);
}
BENCHMARK(BM_Decide)->Arg(10)->Arg(50)->Complexity(benchmark::oN);

}  // namespace
}  // namespace quav::secretary::service

BENCHMARK_MAIN();
