#include "base/number.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quav::base {
namespace {

TEST(NumberTest, ParseDecimalInt64) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal<int64_t>(c.text), c.want) << c.text;
}

TEST(NumberTest, ParseDecimalInt32Range) {
  EXPECT_EQ(ParseDecimal<int32_t>("2147483647"), INT32_MAX);
  EXPECT_EQ(ParseDecimal<int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(ParseDecimal<int32_t>("2147483648"), std::nullopt);
}

}  // namespace
}  // namespace quav::base
