#include "app/ui/cli/table.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace quav::cli {

int runeWidth(char32_t c) {
  if (c < 0x20 || c == 0x7F) return 0;
  if ((c >= 0x300 && c <= 0x36F) || c == 0x200B || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F)) {
    return 0;
  }
  if (c < 0x1100) return 1;  // nothing below is wide: skips the property lookup for ASCII
  // The blocks of ideographs, kana and Hangul syllables are wide throughout: no lookup either.
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
      (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3)) {
    return 2;
  }
  auto w = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  return w == U_EA_WIDE || w == U_EA_FULLWIDTH ? 2 : 1;
}

namespace {

// Whether each of the eight bytes is printable ASCII (0x20 to 0x7E): no high bit, none below
// 0x20, none 0x7F (the bit tricks for a byte less than n and a byte equal to n).
bool PrintableASCII8(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  if ((x & kHigh) != 0) return false;
  if (((x - kOnes * 0x20) & ~x & kHigh) != 0) return false;
  uint64_t del = x ^ (kOnes * 0x7F);
  return ((del - kOnes) & ~del & kHigh) == 0;
}

// Appends n blanks; from a run of them, which is cheaper for the few a cell needs than a fill.
void Pad(std::string& text, size_t n) {
  static constexpr std::string_view kBlanks = "                                                ";
  while (n > kBlanks.size()) {
    text += kBlanks;
    n -= kBlanks.size();
  }
  text.append(kBlanks.data(), n);
}

}  // namespace

int64_t textWidth(std::string_view s) {
  int64_t w = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII, the common case, takes one column a byte without decoding, read a word at
    // a time; a tail shorter than a word is read as the text's last word, overlapping what was
    // read before.
    size_t left = s.size() - i;
    if (left >= 8 || s.size() >= 8) {
      size_t from = left >= 8 ? i : s.size() - 8;
      uint64_t word;
      std::memcpy(&word, s.data() + from, sizeof word);
      if (PrintableASCII8(word)) {
        size_t n = std::min<size_t>(8, left);
        w += static_cast<int64_t>(n);
        i += n;
        continue;
      }
    }
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++w;
      ++i;
      continue;
    }
    base::Rune r = base::DecodeRune(s.substr(i));
    w += runeWidth(r.value);
    i += r.size;
  }
  return w;
}

void writeTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  // Each cell's width is measured once, for its column and for its padding.
  std::vector<int64_t> cell;
  std::vector<int64_t> widths;
  size_t bytes = 0;
  size_t count = 0;
  for (const auto& row : rows) count += row.size();
  cell.reserve(count);
  for (const auto& row : rows) {
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) {
      int64_t w = textWidth(row[i]);
      cell.push_back(w);
      widths[i] = std::max(widths[i], w);
      bytes += row[i].size();
    }
  }
  // Exactly what is written, so that the text is one allocation of its size.
  size_t size = bytes + rows.size();
  size_t at = 0;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i, ++at) {
      if (i + 1 < row.size()) size += static_cast<size_t>(widths[i] - cell[at] + 2);
    }
  }
  std::string text;
  text.reserve(size);
  at = 0;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i, ++at) {
      text += row[i];
      if (i + 1 < row.size()) Pad(text, static_cast<size_t>(widths[i] - cell[at] + 2));
    }
    text += '\n';
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

namespace {

// The tab-aligned layout: a line is its cells, the last one not ended by a tab.
using TabLines = std::vector<std::vector<std::string_view>>;

void WriteTabLines(std::string& text, const TabLines& lines, size_t from, size_t to,
                   const std::vector<size_t>& widths, bool last_open, size_t count) {
  for (size_t i = from; i < to; ++i) {
    const auto& cells = lines[i];
    for (size_t j = 0; j < cells.size(); ++j) {
      text += cells[j];
      if (j < widths.size()) text.append(widths[j] - base::RuneCount(cells[j]), ' ');
    }
    if (i + 1 < count || !last_open) text += '\n';
  }
}

// Lays out lines [from, to) from column widths.size() on, as a block of the columns before.
void FormatTabs(std::string& text, const TabLines& lines, size_t from, size_t to,
                std::vector<size_t>& widths, bool last_open) {
  const size_t column = widths.size();
  for (size_t line = from; line < to; ++line) {
    if (column + 1 >= lines[line].size()) continue;  // no tab-ended cell in this column
    WriteTabLines(text, lines, from, line, widths, last_open, lines.size());
    from = line;
    size_t width = 0;
    for (; line < to && column + 1 < lines[line].size(); ++line) {
      width = std::max(width, base::RuneCount(lines[line][column]) + 2);
    }
    widths.push_back(width);
    FormatTabs(text, lines, from, line, widths, last_open);
    widths.pop_back();
    from = line;
    --line;  // the loop's step moves on to the line that ended the block
  }
  WriteTabLines(text, lines, from, to, widths, last_open, lines.size());
}

}  // namespace

void writeTabbed(std::ostream& out, std::string_view text) {
  TabLines lines;
  bool last_open = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    last_open = end == std::string_view::npos;
    text.remove_prefix(last_open ? text.size() : end + 1);
    auto& cells = lines.emplace_back();
    for (;;) {
      size_t tab = line.find('\t');
      cells.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
  }
  std::string laid;
  std::vector<size_t> widths;
  FormatTabs(laid, lines, 0, lines.size(), widths, last_open);
  out.write(laid.data(), static_cast<std::streamsize>(laid.size()));
}

std::string clipWidth(std::string_view s, int64_t n) {
  if (s.empty() || textWidth(s) <= n) return std::string(s);
  std::string out;
  int64_t w = 0;
  std::string_view rest = s;
  while (!rest.empty()) {
    base::Rune r = base::DecodeRune(rest);
    int cw = runeWidth(r.value);
    if (w + cw > n - 1) break;
    w += cw;
    out.append(rest.substr(0, r.size));
    rest.remove_prefix(r.size);
  }
  out += "…";
  return out;
}

std::string clipLine(std::string_view s, int64_t n) {
  std::string folded;
  bool blank = false;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    if (base::IsUnicodeSpace(r.value)) {
      blank = !folded.empty();
    } else {
      if (blank) folded += ' ';
      blank = false;
      folded.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  n = std::max<int64_t>(n, 1);
  if (static_cast<int64_t>(base::RuneCount(folded)) <= n) return folded;
  std::string_view rest = folded;
  size_t keep = 0;
  for (int64_t i = 0; i < n - 1; ++i) {
    size_t size = base::DecodeRune(rest.substr(keep)).size;
    keep += size;
  }
  std::string out(folded, 0, keep);
  out += "…";
  return out;
}

std::string_view sessionStatusWords(int64_t status) {
  static constexpr std::array<std::pair<int64_t, std::string_view>, 7> kWords{{
      {0, "unspecified"},
      {2, "starting"},
      {3, "working"},
      {4, "idle"},
      {5, "needs you"},
      {6, "error"},
      {7, "ready / 待查看"},
  }};
  for (const auto& [number, words] : kWords) {
    if (number == status) return words;
  }
  return "<unset>";
}

}  // namespace quav::cli
