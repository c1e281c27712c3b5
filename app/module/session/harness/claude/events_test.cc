/*
 * Feeds literal JSON lines to the decoders and to a run, and compares what comes out with expected
 * values. The decoding tests need no run: they check which malformed members a decoder tolerates,
 * and that DeltaReader agrees with DecodeEvent on each line it takes. The conversation tests build
 * a Fixture with turn "t1" open, set fields of the run under its mutex, feed one line at a time
 * and compare the observations in order. A marker notice emitted after each line shows where that
 * line's output stops, so a line that emits nothing can be tested too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/claude/claude_testing.h"
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {
namespace {

using nlohmann::json;
using testing::Feed;
using testing::Kinds;
using testing::Next;
using testing::OpenTurn;
using testing::PeerChannel;
using testing::ReadyRun;

// ---- decoding ----

TEST(EventsDecodeTest, RawMembersAreTheLinesOwnText) {
  const std::string line =
      R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool",)"
      R"("input": {"n": 1.50, "big": 12345678901234567890, "e": 1E3, "s": "\u00e9"} ,)"
      R"("tool_name":"Bash"},"message" :[1, {"a" : null}]})";
  std::optional<Event> e = DecodeEvent(line);
  ASSERT_TRUE(e.has_value());
  // The blanks around a member are left out, while those inside it stay as they were written.
  EXPECT_EQ(e->Message, R"([1, {"a" : null}])");
  ASSERT_TRUE(e->Request.has_value());
  EXPECT_EQ(e->Request->Input,
            R"({"n": 1.50, "big": 12345678901234567890, "e": 1E3, "s": "\u00e9"})");
  EXPECT_EQ(e->Request->ToolName, "Bash");
  EXPECT_EQ(e->RequestID, "r1");

  // The reply nests one "response" in another. The inner one is kept as raw text, while the id is
  // read from the outer one.
  std::optional<Event> reply = DecodeEvent(
      R"({"type":"control_response","response":{"subtype":"success","request_id":"quav-1","response":{"applied":{"model":"m"}}}})");
  ASSERT_TRUE(reply && reply->Response);
  EXPECT_EQ(reply->Response->Response, R"({"applied":{"model":"m"}})");
  EXPECT_EQ(reply->Response->RequestID, "quav-1");

  std::optional<AssistantMessage> m = DecodeAssistant(
      R"({"id":"msg_1","content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"x":[1,2.0]}},null],"usage":{"input_tokens":3,"output_tokens":2.9}})");
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->Content.size(), 2u);  // a null block is an empty one
  EXPECT_EQ(m->Content[0].Input, R"({"x":[1,2.0]})");
  EXPECT_EQ(m->Content[1].Type, "");
  EXPECT_EQ(m->Usage.Input, 3);
  // A fractional count is cut, not rounded: 2.9 gives 2.
  EXPECT_EQ(m->Usage.Output, 2);

  // The content of a tool result stays raw JSON, here a list, and a text block with empty text
  // still counts as a block.
  std::optional<UserContent> u = DecodeUser(
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","is_error":true,"content":[{"type":"text","text":"no"}]},{"type":"text","text":""}]})");
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->IsText);
  ASSERT_EQ(u->Blocks.size(), 2u);
  EXPECT_EQ(u->Blocks[0].Content, R"([{"type":"text","text":"no"}])");
  EXPECT_TRUE(u->Blocks[0].IsError);
  EXPECT_EQ(u->Blocks[0].ToolUseID, "toolu_1");
  std::optional<UserContent> said = DecodeUser(R"({"content":"hi \ud83d\ude00"})");
  ASSERT_TRUE(said && said->IsText);
  // The escaped surrogate pair becomes one code point.
  EXPECT_EQ(said->Text, "hi \U0001F600");
}

// Puts one value into five members that expect different types. A member that cannot use the value
// takes its empty reading, and the line as a whole is still accepted.
TEST(EventsDecodeTest, LenientMembersNeverRefuseTheLine) {
  // A JSON value and what it reads as where a number, a string, a flag and a list of strings are
  // expected.
  struct Case {
    std::string value;
    int64_t number;
    std::string text;
    bool flag;
    // None means the value was no list; an empty vector means it was a list without strings.
    std::optional<std::vector<std::string>> texts;
  };
  // A number that fits a double but not 64 bits is held at these limits, as 1e300 is. One beyond a
  // double, such as 1e400, reads as 0 instead.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  using Texts = std::vector<std::string>;
  // Fractions are cut toward zero: -7.9 gives -7, and 2.999e2, which is 299.9, gives 299. The
  // value 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back one lower.
  // From a mixed list only the strings at its top level are kept, so "c" in the inner list is
  // lost.
  const std::vector<Case> cases = {
      {"7", 7, "", false, std::nullopt},
      {"-7.9", -7, "", false, std::nullopt},
      {"2.999e2", 299, "", false, std::nullopt},
      {"1e300", kMax, "", false, std::nullopt},
      {"-1e300", kMin, "", false, std::nullopt},
      {"1e400", 0, "", false, std::nullopt},                            // beyond a double
      {"9007199254740993", 9007199254740992, "", false, std::nullopt},  // read as a double
      {R"("12")", 0, "12", false, std::nullopt},
      {"true", 0, "", true, std::nullopt},
      {"null", 0, "", false, std::nullopt},
      {R"({"a":1})", 0, "", false, std::nullopt},
      {R"(["a",1,null,"b",["c"]])", 0, "", false, Texts{"a", "b"}},
      {"[]", 0, "", false, Texts{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string v = c.value;
    // The type stands last, so reading it correctly shows that the decoder got past all the
    // ill-typed members. No reading is expected of "commands" here, only that it does not refuse
    // the line.
    std::optional<Event> e =
        DecodeEvent(R"({"num_turns":)" + v + R"(,"result":)" + v + R"(,"is_error":)" + v +
                    R"(,"errors":)" + v + R"(,"commands":)" + v + R"(,"type":"result"})");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->NumTurns, c.number);
    EXPECT_EQ(e->Result, c.text);
    EXPECT_EQ(e->IsError, c.flag);
    EXPECT_EQ(e->Errors, c.texts);
    EXPECT_EQ(e->Type, "result");
  }
  // The entry that is no object is dropped, but an object with a numeric name stays with an empty
  // name. Among the aliases the number is dropped in the same way.
  std::optional<Event> e = DecodeEvent(
      R"({"type":"system","commands":[{"name":"a","aliases":["x",2]},"junk",{"name":5,"argumentHint":"h"}]})");
  ASSERT_TRUE(e && e->Commands);
  ASSERT_EQ(e->Commands->size(), 2u);
  EXPECT_EQ((*e->Commands)[0].Name, "a");
  EXPECT_EQ((*e->Commands)[0].Aliases, std::vector<std::string>{"x"});
  EXPECT_EQ((*e->Commands)[1].Name, "");
  EXPECT_EQ((*e->Commands)[1].ArgumentHint, "h");
}

// Members that carry the line's structure must have the right type, and one wrong type loses the
// whole line. This is the counterpart of the lenient members above.
TEST(EventsDecodeTest, StrictMembersRefuseTheLine) {
  // Besides broken JSON and lines that are no object, these give a wrong type to one strict member
  // each. An event's index must be a whole number in range, so 1.5 is refused here although
  // num_turns would cut it. The last entry nests 2000 arrays, so the decoder must also cope with
  // great depth.
  const std::vector<std::string> refused = {
      "",
      "not json",
      "[1]",
      R"("text")",
      R"({"type":"result"} trailing)",
      R"({"type":"result",})",
      R"({"request_id":5})",
      R"({"usage":"x"})",
      R"({"usage":{"output_tokens_details":[]}})",
      R"({"modelUsage":{"m":3}})",
      R"({"compact_metadata":1})",
      R"({"patch":"p"})",
      R"({"tasks":{}})",
      R"({"tasks":[1]})",
      R"({"event":[]})",
      R"({"event":{"index":1.5}})",
      R"({"event":{"index":"1"}})",
      R"({"event":{"index":99999999999999999999}})",
      R"({"event":{"delta":"d"}})",
      R"({"event":{"content_block":1}})",
      R"({"event":{"message":"m"}})",
      R"({"event":{"message":{"content":"c"}}})",
      R"({"request":[]})",
      R"({"response":true})",
      std::string(2000, '[') + std::string(2000, ']'),
  };
  for (const std::string& line : refused) {
    // Cut to 80 bytes because the nested line is 4000 bytes long.
    SCOPED_TRACE(line.substr(0, 80));
    EXPECT_FALSE(DecodeEvent(line).has_value());
  }
  // Null stands for absent; a null model entry or task is an empty record.
  std::optional<Event> e = DecodeEvent(
      R"({"request_id":null,"usage":null,"event":null,"request":null,"response":null,"modelUsage":{"m":null,"n":{"contextWindow":5}},"tasks":[null,{"task_id":"b"}],"patch":null})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->RequestID, "");
  EXPECT_FALSE(e->Usage || e->Stream || e->Request || e->Response);
  // The null model entry is kept under its name with a window of 0, and the null task keeps its
  // place with an empty id.
  EXPECT_EQ(e->ContextWindows, (std::map<std::string, int64_t>{{"m", 0}, {"n", 5}}));
  EXPECT_EQ(e->Tasks, (std::vector<std::string>{"", "b"}));
  std::optional<Event> s = DecodeEvent(
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}}})");
  ASSERT_TRUE(s && s->Stream);
  // Negative indexes are passed on as they are, not refused or raised to zero.
  EXPECT_EQ(s->Stream->Index, -1);
  EXPECT_EQ(s->Stream->DeltaText, "x");

  // A bare null is no message, and content must be a list of objects for an assistant. For a user
  // it may also be text or null, as the last check shows.
  EXPECT_FALSE(DecodeAssistant("null").has_value());
  EXPECT_FALSE(DecodeAssistant(R"({"content":{}})").has_value());
  EXPECT_FALSE(DecodeAssistant(R"({"content":[1]})").has_value());
  EXPECT_FALSE(DecodeAssistant(R"({"usage":[]})").has_value());
  EXPECT_FALSE(DecodeUser(R"({"content":5})").has_value());
  EXPECT_FALSE(DecodeUser(R"({"content":["x"]})").has_value());
  EXPECT_TRUE(DecodeUser(R"({"content":null})").has_value());
}

// One line and whether DeltaReader is expected to take it. A line left alone is not necessarily
// invalid; it is for DecodeEvent to judge.
struct DeltaCase {
  std::string line;
  bool taken;
};

// One reader reads every line in turn, as the read loop's does: whether it takes each, and what
// it reads of one it takes is what DecodeEvent reads.
void ExpectReadAsDecoded(const std::vector<DeltaCase>& cases) {
  // Shared by all cases on purpose: what the reader keeps from one line affects how it reads the
  // next, so the order of the cases is part of the test.
  DeltaReader reader;
  for (const DeltaCase& c : cases) {
    SCOPED_TRACE(c.line);
    const bool taken = reader.Read(c.line);
    EXPECT_EQ(taken, c.taken);
    // For a line that was not taken there is no delta to compare, and what DecodeEvent makes of it
    // is not checked here.
    if (!taken) continue;
    std::optional<Event> e = DecodeEvent(c.line);
    ASSERT_TRUE(e && e->Stream);
    // Each field is compared with DecodeEvent's reading instead of a literal, so a case needs to
    // state only whether its line is taken.
    const StreamDelta& d = reader.delta();
    EXPECT_EQ(e->Type, "stream_event");
    EXPECT_EQ(e->Stream->Type, "content_block_delta");
    EXPECT_EQ(d.Sidechain, e->Sidechain);
    EXPECT_EQ(d.Index, e->Stream->Index);
    EXPECT_EQ(d.Type, e->Stream->DeltaType);
    EXPECT_EQ(d.Text, e->Stream->DeltaText);
    EXPECT_EQ(d.Low, e->Stream->DeltaLow);
    EXPECT_EQ(d.High, e->Stream->DeltaHigh);
  }
}

// The delta reader takes a delta line only as DecodeEvent reads it, and leaves to DecodeEvent
// every line it might read otherwise.
TEST(EventsDecodeTest, DeltaReaderReadsWhatDecodeEventReads) {
  // The members that follow the event, with the brace that closes the outer object.
  const std::string tail =
      R"(,"session_id":"9a6b1f0e-1234-4abc-8def-0123456789ab","parent_tool_use_id":null,)"
      R"("uuid":"03c945d5-dfb1-40ea-a08f-b530076a3de2"})";
  // The event is pasted in as text, not built as JSON, so that a case can hold broken syntax,
  // repeated members or unusual spacing.
  auto line = [&](const std::string& event) {
    return R"({"type":"stream_event","event":)" + event + tail;
  };
  // For cases where only the delta itself matters; the event type and index 0 are fixed.
  auto delta = [&](const std::string& inside) {
    return line(R"({"type":"content_block_delta","index":0,"delta":)" + inside + "}");
  };
  // The taken cases cover escapes, halves of surrogate pairs, a byte that is not UTF-8, a repeated
  // "text", members in another order, a null delta and a null index. Several of those left alone
  // are valid JSON: a message_start event, a number written as 1e3 in an extra member, or 40
  // nested arrays. The reader may decline such lines, since DecodeEvent reads them; what it may
  // not do is take a line and read it differently.
  const std::vector<DeltaCase> cases = {
      {delta(R"({"type":"text_delta","text":"word and more "})"), true},
      {delta(R"({"type":"text_delta","text":"a\nb\"c\\ \u00e9 \ud83d\ude00 é"})"), true},
      {delta(R"({"type":"text_delta","text":"ends in a half \ud83d"})"), true},
      {delta(R"({"type":"text_delta","text":"\ude00 starts with one"})"), true},
      {delta(R"({"type":"text_delta","text":"\\ud83d"})"), true},
      {delta(std::string(R"({"type":"text_delta","text":"bad )") + "\xff" + R"( byte"})"), true},
      {delta(R"({"type":"text_delta","text":"escaped \u0001 control"})"), true},
      {delta(R"({"type":"input_json_delta","partial_json":"{\"a\":"})"), true},
      {delta(R"({"type":5,"text":["x"]})"), true},
      {delta("null"), true},
      {delta(R"({"text":"a","text":"b","type":"text_delta","extra":{"x":[1,-2,true,false,null]}})"),
       true},
      {delta(R"({"te\u0078t":"escaped name","type":"text_delta"})"), true},
      {line(
           R"({"type":"content_block_delta","index":-3,"delta":{"type":"text_delta","text":"x"}})"),
       true},
      {line(R"({"type":"content_block_delta","index":null,"delta":{"text":"x"}})"), true},
      {line(R"({"index":2,"delta":{"text":"x"},"type":"content_block_delta","ttft_ms":25})"), true},
      {R"( { "type" : "stream_event" , "event" : { "type" : "content_block_delta" , "index" : 1 ,)"
       R"( "delta" : { "type" : "text_delta" , "text" : "spaced" } } , "parent_tool_use_id" : "toolu_1" } )",
       true},
      {R"({"type":"stream_event","parent_tool_use_id":7,"event":{"type":"content_block_delta","index":0,"delta":{"text":"x"}},"user_message_uuids":["a",{"b":[]}],"owed_rows":[]})",
       true},
      // Left to DecodeEvent: other lines and events, and what it refuses or might read otherwise.
      {line(
           R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
       false},
      {line(R"({"type":"message_start","message":{"id":"m","content":[]}})"), false},
      {R"({"type":"assistant","message":{"id":"m","content":[]}})", false},
      {line(R"({"type":"content_block_delta","index":1.5,"delta":{"text":"x"}})"), false},
      {line(R"({"type":"content_block_delta","index":"1","delta":{"text":"x"}})"), false},
      {line(R"({"type":"content_block_delta","index":99999999999999999999,"delta":{}})"), false},
      {line(R"({"type":"content_block_delta","index":0,"delta":"d"})"), false},
      {line(R"({"type":"content_block_delta","index":0,"delta":{"text":"x"},"message":"m"})"),
       false},
      {line(R"({"type":"content_block_delta","index":0,"delta":{"text":"x"},"n":1e3})"), false},
      {line(R"({"type":"content_block_delta","delta":{"text":"x"}},"request_id":5)") + "}", false},
      {line(R"({"type":"content_block_delta","delta":{"text":"x"}},"usage":{})") + "}", false},
      {line(R"({"type":"content_block_delta","delta":{"text":"x"}},"event":null)") + "}", false},
      {line(R"({"type":"content_block_delta","delta":{"text":"x)"), false},
      {line(R"({"type":"content_block_delta","delta":{"text":"x"},})"), false},
      {line(R"({"type":"content_block_delta","delta":{"text":"x"}})") + "x", false},
      {line(std::string(R"({"type":"content_block_delta","delta":{"text":"ctl )") + "\x01" +
            R"("}})"),
       false},
      {line(R"({"type":"content_block_delta","delta":{"text":"bad \x escape"}})"), false},
      {line(R"({"type":"content_block_delta","delta":{"text":"x"},"n":01})"), false},
      {line(R"({"type":"content_block_delta","delta":{"text":"x"},"n":tru})"), false},
      {line(R"({"type":"content_block_delta","x":)" + std::string(40, '[') + std::string(40, ']') +
            "}"),
       false},
      {R"({"type":"stream_event"})", false},
      {R"({"event":{"type":"content_block_delta","delta":{"text":"x"}}})", false},
      {"", false},
      {"null", false},
  };
  ExpectReadAsDecoded(cases);
}

// Lines that begin as the line before up to its delta's text are read on from there, and their
// ends likened to the one before where they differ only in ids; each is still read as
// DecodeEvent reads it, whatever differs after the text.
TEST(EventsDecodeTest, DeltaReaderReadsLinesThatBeginAlike) {
  // Stops just after the opening quote of the text, so a case continues directly with the text's
  // own characters.
  const std::string head =
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,)"
      R"("delta":{"type":"text_delta","text":")";
  const std::string uuid = "03c945d5-dfb1-40ea-a08f-b530076a3de2";
  // The end of a real line with another uuid.
  auto tail = [&](const std::string& id) {
    // The id is pasted in unescaped, so a case can end it early with a quote and smuggle in
    // further members.
    return R"(,"session_id":"9a6b1f0e-1234-4abc-8def-0123456789ab","parent_tool_use_id":null,)"
           R"("uuid":")" +
           id + R"(","api_message_id":"msg_1"})";
  };
  // A uuid of as many bytes as the real one.
  auto as_long = [&](std::string id) {
    // Counts bytes, not characters: an id holding the two bytes of "é" is padded with "a" to the
    // same 36 bytes. Equal length matters because such an end lines up with the one before and
    // differs only inside the id.
    id.resize(uuid.size(), 'a');
    return id;
  };
  // Closes the text, the delta and the event; the end given by the case has to close the outer
  // object.
  auto line = [&](const std::string& text, const std::string& end) {
    return head + text + R"("}})" + end;
  };
  // The first lines share everything but their text. Then the id changes: another of equal length,
  // a shorter one, ones with escapes, non-ASCII bytes or a control byte, and ones that end early
  // to hide a member. A hidden "request_id":5 must refuse the line, and a hidden
  // parent_tool_use_id must show in Sidechain, so equal length alone cannot prove two ends alike.
  // Later cases change what follows the text, the spacing or the text's type, and plain lines come
  // between to show that the reader recovers.
  const std::vector<DeltaCase> cases = {
      {line("first", tail(uuid)), true},
      {line("second", tail(uuid)), true},
      {line("third", tail(uuid)), true},
      {line("another uuid", tail(as_long("13c945d5-dfb1-40ea-a08f-b530076a3de9"))), true},
      {line("a shorter uuid", tail("13c945d5")), true},
      {line("an escape in it", tail(as_long(R"(13c945d5\"\\)"))), true},
      {line("beyond ASCII", tail(as_long("13c945d5\xc3\xa9"))), true},
      {line("a control byte", tail(as_long("13c945d5\x01"))), false},
      {line("beyond ASCII at its end", tail(std::string(34, 'a') + "\xc3\xa9")), true},
      {line("a delete at its end", tail(std::string(35, 'a') + "\x7f")), true},
      {line("a quote at its end", tail(std::string(34, 'a') + R"(\")")), true},
      {line("a strict member hidden in it", tail(as_long(R"(0","request_id":5,"u":")"))), false},
      {line("a member hidden in it", tail(as_long(R"(0","parent_tool_use_id":"t","u":")"))), true},
      {line("back", tail(uuid)), true},
      {line(
           "a subagent's",
           R"(,"session_id":"9a6b1f0e-1234-4abc-8def-0123456789ab","parent_tool_use_id":"toolu_01",)"
           R"("uuid":")" +
               uuid + R"(","api_message_id":"msg_1"})"),
       true},
      {line(R"(escapes \n \"q\" and a half \ud83d)", tail(uuid)), true},
      {line(R"(\ude00 the low half)", tail(uuid)), true},
      {line(R"(bad \x escape)", tail(uuid)), false},
      {line("strict", R"(,"request_id":5})"), false},
      {line("usage", R"(,"usage":{}})"), false},
      {line("another event",
            R"(,"event":{"type":"content_block_delta","index":3,"delta":{"text":"later"}}})"),
       true},
      {line("its event again",
            R"(,"event":{"type":"content_block_delta","index":3,"delta":{"text":"later"}}})"),
       true},
      {line("no end", R"(,"uuid":"x")"), false},
      {line("more after the end", tail(uuid) + "x"), false},
      {line("another type", R"(,"type":"assistant"})"), false},
      {line("spaced", tail(uuid)).replace(head.size() + 6, 3, R"(" } })"), true},
      {head + R"(more members of the delta","text":"last"}})" + tail(uuid), true},
      {head + R"(more members of the event"},"index":2})" + tail(uuid), true},
      {head.substr(0, head.size() - 1) + "5}}" + tail(uuid), true},
      {head + "unterminated", false},
      {line("after all", tail(uuid)), true},
      {line("and again", tail(uuid)), true},
  };
  // First pass: each case follows the one listed before it, whether that one was taken or not.
  ExpectReadAsDecoded(cases);
  // Each after two plain lines, so that it is likened to their end (whatever came before).
  std::vector<DeltaCase> after_plain;
  // Second pass: a case that followed a refused line in the first pass now follows two accepted
  // ones.
  for (const DeltaCase& c : cases) {
    after_plain.push_back({line("plain", tail(uuid)), true});
    // Padded to the length of the plain id, so the two lines before each case differ in text and
    // id but not in the length of their ends.
    after_plain.push_back({line("plain again", tail(as_long("13c945d5"))), true});
    after_plain.push_back(c);
  }
  // A new reader is made inside, so nothing is carried over from the first pass.
  ExpectReadAsDecoded(after_plain);
}

// ---- the conversation events ----

json Assistant(json content, json extra = json::object(), const std::string& model = "claude-x") {
  json j = {{"type", "assistant"},
            {"message", {{"id", "msg_1"}, {"model", model}, {"content", std::move(content)}}},
            {"parent_tool_use_id", nullptr},
            {"uuid", "u1"}};
  for (auto& [k, v] : extra.items()) {
    // These two belong to the message; other extras, such as an error or a parent tool id, go on
    // the line itself and replace a default of the same name.
    if (k == "stop_reason" || k == "usage") {
      j["message"][k] = v;
    } else {
      j[k] = v;
    }
  }
  return j;
}
json Text(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
// The content may be a plain string or a list of blocks, the two forms that ClaudeRun::user tells
// apart.
json User(json content, json extra = json::object()) {
  json j = {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}
// A successful end by default, with session "s1". Extras replace the defaults, so a case names
// only what differs.
json Result(json extra = json::object()) {
  json j = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"session_id", "s1"}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}
// Both the subtype and the error flag are set, since endOf calls a result successful only if both
// agree. The extras are applied last and can still change either.
json Failed(json extra = json::object()) {
  json j = Result({{"subtype", "error_during_execution"}, {"is_error", true}});
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// Emits a notice directly, not through an event line. It queues behind whatever the line before it
// emitted, which is what lets Step know where to stop.
void Mark(ClaudeRun& run) {
  std::lock_guard lock(run.mu);
  Observation o;
  o.Kind = KindNotice;
  o.Text = "mark";
  run.emitLocked(std::move(o));
}

// A ready run with turn "t1" open and a receiver for its observations. The order of the members
// matters: the run is made from the peer, and the receiver from the run.
struct Fixture {
  std::shared_ptr<PeerChannel> peer = std::make_shared<PeerChannel>();
  std::shared_ptr<ClaudeRun> run = ReadyRun(peer);
  Receiver<Observation> obs = run->Observations();

  explicit Fixture(const std::string& command = {}) {
    OpenTurn(*run, "t1");
    std::lock_guard lock(run->mu);
    // Set under the lock after the turn is opened, so that replies and outputs in the test are
    // attributed to this command.
    run->t.command = command;
  }
  // What one line emits.
  std::vector<Observation> Step(const json& line) {
    // Feeds the line, then the mark, then collects up to the mark. An empty result therefore means
    // the line emitted nothing, without waiting for a timeout.
    Feed(*run, line);
    Mark(*run);
    std::vector<Observation> got;
    for (;;) {
      Observation o = Next(obs);
      // An observation of the default kind also stops the loop, so it cannot go on collecting
      // empty ones.
      if ((o.Kind == KindNotice && o.Text == "mark") || o.Kind == ObservationKind{}) return got;
      got.push_back(std::move(o));
    }
  }
  // The end observation of a result line.
  Observation End(const json& line) {
    // Anything else the line emitted is passed over; tests that care about the order use Step
    // instead.
    std::vector<Observation> got = Step(line);
    for (const Observation& o : got) {
      if (o.Kind == KindTurnEnded || o.Kind == KindTurnFailed) return o;
    }
    // Records the failure without stopping the test; the empty observation returned then fails the
    // caller's own checks as well.
    ADD_FAILURE() << "the result ended no turn";
    return {};
  }
};

// Covers one turn from its message to its end, so that the figures gathered by assistant can be
// seen again in what result reports.
TEST(EventsTest, AMessageReportsActivityToolsTextContextAndGoalCheckInOrder) {
  Fixture f;
  {
    std::lock_guard lock(f.run->mu);
    // A standing goal is what makes the finished message announce a check. The retrying flag is
    // set so that the message has an activity to clear, seen as ActivityNone at the front.
    f.run->goal = true;
    f.run->t.retrying = true;
  }
  // The blank block must not leave an empty paragraph. The tokens add up to 10 + 20 + 30 + 40 =
  // 100, the output count of 40.7 having been cut to 40.
  std::vector<Observation> got = f.Step(Assistant({Text("Done."), Text("  "), Text("All of it.")},
                                                  {{"stop_reason", "end_turn"},
                                                   {"usage",
                                                    {{"input_tokens", 10},
                                                     {"cache_creation_input_tokens", 20},
                                                     {"cache_read_input_tokens", 30},
                                                     {"output_tokens", 40.7}}}}));
  ASSERT_EQ(Kinds(got),
            (std::vector<ObservationKind>{KindActivity, KindMessage, KindContext, KindActivity}));
  EXPECT_EQ(got[0].Activity, ActivityNone);
  EXPECT_EQ(got[1].Text, "Done.\n\nAll of it.");
  EXPECT_EQ(got[2].Tokens, 100);
  // The report made with the message names no turn and gives no window; the one made at the turn's
  // end carries the turn, and the window too.
  EXPECT_EQ(got[2].TurnID, "");
  EXPECT_EQ(got[3].Activity, ActivityCheckingGoal);
  EXPECT_EQ(got[3].TurnID, "t1");

  // The turn's end reports the context with the largest window, then the batch of its end.
  got = f.Step(Result(
      {{"num_turns", 2},
       {"usage",
        {{"input_tokens", 1},
         {"cache_creation_input_tokens", 2},
         {"cache_read_input_tokens", 3},
         {"output_tokens", 4},
         {"output_tokens_details", {{"thinking_tokens", 5}}}}},
       {"modelUsage", {{"a", {{"contextWindow", 200000}}}, {"b", {{"contextWindow", 1000000}}}}}}));
  ASSERT_EQ(Kinds(got),
            (std::vector<ObservationKind>{KindContext, KindMessage, KindTurnEnded, KindReady}));
  EXPECT_EQ(got[0].TurnID, "t1");
  // Still the message's 100, not the sum of the result's own usage, which goes into the turn's
  // end.
  EXPECT_EQ(got[0].Tokens, 100);
  EXPECT_EQ(got[0].Window, 1000000);
  // The message is reported again at the turn's end, this time marked final.
  EXPECT_TRUE(got[1].Final);
  EXPECT_EQ(got[2].End, EndCompleted);
  // The id of the last assistant event becomes the turn's native id.
  EXPECT_EQ(got[2].NativeTurn, "u1");
  // The five counts are all different, so a mix-up would show. In this type the cache read (3)
  // stands before the cache write (2).
  EXPECT_EQ(got[2].Usage, (harness::Usage{1, 3, 2, 4, 5, false}));
  std::lock_guard lock(f.run->mu);
  EXPECT_FALSE(f.run->goal);  // the goal's work ended
}

// Events with a parent tool id belong to a side conversation. Without the early return, these
// would report a message, a context size, a command's output and a judgement.
TEST(EventsTest, SideConversationEventsChangeNothing) {
  Fixture f;
  for (const json& line :
       {Assistant(json::array({Text("sub")}),
                  {{"parent_tool_use_id", "toolu_9"}, {"usage", {{"input_tokens", 5}}}}),
        User("<local-command-stdout>x</local-command-stdout>", {{"parent_tool_use_id", "toolu_9"}}),
        User("Stop hook feedback: no", {{"parent_tool_use_id", "toolu_9"}})}) {
    SCOPED_TRACE(line.dump());
    EXPECT_TRUE(f.Step(line).empty());
  }
  std::lock_guard lock(f.run->mu);
  // Silence alone would not prove enough: the run must also have kept no trace of the message or
  // its event id.
  EXPECT_TRUE(f.run->messageTurns.empty());
  EXPECT_EQ(f.run->t.last, "");
}

TEST(EventsTest, SyntheticMessagesAreCommandResultsOrFailures) {
  // Given to a synthetic message along with token usage, to show that both are ignored there.
  const json tool = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", {}}};
  const json usage = {{"usage", {{"input_tokens", 9}}}};
  {
    Fixture f("cost");
    std::vector<Observation> got =
        f.Step(Assistant({Text("Total cost: $0"), tool}, usage, "<synthetic>"));
    ASSERT_EQ(Kinds(got), std::vector<ObservationKind>{KindCommandResult});
    EXPECT_EQ(got[0].Command, "cost");
    EXPECT_EQ(got[0].Text, "Total cost: $0");
    EXPECT_EQ(got[0].TurnID, "t1");
    std::lock_guard lock(f.run->mu);
    // The tool call was not recorded and the turn's context stayed untouched, although the message
    // carried both.
    EXPECT_TRUE(f.run->order.empty());
    EXPECT_EQ(f.run->t.context, 0);
  }
  {
    // An error the program wrote itself, with 403: a success result still fails the turn.
    Fixture f;
    // The error's name alone would give EndSignedOut, so expecting EndCredentials below proves
    // that the status is asked first.
    const std::string said = "Failed to authenticate. API Error: 403 forbidden";
    EXPECT_TRUE(f.Step(Assistant(json::array({Text(said)}),
                                 {{"error", "authentication_failed"}, {"api_error_status", 403}},
                                 "<synthetic>"))
                    .empty());
    // The failure is silent when it arrives and shows only here, where it overrides a successful
    // result.
    Observation end = f.End(Result());
    EXPECT_EQ(end.Kind, KindTurnFailed);
    EXPECT_EQ(end.End, EndCredentials);
    EXPECT_EQ(end.Error, "claude: " + said);
  }
  {
    // Without a status the error and the words decide; without words the error is told.
    Fixture f;
    // Without content the reply is empty, so the error's name serves both as the text told and as
    // the words that choose the end.
    f.Step(Assistant({}, {{"error", "rate_limit"}}, "<synthetic>"));
    Observation end = f.End(Result());
    EXPECT_EQ(end.End, EndLimited);
    EXPECT_EQ(end.Error, "claude: rate_limit");
  }
  {
    // A compaction with nothing to compact is its outcome, not a command result.
    Fixture f("compact");
    {
      std::lock_guard lock(f.run->mu);
      f.run->t.compact = true;
      f.run->t.compacted = true;  // already reported
    }
    // With the compaction already reported, the program's closing words would only repeat it, so
    // nothing is emitted.
    EXPECT_TRUE(f.Step(Assistant(json::array({Text("Compacted.")}), {}, "<synthetic>")).empty());
  }
}

// Runs each result line against a new run, so that neither an interrupt nor a retry hint leaks
// into the next case.
TEST(EventsTest, HowATurnEnded) {
  struct Case {
    std::string name;
    json result;
    bool interrupt_sent;
    // What earlier retries suggested as the cause; used only when the result's own words lead to
    // EndOther.
    EndReason retry_end;
    ObservationKind kind;
    EndReason end;
    std::string error;
    std::string closed;  // the closing reason of the turn's open request
  };
  // The cases follow the order of decisions in endOf. An abort reason wins even over a success
  // result, and an interrupt wins unless the result says "completed". Failure texts come from the
  // result first, then from errors without diagnostics, then from the subtype. For the hint,
  // "request 4290 failed" contains no whole code and so takes EndUnreachable, while "429" is
  // decided by itself. A terminal reason of "quota" counts toward the end although the error text
  // shows just "stopped".
  const std::vector<Case> cases = {
      {"success", Result(), false, EndUnset, KindTurnEnded, EndCompleted, "", "turn_ended"},
      {"aborted streaming", Result({{"terminal_reason", "aborted_streaming"}}), false, EndUnset,
       KindTurnFailed, EndStopped, "interrupted", "interrupted"},
      {"aborted tools", Failed({{"terminal_reason", "aborted_tools"}}), false, EndUnset,
       KindTurnFailed, EndStopped, "interrupted", "interrupted"},
      {"interrupted yet completed", Result({{"terminal_reason", "completed"}}), true, EndUnset,
       KindTurnEnded, EndCompleted, "", "turn_ended"},
      {"interrupted", Result(), true, EndUnset, KindTurnFailed, EndStopped, "interrupted",
       "interrupted"},
      {"errors without diagnostics",
       Failed({{"errors", {"[ede_diagnostic] at step 3", "Tool failed"}}}), false, EndUnset,
       KindTurnFailed, EndOther, "claude: Tool failed", "turn_ended"},
      {"only diagnostics", Failed({{"errors", {"[ede_diagnostic] a", "[ede_diagnostic] b"}}}),
       false, EndUnset, KindTurnFailed, EndOther, "claude: [ede_diagnostic] a; [ede_diagnostic] b",
       "turn_ended"},
      {"no errors", Failed({{"errors", json::array()}}), false, EndUnset, KindTurnFailed, EndOther,
       "claude: error_during_execution", "turn_ended"},
      {"result text first", Failed({{"result", "  Prompt is too long "}, {"errors", {"x"}}}), false,
       EndUnset, KindTurnFailed, EndContextFull, "claude: Prompt is too long", "turn_ended"},
      {"4290 is no status", Failed({{"result", "request 4290 failed"}}), false, EndUnset,
       KindTurnFailed, EndOther, "claude: request 4290 failed", "turn_ended"},
      {"the retries' hint", Failed({{"result", "request 4290 failed"}}), false, EndUnreachable,
       KindTurnFailed, EndUnreachable, "claude: request 4290 failed", "turn_ended"},
      {"429 alone", Failed({{"result", "429"}}), false, EndUnreachable, KindTurnFailed, EndLimited,
       "claude: 429", "turn_ended"},
      {"refusal", Failed({{"result", "no"}, {"stop_reason", "refusal"}}), false, EndUnset,
       KindTurnFailed, EndRefused, "claude: no", "turn_ended"},
      {"terminal reason counts", Failed({{"result", "stopped"}, {"terminal_reason", "quota"}}),
       false, EndUnset, KindTurnFailed, EndLimited, "claude: stopped", "turn_ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    {
      std::lock_guard lock(f.run->mu);
      // Has to name the open turn; endOf ignores an interrupt meant for another one.
      if (c.interrupt_sent) f.run->interrupting = "t1";
      f.run->t.retryEnd = c.retry_end;
      // An open request of the turn, there only so that its closing shows which reason
      // endTurnLocked was given.
      Ask ask;
      ask.control = "c1";
      ask.turn = "t1";
      f.run->asks["qc1"] = ask;
    }
    std::vector<Observation> got = f.Step(c.result);
    // The request is closed before the turn's end is told, and the run reports itself ready after
    // both.
    ASSERT_EQ(Kinds(got), (std::vector<ObservationKind>{KindRequestClosed, c.kind, KindReady}));
    EXPECT_EQ(got[0].RequestID, "qc1");
    EXPECT_EQ(got[0].Resolution, ResolutionCancelled);
    EXPECT_EQ(got[0].ClosedReason, c.closed);
    EXPECT_EQ(got[1].End, c.end);
    EXPECT_EQ(got[1].Error, c.error);
    EXPECT_EQ(got[1].TurnID, "t1");
  }
}

// Checks the word and code tests directly, without a run, together with the small text helpers
// they rest on.
TEST(EventsTest, FailureTexts) {
  struct Case {
    std::string reason, text;
    EndReason end;
  };
  // Capital letters are mixed in because both inputs are lowered first. A code must stand as a
  // number of its own, so "(403)" counts while 14290 and 4291 do not. A 400 becomes EndModel only
  // when the text mentions a model.
  const std::vector<Case> cases = {
      {"", "Context window exceeded", EndContextFull},
      {"prompt_too_long", "", EndContextFull},
      {"", "Usage limit reached", EndLimited},
      {"", "API Error: 429 Too Many Requests", EndLimited},
      {"", "error 4290", EndOther},
      {"", "code 14290 or 4291", EndOther},
      {"", "Not logged in · Please run /login", EndSignedOut},
      {"", "API Error: 401", EndCredentials},
      {"", "(403)", EndCredentials},
      {"", "Invalid API key", EndCredentials},
      {"", "authentication_failed", EndSignedOut},
      {"", "400 the model claude-q does not exist", EndModel},
      {"", "400 bad request", EndOther},
      {"", "not_found_error", EndModel},
      {"", "Connection error.", EndUnreachable},
      {"", "fetch failed", EndUnreachable},
      {"", "something odd", EndOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureEnd(c.reason, c.text), c.end) << c.reason << " / " << c.text;
  }
  EXPECT_TRUE(unreachable("Unknown"));
  EXPECT_FALSE(unreachable("unknown error"));
  EXPECT_TRUE(status("429", {"429"}));
  EXPECT_TRUE(status("x:429.", {"429"}));
  EXPECT_FALSE(status("4290 1429", {"429"}));
  // The first two numbers contain the code and are rejected; the search has to go on to the third.
  EXPECT_TRUE(status("4290 1429 429", {"429"}));
  EXPECT_EQ(feedback("  [goal-check]: Not done yet. "), "Not done yet.");
  EXPECT_EQ(feedback(" plain words "), "plain words");
  // A bracket without "]: " after it is part of the words and stays.
  EXPECT_EQ(feedback("[no colon] here"), "[no colon] here");
}

// Follows a goal through two turns: set in the first, checked and judged in the second, then
// cleared. The flag lives on the run, not on the turn, so it must survive the end of the first.
TEST(EventsTest, GoalSetCheckedAndJudged) {
  Fixture f("goal");
  std::vector<Observation> got =
      f.Step(Assistant(json::array({Text("Goal set: ship the release")}), {}, "<synthetic>"));
  ASSERT_EQ(Kinds(got), std::vector<ObservationKind>{KindCommandResult});
  EXPECT_EQ(got[0].Command, "goal");
  // Zero turns means the command merely set the goal; any higher number would have ended it here.
  f.Step(Result({{"num_turns", 0}}));
  {
    std::lock_guard lock(f.run->mu);
    // The rest of the test depends on this, so it stops here if the goal is gone.
    ASSERT_TRUE(f.run->goal);
  }

  OpenTurn(*f.run, "t2");
  // A message that calls a tool is not the end of the work; one that ends the turn is.
  json tool = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Read"}, {"input", {}}};
  // There is no stop reason and a tool is called, so no check is announced despite the text.
  got = f.Step(Assistant({Text("Reading."), tool}));
  EXPECT_EQ(Kinds(got), (std::vector<ObservationKind>{KindTool, KindMessage}));
  json second = Assistant(json::array({Text("Shipped.")}), {{"stop_reason", "end_turn"}});
  second["message"]["id"] = "msg_2";
  got = f.Step(second);
  ASSERT_EQ(Kinds(got), (std::vector<ObservationKind>{KindMessage, KindActivity}));
  EXPECT_EQ(got[1].Activity, ActivityCheckingGoal);
  EXPECT_EQ(got[1].TurnID, "t2");

  // The line break and the bracketed label after the hook's prefix are both stripped from the
  // judgement.
  got = f.Step(User(
      json::array({Text("Stop hook feedback:\n[check-goal]: The release notes are missing. ")})));
  ASSERT_EQ(Kinds(got), (std::vector<ObservationKind>{KindActivity, KindCommandResult}));
  EXPECT_EQ(got[0].Activity, ActivityNone);
  EXPECT_EQ(got[0].TurnID, "t2");
  EXPECT_EQ(got[1].Command, "goal check");
  EXPECT_EQ(got[1].Text, "The release notes are missing.");
  EXPECT_EQ(got[1].TurnID, "t2");
  // Without a shown check only the judgement is reported.
  got = f.Step(User("Stop hook feedback: fine"));
  // The first feedback cleared the checking flag, so there is no activity left to take back.
  ASSERT_EQ(Kinds(got), std::vector<ObservationKind>{KindCommandResult});
  EXPECT_EQ(got[0].Text, "fine");

  {
    std::lock_guard lock(f.run->mu);
    // Replies change the goal only while the turn's command is "goal", and turn "t2" was not
    // opened with it.
    f.run->t.command = "goal";
  }
  f.Step(Assistant(json::array({Text("Goal cleared.")}), {}, "<synthetic>"));
  std::lock_guard lock(f.run->mu);
  EXPECT_FALSE(f.run->goal);
}

// The steps share one run and build on each other: the output shown first is the one whose replay
// is tested at the end.
TEST(EventsTest, LocalCommandOutput) {
  Fixture f("context");
  // Blanks stand both around the tags and inside them; the first are allowed for, the second
  // trimmed from the text.
  const std::string block =
      "\n <local-command-stdout>\n  12k tokens used\n</local-command-stdout> ";
  std::vector<Observation> got = f.Step(User(block));
  ASSERT_EQ(Kinds(got), std::vector<ObservationKind>{KindCommandResult});
  EXPECT_EQ(got[0].Text, "12k tokens used");
  EXPECT_EQ(got[0].Command, "context");
  EXPECT_EQ(got[0].TurnID, "t1");

  // Other texts, mismatched tags and synthetic copies are not outputs.
  for (const json& line : {User("before <local-command-stdout>x</local-command-stdout>"),
                           User("<local-command-stdout>x</local-command-stdout> after"),
                           User("<local-command-stdout>x"), User(block, {{"isSynthetic", true}})}) {
    SCOPED_TRACE(line.dump());
    // Text on either side of the block or a missing closing tag makes it ordinary text, and the
    // synthetic copy is skipped although its block is well formed.
    EXPECT_TRUE(f.Step(line).empty());
  }
  // stderr, and the two kinds of tag in one block, as blocks of a list.
  got = f.Step(User({Text("<local-command-stderr>bad</local-command-stdout>"),
                     {{"type", "tool_result"}, {"tool_use_id", "x"}, {"content", "r"}},
                     Text("<local-command-stdout></local-command-stdout>")}));
  ASSERT_EQ(Kinds(got), (std::vector<ObservationKind>{KindCommandResult, KindCommandResult}));
  EXPECT_EQ(got[0].Text, "bad");
  // Empty output is still a result and is reported. The tool result between the two texts, whose
  // id belongs to no known call, adds nothing.
  EXPECT_EQ(got[1].Text, "");

  // While settings change nothing is shown, but the output is remembered.
  {
    std::lock_guard lock(f.run->mu);
    f.run->tuning = true;
  }
  EXPECT_TRUE(f.Step(User("<local-command-stdout>Set model to x</local-command-stdout>")).empty());
  {
    std::lock_guard lock(f.run->mu);
    f.run->tuning = false;
    // The text is stored trimmed and without its tags, the same form in which a later replay is
    // looked up.
    EXPECT_EQ(f.run->echoes.count("Set model to x"), 1u);
  }
  // A replay is shown again until a compaction boundary; after one, not twice.
  const json replay = User(block, {{"isReplay", true}});
  // The text is already remembered from the first step, but without a boundary that does not hold
  // it back.
  EXPECT_EQ(f.Step(replay).size(), 1u);
  {
    std::lock_guard lock(f.run->mu);
    f.run->t.boundary = true;
  }
  EXPECT_TRUE(f.Step(replay).empty());
  // Also a replay after the boundary, but its text was not seen before, so it is shown.
  got = f.Step(User("<local-command-stdout>new</local-command-stdout>", {{"isReplay", true}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "new");
}

// A changed session id is adopted only while a reset is awaited, and it must reach the receiver
// before the end of the turn that caused it.
TEST(EventsTest, AResetConversationIsReportedBeforeTheEnd) {
  Fixture f;
  {
    std::lock_guard lock(f.run->mu);
    f.run->resetting = true;
  }
  std::vector<Observation> got = f.Step(Result({{"session_id", "s-new"}}));
  ASSERT_EQ(Kinds(got), (std::vector<ObservationKind>{KindConversation, KindTurnEnded, KindReady}));
  EXPECT_EQ(got[0].Conversation, "s-new");
  // With no turn open a result ends nothing.
  EXPECT_TRUE(f.Step(Result()).empty());
  std::lock_guard lock(f.run->mu);
  // The flag falls with the first new id, so the later result for "s1" could not move the
  // conversation back.
  EXPECT_FALSE(f.run->resetting);
  EXPECT_EQ(f.run->conv, "s-new");
}

}  // namespace
}  // namespace quav::session::harness::claude
