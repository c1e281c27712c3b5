/*
 * Checks the JSON reader, the number parsers, the string scan and the writer against tables of
 * texts, down to the tokens, error messages, byte offsets and output they give. Tokens drains a
 * Reader into short words, FailureOf runs Tokens for the SyntaxError it lets through, and Decode
 * reads a single string literal; the table tests of the reader go through these three. The wide
 * scan and the string writer are held against byte-by-byte versions, with the stopping byte moved
 * through many places and lengths. Some writer output is also read back through the Reader, so the
 * two must agree. The tests share no state, and the pseudo-random texts come from fixed seeds, so
 * a failure repeats.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "base/json_scan.h"
#include "base/json_testing.h"
#include "base/quote.h"

namespace quav::base::json {
namespace {

using namespace std::string_literals;

// The token stream of a text as short words: "{" "}" "[" "]" "k:<key>" "s:<string>"
// "n:<number text>" "true" "false" "null".
std::vector<std::string> Tokens(std::string_view text, int max_depth = kDefaultMaxDepth) {
  Reader r(text, max_depth);
  std::vector<std::string> out;
  for (;;) {
    // Next throws SyntaxError on malformed text. It is not caught here: the words gathered so far
    // are lost, and FailureOf gets the error.
    switch (r.Next()) {
      case Token::kEnd:
        return out;
      case Token::kBeginObject:
        out.push_back("{");
        break;
      case Token::kEndObject:
        out.push_back("}");
        break;
      case Token::kBeginArray:
        out.push_back("[");
        break;
      case Token::kEndArray:
        out.push_back("]");
        break;
      case Token::kString:
        // Keys and string values come as the same token, and IsKey is the one thing that tells
        // them apart.
        out.push_back((r.IsKey() ? "k:" : "s:") + r.Str());
        break;
      case Token::kNumber:
        // The number is kept as it is spelled, so "1E5" and "-0" come out unchanged; it is a view
        // into the text and is copied to join the word.
        out.push_back("n:" + std::string(r.NumberText()));
        break;
      case Token::kTrue:
        out.push_back("true");
        break;
      case Token::kFalse:
        out.push_back("false");
        break;
      case Token::kNull:
        out.push_back("null");
        break;
    }
  }
}

// The message and offset of the failure that reading the whole text meets.
struct Failure {
  std::string message;
  // Counted in bytes from the start of the text: the byte that is wrong, or the text's length when
  // the input ends too soon. "[1,]" fails at 3, the place of ']', and "[1," at 3 too, its length.
  size_t offset;
};
// Reads to kEnd and not just to the end of the first value, so bytes after the top-level value are
// faults as well. Gives nullopt when the whole text is valid; an exception other than SyntaxError
// passes through and fails the test.
std::optional<Failure> FailureOf(std::string_view text, int max_depth = kDefaultMaxDepth) {
  try {
    // The tokens are dropped, as only the throw matters here.
    Tokens(text, max_depth);
  } catch (const SyntaxError& e) {
    return Failure{e.text(), e.offset()};
  }
  return std::nullopt;
}

// Reads one token and stops, so whatever follows the closing quote is not looked at.
std::string Decode(std::string_view literal) {
  Reader r(literal);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
  // in a function that returns a string.
  EXPECT_EQ(r.Next(), Token::kString) << literal;
  return r.Str();
}

// The case with an escaped NUL needs the s suffix on its expected word: as a plain C string it
// would end at the zero byte and come out as "s:".
TEST(ReaderTest, ValidDocuments) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"0", {"n:0"}},
      {"-0", {"n:-0"}},
      {" -12.5e+10 ", {"n:-12.5e+10"}},
      {"1E5", {"n:1E5"}},
      {"123.456e-7", {"n:123.456e-7"}},
      {"0.0", {"n:0.0"}},
      {"\"a b\"", {"s:a b"}},
      {"true", {"true"}},
      {"false", {"false"}},
      {"null", {"null"}},
      {"[]", {"[", "]"}},
      {"{}", {"{", "}"}},
      {"[[],{}]", {"[", "[", "]", "{", "}", "]"}},
      {"{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"}}",
       {"{", "k:a", "n:1", "k:b", "[", "true", "false", "null", "]", "k:c", "{", "k:d", "s:e", "}",
        "}"}},
      {" \t\n\r[ 1 ,\n2 ] \r\n", {"[", "n:1", "n:2", "]"}},
      {"{ \"a\" : { } , \"b\" : [ ] }", {"{", "k:a", "{", "}", "k:b", "[", "]", "}"}},
      {"[{\"\":\"\"}]", {"[", "{", "k:", "s:", "}", "]"}},
      // A key and a value with the same text are told apart by IsKey.
      {"{\"x\":\"x\"}", {"{", "k:x", "s:x", "}"}},
      {"[1,-1,0.5,1e2]", {"[", "n:1", "n:-1", "n:0.5", "n:1e2", "]"}},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", {"s:\"\\/\b\f\n\r\t"}},
      {"\"\\u0041\\u00e9\\u4E2D\"", {"s:A\xC3\xA9\xE4\xB8\xAD"}},
      {"\"\\u0000\"", {"s:\0"s}},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"", {"s:\xC3\xA9\xF0\x9F\x98\x80\x7F"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
  }
}

// A number ends at the first byte that cannot continue it, and the fault is then worded by what
// surrounds the number. In "[01]" the 0 is a complete element, so the '1' at offset 2 is "after
// array element", while in "01" it is "after top-level value".
TEST(ReaderTest, MalformedDocuments) {
  struct Case {
    std::string text;
    std::string message;
    size_t offset;
  } cases[] = {
      // Input that ends inside a value.
      {"", "unexpected end of JSON input", 0},
      {"  \n", "unexpected end of JSON input", 3},
      {"[", "unexpected end of JSON input", 1},
      {"[1", "unexpected end of JSON input", 2},
      {"[1,", "unexpected end of JSON input", 3},
      {"{", "unexpected end of JSON input", 1},
      {"{\"a\"", "unexpected end of JSON input", 4},
      {"{\"a\":", "unexpected end of JSON input", 5},
      {"{\"a\":1", "unexpected end of JSON input", 6},
      {"{\"a\":1,", "unexpected end of JSON input", 7},
      {"\"abc", "unexpected end of JSON input", 4},
      {"\"\\", "unexpected end of JSON input", 2},
      {"\"\\u12", "unexpected end of JSON input", 5},
      {"tru", "unexpected end of JSON input", 3},
      {"-", "unexpected end of JSON input", 1},
      {"1.", "unexpected end of JSON input", 2},
      {"1e", "unexpected end of JSON input", 2},
      {"1e+", "unexpected end of JSON input", 3},
      // Where a value must begin.
      {"x", "invalid character 'x' looking for beginning of value", 0},
      {"  +1", "invalid character '+' looking for beginning of value", 2},
      {".5", "invalid character '.' looking for beginning of value", 0},
      {"NaN", "invalid character 'N' looking for beginning of value", 0},
      {"'a'", "invalid character '\\'' looking for beginning of value", 0},
      {"/* c */ 1", "invalid character '/' looking for beginning of value", 0},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"{\"a\":}", "invalid character '}' looking for beginning of value", 5},
      {"[,1]", "invalid character ',' looking for beginning of value", 1},
      {"\xC3\xA9", "invalid character '\xC3\xA9' looking for beginning of value", 0},
      {"\xFF", "invalid character '\\xff' looking for beginning of value", 0},
      {"\x01", "invalid character '\\x01' looking for beginning of value", 0},
      // Objects.
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 1},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string", 1},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 7},
      {"{,}", "invalid character ',' looking for beginning of object key string", 1},
      {"{\"a\" 1}", "invalid character '1' after object key", 5},
      {"{\"a\",1}", "invalid character ',' after object key", 4},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", 7},
      {"{\"a\":1]", "invalid character ']' after object key:value pair", 6},
      // Arrays.
      {"[1 2]", "invalid character '2' after array element", 3},
      {"[true false]", "invalid character 'f' after array element", 6},
      {"[1}", "invalid character '}' after array element", 2},
      {"[01]", "invalid character '1' after array element", 2},
      // After the top-level value.
      {"1 2", "invalid character '2' after top-level value", 2},
      {"01", "invalid character '1' after top-level value", 1},
      {"0x10", "invalid character 'x' after top-level value", 1},
      {"[1]]", "invalid character ']' after top-level value", 3},
      {"{\"a\":1} x", "invalid character 'x' after top-level value", 8},
      {"truex", "invalid character 'x' after top-level value", 4},
      {"1.5.3", "invalid character '.' after top-level value", 3},
      // Literals.
      {"tx", "invalid character 'x' in literal true (expecting 'r')", 1},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')", 2},
      {"[tru]", "invalid character ']' in literal true (expecting 'e')", 4},
      {"fals", "unexpected end of JSON input", 4},
      {"falze", "invalid character 'z' in literal false (expecting 's')", 3},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", 3},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')", 1},
      // Numbers.
      {"-x", "invalid character 'x' in numeric literal", 1},
      {"-.5", "invalid character '.' in numeric literal", 1},
      {"[-]", "invalid character ']' in numeric literal", 2},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", 2},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", 2},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 2},
      {"1e+-1", "invalid character '-' in exponent of numeric literal", 3},
      // Strings.
      {"\"a\nb\"", "invalid character '\\n' in string literal", 2},
      {"\"\0\""s, "invalid character '\\x00' in string literal", 1},
      {"\"\t\"", "invalid character '\\t' in string literal", 1},
      {"\"\\x\"", "invalid character 'x' in string escape code", 2},
      {"\"\\'\"", "invalid character '\\'' in string escape code", 2},
      {"\"\\U0041\"", "invalid character 'U' in string escape code", 2},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 5},
      {"\"\\u\"", "invalid character '\"' in \\u hexadecimal character escape", 3},
      // The escape after a lone surrogate is still checked.
      {"\"\\ud800\\u12x4\"", "invalid character 'x' in \\u hexadecimal character escape", 11},
      {"\"\\ud800\\q\"", "invalid character 'q' in string escape code", 8},
  };
  for (const auto& c : cases) {
    auto f = FailureOf(c.text);
    // Fatal, because the next lines look into the optional, which is empty if the text was
    // accepted.
    ASSERT_TRUE(f.has_value()) << c.text;
    EXPECT_EQ(f->message, c.message) << c.text;
    EXPECT_EQ(f->offset, c.offset) << c.text;
  }
}

// Callers may catch the general Error and still find the SyntaxError behind it, so the derivation
// is part of what the reader promises.
TEST(ReaderTest, SyntaxErrorIsABaseError) {
  try {
    Tokens("[1,]");
    // FAIL records the failure and returns from the test; by default it throws nothing, so the
    // handler below does not take it for the expected error.
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_NE(dynamic_cast<const SyntaxError*>(&e), nullptr);
  }
}

TEST(ReaderTest, Surrogates) {
  struct Case {
    std::string literal;
    std::string decoded;
  } cases[] = {
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      {"\"\\udbff\\udfff\"", "\xF4\x8F\xBF\xBF"},
      {"\"\\ud800\"", "\xEF\xBF\xBD"},
      {"\"\\udc00\"", "\xEF\xBF\xBD"},
      {"\"\\ud800x\"", "\xEF\xBF\xBDx"},
      {"\"\\ud800\\n\"", "\xEF\xBF\xBD\n"},
      {"\"\\ud800\\u0041\"",
       "\xEF\xBF\xBD"
       "A"},
      // A second high surrogate starts a pair of its own.
      {"\"\\ud800\\ud800\\udc00\"", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      // Low before high is two lone ones.
      {"\"\\ude00\\ud83d\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Invalid UTF-8 in the input: each bad byte is one U+FFFD.
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xC3\"", "\xEF\xBF\xBD"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A real U+FFFD stays as it is.
      {"\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.literal), c.decoded) << c.literal;
  }
}

// Strings are scanned many bytes at a time: whatever stops the scan reads the same wherever it
// falls, at a block's edge or inside, in a short string or a long one.
TEST(ReaderTest, StringsAtEveryOffset) {
  struct Case {
    std::string source;
    std::string decoded;
  } cases[] = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\ud800", "\xEF\xBF\xBD"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE4\xB8\xAD\xC3\xA9", "\xE4\xB8\xAD\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\x7F", "\x7F"},
      {"\\n\xC3\xA9\\t", "\n\xC3\xA9\t"},
  };
  for (const auto& c : cases) {
    // Up to 40 plain bytes come first, so the special one falls in the first, second or third
    // block of 16 and at every place within a block.
    for (size_t before = 0; before <= 40; ++before) {
      // The lengths lie around 8 and 16, where the scan changes from one way of reading the rest
      // to another.
      for (size_t after : {0, 1, 7, 8, 9, 15, 16, 17, 33}) {
        const std::string literal =
            "\"" + std::string(before, 'p') + c.source + std::string(after, 'q') + "\"";
        EXPECT_EQ(Decode(literal), std::string(before, 'p') + c.decoded + std::string(after, 'q'))
            << literal;
      }
    }
  }
  // A control byte and a missing closing quote, found wherever they are.
  for (size_t before = 0; before <= 40; ++before) {
    const std::string plain(before, 'p');
    auto f = FailureOf("\"" + plain + "\x01" + std::string(20, 'q') + "\"");
    ASSERT_TRUE(f.has_value()) << before;
    EXPECT_EQ(f->message, "invalid character '\\x01' in string literal");
    // The opening quote is byte 0, so with 5 plain bytes before it the control byte is at 6.
    EXPECT_EQ(f->offset, before + 1);
    f = FailureOf("\"" + plain);
    ASSERT_TRUE(f.has_value()) << before;
    EXPECT_EQ(f->message, "unexpected end of JSON input");
    // Here the offset is the length of the text: the opening quote and the plain bytes, with
    // nothing after them.
    EXPECT_EQ(f->offset, before + 1);
    // An escape in the middle makes the reader start its scan again, and the end of the input must
    // still be found after that.
    f = FailureOf("\"" + plain + "\\n" + plain);
    ASSERT_TRUE(f.has_value()) << before;
    // One quote, the plain bytes, two bytes of escape and the plain bytes again: with 5 before, 1
    // + 5 + 2 + 5 = 13.
    EXPECT_EQ(f->offset, 2 * before + 3);
  }
  // A long string with escapes, then short ones, in one reader: each is its own text.
  const std::string longer = std::string(5000, 'a') + "\\n" + std::string(5000, 'b');
  EXPECT_EQ(
      Tokens("[\"" + longer + "\",\"x\\ty\",\"z\"]"),
      (std::vector<std::string>{"[", "s:" + std::string(5000, 'a') + "\n" + std::string(5000, 'b'),
                                "s:x\ty", "s:z", "]"}));
}

// The wide scan of this machine stops where the portable one does, and where a byte-by-byte
// look does, for every byte at every place of every short length and in mixed text, for the
// reader's plain bytes and for the html-safe writer's.
template <bool kHtml>
void ExpectScansAgree() {
  // The rule for a plain byte is written out again rather than taken from IsPlain, so that a
  // mistake there cannot hide on both sides of the comparison. The argument is unsigned because
  // bytes from 0x80 up would be negative as signed chars.
  auto plain = [](unsigned char b) {
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' &&
           !(kHtml && (b == '<' || b == '>' || b == '&'));
  };
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 40; ++at) {
      // 'a' is plain in both modes, so the byte at this one place is the only thing that can stop
      // the scan.
      std::string text(40, 'a');
      text[at] = static_cast<char>(b);
      // Every length from the stop's place on, so that the stop falls at every place of every
      // piece the scan reads (the first bytes, the last, a block, the block that ends the text).
      for (size_t n = at + 1; n <= text.size(); ++n) {
        // A traced case for the SSE2 form: a quote at 9 in 12 bytes. The pieces read are bytes 0
        // to 7 and 4 to 11, so the quote shows at bit 8 + 5 = 13, and 12 - 16 + 13 gives 9; the
        // unsigned subtraction wraps and the addition wraps back. With the quote at 5 both pieces
        // hold it, and the lower bit, 5, wins.
        const size_t want = plain(static_cast<unsigned char>(b)) ? n : at;
        EXPECT_EQ(internal::PlainRun<kHtml>(text.data(), n), want)
            << b << " at " << at << " of " << n;
        EXPECT_EQ(internal::PlainRunPortable<kHtml>(text.data(), n), want)
            << b << " at " << at << " of " << n;
      }
      // The scan stops at the end it is given, never past it.
      EXPECT_EQ(internal::PlainRun<kHtml>(text.data(), at), at);
      EXPECT_EQ(internal::PlainRunPortable<kHtml>(text.data(), at), at);
    }
  }
  // Mixed text where most bytes are plain, from every start and at every length up to 40.
  uint32_t state = 12345;
  std::string text(4096, '\0');
  for (char& c : text) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined, so the text is the same on
    // every machine.
    state = state * 1103515245 + 12345;
    // The upper half is used because the low bits of such a generator repeat after a short period.
    const unsigned r = state >> 16;
    // When r is a multiple of 64 its high byte is taken, which may be anything from 0 to 255;
    // otherwise the result is from 0x20 to 0x7E. For r = 0x2240 the byte is 0x22, a quote. Quotes,
    // backslashes and html characters also come from the second branch, so runs of many lengths
    // arise.
    c = static_cast<char>(r % 64 == 0 ? r >> 8 : 0x20 + r % 0x5F);
  }
  for (size_t from = 0; from < text.size(); ++from) {
    const size_t n = text.size() - from;
    // Over the long rest of the text the two forms are compared only with each other; the short
    // lengths below are held against the plain count.
    ASSERT_EQ(internal::PlainRun<kHtml>(text.data() + from, n),
              internal::PlainRunPortable<kHtml>(text.data() + from, n))
        << from;
    // Starts at k = 0, where the scan must answer 0, and near the end of the text stops at the
    // bytes that are left.
    for (size_t k = 0; k <= std::min<size_t>(n, 40); ++k) {
      size_t want = 0;
      while (want < k && plain(static_cast<unsigned char>(text[from + want]))) ++want;
      // Fatal, so one fault does not print a failure for thousands of starts and lengths.
      ASSERT_EQ(internal::PlainRun<kHtml>(text.data() + from, k), want) << from << " " << k;
    }
  }
}

// A fatal failure returns only from the call it happens in, so the html-safe scan is still checked
// when the plain one fails.
TEST(StringScanTest, WideAndPortableAgree) {
  ExpectScansAgree<false>();
  ExpectScansAgree<true>();
}

TEST(ReaderTest, DepthLimit) {
  // Opens n arrays and closes them again: 3 gives "[[[]]]".
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The limit is inclusive: three levels pass a limit of 3, and a fourth does not.
  EXPECT_FALSE(FailureOf(nested(3), 3).has_value());
  auto f = FailureOf(nested(4), 3);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->message, "exceeded max depth");
  // The offset is that of the bracket which goes too deep, here the fourth, and not where the text
  // ends.
  EXPECT_EQ(f->offset, 3u);

  // Objects count as well as arrays.
  EXPECT_FALSE(FailureOf("{\"a\":[{}]}", 3).has_value());
  f = FailureOf("{\"a\":[{\"b\":[]}]}", 3);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->message, "exceeded max depth");
  // The levels are the outer object at 0, the array at 5, the inner object at 6 and the array at
  // 11, which is the fourth.
  EXPECT_EQ(f->offset, 11u);

  // Siblings do not add up.
  EXPECT_FALSE(FailureOf("[[],[],[[]]]", 3).has_value());

  EXPECT_FALSE(FailureOf(nested(kDefaultMaxDepth)).has_value());
  f = FailureOf(nested(kDefaultMaxDepth + 1));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->message, "exceeded max depth");
  EXPECT_EQ(f->offset, static_cast<size_t>(kDefaultMaxDepth));
}

TEST(ReaderTest, DepthFollowsContainers) {
  Reader r("[{\"a\":[]},1]");
  std::vector<int> depths;
  while (r.Next() != Token::kEnd) depths.push_back(r.Depth());
  // An opening token already counts its own container and a closing one no longer does. So '['
  // gives 1, '{' and the key 2, the inner '[' 3 and its ']' 2, '}' 1, the number 1 and the last
  // ']' 0.
  EXPECT_EQ(depths, (std::vector<int>{1, 2, 2, 3, 2, 1, 1, 0}));
}

// Objects and arrays nested past the levels a reader keeps in itself, and a copy taken there,
// read on as the reader would; Reset reads a new text as a new reader does, whatever the old
// one left.
TEST(ReaderTest, DeepCopiesAndResets) {
  // The rest of the reader's tokens, as Tokens words them (numbers and literals by kind).
  auto rest = [](Reader& r) {
    std::vector<std::string> out;
    // kEnd ends the loop and is not added, so an empty result means that nothing was left to read.
    for (Token t; (t = r.Next()) != Token::kEnd;) {
      out.push_back(t == Token::kString ? (r.IsKey() ? "k:" : "s:") + r.Str()
                                        : std::to_string(static_cast<int>(t)));
    }
    return out;
  };
  std::string deep;
  // An even step opens an object and an array, an odd one an array that begins with a small
  // finished object. The 40 steps leave 20 * 2 + 20 = 60 containers open around the 7, with
  // objects and arrays mixed, so the reader must remember the kind of each level and not just
  // their number.
  for (int i = 0; i < 40; ++i) deep += i % 2 == 0 ? "{\"k\":[" : "[{\"a\":1},";
  deep += "7";
  // Closes in the reverse order, with as many brackets for each step as it opened; any other order
  // would make the text invalid.
  for (int i = 39; i >= 0; --i) deep += i % 2 == 0 ? "]}" : "]";
  Reader whole(deep);
  const std::vector<std::string> all = rest(whole);
  // The text has 221 tokens: 160 on the way in, the 7, and 60 closings. The cuts at 10, 110 and
  // 191 leave the reader at depths 4, 43 and 30: near the top, deep on the way in, and on the way
  // out.
  for (size_t cut : {size_t{10}, all.size() / 2, all.size() - 30}) {
    SCOPED_TRACE(cut);
    Reader r(deep);
    for (size_t i = 0; i < cut; ++i) r.Next();
    Reader copy(r);
    EXPECT_EQ(copy.Depth(), r.Depth());
    // The copy alone is drained from here on; it has to know the kinds of all the levels still
    // open to close them properly.
    EXPECT_EQ(rest(copy),
              std::vector<std::string>(all.begin() + static_cast<long>(cut), all.end()));
  }

  // In the raw literal the \n is a backslash and an n, an escape that the reader has to resolve.
  const std::string next = R"({"x":"a\nb","y":[1,true]})";
  Reader fresh(next);
  const std::vector<std::string> want = rest(fresh);
  // One text that is read to its end, one that breaks off inside an array and one with a fault
  // after a key, so Reset meets a finished reader and two that threw with containers still open.
  for (std::string_view before :
       {std::string_view(deep), std::string_view("[1,"), std::string_view("{\"bad\" 1}")}) {
    SCOPED_TRACE(before.substr(0, 20));
    Reader reused(before);
    // The last two texts must throw here, so the error is expected and dropped; only the state it
    // leaves behind matters.
    try {
      while (reused.Next() != Token::kEnd) {
      }
    } catch (const SyntaxError&) {
    }
    reused.Reset(next);
    EXPECT_EQ(rest(reused), want);
    EXPECT_EQ(reused.Depth(), 0);
  }
}

TEST(ReaderTest, PeekDoesNotTake) {
  std::string text = " {\"k\": [\"v\", 12, true], \"n\": null} ";
  Reader r(text);
  // A second reader of the same text that never peeks, to show that peeking changes nothing in
  // what Next, Str and Depth give afterwards.
  Reader plain(text);
  for (;;) {
    Token peeked = r.Peek();
    EXPECT_EQ(r.Peek(), peeked);
    Token t = r.Next();
    EXPECT_EQ(t, peeked);
    EXPECT_EQ(t, plain.Next());
    EXPECT_EQ(r.Depth(), plain.Depth());
    if (t == Token::kString) {
      EXPECT_EQ(r.Str(), plain.Str());
    }
    // Left only after the checks, so kEnd too has been peeked at twice and then taken.
    if (t == Token::kEnd) break;
  }
}

TEST(ReaderTest, PeekReportsMalformedText) {
  Reader r("[1 2]");
  r.Next();
  r.Next();
  try {
    // The '[' and the 1 have been taken, so the fault is in the very next token, and Peek must
    // report it rather than leave it for Next.
    r.Peek();
    FAIL() << "no failure";
  } catch (const SyntaxError& e) {
    EXPECT_EQ(e.text(), "invalid character '2' after array element");
  }
}

TEST(ReaderTest, SkipValue) {
  Reader r("{\"skip\":{\"a\":[1,{\"b\":\"c\"}],\"d\":\"e\"},\"keep\":7,\"s\":\"x\"}");
  ASSERT_EQ(r.Next(), Token::kBeginObject);
  ASSERT_EQ(r.Next(), Token::kString);
  EXPECT_EQ(r.Str(), "skip");
  // Called after a key, it takes that key's whole value with everything nested in it, so the depth
  // is back at 1 and the next token is the key "keep".
  r.SkipValue();
  EXPECT_EQ(r.Depth(), 1);
  ASSERT_EQ(r.Next(), Token::kString);
  EXPECT_EQ(r.Str(), "keep");
  EXPECT_TRUE(r.IsKey());
  ASSERT_EQ(r.Next(), Token::kNumber);
  EXPECT_EQ(r.NumberText(), "7");
  r.Next();       // "s"
  r.SkipValue();  // a scalar
  // At the end of a container nothing is taken.
  r.SkipValue();
  // The closing brace must still be there: a loop that skips values would otherwise run out of its
  // container without seeing the end.
  EXPECT_EQ(r.Next(), Token::kEndObject);
  EXPECT_TRUE(r.Done());
  // After the top-level value there is nothing to skip, and the call neither throws nor moves the
  // reader.
  r.SkipValue();
  EXPECT_EQ(r.Next(), Token::kEnd);
}

TEST(ReaderTest, SkipValueChecksWhatItSkips) {
  for (std::string_view text : {"[{\"a\":tru}]", "[\"\\q\"]", "[[1 2]]", "[{\"a\":\"\x01\"}]"}) {
    Reader r(text);
    // Takes the outer '[' so that the skip begins at the first element, which holds the fault in
    // each of these texts.
    r.Next();
    EXPECT_THROW(r.SkipValue(), SyntaxError) << text;
  }
}

TEST(ReaderTest, SkipValueWholeDocument) {
  Reader r(" [1,[2,[3]],{\"a\":{}}] ");
  // With no token taken yet, the value to skip is the whole document, the space before it
  // included.
  r.SkipValue();
  EXPECT_TRUE(r.Done());
  EXPECT_EQ(r.Next(), Token::kEnd);
}

TEST(ReaderTest, OnlyTheFirstValueIsRead) {
  // A caller that stops once the value is complete never sees what follows it.
  std::string text = "{\"a\":1} trailing";
  Reader r(text);
  while (!r.Done()) r.Next();
  EXPECT_EQ(r.Depth(), 0);
  // Done was reached at the '}' without a look at the rest. The next call must make sure that only
  // white space is left, and it finds the 't' at offset 8.
  EXPECT_THROW(r.Next(), SyntaxError);
}

TEST(ReaderTest, EndRepeats) {
  Reader r(" 5 \n");
  EXPECT_FALSE(r.Done());
  EXPECT_EQ(r.Next(), Token::kNumber);
  EXPECT_TRUE(r.Done());
  EXPECT_EQ(r.Next(), Token::kEnd);
  EXPECT_EQ(r.Next(), Token::kEnd);
  // Looking for the end also passes the white space after the number, so the offset is the length
  // of the text.
  EXPECT_EQ(r.Offset(), 4u);
}

TEST(ReaderTest, NumberTextPointsIntoTheInput) {
  std::string text = "[ -1.25e3 ]";
  Reader r(text);
  r.Next();
  ASSERT_EQ(r.Next(), Token::kNumber);
  EXPECT_EQ(r.NumberText(), "-1.25e3");
  // The same address and not just the same characters: the text is a view past "[ " in the input,
  // valid only as long as the input is.
  EXPECT_EQ(r.NumberText().data(), text.data() + 2);
}

TEST(ParseInt64Test, Values) {
  struct Case {
    std::string text;
    // nullopt stands for text that is no integer or does not fit, and so stays distinct from a
    // parsed 0. A fraction or an exponent is refused even where the value is whole, as in "1.0"
    // and "1e3".
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-42", -42},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1E3", std::nullopt},
      {"01", std::nullopt},
      {"-01", std::nullopt},
      {"+1", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt64(c.text), c.want) << c.text;
  }
}

// The size of the exponent alone does not decide between a value and nothing: "0.0001e310" is
// 1e306 and "0e999999" is 0, while "1000e306" is 1e309 and too large. At the lower end, "2e-324"
// is under half of the smallest subnormal, about 4.94e-324, and so rounds to zero.
TEST(ParseDoubleTest, Values) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"0", 0.0},
      {"1.5", 1.5},
      {"-2.5e-1", -0.25},
      {"0.1", 0.1},
      {"1E2", 100.0},
      {"9007199254740993", 9007199254740992.0},  // halfway: to even
      {"9007199254740995", 9007199254740996.0},
      {"1.7976931348623157e308", kMax},
      {"4.9e-324", kTiny},
      {"1e-310", 1e-310},
      {"0e999999", 0.0},
      // Overflow answers nothing.
      {"1e309", std::nullopt},
      {"-1e309", std::nullopt},
      {"1.7976931348623159e308", std::nullopt},
      {"1000e306", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      // Underflow gives zero.
      {"1e-400", 0.0},
      {"2e-324", 0.0},
      {"0.001e-322", 0.0},
      {"123456789012345678901234567890e-400", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"0.0001e310", 1e306},
      // Not JSON numbers.
      {"", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"+1", std::nullopt},
      {"01", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1e", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const auto& c : cases) {
    // Compared exactly, without a tolerance, because the result has to be the nearest double.
    EXPECT_EQ(ParseDouble(c.text), c.want) << c.text;
  }
  auto neg_zero = ParseDouble("-0");
  ASSERT_TRUE(neg_zero.has_value());
  // -0.0 == 0.0 holds, so a comparison as in the table could not see a lost sign.
  EXPECT_TRUE(std::signbit(*neg_zero));
  auto neg_under = ParseDouble("-1e-400");
  ASSERT_TRUE(neg_under.has_value());
  EXPECT_EQ(*neg_under, 0.0);
}

TEST(AppendStringTest, Escaping) {
  struct Case {
    std::string in;
    bool html_safe;
    std::string want;
  } cases[] = {
      {"plain text", true, "\"plain text\""},
      {"", true, "\"\""},
      {"\"\\", true, "\"\\\"\\\\\""},
      {"/", true, "\"/\""},
      {"\b\f\n\r\t", true, "\"\\b\\f\\n\\r\\t\""},
      {"\x01\x1f\x0b", true, "\"\\u0001\\u001f\\u000b\""},
      {"a\0b"s, true, "\"a\\u0000b\""},
      {"\x7f", true, "\"\x7f\""},
      {"<a href=\"x\">&</a>", true, "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"<>&", false, "\"<>&\""},
      {"\xE2\x80\xA8 \xE2\x80\xA9", true, "\"\\u2028 \\u2029\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", false, "\"\\u2028\\u2029\""},
      {"\xE2\x80\xAA", true, "\"\xE2\x80\xAA\""},  // U+202A is not a line end
      {"a\xFF"
       "b",
       true, "\"a\\ufffdb\""},
      {"\xE2\x80", true, "\"\\ufffd\\ufffd\""},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", true, "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    // Starts with text already in the string, which must be kept: the function appends and does
    // not replace.
    std::string out = "prefix";
    AppendString(out, c.in, c.html_safe);
    EXPECT_EQ(out, "prefix" + c.want) << c.in;
  }
}

// The writer scans many bytes at a time; what it writes is what writing byte by byte writes, for
// texts that stop the scan anywhere: every byte on its own and among plain runs of every length
// (a stop at every place of every piece the scan reads), every escape, U+2028 and U+2029 and
// their neighbours, other runes cut or whole at every place, invalid UTF-8 of every kind, and
// random texts of such bytes.
TEST(AppendStringTest, SameAsWritingByteByByte) {
  std::vector<std::string> texts = {
      "",
      "\xE2\x80\xA8",
      "\xE2\x80\xA9\xE2\x80\xA8",
      "\xE2\x80\xA7\xE2\x80\xAA",  // U+2027 and U+202A stand as they are
      "\xE2\x80",                  // U+2028 cut short
      "\xE2\x80\xA8\x80",
      "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD",
      "\xEF\xBF\xBD\xFF\xFE",
      "\xC0\xAF",          // an overlong '/'
      "\xE0\x80\xAF",      // another
      "\xED\xA0\x80",      // a surrogate's UTF-8
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF0\x9F\x98",      // cut short
      "\x80\xBF",          // continuation bytes alone
      "a\0b"s,
      "<a href=\"x\">&amp;</a>",
      "\x7f\x1f\x01\b\f\n\r\t\\\"/",
  };
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    texts.push_back(one);
    for (size_t at = 0; at <= 40; ++at) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{7}, size_t{15}, size_t{16}, size_t{33}}) {
        texts.push_back(std::string(at, 'p') + one + std::string(after, 'q'));
      }
    }
  }
  for (const char* rune : {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xC3\xA9", "\xF0\x9F\x98\x80"}) {
    for (size_t at = 0; at <= 40; ++at) {
      texts.push_back(std::string(at, 'p') + rune + std::string(40 - at, 'q'));
      // The three- and four-byte runes are cut short by the end of the text; the two-byte one
      // comes out whole.
      texts.push_back(std::string(at, 'p') + std::string(rune).substr(0, 2));
    }
  }
  texts.push_back(std::string(100000, 'x') + "\n" + std::string(100000, 'y'));
  // No piece begins with a continuation byte, so a joined "\xE2\x80" stays cut short whatever
  // follows it.
  const std::string pieces[] = {"a",
                                "bc",
                                "<",
                                ">",
                                "&",
                                "\"",
                                "\\",
                                "\n",
                                "\x01",
                                "\x7f",
                                "\xC3\xA9",
                                "\xE2\x80\xA8",
                                "\xE2\x80\xA9",
                                "\xFF",
                                "\xE2\x80",
                                std::string(20, 'z')};
  uint32_t state = 99;
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    // From 1 to 30 pieces, so the texts run from one byte to at most 600.
    for (int k = 0; k < 1 + i % 30; ++k) {
      state = state * 1103515245 + 12345;
      text += pieces[(state >> 16) % std::size(pieces)];
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    for (bool html_safe : {true, false}) {
      // The two switches are independent, so all four combinations are tried on each text.
      for (bool line_safe : {true, false}) {
        std::string got = "prefix", want = "prefix";
        AppendString(got, text, html_safe, line_safe);
        testing::AppendStringBytewise(want, text, html_safe, line_safe);
        // Fatal, since tens of thousands of texts with four settings each would bury the first
        // mismatch.
        ASSERT_EQ(got, want) << Quote(text) << " html_safe " << html_safe << " line_safe "
                             << line_safe;
      }
    }
  }
}

TEST(AppendStringTest, RoundTripsThroughTheReader) {
  std::string all;
  // Added one by one so that the NUL is part of the string, which a plain literal would end at.
  for (int b = 0; b < 0x80; ++b) all.push_back(static_cast<char>(b));
  // Only valid UTF-8 is added: an invalid byte would be read back as U+FFFD and could not
  // round-trip.
  all += "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xE2\x80\xA8\xE2\x80\xA9\xEF\xBF\xBD";
  for (bool html : {true, false}) {
    std::string out;
    AppendString(out, all, html);
    EXPECT_EQ(Decode(out), all);
  }
}

TEST(WriterTest, Document) {
  std::string out;
  // The writer puts its output straight into this string, which must outlive it, and the text is
  // complete once the last container is closed, with no further call.
  Writer w(out);
  w.BeginObject();
  w.Key("s");
  w.String("a<b");
  w.Key("min");
  // This and the Uint below are far beyond 2^53, so a path through double would lose digits.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Key("max");
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Key("list");
  w.BeginArray();
  w.Bool(true);
  w.Bool(false);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Double(1.5);
  // 1e400 does not fit a double; given as text, it is written as it stands.
  w.NumberText("1e400");
  // Finished JSON goes in unchanged but still counts as one element, so the writer sets the comma
  // before it.
  w.Raw("{\"r\":[1]}");
  w.EndArray();
  w.Key("o");
  w.BeginObject();
  w.Key("k&");
  w.Int(0);
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(out,
            "{\"s\":\"a\\u003cb\",\"min\":-9223372036854775808,\"max\":18446744073709551615,"
            "\"list\":[true,false,null,{},[],1.5,1e400,{\"r\":[1]}],\"o\":{\"k\\u0026\":0}}");
  // Reading the output back shows that it is valid JSON, with the escapes undone and the large
  // numbers digit for digit.
  EXPECT_EQ(Tokens(out), (std::vector<std::string>{"{",
                                                   "k:s",
                                                   "s:a<b",
                                                   "k:min",
                                                   "n:-9223372036854775808",
                                                   "k:max",
                                                   "n:18446744073709551615",
                                                   "k:list",
                                                   "[",
                                                   "true",
                                                   "false",
                                                   "null",
                                                   "{",
                                                   "}",
                                                   "[",
                                                   "]",
                                                   "n:1.5",
                                                   "n:1e400",
                                                   "{",
                                                   "k:r",
                                                   "[",
                                                   "n:1",
                                                   "]",
                                                   "}",
                                                   "]",
                                                   "k:o",
                                                   "{",
                                                   "k:k&",
                                                   "n:0",
                                                   "}",
                                                   "}"}));
}

TEST(WriterTest, NotHtmlSafe) {
  std::string out;
  Writer w(out, false);
  w.BeginArray();
  w.String("<&>");
  w.EndArray();
  EXPECT_EQ(out, "[\"<&>\"]");
}

TEST(WriterTest, LineSeparatorsAsTheyAre) {
  std::string out;
  Writer w(out, false, false);
  w.BeginObject();
  w.Key("\u2028");
  // Without either kind of extra escaping, the newline and the invalid byte must still be escaped,
  // as JSON text may hold neither raw.
  w.String("<\u2029>\n\xff");
  w.EndObject();
  EXPECT_EQ(out, "{\"\u2028\":\"<\u2029>\\n\\ufffd\"}");
  out.clear();
  // Now the other way round, html-safe but not line-safe: '&' is escaped and U+2028 is not.
  AppendString(out, "\u2028&", true, false);
  EXPECT_EQ(out, "\"\u2028\\u0026\"");
}

TEST(WriterTest, TopLevelScalars) {
  struct Case {
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*write)(Writer&);
    std::string want;
  } cases[] = {
      {[](Writer& w) { w.Int(-7); }, "-7"},
      {[](Writer& w) { w.Uint(0); }, "0"},
      {[](Writer& w) { w.String("x"); }, "\"x\""},
      {[](Writer& w) { w.Null(); }, "null"},
      {[](Writer& w) { w.Double(0.1); }, "0.1"},
      {[](Writer& w) { w.Double(-0.0); }, "-0"},
      {[](Writer& w) { w.Double(1e21); }, "1e+21"},
      {[](Writer& w) { w.Double(1e-7); }, "1e-7"},
      {[](Writer& w) { w.Double(1152921504606846976.0); }, "1152921504606847000"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    c.write(w);
    EXPECT_EQ(out, c.want);
  }
}

TEST(WriterTest, NonFiniteDoublesAreRefused) {
  struct Case {
    double v;
    std::string message;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    w.BeginArray();
    // With one element written, the next needs a comma first. If Double wrote that comma before it
    // refused the value, the result would be "[1,,2]".
    w.Int(1);
    try {
      w.Double(c.v);
      // Records the failure without leaving the test, so the remaining checks of this case still
      // run.
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.message);
    }
    // Nothing of the refused value was written, so the document can go on.
    w.Int(2);
    w.EndArray();
    EXPECT_EQ(out, "[1,2]");
  }
}

TEST(WriterTest, DoublesRoundTrip) {
  for (double v : {0.1, 1.0 / 3, 123456789.125, 5e-324, 1.7976931348623157e308, -2.5e-8, 1e20, 1e21,
                   1152921504606846976.0}) {
    std::string out;
    // The temporary writer is gone at the end of the statement, and the text stays in out.
    Writer(out).Double(v);
    Reader r(out);
    ASSERT_EQ(r.Next(), Token::kNumber) << out;
    // Exact equality: the digits written must lead back to the very same double, also for the
    // smallest subnormal, 5e-324, and the largest finite value.
    EXPECT_EQ(ParseDouble(r.NumberText()), v) << out;
  }
}

}  // namespace
}  // namespace quav::base::json
