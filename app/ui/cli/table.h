// The text functions every rendering of the command line shares: display widths, aligned column
// tables, texts cut to a width or a length, and a session's status in words.
//
//   cli::writeTable(std::cout, {{"ID", "TITLE"}, {"s1", cli::clipWidth(title, 60)}});
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace quav::cli {

// The columns a character takes on a terminal: 0 for control characters, the combining marks
// U+0300 to U+036F, U+200B, U+200D and the variation selectors U+FE00 to U+FE0F; 2 for the
// characters whose East Asian Width is wide or fullwidth; 1 for every other one.
int runeWidth(char32_t c);

// The display width of a text: the sum of its characters' widths, an invalid byte counting as
// one replacement character.
int64_t textWidth(std::string_view s);

// Writes the rows with aligned columns, in one write: every cell but the last of its row is
// padded with blanks to its column's widest cell (display width) plus two; each row ends with a
// line end; rows may differ in length. When a cell ends in "…" (clipWidth cut it), one line
// under the table says how to see it whole. A failing write is not reported.
void writeTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows);

// Writes text made of lines of tab-ended cells aligned, in one write: consecutive lines that
// have a cell in a column form a block, and within a block every such cell is padded with blanks
// to the block's widest cell plus two, widths counted in characters (code points); the last
// cell of a line is not padded. A final line without a line end is written as it is.
void writeTabbed(std::ostream& out, std::string_view text);

// The width in columns of the terminal the command that runs writes to: the width its
// commandWidth gives, else 80 (outside a command, or a terminal that gives none).
int64_t terminalWidth();

// The terminal's width for the command, for as long as it lives; the one before is set again
// when it goes. A width of 0 or less is one the terminal did not give.
class commandWidth {
 public:
  explicit commandWidth(int64_t columns);
  ~commandWidth();
  commandWidth(const commandWidth&) = delete;
  commandWidth& operator=(const commandWidth&) = delete;

 private:
  int64_t before_;
};

// The text as lines at most width columns wide (display width; at least 2): each of its lines
// kept, broken at the last blank that fits or, in a word wider than the line, inside it. The
// blanks a line begins with begin its later pieces too, unless they take half the width; a tab
// stands for the blanks to the next column that is a multiple of 8; blanks at a break are
// dropped. An empty text is no lines.
std::vector<std::string> wrapLines(std::string_view text, int64_t width);

// The text when its display width is at most n, else its longest prefix of whole characters at
// most n - 1 wide followed by "…". For n of 0 or less a non-empty text becomes "…".
std::string clipWidth(std::string_view s, int64_t n);

// The text with every run of white space folded to one blank and none at the ends; when that
// has more than n characters (n at least 1), its first n - 1 characters and "…".
std::string clipLine(std::string_view s, int64_t n);

// A session status number in words: "idle", "needs you", "ready" (7; "待查看" to a person who
// reads Chinese), "<unset>" for a number that is no status.
std::string_view sessionStatusWords(int64_t status);

}  // namespace quav::cli
