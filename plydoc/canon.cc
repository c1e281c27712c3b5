/*
 * Writes a value tree as JSON text with one fixed layout, and reads, sets or removes single places
 * in a tree named by a pointer. The writing half is one recursion, writeJSON, which hands strings
 * and floats to their own helpers and appends everything to one string. The editing half splits
 * the pointer into tokens first, then walks the tree one token at a time through stepInto,
 * stopping at the container that holds the last token. Both edits finish their checks before they
 * touch the tree, and that order has to survive any change here. No state is kept between calls.
 */
#include "plydoc/canon.h"

#include <cmath>
#include <limits>

#include "base/float.h"
#include "base/json.h"
#include "base/quote.h"
#include "plydoc/error.h"

namespace plydoc {

using quav::base::Quote;

namespace {

// Escapes only the quote, the backslash and bytes below 0x20. Bytes from 0x80 up pass through as
// they are, so UTF-8 text stays readable and is not checked here.
void writeJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the test for
    // control characters below.
    auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Picks one of three forms: a plain integer, an exponent form for very large or small values, or
// plain decimals. The last two use the digits from Shortest.
void writeJSONNumber(std::string& out, double f) {
  // Trees hold finite floats only; anything else has no JSON form.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  constexpr double kTwo53 = 9007199254740992.0;
  // Below 2^53 in size the cast to int64 is exact, so 3.0 is written as 3 and -0.0 as 0. 2^53
  // itself falls through and becomes 9.007199254740992e+15.
  if (f == std::trunc(f) && std::fabs(f) < kTwo53) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(f));
    return;
  }
  quav::base::ShortestDecimal d = quav::base::Shortest(f);
  if (d.negative) out += '-';
  const std::string& digits = d.digits;
  const int exp = d.point - 1;  // the power of ten of the first significant digit
  // Plain decimals cover exponents -4 to 5. 123456.5 has point 6 and exponent 5 and stays plain;
  // 1234567.5 has exponent 6 and becomes 1.2345675e+06.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // The exponent has a sign and at least two digits: e-05, e+21, e-324.
    fmt::format_to(std::back_inserter(out), "e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return;
  }
  const int n = static_cast<int>(digits.size());
  // The value is 0.digits times ten to the power of point. For 0.0001 the digits are 1 and point
  // is -3, so three zeros go between the decimal point and the 1.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += digits;
  } else if (d.point >= n) {
    out += digits;
    out.append(static_cast<size_t>(d.point - n), '0');
  } else {
    // The point falls inside the digits: 100000.25 has digits 10000025 and point 6, which splits
    // them into 100000 and 25.
    out.append(digits, 0, static_cast<size_t>(d.point));
    out += '.';
    out.append(digits, static_cast<size_t>(d.point));
  }
}

// The caller has already written the indentation or key before this value, so a container indents
// only its members, at depth + 1, and its closing bracket, at depth. The recursion goes as deep as
// the tree is nested.
void writeJSON(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Kind::kInt:
      fmt::format_to(std::back_inserter(out), "{}", v.as_int());
      return;
    case Kind::kFloat:
      writeJSONNumber(out, v.as_float());
      return;
    case Kind::kString:
      writeJSONString(out, v.as_string());
      return;
    case Kind::kArray: {
      const Array& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < a.size(); ++i) {
        out.append(2 * static_cast<size_t>(depth + 1), ' ');
        writeJSON(out, a[i], depth + 1);
        if (i + 1 < a.size()) out += ',';
        out += '\n';
      }
      out.append(2 * static_cast<size_t>(depth), ' ');
      out += ']';
      return;
    }
    case Kind::kObject: {
      // The map keeps its keys in byte order already.
      const Object& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      // Map iteration gives no index, so a countdown tells which member is the last and takes no
      // comma.
      size_t left = o.size();
      for (const auto& [key, member] : o) {
        out.append(2 * static_cast<size_t>(depth + 1), ' ');
        writeJSONString(out, key);
        out += ": ";
        writeJSON(out, member, depth + 1);
        if (--left > 0) out += ',';
        out += '\n';
      }
      out.append(2 * static_cast<size_t>(depth), ' ');
      out += '}';
      return;
    }
  }
  out += "null";
}

// One step of a walk down a pointer: where the next token leads from a container.
enum class Step { kFound, kMissingMember, kNoIndex, kScalar };

// Moves cur only on kFound; otherwise cur still points at the container or scalar that refused the
// token. The token "-" is no index here, so it gives kNoIndex in an array.
Step stepInto(Value*& cur, const std::string& token) {
  if (cur->is_object()) {
    Value* next = cur->Find(token);
    if (next == nullptr) return Step::kMissingMember;
    cur = next;
    return Step::kFound;
  }
  if (cur->is_array()) {
    auto index = arrayIndex(token);
    Array& a = cur->as_array();
    if (!index || *index >= a.size()) return Step::kNoIndex;
    cur = &a[*index];
    return Step::kFound;
  }
  return Step::kScalar;
}

}  // namespace

std::string formatJSON(const Value& v) {
  std::string out;
  writeJSON(out, v, 0);
  out += '\n';
  return out;
}

std::vector<std::string> parsePointer(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer[0] != '/') {
    throw errorf(E_PATH, "pointer {} must be empty or start with {}", Quote(pointer), Quote("/"));
  }
  std::string token;
  // Runs one position past the end so that the last token is stored too: "/a/" gives "a" and then
  // an empty token.
  for (size_t i = 1; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == '/') {
      tokens.push_back(std::move(token));
      token.clear();
      continue;
    }
    char c = pointer[i];
    if (c != '~') {
      token += c;
      continue;
    }
    // A tilde at the very end sees a zero byte here and is refused like any other bad escape.
    char next = i + 1 < pointer.size() ? pointer[i + 1] : '\0';
    if (next != '0' && next != '1') {
      throw errorf(E_PATH, "pointer {}: {} must be followed by 0 or 1", Quote(pointer), Quote("~"));
    }
    // Decoding in a single pass matters: "~01" becomes "~1". Replacing in two passes could decode
    // that result again, into a slash.
    token += next == '0' ? '~' : '/';
    ++i;
  }
  return tokens;
}

std::string escapePointerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<size_t> arrayIndex(std::string_view token) {
  // Digits only; the JSON integer reading then refuses leading zeros and values beyond int64.
  if (token.empty() || token.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<int64_t> n = quav::base::json::ParseInt64(token);
  if (!n) return std::nullopt;
  return static_cast<size_t>(*n);
}

// Missing members on the way are created as objects; missing array elements are not, and are
// refused.
void setAt(Value& root, std::string_view pointer, Value value) {
  std::vector<std::string> tokens = parsePointer(pointer);
  if (tokens.empty()) {
    root = std::move(value);
    return;
  }
  // Walk what exists first, changing nothing; from the first missing member on, every step
  // creates an empty object, and nothing after that can fail.
  Value* cur = &root;
  size_t i = 0;
  for (; i + 1 < tokens.size(); ++i) {
    Value* here = cur;
    Step step = stepInto(cur, tokens[i]);
    if (step == Step::kFound) continue;
    if (step == Step::kMissingMember) {
      cur = here;
      break;
    }
    if (step == Step::kNoIndex) {
      throw errorf(E_PATH, "pointer {}: array index {} does not exist", Quote(pointer),
                   Quote(tokens[i]));
    }
    throw errorf(E_PATH, "pointer {}: cannot descend into a scalar at {}", Quote(pointer),
                 Quote(tokens[i]));
  }
  const std::string& last = tokens.back();
  // True only when the walk broke off at a missing member. For "/a/b/c" on {"a": {"x": 1}} it
  // stops with i at "b", creates b and puts c into it.
  if (i + 1 < tokens.size()) {
    for (; i + 1 < tokens.size(); ++i) {
      // Creates objects whatever the token looks like, so a numeric token becomes a member name,
      // not an array position.
      cur = &cur->as_object().emplace(tokens[i], Object{}).first->second;
    }
    cur->as_object().insert_or_assign(last, std::move(value));
    return;
  }
  if (cur->is_object()) {
    cur->as_object().insert_or_assign(last, std::move(value));
    return;
  }
  if (cur->is_array()) {
    Array& a = cur->as_array();
    // Both "-" and an index equal to the size append. On a list of three, 3 appends, 2 replaces
    // the last element and 4 is refused.
    auto index = last == "-" ? std::optional<size_t>(a.size()) : arrayIndex(last);
    if (!index || *index > a.size()) {
      throw errorf(E_PATH, "pointer {}: array index {} is out of range (0..{})", Quote(pointer),
                   Quote(last), a.size());
    }
    if (*index == a.size()) {
      a.push_back(std::move(value));
    } else {
      a[*index] = std::move(value);
    }
    return;
  }
  throw errorf(E_PATH, "pointer {}: cannot set a member of a scalar", Quote(pointer));
}

void removeAt(Value& root, std::string_view pointer) {
  std::vector<std::string> tokens = parsePointer(pointer);
  if (tokens.empty()) throw errorf(E_PATH, "the root value cannot be removed");
  Value* cur = &root;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    // Unlike setAt, a missing member is an error here, as there would be nothing to remove below
    // it.
    switch (stepInto(cur, tokens[i])) {
      case Step::kFound:
        break;
      case Step::kMissingMember:
        throw errorf(E_PATH, "pointer {}: no member {}", Quote(pointer), Quote(tokens[i]));
      case Step::kNoIndex:
        throw errorf(E_PATH, "pointer {}: array index {} does not exist", Quote(pointer),
                     Quote(tokens[i]));
      case Step::kScalar:
        throw errorf(E_PATH, "pointer {}: cannot descend into a scalar at {}", Quote(pointer),
                     Quote(tokens[i]));
    }
  }
  const std::string& last = tokens.back();
  if (cur->is_object()) {
    Object& o = cur->as_object();
    auto it = o.find(last);
    if (it == o.end()) {
      throw errorf(E_PATH, "pointer {}: no member {} to remove", Quote(pointer), Quote(last));
    }
    o.erase(it);
    return;
  }
  if (cur->is_array()) {
    Array& a = cur->as_array();
    // "-" and an index equal to the size name no existing element, so both are refused here though
    // setAt accepts them.
    auto index = arrayIndex(last);
    if (!index || *index >= a.size()) {
      throw errorf(E_PATH, "pointer {}: array index {} does not exist", Quote(pointer),
                   Quote(last));
    }
    // Later elements move down by one, so indexes a caller worked out earlier may no longer fit.
    a.erase(a.begin() + static_cast<std::ptrdiff_t>(*index));
    return;
  }
  throw errorf(E_PATH, "pointer {}: cannot remove a member of a scalar", Quote(pointer));
}

}  // namespace plydoc
