// The session service's run engine: how long a start takes to reach READY through the pipes
// launcher (beside the bare spawn and handshake of the same program), what the observation path
// writes for a stream of message updates, and how long another session's write waits while a
// start holds the store's writer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service.h"
#include "base/temp_dir.h"
#include "bench/session_rig.h"
#include "bench/stored_reply_rig.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

using Clock = std::chrono::steady_clock;

using bench::Within;
using bench_rig::QueuedRun;

// The pipes launcher with a pause before each start, to hold the writer as a slow start does.
class SlowStart : public launcher::Launcher, public launcher::Channel {
 public:
  explicit SlowStart(launcher::pipes::Launcher* inner) : inner_(inner) {}
  void Start(const base::Context& ctx, const launcher::StartSpec& spec) override {
    // The flag goes up before the pause, so a thread that watches it can act while this call is
    // still sleeping.
    entered.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    inner_->Start(ctx, spec);
  }
  launcher::EventQueue Events(const base::Context& ctx, const std::string& id) override {
    return inner_->Events(ctx, id);
  }
  launcher::Capabilities Capabilities(const base::Context& ctx, const std::string& h) override {
    return inner_->Capabilities(ctx, h);
  }
  void Stop(const base::Context& ctx, const std::string& id) override { inner_->Stop(ctx, id); }
  launcher::LineQueue Lines(const base::Context& ctx, const std::string& id) override {
    return inner_->Lines(ctx, id);
  }
  void Send(const base::Context& ctx, const std::string& id, std::string_view line) override {
    inner_->Send(ctx, id, line);
  }
  // Written by the thread that starts a run and read by the benchmark's own thread, hence atomic.
  std::atomic<bool> entered{false};
  // A plain int, so set it before any start is under way; at 0 a start gets no added pause.
  int pause_ms = 0;

 private:
  // Not owned: the launcher passed in must outlive this wrapper.
  launcher::pipes::Launcher* inner_;
};

// The service is given raw pointers to the store, the table, the adapters and the launcher
// wrapper, so it is declared last: members are destroyed in reverse order, and it goes while all
// of them still exist.
struct Rig {
  base::TempDir tmp{"service_bench"};
  std::unique_ptr<store::Store> st;
  bench::EchoTable table;
  harness::Adapters adapters;
  std::unique_ptr<launcher::pipes::Launcher> pipes;
  std::unique_ptr<SlowStart> slow;
  std::unique_ptr<Service> svc;

  Rig() {
    st = bench::OpenSessionStore(tmp.path() + "/owner");
    adapters.Register("echo", std::make_shared<harness::echo::Adapter>());
    launcher::pipes::Options lo;
    // cat copies its input to its output, so each line sent to the run comes back as its answer.
    lo.Harnesses["echo"] = launcher::pipes::Harness{{"/bin/cat"}, {}, {}, nullptr};
    lo.StopGrace = base::kSecond;
    pipes = std::make_unique<launcher::pipes::Launcher>(std::move(lo));
    slow = std::make_unique<SlowStart>(pipes.get());
    Options so;
    so.Launcher = slow.get();
    so.Harnesses = &table;
    so.Adapters = &adapters;
    svc = Service::New(st.get(), so);
  }
  ~Rig() {
    // The run engine hears of the stop before the launcher shuts its programs down, and the
    // service stops last; all three steps need the members still alive.
    svc->runEngine().HostStopping();
    pipes->Shutdown(Within(10 * base::kSecond));
    svc->Stop();
  }

  void AddSession(const std::string& id) { bench::AddEchoSession(*st, id, tmp.path()); }
  model::Runtime Runtime(const std::string& id) {
    // A runtime that is not in the store reads as a default-constructed one, so predicates get a
    // value to judge rather than an error.
    std::optional<model::Runtime> rt;
    st->Read([&](store::Tx& tx) { rt = dal::GetRuntime(tx, id); });
    return rt.value_or(model::Runtime{});
  }
  // Waits on the status signal until the runtime satisfies pred.
  bool Await(const std::string& id, const std::function<bool(const model::Runtime&)>& pred) {
    // One limit is made before the loop, so the ten seconds bound the whole wait, not each round
    // of it.
    base::Context limit = Within(10 * base::kSecond);
    for (;;) {
      // The signal is taken before the runtime is read. A change that lands between the read and
      // the wait then fires the signal already in hand; taken after the read, that change would be
      // missed and the loop would sleep on.
      std::shared_ptr<base::Signal> changed = svc->statuses().StatusChanged();
      if (pred(Runtime(id))) return true;
      if (!changed->Wait(limit)) return false;
    }
  }
  // Returns the new runtime's id, which may not be at its prompt yet, so callers follow with
  // Await. Callers number the command ids so that each start has its own.
  std::string Start(const std::string& session, const std::string& command) {
    api::StartSessionRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = session;
    return svc->runEngine().Start(r).Runtime->ID;
  }
  // Waits up to ten seconds for the runtime to stop being live, since the next iteration starts
  // the same session again.
  void Shutdown(const std::string& session, const std::string& command,
                const std::string& runtime) {
    api::ShutdownSessionRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = session;
    svc->runEngine().Shutdown(r);
    Await(runtime, [](const model::Runtime& rt) { return !rt.Live(); });
  }
};

bool AtPrompt(const model::Runtime& rt) {
  return rt.State == model::RuntimeState::kReady && rt.Readiness == model::Readiness::kAtPrompt;
}

// StartSession to a READY runtime whose harness reported its prompt.
void BM_StartToReady(benchmark::State& state) {
  Rig rig;
  const std::string session = "se_00000000000000000000000000000001";
  rig.AddSession(session);
  int n = 0;
  for (auto _ : state) {
    const std::string c = std::to_string(n++);
    auto t0 = Clock::now();
    std::string rt = rig.Start(session, "start-" + c);
    if (!rig.Await(rt, AtPrompt)) state.SkipWithError("not ready");
    // Only the span from the request to the prompt is reported; the shutdown below falls outside
    // it.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    rig.Shutdown(session, "stop-" + c, rt);
  }
}
BENCHMARK(BM_StartToReady)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

// The same program through the launcher alone: spawn, then one line there and back.
void BM_BareSpawnAndHandshake(benchmark::State& state) {
  launcher::pipes::Options lo;
  lo.Harnesses["cat"] = launcher::pipes::Harness{{"/bin/cat"}, {}, {}, nullptr};
  launcher::pipes::Launcher l(std::move(lo));
  int n = 0;
  for (auto _ : state) {
    launcher::StartSpec spec;
    // A fresh id for each run: rt_0, rt_1 and so on.
    spec.RuntimeID = "rt_" + std::to_string(n++);
    spec.Harness = "cat";
    l.Start({}, spec);
    auto lines = l.Lines({}, spec.RuntimeID);
    l.Send(Within(10 * base::kSecond), spec.RuntimeID, "{\"kind\":\"hello\"}");
    if (!lines->Pop(Within(10 * base::kSecond))) state.SkipWithError("no answer");
    // Stopping and clearing up are left out of the figure, which covers the start and one line
    // there and back.
    state.PauseTiming();
    l.StopWithin({}, spec.RuntimeID, base::kSecond);
    // Events are read until Pop gives nothing, and only then is the runtime forgotten.
    auto events = l.Events({}, spec.RuntimeID);
    while (events->Pop(Within(10 * base::kSecond))) {
    }
    l.Forget(spec.RuntimeID);
    state.ResumeTiming();
  }
}
// Real time, because much of the work happens in the spawned process, which this thread's CPU time
// does not include.
BENCHMARK(BM_BareSpawnAndHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 streamed updates of one message, queued faster than they are applied: the commits
// (one per batch) and the message rows written.
void BM_StreamedMessageUpdates(benchmark::State& state) {
  Rig rig;
  const std::string session = "se_00000000000000000000000000000002";
  rig.AddSession(session);
  int n = 0;
  int64_t batches = 0, revisions = 0, updates = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "rt_stream" + std::to_string(n++);
    rig.st->Commit([&](store::Tx& tx) {
      model::Runtime rt;
      rt.ID = id;
      rt.SessionID = session;
      // n has already been raised above, so rt_stream0 gets generation 1, rt_stream1 generation 2,
      // and so on within the one session.
      rt.Generation = n;
      rt.State = model::RuntimeState::kReady;
      dal::InsertRuntime(tx, rt);
    });
    auto run = std::make_shared<QueuedRun>();
    for (int64_t i = 1; i <= 10000; ++i) {
      harness::Observation o;
      o.Seq = i;
      o.Kind = harness::KindMessage;
      // Every update carries the same message id, so all 10,000 fall on one message.
      o.MessageID = "m";
      o.Text = "text so far " + std::to_string(i);
      run->q->Send(std::move(o));
    }
    // The queue is full and closed before the service sees the run, so the timed part never waits
    // for a producer.
    run->q->Close();
    std::atomic<int64_t> seen{0};
    // Hooked in before Adopt, so that no batch goes by uncounted.
    ServicePeer::OnBatch(*rig.svc, [&](const std::vector<harness::Observation>&) { ++seen; });
    auto lr = std::make_shared<LiveRun>();
    lr->runtimeID = id;
    lr->session = session;
    lr->run = run;
    state.ResumeTiming();
    ServicePeer::Adopt(*rig.svc, id, lr);
    // The timed part runs from Adopt until the run's observations are reported applied.
    lr->applied->Wait(Within(60 * base::kSecond));
    state.PauseTiming();
    batches += seen.load();
    updates += 10000;
    std::optional<model::Message> m;
    rig.st->Read([&](store::Tx& tx) { m = dal::MessageByExt(tx, id, "m"); });
    // The stored message's revision serves as the count of writes to its row; a message that is
    // not found adds 0.
    revisions += m ? m->Revision : 0;
    state.ResumeTiming();
  }
  // Totals are averaged over the iterations: 200 batches in 5 iterations would show as 40.
  state.counters["commits_per_10k"] = static_cast<double>(batches) / state.iterations();
  state.counters["message_writes_per_10k"] = static_cast<double>(revisions) / state.iterations();
  // Not counted on its own: this is the batch count again, taking one runtime write for each
  // batch.
  state.counters["runtime_writes_per_10k"] = static_cast<double>(batches) / state.iterations();
}
BENCHMARK(BM_StreamedMessageUpdates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A commit of another session while a start, whose launcher call takes 20 ms, holds the writer.
void BM_WriteWhileAStartHoldsTheWriter(benchmark::State& state) {
  Rig rig;
  // Set before the first starter thread exists, so no start reads it while it changes.
  rig.slow->pause_ms = 20;
  const std::string a = "se_00000000000000000000000000000003";
  const std::string b = "se_00000000000000000000000000000004";
  rig.AddSession(a);
  rig.AddSession(b);
  int n = 0;
  for (auto _ : state) {
    const std::string c = std::to_string(n++);
    // Lowered before the thread is made. Left up from the previous iteration, it would let the
    // commit below be timed before this start holds the writer.
    rig.slow->entered = false;
    std::string rt;
    std::thread starter([&] { rt = rig.Start(a, "start-" + c); });
    while (!rig.slow->entered.load()) std::this_thread::yield();
    auto t0 = Clock::now();
    // The path changes with each iteration, so the commit has a new value to write. It waits for
    // what is left of the 20 ms pause and for the rest of the start's hold.
    rig.st->Commit([&](store::Tx& tx) { dal::SetWorkPath(tx, b, "/tmp/" + c); });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    // rt is written by the starter thread, so it may be read only after this join.
    starter.join();
    rig.Await(rt, AtPrompt);
    rig.Shutdown(a, "stop-" + c, rt);
  }
}
BENCHMARK(BM_WriteWhileAStartHoldsTheWriter)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

}  // namespace
}  // namespace quav::session::service

BENCHMARK_MAIN();
