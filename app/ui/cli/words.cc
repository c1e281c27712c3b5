/*
 * Turns free text, wire times, numbers and names into short strings for terminal output. cells and
 * firstLine pass their text through printable before clipWidth, so the cut counts only what is
 * shown. The time functions parse, convert and format, and hand the input back when parsing or
 * conversion fails. Nothing is kept between calls; the local times also depend on the process's
 * time zone.
 */
#include "app/ui/cli/words.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/cli/table.h"
#include "app/ui/cli/tables.h"
#include "base/utf8.h"
#include "server/api/model/record.h"

namespace quav::cli {
namespace {

// The widest a table cell is shown.
constexpr int64_t kCellWidth = 60;

// The text without the white space at both ends.
std::string_view Trim(std::string_view s) { return base::TrimUnicodeSpace(s); }

// The words of the text joined by single blanks.
std::string Words(std::string_view s) {
  std::string out;
  bool blank = false;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    if (base::IsUnicodeSpace(r.value)) {
      // A blank is only noted here and written before the next word. Leading space never sets it
      // and trailing space is never written, so "  a \t b " gives "a b".
      blank = !out.empty();
    } else {
      if (blank) out += ' ';
      blank = false;
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

// Drops the control characters of the text but the tab, and the line feed when `lines`.
std::string WithoutControls(std::string_view s, bool lines) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    char32_t c = r.value;
    // The test is on the decoded character, not on bytes: C2 9B decodes to 0x9B and goes as a
    // whole, while a 9B byte inside a longer character stays.
    bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
    if (c == base::kRuneError) {
      // An invalid byte reads as U+FFFD, so that bytes left on either side of a dropped one
      // never join into a character, a C1 control among them.
      base::AppendRune(out, base::kRuneError);
    } else if (!control || c == '\t' || (lines && c == '\n')) {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

bool LocalDate(base::Time t, struct tm* out) {
  // Rounding down to whole seconds first keeps a time before 1970 with a fraction from moving to
  // the next second.
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  return ::localtime_r(&secs, out) != nullptr;
}

}  // namespace

std::vector<std::string> cells(std::vector<std::string> row) {
  for (std::string& cell : row) {
    cell = cell.empty() ? std::string("-") : clipWidth(printable(cell), kCellWidth);
    // A cell made of nothing but controls, such as a lone bell, is empty only after printable,
    // hence the second check.
    if (cell.empty()) cell = "-";
  }
  return row;
}

std::string firstLine(std::string_view text, int64_t width) {
  std::string_view line;
  bool found = false;
  while (!found) {
    size_t end = text.find('\n');
    std::string_view piece = Trim(text.substr(0, end));
    if (!piece.empty() && !piece.starts_with("```")) {
      line = piece;
      found = true;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (!found) return "";
  std::string s = printable(line);
  size_t hashes = s.find_first_not_of('#');
  s.erase(0, hashes == std::string::npos ? s.size() : hashes);
  // Each mark is tried once, in this order: "- * x" loses both, "* - x" only the star. The trim
  // comes first because removing "##" or a mark can leave a blank in front of the next one.
  for (std::string_view mark : {"- ", "* ", "+ "}) {
    s = std::string(Trim(s));
    if (s.starts_with(mark)) s.erase(0, mark.size());
  }
  std::string bare;
  bare.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '`') {
      ++i;
    } else if (s.compare(i, 2, "**") == 0 || s.compare(i, 2, "__") == 0) {
      i += 2;
    } else {
      bare += s[i++];
    }
  }
  return clipWidth(Words(bare), width);
}

std::string localTime(std::string_view text, base::Time now) {
  std::optional<base::Time> t = base::ParseRFC3339(text);
  if (!t) return std::string(text);
  struct tm at {
  }, today{};
  if (!LocalDate(*t, &at) || !LocalDate(now, &today)) return std::string(text);
  // Both dates are in the local zone, so the day changes at local midnight, not at midnight UTC.
  // Seconds are dropped, not rounded: 14:04:59 reads "14:04".
  if (at.tm_year == today.tm_year && at.tm_mon == today.tm_mon && at.tm_mday == today.tm_mday) {
    return fmt::format("{:02}:{:02}", at.tm_hour, at.tm_min);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday,
                     at.tm_hour, at.tm_min);
}

std::string localTime(std::string_view text) { return localTime(text, base::Now()); }

std::string utcMinute(std::string_view text) {
  std::optional<base::Time> t = base::ParseRFC3339(text);
  if (!t) return std::string(text);
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(*t));
  struct tm at {};
  if (::gmtime_r(&secs, &at) == nullptr) return std::string(text);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", at.tm_year + 1900, at.tm_mon + 1,
                     at.tm_mday, at.tm_hour, at.tm_min);
}

std::string lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale, so the bytes of a longer UTF-8 character
    // stay whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = ' ';
  }
  return out;
}

std::string enumWords(const api::model::EnumDesc& e, int64_t number) {
  return lower(e.NameOf(number));
}

// Escapes must go first: with the ESC byte dropped before them, the "[31m" of a colour sequence
// would stay as text.
std::string printable(std::string_view text) { return WithoutControls(removeEscapes(text), false); }

std::string person(std::string_view name) {
  return name == "local" ? std::string("you") : std::string(name);
}

std::string ownedAgent(std::string_view owner, std::string_view agent) {
  if (owner == "local") return fmt::format("{} (yours)", agent);
  return fmt::format("{}:{}", owner, agent);
}

std::string printableText(std::string_view text) {
  return WithoutControls(removeEscapes(text), true);
}

std::string thousands(int64_t n) {
  std::string digits = std::to_string(n);
  size_t start = digits.starts_with('-') ? 1 : 0;
  std::string out(digits, 0, start);
  size_t count = digits.size() - start;
  for (size_t i = 0; i < count; ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 has seven, so before i =
    // 1 and i = 4. The test i > 0 keeps "999" from starting with one, and the sign is not counted.
    if (i > 0 && (count - i) % 3 == 0) out += ',';
    out += digits[start + i];
  }
  return out;
}

std::string counted(int64_t n, std::string_view one, std::string_view many) {
  if (n == 1) return fmt::format("1 {}", one);
  return fmt::format("{} {}", n, many);
}

std::string copyLine(std::string_view synced_at) {
  return fmt::format("From this host's copy, last current {}: the server cannot be reached\n",
                     localTime(synced_at));
}

// The result points into the text, which must outlive it. The cut counts bytes and can split a
// character of several bytes.
std::string_view headOf(std::string_view text, size_t n) { return text.substr(0, n); }

}  // namespace quav::cli
