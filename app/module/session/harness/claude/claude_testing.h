// For the adapter's tests: a line channel over real pipes whose far ends the test holds, so the
// test plays the program, and small helpers to read a run's observations and to make runs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/fixture/peer_channel.h"
#include "app/module/session/harness/harness.h"
#include "base/context.h"
#include "base/error.h"
#include "gtest/gtest.h"

namespace quav::session::harness::claude::testing {

using harness::fixture::Kinds;
using harness::fixture::kWait;
using harness::fixture::Next;
using harness::fixture::PumpLines;
using harness::fixture::Until;

// The program's side of a run, played by the test, with the control protocol's answers.
class PeerChannel : public harness::fixture::PeerChannel {
 public:
  // Answers a control request the adapter sent with success and the response object.
  void Succeed(const nlohmann::json& request, const nlohmann::json& response) {
    Say(nlohmann::json{{"type", "control_response"},
                       {"response",
                        {{"subtype", "success"},
                         {"request_id", request.at("request_id")},
                         {"response", response}}}});
  }
  // Answers it with an error.
  void Refuse(const nlohmann::json& request, const std::string& error,
              const std::string& code = {}) {
    nlohmann::json r = {
        {"subtype", "error"}, {"request_id", request.at("request_id")}, {"error", error}};
    if (!code.empty()) r["error_code"] = code;
    Say(nlohmann::json{{"type", "control_response"}, {"response", r}});
  }
};

// A run record on the peer channel, ready at its prompt, without its read loop or handshake:
// the test feeds it lines with Feed and reads what it emits.
inline std::shared_ptr<ClaudeRun> ReadyRun(const std::shared_ptr<PeerChannel>& peer,
                                           RunSpec spec = {}) {
  spec.Channel = peer;
  auto run =
      std::make_shared<ClaudeRun>(std::move(spec), nullptr, "11111111-1111-4111-8111-111111111111");
  std::lock_guard lock(run->mu);
  run->ready = true;
  return run;
}

// Hands one line of the program to the run, as its read loop would.
inline void Feed(ClaudeRun& run, std::string_view line) {
  std::optional<Event> e = DecodeEvent(line);
  ASSERT_TRUE(e.has_value()) << "the line does not decode: " << line;
  run.on(run.ctx, *e);
}
inline void Feed(ClaudeRun& run, const nlohmann::json& j) { Feed(run, std::string_view(j.dump())); }

// Opens a turn as the program would start the pending message (a run that has not seen a
// command lifecycle opens it on its first event).
inline void OpenTurn(ClaudeRun& run, const std::string& turn_id) {
  std::lock_guard lock(run.mu);
  run.turns += 1;
  run.turn = turn_id;
  run.t = TurnState{};
}

}  // namespace quav::session::harness::claude::testing
