// The run's frame: requests and replies, writes that fail, the read task's sorting of lines,
// timers, start failures and the ends of a run.
#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "base/error_testing.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using testing::Peer;
using testing::StartedRun;

TEST(CoreTest, DemandGivesTheResultOrTheError) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  auto got = std::async(std::launch::async, [&] {
    return run->demand(base::Context(), "thread/read", {{"x", 1}});
  });
  Json req = peer->TakeRequest("thread/read");
  EXPECT_EQ(req["jsonrpc"], "2.0");
  EXPECT_EQ(req["params"], (Json{{"x", 1}}));
  // A line that is not JSON, a reply with a string id and one nobody waits for change nothing.
  peer->Say("not json");
  peer->Say(R"({"id":")" + req["id"].dump() + R"(","result":{"wrong":1}})");
  peer->Say(R"({"id":999,"result":{}})");
  peer->Reply(req, {{"ok", true}});
  EXPECT_EQ(got.get(), (Json{{"ok", true}}));

  auto refused = std::async(std::launch::async,
                            [&] { return run->demand(base::Context(), "thread/read", nullptr); });
  peer->Fail(peer->TakeRequest("thread/read"), -32600, "no such thread");
  EXPECT_EQ(base::FailureText([&] { refused.get(); }), "thread/read: no such thread");
  EXPECT_FALSE(peer->SentWithin(10 * base::kMillisecond));  // no answer to the odd lines
}

TEST(CoreTest, DemandGivesUpAfterItsWait) {
  base::FakeTime clock(base::Time{});
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer, {}, &clock);
  auto got = std::async(std::launch::async,
                        [&] { return run->demand(run->ctx, "initialize", Json::object()); });
  peer->TakeRequest("initialize");
  clock.AwaitSleepers(1);
  clock.Advance(10 * base::kSecond);
  EXPECT_EQ(base::FailureText([&] { got.get(); }), "initialize: codex did not answer within 10s");
  std::lock_guard lock(run->mu);
  EXPECT_TRUE(run->waits.empty());
}

TEST(CoreTest, AnUncertainWriteStopsAllInputOnce) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  auto obs = run->Observations();
  peer->FailNext(Peer::Failure::kUncertain);
  EXPECT_THROW(run->demand(base::Context(), "thread/read", nullptr), base::Error);
  Observation o = testing::Next(obs);
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error,
            "codex: a request to codex may have been sent in part; no more input will be sent");
  // Every later write fails at once, reported no more, and nothing reaches the program: not a
  // request, not a message.
  EXPECT_TRUE(base::Throws([&] { run->demand(base::Context(), "thread/read", nullptr); },
                           ErrAnswerUncertain));
  Input in;
  in.Text = "hello";
  EXPECT_TRUE(base::Throws([&] { run->Submit(base::Context(), in); }, ErrNotAtPrompt));
  EXPECT_FALSE(peer->SentWithin(50 * base::kMillisecond));
  run->failStart("late");  // silent once uncertain
  run->Close();
  EXPECT_FALSE(obs.Recv(base::Context().WithTimeout(50 * base::kMillisecond)));
}

TEST(CoreTest, ANotDeliveredWriteLeavesTheRunWorking) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  peer->FailNext(Peer::Failure::kNotDelivered);
  EXPECT_TRUE(base::Throws([&] { run->demand(base::Context(), "thread/read", nullptr); },
                           ErrAnswerNotDelivered));
  EXPECT_FALSE(run->deliveryUncertain.load());
  auto got = std::async(std::launch::async,
                        [&] { return run->demand(base::Context(), "thread/read", nullptr); });
  peer->Reply(peer->TakeRequest("thread/read"), 7);
  EXPECT_EQ(got.get(), Json(7));
}

TEST(CoreTest, CloseEndsAWaitWithoutAFailure) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  auto obs = run->Observations();
  auto got = std::async(std::launch::async,
                        [&] { return run->demand(run->ctx, "initialize", Json::object()); });
  peer->TakeRequest("initialize");
  run->Close();
  EXPECT_THROW(got.get(), base::Error);
  EXPECT_FALSE(obs.Recv(base::Context().WithTimeout(50 * base::kMillisecond)));
}

TEST(CoreTest, AStartFailureCarriesTheFirstFourWarnings) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer, {}, nullptr, false);
  auto obs = run->Observations();
  for (const char* w : {"a", "b", "c", "d", "e"}) run->warn(w);
  run->failStart("no thread");
  run->failStart("again");  // once only
  Observation o = testing::Next(obs);
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error, "codex: no thread (a; b; c; d)");
  run->Close();
  EXPECT_FALSE(obs.Recv(base::Context().WithTimeout(50 * base::kMillisecond)));
}

TEST(CoreTest, TheProgramEndingBeforeItsHandshakeFailsTheStart) {
  auto peer = std::make_shared<Peer>();
  RunSpec spec;
  spec.Channel = peer;
  spec.WorkingDir = "/";
  auto run = std::make_shared<AppServerRun>(spec, nullptr, base::Duration::zero());
  auto obs = run->Observations();
  run->begin(false);
  peer->End();
  Observation o = testing::Next(obs);
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error, "codex: codex ended before its handshake");
  EXPECT_TRUE(run->reading.Wait(base::Context().WithTimeout(testing::kWait)));
  // Finished: what is queued is delivered, then the stream ends.
  run->Finish();
  EXPECT_FALSE(obs.Recv(base::Context().WithTimeout(testing::kWait)));
}

// The threads of this process.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(CoreTest, NothingOfARunOutlivesItsClose) {
  auto peer = std::make_shared<Peer>();
  const size_t before = Threads();
  auto run = StartedRun(peer);
  auto obs = run->Observations();
  run->Close();
  // The read task and the queue's pump have ended; a thread's end may show a moment after its
  // join.
  EXPECT_TRUE(testing::Settles(*run, [&] { return Threads() <= before; }))
      << Threads() << " threads, " << before << " before";
  EXPECT_FALSE(obs.Recv(base::Context().WithTimeout(testing::kWait)));
  // Nothing starts after: neither the task of Finish, nor a timer, nor any other.
  run->Finish();
  std::atomic<bool> fired{false};
  run->after(base::Duration::zero(), [&] { fired = true; });
  EXPECT_FALSE(run->work.Start([](std::stop_token) {}));
  EXPECT_TRUE(testing::Settles(*run, [&] { return Threads() <= before; }));
  run.reset();
  EXPECT_FALSE(fired);
}

TEST(CoreTest, TimersFireOnTheRunsClockUnlessStopped) {
  base::FakeTime clock(base::Time{});
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer, {}, &clock, false);
  base::Signal fired, stopped_fired;
  run->after(base::kSecond, [&] { fired.Notify(); });
  auto stop = run->after(base::kSecond, [&] { stopped_fired.Notify(); });
  clock.AwaitSleepers(2);
  stop->request_stop();
  clock.Advance(base::kSecond);
  EXPECT_TRUE(fired.Wait(base::Context().WithTimeout(testing::kWait)));
  run->Close();  // joins every task, the stopped timer's too
  EXPECT_FALSE(stopped_fired.Notified());
}

}  // namespace
}  // namespace quav::session::harness::codex
