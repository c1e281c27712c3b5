// Observations into the store: how many a run's reader applies per second, how long one takes
// from its emit to its commit, and what a 100 KB reply streamed in 5,000 updates costs (time and
// bytes written) beside the same reply in one message, with updates that come faster than the
// commits (emitted as the adapters emit them, or each one folded by the reader), and the same
// reply in larger updates that each wait for the commit before.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "base/context.h"
#include "bench/adapter_rig.h"
#include "bench/session_rig.h"
#include "bench/stored_reply_rig.h"

namespace quav::session::service {
namespace {

using Clock = std::chrono::steady_clock;

using bench::Within;
using bench_rig::BytesWritten;
using bench_rig::Rig;
using bench_rig::Written;

harness::Observation Obs(int64_t seq, harness::ObservationKind kind, std::string turn = "") {
  harness::Observation o;
  o.Seq = seq;
  o.Kind = kind;
  o.TurnID = std::move(turn);
  return o;
}

// 10,000 observations already queued (turns of one message each: open, message, end), read and
// applied by the run's reader.
void BM_ObservationsApplied(benchmark::State& state) {
  Rig rig;
  int64_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [id, lr] = rig.NewRun();
    int64_t seq = 0;
    for (int t = 0; seq < 10000; ++t) {
      const std::string turn = "h" + std::to_string(t);
      Rig::Queue(lr).Send(Obs(++seq, harness::KindTurnOpened, turn));
      harness::Observation m = Obs(++seq, harness::KindMessage, turn);
      m.MessageID = "m" + std::to_string(t);
      m.Text = "an answer of a few words";
      m.Final = true;
      Rig::Queue(lr).Send(std::move(m));
      Rig::Queue(lr).Send(Obs(++seq, harness::KindTurnEnded, turn));
    }
    Rig::Queue(lr).Close();
    state.ResumeTiming();
    ServicePeer::Adopt(*rig.svc, id, lr);
    lr->applied->Wait(Within(120 * base::kSecond));
    applied += seq;
  }
  state.counters["observations_per_s"] =
      benchmark::Counter(static_cast<double>(applied), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ObservationsApplied)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One observation emitted to an idle reader, until its batch committed (the session's change
// signal fires after the commit).
void BM_EmitToCommit(benchmark::State& state) {
  Rig rig;
  auto [id, lr] = rig.NewRun();
  ServicePeer::Adopt(*rig.svc, id, lr);
  int64_t seq = 0;
  for (auto _ : state) {
    std::shared_ptr<base::Signal> changed = rig.svc->changes(rig.session);
    harness::Observation m = Obs(++seq, harness::KindMessage);
    m.MessageID = "m" + std::to_string(seq);
    m.Text = "a line";
    const auto t0 = Clock::now();
    Rig::Queue(lr).Send(std::move(m));
    changed->Wait(Within(10 * base::kSecond));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_EmitToCommit)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(300);

// How a streamed reply's updates come: as fast as they come, or each once the one before is
// committed (a stream slower than the commits), emitted as the adapters emit them (EmitAdded: a
// piece folds into the update still waiting when the reader lags); or as fast as they come,
// each a whole observation sent straight into the stream the reader reads, so that the reader
// folds every one of them itself.
enum class Pace { kFast, kPaced, kUnfolded };

// The piece of a paced reply. The reader commits a lone piece of text going on only at the end
// of its gather, which waits for more of the text (16 ms from its read; 50 ms from the commit
// before once the text is held ahead of the store), so each paced piece costs a gather: 5,000
// pieces of 20 bytes took about 4 minutes a reply, 1,000 bytes a piece about 5 s for 100 KB.
constexpr int kPacedPiece = 1000;

// A reply of `bytes`: in `updates` updates (each after the first carries only the text it adds,
// the last one final), or in one message, run on a new run of the rig's session until the whole
// text is stored. Adds the bytes written meanwhile and the commits to `w`.
void Reply(Rig& rig, int bytes, int updates, Pace pace, Written& w) {
  const std::string chunk(static_cast<size_t>(bytes / updates), 'x');
  const std::string turn, message = "reply", model;
  const bool paced = pace == Pace::kPaced, unfolded = pace == Pace::kUnfolded;
  ServicePeer::OnBatch(*rig.svc, [&w](const std::vector<harness::Observation>&) { ++w.batches; });
  auto [id, lr] = unfolded ? rig.NewRun() : rig.NewRun(std::make_shared<bench_rig::EmittingRun>());
  const int64_t before = BytesWritten();
  ServicePeer::Adopt(*rig.svc, id, lr);
  for (int i = 1; i <= updates; ++i) {
    std::shared_ptr<base::Signal> committed;
    if (paced) committed = rig.svc->changes(rig.session);
    if (!unfolded && i > 1 && i < updates) {
      Rig::Emitter(lr).EmitAdded(turn, message, chunk, model, [&](harness::Observation& o) {
        o.Kind = harness::KindMessage;
        o.MessageID = message;
        o.Text = chunk;
        o.Append = true;
      });
    } else {
      harness::Observation m = Obs(i, harness::KindMessage);
      m.MessageID = message;
      m.Text = chunk;
      m.Append = i > 1;
      m.Final = i == updates;
      if (unfolded) {
        Rig::Queue(lr).Send(std::move(m));
      } else {
        Rig::Emitter(lr).Emit(std::move(m));
      }
    }
    if (paced) committed->Wait(Within(10 * base::kSecond));
  }
  if (unfolded) {
    Rig::Queue(lr).Close();
  } else {
    Rig::Emitter(lr).Finish();
  }
  lr->applied->Wait(Within(300 * base::kSecond));
  w.bytes += BytesWritten() - before;
}

// A reply of `bytes` in `updates` updates at `pace`, with the same reply's run in one message in
// the same iteration ("ratio"), and what each wrote.
void StreamedBesideOne(benchmark::State& state, int bytes, int updates, Pace pace) {
  Rig rig;
  Written streamed, one;
  bench::AgainstOneMessage(
      state, [&] { Reply(rig, bytes, updates, pace, streamed); },
      [&] { Reply(rig, bytes, 1, Pace::kFast, one); });
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes_written"] = static_cast<double>(streamed.bytes.load()) / n;
  state.counters["commits"] = static_cast<double>(streamed.batches.load()) / n;
  state.counters["one_message_bytes_written"] = static_cast<double>(one.bytes.load()) / n;
}

// Arg: the Pace (0: as fast as they come; 2: each folded by the reader).
void BM_Reply100KBIn5000Updates(benchmark::State& state) {
  StreamedBesideOne(state, 100000, 5000, static_cast<Pace>(state.range(0)));
}
// Each update once the one before is committed, in pieces of kPacedPiece.
void BM_Reply100KBPaced(benchmark::State& state) {
  StreamedBesideOne(state, 100000, 100000 / kPacedPiece, Pace::kPaced);
}
void BM_Reply100KBInOneMessage(benchmark::State& state) {
  Rig rig;
  Written one;
  for (auto _ : state) Reply(rig, 100000, 1, Pace::kFast, one);
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes_written"] = static_cast<double>(one.bytes.load()) / n;
  state.counters["commits"] = static_cast<double>(one.batches.load()) / n;
}
BENCHMARK(BM_Reply100KBIn5000Updates)
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_Reply100KBPaced)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_Reply100KBInOneMessage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Replies of 25, 100 and 400 KB (arg 0, in KB) in updates of 20 bytes, beside each in one message
// ("ratio"), with updates as fast as they come, (arg 1) each after the commit before, in pieces of
// kPacedPiece, or (arg 2) as fast as they come and each folded by the reader (Pace): the time and
// the bytes written grow with the reply's length alone when "written_per_byte" and "ratio" stay
// the same along the sweep.
void BM_ReplySweep(benchmark::State& state) {
  const int bytes = static_cast<int>(state.range(0)) * 1000;
  const auto pace = static_cast<Pace>(state.range(1));
  const int updates = bytes / (pace == Pace::kPaced ? kPacedPiece : 20);
  Rig rig;
  Written streamed, one;
  bench::AgainstOneMessage(
      state, [&] { Reply(rig, bytes, updates, pace, streamed); },
      [&] { Reply(rig, bytes, 1, Pace::kFast, one); });
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes_written"] = static_cast<double>(streamed.bytes.load()) / n;
  state.counters["written_per_byte"] = static_cast<double>(streamed.bytes.load()) / n / bytes;
  state.counters["commits"] = static_cast<double>(streamed.batches.load()) / n;
  state.counters["one_message_bytes_written"] = static_cast<double>(one.bytes.load()) / n;
}
BENCHMARK(BM_ReplySweep)
    ->ArgsProduct({{25, 100, 400}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
}  // namespace quav::session::service

BENCHMARK_MAIN();
