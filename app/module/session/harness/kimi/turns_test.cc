// Turns: prompts and their instructions, the wait for Kimi's log, interrupts and tuning.
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/module/session/harness/blocks.h"
#include "app/module/session/harness/fixture/peer_channel.h"
#include "app/module/session/harness/kimi/kimi_testing.h"
#include "app/module/session/harness/kimi/run.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/signal.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::kimi {
namespace {

using base::FailureText;
using Failure = harness::fixture::PeerChannel::Failure;
using testing::Chunk;
using testing::Kinds;
using testing::Next;
using testing::Rig;
using testing::Until;

// The text of each block in order. A block without text gives an empty string, so the count still
// matches the prompt.
std::vector<std::string> Texts(const Json& prompt) {
  std::vector<std::string> out;
  for (const Json& b : prompt["params"]["prompt"]) out.push_back(b.value("text", ""));
  return out;
}

// An empty string leaves that setting as it is, so Set("", "", "plan") changes the mode alone.
harness::Settings Set(const std::string& model, const std::string& effort,
                      const std::string& mode) {
  harness::Settings s;
  s.Model = model;
  s.Effort = effort;
  s.Mode = mode;
  return s;
}

RunSpec Instructed() {
  RunSpec spec;
  Assist a;
  a.Instructions = "Be brief.";
  spec.Assist = a;
  return spec;
}

// An open request of Kimi's under the key, with its id, of the turn (none when empty), a form or
// not.
void Hold(Rig& rig, const std::string& key, const Json& id, const std::string& turn,
          bool form = false) {
  // The key and the id are separate: n:7 goes with the number 7 and s:f with the string f, and the
  // answer must carry the id in its own JSON type.
  auto ask = std::make_shared<Ask>();
  ask->id = id;
  ask->turn = turn;
  ask->form = form;
  // The run's other threads use asks too, so even a test changes it only under mu.
  std::lock_guard lock(rig.run->mu);
  rig.run->asks[key] = ask;
}

// Ends the running turn with a word and end_turn, and reads its end.
void EndWithAWord(Rig& rig, const Json& prompt) {
  // The word matters: a turn that said something does not count as answered empty, so the reply
  // ends it at once and the log is not waited for.
  rig.peer->Update(Chunk("ok"));
  rig.peer->Reply(prompt, Json{{"stopReason", "end_turn"}});
  Until(rig.obs, KindReady);
}

TEST(TurnsTest, InstructionsGoWithTheFirstPromptOnly) {
  Rig rig;
  rig.Ready(Instructed());
  // The first prompt cannot be written: the next one carries the instructions.
  rig.peer->FailNext(Failure::kNotDelivered);
  Input in;
  in.Text = "first";
  // The caller gets the error as it was thrown, while the turn's own failure below carries the
  // prefix "kimi: ".
  EXPECT_EQ(FailureText([&] { rig.run->Submit(base::Context(), in); }),
            "launcher: frame was not delivered");
  std::vector<Observation> os = Until(rig.obs, KindReady);
  // The turn opens before the prompt is written, so the failed write shows as a full turn: opened,
  // failed, and ready again.
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindTurnOpened, KindTurnFailed, KindReady}));
  EXPECT_EQ(os[1].End, EndOther);
  EXPECT_EQ(os[1].Error, "kimi: launcher: frame was not delivered");

  Json prompt = rig.Prompt("second");
  // The failed prompt had already marked the instructions as given; they come again only because
  // start took that back.
  EXPECT_THAT(Texts(prompt), ::testing::ElementsAre(InstructionsBlock("Be brief."), "second"));
  EXPECT_EQ(prompt["params"]["sessionId"], testing::kSession);
  EndWithAWord(rig, prompt);
  prompt = rig.Prompt("third");
  EXPECT_THAT(Texts(prompt), ::testing::ElementsAre("third"));
}

TEST(TurnsTest, CommandsCarryNoInstructionsAndHostEventsDo) {
  Rig rig;
  rig.Ready(Instructed());
  Input cmd;
  cmd.Kind = InputCommand;
  // The blanks in front are there on purpose: they must reach Kimi untouched and still not hide
  // the command's name.
  cmd.Text = "  /compact keep it short";
  rig.run->Submit(base::Context(), cmd);
  Observation opened = Next(rig.obs);
  EXPECT_EQ(opened.Source, SourcePerson);
  Json prompt = rig.peer->TakeRequest("session/prompt");
  EXPECT_THAT(Texts(prompt), ::testing::ElementsAre("  /compact keep it short"));
  {
    std::lock_guard lock(rig.run->mu);
    EXPECT_EQ(rig.run->active->command, "compact");
    EXPECT_TRUE(rig.run->active->local);
    // A local command is not looked for in the log, so nothing may be waiting.
    EXPECT_TRUE(rig.run->awaiting.empty());
  }
  rig.peer->Update(Chunk("Compacted."));
  rig.peer->Reply(prompt, Json{{"stopReason", "end_turn"}});
  Until(rig.obs, KindReady);

  Input host;
  host.Kind = InputHost;
  host.Host = "timer";
  host.Text = "wake up";
  rig.run->Submit(base::Context(), host);
  EXPECT_EQ(Next(rig.obs).Source, SourceHost);
  prompt = rig.peer->TakeRequest("session/prompt");
  std::vector<std::string> texts = Texts(prompt);
  ASSERT_EQ(texts.size(), 2u);
  // The command before did not use up the instructions, so this first prompt that is no command
  // carries them.
  EXPECT_EQ(texts[0], InstructionsBlock("Be brief."));
  std::lock_guard lock(rig.run->mu);
  EXPECT_EQ(rig.run->awaiting.size(), 1u);
  // The turn remembers the blocks as sent, instructions included, not just the text of the host
  // event.
  EXPECT_EQ(rig.run->active->blocks, texts);
}

TEST(TurnsTest, NoPromptUnlessAtThePrompt) {
  Rig rig;
  // Opened but without the handshake, so the run is not ready yet.
  rig.Open();
  Input in;
  in.Text = "early";
  // Before the handshake is done.
  EXPECT_EQ(FailureText([&] { rig.run->Submit(base::Context(), in); }),
            "adapter: the harness is not at a prompt");
  // The mode plan is a known one, so the refusal comes from the state of the run and not from the
  // value.
  EXPECT_EQ(FailureText([&] { rig.run->Tune(base::Context(), Set("", "", "plan")); }),
            "adapter: the harness is not at a prompt");
  rig.Handshake();
  Until(rig.obs, KindReady);
  // Left unanswered, which keeps the turn active for the next check.
  rig.Prompt();
  EXPECT_EQ(FailureText([&] { rig.run->Submit(base::Context(), in); }),
            "adapter: the harness is not at a prompt");
  // The refused calls must fail before anything is written to Kimi.
  rig.ExpectNothingMoreSent();
}

TEST(TurnsTest, TurnOfKimisOwnHoldsThePrompt) {
  Rig rig;
  rig.Ready();
  {
    std::lock_guard lock(rig.run->mu);
    auto own = std::make_shared<Turn>();
    own->id = "t1";
    // Stands in for a turn read from the log. Being active is enough to refuse a prompt; fromLog
    // is what makes Interrupt refuse.
    own->own = own->fromLog = true;
    rig.run->active = own;
  }
  Input in;
  in.Text = "hi";
  EXPECT_EQ(FailureText([&] { rig.run->Submit(base::Context(), in); }),
            "adapter: the harness is not at a prompt");
  EXPECT_EQ(FailureText([&] { rig.run->Interrupt(base::Context()); }),
            "harness refused interrupt: Kimi runs this turn past its ACP (a turn of its own, or a "
            "message it queued behind one), and session/cancel does not stop it");
}

// Kimi answered end_turn without a word while its log is followed: the log decides, and a
// 3 s check that finds the log idle ends the turn.
TEST(TurnsTest, EmptyAnswerWaitsForTheLog) {
  Rig rig;
  rig.Ready();
  {
    std::lock_guard lock(rig.run->mu);
    // Set before the reply arrives, since that is when the run decides whether to leave the end to
    // the log.
    rig.run->following = true;
  }
  Json prompt = rig.Prompt();
  rig.peer->Reply(prompt, Json{{"stopReason", "end_turn"}});
  // The sleeper is the timer of the first look at the log. Waiting for it shows that the reply has
  // been handled, so the empty Sync below proves that no end was reported.
  rig.clock.AwaitSleepers(1);
  EXPECT_TRUE(rig.Sync().empty());
  {
    std::lock_guard lock(rig.run->mu);
    ASSERT_TRUE(rig.run->active);
    // From here on the turn belongs to the log, which is why the interrupt below is refused
    // although the prompt went through the ACP.
    EXPECT_TRUE(rig.run->active->fromLog);
    rig.run->logRunning = true;
  }
  // The first 40 characters are enough to tell this refusal from those for background tasks and
  // compactions.
  EXPECT_EQ(FailureText([&] { rig.run->Interrupt(base::Context()); }).substr(0, 40),
            "harness refused interrupt: Kimi runs thi");
  // The log shows a turn running: the wait goes on.
  rig.clock.Advance(kLogStep);
  // A new sleeper shows that the check ran, found the log busy and set the next one.
  rig.clock.AwaitSleepers(1);
  EXPECT_TRUE(rig.Sync().empty());
  {
    std::lock_guard lock(rig.run->mu);
    rig.run->logRunning = false;
  }
  // With logRunning false and no prompt open in the log, this check ends the turn.
  rig.clock.Advance(kLogStep);
  std::vector<Observation> os = Until(rig.obs, KindReady);
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindTurnFailed, KindReady}));
  EXPECT_EQ(os[0].Error,
            "kimi: the turn ended with no reply, and Kimi's record of the session says nothing "
            "of it");
  EXPECT_EQ(os[0].End, EndOther);
  std::lock_guard lock(rig.run->mu);
  // A turn given up this way does not stay claimable, unlike one that ended with its reply.
  EXPECT_TRUE(rig.run->awaiting.empty());
  EXPECT_FALSE(rig.run->active);
}

TEST(TurnsTest, LogWaitHasACap) {
  Rig rig;
  rig.Ready();
  {
    std::lock_guard lock(rig.run->mu);
    rig.run->following = true;
    rig.run->logOpen = 4;  // the log shows a prompt open, and never its end
  }
  Json prompt = rig.Prompt();
  rig.peer->Reply(prompt, Json{{"stopReason", "end_turn"}});
  rig.clock.AwaitSleepers(1);
  // One ordinary step first: an open prompt alone, without logRunning, must keep the wait going.
  rig.clock.Advance(kLogStep);
  rig.clock.AwaitSleepers(1);
  EXPECT_TRUE(rig.Sync().empty());
  // With the step before, 30 minutes and 3 seconds have now passed, which is beyond the cap of 30
  // minutes.
  rig.clock.Advance(30 * base::kMinute);
  std::vector<Observation> os = Until(rig.obs, KindReady);
  // The notice comes before the failure, and both carry the same text.
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindNotice, KindTurnFailed, KindReady}));
  const std::string note =
      "kimi: Kimi's record of the session kept showing the turn running past 30m0s, so quav "
      "stopped waiting for its end; Kimi may still be working on it";
  EXPECT_EQ(os[0].Text, note);
  EXPECT_EQ(os[0].TurnID, "t1");
  EXPECT_EQ(os[1].Error, note);
  // The run takes the next prompt.
  rig.Prompt("next");
}

TEST(TurnsTest, EmptyAnswerTakesAnEndTheLogGaveFirst) {
  Rig rig;
  rig.Ready();
  Json prompt = rig.Prompt();
  {
    std::lock_guard lock(rig.run->mu);
    rig.run->following = true;
    Observation end;
    end.Kind = KindTurnFailed;
    end.End = EndLimited;
    end.Error = "kimi: [rate_limit] slow down";
    // The end is known before the reply comes and is given without a turn id.
    rig.run->active->logEnd = end;
  }
  rig.peer->Reply(prompt, Json{{"stopReason", "end_turn"}});
  // The clock is not advanced: an end already at hand is used at once, with no look at the log
  // first.
  std::vector<Observation> os = Until(rig.obs, KindReady);
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindTurnFailed, KindReady}));
  EXPECT_EQ(os[0].End, EndLimited);
  // The id was filled in when the turn was finished.
  EXPECT_EQ(os[0].TurnID, "t1");
}

TEST(TurnsTest, EndedTurnsStayClaimableForAMinute) {
  Rig rig;
  rig.Ready();
  EndWithAWord(rig, rig.Prompt("one"));
  // Prompt two starts 59 s after t1 ended, so t1 is still kept.
  rig.clock.Advance(59 * base::kSecond);
  EndWithAWord(rig, rig.Prompt("two"));
  // Now t1 ended exactly 60 s ago and t2 1 s ago. The limit itself counts as too old, so the third
  // prompt drops t1 and keeps t2.
  rig.clock.Advance(base::kSecond);
  rig.Prompt("three");
  std::lock_guard lock(rig.run->mu);
  std::vector<std::string> ids;
  // Old turns are cleared when a prompt is added, so the list is read only after the third has
  // gone out.
  for (const auto& t : rig.run->awaiting) ids.push_back(t->id);
  EXPECT_THAT(ids, ::testing::ElementsAre("t2", "t3"));
}

TEST(TurnsTest, InterruptTwiceSendsOneCancel) {
  Rig rig;
  rig.Ready();
  Json prompt = rig.Prompt();
  // Interrupt blocks until the turn has ended, so it needs a thread of its own while the test
  // plays Kimi.
  std::thread first([&] { rig.run->Interrupt(base::Context()); });
  Json cancel = rig.peer->TakeRequest("session/cancel");
  // No id makes it a notification, to which Kimi owes no reply.
  EXPECT_FALSE(cancel.contains("id"));
  EXPECT_EQ(cancel["params"], (Json{{"sessionId", testing::kSession}}));
  // Starts only after the cancel was taken, so the turn is surely marked as stopping by then.
  std::thread second([&] { rig.run->Interrupt(base::Context()); });
  rig.clock.AwaitSleepers(2);  // both wait for the turn's end
  // The one reply ends the turn and lets both callers return.
  rig.peer->Reply(prompt, Json{{"stopReason", "cancelled"}});
  first.join();
  second.join();
  std::vector<Observation> os = Until(rig.obs, KindReady);
  EXPECT_EQ(os[0].Error, "interrupted");
  // A second cancel would show up here.
  rig.ExpectNothingMoreSent();
}

TEST(TurnsTest, InterruptAnswersTheTurnsAsksAsCancelled) {
  Rig rig;
  rig.Ready();
  Json prompt = rig.Prompt();
  // One ask with a numeric id and one form with a string id, since each kind is answered in its
  // own shape.
  Hold(rig, "n:7", 7, "t1");
  Hold(rig, "s:f", "f", "t1", true);
  Hold(rig, "n:9", 9, "");  // asked while no turn ran: left open
  std::thread stop([&] { rig.run->Interrupt(base::Context()); });
  // The cancel goes out before the answers, so it is taken first.
  rig.peer->TakeRequest("session/cancel");
  // Both answers are due, but the order between them is left open.
  std::vector<Json> answers = {rig.peer->TakeMessage(), rig.peer->TakeMessage()};
  EXPECT_THAT(answers, ::testing::UnorderedElementsAre(Json::parse(R"({"id":7,"jsonrpc":"2.0",
                                           "result":{"outcome":{"outcome":"cancelled"}}})"),
                                                       Json::parse(R"({"id":"f","jsonrpc":"2.0",
                                           "result":{"action":"cancel"}})")));
  rig.peer->Reply(prompt, Json{{"stopReason", "cancelled"}});
  stop.join();
  std::lock_guard lock(rig.run->mu);
  // The answered asks are gone from the run, and only the one that belongs to no turn is left.
  EXPECT_EQ(rig.run->asks.size(), 1u);
  EXPECT_TRUE(rig.run->asks.contains("n:9"));
}

// A cancel that surely did not reach Kimi leaves the turn as it was: not stopping, its asks
// open, and a later interrupt sends the cancel.
TEST(TurnsTest, InterruptWhoseCancelWasNotDelivered) {
  Rig rig;
  rig.Ready();
  Json prompt = rig.Prompt();
  Hold(rig, "n:7", 7, "t1");
  rig.peer->FailNext(Failure::kNotDelivered);
  // No thread is needed: the failed write throws before the wait for the turn's end begins.
  EXPECT_EQ(FailureText([&] { rig.run->Interrupt(base::Context()); }),
            "launcher: frame was not delivered");
  {
    std::lock_guard lock(rig.run->mu);
    EXPECT_FALSE(rig.run->active->stopping);
    EXPECT_TRUE(rig.run->asks.contains("n:7"));
  }
  // Because stopping was taken back, this interrupt counts as the first and sends the cancel
  // again.
  std::thread stop([&] { rig.run->Interrupt(base::Context()); });
  rig.peer->TakeRequest("session/cancel");
  rig.peer->TakeMessage();  // the ask, answered cancelled
  rig.peer->Reply(prompt, Json{{"stopReason", "cancelled"}});
  stop.join();
}

TEST(TurnsTest, InterruptRefusals) {
  Rig rig;
  rig.Ready();
  // Neither a turn nor a background task is there, which gives the plain error.
  EXPECT_EQ(FailureText([&] { rig.run->Interrupt(base::Context()); }),
            "adapter: the harness runs no turn");
  {
    std::lock_guard lock(rig.run->mu);
    auto task = std::make_shared<BgTask>();
    // A running task changes the answer, even though there is still no turn to stop.
    task->running = true;
    rig.run->tasks["bg-1"] = task;
  }
  EXPECT_EQ(FailureText([&] { rig.run->Interrupt(base::Context()); }),
            "harness refused interrupt: Kimi stops no task it runs in the background over its "
            "ACP: its /tasks lists them, and its agent can stop one when asked");

  // The task above is still marked running, but tasks are looked at only when no turn runs, so the
  // compaction's refusal is the one that comes.
  rig.run->Compact(base::Context(), "");
  EXPECT_EQ(Next(rig.obs).Kind, KindTurnOpened);
  // For a compaction this reply does not end the turn; it only marks it as replied.
  rig.peer->Reply(rig.peer->TakeRequest("session/prompt"), Json{{"stopReason", "end_turn"}});
  // The reply is handled on another thread, so the test waits for its mark before it interrupts.
  ASSERT_TRUE(rig.Settles([&] { return rig.run->active->compact->replied; }));
  EXPECT_EQ(FailureText([&] { rig.run->Interrupt(base::Context()); }),
            "harness refused interrupt: Kimi compacts in the background and does not stop a "
            "compaction it began");
}

TEST(TurnsTest, InterruptGivesUpAfterTheWait) {
  Rig rig;
  rig.Ready();
  rig.Prompt();
  std::string failure;
  std::thread stop([&] { failure = FailureText([&] { rig.run->Interrupt(base::Context()); }); });
  rig.peer->TakeRequest("session/cancel");
  // Time may move only once the interrupt is asleep; advanced earlier, the clock would not count
  // towards its wait.
  rig.clock.AwaitSleepers(1);
  rig.clock.Advance(30 * base::kSecond);
  stop.join();
  EXPECT_EQ(failure, "harness refused interrupt: Kimi did not end the turn within 30s");
  std::lock_guard lock(rig.run->mu);
  // Giving up ends only the wait. The turn stays marked as stopping, so a later interrupt would
  // wait again without a second cancel.
  EXPECT_TRUE(rig.run->active->stopping);
}

// Close ends an interrupt that waits for the turn's end at once, not after the wait.
TEST(TurnsTest, CloseEndsAWaitingInterrupt) {
  Rig rig;
  rig.Ready();
  rig.Prompt();
  std::string failure;
  base::Signal returned;
  std::thread stop([&] {
    // The text is written before the signal, and the test reads it only after join, so the two
    // threads never touch it at once.
    failure = FailureText([&] { rig.run->Interrupt(base::Context()); });
    returned.Notify();
  });
  rig.peer->TakeRequest("session/cancel");
  rig.clock.AwaitSleepers(1);  // the interrupt waits for the turn's end
  rig.run->Close();
  // The run's clock has not moved yet, so a return here can only come from Close.
  EXPECT_TRUE(returned.Wait(base::Context().WithTimeout(testing::kWait)));
  rig.clock.Advance(30 * base::kSecond);  // frees an interrupt that did not return
  stop.join();
  EXPECT_EQ(failure, "context canceled");
}

TEST(TurnsTest, Tune) {
  Rig rig;
  rig.Ready();
  // max is not among the efforts known for Kimi at all, so it is refused before anything is sent.
  // The effort high further down is a known one and fails later, against the model.
  EXPECT_EQ(FailureText([&] { rig.run->Tune(base::Context(), Set("", "max", "")); }),
            "harness refused set_effort (unsupported_effort): Kimi has no thinking \"max\"");
  EXPECT_EQ(FailureText([&] { rig.run->Tune(base::Context(), Set("", "", "edits")); }),
            "harness refused set_mode (unsupported_mode): Kimi has no mode given for edits");

  // Between turns: model, effort and mode, each with its request, then the settings.
  std::thread tune([&] { rig.run->Tune(base::Context(), Set("k2", "on", "plan")); });
  // The three requests come one after the other, model first, then effort, then mode, and each is
  // answered before the next is taken.
  Json set = rig.peer->TakeRequest("session/set_config_option");
  EXPECT_EQ(set["params"], Json::parse(R"({"configId":"model","sessionId":"ses-1",
                                           "value":"kimi-code/k2"})"));
  Json options = testing::DefaultOptions();
  // The short name k2 was sent as kimi-code/k2, and the reply shows the model under that full name
  // as current.
  options[0]["currentValue"] = "kimi-code/k2";
  rig.peer->Reply(set, Json{{"configOptions", options}});
  set = rig.peer->TakeRequest("session/set_config_option");
  EXPECT_EQ(set["params"]["value"], "on");
  // An empty result is accepted as success.
  rig.peer->Reply(set, Json::object());
  Json mode = rig.peer->TakeRequest("session/set_mode");
  EXPECT_EQ(mode["params"]["modeId"], "plan");
  rig.peer->Reply(mode, Json::object());
  tune.join();
  // All three changes give a single settings report, after the last request.
  Observation s = Next(rig.obs);
  EXPECT_EQ(s.Kind, KindSettings);
  EXPECT_EQ(s.Model, "kimi-code/k2");
  EXPECT_EQ(s.Mode, "Plan");

  // During a turn only the mode may change.
  Json prompt = rig.Prompt();
  // Refused before any request, so the next one the peer sees is the set_mode below.
  EXPECT_EQ(FailureText([&] { rig.run->Tune(base::Context(), Set("k2", "", "")); }),
            "adapter: the harness is not at a prompt");
  std::string liveFailure;
  std::thread live([&] {
    liveFailure = FailureText([&] { rig.run->Tune(base::Context(), Set("", "", "bypass")); });
  });
  mode = rig.peer->TakeRequest("session/set_mode");
  // The mode bypass goes to Kimi under its own name, auto.
  EXPECT_EQ(mode["params"]["modeId"], "auto");
  rig.peer->Fail(mode, -32602, "no such mode");
  live.join();
  EXPECT_EQ(liveFailure, "harness refused set_mode: no such mode");
  EXPECT_EQ(Next(rig.obs).Kind, KindSettings);  // a request went out, even though it failed

  // An effort the model's thinking does not take is refused once live.
  EndWithAWord(rig, prompt);
  // The turn has ended, so this is no question of timing: the effort passes the first check and is
  // refused because the current model offers only on and off.
  std::string failure = FailureText([&] { rig.run->Tune(base::Context(), Set("", "high", "")); });
  EXPECT_EQ(failure,
            "harness refused set_effort (unsupported_effort): the model kimi-code/k2 takes "
            "thinking on, off, not high");
  // Nothing was sent for the refused effort, so no settings report may follow either.
  rig.ExpectNothingMore();
}

// Close ends every task of the run before it returns: its timers and the follower of Kimi's
// log, which sleep on the run's clock, are all gone once it has.
TEST(TurnsTest, CloseEndsTheRunsTimersAndFollower) {
  // mkdtemp writes the real name over the X characters, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/kimi-home-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  Rig rig;
  Adapter a;
  a.Home = dir;
  // With a home directory to look in, the run starts its follower of the log, one of the two
  // sleepers awaited below.
  rig.Ready({}, a);
  rig.run->Compact(base::Context(), "");
  EXPECT_EQ(Next(rig.obs).Kind, KindTurnOpened);
  rig.peer->Reply(rig.peer->TakeRequest("session/prompt"), Json{{"stopReason", "end_turn"}});
  rig.clock.AwaitSleepers(2);  // the follower's poll and the compaction wait
  rig.run->Close();
  // Checked straight after Close with no wait in between, so a task that ended a little later
  // would fail the test.
  EXPECT_EQ(rig.clock.Sleepers(), 0);
  ::rmdir(dir);
}

TEST(TurnsTest, DescribeAndEdits) {
  struct Row {
    const char* args;
    const char* summary;
    const char* input;
    const char* description;
  };
  for (const Row& r : {
           // The command wins over the path; the summary stops at the line break while the input
           // keeps both lines.
           Row{R"({"command":"ls -la\nmore","path":"x","description":"list"})", "ls -la",
               "ls -la\nmore", "list"},
           Row{R"({"url":"https://a.example/x\nnext"})", "https://a.example/x", "", ""},
           Row{R"({"path":"","file_path":"src/a.cc","pattern":"p"})", "src/a.cc", "", ""},
           Row{R"({"command":7,"query":"what"})", "what", "", ""},
           Row{R"({})", "", "", ""},
       }) {
    // The name Any belongs to no tool in particular, which shows that the description rests on the
    // arguments alone.
    Described d = describe("Any", Json::parse(r.args));
    EXPECT_EQ(d.summary, r.summary) << r.args;
    EXPECT_EQ(d.input, r.input) << r.args;
    EXPECT_EQ(d.description, r.description) << r.args;
  }
  // A relative path is joined to the working directory and cleaned, while the absolute one below
  // ignores /work and only loses its double slash.
  EXPECT_THAT(edits("Write", Json::parse(R"({"path":"src/../a.txt"})"), "/work"),
              ::testing::ElementsAre("/work/a.txt"));
  EXPECT_THAT(edits("Edit", Json::parse(R"({"path":"/abs//b.txt"})"), "/work"),
              ::testing::ElementsAre("/abs/b.txt"));
  // Read changes no file, so its path is not reported. The next two give none because an empty
  // path and a path of the wrong type both read as empty.
  EXPECT_TRUE(edits("Read", Json::parse(R"({"path":"a"})"), "/work").empty());
  EXPECT_TRUE(edits("Write", Json::parse(R"({"path":""})"), "/work").empty());
  EXPECT_TRUE(edits("Write", Json::parse(R"({"path":3})"), "/work").empty());
  EXPECT_EQ(argsOf(R"({"a":1})"), Json::parse(R"({"a":1})"));
  // Valid JSON that is no object counts as no arguments, just like empty or broken text.
  EXPECT_TRUE(argsOf("[1]").is_null());
  EXPECT_TRUE(argsOf("").is_null());
  EXPECT_TRUE(argsOf("{broken").is_null());
}

}  // namespace
}  // namespace quav::session::harness::kimi
