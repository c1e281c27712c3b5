// Constant tables of texts without pointers: every text of a table in one array of characters,
// each row holding where its texts start in it and how long they are.
//
// A table of string_views holds a pointer for each text, and a position-independent program has
// the loader write every such pointer at each start, which touches every page of the table. The
// offsets of a pool stay in read-only data, untouched until read. The rows are written as
// usual in a consteval function, which never reaches the program:
//
//   consteval auto rows() { return std::to_array<NamePair>({{"a", "b"}, ...}); }
//   constexpr size_t kChars = ...;                // the sum of the texts' sizes
//   constexpr auto kTable = [] {                  // pool and offsets, made while compiling
//     pooledTable<kChars, std::array<pooled, 2>, rows().size()> t;
//     ...t.rows[i] = {t.pool.add(row.first), t.pool.add(row.second)};
//     return t;
//   }();
//   std::string_view first = kTable.pool[kTable.rows[0][0]];
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quav::cli {

// One text of a pool.
struct pooled {
  uint32_t at = 0;
  uint32_t size = 0;
};

// The characters of a table's texts, one after another.
template <size_t N>
struct textPool {
  std::array<char, N == 0 ? 1 : N> chars{};
  size_t used = 0;

  // Appends the text; the pool must have room for it (a constant evaluation that overflows
  // fails to compile).
  constexpr pooled add(std::string_view text) {
    pooled p{static_cast<uint32_t>(used), static_cast<uint32_t>(text.size())};
    for (char c : text) chars[used++] = c;
    return p;
  }

  constexpr std::string_view operator[](pooled p) const {
    return std::string_view(chars.data() + p.at, p.size);
  }
};

// A pool and the rows that point into it.
template <size_t Chars, class Row, size_t Rows>
struct pooledTable {
  textPool<Chars> pool;
  std::array<Row, Rows> rows{};
};

}  // namespace quav::cli
