// For the adapter's tests: Kimi's side of a run over real pipes, played by the test in ACP, a
// rig that opens a run through the adapter on a fake clock and plays its handshake, and marks
// that show nothing more was emitted or sent.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/fixture/marks.h"
#include "app/module/session/harness/fixture/rpc_peer.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/kimi/kimi.h"
#include "app/module/session/harness/kimi/run.h"
#include "base/clock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::kimi::testing {

using harness::fixture::Kinds;
using harness::fixture::kWait;
using harness::fixture::Next;
using harness::fixture::Until;

// The session id the rig's handshake gives a run.
inline constexpr std::string_view kSession = harness::fixture::kAcpSession;

// Kimi's side of a run. Take and TakeRequest give what the adapter wrote; Say, Reply, Fail,
// Notify, Update and Ask write what Kimi says.
using Peer = harness::fixture::AcpPeer;

// A text chunk of Kimi's message, as a session update.
inline Json Chunk(const std::string& text) {
  return Json{{"sessionUpdate", "agent_message_chunk"},
              {"content", {{"type", "text"}, {"text", text}}}};
}

// The observations as the queue may hand them on: a message that is not final, followed at
// once by another of the same id, is dropped (the queue may do so when the consumer lags).
inline std::vector<Observation> Collapsed(const std::vector<Observation>& os) {
  std::vector<Observation> out;
  for (const Observation& o : os) {
    if (!out.empty() && o.Kind == KindMessage && out.back().Kind == KindMessage &&
        !out.back().Final && out.back().MessageID == o.MessageID) {
      out.pop_back();
    }
    out.push_back(o);
  }
  return out;
}

// A choice list of a config option: each value is also its name.
inline Json Choices(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const std::string& v : values) out.push_back(Json{{"name", v}, {"value", v}});
  return out;
}

// Kimi's options as the rig's handshake gives them: a model option and a thinking option that
// offers on and off.
inline Json DefaultOptions() {
  return Json::array(
      {Json{{"id", "model"},
            {"category", "model"},
            {"currentValue", "kimi-code/kimi-for-coding"},
            {"options",
             Json::array({Json{{"value", "kimi-code/kimi-for-coding"}, {"name", "Kimi for Coding"}},
                          Json{{"value", "kimi-code/k2"}, {"name", "K2"}}})}},
       Json{{"id", "thinking"},
            {"category", "thought_level"},
            {"currentValue", "off"},
            {"options", Choices({"on", "off"})}}});
}

// A run opened through the adapter on a fake clock, with the test playing Kimi.
struct Rig {
  Rig() = default;
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    if (run) run->Close();
  }

  // Opens the run (the read task starts; the handshake waits for the test's answers). With the
  // adapter's Home set the run is opened by the adapter and follows Kimi's log there; without,
  // it is made with no home, so no follower runs (nor sleeps on the clock).
  void Open(RunSpec spec = {}, Adapter a = {}) {
    spec.Channel = peer;
    if (spec.WorkingDir.empty()) spec.WorkingDir = "/tmp";
    a.Now = &clock;
    if (!a.Home.empty()) {
      run = std::dynamic_pointer_cast<Krun>(a.Open(base::Context(), spec));
    } else {
      Config c;
      c.wait = a.Start;
      c.compactWait = a.Compact;
      c.poll = a.Poll;
      c.logWait = a.LogWait;
      c.clock = &clock;
      run = std::make_shared<Krun>(spec, c);
      run->start();
    }
    ASSERT_TRUE(run);
    obs = run->Observations();
  }

  // Kimi's answer to initialize.
  void Initialize() {
    Json init = peer->TakeRequest("initialize");
    peer->Reply(init, Json{{"protocolVersion", 1}, {"agentInfo", {{"version", "2.3.1"}}}});
  }

  // Kimi's handshake with a new session: initialize, then session/new (whose request is given).
  Json Handshake(Json options = DefaultOptions(), std::string_view mode = "default") {
    Initialize();
    Json open = peer->TakeRequest("session/new");
    peer->Reply(open, Json{{"sessionId", kSession},
                           {"configOptions", std::move(options)},
                           {"modes", {{"currentModeId", mode}}}});
    return open;
  }

  // Open and Handshake, and the start's Conversation, Settings and Ready are read.
  void Ready(RunSpec spec = {}, Adapter a = {}) {
    Open(std::move(spec), a);
    Handshake();
    EXPECT_EQ(Kinds(Next(obs, 3)),
              (std::vector<ObservationKind>{KindConversation, KindSettings, KindReady}));
  }

  // A person's message; its prompt is taken and given, its KindTurnOpened read.
  Json Prompt(const std::string& text = "hello") {
    Input in;
    in.Text = text;
    run->Submit(base::Context(), in);
    EXPECT_EQ(Next(obs).Kind, KindTurnOpened);
    return peer->TakeRequest("session/prompt");
  }

  // Emits the notice "mark": whatever is read before it was emitted before it.
  void Mark() { fixture::Mark(*run); }
  // What the run emitted up to now.
  std::vector<Observation> SoFar() { return fixture::SoFar(*run, obs); }
  // Nothing more was emitted up to now.
  void ExpectNothingMore() {
    std::vector<Observation> more = SoFar();
    EXPECT_TRUE(more.empty()) << "first: " << KindName(more.front().Kind) << " "
                              << more.front().Text << more.front().Error;
  }
  // The run writes a message "mark" and the peer takes it next: whatever the run wrote before
  // was taken already.
  void ExpectNothingMoreSent() { fixture::ExpectNothingMoreSent(*run, *peer); }
  // What the run emitted for Kimi's lines so far: the peer says a usage update of its own
  // (tokens -7), which the read task handles after every line before it, and everything up to
  // its KindContext is given.
  std::vector<Observation> Sync() {
    peer->Update(Json{{"sessionUpdate", "usage_update"}, {"used", -7}});
    return fixture::Before(
        obs, [](const Observation& o) { return o.Kind == KindContext && o.Tokens == -7; },
        "the sync");
  }
  // Waits, in real time and at most ten seconds, until `holds()` is true with mu held.
  template <typename Pred>
  bool Settles(Pred holds) {
    return fixture::Settles(*run, std::move(holds));
  }

  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  base::FakeTime clock{base::Time{}};
  std::shared_ptr<Krun> run;
  Receiver<Observation> obs;
};

}  // namespace quav::session::harness::kimi::testing
