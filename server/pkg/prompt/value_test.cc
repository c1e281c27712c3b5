/*
 * Pins down how values are written as text, which kind each constructor picks, what lookups by
 * name answer, and how bad input fails. The formatting cases run from one table. The two failures
 * are checked differently: an unsigned number out of range throws, while reading a value as
 * another kind ends the process and needs a death test.
 */
#include "server/pkg/prompt/value.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"
#include "base/error_testing.h"

namespace quav::prompt {
namespace {

using List = Value::List;
using Map = Value::Map;

TEST(ValueTest, FormatsLikeTheDefaultVerb) {
  struct Case {
    const char* what;
    Value value;
    const char* want;
  };
  // The lowest int64 is spelled as a subtraction because 9223372036854775808 alone does not fit a
  // signed literal. The map case has "B" before "a" since keys sort by byte, capitals first.
  const Case cases[] = {
      {"null", Value(), "<nil>"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"int", 42, "42"},
      {"negative int", int64_t{-9223372036854775807} - 1, "-9223372036854775808"},
      {"float", 1.5, "1.5"},
      {"whole float", 3.0, "3"},
      {"float from 1e6 in exponent form", 1e6, "1e+06"},
      {"float below 1e6 plain", 123456.5, "123456.5"},
      {"small float plain", 0.0001, "0.0001"},
      {"smaller float in exponent form", 0.000025, "2.5e-05"},
      {"text as it is", "<b>&\"x\"\n", "<b>&\"x\"\n"},
      {"empty list", List{}, "[]"},
      {"list", List{"a", 1, true}, "[a 1 true]"},
      {"null in a list", List{"a", nullptr}, "[a <nil>]"},
      {"nested list", List{List{"a", "b"}, List{}}, "[[a b] []]"},
      {"map in key order", Map{{"b", 2}, {"a", "x"}, {"B", List{}}}, "map[B:[] a:x b:2]"},
      {"empty map", Map{}, "map[]"},
      {"record in field order", Value::Record("card", {{"Z", 1}, {"A", "x"}}), "{1 x}"},
      {"record of nested values", Value::Record("r", {{"L", List{1}}, {"M", Map{{"k", nullptr}}}}),
       "{[1] map[k:<nil>]}"},
  };
  // One loop runs all cases, so `what` tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.want) << c.what;
}

TEST(ValueTest, KindsAndLookups) {
  EXPECT_EQ(Value().kind(), Value::Kind::kNull);
  EXPECT_EQ(Value(uint8_t{7}).kind(), Value::Kind::kInt);
  EXPECT_EQ(Value(7u).AsInt(), 7);
  // A float promotes to double, and the integer template does not accept it.
  EXPECT_EQ(Value(2.0f).kind(), Value::Kind::kFloat);
  EXPECT_EQ(Value(std::string_view("x")).AsString(), "x");

  // "B" is there with a null value and "C" is missing: the first must give a pointer, the second
  // nullptr.
  Value m = Map{{"A", 1}, {"B", nullptr}};
  ASSERT_NE(m.Find("A"), nullptr);
  EXPECT_EQ(m.Find("A")->AsInt(), 1);
  ASSERT_NE(m.Find("B"), nullptr);
  EXPECT_TRUE(m.Find("B")->IsNull());
  EXPECT_EQ(m.Find("C"), nullptr);

  Value r = Value::Record("card", {{"N", 3}, {"Kind", "chat"}});
  EXPECT_EQ(r.TypeName(), "card");
  ASSERT_NE(r.Find("Kind"), nullptr);
  EXPECT_EQ(r.Find("Kind")->AsString(), "chat");
  EXPECT_EQ(r.Find("kind"), nullptr);  // names are exact
  EXPECT_EQ(Value(List{1}).Find("A"), nullptr);

  // Copies share their contents.
  Value copy = m;
  // Equal addresses show that the copy holds the same map, not an equal one.
  EXPECT_EQ(&copy.AsMap(), &m.AsMap());
}

// Checks both sides of the limit: INT64_MAX is taken, one more is refused.
TEST(ValueTest, RefusesUnsignedBeyondTheIntRange) {
  EXPECT_EQ(Value(uint64_t{INT64_MAX}).AsInt(), INT64_MAX);
  EXPECT_TRUE(base::ThrowsText([] { Value(uint64_t{INT64_MAX} + 1); },
                               "prompt: 9223372036854775808 overflows a 64-bit integer"));
  EXPECT_TRUE(base::ThrowsText([] { (void)Value(std::numeric_limits<unsigned long long>::max()); },
                               "prompt: 18446744073709551615 overflows a 64-bit integer"));
}

// The suite's name ends in DeathTest, which makes GoogleTest run it ahead of the other suites.
TEST(ValueDeathTest, ReadingAnotherKindIsAFault) {
  EXPECT_DEATH(Value("x").AsInt(), "value read as int");
}

}  // namespace
}  // namespace quav::prompt
