// The inbox from the copy, each beside its baseline in the same run:
// - 32 callers asking the inbox summary at once while the copy cannot answer it (no live feed):
//   the held answer shares one server call among them (checked each round), and each caller's
//   wait, at the 99th percentile, beside one caller's summary read alone, which makes the same
//   one call. Goal: p99 within 1.5 times the lone read's.
// - a page of the inbox listing (30 items, with its unread count) from a copy of 1,000 to 100,000
//   items, beside the bare keyset SELECT of the same 30 rows: the page costs the same whatever
//   the size of the copy, its unread count kept by the copy's writes rather than counted over
//   the inbox's rows (shown alone beside it). Goal: the page of 100,000 items within 2 times the
//   page of 1,000.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/records/service/service.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "bench/records_rig.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/feed.h"

namespace quav::records::service {

namespace {

using bench::kToken;
constexpr int kCallers = 32;
constexpr int kPage = 30;

// A service over a store of its own for the scripted server; no feed runs.
struct Rig : bench::AccountRig {
  Rig() : AccountRig("inbox_bench") {
    account.Answer("chat", "GetInboxSummary",
                   server::testing::Reply::Json(R"({"unread":7,"as_of":"2026-12-30T00:00:00Z"})"));
  }
  size_t SummaryCalls() const { return account.RequestsOf("chat.GetInboxSummary").size(); }
};

double Micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One caller, the held answer dropped first, so that each read makes its server call.
void BM_OneSummaryRead(benchmark::State& state) {
  Rig rig;
  std::vector<double> waits;
  for (auto _ : state) {
    rig.svc->held().unread().drop();
    const auto began = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rig.svc->inbox().GetInboxSummary({}));
    waits.push_back(Micros(std::chrono::steady_clock::now() - began));
  }
  if (rig.SummaryCalls() != static_cast<size_t>(state.iterations())) {
    state.SkipWithError("a read did not make its one call");
    return;
  }
  state.counters["p50_us"] = Percentile(waits, 0.50);
  state.counters["p99_us"] = Percentile(waits, 0.99);
}
BENCHMARK(BM_OneSummaryRead)->Iterations(400)->Unit(benchmark::kMicrosecond);

// One caller served the held answer: what a caller costs beside the server's call.
void BM_HeldSummaryRead(benchmark::State& state) {
  Rig rig;
  rig.svc->inbox().GetInboxSummary({});
  for (auto _ : state) benchmark::DoNotOptimize(rig.svc->inbox().GetInboxSummary({}));
  if (rig.SummaryCalls() != 1) state.SkipWithError("the held answer was not served");
}
BENCHMARK(BM_HeldSummaryRead)->Unit(benchmark::kMicrosecond);

// 32 callers each round, started together on a barrier after the held answer was dropped.
void BM_ConcurrentSummaries(benchmark::State& state) {
  Rig rig;
  std::vector<std::vector<double>> waits(kCallers);
  std::atomic<bool> stop{false};
  std::barrier start(kCallers + 1), done(kCallers + 1);
  std::vector<std::jthread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (;;) {
        start.arrive_and_wait();
        if (stop) return;
        const auto began = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(rig.svc->inbox().GetInboxSummary({}));
        waits[c].push_back(Micros(std::chrono::steady_clock::now() - began));
        done.arrive_and_wait();
      }
    });
  }
  size_t rounds = 0;
  for (auto _ : state) {
    rig.svc->held().unread().drop();
    start.arrive_and_wait();
    done.arrive_and_wait();
    ++rounds;
  }
  stop = true;
  start.arrive_and_wait();
  callers.clear();

  const double calls = static_cast<double>(rig.SummaryCalls()) / static_cast<double>(rounds);
  std::vector<double> all;
  for (const auto& w : waits) all.insert(all.end(), w.begin(), w.end());
  state.counters["calls_per_round"] = calls;
  state.counters["p50_us"] = Percentile(all, 0.50);
  state.counters["p99_us"] = Percentile(all, 0.99);
  // A caller that comes after the round's read ended may read once more; more than that in any
  // round is not sharing.
  if (calls > 1.1) state.SkipWithError("the callers did not share the server's call");
}
BENCHMARK(BM_ConcurrentSummaries)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A copy of n inbox items, a third of them unread.
void CopyInbox(Rig& rig, int n) {
  const int64_t base_ms = 1'790'000'000'000;
  constexpr int kFrame = 5000;
  for (int from = 0; from < n; from += kFrame) {
    api::FeedFrame frame;
    frame.Records.emplace();
    for (int i = from; i < std::min(n, from + kFrame); ++i) {
      api::InboxItem item;
      item.ID = fmt::format("in_{:06}", i);
      item.Title = fmt::format("a message in chat {}", i % 97);
      item.Reasons = std::vector<api::InboxReason>{api::InboxReason::MESSAGE};
      item.State = i % 3 == 0 ? api::InboxState::UNREAD : api::InboxState::READ;
      item.LastActor = "acc_cara";
      item.UpdatedAt = hostcontract::Timestamp(base::FromUnixMilli(base_ms + i * 1000LL));
      item.StateAt = item.UpdatedAt;
      item.Chat = fmt::format("ch_{}", i % 97);
      auto r = std::make_shared<api::FeedRecord>();
      r->Seq = i + 1;
      r->Kind = "inbox";
      r->Key = item.ID;
      r->Body = api::ToJSON(item);
      frame.Records->push_back(std::move(r));
    }
    frame.Upto = std::min(n, from + kFrame);
    rig.svc->copy().applyFrame(rig.account.Url(), kToken, "chat", frame);
  }
}

// The first page from the top: a copy cursor is answered by the copy, live or not.
constexpr char kTop[] = "copy:9223372036854775807:";

void BM_InboxListPage(benchmark::State& state) {
  Rig rig;
  CopyInbox(rig, static_cast<int>(state.range(0)));
  api::ListInboxRequest req;
  req.Cursor = kTop;
  for (auto _ : state) {
    api::ListInboxResult page = rig.svc->inbox().ListInbox(req);
    if (page.GetItems().size() != static_cast<size_t>(kPage)) {
      state.SkipWithError("the copy did not answer a whole page");
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  if (!rig.account.Requests().empty()) state.SkipWithError("the server was asked");
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_InboxListPage)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_BarePageSelect(benchmark::State& state) {
  Rig rig;
  CopyInbox(rig, static_cast<int>(state.range(0)));
  const std::string server = rig.account.Url();
  for (auto _ : state) {
    std::vector<std::string> bodies;
    rig.st->Read([&](store::Tx& tx) {
      tx.Query(
          "SELECT body FROM records_record WHERE server = ? AND source = 'chat' AND kind = "
          "'inbox' AND parent = '' AND (state = 1 OR state = 2) ORDER BY sort DESC, key DESC "
          "LIMIT 31",
          {server}, [&](const store::Row& r) { bodies.emplace_back(r.View(0)); });
    });
    benchmark::DoNotOptimize(bodies);
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_BarePageSelect)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The unread count alone, as the page and the summary take it.
void BM_BareUnreadCount(benchmark::State& state) {
  Rig rig;
  CopyInbox(rig, static_cast<int>(state.range(0)));
  const std::string server = rig.account.Url();
  for (auto _ : state) {
    int64_t n = 0;
    rig.st->Read([&](store::Tx& tx) {
      tx.Query(
          "SELECT COALESCE((SELECT unread FROM records_inbox_unread WHERE server = ?1), 0) + "
          "(SELECT COUNT(*) FROM records_record WHERE server = ?1 AND source = 'chat' AND kind = "
          "'inbox' AND parent = '' AND state = 5 AND due > 0 AND due <= ?2)",
          {server, int64_t{1'800'000'000'000}}, [&](const store::Row& r) { n = r.Int64(0); });
    });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareUnreadCount)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quav::records::service

BENCHMARK_MAIN();
