// Turn submission: what each input sends, the refusals, a start that fails to go out, and a
// start the program leaves unanswered (given up, taken up again by a late reply, or not).
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/blocks.h"
#include "app/module/session/harness/codex/codex_testing.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using testing::Peer;
using testing::Settles;
using testing::SoFar;
using testing::StartedRun;

// How long a test waits to see that nothing is sent; each such check spends the whole of it, so it
// is kept short.
constexpr base::Duration kShort = 20 * base::kMillisecond;

// The input list of a turn/start for these texts.
Json Inputs(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const std::string& t : texts) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = t;
    list.push_back(std::move(item));
  }
  return list;
}

// Fills the text and source as well, so that a test can see which parts the run keeps and which it
// drops.
harness::Memory Recalled() {
  harness::Memory m;
  m.Text = "the person prefers tabs";
  m.Refs = {"mem-1", "mem-2"};
  m.InjectionID = "inj-7";
  m.Source = "recall";
  return m;
}

// Each case puts the run into one state that forbids a new turn and expects the same error from
// Submit and Compact, with nothing sent, nothing observed and no turn number used.
TEST(TurnsTest, SubmitIsRefusedUnlessTheRunIsAtItsPrompt) {
  struct Case {
    const char* name;
    std::function<void(AppServerRun&)> set;  // with mu held
  };
  const Case cases[] = {
      {"no thread yet", [](AppServerRun& r) { r.thread.clear(); }},
      {"a turn open", [](AppServerRun& r) { r.active = std::make_shared<RootTurn>(); }},
      {"a late start pending",
       [](AppServerRun& r) {
         UnconfirmedStart late;
         late.turn = std::make_shared<RootTurn>();
         late.id = 4;
         // Ahead of the run's clock, so the window is still open when Submit drops what has
         // expired.
         late.until = base::Later(r.clockRef().Steady(), 60 * base::kSecond);
         r.unconfirmed = late;
       }},
      {"delivery uncertain", [](AppServerRun& r) { r.deliveryUncertain = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<Peer>();
    auto run = StartedRun(peer, {}, nullptr, false);
    auto obs = run->Observations();
    {
      // Let go before Submit, which takes mu itself.
      std::lock_guard lock(run->mu);
      c.set(*run);
    }
    Input in;
    in.Text = "hello";
    EXPECT_TRUE(base::Throws([&] { run->Submit(base::Context(), in); }, ErrNotAtPrompt));
    EXPECT_TRUE(base::Throws([&] { run->Compact(base::Context(), ""); }, ErrNotAtPrompt));
    EXPECT_FALSE(peer->SentWithin(kShort));
    EXPECT_TRUE(SoFar(*run, obs).empty());
    std::lock_guard lock(run->mu);
    // The count stays at zero: a refusal comes before a turn is opened, so the next one would
    // still be t1.
    EXPECT_EQ(run->turns, 0);
  }

  // A run whose stream was finished takes no turn either.
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer, {}, nullptr, false);
  run->q->Finish();
  Input in;
  in.Text = "hello";
  EXPECT_TRUE(base::Throws([&] { run->Submit(base::Context(), in); }, ErrNotAtPrompt));
  EXPECT_FALSE(peer->SentWithin(kShort));
}

// Follows one message from the request to its confirmation: the blocks and settings in the
// parameters, the memory held on the open turn, and the injection reported once the reply arrives.
TEST(TurnsTest, AMessageSendsItsBlocksAndKeepsItsMemoryUntilTheReply) {
  auto peer = std::make_shared<Peer>();
  RunSpec spec;
  spec.Model = "gpt-5.2";
  spec.Effort = "high";
  spec.Mode = "ask";
  auto run = StartedRun(peer, spec);
  auto obs = run->Observations();

  Input in;
  in.Text = "fix the build";
  in.Memory = Recalled();
  harness::Quote quote;
  quote.ID = "m3";
  quote.Author = "ann";
  quote.Excerpt = "it fails on main";
  in.Quote = quote;
  run->Submit(base::Context(), in);

  Json req = peer->TakeRequest("turn/start");
  const Json& p = req["params"];
  // Taken from the function Submit uses, so the comparison covers the order and wrapping of the
  // blocks; their number is checked on its own.
  std::vector<std::string> blocks = Blocks(in);
  ASSERT_EQ(blocks.size(), 3u);  // the quote, the words, the memory: each its own input
  EXPECT_EQ(p["input"], Inputs(blocks));
  EXPECT_EQ(p["threadId"], testing::kThread);
  EXPECT_EQ(p["model"], "gpt-5.2");
  EXPECT_EQ(p["effort"], "high");
  EXPECT_EQ(p["approvalPolicy"], "untrusted");
  EXPECT_EQ(p["sandboxPolicy"], Json::parse(R"({"type":"dangerFullAccess"})"));
  EXPECT_EQ(p["approvalsReviewer"], "user");

  Observation opened = testing::Next(obs);
  EXPECT_EQ(opened.Kind, KindTurnOpened);
  EXPECT_EQ(opened.TurnID, "t1");
  EXPECT_EQ(opened.Source, SourcePerson);
  {
    std::lock_guard lock(run->mu);
    // Looked at before the reply is sent, as the confirmation takes the memory off the turn.
    ASSERT_TRUE(run->active && run->active->memory);
    EXPECT_EQ(run->active->memory->InjectionID, "inj-7");
    EXPECT_EQ(run->active->memory->Refs, (std::vector<std::string>{"mem-1", "mem-2"}));
    EXPECT_EQ(run->active->memory->Text, "");  // the text went to the program, not kept
  }

  peer->Reply(req, Json::parse(R"({"turn":{"id":"c1","status":"inProgress"}})"));
  Observation taken = testing::Next(obs);
  EXPECT_EQ(taken.Kind, KindInjection);
  EXPECT_EQ(taken.TurnID, "t1");
  EXPECT_EQ(taken.Hook, "submit");
  EXPECT_EQ(taken.InjectionID, "inj-7");
  EXPECT_EQ(taken.Refs, (std::vector<std::string>{"mem-1", "mem-2"}));
  std::lock_guard lock(run->mu);
  EXPECT_EQ(run->active->native, "c1");
  // Gone once reported, so the same memory is not reported again.
  EXPECT_FALSE(run->active->memory);
}

// Both inputs carry a memory that must not reach the turn, as only a message hands one on.
TEST(TurnsTest, HostEventsAndOtherKindsKeepNoMemory) {
  struct Case {
    const char* name;
    Input in;
    TurnSource source;
    std::vector<std::string> texts;
  };
  Input host;
  host.Kind = InputHost;
  host.Host = "ci";
  host.Text = "the build failed";
  host.Memory = Recalled();
  Input other;
  // A value without a case in Submit's switch, which lands in the default branch: the text goes
  // out as it is, from the person.
  other.Kind = static_cast<InputKind>(7);
  other.Text = "as it is";
  other.Memory = Recalled();
  const Case cases[] = {
      {"host event", host, SourceHost, Blocks(host)},
      {"other kind", other, SourcePerson, {"as it is"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<Peer>();
    auto run = StartedRun(peer);
    auto obs = run->Observations();
    run->Submit(base::Context(), c.in);
    Json req = peer->TakeRequest("turn/start");
    EXPECT_EQ(req["params"]["input"], Inputs(c.texts));
    Observation opened = testing::Next(obs);
    EXPECT_EQ(opened.Kind, KindTurnOpened);
    EXPECT_EQ(opened.Source, c.source);
    peer->Reply(req, Json::parse(R"({"turn":{"id":"c1"}})"));
    // The confirmation reports no memory taken.
    ASSERT_TRUE(Settles(*run, [&] { return run->active && !run->active->native.empty(); }));
    EXPECT_TRUE(SoFar(*run, obs).empty());
  }
}

// The turn is open before the send fails, so the failure has to be observed as well as thrown, and
// the run has to accept the next message.
TEST(TurnsTest, AStartThatCannotBeSentFailsItsTurn) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer, {}, nullptr, false);
  auto obs = run->Observations();
  // Applies to one send, so the second Submit below gets through.
  peer->FailNext(Peer::Failure::kNotDelivered);
  Input in;
  in.Text = "hello";
  in.Memory = Recalled();
  EXPECT_TRUE(base::Throws([&] { run->Submit(base::Context(), in); }, ErrAnswerNotDelivered));
  std::vector<Observation> got = testing::Until(obs, KindReady);
  ASSERT_EQ(testing::Kinds(got),
            (std::vector<ObservationKind>{KindTurnOpened, KindTurnFailed, KindReady}));
  EXPECT_EQ(got[1].TurnID, "t1");
  EXPECT_EQ(got[1].End, EndOther);
  EXPECT_EQ(got[1].Error, "codex: launcher: frame was not delivered");
  {
    std::lock_guard lock(run->mu);
    EXPECT_FALSE(run->active);
    EXPECT_TRUE(run->waits.empty());
  }
  // The run is at its prompt again.
  run->Submit(base::Context(), in);
  peer->TakeRequest("turn/start");
  EXPECT_EQ(testing::Next(obs).TurnID, "t2");
}

// Compaction goes through the same start as a message, but as the host's turn and with the thread
// id as its only parameter.
TEST(TurnsTest, CompactionStartsAHostTurnWithoutInstructions) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer, {}, nullptr, false);
  auto obs = run->Observations();
  run->Compact(base::Context(), "");
  Json req = peer->TakeRequest("thread/compact/start");
  EXPECT_EQ(req["params"], Json::parse(R"({"threadId":"thr-main"})"));
  Observation opened = testing::Next(obs);
  EXPECT_EQ(opened.Kind, KindTurnOpened);
  EXPECT_EQ(opened.Source, SourceHost);
  // A turn is open at this point, yet the error is ErrCannot: instructions are checked before the
  // prompt.
  EXPECT_TRUE(base::Throws([&] { run->Compact(base::Context(), "keep the plan"); }, ErrCannot));

  // Its reply names no turn: the compaction goes on and ends through its notices.
  run->reply(*DecodeMessage(R"({"id":)" + req["id"].dump() + R"(,"result":{}})"));
  // There may be no observation at all; a turn's end or failure here would mean that the reply had
  // closed the turn.
  for (const Observation& o : SoFar(*run, obs)) EXPECT_EQ(o.Kind, KindActivity);
  std::lock_guard lock(run->mu);
  ASSERT_TRUE(run->active);
  EXPECT_TRUE(run->active->compacting);
  EXPECT_EQ(run->active->id, "t1");
}

// A run at its prompt whose start is left unanswered, on a fake clock, with the read task
// running.
class TurnWaitTest : public ::testing::Test {
 protected:
  // Submits a message (with a memory when asked) and gives its turn/start request.
  Json Start(const std::string& text, bool memory = false) {
    Input in;
    in.Text = text;
    if (memory) in.Memory = Recalled();
    run->Submit(base::Context(), in);
    return peer->TakeRequest("turn/start");
  }
  // The first start goes unanswered for turnWait: the turn failed and a late reply is awaited.
  // Gives the request.
  Json GiveUp() {
    Json req = Start("hello");
    EXPECT_EQ(testing::Next(obs).Kind, KindTurnOpened);
    // The confirmation task has to be asleep on the fake clock before time moves; had it set its
    // deadline after the advance, the 60 seconds would not reach it.
    clock.AwaitSleepers(1);
    clock.Advance(60 * base::kSecond);
    std::vector<Observation> got = testing::Until(obs, KindReady);
    EXPECT_EQ(testing::Kinds(got), (std::vector<ObservationKind>{KindTurnFailed, KindReady}));
    if (!got.empty()) {
      EXPECT_EQ(got[0].TurnID, "t1");
      EXPECT_EQ(got[0].End, EndOther);
      EXPECT_EQ(got[0].Error,
                "codex: turn/start was not confirmed; waiting briefly for a late confirmation "
                "before accepting another turn");
    }
    return req;
  }
  // Says a configuration warning, whose observation shows that the lines before it were read.
  void Marker() {
    // Lines are read in order, so once this warning is observed, whatever was sent before it has
    // been handled, and an unexpected observation would turn up in its place.
    peer->Notify("configWarning", Json::parse(R"({"summary":"marker"})"));
    Observation o = testing::Next(obs);
    EXPECT_EQ(o.Kind, KindWarning) << KindName(o.Kind) << " " << o.Text << o.Error;
    EXPECT_EQ(o.Text, "marker");
  }

  // The order matters: run is built from peer and the clock's address, and members go in reverse,
  // so the clock outlives the run that uses it.
  base::FakeTime clock{base::Time{}};
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  std::shared_ptr<AppServerRun> run = StartedRun(peer, {}, &clock);
  Receiver<Observation> obs = run->Observations();
};

// The failed turn t1 is not reopened under its number: the late reply opens t2 and a warning ties
// it to t1.
TEST_F(TurnWaitTest, ALateConfirmationWithinTheWindowContinuesTheTurn) {
  Json req = GiveUp();
  // Halfway through the 60 seconds, so the start still blocks a new message.
  clock.Advance(30 * base::kSecond);
  Input in;
  in.Text = "again";
  EXPECT_TRUE(base::Throws([&] { run->Submit(base::Context(), in); }, ErrNotAtPrompt));

  peer->Reply(req, Json::parse(R"({"turn":{"id":"c1"}})"));
  Observation opened = testing::Next(obs);
  EXPECT_EQ(opened.Kind, KindTurnOpened);
  EXPECT_EQ(opened.TurnID, "t2");
  EXPECT_EQ(opened.Source, SourcePerson);
  Observation said = testing::Next(obs);
  EXPECT_EQ(said.Kind, KindWarning);
  EXPECT_EQ(said.TurnID, "t2");
  EXPECT_EQ(said.Text, "codex confirmed the earlier start late; continuing turn t1");
  std::lock_guard lock(run->mu);
  ASSERT_TRUE(run->active);
  EXPECT_EQ(run->active->native, "c1");
  EXPECT_FALSE(run->unconfirmed);
}

TEST_F(TurnWaitTest, ALateRefusalEndsTheWait) {
  Json req = GiveUp();
  clock.Advance(30 * base::kSecond);
  // A refusal settles the matter as surely as a confirmation, so the next start is accepted with
  // 30 seconds of the window left.
  peer->Fail(req, -32000, "turn already running");
  Observation said = testing::Next(obs);
  EXPECT_EQ(said.Kind, KindWarning);
  EXPECT_EQ(said.TurnID, "");
  EXPECT_EQ(said.Text, "codex refused the earlier start late: turn already running");
  Start("again");
  EXPECT_EQ(testing::Next(obs).TurnID, "t2");
}

TEST_F(TurnWaitTest, AConfirmationAfterTheWindowIsDropped) {
  Json req = GiveUp();
  // Ten seconds past the window, so the next start is accepted and becomes t2.
  clock.Advance(70 * base::kSecond);
  Json second = Start("again");
  EXPECT_EQ(testing::Next(obs).TurnID, "t2");
  // Answers the first request while the second is open; its id must not be taken for the second
  // turn's.
  peer->Reply(req, Json::parse(R"({"turn":{"id":"c1"}})"));
  Marker();  // nothing came of the late reply
  peer->Reply(second, Json::parse(R"({"turn":{"id":"c2"}})"));
  ASSERT_TRUE(Settles(*run, [&] { return run->active && run->active->native == "c2"; }));
  std::lock_guard lock(run->mu);
  EXPECT_EQ(run->roots.count("c1"), 0u);
}

TEST_F(TurnWaitTest, ATurnTheProgramNamedGoesOnWithoutItsReply) {
  Start("hello");
  EXPECT_EQ(testing::Next(obs).Kind, KindTurnOpened);
  // This notice gives the turn its native id, and that is what keeps the timeout from failing it.
  peer->Notify("turn/started", Json::parse(R"({"threadId":"thr-main","turn":{"id":"c1"}})"));
  Marker();
  clock.AwaitSleepers(1);
  clock.Advance(60 * base::kSecond);
  // The confirmation task runs beside the test, so the test waits until the entry has been removed
  // before it looks for a failure.
  ASSERT_TRUE(Settles(*run, [&] { return run->waits.empty(); }));
  EXPECT_TRUE(SoFar(*run, obs).empty());  // no failure
  peer->Notify("turn/completed",
               Json::parse(R"({"threadId":"thr-main","turn":{"id":"c1","status":"completed"}})"));
  std::vector<Observation> end = testing::Until(obs, KindReady);
  ASSERT_EQ(end.size(), 2u);
  EXPECT_EQ(end[0].TurnID, "t1");
  EXPECT_EQ(end[0].NativeTurn, "c1");
  std::lock_guard lock(run->mu);
  EXPECT_FALSE(run->unconfirmed);
}

// Start and end both arrive before the reply, so the end is kept on the turn until the wait runs
// out and then finishes it under its native id.
TEST_F(TurnWaitTest, AnEndThatCameBeforeAnUnansweredStartFinishesItAtTheWait) {
  // With a memory, so that a false report of it would add a third observation below.
  Start("hello", true);
  EXPECT_EQ(testing::Next(obs).Kind, KindTurnOpened);
  peer->Notify("turn/started", Json::parse(R"({"threadId":"thr-main","turn":{"id":"c1"}})"));
  peer->Notify("turn/completed",
               Json::parse(R"({"threadId":"thr-main","turn":{"id":"c1","status":"completed"}})"));
  Marker();  // the end waits for the reply
  clock.AwaitSleepers(1);
  clock.Advance(60 * base::kSecond);
  std::vector<Observation> end = testing::Until(obs, KindReady);
  ASSERT_EQ(end.size(), 2u);  // no memory reported: the start was never confirmed
  EXPECT_EQ(end[0].TurnID, "t1");
  EXPECT_EQ(end[0].NativeTurn, "c1");
  std::lock_guard lock(run->mu);
  EXPECT_FALSE(run->active);
  EXPECT_FALSE(run->unconfirmed);
}

TEST_F(TurnWaitTest, ClosingWhileAStartWaitsForgetsItQuietly) {
  Start("hello");
  // Makes sure that the task is waiting when Close comes; the clock is not moved, so the wait ends
  // by the close and not by time.
  clock.AwaitSleepers(1);
  run->Close();  // joins the confirmation task
  for (;;) {
    // Reads the stream to its end; the timeout only bounds a stream that is not finished.
    std::optional<Observation> o = obs.Recv(base::Context().WithTimeout(testing::kWait));
    if (!o) break;
    EXPECT_NE(o->Kind, KindTurnFailed) << o->Error;
  }
  std::lock_guard lock(run->mu);
  EXPECT_TRUE(run->waits.empty());
  EXPECT_FALSE(run->unconfirmed);
}

}  // namespace
}  // namespace quav::session::harness::codex

namespace quav::session::harness::codex {
namespace {

// A slash command becomes an own command in a turn of its own, the /init prompt, a review, or a
// turn whose text is the whole line (naming the skill when the word is one).
TEST(TurnsTest, ASlashCommandIsAnsweredByTheAdapterOrBecomesATurn) {
  // Starts empty, so the first /init finds no AGENTS.md and becomes a turn.
  base::TempDir dir;
  auto peer = std::make_shared<Peer>();
  RunSpec spec;
  spec.WorkingDir = dir.path();
  auto run = StartedRun(peer, spec);
  auto obs = run->Observations();
  {
    std::lock_guard lock(run->mu);
    // One known skill: /status gains a second input item with its path, while /explain is sent as
    // text alone.
    run->skills = std::map<std::string, std::string>{{"status", "/s/status/SKILL.md"}};
  }
  auto command = [&](const std::string& line) {
    Input in;
    in.Kind = InputCommand;
    in.Text = line;
    run->Submit(base::Context(), in);
  };
  // Answered by the adapter, nothing sent.
  command("/pwd");
  std::vector<Observation> got = testing::Until(obs, KindReady);
  ASSERT_EQ(testing::Kinds(got), (std::vector<ObservationKind>{KindTurnOpened, KindCommandResult,
                                                               KindTurnEnded, KindReady}));
  EXPECT_EQ(got[1].Text, "Working directory: " + dir.path());
  EXPECT_FALSE(peer->SentWithin(20 * base::kMillisecond));

  // The turns that go to the program, each ended before the next.
  auto turn = [&](const std::string& line, const char* method, const std::string& params) {
    command(line);
    Json req = peer->TakeRequest(method);
    Json want = Json::parse(params);
    // Added to each expectation here, so the calls below spell out only what differs.
    want["threadId"] = std::string(testing::kThread);
    EXPECT_EQ(req["params"], want) << line;
    // Three letters after the slash make the id, /init giving n-ini and /review n-rev, so each
    // turn has its own and its completion matches.
    peer->Reply(req, Json::parse(R"({"turn":{"id":"n-)" + line.substr(1, 3) + R"("}})"));
    peer->Notify("turn/completed", Json::parse(R"({"threadId":"thr-main","turn":{"id":"n-)" +
                                               line.substr(1, 3) + R"(","status":"completed"}})"));
    // Without this the next command could come while the turn is open and be refused.
    testing::Until(obs, KindReady);
  };
  // Dumped from a Json because the prompt contains quotes that must be escaped.
  Json init = Json::object();
  init["input"] = Inputs({initPrompt()});
  turn("/init", "turn/start", init.dump());
  turn("/review base main", "review/start",
       R"({"delivery":"inline","target":{"type":"baseBranch","branch":"main"}})");
  turn("/status now", "turn/start",
       R"({"input":[{"type":"text","text":"/status now"},
                    {"type":"skill","name":"status","path":"/s/status/SKILL.md"}]})");
  turn("/explain this", "turn/start", R"({"input":[{"type":"text","text":"/explain this"}]})");

  // /init where an AGENTS.md is: answered, no model turn.
  std::ofstream(dir.path() + "/AGENTS.md") << "# Guide\n";
  // The file is closed by the end of the statement above, so its text is written when the command
  // looks.
  command("/init");
  got = testing::Until(obs, KindReady);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].Kind, KindCommandResult);
  EXPECT_EQ(got[1].Text,
            "AGENTS.md already exists here; /init writes one only where there is none.");
  EXPECT_FALSE(peer->SentWithin(20 * base::kMillisecond));
}

}  // namespace
}  // namespace quav::session::harness::codex
