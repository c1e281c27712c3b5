#include "app/ui/cli/table.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/cli/language.h"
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

constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;

// Eight bytes as a word, the first in the lowest byte whatever the machine's order.
uint64_t Load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

uint32_t Load4(const char* p) {
  uint32_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
  return x;
}

// The n (less than eight) bytes at p as a word, the bytes above them zero. Overlapping reads
// rather than a copy of a variable length: a byte read twice lands in its place both times.
uint64_t LoadShort(const char* p, size_t n) {
  if (n >= 4) return Load4(p) | uint64_t{Load4(p + n - 4)} << (8 * (n - 4));
  if (n == 0) return 0;
  auto at = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
  return at(0) | at(n / 2) | at(n - 1);
}

struct Measured {
  int width;
  size_t size;
};

// The character at the start of the n bytes at p, whose first byte is 0x80 or more: two- and
// three-byte forms decoded in place, as DecodeRune would, everything else by DecodeRune.
Measured MeasureRune(const char* p, size_t n) {
  auto b0 = static_cast<unsigned char>(p[0]);
  auto follows = [p, n](size_t i) {
    return i < n && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF && follows(1)) {
    char32_t c = char32_t{b0 & 0x1Fu} << 6 | (static_cast<unsigned char>(p[1]) & 0x3Fu);
    return {runeWidth(c), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && follows(1) && follows(2)) {
    char32_t c = char32_t{b0 & 0x0Fu} << 12 | (static_cast<unsigned char>(p[1]) & 0x3Fu) << 6 |
                 (static_cast<unsigned char>(p[2]) & 0x3Fu);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {runeWidth(c), 3};
  }
  base::Rune r = base::DecodeRune(std::string_view(p, n));
  return {runeWidth(r.value), r.size};
}

// The bits of the printable bytes of a word of ASCII, every byte below 0x80, one a byte at the
// bottom: a byte plus 0x60 reaches the high bit from 0x20 up, a byte plus one from 0x7F up, and
// no sum carries into the next byte.
uint64_t PrintableBits(uint64_t x) { return ((x + kOnes * 0x60) & ~(x + kOnes) & kHigh) >> 7; }

// The sum of the bytes of a word of them, at most 255 together: by a multiplication, which needs
// no popcount.
uint64_t SumBytes(uint64_t x) { return (x * kOnes) >> 56; }

// textWidth of a text that is not all ASCII or is longer than two words. ASCII is read eight
// bytes a word, a printable byte a column and a control byte none; a word with a byte of 0x80 or
// more counts the bytes before it and decodes the character there. The last bytes short of a
// word are read as the text's last word shifted, or, in a text shorter than a word, as a short
// word, both with zero (no column) above them.
int64_t WidthByWords(const char* p, const size_t n) {
  int64_t w = 0;
  size_t i = 0;
  while (i < n) {
    size_t left = n - i;
    uint64_t x;
    size_t take = 8;
    if (left >= 8) {
      x = Load8(p + i);
    } else {
      x = n >= 8 ? Load8(p + n - 8) >> (8 * (8 - left)) : LoadShort(p + i, left);
      take = left;
    }
    uint64_t high = x & kHigh;
    if (high == 0) {
      w += static_cast<int64_t>(SumBytes(PrintableBits(x)));
      i += take;
      continue;
    }
    size_t ascii = static_cast<size_t>(std::countr_zero(high)) / 8;
    w += static_cast<int64_t>(SumBytes(PrintableBits(x & ((uint64_t{1} << (8 * ascii)) - 1))));
    i += ascii;
    Measured r = MeasureRune(p + i, n - i);
    w += r.width;
    i += r.size;
  }
  return w;
}

// textWidth, inline for the table's loop: a text of ASCII of at most two words, the common cell,
// is one or two words read and counted at once.
inline int64_t Width(const char* p, const size_t n) {
  if (n <= 8) {
    uint64_t x = n == 8 ? Load8(p) : LoadShort(p, n);
    if ((x & kHigh) == 0) return static_cast<int64_t>(SumBytes(PrintableBits(x)));
  } else if (n <= 16) {
    uint64_t a = Load8(p);
    uint64_t b = Load8(p + n - 8) >> (8 * (16 - n));  // the bytes after the first word's
    if (((a | b) & kHigh) == 0) {
      return static_cast<int64_t>(SumBytes(PrintableBits(a) + PrintableBits(b)));
    }
  }
  return WidthByWords(p, n);
}

// Copies the n bytes at from, kSize to 2 * kSize of them, as two overlapping reads and writes of
// a fixed size.
template <size_t kSize>
void CopyTwo(char* to, const char* from, size_t n) {
  char a[kSize], b[kSize];
  std::memcpy(a, from, kSize);
  std::memcpy(b, from + n - kSize, kSize);
  std::memcpy(to, a, kSize);
  std::memcpy(to + n - kSize, b, kSize);
}

// Copies the n bytes at from to to: a cell of up to 32 bytes without a call.
inline void CopyCell(char* to, const char* from, size_t n) {
  if (n >= 8) {
    if (n <= 16) return CopyTwo<8>(to, from, n);
    if (n <= 32) return CopyTwo<16>(to, from, n);
    std::memcpy(to, from, n);
  } else if (n >= 4) {
    CopyTwo<4>(to, from, n);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// The mark clipWidth and clipLine end a cut text with.
constexpr std::string_view kCut = "…";

// The terminal's width while a commandWidth lives; 0 when none does or it gave none.
std::atomic<int64_t> terminal_width{0};

constexpr int64_t kDefaultWidth = 80;

}  // namespace

int64_t terminalWidth() {
  const int64_t w = terminal_width.load();
  return w > 0 ? w : kDefaultWidth;
}

commandWidth::commandWidth(int64_t columns) : before_(terminal_width.exchange(columns)) {}

commandWidth::~commandWidth() { terminal_width.store(before_); }

int64_t textWidth(std::string_view s) { return Width(s.data(), s.size()); }

void writeTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  // Only the cells that are padded need their widths, and the columns' widest cells only for
  // them: a column is padded when some row goes on after it, so the last column of the longest
  // rows is never measured. The measured cells' widths go into a flat array, measured once.
  size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  const size_t padded_columns = columns == 0 ? 0 : columns - 1;
  size_t count = 0;
  for (const auto& row : rows) count += std::min(row.size(), padded_columns);
  auto cells = std::make_unique_for_overwrite<int64_t[]>(count);
  std::vector<int64_t> column_widths(padded_columns, 0);
  int64_t* const widths = column_widths.data();
  // The text's exact size follows without a second pass over the cells: a row of n cells pads
  // its first n - 1 to their columns' widths plus two, less their own widths.
  std::vector<size_t> of_length(columns + 1, 0);  // the number of rows of each length
  size_t bytes = rows.size();                     // the line ends
  bool cut = false;                               // a cell ends in the mark of a cut
  int64_t unpadded = 0;                           // the widths of the cells that are padded
  int64_t* cell = cells.get();
  for (const auto& row : rows) {
    const std::string* c = row.data();
    const size_t n = row.size();
    ++of_length[n];
    const size_t measured = std::min(n, padded_columns);
    for (size_t i = 0; i < measured; ++i) {
      int64_t w = Width(c[i].data(), c[i].size());
      *cell++ = w;
      widths[i] = std::max(widths[i], w);
      unpadded += w;
    }
    if (measured == n && n != 0) unpadded -= cell[-1];  // the last cell, measured for its column
    for (size_t i = 0; i < n; ++i) {
      bytes += c[i].size();
      cut = cut || c[i].ends_with(kCut);
    }
  }
  int64_t padded = 0;  // the cells that are padded, at their columns' widths plus two
  int64_t line = 0;    // of a row of n cells, at n
  for (size_t n = 2; n <= columns; ++n) {
    line += widths[n - 2] + 2;
    padded += line * static_cast<int64_t>(of_length[n]);
  }
  const std::string_view note =
      cut ? said("Cells ending in … are cut short: --json shows them whole\n") : "";
  const size_t size = bytes + static_cast<size_t>(padded - unpadded) + note.size();

  // The text is written into one buffer of its size, plus room for the blanks to be stored a
  // block at a time: what a block leaves past the padding the next cell or line end overwrites.
  static constexpr char kBlanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                       ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  auto text = std::make_unique_for_overwrite<char[]>(size + sizeof kBlanks);
  char* p = text.get();
  cell = cells.get();
  for (const auto& row : rows) {
    const std::string* c = row.data();
    const size_t n = row.size();
    if (n != 0) {
      for (size_t i = 0; i + 1 < n; ++i) {
        CopyCell(p, c[i].data(), c[i].size());
        p += c[i].size();
        size_t pad = static_cast<size_t>(widths[i] - *cell++ + 2);
        for (size_t k = 0; k < pad; k += sizeof kBlanks) {
          std::memcpy(p + k, kBlanks, sizeof kBlanks);
        }
        p += pad;
      }
      CopyCell(p, c[n - 1].data(), c[n - 1].size());
      p += c[n - 1].size();
      if (n <= padded_columns) ++cell;  // measured for its column, though not padded
    }
    *p++ = '\n';
  }
  std::memcpy(p, note.data(), note.size());
  out.write(text.get(), static_cast<std::streamsize>(size));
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
  out += kCut;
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
  out += kCut;
  return out;
}

namespace {

// The line with each tab replaced by the blanks to the next multiple of 8 columns.
std::string WithoutTabs(std::string_view line) {
  if (line.find('\t') == std::string_view::npos) return std::string(line);
  std::string out;
  int64_t column = 0;
  while (!line.empty()) {
    base::Rune r = base::DecodeRune(line);
    if (r.value == '\t') {
      const int64_t to = (column / 8 + 1) * 8;
      out.append(static_cast<size_t>(to - column), ' ');
      column = to;
    } else {
      out.append(line.substr(0, r.size));
      column += runeWidth(r.value);
    }
    line.remove_prefix(r.size);
  }
  return out;
}

// Appends one line of the text, cut into pieces at most width columns wide.
void WrapLine(std::vector<std::string>& out, std::string_view raw, int64_t width) {
  const std::string line = WithoutTabs(raw);
  std::string_view rest = line;
  const size_t lead = rest.find_first_not_of(' ');
  if (lead == std::string_view::npos) {
    out.emplace_back();  // a blank line stays, as an empty one
    return;
  }
  const int64_t blanks = static_cast<int64_t>(lead);
  const int64_t indent = blanks * 2 <= width ? blanks : 0;  // what later pieces begin with
  rest.remove_prefix(lead);
  std::string piece(static_cast<size_t>(blanks < width ? blanks : 0), ' ');
  int64_t at = static_cast<int64_t>(piece.size());
  bool words = false;  // the piece holds a word
  auto next = [&] {
    out.push_back(std::move(piece));
    piece.assign(static_cast<size_t>(indent), ' ');
    at = indent;
    words = false;
  };
  while (!rest.empty()) {
    const size_t gap_end = rest.find_first_not_of(' ');
    if (gap_end == std::string_view::npos) break;  // blanks at the end of the line go
    const std::string_view gap = rest.substr(0, gap_end);
    rest.remove_prefix(gap_end);
    std::string_view word = rest.substr(0, rest.find(' '));
    rest.remove_prefix(word.size());
    int64_t w = textWidth(word);
    const int64_t g = static_cast<int64_t>(gap.size());
    if (words && at + g + w > width) {
      next();
    } else {
      piece.append(gap);
      at += g;
    }
    // A word wider than what is left of a piece that holds no other is cut where it reaches
    // the edge; each piece takes one character at least.
    while (at + w > width) {
      size_t take = 0;
      int64_t taken = 0;
      while (take < word.size()) {
        base::Rune r = base::DecodeRune(word.substr(take));
        const int cw = runeWidth(r.value);
        if (take > 0 && at + taken + cw > width) break;
        take += r.size;
        taken += cw;
      }
      piece.append(word.substr(0, take));
      word.remove_prefix(take);
      w -= taken;
      at += taken;
      words = true;
      if (word.empty()) break;
      next();
    }
    piece.append(word);
    at += w;
    words = words || !word.empty();
  }
  out.push_back(std::move(piece));
}

}  // namespace

std::vector<std::string> wrapLines(std::string_view text, int64_t width) {
  width = std::max<int64_t>(width, 2);
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (;;) {
    const size_t end = text.find('\n');
    WrapLine(out, text.substr(0, end), width);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string_view sessionStatusWords(int64_t status) {
  if (status == 7) return said("ready");
  static constexpr std::array<std::pair<int64_t, std::string_view>, 6> kWords{{
      {0, "unspecified"},
      {2, "starting"},
      {3, "working"},
      {4, "idle"},
      {5, "needs you"},
      {6, "error"},
  }};
  for (const auto& [number, words] : kWords) {
    if (number == status) return words;
  }
  return "<unset>";
}

}  // namespace quav::cli
