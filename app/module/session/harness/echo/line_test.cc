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
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, line);
}

TEST(LineTest, GoalMembersAlwaysWritten) {
  Line line;
  line.Kind = "goal_change";
  line.Control = "c3";
  line.Goal = LineGoal{4, "", 0, false};
  EXPECT_EQ(EncodeLine(line),
            R"({"kind":"goal_change","control":"c3",)"
            R"("goal":{"Action":4,"Objective":"","Budget":0,"Automatic":false}})");
}

TEST(LineTest, DecodeIgnoresUnknownAndNull) {
  std::optional<Line> line = DecodeLine(
      R"({"kind":"tune","extra":{"a":[1,2,{"b":null}]},"model":null,"refs":null,"goal":null})");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Kind, "tune");
  EXPECT_EQ(line->Model, "");
  EXPECT_TRUE(line->Refs.empty());
  EXPECT_FALSE(line->Goal);
}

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

}  // namespace
}  // namespace quav::session::harness::echo
