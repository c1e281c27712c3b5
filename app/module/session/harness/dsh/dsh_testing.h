// For the adapter's tests: dsh's side of a run over real pipes, played by the test in ACP, a run
// opened through the adapter and brought to its prompt, and marks that show nothing more was
// emitted or sent.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/dsh/dsh.h"
#include "app/module/session/harness/dsh/run.h"
#include "app/module/session/harness/fixture/marks.h"
#include "app/module/session/harness/fixture/rpc_peer.h"
#include "app/module/session/harness/harness.h"
#include "base/clock.h"
#include "base/temp_dir.h"
#include "gtest/gtest.h"

namespace quav::session::harness::dsh::testing {

using harness::fixture::ExpectNothingMoreSent;
using harness::fixture::Kinds;
using harness::fixture::kWait;
using harness::fixture::Mark;
using harness::fixture::Next;
using harness::fixture::SoFar;
using harness::fixture::Until;

// The session id the helpers give a run.
inline constexpr std::string_view kSession = harness::fixture::kAcpSession;

// dsh's configuration options as the helpers' handshake reports them: a model option whose
// choices are grouped and whose values are lists, and an effort option.
inline Json Options(std::string_view model = R"(["deepseek","deepseek-v4-pro"])",
                    std::string_view effort = "high") {
  Json o = Json::parse(R"([
    {"id":"model","category":"model","options":[
      {"value":"","name":"DeepSeek","options":[
        {"value":"[\"deepseek\",\"deepseek-v4-flash\"]","name":"V4 Flash"},
        {"value":"[\"deepseek\",\"deepseek-v4-pro\"]","name":"V4 Pro"}]}]},
    {"id":"reasoning_effort","category":"thought_level","options":[
      {"value":"off","name":"Off"},{"value":"low","name":"Low"},
      {"value":"high","name":"High"},{"value":"max","name":"Max"}]}])");
  o[0]["currentValue"] = model;
  o[1]["currentValue"] = effort;
  return o;
}

// dsh's side of a run. Take and TakeRequest give what the adapter wrote; Say, Reply, Fail,
// Notify, Update and Ask write what dsh says.
using Peer = harness::fixture::AcpPeer;

// dsh's part of an opening: answers initialize with version 1 and session/new with the session
// and the options; gives the session/new request.
inline Json Handshake(Peer& peer, const Json& options = Options(),
                      std::string_view session = kSession) {
  peer.Reply(peer.TakeRequest("initialize"), Json{{"protocolVersion", 1}});
  Json open = peer.TakeRequest("session/new");
  peer.Reply(open, Json{{"sessionId", session}, {"configOptions", options}});
  return open;
}

// A run opened through the adapter on a peer, in a working folder and overlay folder of the
// test's own; Ready brings it to its prompt.
class RunTest : public ::testing::Test {
 protected:
  std::shared_ptr<DshRun> Open(RunSpec spec = {}) {
    spec.Channel = peer_;
    if (spec.WorkingDir.empty()) spec.WorkingDir = dir_.path();
    Adapter a;
    a.Now = clock_;
    a.Start = start_;
    a.PatchDir = dir_.path() + "/patch";
    run_ = std::dynamic_pointer_cast<DshRun>(a.Open(base::Context(), spec));
    obs_ = run_->Observations();
    return run_;
  }
  // Opens the run and plays the handshake; the opening's batch is read.
  std::shared_ptr<DshRun> Ready(RunSpec spec = {}, const Json& options = Options()) {
    Open(std::move(spec));
    Handshake(*peer_, options);
    Until(obs_, KindReady);
    return run_;
  }
  // Submits the text as the person's message, and gives the prompt dsh received.
  Json Prompt(const Input& in) {
    run_->Submit(base::Context(), in);
    EXPECT_EQ(Next(obs_).Kind, KindTurnOpened);
    return peer_->TakeRequest("session/prompt");
  }
  Json Prompt(std::string_view text = "hi") {
    Input in;
    in.Text = std::string(text);
    return Prompt(in);
  }
  // What the run emitted for every line dsh said up to now: a permission ask of another session
  // goes through the read loop after them and is answered at once, then a mark is emitted.
  std::vector<Observation> SoFar() {
    peer_->Ask("sync", "session/request_permission", Json{{"sessionId", "sync"}});
    Json answer = peer_->TakeMessage();
    EXPECT_EQ(answer.value("id", Json()), "sync") << answer.dump();
    return Emitted();
  }
  // What the run emitted up to now, for a run whose read loop has ended or that sends nothing.
  std::vector<Observation> Emitted() { return fixture::SoFar(*run_, obs_); }
  void TearDown() override {
    if (run_) run_->Close();
  }

  base::TempDir dir_;
  base::TimeSource* clock_ = nullptr;
  base::Duration start_{0};
  std::shared_ptr<Peer> peer_ = std::make_shared<Peer>();
  std::shared_ptr<DshRun> run_;
  Receiver<Observation> obs_;
};

}  // namespace quav::session::harness::dsh::testing
