/*
 * Checks the decimal digits of doubles and the two text layouts built from them. Three tests run
 * tables of values against exact expected results, with rows on both sides of the thresholds where
 * plain notation gives way to exponent form. The last test needs no expected text: it parses each
 * layout's output and compares the double.
 */
#include "base/float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quav::base {
namespace {

TEST(Float, Shortest) {
  struct Case {
    double v;
    bool negative;
    const char* digits;
    int point;
  };
  // The value is 0.digits * 10^point, so 123.45 is 0.12345 * 10^3, and 0.001, scanned as 1e-03,
  // gets point -3 + 1 = -2.
  const Case cases[] = {
      {0.0, false, "0", 1},
      {-0.0, true, "0", 1},
      {1, false, "1", 1},
      {123.45, false, "12345", 3},
      {-0.001, true, "1", -2},
      {1e21, false, "1", 22},
      {0.1, false, "1", 0},
      {5e-324, false, "5", -323},
      {1.7976931348623157e308, false, "17976931348623157", 309},
  };
  for (const Case& c : cases) {
    ShortestDecimal d = Shortest(c.v);
    EXPECT_EQ(d.negative, c.negative) << c.v;
    EXPECT_EQ(d.digits, c.digits) << c.v;
    EXPECT_EQ(d.point, c.point) << c.v;
  }
}

TEST(Float, FormatG) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  };
  // The layout turns on point - 1: 999999 gives 5 and stays plain, 1e6 gives 6 and does not;
  // 0.0001 gives -4 and stays plain, 0.00001 gives -5.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {3, "3"},
      {20, "20"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {200000, "200000"},
      {123456.5, "123456.5"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {2000000, "2e+06"},
      {1234567.8, "1.2345678e+06"},
      {1.2345675e6, "1.2345675e+06"},
      {123456789, "1.23456789e+08"},
      {9.007199254740992e15, "9.007199254740992e+15"},
      {1e21, "1e+21"},
      {1e23, "1e+23"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {2.5e-05, "2.5e-05"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloatG(c.v), c.want) << c.want;
  }
}

TEST(Float, FormatJSON) {
  struct Case {
    double v;
    const char* want;
  };
  // 2^60 is 1152921504606846976, but its 16 shortest digits with point 19 are padded by three
  // zeros.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456789, "123456789"},
      {1234567.8, "1234567.8"},
      {1e20, "100000000000000000000"},
      {std::ldexp(1.0, 60), "1152921504606847000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloatJSON(c.v), c.want) << c.want;
  }
}

// Both layouts must keep every digit needed to read the same double back.
TEST(Float, TextReadsBack) {
  // 0.1 + 0.2 needs 17 digits, and 9007199254740993.0 is already rounded to ...992 as a literal.
  const double values[] = {0.1 + 0.2,      1.0 / 3,           2.0 / 3e10,
                           6.02214076e23,  4.9e-324,          2.2250738585072014e-308,
                           123456.789e-12, 9007199254740993.0};
  for (double v : values) {
    // Exact equality is intended, since a near miss means a lost digit.
    EXPECT_EQ(std::strtod(FormatFloatG(v).c_str(), nullptr), v) << FormatFloatG(v);
    EXPECT_EQ(std::strtod(FormatFloatJSON(v).c_str(), nullptr), v) << FormatFloatJSON(v);
  }
}

}  // namespace
}  // namespace quav::base
