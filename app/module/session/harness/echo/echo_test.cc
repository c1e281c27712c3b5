/*
 * Drives the echo agent through an in-memory channel and a fake clock, and compares what it
 * reports with exact text. The fixture opens a run, submits input and reads observations one at a
 * time, checking that each has the next sequence number and the current fake time. An unexpected
 * extra observation therefore breaks the next read. Delays pass only when a test advances the
 * clock, and lines can be held back, released, injected or made to fail in order to force an
 * ordering. Single acts are covered by a parameterized table, while longer exchanges have tests of
 * their own.
 */
#include "app/module/session/harness/echo/echo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "app/module/session/harness/blocks.h"
#include "app/module/session/harness/echo/echo_testutil.h"
#include "base/clock.h"
#include "base/temp_dir.h"

namespace quav::session::harness::echo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The length of one scripted step: retries, tool calls, goal turns and compactions each wait this
// long on the fake clock before they go on.
constexpr base::Duration kStep = 300 * base::kMillisecond;

// A deadline in real time for waits that must end; generous for a loaded machine.
base::Context Patience() { return base::Context().WithTimeout(30 * base::kSecond); }

// Tells whether the call failed with the given sentinel. It returns false both when nothing is
// thrown and when another error is thrown, so EXPECT_FALSE on it does not prove that the call
// succeeded.
template <class E>
bool ThrowsSentinel(E&& call, const base::Sentinel& s) {
  try {
    call();
  } catch (const std::exception& e) {
    return base::Is(e, s);
  }
  return false;
}

// Holds one run with its channel, clock and observation stream. The helpers fail the running test
// themselves when an observation is missing, out of sequence or stamped with another time.
class EchoTest : public ::testing::Test {
 protected:
  // Opens a run on the fixture's channel, replacing whatever channel the spec held. The default
  // runtime id rt_1 is what shows up in expected texts such as echo-rt_1 and echo-rt_1/rt_1/t1.
  // The adapter is a local that is gone once this returns, while the run goes on using the clock
  // it pointed to.
  void Open(RunSpec spec = {}) {
    if (spec.RuntimeID.empty()) spec.RuntimeID = "rt_1";
    spec.Channel = channel_;
    Adapter adapter;
    adapter.Clock = &clock_;
    run_ = adapter.Open({}, spec);
    out_ = run_->Observations();
  }
  // Opens a run and discards its start sequence of conversation, ready, settings and commands. A
  // spec with Resume or Fork produces a fifth observation, so such a run needs Open and its own
  // count.
  void OpenPast(RunSpec spec = {}) {
    Open(std::move(spec));
    Take(4);
  }

  // Reads one observation and checks its number and time. Because At is compared with the clock as
  // it stands now, a test must take what is already queued before it advances the clock. With
  // nothing to read it records a failure and returns an empty observation.
  Observation Next() {
    std::optional<Observation> o = out_.Recv(Patience());
    if (!o) {
      ADD_FAILURE() << "no observation came";
      return {};
    }
    EXPECT_EQ(o->Seq, ++seq_) << Describe(*o);
    EXPECT_EQ(o->At, clock_.Now()) << Describe(*o);
    return *o;
  }
  // Reads exactly n observations as text. Tests also use it to skip ones they have no interest in,
  // and the number and time checks still run on those.
  std::vector<std::string> Take(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(Describe(Next()));
    return out;
  }
  // Lets the agent's next delay pass once `sleepers` delays wait on the clock.
  void Pass(base::Duration d, int sleepers = 1) {
    // Waiting first matters because the agent runs on its own tasks. If the clock moved before the
    // agent had begun its delay, the delay would count from the later time and the step would
    // never come due.
    clock_.AwaitSleepers(sleepers);
    clock_.Advance(d);
  }

  // Sends plain text as a message or a command. Input with memory, quotes or a sender is built by
  // the tests themselves and handed to the run directly.
  void Submit(std::string text, InputKind kind = InputMessage) {
    Input in;
    in.Kind = kind;
    in.Text = std::move(text);
    run_->Submit({}, in);
  }
  // Answers with a choice only. Inside the fixture this name hides the type of the same name,
  // which is why the type is written as harness::Answer here and in the tests.
  void Answer(const std::string& request, std::string choice) {
    harness::Answer a;
    a.Choice = std::move(choice);
    run_->Respond({}, request, a);
  }
  // Reaches an optional interface of the run, such as Tuner or Goaler, and fails the test when the
  // run does not offer it.
  template <class C>
  C& As() {
    C* c = Capability<C>(run_);
    EXPECT_NE(c, nullptr);
    return *c;
  }
  // Sends a goal change and returns the goal as it stands afterwards, or nothing when no goal is
  // left. It passes a deadline because the call waits for its own line to come back over the
  // channel.
  std::optional<Goal> ChangeGoal(GoalAction action, std::string objective = {},
                                 int64_t budget = 0) {
    GoalChange change;
    change.Action = action;
    change.Objective = std::move(objective);
    change.Budget = budget;
    return As<Goaler>().ChangeGoal(Patience(), change);
  }

  // Declared before run_ because members are destroyed in reverse order: the run holds a plain
  // pointer to this clock, so the clock has to outlive it. The fixed start time keeps stamps
  // independent of the machine.
  base::FakeTime clock_{base::FromUnixMilli(1'800'000'000'000)};
  std::shared_ptr<MemChannel> channel_ = std::make_shared<MemChannel>();
  std::shared_ptr<harness::Run> run_;
  Receiver<Observation> out_;
  // The number of the last observation read. A new run counts from 1 again, so a test that opens
  // several runs sets this back to 0 before each.
  int64_t seq_ = 0;
};

// ---- the adapter, the start and the end of a run ----

TEST_F(EchoTest, FeaturesAndLaunchAdditions) {
  // Features are asked of an adapter that has no clock, channel or run, since they describe the
  // harness and not one session.
  Adapter adapter;
  harness::Features f = adapter.Features();
  EXPECT_THAT(f.Listed(),
              ElementsAre("messages", "held_requests", "fork", "model", "interrupt", "compact",
                          "compact_instructions", "live_settings", "goal", "commands"));
  EXPECT_TRUE(f.Resume);
  EXPECT_TRUE(f.MemoryTaken);
  EXPECT_THAT(f.Modes, ElementsAre("ask", "bypass"));
  EXPECT_TRUE(f.Efforts.empty());
  EXPECT_TRUE(f.Models.empty());

  Open();
  EXPECT_TRUE(run_->Args().empty());
  EXPECT_TRUE(run_->Unset().empty());
  // The run adds no arguments and unsets nothing; this one variable is all it contributes to the
  // launch.
  EXPECT_EQ(run_->Env(), (StringMap{{"QUAV_ADAPTER", "echo"}}));
  EXPECT_NE(Capability<Compactor>(run_), nullptr);
  EXPECT_NE(Capability<Interrupter>(run_), nullptr);
  EXPECT_NE(Capability<Tuner>(run_), nullptr);
  EXPECT_NE(Capability<Finisher>(run_), nullptr);
  EXPECT_NE(Capability<Goaler>(run_), nullptr);
  // Interfaces the run does not offer come back as null, which is how a caller finds out what a
  // run can do.
  EXPECT_EQ(Capability<Joiner>(run_), nullptr);
  EXPECT_EQ(Capability<MCPRunner>(run_), nullptr);
  // Asking again gives the same stream and not a second one, so observations are not split between
  // two readers or delivered twice.
  EXPECT_EQ(run_->Observations(), out_);
}

// Calls the adapter directly because the fixture's Open sets a channel in every case.
TEST_F(EchoTest, OpenWithoutChannelIsRefused) {
  Adapter adapter;
  try {
    adapter.Open({}, RunSpec{});
    FAIL() << "opened";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "echo runs on the structured channel only");
  }
}

// Each case lists the complete start sequence. The ready mark comes before the settings and
// commands, and a resumed or forked run puts one message in front of it.
TEST_F(EchoTest, StartSequences) {
  struct Case {
    std::string name;
    RunSpec spec;
    std::vector<std::string> want;
  };
  // Sets both ways to continue. The fork wins: the run gets a conversation of its own, echo-rt_1,
  // and conv-r appears nowhere in the expected sequence.
  RunSpec fork;
  fork.Fork = harness::Fork{"conv-a", "m7"};
  fork.Resume = "conv-r";
  RunSpec resume;
  // Resuming keeps the given conversation id, and the model, effort and mode of the spec replace
  // the defaults. The mode is reported under another name: bypass becomes bypassPermissions.
  resume.Resume = "conv-r";
  resume.Model = "echo-9";
  resume.Effort = "high";
  resume.Mode = "bypass";
  RunSpec plan;
  // A mode the agent does not list is not refused; it runs and is reported as default.
  plan.Mode = "plan";
  const std::string commands = "KindCommands commands=[context,usage,recap,init,review,mcp]";
  const Case cases[] = {
      {"fresh",
       RunSpec{},
       {"KindConversation conv=echo-rt_1", "KindReady",
        "KindSettings model=echo-1 effort=medium mode=default version=0", commands}},
      {"fork wins over resume",
       fork,
       {"KindConversation conv=echo-rt_1",
        "KindMessage msg=forked text=\"branching conv-a through m7\" final model=echo-1",
        "KindReady", "KindSettings model=echo-1 effort=medium mode=default version=0", commands}},
      {"resume in bypass",
       resume,
       {"KindConversation conv=conv-r",
        "KindMessage msg=resumed text=\"continuing conv-r\" final model=echo-9", "KindReady",
        "KindSettings model=echo-9 effort=high mode=bypassPermissions version=0", commands}},
      {"other modes read as default",
       plan,
       {"KindConversation conv=echo-rt_1", "KindReady",
        "KindSettings model=echo-1 effort=medium mode=default version=0", commands}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a fresh run on a fresh channel, and its first observation is number 1 again.
    seq_ = 0;
    channel_ = std::make_shared<MemChannel>();
    Open(c.spec);
    // The count follows the case: four observations for a new conversation, five when a message
    // about the fork or the resumed conversation comes first.
    EXPECT_THAT(Take(c.want.size()), ElementsAreArray(c.want));
    run_->Close();
  }
}

// Checks the details of the command list, which is the fourth and last observation of the start
// sequence. The text form used elsewhere shows the names only.
TEST_F(EchoTest, CommandsOfTheHandshake) {
  Open();
  Take(3);
  Observation o = Next();
  ASSERT_EQ(o.Commands.size(), 6u);
  EXPECT_EQ(o.Commands[0].Description, "Show how full the context is");
  EXPECT_EQ(o.Commands[1].Description, "Show the session's cost and usage");
  EXPECT_THAT(o.Commands[1].Aliases, ElementsAre("cost", "stats"));
  EXPECT_EQ(o.Commands[2].Description, "Sum up the conversation so far");
  EXPECT_EQ(o.Commands[3].Description, "Write the project's instructions file");
  EXPECT_EQ(o.Commands[4].ArgumentHint, "[target]");
  EXPECT_THAT(o.Commands[4].Aliases, ElementsAre("code-review"));
  EXPECT_EQ(o.Commands[5].Description, "Manage MCP servers");
  EXPECT_EQ(o.Commands[5].ArgumentHint, "[reconnect|enable|disable]");
}

TEST_F(EchoTest, CloseEndsTheStreamAtOnceAndTwiceIsHarmless) {
  Open();  // four observations queued, none taken
  run_->Close();
  run_->Close();
  // An upper bound and not an exact count: close may come while delivery is under way, so some
  // observations can get out, but not all four.
  int delivered = 0;
  while (out_.Recv(Patience())) ++delivered;
  EXPECT_LT(delivered, 4);
  // After close each call is refused as if nothing were going on: no prompt to submit at, no turn
  // to interrupt and no request to answer.
  EXPECT_TRUE(ThrowsSentinel([&] { Submit("hi"); }, ErrNotAtPrompt));
  EXPECT_TRUE(ThrowsSentinel([&] { As<Interrupter>().Interrupt({}); }, ErrNoTurn));
  EXPECT_TRUE(ThrowsSentinel([&] { Answer("r1", "yes"); }, ErrNoOpenRequest));
}

// In contrast to Close, Finish lets the queue drain. The stream ends only after the four start
// observations and the opened turn have been read, even though that turn is never completed.
TEST_F(EchoTest, FinishDeliversEverythingQueuedThenEnds) {
  Open();
  // Keeps lines of this kind from coming back, which leaves the turn open for as long as the test
  // needs.
  channel_->HoldKinds({"person"});
  Submit("hello");  // opened, its line never comes back
  As<Finisher>().Finish();
  channel_->EndOutput();
  EXPECT_THAT(Take(5), ElementsAre("KindConversation conv=echo-rt_1", "KindReady",
                                   "KindSettings model=echo-1 effort=medium mode=default "
                                   "version=0",
                                   "KindCommands commands=[context,usage,recap,init,review,mcp]",
                                   "KindTurnOpened turn=t1 source=0"));
  EXPECT_FALSE(out_.Recv(Patience()));
  EXPECT_TRUE(ThrowsSentinel([&] { Submit("again"); }, ErrNotAtPrompt));
}

TEST_F(EchoTest, NoChannelLinesFailsOnTheStream) {
  // Has to be set before Open, because the run begins reading the channel's lines as it starts.
  channel_->FailLines("the launcher has no structured channel");
  Open();
  std::vector<std::string> got = Take(5);
  // Looks for the failure anywhere among the five, as its place relative to the four start
  // observations is not fixed. It names no turn, since none was open.
  EXPECT_THAT(got, ::testing::Contains("KindTurnFailed error=\"echo: no channel: the launcher "
                                       "has no structured channel\" end=10"));
}

// ---- the turn machine ----

TEST_F(EchoTest, PlainMessagesCountUsageAndContext) {
  // Usage counts characters. "hello" gives in=5 and its reply "echo: hello" gives out=11. The
  // second turn adds in=2 for "hi" and reports the earlier 5 as cache, so the context is 5 + 2 =
  // 7. Replies do not add to the context.
  OpenPast();
  Submit("hello");
  EXPECT_THAT(Take(5),
              ElementsAre("KindTurnOpened turn=t1 source=0",
                          "KindMessage turn=t1 msg=m1 text=\"echo: hello\" final model=echo-1",
                          "KindTurnEnded turn=t1 native=echo-rt_1/rt_1/t1 end=1 "
                          "usage{in=5 cache=0 out=11}",
                          "KindContext tokens=5 window=200000", "KindReady"));
  Submit("hi");
  EXPECT_THAT(Take(5),
              ElementsAre("KindTurnOpened turn=t2 source=0",
                          "KindMessage turn=t2 msg=m2 text=\"echo: hi\" final model=echo-1",
                          "KindTurnEnded turn=t2 native=echo-rt_1/rt_1/t2 end=1 "
                          "usage{in=2 cache=5 out=8}",
                          "KindContext tokens=7 window=200000", "KindReady"));
  // The line carries only the members that are set, and names its turn so that the agent can match
  // it when it returns.
  EXPECT_THAT(channel_->Sent()[0], R"({"kind":"person","turn":"t1","text":"hello"})");
}

// Host input opens a turn with source=1 and is noted, not echoed. The input counts 12 characters,
// and the reply has 26 more in front of them, which gives out=38.
TEST_F(EchoTest, HostEventIsNoted) {
  OpenPast();
  Input in;
  in.Kind = InputHost;
  in.Host = "ci";
  in.Text = "build passed";
  run_->Submit({}, in);
  EXPECT_THAT(Take(5), ElementsAre("KindTurnOpened turn=t1 source=1",
                                   "KindMessage turn=t1 msg=m1 text=\"noted from the host (ci): "
                                   "build passed\" final model=echo-1",
                                   "KindTurnEnded turn=t1 native=echo-rt_1/rt_1/t1 end=1 "
                                   "usage{in=12 cache=0 out=38}",
                                   "KindContext tokens=12 window=200000", "KindReady"));
}

// Covers two kinds of refusal: input that the agent can't take at all, and input that comes while
// a turn is open.
TEST_F(EchoTest, SubmitRefusals) {
  OpenPast();
  Memory memory;
  memory.Text = "note";
  Input with_memory;
  with_memory.Kind = InputCommand;
  with_memory.Text = "/usage";
  // Memory goes with messages only, so a command carrying it is refused. Host input with a sender
  // and an unknown kind are refused in the same way below.
  with_memory.Memory = memory;
  EXPECT_TRUE(ThrowsSentinel([&] { run_->Submit({}, with_memory); }, ErrCannot));
  Input host_from;
  host_from.Kind = InputHost;
  host_from.From = harness::From{};
  EXPECT_TRUE(ThrowsSentinel([&] { run_->Submit({}, host_from); }, ErrCannot));
  Input odd;
  odd.Kind = static_cast<InputKind>(7);
  EXPECT_TRUE(ThrowsSentinel([&] { run_->Submit({}, odd); }, ErrCannot));
  // These refusals come before anything is sent, and no turn is opened for them.
  EXPECT_TRUE(channel_->Sent().empty());

  // With the first line held back, t1 stays open, so a second message, a compaction and a settings
  // change all find the run away from its prompt. The count of sent lines stays at 1.
  channel_->HoldKinds({"person"});
  Submit("first");
  EXPECT_TRUE(ThrowsSentinel([&] { Submit("second"); }, ErrNotAtPrompt));
  EXPECT_TRUE(ThrowsSentinel([&] { As<Compactor>().Compact({}, ""); }, ErrNotAtPrompt));
  EXPECT_TRUE(ThrowsSentinel(
      [&] {
        As<Tuner>().Tune({}, harness::Settings{"m", "", ""});
      },
      ErrNotAtPrompt));
  EXPECT_EQ(channel_->Sent().size(), 1u);
}

// The turn is opened before its line is sent, so a failed send has to close it again on the stream
// as well as throw to the caller.
TEST_F(EchoTest, UnsentLineFailsTheTurnWithoutReady) {
  OpenPast();
  channel_->FailSends(true);
  EXPECT_TRUE(ThrowsSentinel([&] { Submit("hello"); }, ErrAnswerNotDelivered));
  EXPECT_THAT(Take(2), ElementsAre("KindTurnOpened turn=t1 source=0",
                                   "KindTurnFailed turn=t1 error=\"launcher: frame was not "
                                   "delivered\" end=10"));
  // Although no ready mark was reported, the run takes input again. The failed turn used up its
  // number, so this one is t2.
  channel_->FailSends(false);
  Submit("again");
  EXPECT_EQ(Describe(Next()), "KindTurnOpened turn=t2 source=0");
}

// Four lines come in that match no open turn: one that is not JSON, one without a kind, one for an
// unknown turn and one without a turn. None may produce an observation, as the turn opened next
// must still have the next number in sequence.
TEST_F(EchoTest, LinesThatDoNotBelongAreDropped) {
  OpenPast();
  channel_->Inject("not json");
  channel_->Inject(R"({"turn":"t1","text":"no kind"})");
  channel_->Inject(R"({"kind":"person","turn":"t9","text":"stale"})");
  channel_->Inject(R"({"kind":"person","text":"no turn"})");
  Submit("hello");
  EXPECT_EQ(Describe(Next()), "KindTurnOpened turn=t1 source=0");
  EXPECT_EQ(Describe(Next()), "KindMessage turn=t1 msg=m1 text=\"echo: hello\" final model=echo-1");
}

// Interrupting during a held request closes the request first, then fails the turn, then reports
// ready. A reader thus never sees a finished turn with a request still open.
TEST_F(EchoTest, InterruptWhileHeld) {
  OpenPast();
  Submit("ask ready?");
  Take(3);
  As<Interrupter>().Interrupt(Patience());
  EXPECT_THAT(Take(3),
              ElementsAre("KindRequestClosed turn=t1 req=r1 res=2 closed=interrupted",
                          "KindTurnFailed turn=t1 error=\"interrupted\" end=2", "KindReady"));
  // The request is gone with its turn, so a late answer is refused. A second interrupt finds no
  // turn either.
  EXPECT_TRUE(ThrowsSentinel([&] { Answer("r1", "yes"); }, ErrNoOpenRequest));
  EXPECT_TRUE(ThrowsSentinel([&] { As<Interrupter>().Interrupt({}); }, ErrNoTurn));
}

TEST_F(EchoTest, ConcurrentInterruptsSendOneLine) {
  OpenPast();
  // Holding both kinds keeps the turn open and the first interrupt waiting, so the two calls are
  // sure to overlap.
  channel_->HoldKinds({"person", "interrupt"});
  Submit("hello");
  Take(1);
  // Runs on a thread of its own because the call blocks until its line has come back, and that
  // happens only at Release.
  auto first = std::async(std::launch::async, [&] { As<Interrupter>().Interrupt(Patience()); });
  // The second call finds the first under way, whether or not its line is out yet.
  while (channel_->SentKinds().size() < 2) std::this_thread::yield();
  // Returns while the line is still held, so a second caller does not wait for the first one's
  // result and sends no line.
  As<Interrupter>().Interrupt(Patience());
  channel_->Release();  // the person's line comes back first: the turn ends normally
  // Passes on anything the first call threw. That call returns normally even though the turn had
  // ended by itself before the interrupt came back.
  first.get();
  EXPECT_THAT(channel_->SentKinds(), ElementsAre("person", "interrupt"));
  // The interrupt came back after its turn ended: it stopped nothing.
  EXPECT_THAT(Take(4), ElementsAre("KindMessage turn=t1 msg=m1 text=\"echo: hello\" final "
                                   "model=echo-1",
                                   "KindTurnEnded turn=t1 native=echo-rt_1/rt_1/t1 end=1 "
                                   "usage{in=5 cache=0 out=11}",
                                   "KindContext tokens=5 window=200000", "KindReady"));
  // A late interrupt must not carry over to a later turn, so the next message opens t2 as usual.
  Submit("next");
  EXPECT_EQ(Describe(Next()), "KindTurnOpened turn=t2 source=0");
}

// Only the message line is held, so the interrupt overtakes it and ends t1. When the message line
// then returns it names a turn that is over, and neither an echo nor a second end may follow.
TEST_F(EchoTest, LineAfterItsTurnWasInterruptedIsDropped) {
  OpenPast();
  channel_->HoldKinds({"person"});
  Submit("hello");
  Take(1);
  As<Interrupter>().Interrupt(Patience());
  EXPECT_THAT(Take(2),
              ElementsAre("KindTurnFailed turn=t1 error=\"interrupted\" end=2", "KindReady"));
  channel_->Release();
  Submit("next");
  EXPECT_EQ(Describe(Next()), "KindTurnOpened turn=t2 source=0");
}

// An answer is accepted only for the request that is open now. An empty id and an id not yet given
// out are both refused.
TEST_F(EchoTest, RespondRules) {
  OpenPast();
  Submit("ask sure?");
  Take(3);
  EXPECT_TRUE(ThrowsSentinel([&] { Answer("", "yes"); }, ErrNoOpenRequest));
  EXPECT_TRUE(ThrowsSentinel([&] { Answer("r2", "yes"); }, ErrNoOpenRequest));
  channel_->FailSends(true);
  // A failed send leaves the request open, so that the same request can be answered again below.
  EXPECT_TRUE(ThrowsSentinel([&] { Answer("r1", "yes"); }, ErrAnswerNotDelivered));
  channel_->FailSends(false);
  harness::Answer text_only;
  // Without a choice, the free text serves as the answer: the reply is "you chose maybe", 15
  // characters, which is the out=15 of the usage.
  text_only.Text = "maybe";
  run_->Respond({}, "r1", text_only);  // answerable again after the failed send
  EXPECT_THAT(Take(5), ElementsAre("KindResolved turn=t1 req=r1 res=0",
                                   "KindMessage turn=t1 msg=a1 text=\"you chose maybe\" final "
                                   "model=echo-1",
                                   "KindTurnEnded turn=t1 native=echo-rt_1/rt_1/t1 end=1 "
                                   "usage{in=9 cache=0 out=15}",
                                   "KindContext tokens=9 window=200000", "KindReady"));
  EXPECT_TRUE(ThrowsSentinel([&] { Answer("r1", "yes"); }, ErrNoOpenRequest));
}

// A refused model changes nothing and reports nothing: the settings for echo-3 are the next
// observation in sequence. Empty members mean "leave as it is", so the second change keeps the
// model and sets only the effort.
TEST_F(EchoTest, Tune) {
  OpenPast();
  try {
    As<Tuner>().Tune(Patience(), harness::Settings{"bad", "", ""});
    FAIL() << "tuned";
  } catch (const Refusal& r) {
    EXPECT_EQ(r.Op, "set_model");
    EXPECT_EQ(r.Code, "catalog_unknown");
    EXPECT_EQ(r.Message, "Model 'bad' not found");
  }
  As<Tuner>().Tune(Patience(), harness::Settings{"echo-3", "", ""});
  EXPECT_EQ(Describe(Next()), "KindSettings model=echo-3 effort=medium mode=default version=0");
  As<Tuner>().Tune(Patience(), harness::Settings{"", "low", ""});
  EXPECT_EQ(Describe(Next()), "KindSettings model=echo-3 effort=low mode=default version=0");
  Submit("x");
  // The new model takes effect on messages as well, not just in the reported settings.
  EXPECT_THAT(Take(2)[1], ::testing::HasSubstr("model=echo-3"));
}

// A settings change waits for its own line to return. Two things can end that wait early, the
// caller's context and the close of the run, and the caller can tell them apart by the error.
TEST_F(EchoTest, ControlReleasedByCloseAndByItsContext) {
  OpenPast();
  channel_->HoldKinds({"tune"});
  std::stop_source caller;
  // The call blocks while its line is held, so it runs on another thread and hands back whether it
  // failed with the sentinel.
  auto given_up = std::async(std::launch::async, [&] {
    return ThrowsSentinel(
        [&] {
          As<Tuner>().Tune(base::Context(caller.get_token()), {"echo-5", "", ""});
        },
        ErrNotAtPrompt);
  });
  while (channel_->Sent().empty()) std::this_thread::yield();
  // Stopped only once the line is out. This ends the caller's wait but can't take the line back,
  // so the change still happens on release.
  caller.request_stop();
  EXPECT_FALSE(given_up.get());  // the caller's own end, not the run's
  // The line is carried out all the same once it comes back.
  channel_->Release();
  EXPECT_EQ(Describe(Next()), "KindSettings model=echo-5 effort=medium mode=default version=0");

  // Holds the kind again for the second half, where the run is closed under a waiting call. The
  // loop below waits for two lines because the first change is counted too.
  channel_->HoldKinds({"tune"});
  auto closed = std::async(std::launch::async, [&] {
    return ThrowsSentinel(
        [&] {
          As<Tuner>().Tune(Patience(), {"echo-6", "", ""});
        },
        ErrNotAtPrompt);
  });
  while (channel_->Sent().size() < 2) std::this_thread::yield();
  run_->Close();
  // Closing wakes the waiting caller with the same sentinel a submit after close gets, and not
  // with its own deadline.
  EXPECT_TRUE(closed.get());
}

// ---- the scripted acts ----

struct ActCase {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores and
  // must be unique in the table.
  std::string name;
  // The permission mode of the run: "ask" makes the agent hold a request before it acts, "bypass"
  // lets it go ahead.
  std::string mode;
  // The input. A leading slash has it sent as a command and not as a message.
  std::string text;
  std::vector<std::string> want;  // after the turn opened
  std::string answer;             // answers r1 after `want` when set
  // What follows the answer up to the end of the turn; not read when the case gives no answer.
  std::vector<std::string> after_answer;
};

// GoogleTest finds this by argument lookup and prints the name in failure output in place of the
// whole struct.
void PrintTo(const ActCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture's helpers with the table, so each case runs on a fresh clock, channel and run.
class ActTest : public EchoTest, public ::testing::WithParamInterface<ActCase> {};

// Plays one case from the first input to the prompt after it: the text opens t1, `want` must
// follow, and if the case has an answer it goes to request r1.
TEST_P(ActTest, Sequence) {
  const ActCase& c = GetParam();
  RunSpec spec;
  spec.Mode = c.mode;
  spec.WorkingDir = "/work/a";
  OpenPast(spec);
  Submit(c.text, c.text.starts_with('/') ? InputCommand : InputMessage);
  EXPECT_EQ(Describe(Next()), "KindTurnOpened turn=t1 source=0");
  EXPECT_THAT(Take(c.want.size()), ElementsAreArray(c.want));
  if (!c.answer.empty()) {
    Answer("r1", c.answer);
    EXPECT_THAT(Take(c.after_answer.size()), ElementsAreArray(c.after_answer));
  }
  // Shows that the case listed every observation: the opening of t2 has to be the next number in
  // sequence, and the run has to be back at its prompt.
  Submit("next");
  EXPECT_EQ(Describe(Next()), "KindTurnOpened turn=t2 source=0");
}

// The three observations that close a normal first turn. The context is passed separately but
// equals the `in` count, since nothing came before. The tripled braces print one literal brace
// around the usage.
std::vector<std::string> Ended(std::string_view usage, int64_t tokens) {
  return {fmt::format("KindTurnEnded turn=t1 native=echo-rt_1/rt_1/t1 end=1 usage{{{}}}", usage),
          fmt::format("KindContext tokens={} window=200000", tokens), "KindReady"};
}

// Joins two sequences. It takes the first by value, so the caller's list stays as it was.
std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The request a run command holds, shared by the cases that answer it differently. Only this kind
// of request offers deny_stop; dir is the working folder the test sets.
const char kRunHeld[] =
    "KindHeld turn=t1 text=\"Allow echo to run make test?\" req=r1 kind=permission "
    "choices=[allow,deny,deny_stop] detail{tool=\"commandExecution\" command=\"make test\" "
    "dir=\"/work/a\" reason=\"the command may change files\" actions=[unknown]}";

// Usage counts the text since the turn last paused. With "run make test" allowed, in=13 and out=13
// for "ran make test", while the message before the request is left out. A subagent in bypass
// doesn't pause, so both messages count: 35 + 27 = 62. The context and mcp commands count as
// nothing. Turns that fail or are stopped report neither usage nor context. An act whose argument
// doesn't fit, such as "retry 6", is echoed as plain text, and a plan asks even in bypass.
INSTANTIATE_TEST_SUITE_P(
    Acts, ActTest,
    ::testing::Values(
        ActCase{"ask_empty_question",
                "ask",
                "ask ",
                {"KindMessage turn=t1 msg=m1 text=\"I need an answer first.\" final model=echo-1",
                 "KindHeld turn=t1 req=r1 kind=confirmation choices=[yes,no]"},
                "yes",
                Then({"KindResolved turn=t1 req=r1 res=0",
                      "KindMessage turn=t1 msg=a1 text=\"you chose yes\" final model=echo-1"},
                     Ended("in=4 cache=0 out=13", 4))},
        ActCase{"ask_alone_is_echoed",
                "ask",
                "ask",
                Then({"KindMessage turn=t1 msg=m1 text=\"echo: ask\" final model=echo-1"},
                     Ended("in=3 cache=0 out=9", 3)),
                "",
                {}},
        ActCase{"run_allowed",
                "ask",
                "run make test",
                {"KindMessage turn=t1 msg=m1 text=\"I'll run make test.\" final model=echo-1",
                 kRunHeld},
                "allow",
                Then({"KindResolved turn=t1 req=r1 res=0",
                      "KindMessage turn=t1 msg=a1 text=\"ran make test\" final model=echo-1"},
                     Ended("in=13 cache=0 out=13", 13))},
        ActCase{"run_denied",
                "ask",
                "run make test",
                {"KindMessage turn=t1 msg=m1 text=\"I'll run make test.\" final model=echo-1",
                 kRunHeld},
                "deny",
                Then({"KindResolved turn=t1 req=r1 res=0",
                      "KindMessage turn=t1 msg=a1 text=\"did not run make test\" final "
                      "model=echo-1"},
                     Ended("in=13 cache=0 out=21", 13))},
        ActCase{"run_denied_and_stopped",
                "ask",
                "run make test",
                {"KindMessage turn=t1 msg=m1 text=\"I'll run make test.\" final model=echo-1",
                 kRunHeld},
                "deny_stop",
                {"KindResolved turn=t1 req=r1 res=0",
                 "KindTurnFailed turn=t1 error=\"interrupted\" end=2", "KindReady"}},
        ActCase{"run_in_bypass",
                "bypass",
                "run make test",
                Then({"KindMessage turn=t1 msg=m1 text=\"went ahead without asking (bypass): run "
                      "make test\" final model=echo-1"},
                     Ended("in=13 cache=0 out=49", 13)),
                "",
                {}},
        ActCase{"ask_in_bypass",
                "bypass",
                "ask ok?",
                Then({"KindMessage turn=t1 msg=m1 text=\"went ahead without asking (bypass): "
                      "ok?\" final model=echo-1"},
                     Ended("in=7 cache=0 out=39", 7)),
                "",
                {}},
        ActCase{"write_in_bypass",
                "bypass",
                "write notes.md",
                Then({"KindMessage turn=t1 msg=m1 text=\"went ahead without asking (bypass): "
                      "write notes.md\" final model=echo-1"},
                     Ended("in=14 cache=0 out=50", 14)),
                "",
                {}},
        ActCase{"write_outside_the_folder",
                "ask",
                "write /etc/x",
                {"KindMessage turn=t1 msg=m1 text=\"I'll write /etc/x.\" final model=echo-1",
                 "KindHeld turn=t1 text=\"Allow echo to write /etc/x?\" req=r1 kind=permission "
                 "choices=[allow,deny] detail{tool=\"Write\" paths=[/etc/x] diff "
                 "blocked=\"/etc/x\"}"},
                "allow",
                Then({"KindResolved turn=t1 req=r1 res=0",
                      "KindMessage turn=t1 msg=a1 text=\"wrote /etc/x\" final model=echo-1"},
                     Ended("in=12 cache=0 out=12", 12))},
        ActCase{"write_inside_denied",
                "ask",
                "write notes.md",
                {"KindMessage turn=t1 msg=m1 text=\"I'll write notes.md.\" final model=echo-1",
                 "KindHeld turn=t1 text=\"Allow echo to write notes.md?\" req=r1 "
                 "kind=permission choices=[allow,deny] detail{tool=\"Write\" paths=[notes.md] "
                 "diff}"},
                "deny",
                Then({"KindResolved turn=t1 req=r1 res=0",
                      "KindMessage turn=t1 msg=a1 text=\"did not write notes.md\" final "
                      "model=echo-1"},
                     Ended("in=14 cache=0 out=22", 14))},
        ActCase{"plan_asks_in_bypass_too",
                "bypass",
                "plan tidy the docs",
                {"KindMessage turn=t1 msg=m1 text=\"Here is my plan.\" final model=echo-1",
                 "KindHeld turn=t1 text=\"Go ahead with this plan?\" req=r1 kind=plan "
                 "choices=[allow,deny] detail{plan=\"tidy the docs\" "
                 "planfile=\".echo/plan.md\" review}"},
                "deny",
                Then({"KindResolved turn=t1 req=r1 res=0",
                      "KindMessage turn=t1 msg=a1 text=\"not going ahead with the plan\" final "
                      "model=echo-1"},
                     Ended("in=18 cache=0 out=29", 18))},
        ActCase{"plan_allowed",
                "ask",
                "plan tidy",
                {"KindMessage turn=t1 msg=m1 text=\"Here is my plan.\" final model=echo-1",
                 "KindHeld turn=t1 text=\"Go ahead with this plan?\" req=r1 kind=plan "
                 "choices=[allow,deny] detail{plan=\"tidy\" planfile=\".echo/plan.md\" review}"},
                "allow",
                Then({"KindResolved turn=t1 req=r1 res=0",
                      "KindMessage turn=t1 msg=a1 text=\"going ahead with the plan\" final "
                      "model=echo-1"},
                     Ended("in=9 cache=0 out=25", 9))},
        ActCase{"subagent_denied",
                "ask",
                "subagent tidy",
                {"KindMessage turn=t1 msg=m1 text=\"I'll hand this to a subagent: tidy.\" final "
                 "model=echo-1",
                 "KindSubagent turn=t1 sub{sa1 running \"tidy\" general-purpose echo-1}",
                 "KindHeld turn=t1 text=\"Allow the subagent to write notes.md?\" req=r1 "
                 "kind=permission choices=[allow,deny] detail{tool=\"Write\" paths=[notes.md] "
                 "diff subagent=\"sa1\"}"},
                "deny",
                Then({"KindResolved turn=t1 req=r1 res=0",
                      "KindSubagent turn=t1 sub{sa1 completed \"tidy\" general-purpose echo-1}",
                      "KindMessage turn=t1 msg=a1 text=\"the subagent finished without writing: "
                      "tidy\" final model=echo-1"},
                     Ended("in=13 cache=0 out=43", 13))},
        ActCase{"fail_limited",
                "ask",
                "fail limited  quota gone",
                {"KindTurnFailed turn=t1 error=\"echo: limited  quota gone\" end=9", "KindReady"},
                "",
                {}},
        ActCase{"fail_other",
                "ask",
                "fail oops",
                {"KindTurnFailed turn=t1 error=\"echo: oops\" end=10", "KindReady"},
                "",
                {}},
        ActCase{"retry_out_of_range_is_echoed",
                "ask",
                "retry 6",
                Then({"KindMessage turn=t1 msg=m1 text=\"echo: retry 6\" final model=echo-1"},
                     Ended("in=7 cache=0 out=13", 7)),
                "",
                {}},
        ActCase{"subagent_in_bypass",
                "bypass",
                "subagent tidy",
                Then({"KindMessage turn=t1 msg=m1 text=\"I'll hand this to a subagent: tidy.\" "
                      "final model=echo-1",
                      "KindSubagent turn=t1 sub{sa1 running \"tidy\" general-purpose echo-1}",
                      "KindSubagent turn=t1 sub{sa1 completed \"tidy\" general-purpose echo-1}",
                      "KindMessage turn=t1 msg=a1 text=\"the subagent finished: tidy\" final "
                      "model=echo-1"},
                     Ended("in=13 cache=0 out=62", 13)),
                "",
                {}},
        ActCase{"subagent_allowed",
                "ask",
                "subagent tidy",
                {"KindMessage turn=t1 msg=m1 text=\"I'll hand this to a subagent: tidy.\" final "
                 "model=echo-1",
                 "KindSubagent turn=t1 sub{sa1 running \"tidy\" general-purpose echo-1}",
                 "KindHeld turn=t1 text=\"Allow the subagent to write notes.md?\" req=r1 "
                 "kind=permission choices=[allow,deny] detail{tool=\"Write\" paths=[notes.md] "
                 "diff subagent=\"sa1\"}"},
                "allow",
                Then({"KindResolved turn=t1 req=r1 res=0",
                      "KindSubagent turn=t1 sub{sa1 completed \"tidy\" general-purpose echo-1}",
                      "KindMessage turn=t1 msg=a1 text=\"the subagent finished: tidy\" final "
                      "model=echo-1"},
                     Ended("in=13 cache=0 out=27", 13))},
        ActCase{"context_command",
                "ask",
                "/context",
                Then({"KindCommandResult turn=t1 text=\"Context: 0 of 200000 tokens used "
                      "(echo-1)\" command=context"},
                     Ended("in=0 cache=0 out=0", 0)),
                "",
                {}},
        ActCase{"other_commands_are_echoed_with_their_slash",
                "ask",
                "/usage now",
                Then({"KindMessage turn=t1 msg=m1 text=\"echo: /usage now\" final model=echo-1"},
                     Ended("in=10 cache=0 out=16", 10)),
                "",
                {}},
        ActCase{"mcp_unknown_argument",
                "ask",
                "/mcp frob",
                Then({"KindCommandResult turn=t1 text=\"Use /mcp, /mcp reconnect notes, /mcp "
                      "enable notes or /mcp disable notes.\" command=mcp"},
                     Ended("in=0 cache=0 out=0", 0)),
                "",
                {}},
        ActCase{"instructions_without_assist",
                "ask",
                "instructions?",
                Then({"KindMessage turn=t1 msg=m1 text=\"instructions: none\" final "
                      "model=echo-1"},
                     Ended("in=13 cache=0 out=18", 13)),
                "",
                {}}),
    [](const ::testing::TestParamInfo<ActCase>& info) { return info.param.name; });

// A command goes out as its own kind of line, so holding back message lines does not hold it.
TEST_F(EchoTest, CommandsAreSentAsCommands) {
  OpenPast();
  Submit("/context", InputCommand);
  Take(5);
  EXPECT_THAT(channel_->SentKinds(), ElementsAre("command"));
}

// The command reports the 5 characters of "hello" from the turn before. Neither the reply to it
// nor the command itself is counted.
TEST_F(EchoTest, ContextCountsWhatWasTakenIn) {
  OpenPast();
  Submit("hello");
  Take(5);
  Submit("/context", InputCommand);
  EXPECT_THAT(Take(2)[1],
              "KindCommandResult turn=t2 text=\"Context: 5 of 200000 tokens used "
              "(echo-1)\" command=context");
}

// The state of the server belongs to the run and lasts from turn to turn, so the steps build on
// each other and their order matters.
TEST_F(EchoTest, McpServerSwitches) {
  OpenPast();
  struct Step {
    std::string command, text;
    // The follow-up commands offered with the result. They depend on the state: a disabled server
    // offers only enabling.
    std::vector<std::string> offers;
  };
  // The second step has extra blanks, which are ignored. The last one asks for a reconnect of a
  // disabled server, which enables it and says so.
  const Step steps[] = {
      {"/mcp",
       "MCP servers:\n- notes: connected, 2 tools",
       {"/mcp reconnect notes", "/mcp disable notes"}},
      {"/mcp  disable notes ",
       "Disabled notes.\n\nMCP servers:\n- notes: disabled",
       {"/mcp enable notes"}},
      {"/mcp", "MCP servers:\n- notes: disabled", {"/mcp enable notes"}},
      {"/mcp reconnect notes",
       "Enabled notes.\n\nMCP servers:\n- notes: connected, 2 tools",
       {"/mcp reconnect notes", "/mcp disable notes"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    Submit(s.command, InputCommand);
    // Skips the opened turn, so that the result can be checked field by field; the Take below
    // skips the end, the context and the ready mark.
    Next();
    Observation o = Next();
    EXPECT_EQ(o.Kind, KindCommandResult);
    EXPECT_EQ(o.Command, "mcp");
    EXPECT_EQ(o.Text, s.text);
    EXPECT_EQ(o.Offers, s.offers);
    Take(3);
  }
}

// The question is recognized by how the text starts, so the words after it don't matter. The reply
// puts the instructions on a line of their own, shown as an escaped line break in the text form.
TEST_F(EchoTest, InstructionsOfTheAssist) {
  RunSpec spec;
  spec.Assist = harness::Assist{};
  spec.Assist->Instructions = "be brief";
  OpenPast(spec);
  Submit("instructions? now");
  EXPECT_EQ(Take(2)[1],
            "KindMessage turn=t1 msg=m1 text=\"instructions:\\nbe brief\" final model=echo-1");
}

// A refusal does not end the turn. The agent reports it, switches to echo-2, reports the new
// settings and then answers in the same turn with the new model.
TEST_F(EchoTest, RefusalSwitchesTheModelUntilTuned) {
  OpenPast();
  Submit("refuse");
  EXPECT_THAT(Take(5),
              ElementsAre("KindTurnOpened turn=t1 source=0",
                          "KindRefusal turn=t1 text=\"A safety check refused this request; the "
                          "conversation goes on with echo-2.\" model=echo-2",
                          "KindSettings model=echo-2 effort=medium mode=default version=0",
                          "KindMessage turn=t1 msg=m1 text=\"echo: refuse\" final model=echo-2",
                          "KindTurnEnded turn=t1 native=echo-rt_1/rt_1/t1 end=1 "
                          "usage{in=6 cache=0 out=12}"));
  Take(2);
  // The switch outlasts its turn: later messages stay on echo-2 until a settings change names
  // another model.
  Submit("later");
  EXPECT_THAT(Take(2)[1], ::testing::HasSubstr("model=echo-2"));
  Take(3);
  As<Tuner>().Tune(Patience(), {"echo-1", "", ""});
  EXPECT_EQ(Describe(Next()), "KindSettings model=echo-1 effort=medium mode=default version=0");
  Submit("after");
  EXPECT_THAT(Take(2)[1], ::testing::HasSubstr("model=echo-1"));
}

// Sets each kind of attachment a message can carry here, to check both the reply, which names them
// by id, and the line sent, which holds their full text.
TEST_F(EchoTest, AnnotationsOfAForwardedMessage) {
  OpenPast();
  Input in;
  in.Text = "look";
  in.From = harness::From{};
  in.From->SessionID = "se_2";
  in.From->Agent = "helper";
  in.Quote = harness::Quote{};
  in.Quote->ID = "msg_9";
  in.Quote->Excerpt = "earlier";
  in.SessionRefs = harness::SessionRefs{};
  // Two entries, so that the joined form "se_3, se_4" is covered as well as the single one.
  in.SessionRefs->Items.resize(2);
  in.SessionRefs->Items[0].ID = "se_3";
  in.SessionRefs->Items[1].ID = "se_4";
  in.People = harness::People{};
  in.People->Items.resize(1);
  in.People->Items[0].Username = "ann";
  Memory memory;
  memory.Text = "likes tea";
  memory.Refs = {"mem_1", "mem_2"};
  memory.InjectionID = "inj_1";
  in.Memory = memory;
  Memory notes;
  notes.Text = "device note";
  notes.Source = "device";
  in.DeviceMemory = notes;  // sent, but leaves no annotation
  run_->Submit({}, in);
  // The injection is reported before the reply and carries the id and refs of the memory. The
  // notes in the reply follow a fixed order: sender, quote, sessions, people, memory.
  EXPECT_THAT(Take(3),
              ElementsAre("KindTurnOpened turn=t1 source=0",
                          "KindInjection turn=t1 injection=inj_1 refs=[mem_1,mem_2] hook=submit",
                          "KindMessage turn=t1 msg=m1 text=\"echo: look\\n(from the agent "
                          "helper)\\n(quoting msg_9)\\n(sessions: se_3, se_4)\\n(people: "
                          "ann)\\n(memory: mem_1, mem_2)\" final model=echo-1"));
  // Decodes the first line sent, to see what the harness program gets and not just what the agent
  // makes of it.
  std::optional<Line> sent = DecodeLine(channel_->Sent()[0]);
  ASSERT_TRUE(sent);
  // The text stays as the user wrote it. The notes are added to the reply only, and the
  // attachments travel in members of their own.
  EXPECT_EQ(sent->Text, "look");
  // Compared with the shared block builder and not with literal text, so a change in the block's
  // wording does not break this test.
  EXPECT_EQ(sent->From, FromBlock("se_2", "helper", "", "", false, "", nullptr));
  EXPECT_EQ(sent->FromAgent, "helper");
  EXPECT_EQ(sent->QuoteOf, "msg_9");
  EXPECT_EQ(sent->Quote, QuoteBlock("msg_9", "", "earlier", base::Time{}));
  EXPECT_THAT(sent->SessionRefs, ElementsAre("se_3", "se_4"));
  EXPECT_EQ(sent->SessionRefsBlock, SessionRefsBlock(in.SessionRefs->Items));
  EXPECT_THAT(sent->People, ElementsAre("ann"));
  EXPECT_EQ(sent->PeopleBlock, PeopleBlock(in.People->Items));
  EXPECT_EQ(sent->Memory, MemoryBlock(memory));
  EXPECT_EQ(sent->Injection, "inj_1");
  // The device memory travels next to the ordinary memory in its own member, so one does not
  // replace the other.
  EXPECT_EQ(sent->DeviceMemory, MemoryBlock(notes));
}

// The first attempt shows at once and each later one after a step. Three attempts take three
// steps, 900 ms in all, since the last one has to run out before activity=0 clears the display and
// the reply comes.
TEST_F(EchoTest, RetriesShowEachAttempt) {
  OpenPast();
  Submit("retry 3");
  EXPECT_THAT(Take(2), ElementsAre("KindTurnOpened turn=t1 source=0",
                                   "KindActivity turn=t1 end=4 activity=1 attempt=1 attempts=3"));
  Pass(kStep);
  EXPECT_EQ(Describe(Next()), "KindActivity turn=t1 activity=1 attempt=2 attempts=3");
  Pass(kStep);
  EXPECT_EQ(Describe(Next()), "KindActivity turn=t1 activity=1 attempt=3 attempts=3");
  Pass(kStep);
  EXPECT_THAT(Take(5), ElementsAre("KindActivity turn=t1 activity=0",
                                   "KindMessage turn=t1 msg=m1 text=\"echo: retry 3\" final "
                                   "model=echo-1",
                                   "KindTurnEnded turn=t1 native=echo-rt_1/rt_1/t1 end=1 "
                                   "usage{in=7 cache=0 out=13}",
                                   "KindContext tokens=7 window=200000", "KindReady"));
}

// A slow reply shows as an unfinished message first and is completed later under the same message
// id, so a reader replaces the text and does not add a second message.
TEST_F(EchoTest, SlowMessages) {
  OpenPast();
  Submit("slowly 2s hi there");
  EXPECT_THAT(Take(2), ElementsAre("KindTurnOpened turn=t1 source=0",
                                   "KindMessage turn=t1 msg=m1 text=\"echo:\" model=echo-1"));
  // Stops just short of the 2 s. A reply that came now would be stamped 100 ms too early, and the
  // time check in Next would catch it.
  Pass(1900 * base::kMillisecond);
  Pass(100 * base::kMillisecond);
  EXPECT_EQ(Describe(Next()),
            "KindMessage turn=t1 msg=m1 text=\"echo: hi there\" final model=echo-1");
  Take(3);

  // 31s is not taken as a delay: it stays in the echoed text, and the reply comes after one
  // second.
  Submit("slowly 31s hi");
  Take(2);
  Pass(base::kSecond);
  EXPECT_EQ(Describe(Next()),
            "KindMessage turn=t2 msg=m2 text=\"echo: 31s hi\" final model=echo-1");
  Take(3);

  Submit("slowly 5s cut short");
  Take(2);
  // Makes sure the agent is inside its delay before the interrupt, so the message is still
  // unfinished when it is cut short.
  clock_.AwaitSleepers(1);
  As<Interrupter>().Interrupt(Patience());
  // The unfinished message is made final with the text shown so far, "echo:", before the turn
  // fails. No message is left open.
  EXPECT_THAT(Take(3),
              ElementsAre("KindMessage turn=t3 msg=m3 text=\"echo:\" final model=echo-1",
                          "KindTurnFailed turn=t3 error=\"interrupted\" end=2", "KindReady"));
  clock_.Advance(5 * base::kSecond);  // the stopped delay does nothing
  Submit("next");
  EXPECT_EQ(Describe(Next()), "KindTurnOpened turn=t4 source=0");
}

// Everything the turn had open is closed from the inside out: the held request, then the subagent
// as stopped, then the turn.
TEST_F(EchoTest, SubagentStopped) {
  OpenPast();
  Submit("subagent tidy");
  Take(4);
  As<Interrupter>().Interrupt(Patience());
  EXPECT_THAT(Take(4),
              ElementsAre("KindRequestClosed turn=t1 req=r1 res=2 closed=interrupted",
                          "KindSubagent turn=t1 sub{sa1 stopped \"tidy\" general-purpose echo-1}",
                          "KindTurnFailed turn=t1 error=\"interrupted\" end=2", "KindReady"));
}

// The first three observations of a tools turn. All ids derive from the turn number: for "2" these
// are t2, m2 and tl2a.
const std::vector<std::string> ToolsStart(const std::string& n) {
  return {
      "KindTurnOpened turn=t" + n + " source=0",
      "KindMessage turn=t" + n + " msg=m" + n + " text=\"I'll look around first.\" final " +
          "model=echo-1",
      "KindTool turn=t" + n + " tool{tl" + n + "a Bash running}",
  };
}

// Each step completes one tool and starts the next, a then b then c. The last is a background
// shell, so the turn ends and the run is ready while c is still running.
TEST_F(EchoTest, ToolSequenceLeavesOneRunningInTheBackground) {
  OpenPast();
  Submit("tools look");
  EXPECT_THAT(Take(3), ElementsAreArray(ToolsStart("1")));
  Pass(kStep);
  EXPECT_THAT(Take(2), ElementsAre("KindTool turn=t1 tool{tl1a Bash completed "
                                   "out=\"README.md\\nmain.go\"}",
                                   "KindTool turn=t1 tool{tl1b Read running}"));
  Pass(kStep);
  EXPECT_THAT(Take(2), ElementsAre("KindTool turn=t1 tool{tl1b Read completed}",
                                   "KindTool turn=t1 tool{tl1c Bash running bg=shell task=bg1}"));
  Pass(kStep);
  EXPECT_THAT(Take(5), ElementsAre("KindMessage turn=t1 msg=a1 text=\"echo: look\" final "
                                   "model=echo-1",
                                   "KindTurnEnded turn=t1 native=echo-rt_1/rt_1/t1 end=1 "
                                   "usage{in=10 cache=0 out=10}",
                                   "KindContext tokens=10 window=200000", "KindReady",
                                   "KindBackground bg=1"));
  // The background tool finishes after its turn has ended, but is still reported under t1, the
  // turn that started it. The background count then drops to 0.
  Pass(3 * base::kSecond);
  EXPECT_THAT(Take(2), ElementsAre("KindTool turn=t1 tool{tl1c Bash completed bg=shell task=bg1 "
                                   "out=\"done\"}",
                                   "KindBackground bg=0"));
  // With neither a turn nor a background tool left, there is nothing to interrupt.
  EXPECT_TRUE(ThrowsSentinel([&] { As<Interrupter>().Interrupt({}); }, ErrNoTurn));
}

// The run keeps track of one background tool. When a second turn starts its own, that one takes
// the place of the first.
TEST_F(EchoTest, NewerBackgroundToolTakesThePlace) {
  OpenPast();
  Submit("tools one");
  Take(3);
  Pass(kStep);
  Take(2);
  Pass(kStep);
  Take(2);
  Pass(kStep);
  Take(5);  // t1's tool c runs in the background from now on
  Submit("tools two");
  EXPECT_THAT(Take(3), ElementsAreArray(ToolsStart("2")));
  // Two delays now wait: the background tool of t1 and the step of t2. Waiting for just one would
  // be met by the old tool alone, and the clock could move before the new step had begun.
  Pass(kStep, 2);
  Take(2);
  Pass(kStep, 2);
  Take(2);
  Pass(kStep, 2);
  // The count is 1 and not 2, although the delays of both tools are still waiting.
  EXPECT_EQ(Take(5)[4], "KindBackground bg=1");
  // At a prompt, an interrupt stops only the newer one; the older one is never reported.
  As<Interrupter>().Interrupt({});
  EXPECT_THAT(Take(2), ElementsAre("KindTool turn=t2 tool{tl2c Bash stopped bg=shell task=bg2}",
                                   "KindBackground bg=0"));
  // Lets both leftover delays run out. Neither the replaced tool nor the stopped one may report
  // anything, so t3 is the next observation.
  Pass(3 * base::kSecond, 2);
  Submit("next");
  EXPECT_EQ(Describe(Next()), "KindTurnOpened turn=t3 source=0");
}

// ---- goals and compaction ----

TEST_F(EchoTest, GoalTurnCompletesTheGoal) {
  // Follows a goal from being set to being complete. Setting it at the prompt starts a turn by
  // itself, marked source=2, without any submit.
  OpenPast();
  std::optional<Goal> set = ChangeGoal(GoalSet, " ship it ", 0);
  ASSERT_TRUE(set);
  // Blanks around the objective are kept. The work text is 21 characters of lead-in plus the 9 of
  // " ship it ", which is the used=30 reported below.
  EXPECT_EQ(set->Objective, " ship it ");
  EXPECT_EQ(set->Status, "active");
  EXPECT_EQ(set->UpdatedAt, clock_.Now());
  EXPECT_THAT(Take(5), ElementsAre("KindGoal goal{\" ship it \" active budget=0 used=0}",
                                   "KindTurnOpened turn=t1 source=2",
                                   "KindMessage turn=t1 msg=m1 text=\"working on the goal:  ship "
                                   "it \" final model=echo-1",
                                   "KindGoal turn=t1 goal{\" ship it \" active budget=0 used=30}",
                                   "KindActivity turn=t1 activity=4"));
  Pass(kStep);
  EXPECT_THAT(Take(4), ElementsAre("KindGoal turn=t1 goal{\" ship it \" complete budget=0 "
                                   "used=30}",
                                   "KindTurnEnded turn=t1 native=echo-rt_1/rt_1/t1 end=1 "
                                   "usage{in=30 cache=0 out=0}",
                                   "KindContext tokens=30 window=200000", "KindReady"));
  EXPECT_EQ(As<Goaler>().ReadGoal({})->Status, "complete");
  Submit("next");  // no further goal turn came first
  EXPECT_EQ(Describe(Next()), "KindTurnOpened turn=t2 source=0");
  // The goal turn has a line of its own kind, sent after the one that set the goal.
  EXPECT_THAT(channel_->SentKinds(), ElementsAre("goal_change", "goal", "person"));
}

TEST_F(EchoTest, GoalWithinABudgetIsLimited) {
  OpenPast();
  // A negative budget is taken as 0, which means no limit: the goal uses 25 and is still complete.
  ChangeGoal(GoalSet, "ship", -5);
  EXPECT_EQ(Take(1)[0], "KindGoal goal{\"ship\" active budget=0 used=0}");
  Take(4);
  Pass(kStep);
  EXPECT_EQ(Take(1)[0], "KindGoal turn=t1 goal{\"ship\" complete budget=0 used=25}");
  Take(3);
  // Resumed with a budget below what the next goal turn uses.
  ChangeGoal(GoalResume, "", 30);
  EXPECT_EQ(Take(1)[0], "KindGoal goal{\"ship\" active budget=30 used=25}");
  Take(4);
  Pass(kStep);
  // Use adds up over the turns: 25 from the first and 25 from the second make 50, above the budget
  // of 30. The goal therefore ends as limited and not as complete.
  EXPECT_EQ(Take(1)[0], "KindGoal turn=t2 goal{\"ship\" budget_limited budget=30 used=50}");
}

TEST_F(EchoTest, PauseDuringTheGoalTurnAndResume) {
  OpenPast();
  ChangeGoal(GoalSet, "ship");
  Take(5);
  // Waits until the goal turn sits in its delay, so the pause is sure to hit a running turn.
  clock_.AwaitSleepers(1);
  std::optional<Goal> paused = ChangeGoal(GoalPause);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->Status, "paused");
  // Pausing stops the running goal turn like an interrupt does. The characters already used stay
  // counted.
  EXPECT_THAT(Take(3), ElementsAre("KindTurnFailed turn=t1 error=\"interrupted\" end=2",
                                   "KindGoal goal{\"ship\" paused budget=0 used=25}", "KindReady"));
  Pass(kStep);  // the goal turn's delayed step finds its turn gone
  // Resuming starts a new goal turn with a number of its own and does not pick up the old one.
  ChangeGoal(GoalResume);
  EXPECT_THAT(Take(2), ElementsAre("KindGoal goal{\"ship\" active budget=0 used=25}",
                                   "KindTurnOpened turn=t2 source=2"));
}

// An interrupt has to pause the goal too. If it stayed active, the run would start the next goal
// turn as soon as it was ready again.
TEST_F(EchoTest, InterruptOfAGoalTurnPausesTheGoal) {
  OpenPast();
  ChangeGoal(GoalSet, "ship");
  Take(5);
  As<Interrupter>().Interrupt(Patience());
  EXPECT_THAT(Take(3), ElementsAre("KindTurnFailed turn=t1 error=\"interrupted\" end=2",
                                   "KindGoal goal{\"ship\" paused budget=0 used=25}", "KindReady"));
  Submit("next");
  EXPECT_EQ(Describe(Next()), "KindTurnOpened turn=t2 source=0");
}

// The goal itself is set and reported at once, even with a turn open. Only its turn waits, until
// the open one has ended and the run is ready.
TEST_F(EchoTest, GoalSetDuringATurnStartsAfterIt) {
  OpenPast();
  channel_->HoldKinds({"person"});
  Submit("hello");
  Take(1);
  ChangeGoal(GoalSet, "ship");
  EXPECT_EQ(Take(1)[0], "KindGoal goal{\"ship\" active budget=0 used=0}");
  channel_->Release();
  EXPECT_THAT(Take(4)[3], "KindReady");
  EXPECT_EQ(Describe(Next()), "KindTurnOpened turn=t2 source=2");
}

// Clearing when there is no goal is no error and gives nothing back, while pausing or resuming
// needs a goal to work on.
TEST_F(EchoTest, GoalRefusals) {
  OpenPast();
  EXPECT_FALSE(ChangeGoal(GoalClear));
  EXPECT_FALSE(As<Goaler>().ReadGoal({}));
  for (GoalAction action : {GoalPause, GoalResume}) {
    try {
      ChangeGoal(action);
      FAIL() << "changed";
    } catch (const Refusal& r) {
      EXPECT_STREQ(r.what(), "harness refused goal: no goal is set");
    }
  }
  try {
    // An objective of blanks only counts as missing.
    ChangeGoal(GoalSet, " \t ");
    FAIL() << "set";
  } catch (const Refusal& r) {
    EXPECT_STREQ(r.what(), "harness refused goal: a goal needs an objective");
  }
  // An unknown action is refused before a line is sent. That is why the list below has four
  // goal_change lines, for clear, pause, resume and set, and not five.
  EXPECT_TRUE(ThrowsSentinel([&] { ChangeGoal(static_cast<GoalAction>(5)); }, ErrCannot));
  channel_->Inject(R"({"kind":"goal_change","control":"c99"})");  // no goal member: refused
  // Nothing above was reported: the next observation is a new turn.
  Submit("next");
  EXPECT_EQ(Describe(Next()), "KindTurnOpened turn=t1 source=0");
  EXPECT_THAT(channel_->SentKinds(),
              ElementsAre("goal_change", "goal_change", "goal_change", "goal_change", "person"));
}

// Clearing does not stop the running goal turn, unlike a pause. The turn ends normally after its
// step, but reports no goal any more.
TEST_F(EchoTest, GoalCleared) {
  OpenPast();
  ChangeGoal(GoalSet, "ship");
  Take(5);
  EXPECT_FALSE(ChangeGoal(GoalClear));
  EXPECT_EQ(Take(1)[0], "KindGoal goal=none");
  Pass(kStep);  // the goal turn ends with nothing more
  EXPECT_THAT(Take(3)[0], ::testing::StartsWith("KindTurnEnded turn=t1"));
}

// A file of this name in the working folder turns goals off for the run. The adapter still lists
// the feature, so a caller learns of it only from the error of the call.
TEST_F(EchoTest, GoalsOffByMarkerFile) {
  base::TempDir dir;
  // The temporary stream is closed at the end of this statement, so the file exists before the run
  // is opened.
  std::ofstream(dir.path() + "/.echo-goals-off") << "";
  RunSpec spec;
  spec.WorkingDir = dir.path();
  OpenPast(spec);
  EXPECT_TRUE(Adapter().Features().Goals);
  EXPECT_TRUE(ThrowsSentinel([&] { As<Goaler>().ReadGoal({}); }, ErrGoalsOff));
  EXPECT_TRUE(ThrowsSentinel([&] { ChangeGoal(GoalSet, "ship"); }, ErrGoalsOff));
  // Both calls are refused before anything goes out on the channel.
  EXPECT_TRUE(channel_->Sent().empty());
}

// When the lookup of the marker fails for a reason other than a missing file, the answer is
// unknown. The caller gets the system's error and not the one that says goals are off.
TEST_F(EchoTest, GoalsMarkerThatCannotBeLookedAt) {
  base::TempDir dir;
  std::ofstream(dir.path() + "/file") << "";
  RunSpec spec;
  spec.WorkingDir = dir.path() + "/file";  // a file: the marker cannot be looked for in it
  OpenPast(spec);
  try {
    As<Goaler>().ReadGoal({});
    FAIL() << "read";
  } catch (const base::Error& e) {
    EXPECT_FALSE(base::Is(e, ErrGoalsOff));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("Not a directory"));
  }
}

// The instructions set what is left after compacting: their length, but no more than was there
// before. With "hi" the context is 2, so the 15 characters of "keep everything" leave 2. An empty
// context is reported as compaction=3 and without the compacted mark.
TEST_F(EchoTest, Compactions) {
  struct Case {
    std::string name;
    std::string before;  // a message taken in first, if any
    std::string instructions;
    // Written with tN for the turn, as the number depends on whether a message came first.
    std::string compaction;
    std::string context;
  };
  const Case cases[] = {
      {"after a message", "hello there", "",
       "KindCompaction turn=tN tokens=0 compaction=1 before=11", "KindContext tokens=0 compacted"},
      {"nothing to compact", "", "keep it", "KindCompaction turn=tN tokens=0 compaction=3",
       "KindContext tokens=0"},
      {"instructions longer than the context", "hi", "keep everything",
       "KindCompaction turn=tN tokens=2 compaction=1 before=2", "KindContext tokens=2 compacted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a new run, so numbering, channel and context start from nothing.
    seq_ = 0;
    channel_ = std::make_shared<MemChannel>();
    OpenPast();
    // The compaction is a turn of its own: t1 on an empty run, t2 after a message.
    std::string n = "1";
    if (!c.before.empty()) {
      Submit(c.before);
      Take(5);
      n = "2";
    }
    As<Compactor>().Compact({}, c.instructions);
    // Puts the actual turn into the expected text. It expects tN to be present, so the context
    // text, which has none, is compared as it is.
    auto turn = [&](std::string s) {
      s.replace(s.find("tN"), 2, "t" + n);
      return s;
    };
    EXPECT_THAT(Take(2), ElementsAre("KindTurnOpened turn=t" + n + " source=1",
                                     "KindActivity turn=t" + n + " activity=3"));
    Pass(kStep);
    // The compaction turn ends without usage, in contrast to a message turn.
    EXPECT_THAT(Take(4),
                ElementsAre(turn(c.compaction),
                            "KindTurnEnded turn=t" + n + " native=echo-rt_1/rt_1/t" + n + " end=1",
                            c.context, "KindReady"));
    run_->Close();
  }
}

// An interrupted compaction reports compaction=2 with the same count before and after, 5, as
// nothing was removed.
TEST_F(EchoTest, CompactionInterrupted) {
  OpenPast();
  Submit("hello");
  Take(5);
  As<Compactor>().Compact({}, "");
  Take(2);
  As<Interrupter>().Interrupt(Patience());
  EXPECT_THAT(Take(3),
              ElementsAre("KindCompaction turn=t2 tokens=5 compaction=2 before=5",
                          "KindTurnFailed turn=t2 error=\"interrupted\" end=2", "KindReady"));
  // The step of the stopped compaction comes due here and must change nothing. The command after
  // it shows the context still at 5.
  Pass(kStep);
  Submit("/context", InputCommand);
  EXPECT_THAT(Take(2)[1], ::testing::HasSubstr("Context: 5 of 200000"));
}

}  // namespace
}  // namespace quav::session::harness::echo
