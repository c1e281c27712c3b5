#include "base/float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quav::base {
namespace {

// d1.d2d3...e±XX with exactly the shortest digits and an exponent of at least two digits.
void AppendExponentForm(std::string& out, const ShortestDecimal& d) {
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  int exp = d.digits == "0" ? 0 : d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// Plain notation with every shortest digit and no more.
void AppendPlainForm(std::string& out, const ShortestDecimal& d) {
  int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    for (int i = 0; i < d.point; ++i) out.push_back(i < nd ? d.digits[i] : '0');
  } else {
    out.push_back('0');
  }
  int frac = nd - d.point;
  if (frac <= 0) return;
  out.push_back('.');
  for (int i = 0; i < frac; ++i) {
    int j = d.point + i;
    out.push_back(j < 0 ? '0' : d.digits[j]);
  }
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

ShortestDecimal Shortest(double v) {
  ShortestDecimal d;
  d.negative = std::signbit(v);
  // Scientific form without a precision is the shortest text that reads back as v.
  char buf[64];
  std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  d.point = exp + 1;
  return d;
}

std::string FormatFloatG(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  ShortestDecimal d = Shortest(v);
  std::string out;
  if (d.negative) out.push_back('-');
  int exp = d.point - 1;
  if (d.digits != "0" && (exp < -4 || exp >= 6)) {
    AppendExponentForm(out, d);
  } else {
    AppendPlainForm(out, d);
  }
  return out;
}

std::string FormatFloatJSON(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  ShortestDecimal d = Shortest(v);
  std::string out;
  if (d.negative) out.push_back('-');
  double abs = std::fabs(v);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    AppendExponentForm(out, d);
    // e-07 becomes e-7; positive exponents here always have two digits or more.
    size_t n = out.size();
    if (out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  } else {
    AppendPlainForm(out, d);
  }
  return out;
}

}  // namespace quav::base
