// libFuzzer target of the strict JSON reader: any text either reads to its end or fails with a
// SyntaxError; the tokens of a text that reads, written back through the writer, read as the
// same tokens, and that text writes as itself again. Skipping the value lands where reading it
// does, and Peek gives what Next then takes. The wide scan of a string's plain bytes stops where
// the portable one does, the reader's and the html-safe writer's, and an integer reads as the
// same value both ways. Any bytes, written as a string, are written as writing them byte by byte
// writes them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_testing.h"
#include "base/json.h"
#include "base/json_scan.h"
#include "base/json_testing.h"

namespace {

using quav::base::FuzzCheck;
using quav::base::json::Reader;
using quav::base::json::SyntaxError;
using quav::base::json::Token;
using quav::base::json::Writer;

// Request bodies are decoded up to 1 MiB.
constexpr size_t kMaxInput = 1 << 20;

struct Item {
  Token token;
  std::string text;  // a string's decoded text, a number's source text
  bool key = false;
  bool operator==(const Item&) const = default;
};

// Every token of the text, or nothing when it does not read.
bool Tokens(std::string_view text, std::vector<Item>& items) {
  Reader r(text);
  try {
    for (Token t = r.Next(); t != Token::kEnd; t = r.Next()) {
      Item item{t, {}, false};
      if (t == Token::kString) {
        item.text = r.Str();
        item.key = r.IsKey();
      } else if (t == Token::kNumber) {
        item.text = std::string(r.NumberText());
      }
      items.push_back(std::move(item));
    }
  } catch (const SyntaxError&) {
    return false;
  }
  return true;
}

std::string Write(const std::vector<Item>& items) {
  std::string out;
  Writer w(out);
  for (const Item& item : items) {
    switch (item.token) {
      case Token::kBeginObject:
        w.BeginObject();
        break;
      case Token::kEndObject:
        w.EndObject();
        break;
      case Token::kBeginArray:
        w.BeginArray();
        break;
      case Token::kEndArray:
        w.EndArray();
        break;
      case Token::kString:
        if (item.key) {
          w.Key(item.text);
        } else {
          w.String(item.text);
        }
        break;
      case Token::kNumber:
        w.NumberText(item.text);
        break;
      case Token::kTrue:
        w.Bool(true);
        break;
      case Token::kFalse:
        w.Bool(false);
        break;
      case Token::kNull:
        w.Null();
        break;
      case Token::kEnd:
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at < size;) {
    const size_t run = quav::base::json::internal::PlainRun(text.data() + at, size - at);
    FuzzCheck(run == quav::base::json::internal::PlainRunPortable(text.data() + at, size - at),
              "the wide scan stops elsewhere than the portable one");
    at += run + 1;
  }
  for (size_t at = 0; at < size;) {
    const size_t run = quav::base::json::internal::PlainRun<true>(text.data() + at, size - at);
    FuzzCheck(
        run == quav::base::json::internal::PlainRunPortable<true>(text.data() + at, size - at),
        "the writer's wide scan stops elsewhere than the portable one");
    at += run + 1;
  }
  for (bool html_safe : {true, false}) {
    for (bool line_safe : {true, false}) {
      std::string wide, bytewise;
      quav::base::json::AppendString(wide, text, html_safe, line_safe);
      quav::base::json::testing::AppendStringBytewise(bytewise, text, html_safe, line_safe);
      FuzzCheck(wide == bytewise, "the string writer writes otherwise than byte by byte");
    }
  }
  std::vector<Item> items;
  if (!Tokens(text, items)) return 0;

  Reader peek(text);
  for (const Item& item : items) {
    FuzzCheck(peek.Peek() == item.token, "Peek differs from the token Next gives");
    FuzzCheck(peek.Next() == item.token, "Next after Peek gives another token");
  }
  FuzzCheck(peek.Peek() == Token::kEnd && peek.Next() == Token::kEnd, "Peek misses the end");

  Reader skip(text);
  skip.SkipValue();
  FuzzCheck(skip.Next() == Token::kEnd, "a text that reads does not end after SkipValue");

  for (const Item& item : items) {
    if (item.token != Token::kNumber) continue;
    bool is_int = quav::base::json::ParseInt64(item.text).has_value();
    bool in_range = quav::base::json::ParseDouble(item.text).has_value();
    FuzzCheck(!is_int || in_range, "an int64 number is out of the double range");
    if (auto v = quav::base::json::ParseInt64(item.text);
        v && *v > -(int64_t{1} << 53) && *v < (int64_t{1} << 53)) {
      FuzzCheck(*quav::base::json::ParseDouble(item.text) == static_cast<double>(*v),
                "an integer reads as another value as a double");
    }
  }

  std::string once = Write(items);
  std::vector<Item> back;
  FuzzCheck(Tokens(once, back), "the written text does not read");
  FuzzCheck(back == items, "the written text reads as other tokens");
  FuzzCheck(Write(back) == once, "the written text does not write as itself");
  return 0;
}
