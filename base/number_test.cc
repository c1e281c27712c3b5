/*
 * Tables of texts and expected results for ParseDecimal, with the limits of several integer widths
 * and the first values beyond them.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quav::base {
namespace {

// Leading zeros do not mean octal, so "007" is 7. "+-1" guards the step that drops a plus: what
// remains, "-1", would parse by itself.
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

// "-0" is refused although its value would fit, because an unsigned type takes no sign. The text
// of twenty nines has as many digits as UINT64_MAX, so counting digits would not find the
// overflow.
TEST(NumberTest, ParseDecimalUnsigned) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit one
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal<uint64_t>(c.text), c.want) << c.text;
  // Narrower types must refuse rather than wrap: 4294967296 is 2^32 and 65536 is 2^16, and cut to
  // 32 and 16 bits both would read as 0.
  EXPECT_EQ(ParseDecimal<uint32_t>("4294967295"), UINT32_MAX);
  EXPECT_EQ(ParseDecimal<uint32_t>("4294967296"), std::nullopt);
  EXPECT_EQ(ParseDecimal<uint16_t>("65536"), std::nullopt);
}

}  // namespace
}  // namespace quav::base
