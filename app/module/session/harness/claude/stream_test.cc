#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/claude/claude_testing.h"
#include "app/module/session/harness/claude/run.h"
#include "base/clock.h"
#include "base/time.h"

namespace quav::session::harness::claude {
namespace {

using nlohmann::json;
using testing::Feed;
using testing::Kinds;
using testing::Next;
using testing::OpenTurn;
using testing::PeerChannel;
using testing::ReadyRun;

json StreamLine(json event) {
  return {{"type", "stream_event"},
          {"event", std::move(event)},
          {"session_id", "s1"},
          {"parent_tool_use_id", nullptr}};
}
json MessageStart(const std::string& id, const std::string& model = "claude-x") {
  return StreamLine({{"type", "message_start"},
                     {"message", {{"id", id}, {"model", model}, {"content", json::array()}}}});
}
json BlockStart(int index, const std::string& text = "", const std::string& type = "text") {
  return StreamLine({{"type", "content_block_start"},
                     {"index", index},
                     {"content_block", {{"type", type}, {"text", text}}}});
}
json Delta(int index, const std::string& text, const std::string& type = "text_delta") {
  return StreamLine({{"type", "content_block_delta"},
                     {"index", index},
                     {"delta", {{"type", type}, {"text", text}}}});
}
json BlockStop(int index) { return StreamLine({{"type", "content_block_stop"}, {"index", index}}); }
json MessageStop() { return StreamLine({{"type", "message_stop"}}); }
json TextBlock(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
json Assistant(const std::string& id, json content, json usage = json::object()) {
  return {{"type", "assistant"},
          {"message",
           {{"id", id}, {"model", "claude-x"}, {"content", std::move(content)}, {"usage", usage}}},
          {"parent_tool_use_id", nullptr},
          {"uuid", "u-" + id}};
}
json Success() {
  return {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"session_id", "s1"}};
}

// A notice the test emits itself: whatever a step emitted comes before it.
void Mark(ClaudeRun& run, const std::string& text) {
  std::lock_guard lock(run.mu);
  Observation o;
  o.Kind = KindNotice;
  o.Text = text;
  run.emitLocked(std::move(o));
}

struct Fixture {
  std::shared_ptr<PeerChannel> peer = std::make_shared<PeerChannel>();
  std::shared_ptr<ClaudeRun> run = ReadyRun(peer);
  Receiver<Observation> obs = run->Observations();

  Fixture() { OpenTurn(*run, "t1"); }
  explicit Fixture(RunSpec spec) : run(ReadyRun(peer, std::move(spec))) { OpenTurn(*run, "t1"); }

  // The step's observations: everything before the mark it is followed by.
  std::vector<Observation> Step(const json& line) { return Step(std::string_view(line.dump())); }
  std::vector<Observation> Step(std::string_view line) {
    Feed(*run, line);
    Mark(*run, "step");
    std::vector<Observation> got;
    for (;;) {
      Observation o = Next(obs);
      if (o.Kind == KindNotice && o.Text == "step") return got;
      if (o.Kind == ObservationKind{}) return got;  // nothing within the wait: already failed
      got.push_back(std::move(o));
    }
  }
};

// Each line of a stream alone, read before the next: the update it emits, or none.
TEST(StreamTest, EachVisibleChangeIsOneUpdate) {
  struct Case {
    json line;
    std::optional<std::string> text;  // the update's text; none when the line emits nothing
  };
  const std::vector<Case> cases = {
      {MessageStart("msg_1"), std::nullopt},
      {BlockStart(0), std::nullopt},  // an empty block shows nothing
      {Delta(0, "Hello"), "Hello"},
      {Delta(0, " there"), "Hello there"},
      {Delta(0, "", "text_delta"), std::nullopt},               // same text again
      {Delta(0, "{\"a\":", "input_json_delta"), std::nullopt},  // not text
      {BlockStop(0), std::nullopt},
      {Delta(0, " late"), std::nullopt},  // after its block stopped
      {Delta(5, "never started"), std::nullopt},
      {BlockStart(1, "  \n"), std::nullopt},  // a blank block adds no separator
      {Delta(1, " \t"), std::nullopt},
      {Delta(1, "World"), "Hello there\n\n  \n \tWorld"},
      {BlockStart(2, "", "thinking"), std::nullopt},
      {Delta(2, "hmm", "thinking_delta"), std::nullopt},
      {BlockStart(3, "!"), "Hello there\n\n  \n \tWorld\n\n!"},
      {BlockStart(3, "again"), std::nullopt},  // a started block is not started twice
      // The complete message with the same text changes nothing.
      {Assistant("msg_1", {TextBlock("Hello there"),
                           TextBlock("  \n \tWorld"),
                           {{"type", "thinking"}, {"thinking", "hmm"}},
                           TextBlock("!")}),
       std::nullopt},
      {MessageStop(), std::nullopt},
      {Delta(0, "after the stop"), std::nullopt},  // no message is being streamed
  };
  Fixture f;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + ": " + cases[i].line.dump());
    std::vector<Observation> got = f.Step(cases[i].line);
    if (!cases[i].text) {
      EXPECT_TRUE(got.empty()) << got.size() << " observations, the first " << got[0].Text;
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Kind, KindMessage);
    EXPECT_EQ(got[0].TurnID, "t1");
    EXPECT_EQ(got[0].MessageID, "msg_1");
    EXPECT_EQ(got[0].Text, *cases[i].text);
    EXPECT_EQ(got[0].Model, "claude-x");
    EXPECT_FALSE(got[0].Final);
  }
  std::vector<Observation> end = f.Step(Success());
  ASSERT_EQ(Kinds(end), (std::vector<ObservationKind>{KindMessage, KindTurnEnded, KindReady}));
  EXPECT_TRUE(end[0].Final);
  EXPECT_EQ(end[0].Text, "Hello there\n\n  \n \tWorld\n\n!");
}

// A delta line whose text is `literal` as the program wrote it, escapes and all.
std::string RawDelta(std::string_view literal) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,)"
         R"("delta":{"type":"text_delta","text":")" +
         std::string(literal) + R"("}},"session_id":"s1","parent_tool_use_id":null})";
}

// The program cuts its text into UTF-16 pieces, so a character beyond U+FFFF may come as a
// high surrogate's escape at the end of one delta and the low one's at the start of the next.
// The high half waits for its other half, unshown; a half that can no longer be completed is
// shown as U+FFFD.
TEST(StreamTest, ASurrogatePairSplitBetweenDeltasIsOneCharacter) {
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
  const std::string bad = "\xEF\xBF\xBD";       // U+FFFD
  struct Step {
    std::string line;
    std::optional<std::string> text;  // the update's text; none when the line emits nothing
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"split between two deltas",
       {{RawDelta(R"(a\uD83D)"), "a"}, {RawDelta(R"(\uDE00b)"), "a" + grin + "b"}}},
      {"lower-case escapes, each half a delta of its own",
       {{RawDelta(R"(\ud83d)"), std::nullopt}, {RawDelta(R"(\ude00)"), grin}}},
      {"an empty delta between the halves",
       {{RawDelta(R"(x\uD83D)"), "x"},
        {RawDelta(""), std::nullopt},
        {RawDelta(R"(\uDE00)"), "x" + grin}}},
      {"a whole pair in one delta", {{RawDelta(R"(\uD83D\uDE00!)"), grin + "!"}}},
      {"a high half the next delta does not complete",
       {{RawDelta(R"(x\uD83D)"), "x"}, {RawDelta("y"), "x" + bad + "y"}}},
      {"two high halves: the first is lone, the second waits",
       {{RawDelta(R"(\uD83D\uD83D)"), bad}, {RawDelta(R"(\uDE00)"), bad + grin}}},
      {"a lone low half", {{RawDelta(R"(\uDE00z)"), bad + "z"}}},
      {"an escaped backslash before u is no escape",
       {{RawDelta(R"(a\\uD83D)"), R"(a\uD83D)"}, {RawDelta(R"(\uDE00)"), R"(a\uD83D)" + bad}}},
      {"a half left when the block stops",
       {{RawDelta(R"(x\uD83D)"), "x"}, {BlockStop(0).dump(), "x" + bad}}},
      {"a half left when the message stops",
       {{RawDelta(R"(x\uD83D)"), "x"}, {MessageStop().dump(), "x" + bad}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Step(MessageStart("msg_1"));
    f.Step(BlockStart(0));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i) + ": " + c.steps[i].line);
      std::vector<Observation> got = f.Step(std::string_view(c.steps[i].line));
      if (!c.steps[i].text) {
        EXPECT_TRUE(got.empty()) << got.size() << " observations, the first " << got[0].Text;
        continue;
      }
      ASSERT_EQ(Kinds(got), std::vector<ObservationKind>{KindMessage});
      EXPECT_EQ(got[0].Text, *c.steps[i].text);
    }
  }
}

// A reader that appends is given the same texts: an update that only adds text carries the
// added bytes alone, and they go on the text last reported to make what a reader of whole texts
// is given at the same step; any other change carries the whole text.
TEST(StreamTest, AddedTextAloneMakesTheSameTexts) {
  const std::vector<std::string> lines = {
      MessageStart("msg_1").dump(),
      BlockStart(0).dump(),
      Delta(0, "Hello").dump(),
      Delta(0, " there").dump(),
      Delta(0, "").dump(),
      BlockStart(1, "  \n").dump(),
      Delta(1, "World").dump(),
      BlockStart(3, "!").dump(),
      Delta(3, " caf\xC3\xA9").dump(),
      Delta(1, " again").dump(),  // an earlier block grows: not on the end of the text
      Assistant("msg_1", json::array({TextBlock("Replaced")})).dump(),
      MessageStop().dump(),
      MessageStart("msg_2").dump(),
      BlockStart(0).dump(),
      RawDelta(R"(x\uD83D)"),  // the halves of one character in two deltas
      RawDelta(R"(\uDE00y)"),
      RawDelta(R"(\uD83D)"),
      MessageStop().dump(),  // a half never completed
      Success().dump(),
  };
  RunSpec appending;
  appending.Appending = true;
  Fixture whole, pieces(appending);
  std::map<std::string, std::string> kept;  // the appending reader's text of each message
  int added = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::vector<Observation> w = whole.Step(std::string_view(line));
    std::vector<Observation> p = pieces.Step(std::string_view(line));
    ASSERT_EQ(Kinds(p), Kinds(w));
    for (size_t i = 0; i < w.size(); ++i) {
      EXPECT_FALSE(w[i].Append);
      if (w[i].Kind != KindMessage) continue;
      std::string& text = kept[p[i].MessageID];
      if (p[i].Append) {
        ++added;
        EXPECT_LT(p[i].Text.size(), w[i].Text.size());
        text += p[i].Text;
      } else {
        text = p[i].Text;
      }
      EXPECT_EQ(text, w[i].Text);
      Observation a = w[i], b = p[i];
      a.Text = b.Text = "";
      b.Append = false;
      a.At = b.At = base::Time{};
      EXPECT_EQ(a, b);
    }
  }
  EXPECT_EQ(added, 6) << "each delta on the end of the text and each lone half";
  // The complete message's one block is laid over the block started last.
  EXPECT_EQ(kept["msg_1"], "Hello there\n\n  \nWorld again\n\nReplaced");
  EXPECT_EQ(kept["msg_2"], "x\xF0\x9F\x98\x80y\xEF\xBF\xBD");
}

TEST(StreamTest, SyntheticOrSideStreamsStartNothing) {
  Fixture f;
  json side = MessageStart("msg_side");
  side["parent_tool_use_id"] = "toolu_1";
  json side_delta = Delta(0, "side");
  side_delta["parent_tool_use_id"] = "toolu_1";
  for (const json& line :
       {MessageStart("msg_s", "<synthetic>"), BlockStart(0), Delta(0, "No response requested."),
        MessageStart(""), BlockStart(0), Delta(0, "no id"), side, BlockStart(0), side_delta}) {
    SCOPED_TRACE(line.dump());
    EXPECT_TRUE(f.Step(line).empty());
  }
  std::lock_guard lock(f.run->mu);
  EXPECT_TRUE(f.run->streams.empty());
  EXPECT_TRUE(f.run->messageTurns.empty());
}

// A message the program does not stream: each assistant event of it adds its text.
TEST(StreamTest, UnstreamedMessagesAccumulate) {
  Fixture f;
  std::vector<Observation> a = f.Step(Assistant("msg_1", json::array({TextBlock("First.")})));
  ASSERT_EQ(Kinds(a), std::vector<ObservationKind>{KindMessage});
  EXPECT_EQ(a[0].Text, "First.");
  EXPECT_TRUE(f.Step(Assistant("msg_1", json::array({TextBlock("   ")}))).empty());
  std::vector<Observation> b = f.Step(Assistant("msg_1", json::array({TextBlock("Second.")})));
  ASSERT_EQ(Kinds(b), std::vector<ObservationKind>{KindMessage});
  EXPECT_EQ(b[0].Text, "First.\n\nSecond.");
  std::vector<Observation> end = f.Step(Success());
  ASSERT_EQ(Kinds(end), (std::vector<ObservationKind>{KindMessage, KindTurnEnded, KindReady}));
  EXPECT_EQ(end[0].Text, "First.\n\nSecond.");
  EXPECT_EQ(end[1].NativeTurn, "u-msg_1");
}

// The complete message replaces what was streamed when it differs; a message's finals come in
// the order the messages were first shown, one each.
TEST(StreamTest, SnapshotsAndFinalsInFirstSeenOrder) {
  Fixture f;
  f.Step(MessageStart("msg_b"));
  f.Step(BlockStart(0));
  ASSERT_EQ(f.Step(Delta(0, "Draft")).size(), 1u);
  std::vector<Observation> a = f.Step(Assistant("msg_a", json::array({TextBlock("Other")})));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].MessageID, "msg_a");
  // One block, the one started last: its text is the complete one.
  std::vector<Observation> b =
      f.Step(Assistant("msg_b", json::array({TextBlock("Drafted in full")})));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].MessageID, "msg_b");
  EXPECT_EQ(b[0].Text, "Drafted in full");
  // Two blocks: laid over the streamed ones.
  b = f.Step(Assistant("msg_b", {TextBlock("One"), TextBlock("Two")}));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Text, "One\n\nTwo");
  std::vector<Observation> end = f.Step(Success());
  ASSERT_EQ(Kinds(end),
            (std::vector<ObservationKind>{KindMessage, KindMessage, KindTurnEnded, KindReady}));
  EXPECT_EQ(end[0].MessageID, "msg_b");
  EXPECT_EQ(end[0].Text, "One\n\nTwo");
  EXPECT_TRUE(end[0].Final);
  EXPECT_EQ(end[1].MessageID, "msg_a");
  EXPECT_EQ(end[1].Text, "Other");
  EXPECT_TRUE(end[1].Final);
}

// A message first seen in one turn belongs to it: in the next turn its events are dropped
// whole, and a dropped start forgets the message being streamed.
TEST(StreamTest, AnEarlierTurnsMessageIsDropped) {
  Fixture f;
  f.Step(Assistant("msg_1", json::array({TextBlock("Old")})));
  f.Step(Success());
  OpenTurn(*f.run, "t2");
  EXPECT_TRUE(f.Step(Assistant("msg_1",
                               {TextBlock("Old again"),
                                {{"type", "tool_use"},
                                 {"id", "toolu_1"},
                                 {"name", "Bash"},
                                 {"input", {{"command", "ls"}}}}},
                               {{"input_tokens", 50}, {"output_tokens", 5}}))
                  .empty());
  f.Step(MessageStart("msg_2"));
  EXPECT_TRUE(f.Step(MessageStart("msg_1")).empty());
  EXPECT_TRUE(f.Step(BlockStart(0, "lost")).empty());  // msg_2 is no longer streamed
  {
    std::lock_guard lock(f.run->mu);
    EXPECT_FALSE(f.run->stream.has_value());
    EXPECT_TRUE(f.run->order.empty());
    EXPECT_EQ(f.run->messageTurns.at("msg_1"), "t1");
    EXPECT_EQ(f.run->messageTurns.at("msg_2"), "t2");
  }
  // Outside any turn it is past as well.
  std::vector<Observation> end = f.Step(Success());
  EXPECT_EQ(Kinds(end), (std::vector<ObservationKind>{KindTurnEnded, KindReady}));
  EXPECT_TRUE(
      f.Step(Assistant("msg_2", json::array({TextBlock("x")}), {{"input_tokens", 5}})).empty());
}

// A shown retry or goal check ends as soon as the agent writes again.
TEST(StreamTest, NewTextClearsAShownActivity) {
  Fixture f;
  {
    std::lock_guard lock(f.run->mu);
    f.run->t.retrying = true;
  }
  std::vector<Observation> got = f.Step(MessageStart("msg_1"));
  ASSERT_EQ(Kinds(got), std::vector<ObservationKind>{KindActivity});
  EXPECT_EQ(got[0].Activity, ActivityNone);
  EXPECT_EQ(got[0].TurnID, "t1");
  f.Step(BlockStart(0));
  {
    std::lock_guard lock(f.run->mu);
    f.run->t.checking = true;
  }
  got = f.Step(Delta(0, "Back"));
  ASSERT_EQ(Kinds(got), (std::vector<ObservationKind>{KindActivity, KindMessage}));
  EXPECT_EQ(got[1].Text, "Back");
  std::lock_guard lock(f.run->mu);
  EXPECT_FALSE(f.run->t.retrying);
  EXPECT_FALSE(f.run->t.checking);
}

// The program's lines over the pipes, read by the run's read loop while nobody takes the
// observations: the updates still waiting fold into one with the latest text, so a consumer
// that lags gets one update and the final text.
TEST(StreamTest, UpdatesFoldWhileTheConsumerLags) {
  base::FakeTime clock(base::FromUnixMilli(1'700'000'000'000));  // the drain never times out
  auto peer = std::make_shared<PeerChannel>();
  RunSpec spec;
  spec.Channel = peer;
  auto run = std::make_shared<ClaudeRun>(spec, &clock, "11111111-1111-4111-8111-111111111111");
  {
    std::lock_guard lock(run->mu);
    run->ready = true;
  }
  OpenTurn(*run, "t1");
  {
    std::lock_guard lock(run->mu);
    run->t.retrying = true;  // its clearing is the first observation, which the pump holds
  }
  Receiver<Observation> obs = run->Observations();
  run->work.Start([&run](std::stop_token st) { run->read(st); });

  // Lines as the program writes them.
  peer->Say(std::string_view(
      R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[],"stop_reason":null,"usage":{"input_tokens":10,"output_tokens":1}}},"session_id":"s1","parent_tool_use_id":null,"uuid":"b1"})"));
  peer->Say(std::string_view(
      R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}},"session_id":"s1","parent_tool_use_id":null,"uuid":"b2"})"));
  std::string text;
  for (int i = 0; i < 200; ++i) {
    std::string piece = "w" + std::to_string(i) + " ";
    text += piece;
    peer->Say(json{{"type", "stream_event"},
                   {"event",
                    {{"type", "content_block_delta"},
                     {"index", 0},
                     {"delta", {{"type", "text_delta"}, {"text", piece}}}}},
                   {"session_id", "s1"},
                   {"parent_tool_use_id", nullptr}});
  }
  peer->Say(json{{"type", "assistant"},
                 {"message",
                  {{"id", "msg_1"},
                   {"model", "claude-x"},
                   {"content", {TextBlock(text)}},
                   {"stop_reason", nullptr},
                   {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}},
                 {"parent_tool_use_id", nullptr},
                 {"uuid", "a1"}});
  peer->Say(std::string_view(
      R"({"type":"stream_event","event":{"type":"content_block_stop","index":0},"parent_tool_use_id":null})"));
  peer->Say(std::string_view(
      R"({"type":"stream_event","event":{"type":"message_stop"},"parent_tool_use_id":null})"));
  peer->Say(std::string_view(
      R"({"type":"result","subtype":"success","is_error":false,"num_turns":1,"session_id":"s1","stop_reason":"end_turn","usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":3,"output_tokens_details":{"thinking_tokens":0}},"modelUsage":{"claude-x":{"inputTokens":10,"contextWindow":200000}},"terminal_reason":"completed"})"));
  peer->End();
  ASSERT_TRUE(run->reading.Wait(base::Context().WithTimeout(testing::kWait)));

  std::vector<Observation> got;
  while (std::optional<Observation> o = obs.Recv(base::Context().WithTimeout(testing::kWait))) {
    got.push_back(std::move(*o));
  }
  ASSERT_EQ(Kinds(got), (std::vector<ObservationKind>{KindActivity, KindMessage, KindContext,
                                                      KindContext, KindMessage, KindTurnEnded,
                                                      KindReady, KindRuntimeFailed}));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Seq, static_cast<int64_t>(i + 1));
  EXPECT_EQ(got[1].Text, text);
  EXPECT_FALSE(got[1].Final);
  EXPECT_EQ(got[2].Tokens, 11);
  EXPECT_EQ(got[2].TurnID, "");
  EXPECT_EQ(got[3].TurnID, "t1");
  EXPECT_EQ(got[3].Window, 200000);
  EXPECT_EQ(got[4].Text, text);
  EXPECT_TRUE(got[4].Final);
  EXPECT_EQ(got[5].NativeTurn, "a1");
  ASSERT_TRUE(got[5].Usage.has_value());
  EXPECT_EQ(got[5].Usage->Output, 3);
  EXPECT_EQ(got[7].Error, "claude ended");
}

// The lines of one hand-over are taken together: the text deltas of one block in a row grow it
// once, by their joined texts, as a lagging reader's updates fold; every other line keeps its
// place. The run ends with the same record and texts as when it takes each line alone, and the
// observations are the same but for the updates of one message in a row, of which the last
// carries what all of them would have.
TEST(StreamTest, DeltasTakenTogetherGrowAsWhenTakenOneByOne) {
  auto side = [](std::string line) {
    return line.replace(line.find("\"parent_tool_use_id\":null"), 25,
                        R"("parent_tool_use_id":"toolu_1")");
  };
  const std::vector<std::string> lines = {
      MessageStart("msg_1").dump(),
      BlockStart(0).dump(),
      Delta(0, "Hello").dump(),
      Delta(0, " there").dump(),
      Delta(0, "").dump(),
      RawDelta(R"(, caf\u00e9 x\uD83D)"),  // a high half ends the run of deltas
      Delta(0, "").dump(),                 // nothing that settles it
      RawDelta(R"(\uDE00 y)"),
      Delta(0, " and").dump(),
      side(Delta(0, " (a subagent's)").dump()),  // nothing of the conversation itself
      Delta(0, " more").dump(),
      R"({"type":"system","subtype":"status","status":"requesting","session_id":"s1"})",
      Delta(0, " after").dump(),
      Delta(0, " json", "input_json_delta").dump(),
      RawDelta(R"( w\uD83D)"),
      Delta(0, " z").dump(),  // the held half is never completed
      BlockStart(1, " ").dump(),
      Delta(1, " \n").dump(),  // blank: the block shows once more comes
      Delta(1, "  ").dump(),
      Delta(1, "World").dump(),
      Delta(0, "!").dump(),  // an earlier block grows: the text is joined again
      Delta(2, "nowhere").dump(),
      Delta(1, " again").dump(),
      BlockStop(1).dump(),
      Delta(1, " closed").dump(),
      Assistant("msg_1", json::array({TextBlock("Hello"), TextBlock("World")})).dump(),
      MessageStop().dump(),
      MessageStart("msg_2").dump(),
      BlockStart(0).dump(),
      Delta(0, "Second").dump(),
      Delta(0, " reply").dump(),
  };
  struct Taken {
    std::vector<Observation> obs;
    std::map<std::string, std::string> texts;
    std::map<std::string, std::string> bodies;
    int updates = 0;  // before they are left as the last in a row
  };
  // Each run's observations, updates of one message in a row left as the last of them.
  auto take = [&](size_t at_once, RunSpec spec) {
    Fixture f(std::move(spec));
    {
      std::lock_guard lock(f.run->mu);
      f.run->t.retrying = true;  // the first text clears it, before its update
    }
    DeltaReader deltas;
    JoinedDeltas joined;
    Taken got;
    for (size_t i = 0; i < lines.size(); i += at_once) {
      std::deque<std::string> batch(
          lines.begin() + static_cast<ptrdiff_t>(i),
          lines.begin() + static_cast<ptrdiff_t>(std::min(lines.size(), i + at_once)));
      f.run->takeAll(batch, deltas, joined);
      EXPECT_TRUE(batch.empty());
      Mark(*f.run, "step");
      for (;;) {
        Observation o = Next(f.obs);
        if (o.Kind == KindNotice && o.Text == "step") break;
        if (o.Kind == ObservationKind{}) break;
        if (o.Kind == KindMessage) ++got.updates;
        if (!got.obs.empty() && o.Kind == KindMessage && got.obs.back().Kind == KindMessage &&
            got.obs.back().MessageID == o.MessageID && !got.obs.back().Final && !o.Append) {
          got.obs.back() = std::move(o);
          continue;
        }
        got.obs.push_back(std::move(o));
      }
    }
    std::lock_guard lock(f.run->mu);
    got.texts = f.run->texts;
    for (const auto& [id, m] : f.run->streams) got.bodies[id] = m.joined;
    return got;
  };
  const Taken alone = take(1, {});
  const Taken together = take(lines.size(), {});
  ASSERT_EQ(Kinds(together.obs), Kinds(alone.obs));
  for (size_t i = 0; i < alone.obs.size(); ++i) {
    Observation a = alone.obs[i], b = together.obs[i];
    a.At = b.At = base::Time{};
    a.Seq = b.Seq = 0;
    EXPECT_EQ(a, b) << i << ": " << a.Text << " / " << b.Text;
  }
  EXPECT_LT(together.updates, alone.updates);
  EXPECT_EQ(together.texts, alone.texts);
  EXPECT_EQ(together.bodies, alone.bodies);
  EXPECT_EQ(alone.texts.at("msg_2"), "Second reply");
  EXPECT_EQ(alone.bodies.at("msg_1"), "Hello\n\nWorld");

  // A reader that appends and keeps up is given the added bytes of the joined deltas at once.
  RunSpec appending;
  appending.Appending = true;
  Fixture f(appending);
  DeltaReader deltas;
  JoinedDeltas joined;
  std::vector<Observation> got;
  for (std::deque<std::string> batch :
       {std::deque<std::string>{MessageStart("msg_1").dump(), BlockStart(0).dump(),
                                Delta(0, "a").dump()},
        std::deque<std::string>{Delta(0, "b").dump(), Delta(0, "c").dump()}}) {
    f.run->takeAll(batch, deltas, joined);
    Mark(*f.run, "step");
    for (Observation o = Next(f.obs); o.Kind != KindNotice && o.Kind != ObservationKind{};
         o = Next(f.obs)) {
      got.push_back(std::move(o));
    }
  }
  ASSERT_EQ(Kinds(got), (std::vector<ObservationKind>{KindMessage, KindMessage}));
  EXPECT_EQ(got[0].Text, "a");
  EXPECT_FALSE(got[0].Append);
  EXPECT_EQ(got[1].Text, "bc");
  EXPECT_TRUE(got[1].Append);
}

// A hand-over whose last line is a text delta of the conversation's says the text is going on
// (more of it may gather before the next hand-over); any other last line says it is not.
TEST(StreamTest, AHandOverEndingInTextSaysTheTextGoesOn) {
  const std::string side = [] {
    std::string line = Delta(0, " (a subagent's)").dump();
    return line.replace(line.find("\"parent_tool_use_id\":null"), 25,
                        R"("parent_tool_use_id":"toolu_1")");
  }();
  const struct {
    std::vector<std::string> lines;
    bool going_on;
  } cases[] = {
      {{MessageStart("msg_1").dump(), BlockStart(0).dump(), Delta(0, "a").dump()}, true},
      {{Delta(0, "b").dump(), Delta(0, "c").dump()}, true},  // joined
      {{Delta(0, "d").dump(), Delta(1, "e").dump()}, true},  // another block's
      {{Delta(0, "f").dump(), side}, false},
      {{Delta(0, " json", "input_json_delta").dump()}, false},
      {{RawDelta(R"(x\uD83D)")}, false},  // a half held: not of the joined kind
      {{RawDelta(R"(\uDE00)"), Delta(0, "g").dump()}, true},
      {{Delta(0, "h").dump(),
        R"({"type":"system","subtype":"status","status":"requesting","session_id":"s1"})"},
       false},
      {{"not json"}, false},
      {{Delta(0, "i").dump(), BlockStop(0).dump()}, false},
      {{MessageStop().dump()}, false},
  };
  Fixture f;
  DeltaReader deltas;
  JoinedDeltas joined;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::string_view> lines(cases[i].lines.begin(), cases[i].lines.end());
    EXPECT_EQ(f.run->takeAll(lines, deltas, joined), cases[i].going_on) << i;
  }
}

// The body kept as the blocks change is the body joined afresh, whatever the order of starts,
// deltas and complete messages.
TEST(StreamTest, KeptBodyMatchesTheJoinedBody) {
  std::mt19937 random(27);
  const std::vector<std::string> pieces = {"a", " ", "\n", "word", "  ", "é", "\u3000", "x y"};
  for (int round = 0; round < 200; ++round) {
    StreamMessage m;
    for (int step = 0; step < 30; ++step) {
      const int64_t at = static_cast<int64_t>(random() % 4);
      const std::string& piece = pieces[random() % pieces.size()];
      size_t same = 0;
      const std::string before = m.joined;
      switch (random() % 6) {
        case 0:
        case 1:
          if (m.blocks.count(at) == 0) {
            StreamBlock b;
            b.kind = random() % 4 == 0 ? "thinking" : "text";
            b.text = random() % 2 == 0 ? piece : "";
            same = m.start(at, b);
          }
          break;
        case 2:
        case 3:
        case 4:
          if (m.blocks.count(at) != 0 && m.blocks[at].kind == "text") same = m.grow(at, piece);
          break;
        default: {
          AssistantMessage whole;
          for (int64_t i = 0; i <= at; ++i) {
            whole.Content.push_back({"text", pieces[random() % pieces.size()], "", "", ""});
          }
          m.index = at;
          m.snapshot(whole);
        }
      }
      ASSERT_EQ(m.joined, m.body()) << "round " << round << " step " << step;
      // What the routine says stayed is what was there.
      ASSERT_LE(same, before.size());
      ASSERT_EQ(m.joined.compare(0, same, before, 0, same), 0);
    }
  }
}

}  // namespace
}  // namespace quav::session::harness::claude
