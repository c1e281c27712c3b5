/*
 * Pins the line protocol byte for byte: which members are written, their order and escaping, and
 * which texts are read or refused. Encoding is compared with literal JSON, and decoding is checked
 * through the members or by encoding the result again. The expected texts are the wire format, so
 * a change to Line's member table shows up here.
 */
#include "app/module/session/harness/echo/line.h"

#include <gtest/gtest.h>

namespace quav::session::harness::echo {
namespace {

TEST(LineTest, PlainPersonLineHasKindTurnAndTextOnly) {
  Line line;
  line.Kind = "person";
  line.Turn = "t1";
  line.Text = "hello";
  EXPECT_EQ(EncodeLine(line), R"({"kind":"person","turn":"t1","text":"hello"})");
}

TEST(LineTest, KindIsWrittenEvenWhenEmpty) { EXPECT_EQ(EncodeLine(Line{}), R"({"kind":""})"); }

// Each member holds a non-empty value, so none is omitted and a changed order shows in the text.
TEST(LineTest, EveryMemberInWireOrderAndBack) {
  Line line;
  line.Kind = "person";
  line.Turn = "t2";
  line.Text = "x";
  line.Host = "h";
  line.Memory = "<quav kind=\"memory\">";
  line.Refs = {"r1", "r2"};
  line.Injection = "inj";
  line.DeviceMemory = "dm";
  line.From = "f";
  line.FromAgent = "fa";
  line.Quote = "q";
  line.QuoteOf = "qo";
  line.SessionRefsBlock = "srb";
  line.SessionRefs = {"se_1"};
  line.PeopleBlock = "pb";
  line.People = {"ann"};
  line.Request = "r2";
  line.Answer = "allow";
  line.Control = "c1";
  line.Model = "m";
  line.Effort = "e";
  line.Goal = LineGoal{1, "obj \"q\"", 50, true};
  std::string text = EncodeLine(line);
  EXPECT_EQ(text,
            R"({"kind":"person","turn":"t2","text":"x","host":"h",)"
            R"("memory":"\u003cquav kind=\"memory\"\u003e","refs":["r1","r2"],"injection":"inj",)"
            R"("device_memory":"dm","from":"f","from_agent":"fa","quote":"q","quote_of":"qo",)"
            R"("session_refs_block":"srb","session_refs":["se_1"],"people_block":"pb",)"
            R"("people":["ann"],"request":"r2","answer":"allow","control":"c1","model":"m",)"
            R"("effort":"e","goal":{"Action":1,"Objective":"obj \"q\"","Budget":50,)"
            R"("Automatic":true}})");
  std::optional<Line> back = DecodeLine(text);
  // Stops the test here, since the next line dereferences the optional.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, line);
}

// Omission applies to the goal as a whole: once present, even its empty and zero members are
// written.
TEST(LineTest, GoalMembersAlwaysWritten) {
  Line line;
  line.Kind = "goal_change";
  line.Control = "c3";
  line.Goal = LineGoal{4, "", 0, false};
  EXPECT_EQ(EncodeLine(line),
            R"({"kind":"goal_change","control":"c3",)"
            R"("goal":{"Action":4,"Objective":"","Budget":0,"Automatic":false}})");
}

// Null leaves a string or list empty and the optional goal unset; the unknown member is skipped
// with everything nested in it.
TEST(LineTest, DecodeIgnoresUnknownAndNull) {
  std::optional<Line> line = DecodeLine(
      R"({"kind":"tune","extra":{"a":[1,2,{"b":null}]},"model":null,"refs":null,"goal":null})");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Kind, "tune");
  EXPECT_EQ(line->Model, "");
  EXPECT_TRUE(line->Refs.empty());
  EXPECT_FALSE(line->Goal);
}

// Covers empty and cut-off text, values that are not objects, wrong member types, a fraction for
// an integer, and a second object after the first.
TEST(LineTest, DecodeRefusesWhatIsNotALine) {
  for (std::string_view text : {
           "",
           "not json",
           "[]",
           R"("person")",
           R"({"kind":"person")",
           R"({"kind":5})",
           R"({"kind":"person","refs":"r1"})",
           R"({"kind":"person","refs":[1]})",
           R"({"kind":"goal_change","goal":{"Action":"1"}})",
           R"({"kind":"goal_change","goal":{"Action":1.5}})",
           R"({"kind":"person"} {})",
       }) {
    EXPECT_FALSE(DecodeLine(text)) << text;
  }
}

TEST(LineTest, WrittenBytes) {
  Line line;
  line.Kind = "person";
  // U+2028, U+2029 and the control byte 0x01 are escaped, while 0x7f, the slash and U+00E9 go out
  // as they are.
  line.Text = "a<b>&c\u2028d\u2029\"\\\n\t\x01\x7f/\u00e9";
  line.Host = "bad\xff";
  // An empty string inside a list is kept; only a wholly empty list is left out.
  line.Refs = {"", "r"};
  line.Goal = LineGoal{-1, "o", INT64_MIN, false};
  EXPECT_EQ(EncodeLine(line),
            "{\"kind\":\"person\",\"text\":\"a\\u003cb\\u003e\\u0026c\\u2028d\\u2029\\\"\\\\\\n"
            "\\t\\u0001\x7f/\u00e9\",\"host\":\"bad\\ufffd\",\"refs\":[\"\",\"r\"],"
            "\"goal\":{\"Action\":-1,\"Objective\":\"o\",\"Budget\":-9223372036854775808,"
            "\"Automatic\":false}}");
}

// Accepted texts are compared in their re-encoded form, which shows defaults, dropped members and
// replaced characters at once.
TEST(LineTest, DecodeTable) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // the line read, written again; none when refused
  };
  // Names match by exact case, so "Kind" and "TEXT" are unknown. The last of repeated members wins
  // whole: a second goal with only a Budget loses the first one's Objective, yet a repeat of the
  // wrong type still refuses the line. A null list element reads as an empty string, but a bare
  // null is no line. Budget takes 9223372036854775807 and refuses one more, or 1e2; an unknown
  // member may even hold 1e999.
  const Case cases[] = {
      {"{}", R"({"kind":""})"},
      {" {\"kind\" : \"k\"}\r\n", R"({"kind":"k"})"},
      {R"({"Kind":"K","kind":"k","TEXT":"x","goal":{"action":2,"Action":3}})",
       R"({"kind":"k","goal":{"Action":3,"Objective":"","Budget":0,"Automatic":false}})"},
      {R"({"kind":"k","refs":[null,"a",null],"people":[]})", R"({"kind":"k","refs":["","a",""]})"},
      {R"({"kind":"a","kind":"b","refs":["x"],"refs":["y"]})", R"({"kind":"b","refs":["y"]})"},
      {R"({"kind":null,"text":null,"session_refs":null,"goal":null})", R"({"kind":""})"},
      {R"({"goal":{"Action":null,"Objective":null,"Budget":null,"Automatic":null,"x":[{}]}})",
       R"({"kind":"","goal":{"Action":0,"Objective":"","Budget":0,"Automatic":false}})"},
      {R"({"goal":{"Action":-0,"Budget":9223372036854775807,"Automatic":true}})",
       R"({"kind":"","goal":{"Action":0,"Objective":"","Budget":9223372036854775807,)"
       R"("Automatic":true}})"},
      {R"({"goal":{"Objective":"a"},"goal":{"Budget":1}})",
       R"({"kind":"","goal":{"Action":0,"Objective":"","Budget":1,"Automatic":false}})"},
      {R"({"kind":"\u003c\ud83d\ude00","text":"\ud800"})",
       "{\"kind\":\"\\u003c\xf0\x9f\x98\x80\",\"text\":\"\xef\xbf\xbd\"}"},
      {"{\"kind\":\"\xff\"}", "{\"kind\":\"\xef\xbf\xbd\"}"},
      {R"({"kind":"k","x":1e999})", R"({"kind":"k"})"},
      {"null", std::nullopt},
      {R"({"text":true})", std::nullopt},
      {R"({"refs":{}})", std::nullopt},
      {R"({"people":["a",false]})", std::nullopt},
      {R"({"goal":[]})", std::nullopt},
      {R"({"goal":"g"})", std::nullopt},
      {R"({"goal":{"Automatic":"true"}})", std::nullopt},
      {R"({"goal":{"Automatic":1}})", std::nullopt},
      {R"({"goal":{"Objective":1}})", std::nullopt},
      {R"({"goal":{"Budget":9223372036854775808}})", std::nullopt},
      {R"({"goal":{"Budget":1e2}})", std::nullopt},
      {R"({"kind":"a","kind":1})", std::nullopt},
      {"{\"kind\":\"a\x01\"}", std::nullopt},
      {R"({"kind":"k"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Line> got = DecodeLine(c.text);
    // A mismatch ends the whole test, so later cases do not run; past this point, a decoded line
    // means that want is set too.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(EncodeLine(*got), *c.want);
    }
  }
}

}  // namespace
}  // namespace quav::session::harness::echo
