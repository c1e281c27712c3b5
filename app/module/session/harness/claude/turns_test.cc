/*
 * Drives a run from both ends: the test calls it as the host would and plays the program through a
 * PeerChannel, taking the frames it gets and saying lines back. The fixture's read loop dispatches
 * those lines on its own thread, so tests wait for an observation or do a control round trip
 * before they look at state. State is read and set under the run's mutex. Calls that wait for the
 * program's answer run in std::async while the test thread gives it.
 */
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/blocks.h"
#include "app/module/session/harness/claude/claude_testing.h"
#include "app/module/session/harness/claude/run.h"
#include "base/error.h"
#include "gtest/gtest.h"

namespace quav::session::harness::claude {
namespace {

using nlohmann::json;
using testing::Kinds;
using testing::Next;
using testing::PeerChannel;
using testing::ReadyRun;
using testing::Until;

// Records its own test failure for a wrong error and for no error, so callers can ignore the
// result.
bool Refuses(const std::function<void()>& f, const base::Sentinel& s) {
  try {
    f();
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::Is(e, s)) << e.what();
    return base::Is(e, s);
  }
  ADD_FAILURE() << "no refusal";
  return false;
}

Input Message(std::string text) {
  Input in;
  in.Kind = InputMessage;
  in.Text = std::move(text);
  return in;
}

Input Command(std::string text) {
  Input in = Message(std::move(text));
  in.Kind = InputCommand;
  return in;
}

// A report as commandLifecycle gets it, with the uuid of the frame it speaks of.
json Lifecycle(const std::string& uuid, const std::string& state) {
  return {{"type", "command_lifecycle"}, {"command_uuid", uuid}, {"state", state}};
}

// A run at its prompt whose read loop reads what the test says as the program: everything the
// program says goes through the real pipe, in order with the responses to control requests.
class Turns : public ::testing::Test {
 protected:
  Turns() { Restart(); }

  // A new run on a new channel.
  void Restart() {
    // The channel, the run and the receiver are replaced together, so observations of the earlier
    // run do not reach the next case.
    peer = std::make_shared<PeerChannel>();
    run = ReadyRun(peer);
    obs = run->Observations();
    run->work.Start([r = run.get()](std::stop_token st) { r->read(st); });
  }

  // Submits and gives the frame the program got.
  json Send(const Input& in) {
    // Submit has written the frame by the time it returns, so the frame can be taken on the same
    // thread.
    run->Submit({}, in);
    return peer->TakeJSON();
  }
  // Submits a message and opens its turn through the program's lifecycle report.
  std::string Started(const Input& in) {
    // "queued" merely sets the lifecycle flag; "started" opens the turn. The opening is taken from
    // obs here, so a test goes on with what follows it, such as an injection.
    json f = Send(in);
    const std::string uuid = f["uuid"];
    peer->Say(Lifecycle(uuid, "queued"));
    peer->Say(Lifecycle(uuid, "started"));
    EXPECT_EQ(Next(obs).Kind, KindTurnOpened);
    return uuid;
  }
  // Ends the open turn as a result would.
  void EndTurn() {
    // endTurnLocked expects mu to be held. When no line or turn is waiting, the end leaves two
    // observations, which is why many tests call Next(obs, 2) after it.
    std::lock_guard lock(run->mu);
    Observation e;
    e.Kind = KindTurnEnded;
    run->endTurnLocked(ResolutionCancelled, "turn_ended", true, std::move(e));
  }
  // A control round trip: once it is answered, every line said before has been dispatched.
  // Strict: the probe must be the next line the program gets; otherwise lines the adapter sent
  // meanwhile (answers to the program's own requests) are passed over.
  void Sync(bool strict = true) {
    // The call blocks until it is answered, so it runs on another thread while this one plays the
    // program. Its answer comes through the same pipe behind the earlier lines, which gives the
    // ordering.
    auto probe = std::async(std::launch::async, [this] { return run->call({}, "get_status"); });
    json p = peer->TakeJSON();
    while (!strict && p["type"] != "control_request") p = peer->TakeJSON();
    // In strict use this is also the proof that nothing else was sent: a leftover interrupt or
    // stop_task would show up here as the wrong subtype.
    EXPECT_EQ(p["request"]["subtype"], "get_status");
    peer->Succeed(p, json::object());
    probe.get();
  }
  template <class F>
  auto Locked(F f) {
    // The result is returned by value, so it can be compared after the lock is released.
    std::lock_guard lock(run->mu);
    return f(*run);
  }

  std::shared_ptr<PeerChannel> peer = std::make_shared<PeerChannel>();
  std::shared_ptr<ClaudeRun> run;
  Receiver<Observation> obs;
};

TEST(TurnsContent, FormsAndCommandNames) {
  Input with_memory = Message("hi \"there\"");
  with_memory.Memory = Memory{"likes tea", {"m1@2"}, "inj-1", "recall", 0};
  std::string list = "[";
  for (const std::string& b : Blocks(with_memory)) {
    // The list starts as "[", so a size above 1 means a block is already in it and a comma is due.
    if (list.size() > 1) list += ',';
    list += json{{"type", "text"}, {"text", b}}.dump();
  }
  list += ']';
  // Both sides are parsed before comparing, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(content(with_memory)), json::parse(list));
  // Two blocks: the memory adds one to that of the message.
  EXPECT_EQ(json::parse(content(with_memory)).size(), 2u);
  // An empty message still has one block with empty text, not an empty list.
  EXPECT_EQ(json::parse(content(Message(""))), json::parse(R"([{"type":"text","text":""}])"));

  // A command is a plain JSON string, not a list of blocks.
  EXPECT_EQ(json::parse(content(Command("/review <all>"))), "/review <all>");
  Input host;
  host.Kind = InputHost;
  host.Host = "ci";
  host.Text = "the build broke";
  EXPECT_EQ(json::parse(content(host)), Blocks(host).front());

  // Covers a tab as the end of the word, a double slash that loses one slash, and three inputs
  // that leave no name.
  const std::pair<const char*, const char*> names[] = {{"/compact keep the tests", "compact"},
                                                       {"  /review\tnow", "review"},
                                                       {"//double", "/double"},
                                                       {"plain words", "plain"},
                                                       {"/", ""},
                                                       {"   ", ""},
                                                       {"", ""}};
  for (const auto& [text, want] : names) EXPECT_EQ(commandName(text), want) << text;
}

// Follows one message from its frame to its open turn, with a refused submission both while it is
// pending and after it has opened.
TEST_F(Turns, MessageOpensOnItsLifecycleStart) {
  json f = Send(Message("hello"));
  EXPECT_EQ(f["type"], "user");
  EXPECT_EQ(f["message"],
            json::parse(R"({"role":"user","content":[{"type":"text","text":"hello"}]})"));
  const std::string uuid = f["uuid"];
  // The length of a UUID in its usual text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(uuid.size(), 36u);

  Refuses([&] { run->Submit({}, Message("again")); }, ErrNotAtPrompt);
  // A foreign uuid must not open the turn. This line comes first in the pipe, so it is handled
  // before the right one.
  peer->Say(Lifecycle("someone-else", "started"));
  peer->Say(Lifecycle(uuid, "started"));
  Observation o = Next(obs);
  EXPECT_EQ(o.Kind, KindTurnOpened);
  EXPECT_EQ(o.TurnID, "t1");
  EXPECT_EQ(o.Source, SourcePerson);
  EXPECT_EQ(o.Join, "");
  Refuses([&] { run->Submit({}, Message("again")); }, ErrNotAtPrompt);

  // Nothing of the refused submissions reached the program: its next line is the interrupt.
  auto stop = std::async(std::launch::async, [&] { run->Interrupt({}); });
  // Had a refused message been sent, its user frame would be taken here in place of the control
  // request.
  json i = peer->TakeJSON();
  EXPECT_EQ(i["request"], (json{{"subtype", "interrupt"}}));
  peer->Succeed(i, json::object());
  stop.get();
}

// For a program that has sent no lifecycle reports, a line that belongs to a turn opens the
// pending one. The table holds lines that do and lines that must not.
TEST_F(Turns, WithoutLifecycleTheFirstTurnEventOpensIt) {
  const json message_start = {{"type", "message_start"},
                              {"message", {{"id", "msg_1"}, {"model", "m"}}}};
  // Two copies of the opening line, each spoiled in one member: a model of "<synthetic>" and an
  // empty message id.
  json synthetic = message_start;
  synthetic["message"]["model"] = "<synthetic>";
  json nameless = message_start;
  nameless["message"]["id"] = "";
  // opens tells whether the pending turn must be gone once the line has been dispatched.
  struct Case {
    const char* name;
    json line;
    bool opens;
  };
  const Case cases[] = {
      {"system", {{"type", "system"}, {"subtype", "status"}}, true},
      {"assistant", {{"type", "assistant"}, {"message", nullptr}}, true},
      {"user", {{"type", "user"}}, true},
      {"result", {{"type", "result"}, {"subtype", "success"}}, true},
      {"message start", {{"type", "stream_event"}, {"event", message_start}}, true},
      {"permission",
       {{"type", "control_request"},
        {"request_id", "r1"},
        {"request",
         {{"subtype", "can_use_tool"},
          {"tool_name", "Bash"},
          {"tool_use_id", "tu_1"},
          {"input", {{"command", "ls"}}}}}},
       true},
      {"synthetic start", {{"type", "stream_event"}, {"event", synthetic}}, false},
      {"start without id", {{"type", "stream_event"}, {"event", nameless}}, false},
      {"a subagent's start",
       {{"type", "stream_event"}, {"parent_tool_use_id", "tu_1"}, {"event", message_start}},
       false},
      {"a delta", {{"type", "stream_event"}, {"event", {{"type", "content_block_delta"}}}}, false},
      {"another request",
       {{"type", "control_request"}, {"request_id", "r2"}, {"request", {{"subtype", "hook"}}}},
       false},
      {"an unknown type", {{"type", "keep_alive"}}, false},
  };
  for (const Case& c : cases) {
    // Each on a run of its own: what the line's own handler does after it is not looked at.
    Restart();
    Send(Message(c.name));
    peer->Say(c.line);
    // Not strict, because the run may answer a control request from the table before it sends the
    // probe.
    Sync(false);  // the line has been dispatched
    // Reads pending and not obs, so the cases that open nothing need not wait for an observation
    // that never comes.
    EXPECT_EQ(Locked([](ClaudeRun& r) { return !r.pending.has_value(); }), c.opens) << c.name;
    // No lifecycle line was said, so the turn can't have opened through commandLifecycle.
    EXPECT_FALSE(Locked([](ClaudeRun& r) { return r.lifecycle; }));
    if (c.opens) {
      Observation o = Next(obs);
      EXPECT_EQ(o.Kind, KindTurnOpened) << c.name;
      EXPECT_EQ(o.TurnID, "t1") << c.name;
    }
  }
}

TEST_F(Turns, NotAtPrompt) {
  // Each entry breaks one of the conditions that start checks.
  const std::pair<const char*, std::function<void(ClaudeRun&)>> states[] = {
      {"not ready", [](ClaudeRun& r) { r.ready = false; }},
      {"tuning", [](ClaudeRun& r) { r.tuning = true; }},
      {"a turn open", [](ClaudeRun& r) { r.turn = "t9"; }},
      {"a turn pending", [](ClaudeRun& r) { r.pending = PendingTurn{}; }},
      {"stopped", [](ClaudeRun& r) { r.stopped = true; }},
  };
  for (const auto& [name, set] : states) {
    // Built by hand and without a read loop, so no other thread touches its fields and they are
    // set without the lock.
    ClaudeRun r({}, nullptr, "f");
    r.spec.Channel = peer;
    // Puts the run at its prompt first, so that the state set next is what causes the refusal.
    r.ready = true;
    set(r);
    SCOPED_TRACE(name);
    Refuses([&] { r.Submit({}, Message("hi")); }, ErrNotAtPrompt);
    Refuses([&] { r.Compact({}, "now"); }, ErrNotAtPrompt);
    r.stopped = true;  // let it go without a word
  }
  // 7 matches no case in Submit and so reaches the throw after the switch.
  Input odd = Message("x");
  odd.Kind = static_cast<InputKind>(7);
  Refuses([&] { run->Submit({}, odd); }, ErrCannot);
  // The odd input is refused before start is reached, so no turn number was used.
  EXPECT_EQ(Locked([](ClaudeRun& r) { return r.turns; }), 0);
}

// Goes through five turns on one run, so the numbers at the end also show that each submission
// took exactly one: two commands, two compactions, then the host event as t5.
TEST_F(Turns, CommandsCompactionsAndHostEvents) {
  json f = Send(Command("/compact keep the tests"));
  EXPECT_EQ(f["message"]["content"], "/compact keep the tests");
  peer->Say(Lifecycle(f["uuid"], "started"));
  EXPECT_EQ(Next(obs).Source, SourcePerson);
  // Packs both fields into one string: the command's name, then "+" for a compaction or "-" for
  // another command.
  EXPECT_EQ(Locked([](ClaudeRun& r) { return r.t.command + (r.t.compact ? "+" : "-"); }),
            "compact+");
  EndTurn();
  Next(obs, 2);

  f = Send(Command("/review all"));
  EXPECT_EQ(f["message"]["content"], "/review all");
  peer->Say(Lifecycle(f["uuid"], "started"));
  EXPECT_EQ(Next(obs).TurnID, "t2");
  EXPECT_EQ(Locked([](ClaudeRun& r) { return r.t.command + (r.t.compact ? "+" : "-"); }),
            "review-");
  EndTurn();
  Next(obs, 2);

  // Spaces and a newline around the instructions go, and empty instructions leave no trailing
  // space.
  const std::pair<const char*, const char*> compacts[] = {
      {"  keep the tests \n", "/compact keep the tests"}, {"", "/compact"}};
  for (const auto& [instructions, want] : compacts) {
    run->Compact({}, instructions);
    f = peer->TakeJSON();
    EXPECT_EQ(f["message"]["content"], want);
    peer->Say(Lifecycle(f["uuid"], "started"));
    Observation o = Next(obs);
    // Compact reports the host as source, while the same command typed through Submit reported the
    // person.
    EXPECT_EQ(o.Source, SourceHost);
    EXPECT_TRUE(Locked([](ClaudeRun& r) { return r.t.compact && r.t.command == "compact"; }));
    EndTurn();
    Next(obs, 2);
  }

  Input host;
  host.Kind = InputHost;
  host.Host = "ci";
  host.Text = "the build broke";
  f = Send(host);
  EXPECT_EQ(f["message"]["content"], Blocks(host).front());
  peer->Say(Lifecycle(f["uuid"], "started"));
  Observation o = Next(obs);
  EXPECT_EQ(o.TurnID, "t5");
  EXPECT_EQ(o.Source, SourceHost);
}

// Started has already taken the opening, so the injection must be the very next observation, with
// the same turn id.
TEST_F(Turns, MemoryIsReportedWhenItsTurnOpens) {
  Input in = Message("what do I drink?");
  in.Memory = Memory{"likes tea", {"m1@2", "m7@1"}, "inj-1", "recall", 0};
  Started(in);
  Observation i = Next(obs);
  EXPECT_EQ(i.Kind, KindInjection);
  EXPECT_EQ(i.TurnID, "t1");
  EXPECT_EQ(i.InjectionID, "inj-1");
  EXPECT_EQ(i.Refs, (std::vector<std::string>{"m1@2", "m7@1"}));
  EXPECT_EQ(i.Hook, "submit");
}

// Covers the branch of startedLocked that marks the pending turn as started while another is open.
TEST_F(Turns, StartedWhileAnotherTurnRunsOpensRightAfterIt) {
  {
    std::lock_guard lock(run->mu);
    run->ownLocked();
  }
  Observation own = Next(obs);
  EXPECT_EQ(own.TurnID, "t1");
  EXPECT_EQ(own.Source, SourceAgent);
  {
    // A message sent as the program began by itself: accepted only at the prompt, so it was
    // sent just before; lay it in as pending.
    std::lock_guard lock(run->mu);
    PendingTurn p;
    p.uuid = "u-2";
    p.turn = "t2";
    // Keeps the counter in step with the pending turn, which was laid in as t2 without going
    // through start.
    run->turns = 2;
    run->pending = p;
  }
  peer->Say(Lifecycle("u-2", "started"));
  // Makes sure that "started" was handled while t1 was still open. Without it EndTurn could come
  // first, and the turn would open by the other branch.
  Sync();
  EndTurn();
  std::vector<Observation> got = Next(obs, 2);
  // The end comes first and the opening right after it, with no return to the prompt between the
  // two.
  EXPECT_EQ(Kinds(got), (std::vector<ObservationKind>{KindTurnEnded, KindTurnOpened}));
  EXPECT_EQ(got[0].TurnID, "t1");
  EXPECT_EQ(got[1].TurnID, "t2");
}

// The message never opened, so the run reports that it is ready and gives no turn end.
TEST_F(Turns, CancelledMessageGoesBackToThePrompt) {
  json f = Send(Message("never mind"));
  peer->Say(Lifecycle(f["uuid"], "cancelled"));
  EXPECT_EQ(Next(obs).Kind, KindReady);
  EXPECT_FALSE(Locked([](ClaudeRun& r) { return r.pending.has_value(); }));
  // The turn number stays used.
  Started(Message("again"));
  EXPECT_EQ(Locked([](ClaudeRun& r) { return r.turn; }), "t2");
}

// Takes joined lines through each outcome on one run: taken into the turn, dropped, carried over
// as the next turn, and cancelled after being carried over. The steps build on each other, so
// their order matters.
TEST_F(Turns, Joins) {
  // Refused before any lifecycle, at the prompt, and for other inputs.
  Refuses([&] { run->Join({}, Message("x")); }, ErrNoTurn);
  Refuses([&] { run->Join({}, Command("/x")); }, ErrCannot);
  Send(Message("first"));
  // A turn is pending now, so the check for a turn passes, but no lifecycle report has been seen
  // yet.
  Refuses([&] { run->Join({}, Message("x")); }, ErrCannot);
  // The frame that Send returned was not kept, so the uuid is read from the pending turn.
  const std::string first = Locked([](ClaudeRun& r) { return r.pending->uuid; });
  peer->Say(Lifecycle(first, "started"));
  EXPECT_EQ(Next(obs).TurnID, "t1");

  // Taken into the open turn.
  const std::string a = run->Join({}, Message("and this"));
  json j = peer->TakeJSON();
  EXPECT_EQ(j["uuid"], a);
  EXPECT_EQ(j["message"]["content"], json::parse(R"([{"type":"text","text":"and this"}])"));
  // The first joined line is still unanswered, so a second is refused.
  Refuses([&] { run->Join({}, Message("more")); }, ErrNotAtPrompt);
  peer->Say(Lifecycle(a, "started"));
  Observation o = Next(obs);
  EXPECT_EQ(o.Kind, KindJoined);
  EXPECT_EQ(o.TurnID, "t1");
  EXPECT_EQ(o.Join, a);

  // Dropped by the program.
  const std::string b = run->Join({}, Message("or not"));
  // Takes the joined frame off the channel so that later reads do not meet it.
  peer->Take();
  peer->Say(Lifecycle(b, "cancelled"));
  o = Next(obs);
  EXPECT_EQ(o.Kind, KindJoinDropped);
  EXPECT_EQ(o.Join, b);

  // Left queued until the turn ended: it becomes the next turn, with no prompt between.
  const std::string c = run->Join({}, Message("later"));
  peer->Take();
  EndTurn();
  EXPECT_EQ(Next(obs).Kind, KindTurnEnded);
  // The turn that was open has ended, so this uuid is matched against the pending turn and not
  // against joining.
  peer->Say(Lifecycle(c, "started"));
  o = Next(obs);
  EXPECT_EQ(o.Kind, KindTurnOpened);
  EXPECT_EQ(o.TurnID, "t2");
  // The new turn carries the uuid that Join returned, which ties the opening to the joined line.
  EXPECT_EQ(o.Join, c);
  EXPECT_EQ(o.Source, SourcePerson);

  // A queued line the program cancels after all.
  const std::string d = run->Join({}, Message("and later"));
  peer->Take();
  EndTurn();
  EXPECT_EQ(Next(obs).Kind, KindTurnEnded);
  peer->Say(Lifecycle(d, "cancelled"));
  // The drop is reported before the prompt, in the order in which commandLifecycle emits them.
  EXPECT_EQ(Kinds(Next(obs, 2)), (std::vector<ObservationKind>{KindJoinDropped, KindReady}));

  // No join into a compaction, an own command or a turn being interrupted.
  const std::pair<const char*, std::function<void(ClaudeRun&)>> busy[] = {
      {"compaction", [](ClaudeRun& r) { r.t.compact = true; }},
      {"own command", [](ClaudeRun& r) { r.t.control = [] {}; }},
      {"interrupted", [](ClaudeRun& r) { r.interrupting = r.turn; }},
  };
  for (const auto& [name, make_busy] : busy) {
    const std::function<void(ClaudeRun&)>& set = make_busy;
    // Resets what the previous case changed. Lifecycle has been seen and neither a pending turn
    // nor a joined line is left, so the state under test is the one reason to refuse.
    Locked([&](ClaudeRun& r) {
      r.turn = "t9";
      r.t = TurnState{};
      r.interrupting.clear();
      set(r);
      return 0;
    });
    SCOPED_TRACE(name);
    Refuses([&] { run->Join({}, Message("x")); }, ErrNotAtPrompt);
  }
}

// Compares the two ways a send can fail: after kNotDelivered the run goes on, after kUncertain it
// fails.
TEST_F(Turns, DeliveryFailures) {
  peer->FailNext(PeerChannel::Failure::kNotDelivered);
  Refuses([&] { run->Submit({}, Message("lost")); }, ErrAnswerNotDelivered);
  EXPECT_FALSE(Locked([](ClaudeRun& r) { return r.pending.has_value(); }));
  std::string u = Started(Message("sent"));
  // The lost message used up t1 although it never opened.
  EXPECT_EQ(Locked([](ClaudeRun& r) { return r.turn; }), "t2");

  peer->FailNext(PeerChannel::Failure::kNotDelivered);
  Refuses([&] { run->Join({}, Message("lost")); }, ErrAnswerNotDelivered);
  // Neither a joined line nor a stop is left behind, so the run can go on to the next step.
  EXPECT_TRUE(Locked([](ClaudeRun& r) { return r.joining.empty() && !r.stopped; }));

  peer->FailNext(PeerChannel::Failure::kUncertain);
  Refuses([&] { run->Join({}, Message("cut")); }, ErrAnswerUncertain);
  std::vector<Observation> got = Until(obs, KindRuntimeFailed);
  EXPECT_EQ(got.back().Error, "claude: a joined line's delivery is uncertain");
  EXPECT_EQ(got.back().TurnID, "t2");

  // The uncertain delivery has failed the run, so the same failure in Submit needs a new one.
  Restart();
  peer->FailNext(PeerChannel::Failure::kUncertain);
  Refuses([&] { run->Submit({}, Message("cut")); }, ErrAnswerUncertain);
  got = Until(obs, KindRuntimeFailed);
  // Nothing comes before the failure, since the turn was never opened.
  EXPECT_EQ(Kinds(got), std::vector<ObservationKind>{KindRuntimeFailed});
  EXPECT_EQ(got.back().Error, "claude: turn delivery is uncertain");
}

// Uses four turns, t1 to t4, to cover a repeated call, the limit on requests, a refusal with a
// retry, and a pending target.
TEST_F(Turns, Interrupts) {
  Started(Message("long job"));
  // Interrupt waits for the program's answer, so it runs on another thread while this one gives
  // that answer.
  auto first = std::async(std::launch::async, [&] { run->Interrupt({}); });
  json i = peer->TakeJSON();
  EXPECT_EQ(i["request"], (json{{"subtype", "interrupt"}}));
  // Asked again while the first is on its way: nothing more is sent.
  run->Interrupt({});
  peer->Succeed(i, json::object());
  first.get();
  // Success does not clear it: the turn is still open and stays marked as being interrupted.
  EXPECT_EQ(Locked([](ClaudeRun& r) { return r.interrupting; }), "t1");
  EndTurn();
  Next(obs, 2);

  // Sent again while the program lists queued input, five times at most.
  Started(Message("busier"));
  auto repeated = std::async(std::launch::async, [&] { run->Interrupt({}); });
  for (int n = 0; n < 5; ++n) {
    json r = peer->TakeJSON();
    EXPECT_EQ(r["request"]["subtype"], "interrupt") << n;
    // A list with an entry makes StillQueued true each time, so the limit of five is what ends the
    // loop.
    peer->Succeed(r, {{"still_queued", {"u-9"}}});
  }
  repeated.get();
  Sync();  // its request is the next line: nothing more of the interrupt was sent

  // A refused interrupt can be tried again.
  EndTurn();
  Next(obs, 2);
  Started(Message("again"));
  auto refused = std::async(std::launch::async, [&] { run->Interrupt({}); });
  json r = peer->TakeJSON();
  // The refusal comes out of call as an exception, and Interrupt clears its mark before passing it
  // on.
  peer->Refuse(r, "busy");
  EXPECT_THROW(refused.get(), Refusal);
  EXPECT_EQ(Locked([](ClaudeRun& s) { return s.interrupting; }), "");
  auto retry = std::async(std::launch::async, [&] { run->Interrupt({}); });
  r = peer->TakeJSON();
  // An empty list means nothing is queued, so one request is enough and the retry returns.
  peer->Succeed(r, {{"still_queued", json::array()}});
  retry.get();

  // A pending turn is the target when none is open.
  EndTurn();
  Next(obs, 2);
  // Sent but not started, so turn is empty and the target comes from pending.
  Send(Message("not started yet"));
  auto pending = std::async(std::launch::async, [&] { run->Interrupt({}); });
  r = peer->TakeJSON();
  peer->Succeed(r, json::object());
  pending.get();
  EXPECT_EQ(Locked([](ClaudeRun& s) { return s.interrupting; }), "t4");
}

TEST_F(Turns, InterruptAtThePromptStopsBackgroundTasksInOrder) {
  // No turn is open or pending and no task is running, so there is nothing to stop.
  Refuses([&] { run->Interrupt({}); }, ErrNoTurn);
  // Inserted with task-b first; the set sorts them, so task-a must be asked for first.
  Locked([](ClaudeRun& r) { return r.running = {"task-b", "task-a"}; });
  auto stop = std::async(std::launch::async, [&] { run->Interrupt({}); });
  for (const char* id : {"task-a", "task-b"}) {
    json r = peer->TakeJSON();
    EXPECT_EQ(r["request"], (json{{"subtype", "stop_task"}, {"task_id", id}}));
    peer->Succeed(r, json::object());
  }
  stop.get();

  // The first failure ends the series.
  auto failing = std::async(std::launch::async, [&] { run->Interrupt({}); });
  // Both tasks are still in running, since asking for a stop does not take them out, and the
  // series begins again at task-a.
  json r = peer->TakeJSON();
  EXPECT_EQ(r["request"]["task_id"], "task-a");
  peer->Refuse(r, "gone");
  EXPECT_THROW(failing.get(), Refusal);
  Sync();  // task-b was not asked for
}

// With t.control set, Interrupt calls it and returns without a request. No answer is awaited, so
// it can run on the test thread.
TEST_F(Turns, InterruptOfAnOwnCommandCancelsIt) {
  bool cancelled = false;
  Locked([&](ClaudeRun& r) {
    r.turns = 1;
    r.turn = "t1";
    r.t.control = [&] { cancelled = true; };
    return 0;
  });
  run->Interrupt({});
  EXPECT_TRUE(cancelled);
  // The mark stays empty, as this path returns before a target is chosen.
  EXPECT_EQ(Locked([](ClaudeRun& r) { return r.interrupting; }), "");
}

// Opens 21 turns, one more than the limit, so exactly the first mark, u1, must fall out and u2
// becomes the oldest.
TEST_F(Turns, MarksKeepTheNewestTwenty) {
  for (int n = 1; n <= 21; ++n) {
    std::lock_guard lock(run->mu);
    // Laid in directly with a said text, because openLocked adds no mark for an empty one.
    PendingTurn p;
    p.uuid = "u" + std::to_string(n);
    p.turn = "t" + std::to_string(n);
    p.said = "said " + std::to_string(n);
    run->pending = p;
    run->openLocked();
    run->turn.clear();
  }
  std::lock_guard lock(run->mu);
  ASSERT_EQ(run->marks.size(), 20u);
  EXPECT_EQ(run->marks.front().uuid, "u2");
  EXPECT_EQ(run->marks.back().said, "said 21");
}

}  // namespace
}  // namespace quav::session::harness::claude
