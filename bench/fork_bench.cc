// A fork of a long session: the Fork call on a parent of 10,000 messages in 1,000 ended turns,
// which reads the parent in pages, copies every turn and message with new ids and numbering and
// writes the copy, the fork's runtime and its note in the creation's one transaction.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service.h"
#include "app/port/testing/agent.h"
#include "base/temp_dir.h"
#include "bench/session_rig.h"
#include "server/api/model/agent.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {
namespace {

// The session and runtime rows name each other by these two ids, and every message and turn of the
// parent carries both.
constexpr char kParent[] = "se_00000000000000000000000000000001";
constexpr char kParentRun[] = "rt_00000000000000000000000000000001";

// The service is given plain pointers to the store, launcher, harness table, adapters and agents.
// It is declared last so that it is destroyed first, while all of them still exist.
struct Rig {
  base::TempDir tmp{"fork_bench"};
  port::testing::FakeSessionAgents agents;  // the one hosted agent the rig's sessions name
  std::unique_ptr<store::Store> st;
  bench::EchoTable table;
  harness::Adapters adapters;
  std::unique_ptr<launcher::pipes::Launcher> pipes;
  std::unique_ptr<Service> svc;

  Rig(int turns, int per_turn) {
    st = bench::OpenSessionStore(tmp.path() + "/owner");
    adapters.Register("echo", std::make_shared<harness::echo::Adapter>());
    launcher::pipes::Options lo;
    // The echo harness runs as `/bin/cat`, which sends back each line written to it, so no real
    // agent program is needed.
    lo.Harnesses["echo"] = launcher::pipes::Harness{{"/bin/cat"}, {}, {}, nullptr};
    pipes = std::make_unique<launcher::pipes::Launcher>(std::move(lo));
    auto agent = std::make_shared<api::HostedAgent>();
    agent->Name = "mia";
    agent->Harness = "echo";
    agent->Workdir = tmp.path();
    Options so;
    so.Launcher = pipes.get();
    so.Harnesses = &table;
    so.Adapters = &adapters;
    so.DataDir = tmp.path() + "/data";
    // Every name gets this same agent; the lambda's copy of the shared pointer keeps it alive
    // after the constructor returns.
    agents.lookup = [agent](const std::string&) { return agent; };
    so.Agents = &agents;
    svc = Service::New(st.get(), so);
    AddParent(turns, per_turn);
  }
  // The run engine hears of the stop before the launcher shuts down, which is given at most ten
  // seconds. The service stops last, with its launcher and store still in place.
  ~Rig() {
    svc->runEngine().HostStopping();
    pipes->Shutdown(bench::Within(10 * base::kSecond));
    svc->Stop();
  }

  // The parent: turns of a person message and the agent's answers, each turn numbered after its
  // messages, as a run writes them.
  void AddParent(int turns, int per_turn) {
    // One transaction holds the whole parent, so it is stored complete or not at all, and its
    // 11,000 message and turn rows cost one commit.
    st->Commit([&](store::Tx& tx) {
      model::Session s;
      s.ID = kParent;
      s.Title = "A long conversation";
      s.Harness = "echo";
      s.State = model::State::kActive;
      s.Version = 1;
      s.Workdir = tmp.path();
      s.AgentName = "mia";
      s.Generation = 1;
      s.RuntimeID = kParentRun;
      dal::InsertSession(tx, s);
      model::Runtime rt;
      rt.ID = kParentRun;
      rt.SessionID = kParent;
      rt.Generation = 1;
      rt.State = model::RuntimeState::kExited;
      dal::InsertRuntime(tx, rt);
      dal::SetHarnessConversation(tx, kParent, "conv-long");
      const base::Time t0 = base::FromUnixMilli(1'700'000'000'000);
      // Messages and turns draw on one counter. With ten messages a turn, the first turn's
      // messages take 1 to 10 and the turn 11, the next messages 12 to 21 and the turn 22, up to
      // 11,000.
      int64_t seq = 0;
      for (int i = 0; i < turns; ++i) {
        const std::string turn = "tu_" + std::to_string(i);
        // Turns open a second apart and end after half a second, so they never overlap.
        const base::Time opened = t0 + i * base::kSecond;
        for (int j = 0; j < per_turn; ++j) {
          model::Message m;
          m.ID = "ms_" + std::to_string(i) + "_" + std::to_string(j);
          m.SessionID = kParent;
          m.RuntimeID = kParentRun;
          m.ExtID = m.ID;
          m.TurnID = turn;
          m.Author = j == 0 ? model::Author::kPerson : model::Author::kAgent;
          m.Text = "a line of the conversation, long enough to be a real answer: " + m.ID;
          m.Revision = 1;
          m.Final = true;
          m.CreatedAt = opened;
          m.UpdatedAt = opened;
          m.Seq = ++seq;
          dal::InsertMessage(tx, m);
        }
        model::Turn t;
        t.ID = turn;
        t.SessionID = kParent;
        t.RuntimeID = kParentRun;
        t.ExtID = turn;
        t.State = model::TurnState::kEnded;
        t.OpenedAt = opened;
        t.EndedAt = opened + 500 * base::kMillisecond;
        t.Seq = ++seq;
        t.NativeID = "n" + std::to_string(i);
        t.Source = model::TurnSource::kPerson;
        dal::InsertTurn(tx, t);
      }
    });
  }
};

void BM_Fork10kMessages(benchmark::State& state) {
  // Built outside the timed loop, so filling the store isn't measured.
  Rig rig(1000, 10);
  int n = 0;
  for (auto _ : state) {
    api::ForkSessionRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    // Each iteration needs a command id of its own, so that none repeats an earlier write.
    // Counting may restart when the library calls this function again, because the new rig has a
    // new store.
    r.WriteMeta->CommandID = "fork-" + std::to_string(++n);
    r.ID = kParent;
    benchmark::DoNotOptimize(rig.svc->workspace().Fork(r));
  }
  // Must match the rig's 1000 turns of 10 messages; the copied turns aren't counted as items.
  state.SetItemsProcessed(state.iterations() * 10'000);
}
// Wall time also counts waiting for the disk or for other threads, which this thread's CPU time
// would miss.
BENCHMARK(BM_Fork10kMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quav::session::service

BENCHMARK_MAIN();
