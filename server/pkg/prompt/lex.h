// The tokens of template text. Not for other packages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quav::prompt::internal {

enum class Tok {
  kError,  // text: the message; the last token of a failed scan
  kEOF,
  kText,
  kLeftDelim,
  kRightDelim,
  kSpace,
  kField,       // ".Name"
  kVariable,    // "$" or "$name"
  kIdentifier,  // a function name
  kDot,
  kString,     // "..." as written
  kRawString,  // `...` as written
  kNumber,
  kBool,
  kChar,  // any other printable ASCII character, such as ','
  kLeftParen,
  kRightParen,
  kPipe,
  kDeclare,  // :=
  kAssign,   // =
  // Keywords.
  kDefine,
  kElse,
  kEnd,
  kIf,
  kRange,
  kTemplate,
  kWith,
};

struct Token {
  Tok type;
  size_t pos;        // byte offset of the token in the text
  std::string text;  // the token as written (trimmed text for kText), or the error message
};

// Scans the whole text. Text between actions loses the white space that trim markers remove;
// comments leave no token. The list ends with kEOF, or with kError at the first fault.
std::vector<Token> Lex(std::string_view text);

// A token as failure messages show it: EOF, <keyword>, or the quoted text (cut at 10 characters).
std::string Describe(const Token& t);

// The 1-based line of a byte offset.
int LineOf(std::string_view text, size_t pos);

}  // namespace quav::prompt::internal
