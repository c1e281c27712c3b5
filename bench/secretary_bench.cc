// The secretary's foundations, each beside its baseline:
//
// - A coordinated write of a small record (a handed entry's row and its answer), each with a
//   new command id, beside a bare receipted store write of the same row and answer: the two
//   receipt checks, the command id's lock and the answer's operation name should keep it within
//   1.2 times the bare write.
// - Decide for one arrival over 10 and 50 rules of 50 values each, none matching, so every rule
//   is read: linear in the rules.
// - The wake of 1,000 long polls of the secretary's change mark at its next move, beside 1,000
//   waiters of a bare Signal woken by one Notify: within 2 times (the move here is a settings
//   change, which also looks at the state once).
// - The status read (Get, signed out, with a conversation) at the 99th percentile, beside a bare
//   read of the rows it stands on: within 3 times.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dbschema/secretary/steps.h"
#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/service/receipts.h"
#include "app/module/secretary/service/service.h"
#include "app/port/testing/session.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "server/api/model/codec.h"
#include "server/api/model/secretary.h"
#include "server/api/model/session.h"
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
          return b.svc->writes().Written<api::HandToSecretaryResult>(
              cid, payload, [&](store::Tx& tx) {
                Bench::Insert(tx, ref);
                return Bench::Result(cid, ref);
              });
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

constexpr int kWaiters = 1000;

// Runs `rounds` of kWaiters parked waiters woken together; `wait` parks one, `wake` wakes all.
template <class Wait, class Wake>
void Wakes(benchmark::State& state, Wait wait, Wake wake) {
  for (auto _ : state) {
    state.PauseTiming();
    std::latch parked(kWaiters);
    std::latch woken(kWaiters);
    std::vector<std::jthread> threads;
    threads.reserve(kWaiters);
    for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&] {
        parked.count_down();
        wait();
        woken.count_down();
      });
    }
    parked.wait();
    // Each is inside its wait a moment after it says it is parked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
    wake();
    woken.wait();
    state.PauseTiming();
    threads.clear();
    state.ResumeTiming();
  }
}

void BM_WaitWake1000(benchmark::State& state) {
  Bench b;
  std::atomic<int64_t> after{0};
  Wakes(
      state,
      [&] {
        api::WaitSecretaryRequest req;
        req.After = after.load();
        req.WaitMs = 30000;
        benchmark::DoNotOptimize(b.svc->Wait(base::Context(), req));
      },
      [&] {
        b.svc->SettingsChanged();
        after = static_cast<int64_t>(b.svc->ChangeMark());
      });
}
BENCHMARK(BM_WaitWake1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_BareSignalWake1000(benchmark::State& state) {
  std::shared_ptr<base::Signal> sig = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> next = sig;
  Wakes(
      state, [&] { next->Wait(); },
      [&] {
        sig->Notify();
        sig = std::make_shared<base::Signal>();
        next = sig;
      });
}
BENCHMARK(BM_BareSignalWake1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The secretary's sessions: one conversation, listed as the session service lists it.
class OneConversation : public port::testing::FakePurposeSessions {
 public:
  OneConversation() {
    s_ = std::make_shared<api::SessionSummary>();
    s_->Session = std::make_shared<api::Session>();
    s_->Session->ID = "se_1";
    s_->Session->Harness = "echo";
  }
  std::vector<std::shared_ptr<api::SessionSummary>> ListOwn(int) override { return {s_}; }
  std::shared_ptr<api::SessionSummary> CreateOwn(const std::string&, const std::string&,
                                                 const std::string&, const std::string&) override {
    return s_;
  }

 private:
  std::shared_ptr<api::SessionSummary> s_;
};

// The 99th percentile of the call's time, in microseconds, as the counter p99_us.
template <class Fn>
void P99(benchmark::State& state, Fn fn) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_StatusRead(benchmark::State& state) {
  Bench b;
  OneConversation sessions;
  b.svc = std::make_unique<Service>(Options{.Sessions = &sessions,
                                            .Store = b.store.get(),
                                            .Enabled = true,
                                            .Harness = "echo",
                                            .Allow = "read"});
  P99(state, [&] { benchmark::DoNotOptimize(b.svc->Get()); });
}
BENCHMARK(BM_StatusRead)->Unit(benchmark::kMicrosecond);

void BM_BareStatusRows(benchmark::State& state) {
  Bench b;
  OneConversation sessions;
  P99(state, [&] {
    int64_t n = 0;
    b.store->Read([&](store::Tx& tx) {
      tx.Query("SELECT value FROM secretary_state WHERE key = 'run-choices'", {},
               [&](const store::Row&) {
                 ++n;
                 return false;
               });
      tx.Query("SELECT 1 FROM secretary_handed WHERE state = 1 LIMIT 1", {},
               [&](const store::Row&) {
                 ++n;
                 return false;
               });
    });
    benchmark::DoNotOptimize(sessions.ListOwn(1));
    benchmark::DoNotOptimize(n);
  });
}
BENCHMARK(BM_BareStatusRows)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quav::secretary::service

BENCHMARK_MAIN();
