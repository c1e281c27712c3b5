// Shortest round-trip text of 64-bit floats, laid out by the rules callers need.
#pragma once

#include <string>

namespace quav::base {

// The shortest decimal digits that read back as the same finite double: the value is
// (negative ? -1 : 1) * 0.d1d2d3... * 10^point. Zero gives digits "0" and point 1.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};
ShortestDecimal Shortest(double v);

// The form of the %v verb in messages: the shortest digits, in exponent form when the exponent of
// the first significant digit is below -4 or at least 6 ("1.2345675e+06", "2.5e-05"), plain
// notation otherwise ("123456.5", "0.0001", "3"); the exponent has a sign and at least two
// digits. Non-finite values are "+Inf", "-Inf" and "NaN".
std::string FormatFloatG(double v);

// The JSON record form: plain notation, but exponent form for magnitudes below 1e-6 or from 1e21
// ("1e-7", "1e+21"), the exponent with a sign and without leading zeros; 2^60 is written
// 1152921504606847000. Only for finite values (callers refuse the others).
std::string FormatFloatJSON(double v);

}  // namespace quav::base
