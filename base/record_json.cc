/*
 * Holds the parts of the record codecs that need no template: checks of strict text, matching of
 * member names, the paths and wording of refusals, and the indenter. The templates in the header
 * move a reader through the text, build the path of each value as they go down, and hand it to
 * Mismatch when the value is of the wrong kind. In a whole-text decode the strict checks run
 * before any value is read; in an encode, Indent runs last, over the finished compact text.
 */
#include "base/record_json.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/number.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace quav::base::record_json {
namespace {

// A number is given as it was written, so a refusal can say "not 3.5", which tells more than its
// kind would.
std::string Found(json::Token t, const json::Reader& r) {
  switch (t) {
    case json::Token::kString:
      return "a string";
    case json::Token::kNumber:
      return std::string(r.NumberText());
    case json::Token::kTrue:
    case json::Token::kFalse:
      return "a boolean";
    case json::Token::kBeginArray:
      return "an array";
    case json::Token::kBeginObject:
      return "an object";
    default:
      return "null";
  }
}

// Simple case folding of one character, as member names are compared.
char32_t Fold(char32_t c) { return static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)); }

// The value of the first four hex digits, or -1 when there are fewer or one is something else.
// Zero is a valid result, so callers test for a negative one. "00e9" gives 233.
int Hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (char c : s.substr(0, 4)) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Whether every \u escape of a surrogate inside the strings of the text comes as a high and low
// pair. Malformed escapes are left to the reader.
bool SurrogatesPaired(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[++i] != 'u') continue;
    int unit = Hex4(text.substr(i + 1));
    if (unit < 0) continue;
    // Moves from the u to the last digit; the loop then steps past it.
    i += 4;
    // A low half met here has no high half before it, since a good pair is consumed whole below.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit < 0xD800 || unit > 0xDBFF) continue;
    std::string_view next = text.substr(i + 1);
    int low = next.starts_with("\\u") ? Hex4(next.substr(2)) : -1;
    if (low < 0xDC00 || low > 0xDFFF) return false;
    i += 6;
  }
  return true;
}

}  // namespace

void Out::Key(std::string_view k) {
  if (opts.strict_text && !ValidUTF8(k)) throw Error("json: a member name is not UTF-8");
  w.Key(k);
}

void Out::String(std::string_view s) {
  if (opts.strict_text && !ValidUTF8(s)) throw Error("json: a string is not UTF-8");
  w.String(s);
}

void Truncated::Read(In& in, int64_t& v, std::string_view path) {
  json::Token t = in.r.Next();
  if (internal::NullLeaves(in, t, path, kWant)) return;
  std::optional<double> d;
  if (t == json::Token::kNumber) d = json::ParseDouble(in.r.NumberText());
  // d is empty both for a token that is not a number and for a number that ParseDouble cannot
  // give, so both are refused as another kind.
  if (!d || !std::isfinite(*d)) internal::Mismatch(in, path, kWant, t);
  v = SaturatedWhole(*d);
}

void Raw::Write(Out& out, const std::string& v) {
  if (v.empty()) {
    out.w.Null();
    return;
  }
  out.w.Raw(v);
}

void Raw::Read(In& in, std::string& v, std::string_view) {
  if (in.text.empty()) throw Error("json: a raw value is read from a whole text");
  const size_t from = in.r.Offset();
  in.r.SkipValue();
  // Cutting the text between the two offsets keeps the value's own spelling: a member written as
  // "a": 1.50 yields 1.50, with its last zero.
  std::string_view value = in.text.substr(from, in.r.Offset() - from);
  // What stands between the member's name and its value: blanks and the colon.
  size_t i = 0;
  while (i < value.size() &&
         std::string_view(" \t\n\r:").find(value[i]) != std::string_view::npos) {
    ++i;
  }
  v = value.substr(i);
}

namespace internal {

void Mismatch(const In& in, std::string_view path, std::string_view want, json::Token found) {
  // An empty path means the top-level value, which gives for example "json: the record must be an
  // object, not an array".
  std::string where = path.empty() ? std::string(in.opts.root) : std::string(path);
  throw KindMismatch(fmt::format("json: {} must be {}, not {}", where, want, Found(found, in.r)));
}

void UnknownField(std::string_view name) {
  throw Error(fmt::format("json: unknown field {}", Quote(name)));
}

bool FoldEqual(std::string_view declared, std::string_view given) {
  while (!declared.empty() && !given.empty()) {
    Rune a = DecodeRune(declared);
    Rune b = DecodeRune(given);
    // Folding goes from one character to one, so "ß" does not match "ss". Matching characters may
    // differ in length, as the three-byte Kelvin sign and k do, so each side advances by its own
    // size.
    if (a.value != b.value && Fold(a.value) != Fold(b.value)) return false;
    declared.remove_prefix(a.size);
    given.remove_prefix(b.size);
  }
  // Both must end together, or a name would match a longer one that begins with it.
  return declared.empty() && given.empty();
}

// For the member "id", "Id" is taken first, "ID" replaces it as the smaller in byte order, and
// "iD" is then turned down; "id" itself replaces them all and shuts out later folded names.
// `matched` is set even when the answer is false, so that the caller passes over the value instead
// of refusing the name. It is never cleared here, because one flag serves all members of the
// record.
bool Pick::Take(std::string_view declared, std::string_view given, bool& matched) {
  if (given == declared) {
    matched = true;
    exact = true;
    return true;
  }
  if (!EqualFoldAscii(declared, given)) return false;
  matched = true;
  if (exact || (taken && given > name)) return false;
  taken = true;
  name = given;
  return true;
}

std::string MemberPath(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  return fmt::format("{}.{}", path, name);
}

std::string EntryPath(std::string_view path, std::string_view key) {
  if (path.empty()) return Quote(key);
  // The key is quoted so that a dot or bracket inside it cannot pass for part of the path:
  // limits["a.b"].
  return fmt::format("{}[{}]", path, Quote(key));
}

std::string IndexPath(const In& in, std::string_view path, size_t i) {
  return fmt::format("{}[{}]", path.empty() ? in.opts.root : path, i);
}

void CheckStrictText(std::string_view text) {
  if (!ValidUTF8(text)) throw Error("json: the text is not UTF-8");
  if (!SurrogatesPaired(text)) throw Error("json: a surrogate escape without its pair");
  json::Reader r(text);
  // Visits every token of the text, so a number out of range is refused even inside a member that
  // would be passed over as unknown.
  for (json::Token t = r.Next(); t != json::Token::kEnd; t = r.Next()) {
    if (t == json::Token::kNumber && !json::ParseDouble(r.NumberText())) {
      throw Error(fmt::format("json: the number {} is out of range", r.NumberText()));
    }
  }
}

// Expects compact, well-formed text: white space outside strings would be copied through, and a
// closing bracket without its opening one would make the depth negative. {"a":[1,2]} puts "a": [
// at two spaces, 1 and 2 at four, and ] at two again.
std::string Indent(std::string_view compact, int width) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  // Uses the depth at the time of the call, so the depth is changed before the line is broken: a
  // closing bracket lines up with the line that opened it.
  auto line = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * static_cast<size_t>(width), ' ');
  };
  bool in_string = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out.push_back(c);
      // An escaped character is copied along with its backslash, so \" does not end the string.
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty pair is copied whole; otherwise its closing bracket would land on a line of its
        // own.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
          break;
        }
        ++depth;
        line();
        break;
      case '}':
      case ']':
        --depth;
        line();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        line();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace internal
}  // namespace quav::base::record_json
