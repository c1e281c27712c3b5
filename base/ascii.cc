/*
 * Changes or ignores case byte by byte through two range checks rather than the C library's
 * functions, so the result does not depend on the process's locale.
 */
#include "base/ascii.h"

#include <algorithm>

namespace quav::base {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Given both ends, std::equal answers false for texts of different length instead of reading
  // past the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return Lower(x) == Lower(y); });
}

}  // namespace quav::base
