/*
 * Splits template text into tokens, each with its byte offset. Run switches between two states:
 * Text scans up to the next action or comment, and InsideAction takes one token at a time until
 * the closing delimiter. Each step begins at pos_ and moves it on. The list ends in either kEOF or
 * a single kError token whose text is the message, so a failure is reported through the tokens and
 * not by throwing.
 */
#include "server/pkg/prompt/lex.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "base/quote.h"
#include "base/utf8.h"

namespace quav::prompt::internal {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr size_t kTrimMarkerLen = 2;  // the '-' and the space beside it

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsAlphaNumeric(char32_t r) {
  if (r == U'_') return true;
  // The range is checked first so that only real code points reach the ICU lookup. Letters and
  // decimal digits of any script count; other number characters, such as a superscript two, do
  // not.
  if (r > 0x10FFFF) return false;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_ND_MASK)) != 0;
}

// "U+0041 'A'", the way messages show a character.
std::string ShowRune(char32_t r) {
  std::string out = fmt::format("U+{:04X}", static_cast<uint32_t>(r));
  if (base::IsPrint(r)) {
    out += " '";
    base::AppendRune(out, r);
    out += "'";
  }
  return out;
}

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  std::vector<Token> Run() {
    while (!done_) {
      if (inside_action_) {
        InsideAction();
      } else {
        Text();
      }
    }
    return std::move(tokens_);
  }

 private:
  bool At(size_t p, std::string_view s) const {
    // The clamp matters because callers look past the end, and substr throws for a start beyond
    // the size.
    return in_.substr(std::min(p, in_.size())).starts_with(s);
  }
  // Gives NUL past the end, which a NUL in the text also gives; a caller that must tell them apart
  // asks AtEnd.
  char CharAt(size_t p) const { return p < in_.size() ? in_[p] : '\0'; }
  bool AtEnd(size_t p) const { return p >= in_.size(); }

  void Emit(Tok type, size_t start, size_t end) {
    tokens_.push_back({type, start, std::string(in_.substr(start, end - start))});
  }
  // The token carries the message in place of source text, and start_ as its position. Setting
  // done_ makes it the last token.
  void Fail(std::string message) {
    tokens_.push_back({Tok::kError, start_, std::move(message)});
    done_ = true;
  }

  bool HasLeftTrimMarker(size_t p) const {
    // The space is required, so "{{-3}}" opens with a negative number and not with a trim marker.
    return p + 1 < in_.size() && in_[p] == '-' && IsSpace(in_[p + 1]);
  }
  bool HasRightTrimMarker(size_t p) const {
    return p + 1 < in_.size() && IsSpace(in_[p]) && in_[p + 1] == '-';
  }
  // Whether p is at a right delimiter, and whether a trim marker comes first.
  std::pair<bool, bool> AtRightDelim(size_t p) const {
    // The trimmed form is tried first because it begins with a space, which would otherwise be
    // scanned as an ordinary one.
    if (HasRightTrimMarker(p) && At(p + kTrimMarkerLen, kRightDelim)) return {true, true};
    if (At(p, kRightDelim)) return {true, false};
    return {false, false};
  }
  size_t LeftTrimLength(size_t p) const {
    size_t n = 0;
    while (p + n < in_.size() && IsSpace(in_[p + n])) ++n;
    return n;
  }

  void Text() {
    size_t x = in_.find(kLeftDelim, pos_);
    if (x == std::string_view::npos) {
      if (pos_ < in_.size()) Emit(Tok::kText, pos_, in_.size());
      tokens_.push_back({Tok::kEOF, in_.size(), ""});
      done_ = true;
      return;
    }
    size_t delim_end = x + kLeftDelim.size();
    bool trim = HasLeftTrimMarker(delim_end);
    size_t text_end = x;
    // Trimming walks back from the delimiter but not past pos_. In "a  {{- x}}" the delimiter is
    // at 3 and the text ends at 1, leaving "a"; a text of nothing but spaces gives no token at
    // all.
    if (trim) {
      while (text_end > pos_ && IsSpace(in_[text_end - 1])) --text_end;
    }
    if (text_end > pos_) Emit(Tok::kText, pos_, text_end);
    // A failure in a comment is then reported at its opening delimiter.
    start_ = x;
    size_t after_marker = trim ? kTrimMarkerLen : 0;
    if (At(delim_end + after_marker, kLeftComment)) {
      Comment(delim_end + after_marker);
      return;
    }
    Emit(Tok::kLeftDelim, x, delim_end);
    // The trim marker is skipped here and appears in no token.
    pos_ = start_ = delim_end + after_marker;
    inside_action_ = true;
    paren_depth_ = 0;
  }

  void Comment(size_t p) {
    p += kLeftComment.size();
    size_t x = in_.find(kRightComment, p);
    if (x == std::string_view::npos) return Fail("unclosed comment");
    p = x + kRightComment.size();
    auto [delim, trim] = AtRightDelim(p);
    if (!delim) return Fail("comment ends before closing delimiter");
    if (trim) p += kTrimMarkerLen;
    p += kRightDelim.size();
    if (trim) p += LeftTrimLength(p);
    pos_ = start_ = p;
  }

  void RightDelim(bool trim) {
    size_t p = pos_;
    if (trim) p += kTrimMarkerLen;
    Emit(Tok::kRightDelim, p, p + kRightDelim.size());
    p += kRightDelim.size();
    // The space after a trimmed delimiter is skipped now, so the next Text starts beyond it.
    if (trim) p += LeftTrimLength(p);
    pos_ = start_ = p;
    inside_action_ = false;
  }

  bool AtTerminator(size_t p) const {
    if (AtEnd(p)) return true;
    char c = in_[p];
    if (IsSpace(c)) return true;
    // "=" is not among these, so "$x=1" fails as a bad character while "$x:=1" splits into three
    // tokens.
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        return At(p, kRightDelim);
    }
  }

  // The run of letters, digits and underscores from p; answers where it ends.
  size_t AlphaNumericRun(size_t p) const {
    while (!AtEnd(p)) {
      base::Rune r = base::DecodeRune(in_.substr(p));
      if (!IsAlphaNumeric(r.value) || (r.value == base::kRuneError && r.size == 1)) break;
      p += r.size;
    }
    return p;
  }

  // A word of letters and digits after a '.' or '$' at pos_ (or from pos_ for an identifier),
  // which must end at a terminator.
  bool Word(size_t from, size_t& end) {
    end = AlphaNumericRun(from);
    if (!AtTerminator(end)) {
      Fail(fmt::format("bad character {}", ShowRune(base::DecodeRune(in_.substr(end)).value)));
      return false;
    }
    return true;
  }

  void InsideAction() {
    start_ = pos_;
    // Tested before spaces, since a trimmed closing delimiter starts with one.
    auto [delim, trim] = AtRightDelim(pos_);
    if (delim) {
      if (paren_depth_ == 0) return RightDelim(trim);
      return Fail("unclosed left paren");
    }
    if (AtEnd(pos_)) return Fail("unclosed action");
    char c = in_[pos_];
    if (IsSpace(c)) return Space();
    switch (c) {
      case '=':
        Emit(Tok::kAssign, pos_, pos_ + 1);
        ++pos_;
        return;
      case ':':
        if (CharAt(pos_ + 1) != '=') return Fail("expected :=");
        Emit(Tok::kDeclare, pos_, pos_ + 2);
        pos_ += 2;
        return;
      case '|':
        Emit(Tok::kPipe, pos_, pos_ + 1);
        ++pos_;
        return;
      case '"':
        return Quote();
      case '`':
        return RawQuote();
      case '$': {
        size_t end = pos_ + 1;
        // A "$" on its own is a complete variable token. Word takes its start by value, so passing
        // end as both start and result works.
        if (!AtTerminator(end) && !Word(end, end)) return;
        Emit(Tok::kVariable, pos_, end);
        pos_ = end;
        return;
      }
      case '\'':
        return Fail("character constants are not supported");
      case '(':
        ++paren_depth_;
        Emit(Tok::kLeftParen, pos_, pos_ + 1);
        ++pos_;
        return;
      case ')':
        // The count catches a surplus right parenthesis here and a missing one at the closing
        // delimiter.
        if (--paren_depth_ < 0) return Fail("unexpected right paren");
        Emit(Tok::kRightParen, pos_, pos_ + 1);
        ++pos_;
        return;
      case '.': {
        char next = CharAt(pos_ + 1);
        // A digit after the dot makes a number, as in ".5". Otherwise it is a lone dot or one
        // field; ".A.B" gives two field tokens, because a dot also ends a word.
        if (next < '0' || next > '9') {
          size_t end = pos_ + 1;
          if (AtTerminator(end)) {
            Emit(Tok::kDot, pos_, end);
          } else {
            if (!Word(end, end)) return;
            Emit(Tok::kField, pos_, end);
          }
          pos_ = end;
          return;
        }
        return Number();
      }
      default:
        break;
    }
    if (c == '+' || c == '-' || (c >= '0' && c <= '9')) return Number();
    base::Rune r = base::DecodeRune(in_.substr(pos_));
    if (IsAlphaNumeric(r.value) && !(r.value == base::kRuneError && r.size == 1)) {
      return Identifier();
    }
    // Other printable ASCII, such as a comma, becomes a one-character token of its own.
    if (r.value < 0x80 && base::IsPrint(r.value)) {
      Emit(Tok::kChar, pos_, pos_ + 1);
      ++pos_;
      return;
    }
    Fail(fmt::format("unrecognized character in action: {}", ShowRune(r.value)));
  }

  void Space() {
    size_t p = pos_;
    int spaces = 0;
    while (!AtEnd(p) && IsSpace(in_[p])) {
      ++p;
      ++spaces;
    }
    // A space followed by "-}}" belongs to the closing delimiter.
    if (HasRightTrimMarker(p - 1) && At(p - 1 + kTrimMarkerLen, kRightDelim)) {
      // With three spaces before "-}}", two become the space token and the third is left for the
      // next step, which sees the trimmed delimiter there.
      --p;
      if (spaces == 1) return RightDelim(true);
    }
    Emit(Tok::kSpace, pos_, p);
    pos_ = p;
  }

  void Quote() {
    size_t p = pos_ + 1;
    for (;;) {
      char c = CharAt(p);
      // AtEnd is asked as well because CharAt alone cannot tell the end from a NUL inside the
      // string.
      if (AtEnd(p) || c == '\n') return Fail("unterminated quoted string");
      if (c == '\\') {
        // Stepping over the escaped character keeps an escaped quote from ending the string.
        // Escapes are not decoded here: the token keeps them and its quotes as written.
        ++p;
        if (AtEnd(p) || in_[p] == '\n') return Fail("unterminated quoted string");
      } else if (c == '"') {
        break;
      }
      ++p;
    }
    Emit(Tok::kString, pos_, p + 1);
    pos_ = p + 1;
  }

  void RawQuote() {
    // No escapes and no line limit: the next backquote ends the string, even several lines on.
    size_t x = in_.find('`', pos_ + 1);
    if (x == std::string_view::npos) return Fail("unterminated raw quoted string");
    Emit(Tok::kRawString, pos_, x + 1);
    pos_ = x + 1;
  }

  size_t AcceptRun(size_t p, std::string_view set) const {
    while (!AtEnd(p) && set.find(in_[p]) != std::string_view::npos) ++p;
    return p;
  }
  size_t Accept(size_t p, std::string_view set) const {
    return !AtEnd(p) && set.find(in_[p]) != std::string_view::npos ? p + 1 : p;
  }

  // Finds how far a number reaches without working out its value. A prefix such as "0x" chooses
  // the digits allowed after it, and "_" is accepted among them.
  void Number() {
    size_t p = Accept(pos_, "+-");
    std::string_view digits = "0123456789_";
    bool decimal = true;
    if (size_t q = Accept(p, "0"); q != p) {
      p = q;
      if (q = Accept(p, "xX"); q != p) {
        digits = "0123456789abcdefABCDEF_";
        decimal = false;
      } else if (q = Accept(p, "oO"); q != p) {
        digits = "01234567_";
        decimal = false;
      } else if (q = Accept(p, "bB"); q != p) {
        digits = "01_";
        decimal = false;
      }
      p = q;
    }
    p = AcceptRun(p, digits);
    if (size_t q = Accept(p, "."); q != p) p = AcceptRun(q, digits);
    // Only decimal numbers look for an exponent here; in a hexadecimal one "e" has already been
    // taken as a digit.
    if (decimal) {
      if (size_t q = Accept(p, "eE"); q != p) p = AcceptRun(Accept(q, "+-"), "0123456789_");
    }
    // Nothing alphanumeric may follow, and no sign (a complex number, which is not supported).
    bool bad = false;
    if (!AtEnd(p)) {
      base::Rune r = base::DecodeRune(in_.substr(p));
      if (IsAlphaNumeric(r.value) || in_[p] == '+' || in_[p] == '-') {
        bad = true;
        // The offending character is included, so "3x" is quoted whole and "1+2" is shown as "1+".
        p += r.size;
      }
    }
    if (bad) {
      return Fail(fmt::format("bad number syntax: {}", base::Quote(in_.substr(pos_, p - pos_))));
    }
    Emit(Tok::kNumber, pos_, p);
    pos_ = p;
  }

  void Identifier() {
    size_t end;
    if (!Word(pos_, end)) return;
    std::string_view word = in_.substr(pos_, end - pos_);
    Tok type = Tok::kIdentifier;
    // The whole word must match, so "ending" stays an identifier; ".end" does not come here, as
    // the dot made it a field.
    if (word == "define") {
      type = Tok::kDefine;
    } else if (word == "else") {
      type = Tok::kElse;
    } else if (word == "end") {
      type = Tok::kEnd;
    } else if (word == "if") {
      type = Tok::kIf;
    } else if (word == "range") {
      type = Tok::kRange;
    } else if (word == "template") {
      type = Tok::kTemplate;
    } else if (word == "with") {
      type = Tok::kWith;
    } else if (word == "true" || word == "false") {
      type = Tok::kBool;
    }
    Emit(type, pos_, end);
    pos_ = end;
  }

  std::string_view in_;
  size_t pos_ = 0;    // where scanning goes on
  size_t start_ = 0;  // where the token being scanned starts
  bool inside_action_ = false;
  int paren_depth_ = 0;
  bool done_ = false;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> Lex(std::string_view text) { return Lexer(text).Run(); }

// Shows a token in a message. Keywords and the dot go in angle brackets, and an error token is
// already a message, so it is given unquoted.
std::string Describe(const Token& t) {
  switch (t.type) {
    case Tok::kEOF:
      return "EOF";
    case Tok::kError:
      return t.text;
    case Tok::kDot:
    case Tok::kDefine:
    case Tok::kElse:
    case Tok::kEnd:
    case Tok::kIf:
    case Tok::kRange:
    case Tok::kTemplate:
    case Tok::kWith:
      return "<" + t.text + ">";
    default:
      break;
  }
  // The text is cut to ten characters before quoting, so neither the added quotes nor escapes
  // count towards the limit.
  if (base::RuneCount(t.text) > 10) {
    std::string_view s = t.text;
    size_t cut = 0;
    for (int i = 0; i < 10; ++i) cut += base::DecodeRune(s.substr(cut)).size;
    return base::Quote(s.substr(0, cut)) + "...";
  }
  return base::Quote(t.text);
}

int LineOf(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + pos, '\n'));
}

}  // namespace quav::prompt::internal
