// What the benchmarks of the observation path into the store share: a session service over a real
// store with one session, whose runs the benchmark makes and the service adopts as it adopts its
// own (its pump reads their observations and commits them), the bytes the process has written,
// and a reply of an adapter's real run stored through it, from the turn's input until the store
// holds the turn's end.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/internal/obsq/obsq.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/service.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "bench/adapter_rig.h"
#include "bench/session_rig.h"

namespace quav::session::service {

// The run engine's steps the benchmarks take, as the tests do.
class ServicePeer {
 public:
  static void OnBatch(Service& s, std::function<void(const std::vector<harness::Observation>&)> f) {
    s.conversation().onBatch(std::move(f));
  }
  static void Adopt(Service& s, const std::string& id, std::shared_ptr<LiveRun> run) {
    s.runEngine().adopt(id, std::move(run));
  }
};

namespace bench_rig {

using bench::Within;

// A run whose observations the benchmark queues itself.
class QueuedRun : public harness::Run {
 public:
  std::shared_ptr<harness::Stream<harness::Observation>> q =
      std::make_shared<harness::Stream<harness::Observation>>(16384);
  std::vector<std::string> Args() override { return {}; }
  void Close() override { q->Close(); }
  harness::StringMap Env() override { return {}; }
  harness::Receiver<harness::Observation> Observations() override {
    return harness::Receiver<harness::Observation>(q);
  }
  void Respond(const base::Context&, const std::string&, const harness::Answer&) override {}
  void Submit(const base::Context&, const harness::Input&) override {}
  std::vector<std::string> Unset() override { return {}; }
};

// A run whose observations the benchmark emits through a run's observation queue, as the
// adapters emit theirs: a streamed reply's pieces as added text (EmitAdded), which folds into the
// update still waiting when the reader lags.
class EmittingRun : public harness::Run {
 public:
  harness::obsq::Queue q;
  std::vector<std::string> Args() override { return {}; }
  void Close() override { q.Close(); }
  harness::StringMap Env() override { return {}; }
  harness::Receiver<harness::Observation> Observations() override { return q.Out(); }
  void Respond(const base::Context&, const std::string&, const harness::Answer&) override {}
  void Submit(const base::Context&, const harness::Input&) override {}
  std::vector<std::string> Unset() override { return {}; }
};

struct Rig {
  base::TempDir tmp{"observe_bench"};
  std::unique_ptr<store::Store> st;
  bench::EchoTable table;
  harness::Adapters adapters;
  std::unique_ptr<launcher::pipes::Launcher> pipes;
  std::unique_ptr<Service> svc;
  const std::string session = "se_00000000000000000000000000000001";
  int runs = 0;

  Rig() {
    // Opened again once it holds the session, on a fresh write-ahead log (the last connection's
    // close checkpoints the log and removes it): the checkpoint that the setup's writes would
    // bring about a few replies later, in whichever run reached the log's 1,000 pages, does not
    // fall in a measured run. The replies' runs write alike and a sweep's runs write less than
    // 1,000 pages.
    st = bench::OpenSessionStore(tmp.path() + "/owner");
    bench::AddEchoSession(*st, session, tmp.path());
    st.reset();
    st = bench::OpenSessionStore(tmp.path() + "/owner");
    adapters.Register("echo", std::make_shared<harness::echo::Adapter>());
    launcher::pipes::Options lo;
    lo.Harnesses["echo"] = launcher::pipes::Harness{{"/bin/cat"}, {}, {}, nullptr};
    pipes = std::make_unique<launcher::pipes::Launcher>(std::move(lo));
    Options so;
    so.Launcher = pipes.get();
    so.Harnesses = &table;
    so.Adapters = &adapters;
    svc = Service::New(st.get(), so);
  }
  ~Rig() {
    svc->runEngine().HostStopping();
    pipes->Shutdown(Within(10 * base::kSecond));
    svc->Stop();
  }

  // A READY runtime of the session with a live run of `run`, not yet adopted.
  std::pair<std::string, std::shared_ptr<LiveRun>> NewRun(std::shared_ptr<harness::Run> run) {
    const std::string id = "rt_bench" + std::to_string(++runs);
    st->Commit([&](store::Tx& tx) {
      model::Runtime rt;
      rt.ID = id;
      rt.SessionID = session;
      rt.Generation = runs;
      rt.State = model::RuntimeState::kReady;
      dal::InsertRuntime(tx, rt);
      std::optional<model::Session> s = dal::GetSession(tx, session);
      s->RuntimeID = id;
      dal::UpdateSession(tx, *s);
    });
    auto lr = std::make_shared<LiveRun>();
    lr->runtimeID = id;
    lr->session = session;
    lr->run = std::move(run);
    return {id, lr};
  }
  // The same with a run fed by the benchmark (Queue).
  std::pair<std::string, std::shared_ptr<LiveRun>> NewRun() {
    return NewRun(std::make_shared<QueuedRun>());
  }
  static harness::Stream<harness::Observation>& Queue(const std::shared_ptr<LiveRun>& lr) {
    return *std::static_pointer_cast<QueuedRun>(lr->run)->q;
  }
  // The queue of a run made with an EmittingRun.
  static harness::obsq::Queue& Emitter(const std::shared_ptr<LiveRun>& lr) {
    return std::static_pointer_cast<EmittingRun>(lr->run)->q;
  }
};

// The bytes this process has written through write calls so far (the store's log and its
// checkpoints among them); 0 where the system does not tell.
inline int64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

struct Written {
  std::atomic<int64_t> bytes{0}, batches{0};
};

// ---- a reply of an adapter's real run, into the store ----

// What the program writes in answer to each line the run sends (bench::BufferedChannel); the
// last answers the turn's input with the turn's lines.
using Answers = std::vector<std::vector<std::string>>;

// A run of the adapter on the channel, at its prompt with its read task running, and everything
// it emitted on the way there taken from its observations.
using OpenRun =
    std::function<std::shared_ptr<harness::Run>(std::shared_ptr<harness::LineChannel> channel)>;

// One kind of reply, played on a new run each time: the run opened and adopted by the service
// (Open, untimed), then its turn's input submitted and waited for until the store holds the
// turn's end, with every text of the turn (Play, timed).
class Replies {
 public:
  Replies(Rig& rig, OpenRun open, Answers answers)
      : rig_(rig), open_(std::move(open)), answers_(std::move(answers)) {}
  ~Replies() { Close(); }

  // Closes the run played last, once its pump has applied all it emitted, and opens the next.
  void Open() {
    Close();
    std::tie(runtime_, live_) =
        rig_.NewRun(open_(std::make_shared<bench::BufferedChannel>(answers_)));
    ServicePeer::Adopt(*rig_.svc, runtime_, live_);
  }
  // Whether the store held the turn's end within a minute.
  bool Play() {
    const int64_t before = BytesWritten();
    ending_ = false;
    live_->run->Submit(Within(10 * base::kSecond), Input());
    const base::Context limit = Within(60 * base::kSecond);
    for (;;) {
      std::shared_ptr<base::Signal> changed = rig_.svc->changes(rig_.session);
      if (TurnEnded()) break;
      if (!changed->Wait(limit)) return false;
    }
    written_.bytes += BytesWritten() - before;
    ++played_;
    return true;
  }
  // The batches the pump handed over for the turn being played, up to the one with its end.
  void Batch(const std::vector<harness::Observation>& batch) {
    if (ending_) return;
    ++written_.batches;
    for (const harness::Observation& o : batch) {
      if (o.Kind == harness::KindTurnEnded || o.Kind == harness::KindTurnFailed) ending_ = true;
    }
  }
  // The texts of the agent's messages stored for the last run, in their order; the turn ended
  // without failing.
  std::optional<std::vector<std::string>> Stored() {
    std::optional<std::vector<std::string>> texts;
    rig_.st->Read([&](store::Tx& tx) {
      std::optional<model::Turn> t = dal::LastTurn(tx, runtime_);
      if (!t || t->State != model::TurnState::kEnded) return;
      texts.emplace();
      for (const model::Message& m : dal::LatestMessages(tx, rig_.session, 0, 50)) {
        if (m.RuntimeID == runtime_ && m.Author == model::Author::kAgent) texts->push_back(m.Text);
      }
    });
    return texts;
  }
  // Means over the replies played.
  double BytesPerReply() const { return Per(written_.bytes.load()); }
  double CommitsPerReply() const { return Per(written_.batches.load()); }

 private:
  static harness::Input Input() {
    harness::Input in;
    in.Kind = harness::InputMessage;
    in.Text = "write the report";
    return in;
  }
  bool TurnEnded() {
    std::optional<model::Turn> t;
    rig_.st->Read([&](store::Tx& tx) { t = dal::LastTurn(tx, runtime_); });
    return t && t->State != model::TurnState::kRunning;
  }
  void Close() {
    if (!live_) return;
    live_->run->Close();
    live_->applied->Wait(Within(60 * base::kSecond));
    live_.reset();
  }
  double Per(int64_t n) const {
    return played_ > 0 ? static_cast<double>(n) / static_cast<double>(played_) : 0;
  }

  Rig& rig_;
  const OpenRun open_;
  const Answers answers_;
  std::string runtime_;
  std::shared_ptr<LiveRun> live_;
  std::atomic<bool> ending_{false};  // the batch with the turn's end was handed over
  Written written_;
  int64_t played_ = 0;
};

// A reply of the adapter's run streamed (its lines in `streamed`) beside the same reply in one
// message (`one`), each through a run the service adopted, from the turn's input until the store
// holds the turn's end ("ratio", "one_message_ms"), with the bytes written meanwhile and the
// commits of the streamed reply's turn. The stored text is checked to be `reply` once, after the
// timed runs, so that the benchmark cannot pass by storing less.
inline void StoredReply(benchmark::State& state, const OpenRun& open, Answers streamed, Answers one,
                        const std::string& reply) {
  // Only the run being played emits: each pump is idle until its turn's input went. Made before
  // the rig, which ends every pump, and the replies, whose runs' ends reach the hook.
  std::atomic<Replies*> playing{nullptr};
  Rig rig;
  Replies s(rig, open, std::move(streamed)), o(rig, open, std::move(one));
  ServicePeer::OnBatch(*rig.svc, [&playing](const std::vector<harness::Observation>& batch) {
    if (Replies* r = playing.load()) r->Batch(batch);
  });
  bool ok = true;
  bench::AgainstOneMessage(
      state,
      [&] {
        playing = nullptr;
        s.Open();
        o.Open();
      },
      [&] {
        playing = &s;
        ok = ok && s.Play();
      },
      [&] {
        playing = &o;
        ok = ok && o.Play();
      });
  playing = nullptr;
  if (!ok) {
    state.SkipWithError("a reply's turn did not end in the store");
    return;
  }
  for (Replies* r : {&s, &o}) {
    std::optional<std::vector<std::string>> texts = r->Stored();
    if (!texts || texts->size() != 1 || texts->front() != reply) {
      state.SkipWithError("the stored reply is not the reply");
      return;
    }
  }
  state.counters["bytes_written"] = s.BytesPerReply();
  state.counters["commits"] = s.CommitsPerReply();
  state.counters["one_message_bytes_written"] = o.BytesPerReply();
  state.counters["one_message_commits"] = o.CommitsPerReply();
}

}  // namespace bench_rig
}  // namespace quav::session::service
