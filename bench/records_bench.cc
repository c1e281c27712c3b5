// The record codec on a listing of 1,000 records of about twenty fields (texts, integers, a
// nested record, a map, a list), writing and reading, beside nlohmann json parsing and dumping
// the same document as a tree.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "server/api/model/codec.h"
#include "server/api/model/testdata/bench.h"

namespace {

using quav::api::BenchItem;
using quav::api::BenchList;
using quav::api::BenchOwner;

constexpr int kItems = 1000;

// Built on the first call and kept for the life of the process, so the benchmarks share one
// listing. Its values depend on i alone, so two runs encode the same records.
const BenchList& Listing() {
  static const BenchList list = [] {
    BenchList l;
    // Items holds no list until emplace() makes an empty one, which the push_back below needs.
    l.Items.emplace();
    for (int i = 0; i < kItems; ++i) {
      auto it = std::make_shared<BenchItem>();
      std::string n = std::to_string(i);
      it->ID = "s-" + n + "-7f3a9c1e";
      it->Title = "Fix the flaky upload test " + n;
      it->Summary =
          "The upload loop retried too soon after a refusal; wait for the hint. <" + n + ">";
      it->ProjectID = "p-" + std::to_string(i % 17);
      it->CreatedAt = "2026-03-04T05:06:07.123Z";
      it->UpdatedAt = "2026-03-05T06:07:08.456Z";
      // Set for the same items as Archived below: i = 0, 3 and so on to 999, 334 of them. The
      // others leave the field unset, so the codec meets both cases.
      if (i % 3 == 0) it->ArchivedAt = "2026-03-06T07:08:09.789Z";
      it->Seq = 1'000'000'000'000LL + i;
      // The LL keeps the product in 64 bits: the last item reaches 123,456,789,000, past a 32-bit
      // int.
      it->SizeBytes = 123456789LL * (i + 1);
      it->Messages = i * 3;
      it->Turns = i;
      // Odd items leave Unread unset, while i = 0, 10 or 20 sets it to 0, so a present zero occurs
      // beside an absent field.
      if (i % 2 == 0) it->Unread = i % 5;
      it->Pinned = i % 7 == 0;
      it->Archived = i % 3 == 0;
      it->Model = "model-large";
      if (i % 4 != 0) it->Branch = "quav/session-" + n;
      it->Owner = std::make_shared<BenchOwner>();
      it->Owner->ID = "u-42";
      it->Owner->Name = "Ann Example";
      it->Owner->JoinedMs = 1'700'000'000'000LL;
      it->Owner->Admin = i % 2 == 0;
      it->Labels = std::map<std::string, std::string>{
          {"harness", "claude"}, {"place", "worktree"}, {"team", "core-" + std::to_string(i % 4)}};
      it->Tags = std::vector<std::string>{"upload", "flaky", "t" + n};
      // 1.0 / 3 has no finite binary form, so the scores need many digits; i = 8 gives 1.333 and
      // on. Written 1 / 3 it would be an integer division and add 0.
      it->Score = 0.125 * i + 1.0 / 3;
      it->Version = std::to_string(i * 11);
      l.Items->push_back(std::move(it));
    }
    return l;
  }();
  return list;
}

// Encoded once with ToJSON. The read and parse benchmarks take this text as input, and all four
// use its length for their byte rates.
const std::string& ListingJSON() {
  static const std::string text = quav::api::ToJSON(Listing());
  return text;
}

void BM_RecordsWrite(benchmark::State& state) {
  const BenchList& list = Listing();
  for (auto _ : state) {
    std::string text = quav::api::ToJSON(list);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ListingJSON().size()));
}
BENCHMARK(BM_RecordsWrite)->Unit(benchmark::kMillisecond);

void BM_RecordsRead(benchmark::State& state) {
  const std::string& text = ListingJSON();
  for (auto _ : state) {
    // The list is made and destroyed within the pass, so freeing its records is timed too.
    BenchList list = quav::api::FromJSON<BenchList>(text);
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RecordsRead)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  // Parsed before the loop, so that only dump() is timed.
  const nlohmann::json tree = nlohmann::json::parse(ListingJSON());
  for (auto _ : state) {
    std::string text = tree.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ListingJSON().size()));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = ListingJSON();
  for (auto _ : state) {
    nlohmann::json tree = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
