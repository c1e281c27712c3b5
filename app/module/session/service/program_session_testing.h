// Whole sessions on an agent program itself, for the tests of an adapter on its real program:
// the session service with a real store and the pipes launcher starts the program through the
// adapter, and what the person's turns, answers and interrupts did is read back from the store.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/fixture/real_program.h"
#include "app/module/session/service/service_testing.h"
#include "base/file.h"

namespace quav::session::service {

// One configured harness, named as its adapter, that runs the real program.
class ProgramHarness : public harness::Table {
 public:
  ProgramHarness(std::string name, std::string program, harness::StringMap env)
      : name_(std::move(name)), program_(std::move(program)), env_(std::move(env)) {}
  std::string Default() override { return name_; }
  std::vector<harness::Info> List(const base::Context&) override {
    harness::Info i;
    i.Name = name_;
    i.Adapter = name_;
    i.Program = program_;
    i.Env = env_;
    i.Available = true;
    return {i};
  }

 private:
  const std::string name_, program_;
  const harness::StringMap env_;
};

class ProgramSessionTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    base::MakeDirs(home_);
    base::MakeDirs(work_);
  }

  // The service on the program: the harness `name` runs `program` with the variables `env`
  // through `adapter`, and the session kSession is on it, in work_. `tune` sets the service's
  // own options.
  void Serve(const std::string& name, const std::string& program, const harness::StringMap& env,
             std::shared_ptr<harness::Adapter> adapter,
             const std::function<void(Options&)>& tune = nullptr) {
    table_program_ = std::make_unique<ProgramHarness>(name, program, env);
    launcher::pipes::Options o;
    launcher::pipes::Harness h;
    h.Command = {program};
    h.Env = {env.begin(), env.end()};
    o.Harnesses[name] = h;
    launcher_ = std::make_unique<launcher::pipes::Launcher>(std::move(o));
    adapters_.Register(name, std::move(adapter));

    Options opts = Opts();
    opts.Harnesses = table_program_.get();
    if (tune) tune(opts);
    svc_ = Service::New(st_.get(), std::move(opts));
    AddSession(kSession, model::State::kActive, name, work_);
  }

  std::vector<model::Message> AgentMessages() {
    std::vector<model::Message> out;
    for (const model::Message& m : Messages()) {
      if (m.Author == model::Author::kAgent) out.push_back(m);
    }
    return out;
  }

  std::vector<model::Request> Requests() {
    std::vector<model::Request> out;
    st_->Read(
        [&](store::Tx& tx) { out = dal::Requests(tx, kSession, model::RequestState::kUnset); });
    return out;
  }

  // Waits (on status changes) until one of the session's requests is open; gives it.
  model::Request OpenRequest() {
    std::optional<model::Request> open;
    Until(
        [&] {
          open.reset();
          for (const model::Request& q : Requests()) {
            if (q.State == model::RequestState::kOpen) open = q;
          }
          return open.has_value();
        },
        "an open request");
    return open.value_or(model::Request{});
  }

  // Waits (on status changes) until `n` turns have ended.
  void TurnsEnded(int n) {
    Until([&] { return Ended() >= n; }, std::to_string(n) + " turns ended");
  }

  api::RespondRequestRequest Answer(const std::string& command, const std::string& request,
                                    const std::string& choice) {
    api::RespondRequestRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = kSession;
    r.RequestID = request;
    r.Choice = choice;
    return r;
  }

  // The session's conversation in the program.
  std::string Conversation() {
    std::string out;
    st_->Read([&](store::Tx& tx) { out = dal::HarnessConversation(tx, kSession); });
    return out;
  }

  // Shuts the session down; gives its runtime once that has stopped.
  model::Runtime ShutDown(const std::string& command, const std::string& runtime) {
    svc_->runEngine().Shutdown(ShutdownReq(command));
    return Await(runtime, [](const model::Runtime& rt) {
      return rt.State == model::RuntimeState::kExited || rt.State == model::RuntimeState::kFailed;
    });
  }

  // Starts the session again on its conversation and waits until it is ready; gives the new
  // runtime's id, empty when none was started.
  std::string StartResumed(const std::string& command) {
    api::StartSessionRequest again = StartReq(command);
    again.Resume = true;
    api::StartSessionResult r = svc_->runEngine().Start(again);
    if (!r.Runtime) {
      ADD_FAILURE() << "no runtime was started";
      return "";
    }
    Await(r.Runtime->ID, [](const model::Runtime& rt) {
      return rt.State == model::RuntimeState::kReady && rt.Readiness == model::Readiness::kAtPrompt;
    });
    return r.Runtime->ID;
  }

  // The person's "hi" is answered with one streamed reply: one turn, ended, and one final message
  // of it. The server's script answers "Hello there!"; what the model was sent is the test's to
  // read.
  void HiIsAnswered() {
    StartReady();
    svc_->delivery().SendMessage(SendReq("m1", "hi"));
    TurnsEnded(1);
    std::vector<model::Turn> turns = Turns();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].State, model::TurnState::kEnded);
    std::vector<model::Message> said = AgentMessages();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].Text, "Hello there!");
    EXPECT_TRUE(said[0].Final);
    EXPECT_EQ(said[0].TurnID, turns[0].ID);
  }

  // The person interrupts a turn while the model holds its answer back: the turn ends without
  // that answer, and the run takes the next message. The server's script holds "too late" back
  // and then answers "Next answer.".
  template <class Server>
  void InterruptWhileHeldThenGoOn(Server& server) {
    StartReady();
    svc_->delivery().SendMessage(SendReq("m1", "take your time"));
    // The model was asked, so the turn runs and can be stopped now.
    ASSERT_TRUE(server.WaitHeld(base::Context().WithTimeout(harness::fixture::kProgramWait)));
    svc_->delivery().Interrupt(api::InterruptSessionRequest{kSession});
    TurnsEnded(1);
    server.Release();
    std::vector<model::Turn> turns = Turns();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_NE(turns[0].State, model::TurnState::kRunning);
    for (const model::Message& m : AgentMessages()) EXPECT_NE(m.Text, "too late");

    // The run stays and takes the next message.
    svc_->delivery().SendMessage(SendReq("m2", "and now?"));
    TurnsEnded(2);
    EXPECT_EQ(AgentMessages().back().Text, "Next answer.");
  }

  // A number told in one run is asked for in the next, which resumes the conversation: the
  // session keeps its conversation, and the answer comes. The server's script answers
  // "Noted: 42." and then "It was 42."; what the model was sent is the test's to read.
  void RememberThenResume() {
    const std::string first = StartReady("c1");
    svc_->delivery().SendMessage(SendReq("m1", "remember the number 42"));
    TurnsEnded(1);
    const std::string conversation = Conversation();
    ASSERT_FALSE(conversation.empty());

    ShutDown("s1", first);
    ASSERT_FALSE(StartResumed("c2").empty());
    svc_->delivery().SendMessage(SendReq("m2", "which number was it?"));
    TurnsEnded(2);
    EXPECT_EQ(Conversation(), conversation);
    EXPECT_EQ(AgentMessages().back().Text, "It was 42.");
  }

  std::string home_, work_;
  std::unique_ptr<ProgramHarness> table_program_;
};

}  // namespace quav::session::service
