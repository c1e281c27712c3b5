// The echo harness: the time from Submit of a plain message to its turn's end arriving on the
// observation stream, over the in-memory loop-back channel and over /bin/cat on pipes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/harness/echo/echo_testutil.h"
#include "app/module/session/harness/echo/pipe_channel_testutil.h"

namespace {

using namespace quav::session::harness;

// Takes observations until the turn ends; false when the stream ended first.
bool UntilTurnEnded(const Receiver<Observation>& out) {
  while (std::optional<Observation> o = out.Recv()) {
    if (o->Kind == KindTurnEnded) return true;
  }
  return false;
}

void Turns(benchmark::State& state, std::shared_ptr<LineChannel> channel) {
  RunSpec spec;
  spec.RuntimeID = "rt_bench";
  spec.Channel = channel;
  std::shared_ptr<Run> run = echo::Adapter().Open({}, spec);
  Receiver<Observation> out = run->Observations();
  for (int i = 0; i < 4; ++i) out.Recv();  // the start sequence
  Input in;
  in.Text = "hello";
  for (auto _ : state) {
    run->Submit({}, in);
    if (!UntilTurnEnded(out)) {
      state.SkipWithError("the stream ended");
      break;
    }
    out.Recv();  // context
    out.Recv();  // ready
  }
  run->Close();
}

void BM_SubmitToTurnEndedInMemory(benchmark::State& state) {
  Turns(state, std::make_shared<echo::MemChannel>());
}
BENCHMARK(BM_SubmitToTurnEndedInMemory)->UseRealTime();

void BM_SubmitToTurnEndedOverCat(benchmark::State& state) {
  Turns(state, std::make_shared<echo::PipeChannel>(std::vector<std::string>{"/bin/cat"}));
}
BENCHMARK(BM_SubmitToTurnEndedOverCat)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
