// The command line's wording of results, beside what it costs to have them at all:
//
// - namePeople over a list of 500 and of 5,000 session ops whose requesters are 250 accounts,
//   answered in process (three lookups of at most 100), beside writing the same list as JSON,
//   which visits every member once as the two walks do. The aim: linear in the items, the two
//   ratios alike, and three lookups whatever the length.
// - writeTable of 500 rows of seven cells, beside writing the same cells unaligned with two
//   blanks between them, both in every iteration into a stream over a buffer kept from one
//   iteration to the next, so that their ratio comes from one run on a shared machine; and
//   measuring the cells' widths alone. The aim: within twice the unaligned write ("ratio",
//   "goal_met").
// - The same table written through writeEscaped, as every worded rendering is, beside writing it
//   straight. The aim: within half again the straight write ("ratio", "goal_met").
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/recording_testing.h"
#include "app/ui/cli/command.h"
#include "app/ui/cli/people.h"
#include "app/ui/cli/print.h"
#include "app/ui/cli/table.h"
#include "base/context.h"
#include "bench/adapter_rig.h"
#include "server/api/model/codec.h"
#include "server/api/model/identity.h"
#include "server/api/model/sessions.h"

namespace {

namespace cli = quav::cli;
namespace api = quav::api;

constexpr int kPeople = 250;

std::string Account(int n) { return fmt::format("ac_{:032x}", n); }

std::shared_ptr<api::ListSessionOpsResult> Ops(int n) {
  auto r = std::make_shared<api::ListSessionOpsResult>();
  r->Items.emplace();
  for (int i = 0; i < n; ++i) {
    auto op = std::make_shared<api::SessionOp>();
    op->ID = fmt::format("op_{}", i);
    op->SessionID = "se_1";
    op->Requester = Account(i % kPeople);
    op->Owner = "local";
    op->Text = fmt::format("ask <@{}> about it", Account((i + 1) % kPeople));
    op->CreatedAt = "2026-03-05T09:07:00Z";
    r->Items->push_back(op);
  }
  return r;
}

// The host's answer: every account named.
std::string People() {
  api::ListPeopleResult r;
  r.Items.emplace();
  for (int i = 0; i < kPeople; ++i) {
    auto p = std::make_shared<api::Person>();
    p->ID = Account(i);
    p->Username = fmt::format("person{}", i);
    r.Items->push_back(p);
  }
  return api::ToJSON(r);
}

void BM_NamePeople(benchmark::State& state) {
  auto gw = std::make_shared<quav::client::testing::Recorder>();
  gw->Answer(200, People());
  quav::client::Client c = quav::client::Client::NewInProcess(gw);
  cli::reader rd{quav::base::Context(), &c, {}};
  const int n = static_cast<int>(state.range(0));
  size_t asked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cli::result res;
    res.desc = &api::ListSessionOpsResult::kDescription;
    res.v = Ops(n);
    size_t before = gw->Requests().size();
    state.ResumeTiming();
    cli::namePeople(rd, res);
    asked = gw->Requests().size() - before;
  }
  state.counters["lookups"] = static_cast<double>(asked);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_NamePeople)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_WriteJSONBaseline(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::shared_ptr<api::ListSessionOpsResult> ops = Ops(n);
  for (auto _ : state) benchmark::DoNotOptimize(api::ToJSON(*ops));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WriteJSONBaseline)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

std::vector<std::vector<std::string>> Rows() {
  std::vector<std::vector<std::string>> rows{{"SEQ", "KIND", "STATE", "WHAT", "BY", "SENT", "ID"}};
  for (int i = 0; i < 500; ++i) {
    rows.push_back({std::to_string(i), "input", i % 3 ? "succeeded" : "accepted",
                    fmt::format("fix the {} test 字", i), fmt::format("person{}", i % 40),
                    "2026-03-05 09:07", fmt::format("op_{:032x}", i)});
  }
  return rows;
}

// Where the table and its baseline write: a stream over one buffer that takes the bytes and is
// emptied, not freed, between iterations, as a terminal takes them. A string stream made in each
// iteration would add its growing buffer and a copy out to both figures, and its memory, handed
// back to the system at the end of one iteration and taken again in the next, costs page faults
// by where the heap's top happens to lie: the benchmark run first paid them, the one after it not.
class Sink : public std::streambuf {
 public:
  void Clear() { text_.clear(); }
  const std::string& Text() const { return text_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text_.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) text_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }

 private:
  std::string text_;
};

// The table's time is the iteration's; "unaligned_us" is the unaligned write's mean and
// "ratio" the table's time over it.
void BM_WriteTableBesideUnaligned(benchmark::State& state) {
  auto rows = Rows();
  Sink table_sink, plain_sink;
  std::ostream table(&table_sink), plain(&plain_sink);
  quav::bench::AgainstOneMessage(
      state,
      [&] {
        table_sink.Clear();
        cli::writeTable(table, rows);
        benchmark::DoNotOptimize(table_sink.Text().data());
        benchmark::ClobberMemory();
      },
      [&] {
        plain_sink.Clear();
        std::string text;
        for (const auto& row : rows) {
          for (size_t i = 0; i < row.size(); ++i) {
            text += row[i];
            if (i + 1 < row.size()) text += "  ";
          }
          text += '\n';
        }
        plain.write(text.data(), static_cast<std::streamsize>(text.size()));
        benchmark::DoNotOptimize(plain_sink.Text().data());
        benchmark::ClobberMemory();
      });
  // The helper names its baseline after a streamed reply's: here it is the unaligned write.
  state.counters["unaligned_us"] = state.counters["one_message_ms"].value * 1000;
  state.counters.erase("one_message_ms");
  state.counters["goal_met"] = state.counters["ratio"].value <= 2;
  state.counters["bytes"] = static_cast<double>(table_sink.Text().size());
  state.counters["unaligned_bytes"] = static_cast<double>(plain_sink.Text().size());
}
BENCHMARK(BM_WriteTableBesideUnaligned)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The same table written through writeEscaped, as every worded rendering is, beside writing it
// straight to the stream; its cells hold no control character, as nearly every result's do.
// The aim: the escaping within half again the straight write's time ("ratio", "goal_met").
void BM_EscapedTableBesideStraight(benchmark::State& state) {
  auto rows = Rows();
  Sink escaped_sink, straight_sink;
  std::ostream escaped(&escaped_sink), straight(&straight_sink);
  quav::bench::AgainstOneMessage(
      state,
      [&] {
        escaped_sink.Clear();
        cli::writeEscaped(escaped, [&](std::ostream& out) { cli::writeTable(out, rows); });
        benchmark::DoNotOptimize(escaped_sink.Text().data());
        benchmark::ClobberMemory();
      },
      [&] {
        straight_sink.Clear();
        cli::writeTable(straight, rows);
        benchmark::DoNotOptimize(straight_sink.Text().data());
        benchmark::ClobberMemory();
      });
  state.counters["straight_us"] = state.counters["one_message_ms"].value * 1000;
  state.counters.erase("one_message_ms");
  state.counters["goal_met"] = state.counters["ratio"].value <= 1.5;
  state.counters["same"] = escaped_sink.Text() == straight_sink.Text();
}
BENCHMARK(BM_EscapedTableBesideStraight)->Unit(benchmark::kMicrosecond)->UseManualTime();

// What the table's measure of its cells costs by itself.
void BM_Widths(benchmark::State& state) {
  auto rows = Rows();
  for (auto _ : state) {
    int64_t w = 0;
    for (const auto& row : rows)
      for (const auto& c : row) w += cli::textWidth(c);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_Widths)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
