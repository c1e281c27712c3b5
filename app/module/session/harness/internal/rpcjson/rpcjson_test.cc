/*
 * Checks the tolerant reading, the refusals and the exact encoding through the public functions
 * alone. Reading cases parse a literal and query its members; encoding cases build a value and
 * compare the whole output text.
 */
#include "app/module/session/harness/internal/rpcjson/rpcjson.h"

#include <string>

#include "gtest/gtest.h"

namespace quav::session::harness::rpcjson {
namespace {

TEST(JsonTest, ReadsTolerantly) {
  std::optional<Json> v =
      Parse(R"({"ThreadId":"a","threadid":"b","n":1.9,"big":18446744073709551615,
    "neg":-7,"s":"x\u00e9","flag":true,"list":[1],"obj":{}})");
  ASSERT_TRUE(v);
  // The exact name first, then any letter case.
  EXPECT_EQ(Text(*v, "threadId"), "a");
  // Neither this spelling nor "threadId" is in the text as written, so both lookups need the
  // case-blind match. Of the two candidates, "ThreadId" comes first in byte order.
  EXPECT_EQ(Text(*v, "THREADID"), "a");
  EXPECT_EQ(Int(*v, "n"), 1);
  // Held as a uint64, the value is clamped to the int64 maximum instead of wrapping to -1.
  EXPECT_EQ(Int(*v, "big"), INT64_MAX);
  EXPECT_EQ(Int(*v, "neg"), -7);
  EXPECT_EQ(Text(*v, "s"), "x\xc3\xa9");
  EXPECT_TRUE(Flag(*v, "flag"));
  EXPECT_NE(List(*v, "list"), nullptr);
  EXPECT_NE(Object(*v, "obj"), nullptr);
  // Of the wrong shape or absent: the zero value.
  EXPECT_EQ(Text(*v, "n"), "");
  EXPECT_EQ(Int(*v, "s"), 0);
  EXPECT_FALSE(Flag(*v, "missing"));
  EXPECT_EQ(Object(*v, "list"), nullptr);
  EXPECT_FALSE(OptInt(*v, "s"));
  EXPECT_EQ(*OptInt(*v, "neg"), -7);
}

TEST(JsonTest, RefusesWhatIsNotOneValue) {
  for (const char* text : {"", "{", "{} {}", "[1,]", "nope", "{\"a\":\"\x01\"}"}) {
    EXPECT_FALSE(Parse(text)) << text;
  }
  // The limit is inclusive: 257 nested arrays are refused, 256 are read.
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(Parse(deep));
  std::string fits(kMaxDepth, '[');
  fits += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(fits));
}

TEST(JsonTest, BadUtf8ReadsAsReplacement) {
  // The literal is split after \xff because the hex escape would otherwise take in the "b".
  std::optional<Json> v = Parse(
      "{\"t\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ(Text(*v, "t"),
            "a\xef\xbf\xbd"
            "b");
}

TEST(JsonTest, EncodesSortedAndEscaped) {
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = "<a & b>\xe2\x80\xa8";
  v["m"] = Json::array({1.5, false, nullptr, Json::object()});
  // An upper-case name sorts before the lower-case ones, so "B" leads the output.
  v["B"] = "x";
  EXPECT_EQ(Encode(v),
            R"({"B":"x","a":"\u003ca \u0026 b\u003e\u2028","m":[1.5,false,null,{}],"z":1})");
  EXPECT_EQ(Encode(Json(std::string("\xff"))), R"("\ufffd")");
}

}  // namespace
}  // namespace quav::session::harness::rpcjson
