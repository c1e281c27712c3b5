// For the adapter's tests: the program's side of a run over real pipes, played by the test in
// JSON-RPC, small helpers to make runs at their prompt and turns on them, and marks that show
// nothing more was emitted or sent.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/codex.h"
#include "app/module/session/harness/codex/json.h"
#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/fixture/peer_channel.h"
#include "app/module/session/harness/harness.h"
#include "base/clock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex::testing {

using harness::fixture::Kinds;
using harness::fixture::kWait;
using harness::fixture::Next;
using harness::fixture::Until;

// The thread id the helpers below give a run.
inline constexpr std::string_view kThread = "thr-main";

// The program's side of a run. Take and TakeJSON give what the adapter wrote; Say, Reply,
// Fail, Notify and Ask write what the program says.
class Peer : public harness::fixture::PeerChannel {
 public:
  // A line of the program, as it is.
  void Say(std::string_view line) { harness::fixture::PeerChannel::Say(line); }
  void Say(const char* line) { Say(std::string_view(line)); }
  void Say(const std::string& line) { Say(std::string_view(line)); }
  void Say(const Json& j) { Say(std::string_view(j.dump())); }
  // The next message the adapter sent, checked to be a request (or notification) of `method`.
  Json TakeRequest(std::string_view method) {
    Json j = Json::parse(Take(), nullptr, false);
    EXPECT_TRUE(j.is_object()) << "not a JSON object";
    if (j.is_object()) {
      EXPECT_EQ(j.value("method", ""), method) << j.dump();
    }
    return j;
  }
  // Answers a request the adapter sent.
  void Reply(const Json& request, const Json& result) {
    Say(std::string_view(Json{{"id", request.at("id")}, {"result", result}}.dump()));
  }
  // Answers it with an error.
  void Fail(const Json& request, int64_t code, std::string_view message) {
    Say(std::string_view(
        Json{{"id", request.at("id")}, {"error", {{"code", code}, {"message", message}}}}.dump()));
  }
  // A notification of the program.
  void Notify(std::string_view method, const Json& params) {
    Say(std::string_view(Json{{"method", method}, {"params", params}}.dump()));
  }
  // A request of the program, with its own id.
  void Ask(const Json& id, std::string_view method, const Json& params) {
    Say(std::string_view(Json{{"id", id}, {"method", method}, {"params", params}}.dump()));
  }
  // The next message the adapter sent as JSON (an answer to an Ask, say).
  Json TakeMessage() { return Json::parse(Take(), nullptr, false); }
};

// A run record on the peer whose thread is open, at its prompt, without the start-up: the read
// task runs when `reading`, so the test plays the program with Say; otherwise the test calls
// the run's routines itself (holding mu where they ask for it).
inline std::shared_ptr<Srun> StartedRun(const std::shared_ptr<Peer>& peer, RunSpec spec = {},
                                        base::TimeSource* clock = nullptr, bool reading = true,
                                        base::Duration wait = base::Duration::zero()) {
  spec.Channel = peer;
  if (spec.WorkingDir.empty()) spec.WorkingDir = "/";
  auto run = std::make_shared<Srun>(std::move(spec), clock, wait);
  {
    std::lock_guard lock(run->mu);
    run->thread = std::string(kThread);
  }
  if (reading) run->begin(false);
  return run;
}

// The program's part of a start-up: answers initialize, takes initialized and answers the
// thread request (thread/start, thread/resume or thread/fork, whichever comes) with a thread of
// that id, and gives the thread request as it came.
inline Json Handshake(Peer& peer, std::string_view thread = kThread, Json reply_extra = {}) {
  Json init = peer.TakeRequest("initialize");
  peer.Reply(init, Json{{"userAgent", "codex-test"}});
  peer.TakeRequest("initialized");
  Json open = Json::parse(peer.Take(), nullptr, false);
  Json reply = Json{{"thread", {{"id", thread}, {"cliVersion", "0.169.0"}, {"path", ""}}}};
  if (reply_extra.is_object()) reply.update(reply_extra);
  peer.Reply(open, reply);
  return open;
}

// The params of a notification as the read task decodes them, for the routines that take them.
inline Event Ev(std::string_view params) { return *ReadEvent(Json::parse(params)); }

// The turn `id`, bound to the program's turn `native` (unbound when empty), made the run's
// active one. Takes mu.
inline std::shared_ptr<RootTurn> Running(Srun& run, const std::string& id,
                                         const std::string& native) {
  auto turn = std::make_shared<RootTurn>();
  turn->id = id;
  turn->native = native;
  std::lock_guard lock(run.mu);
  run.active = turn;
  if (!native.empty()) run.roots[native] = turn;
  return turn;
}

// Whether the program's request `id` (as the host names it) is open. Takes mu.
inline bool Open(Srun& run, const std::string& id) {
  std::lock_guard lock(run.mu);
  return run.asks.count(id) == 1;
}

// A turn of the person opened as a submission would open it, bound to the program's turn
// `native` unless that is empty; its TurnOpened is read. Takes mu.
inline std::shared_ptr<RootTurn> OpenTurn(Srun& run, const Receiver<Observation>& obs,
                                          const std::string& native) {
  std::shared_ptr<RootTurn> turn;
  {
    std::lock_guard lock(run.mu);
    turn = run.openTurnLocked(SourcePerson);
    if (!native.empty()) {
      turn->native = native;
      run.roots[native] = turn;
    }
  }
  EXPECT_EQ(Next(obs).Kind, KindTurnOpened);
  return turn;
}

// Emits an observation of the test's own, the notice "mark": whatever is read before it was
// emitted before it.
inline void Mark(Srun& run) {
  Observation o;
  o.Kind = KindNotice;
  o.Text = "mark";
  run.emit(std::move(o));
}

// Reads the mark as the next observation: nothing else was emitted in between.
inline void ExpectMark(const Receiver<Observation>& obs) {
  Observation o = Next(obs);
  EXPECT_EQ(o.Kind, KindNotice) << KindName(o.Kind) << " " << o.Text << o.Error;
  EXPECT_EQ(o.Text, "mark");
}

// Nothing more is emitted up to now.
inline void ExpectNothingMoreObserved(Srun& run, const Receiver<Observation>& obs) {
  Mark(run);
  ExpectMark(obs);
}

// What the run emitted up to now: a mark is emitted and everything before it is given.
inline std::vector<Observation> SoFar(Srun& run, const Receiver<Observation>& obs) {
  Mark(run);
  std::vector<Observation> out;
  for (;;) {
    std::optional<Observation> o = obs.Recv(base::Context().WithTimeout(kWait));
    if (!o) {
      ADD_FAILURE() << "the mark did not come";
      return out;
    }
    if (o->Kind == KindNotice && o->Text == "mark") return out;
    out.push_back(*o);
  }
}

// The run writes a message "mark" and the peer takes it as the next one: whatever the run wrote
// before was taken already.
inline void ExpectNothingMoreSent(Srun& run, Peer& peer) {
  run.write(base::Context(), Json::parse(R"({"method":"mark"})"));
  peer.TakeRequest("mark");
}

// Waits, in real time and at most ten seconds, until `holds()` is true with mu held: for the
// outcome of a task that emits nothing.
template <typename Pred>
bool Settles(Srun& run, Pred holds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(run.mu);
      if (holds()) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace quav::session::harness::codex::testing
