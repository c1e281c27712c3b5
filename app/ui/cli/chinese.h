// The Chinese of the command line's own texts, one table per kind of text: each row an English
// text as the code writes it (a format, its places written {}) and its Chinese, whose places take
// the same values ({} in order, or {0}, {1} in an order of their own). language.h finds them.
#pragma once

#include <span>
#include <string_view>

namespace quav::cli {

struct chineseText {
  std::string_view en;
  std::string_view zh;
};

struct chineseTable {
  std::string_view kind;
  std::span<const chineseText> rows;
  // Whether its texts are failures, which SayFailure words from their finished text.
  bool failures;
};

// The tables of the command line's texts: failures and usage errors, help, the conversation,
// the note on host.language of config set and reset, the host's stop and restart, serve and
// install.
std::span<const chineseTable> chineseTables();

// The refusals of the settings library that reach config set and config reset as the host's
// detail, apart: their forms are too loose to match a text of any other kind.
std::span<const chineseText> settingRefusals();

}  // namespace quav::cli
