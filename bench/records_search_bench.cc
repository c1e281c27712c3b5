// The search of the records copy beside the bare work it stands on, over a copy of 200,000 chat
// messages:
// - a search by a word of 1,000 messages, beside the bare FTS5 MATCH ranked by bm25 that reads
//   the same rows (the search also tests each candidate's body and cuts its snippet);
// - a search by a two-character word found nowhere, which scans the newest rows up to twenty
//   times the most hits, at three settings of the most: its time grows with the rows it scans,
//   not with the copy.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/service/service.h"
#include "base/temp_dir.h"
#include "bench/records_rig.h"
#include "server/api/model/chat.h"
#include "server/api/model/feed.h"

namespace {

using quav::records::service::Service;
using quav::store::Tx;
namespace api = quav::api;
namespace base = quav::base;

constexpr char kServer[] = "https://account.test";
using quav::records::service::bench::kToken;
constexpr int kMessages = 200'000;
constexpr int kFrame = 500;
constexpr int kChats = 200;

// Each message names its chat's word ("tag17z"), so that a word is in 1,000 messages.
api::FeedFrame Frame(int64_t from) {
  api::FeedFrame f;
  f.Records.emplace();
  for (int i = 0; i < kFrame; ++i) {
    const int64_t seq = from + i;
    const int64_t chat = seq % kChats;
    auto r = std::make_shared<api::FeedRecord>();
    r->Seq = seq;
    r->Kind = "message";
    r->Key = fmt::format("c{}/m{}", chat, seq);
    r->Body = fmt::format(
        R"({{"id":"m{}","seq":{},"author":"acc_{}","at":"2026-01-02T03:04:05.678Z","body":)"
        R"("message {} about tag{}z: the upload retried too soon"}})",
        seq, seq, seq % 7, seq, chat);
    f.Records->push_back(std::move(r));
  }
  f.Upto = from + kFrame;
  return f;
}

// The copy, made once for every benchmark.
struct Copy {
  base::TempDir dir{"records_search_bench"};
  std::unique_ptr<quav::store::Store> st;
  quav::records::service::bench::SignedIn login{kServer};

  Copy() {
    st = quav::records::service::bench::OpenStore(dir.path());
    std::unique_ptr<Service> svc = Over(50);
    for (int64_t from = 1; from <= kMessages; from += kFrame) {
      svc->copy().applyFrame(kServer, kToken, "chat", Frame(from));
    }
  }
  std::unique_ptr<Service> Over(int most) {
    quav::records::service::Options n;
    n.Login = &login;
    n.Sync = true;
    n.SearchMax = most;
    auto svc = std::make_unique<Service>(*st, std::move(n));
    svc->login().signedIn();
    return svc;
  }
};

Copy& TheCopy() {
  static Copy* c = new Copy();
  return *c;
}

void BM_SearchByAWord(benchmark::State& state) {
  std::unique_ptr<Service> svc = TheCopy().Over(50);
  api::SearchRequest req;
  req.Query = "tag17z";
  size_t hits = 0;
  for (auto _ : state) hits = svc->memories().Search(req).GetItems().size();
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_BareMatchByBm25(benchmark::State& state) {
  Copy& c = TheCopy();
  size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    c.st->Read([&](Tx& tx) {
      tx.Query(
          "SELECT r.kind, r.key, r.body FROM records_search s JOIN records_record r ON r.rowid = "
          "s.rowid WHERE records_search MATCH ? AND r.server = ? AND r.source = 'chat' AND "
          "r.kind = 'message' ORDER BY bm25(records_search), r.sort DESC LIMIT 50",
          {"\"tag17z\"", kServer}, [&](const quav::store::Row& r) {
            benchmark::DoNotOptimize(r.View(2));
            ++rows;
          });
    });
  }
  state.counters["hits"] = static_cast<double>(rows);
}

// The scan looks at twenty times the most rows, whatever the copy holds.
void BM_ScanOfATwoCharacterWord(benchmark::State& state) {
  std::unique_ptr<Service> svc = TheCopy().Over(static_cast<int>(state.range(0)));
  api::SearchRequest req;
  req.Query = "qx";
  bool partial = false;
  for (auto _ : state) partial = svc->memories().Search(req).Partial.value_or(false);
  state.counters["partial"] = partial ? 1 : 0;
  state.SetItemsProcessed(state.iterations() * state.range(0) * 20);
}

BENCHMARK(BM_SearchByAWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMatchByBm25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOfATwoCharacterWord)->Arg(10)->Arg(50)->Arg(250)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
