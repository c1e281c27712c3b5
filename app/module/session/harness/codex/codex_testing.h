// For the adapter's tests: the program's side of a run over real pipes, played by the test in
// JSON-RPC, small helpers to make runs at their prompt and turns on them, and marks that show
// nothing more was emitted or sent.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/codex.h"
#include "app/module/session/harness/codex/json.h"
#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/fixture/marks.h"
#include "app/module/session/harness/fixture/rpc_peer.h"
#include "app/module/session/harness/harness.h"
#include "base/clock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex::testing {

using harness::fixture::ExpectMark;
using harness::fixture::ExpectNothingMoreObserved;
using harness::fixture::ExpectNothingMoreSent;
using harness::fixture::Kinds;
using harness::fixture::kWait;
using harness::fixture::Mark;
using harness::fixture::Next;
using harness::fixture::Settles;
using harness::fixture::SoFar;
using harness::fixture::Until;

// The thread id the helpers below give a run.
inline constexpr std::string_view kThread = "thr-main";

// The program's side of a run. Take and TakeRequest give what the adapter wrote; Say, Reply,
// Fail, Notify and Ask write what the program says, without a "jsonrpc" member.
class Peer : public harness::fixture::RpcPeer {
 public:
  Peer() : RpcPeer(Tag::kNone) {}
};

// A run record on the peer whose thread is open, at its prompt, without the start-up: the read
// task runs when `reading`, so the test plays the program with Say; otherwise the test calls
// the run's routines itself (holding mu where they ask for it).
inline std::shared_ptr<AppServerRun> StartedRun(const std::shared_ptr<Peer>& peer,
                                                RunSpec spec = {},
                                                base::TimeSource* clock = nullptr,
                                                bool reading = true,
                                                base::Duration wait = base::Duration::zero()) {
  spec.Channel = peer;
  if (spec.WorkingDir.empty()) spec.WorkingDir = "/";
  auto run = std::make_shared<AppServerRun>(std::move(spec), clock, wait);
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
inline std::shared_ptr<RootTurn> Running(AppServerRun& run, const std::string& id,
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
inline bool Open(AppServerRun& run, const std::string& id) {
  std::lock_guard lock(run.mu);
  return run.asks.count(id) == 1;
}

// A turn of the person opened as a submission would open it, bound to the program's turn
// `native` unless that is empty; its TurnOpened is read. Takes mu.
inline std::shared_ptr<RootTurn> OpenTurn(AppServerRun& run, const Receiver<Observation>& obs,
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

}  // namespace quav::session::harness::codex::testing
