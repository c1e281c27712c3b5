// For the tests of the operations that talk to the program through control requests: a ready
// run whose read loop takes the peer's lines, so that the responses the test says reach the
// requests waiting for them.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "app/module/session/harness/claude/claude_testing.h"
#include "app/module/session/harness/claude/run.h"
#include "base/clock.h"
#include "base/context.h"
#include "gtest/gtest.h"

namespace quav::session::harness::claude::testing {

using nlohmann::json;

// The next line the adapter sent, as JSON.
inline json TakeFrame(PeerChannel& peer) {
  std::string line = peer.Take();
  json j = json::parse(line, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << line;
  return j.is_discarded() ? json::object() : j;
}

// A ready run on a peer, reading the peer's lines.
struct Live {
  explicit Live(RunSpec spec = {}, base::TimeSource* clock = nullptr) {
    spec.Channel = peer;
    run =
        std::make_shared<ClaudeRun>(std::move(spec), clock, "11111111-1111-4111-8111-111111111111");
    {
      std::lock_guard lock(run->mu);
      run->ready = true;
      run->model = "opus";
      run->levels = {{"opus", {"low", "medium", "high"}}, {"haiku", {}}};
    }
    obs = run->Observations();
    run->work.Start([r = run.get()](std::stop_token st) { r->read(st); });
  }

  // The next control request the adapter sent: its subtype and the rest of its fields.
  std::pair<json, json> Request() {
    json line = TakeFrame(*peer);
    EXPECT_EQ(line.value("type", ""), "control_request") << line;
    json request = line.value("request", json::object());
    std::string subtype = request.value("subtype", "");
    request.erase("subtype");
    return {line, json{{"subtype", subtype}, {"fields", request}}};
  }

  std::shared_ptr<PeerChannel> peer = std::make_shared<PeerChannel>();
  std::shared_ptr<ClaudeRun> run;
  Receiver<Observation> obs;
};

// A caller's context that ends a call a failed test left waiting.
inline base::Context Bounded() { return base::Context().WithTimeout(kWait); }

// A request as Live::Request gives it.
inline json Sent(const std::string& subtype, json fields = json::object()) {
  return json{{"subtype", subtype}, {"fields", fields}};
}

}  // namespace quav::session::harness::claude::testing
