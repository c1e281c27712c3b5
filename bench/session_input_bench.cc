// The send path of a person's message: how long SendMessage takes from its claim of the command
// id through the give to the echo harness to the commit of the message and its receipt. The
// turn the message opens is left to end outside the measured time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service.h"
#include "base/temp_dir.h"
#include "bench/session_rig.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {
namespace {

using Clock = std::chrono::steady_clock;

// A rig starts the session service on a fresh store with one echo session, and the benchmark sends
// it one message per iteration, reporting the time it took by its own clock. After each send it
// waits, untimed, until the store shows that message's turn ended and the runtime at its prompt.
// So a send doesn't start while an earlier turn is still running.
constexpr char kSession[] = "se_00000000000000000000000000000001";

using bench::Within;

// Members are destroyed in reverse order: svc goes before the launcher, adapters, table and store
// whose pointers it was given, and the temporary folder goes last.
struct Rig {
  base::TempDir tmp{"input_bench"};
  std::unique_ptr<store::Store> st;
  bench::EchoTable table;
  harness::Adapters adapters;
  std::unique_ptr<launcher::pipes::Launcher> pipes;
  std::unique_ptr<Service> svc;
  std::string runtime;

  Rig() {
    st = bench::OpenSessionStore(tmp.path() + "/owner");
    adapters.Register("echo", std::make_shared<harness::echo::Adapter>());
    launcher::pipes::Options lo;
    lo.Harnesses["echo"] = launcher::pipes::Harness{{"/bin/cat"}, {}, {}, nullptr};
    lo.StopGrace = base::kSecond;
    pipes = std::make_unique<launcher::pipes::Launcher>(std::move(lo));
    Options so;
    so.Launcher = pipes.get();
    so.Harnesses = &table;
    so.Adapters = &adapters;
    svc = Service::New(st.get(), so);
    bench::AddEchoSession(*st, kSession, tmp.path());
    api::StartSessionRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = "start";
    r.ID = kSession;
    runtime = svc->runEngine().Start(r).Runtime->ID;
    AtPrompt();
  }
  ~Rig() {
    svc->runEngine().HostStopping();
    pipes->Shutdown(Within(10 * base::kSecond));
    svc->Stop();
  }
  // Waits on the status signal until `ended` turns have ended and the runtime is at its prompt.
  bool AtPrompt(size_t ended = 0) {
    // One deadline covers all rounds of the loop, so repeated status changes can't extend the wait
    // past ten seconds.
    base::Context limit = Within(10 * base::kSecond);
    for (;;) {
      // The signal is taken before the read. A change landing between the read and the wait then
      // fires the signal already held; taken afterwards, that change would be missed.
      std::shared_ptr<base::Signal> changed = svc->statuses().StatusChanged();
      std::optional<model::Runtime> rt;
      size_t done = 0;
      st->Read([&](store::Tx& tx) {
        rt = dal::GetRuntime(tx, runtime);
        for (const model::Turn& t : dal::Turns(tx, kSession)) {
          done += t.State != model::TurnState::kRunning;
        }
      });
      // Readiness alone could be left from before the turn, so the count must match too: after the
      // third send, two ended turns and one running give done = 2, and the loop waits on.
      if (rt && done >= ended && rt->State == model::RuntimeState::kReady &&
          rt->Readiness == model::Readiness::kAtPrompt) {
        return true;
      }
      if (!changed->Wait(limit)) return false;
    }
  }
};

void BM_SendMessage(benchmark::State& state) {
  Rig rig;
  int64_t n = 0;
  for (auto _ : state) {
    api::SendMessageRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    // n gives each send a command id of its own and is also the number of turns AtPrompt must see
    // ended.
    r.WriteMeta->CommandID = "c" + std::to_string(++n);
    r.ID = kSession;
    r.Text = "hello";
    const Clock::time_point t0 = Clock::now();
    api::SendMessageResult sent;
    try {
      sent = rig.svc->delivery().SendMessage(r);
    } catch (const std::exception& e) {
      state.SkipWithError((std::to_string(n) + ": " + e.what()).c_str());
      break;
    }
    const Clock::time_point t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    benchmark::DoNotOptimize(sent);
    if (!rig.AtPrompt(static_cast<size_t>(n))) {
      state.SkipWithError("the turn did not end");
      break;
    }
  }
}
BENCHMARK(BM_SendMessage)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace quav::session::service

BENCHMARK_MAIN();
