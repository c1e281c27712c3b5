// The program's own strict JSON reader and writer. Numbers are kept as their source text so that
// integers stay exact; failures carry messages of their own; nesting depth is bounded. The
// writer escapes as the wire expects (<, >, &, U+2028, U+2029 as \u escapes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quav::base::json {

enum class Token : uint8_t {
  kEnd,          // end of input after a complete top-level value
  kBeginObject,  // {
  kEndObject,    // }
  kBeginArray,   // [
  kEndArray,     // ]
  kString,       // a string value or an object key (IsKey tells)
  kNumber,       // a number; its source text is NumberText()
  kTrue,
  kFalse,
  kNull,
};

// A malformed text. Its text is the reason ("invalid character 'x' looking for beginning of
// value", "unexpected end of JSON input", "exceeded max depth"); Offset is the byte offset at
// which the fault was found.
class SyntaxError : public Error {
 public:
  SyntaxError(std::string text, size_t offset);
  size_t offset() const noexcept { return offset_; }

 private:
  size_t offset_;
};

inline constexpr int kDefaultMaxDepth = 1000;

// A pull reader over one text. Next() gives the tokens of one top-level value; after it, Next()
// gives kEnd when only white space remains and throws SyntaxError otherwise ("invalid character
// 'x' after top-level value"). Strings are decoded: escapes resolved, a lone surrogate escape or
// an invalid UTF-8 byte becomes U+FFFD; control characters below 0x20 are refused. After a
// SyntaxError the reader is spent.
class Reader {
 public:
  explicit Reader(std::string_view text, int max_depth = kDefaultMaxDepth);

  // Starts reading `text` afresh, with the same depth bound, as a new reader of it would; the
  // buffers kept from the texts before are reused, so that a reader of many short texts
  // allocates only at first.
  void Reset(std::string_view text);

  Token Next();
  // Looks at the next token without taking it (its text fields are not filled).
  Token Peek();

  // The decoded text of the last kString token.
  const std::string& Str() const { return str_; }
  // Whether the last kString token was an object member's name.
  bool IsKey() const { return is_key_; }
  // The source text of the last kNumber token.
  std::string_view NumberText() const { return number_; }

  // Skips one whole value whose first token is the next one; takes nothing when the next token
  // closes a container or is kEnd.
  void SkipValue();

  // The current nesting depth (0 at top level).
  int Depth() const { return static_cast<int>(stack_.Size()); }
  size_t Offset() const { return pos_; }
  // Whether the top-level value is complete (further Next() calls give kEnd or fail).
  bool Done() const { return done_; }

 private:
  // What the innermost open container expects next.
  enum class Ctx : uint8_t {
    kObjectFirst,  // after '{': a key or '}'
    kObjectColon,  // after a key: ':' and the member's value
    kObjectNext,   // after a member's value: ',' and a key, or '}'
    kArrayFirst,   // after '[': an element or ']'
    kArrayNext,    // after an element: ',' and an element, or ']'
  };
  // The open containers, innermost last. Texts seldom nest deeply: the first levels are kept in
  // the reader itself, so that making or copying a reader allocates nothing for them.
  class Stack {
   public:
    bool Empty() const { return size_ == 0; }
    size_t Size() const { return size_; }
    Ctx& Back() { return size_ <= kInline ? inline_[size_ - 1] : deep_.back(); }
    void Push(Ctx c) {
      if (size_ < kInline) {
        inline_[size_] = c;
      } else {
        deep_.push_back(c);
      }
      ++size_;
    }
    void Pop() {
      --size_;
      if (size_ >= kInline) deep_.pop_back();
    }
    void Clear() {
      size_ = 0;
      deep_.clear();
    }

   private:
    static constexpr size_t kInline = 32;
    size_t size_ = 0;
    Ctx inline_[kInline]{};
    std::vector<Ctx> deep_;  // the levels past kInline
  };
  // Finds the next token; when consume, takes it (and decodes a string only when keep_text).
  Token Scan(bool consume, bool keep_text);
  [[noreturn]] void Fail(std::string text, size_t at) const;
  [[noreturn]] void FailChar(size_t at, std::string_view context) const;
  size_t SkipSpace(size_t p) const;
  void ReadString(bool keep_text);
  void ReadNumber();
  void ReadLiteral(std::string_view word);

  std::string_view text_;
  size_t pos_ = 0;
  int max_depth_;
  Stack stack_;
  bool done_ = false;
  std::string str_;
  bool is_key_ = false;
  std::string_view number_;
};

// Exact readings of a number's source text.
// An integer text (optional "-", digits, no fraction or exponent) within int64: the value.
std::optional<int64_t> ParseInt64(std::string_view text);
// Any JSON number within the double range (overflow to infinity answers nothing; underflow
// gives 0).
std::optional<double> ParseDouble(std::string_view text);

// Appends a JSON string: \" \\ \b \f \n \r \t, other bytes below 0x20 as \u00xx (lowercase),
// "<", ">", "&" as \u003c \u003e \u0026 when html_safe, U+2028 and U+2029 as \u2028 \u2029
// when line_safe, each invalid UTF-8 byte as \ufffd; everything else as it is.
void AppendString(std::string& out, std::string_view s, bool html_safe = true,
                  bool line_safe = true);

// A compact writer. Commas and colons are placed by the writer; Key must precede each member's
// value inside an object.
class Writer {
 public:
  explicit Writer(std::string& out, bool html_safe = true, bool line_safe = true)
      : out_(out), html_safe_(html_safe), line_safe_(line_safe) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest round-trip form (FormatFloatJSON). Throws base::Error for NaN and infinities:
  // "json: unsupported value: NaN" / "+Inf" / "-Inf".
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A number's source text, written as it is (callers have checked it).
  void NumberText(std::string_view lexeme);
  // A complete JSON value, written as it is.
  void Raw(std::string_view json);

 private:
  void BeforeValue();
  std::string& out_;
  bool html_safe_;
  bool line_safe_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace quav::base::json
