// For the adapter's tests: the program's side of a run over real pipes, played by the test in
// JSON-RPC, and small helpers to make runs at their prompt.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace quav::session::harness::codex::testing
