/*
 * Checks the JSON, YAML and TOML parsers, and the helpers they rest on, against literal inputs. A
 * refusal is run through failureOf, which turns the thrown error into comparable strings; messages
 * worded by plydoc are matched in full, while those of a wrapped reader are matched by prefix and
 * by the cause they keep. Wanted trees for YAML and TOML come mostly from J, which itself calls
 * parseJSON, so a fault there can surface in their tests too. The JSON tree tests therefore spell
 * out their wanted values by hand. Depth limits are tried at the last accepted level and one past
 * it.
 */
#include "plydoc/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "base/error_testing.h"
#include "base/json.h"
#include "plydoc/canon.h"
#include "plydoc/error.h"

namespace plydoc {

// Failure output shows the kind as well: 1 and 1.0 print alike as JSON.
void PrintTo(const Value& v, std::ostream* os) {
  *os << KindName(v.kind()) << " " << formatJSON(v);
}

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A thrown error copied out of its handler, so that a test can go on after the catch block and
// compare several parts of it. When nothing was thrown, both strings are empty and the pointer is
// null.
struct Failure {
  std::string code;
  std::string text;
  std::exception_ptr error;
};

// Runs f and records the plydoc::Error it throws. An exception of another type is not caught here
// and fails the whole test through gtest, so the type is checked as well.
template <class F>
Failure failureOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    // current_exception must be called inside the handler. The pointer keeps the exception object
    // alive, which lets later checks look for causes beneath it.
    return {e.Code(), e.what(), std::current_exception()};
  }
  // This marks the test as failed without leaving it, so a loop over cases still reaches the
  // remaining ones; the empty Failure then fails the caller's comparisons too.
  ADD_FAILURE() << "no plydoc::Error was thrown";
  return {};
}

// Whether the failure keeps the reader's own failure as its cause.
bool hasCause(const Failure& f) {
  // As gives null when it finds no plydoc Error, and that counts as having no cause.
  const Error* e = quav::base::As<Error>(f.error);
  return e != nullptr && e->cause() != nullptr;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  // n must not be negative: the cast would turn it into a huge size for reserve. Zero gives an
  // empty string.
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Builds the tree of a JSON text, so that expected trees read as documents do.
Value J(std::string_view text) { return parseJSON("expected.json", text); }

// Case matters, and just the last extension of the last path segment counts: "a.json.bak" has none
// that is known, and a dot in a directory name is ignored after either kind of slash. A bare
// ".json" still counts as JSON.
TEST(FormatOf, ChoosesByExactExtension) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> format;
  } cases[] = {
      {"a.json", "json"},
      {"dir/a.yaml", "yaml"},
      {"a.yml", "yaml"},
      {"conf/x.toml", "toml"},
      {"secrets.env", "env"},
      {".json", "json"},
      {"a.JSON", std::nullopt},
      {"a.Yaml", std::nullopt},
      {"a.json.bak", std::nullopt},
      {"a.txt", std::nullopt},
      {"noext", std::nullopt},
      {"dir.json/file", std::nullopt},
      {"dir.json\\file", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(formatOf(c.path), c.format) << c.path;
}

TEST(ParseByFormat, RunsTheNamedParserAndRefusesOthers) {
  EXPECT_EQ(parseByFormat("json", "a.json", "[1]"), J("[1]"));
  EXPECT_EQ(parseByFormat("yaml", "a.yaml", "- 1"), J("[1]"));
  EXPECT_EQ(parseByFormat("toml", "a.toml", "a = 1"), J(R"({"a": 1})"));
  // formatOf does name "env" for such a path, yet no document parser stands behind it. The refusal
  // carries E_INCLUDE instead of E_PARSE and quotes the path, not the format name.
  Failure f = failureOf([] { parseByFormat("env", "a.env", "A=1"); });
  EXPECT_EQ(f.code, E_INCLUDE);
  EXPECT_EQ(f.text, "E_INCLUDE: unsupported file extension: \"a.env\"");
}

TEST(CheckUTF8, RefusesInvalidBytes) {
  // Valid input has no result to compare; these two calls pass by not throwing. Empty content is
  // valid.
  checkUTF8("a.json", "{\"é\": \"\xe2\x82\xac\"}");
  checkUTF8("a.json", "");
  // Each sample breaks a different UTF-8 rule: a byte that never occurs, a sequence cut short, an
  // encoded surrogate and an overlong form.
  for (std::string_view bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    Failure f = failureOf([&] { checkUTF8("dir/a.json", bad); });
    EXPECT_EQ(f.code, E_PARSE);
    EXPECT_EQ(f.text, "E_PARSE: dir/a.json: content is not valid UTF-8");
  }
}

// Integer syntax gives an int64 while it fits and a double beyond that, so 9223372036854775808,
// one past the maximum, becomes exactly 2^63 as a float. A point or an exponent makes a float even
// of a whole number, as with 1E2. Underflow is accepted as 0.0, whereas overflow is refused in the
// next test.
TEST(NumberFromString, IntegersWhenExactElseFloats) {
  struct Case {
    std::string_view text;
    Value want;
  } cases[] = {
      {"10", Value(int64_t{10})},
      {"-0", Value(int64_t{0})},
      {"1.0", Value(1.0)},
      {"9223372036854775807", Value(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"-9223372036854775809", Value(-9223372036854775808.0)},
      {"1e-400", Value(0.0)},
      {"2.5e-3", Value(0.0025)},
      {"1E2", Value(100.0)},
  };
  for (const auto& c : cases) EXPECT_EQ(numberFromString(c.text), c.want) << c.text;
}

TEST(NumberFromString, RefusesOverflowAndNonNumbers) {
  for (std::string_view text : {"1e400", "-1e400", "1e999999999999999999"}) {
    // The failure here is a quav::base::Error that holds just the reason, which failureOf is not
    // written to catch. The parsers put path and context in front, as the "[1e400]" case of the
    // JSON refusals shows.
    try {
      numberFromString(text);
      ADD_FAILURE() << text;
    } catch (const quav::base::Error& e) {
      EXPECT_STREQ(e.what(), "out of IEEE-754 double range") << text;
    }
  }
  // None of these is a number as a whole: a valid start is not enough, so "1x" is refused and not
  // read as 1.
  for (std::string_view text : {"", "-", "abc", "1x", "--1", "+-1"}) {
    EXPECT_TRUE(quav::base::ThrowsText([&] { numberFromString(text); }, "invalid number syntax"))
        << text;
  }
}

TEST(ParseJSON, BuildsTheTree) {
  // Covers each kind of value once, with an escape, empty containers and an integer too big for
  // int64, which must arrive as a float.
  Value got = parseJSON("a.json", R"( {"s": "a\u00e9\n", "t": true, "f": false, "n": null,
      "i": -12, "x": 1.5, "big": 9223372036854775808, "arr": [1, [], {}], "o": {"k": "v"}} )");
  Value want(Object{
      {"s", Value("a\xc3\xa9\n")},
      {"t", Value(true)},
      {"f", Value(false)},
      {"n", Value()},
      {"i", Value(int64_t{-12})},
      {"x", Value(1.5)},
      {"big", Value(9223372036854775808.0)},
      {"arr", Value(Array{Value(int64_t{1}), Value(Array{}), Value(Object{})})},
      {"o", Value(Object{{"k", Value("v")}})},
  });
  EXPECT_EQ(got, want);
  EXPECT_EQ(parseJSON("a.json", "1.0"), Value(1.0));
  // The keys come as z, y, x and the wanted object lists them as x, y, z: the order in the text
  // must not affect the result, at the top or in nested objects.
  EXPECT_EQ(parseJSON("a.json", R"({"z": {"b": 1, "a": 2}, "y": {"a": 3}, "x": [{"q": 4}]})"),
            Value(Object{{"x", Array{Object{{"q", 4}}}},
                         {"y", Object{{"a", 3}}},
                         {"z", Object{{"a", 2}, {"b", 1}}}}));
  // Texts among other values, their keys in order and out of it.
  EXPECT_EQ(
      parseJSON("a.json", R"({"b": "2", "d": ["x", 1, "y", {"k": "v"}], "a": "1", "c": "3"})"),
      Value(Object{{"a", "1"},
                   {"b", "2"},
                   {"c", "3"},
                   {"d", Array{Value("x"), Value(int64_t{1}), Value("y"), Object{{"k", "v"}}}}}));
  // White space after the value is not trailing content.
  EXPECT_EQ(parseJSON("a.json", "10 \n\t"), Value(int64_t{10}));
  EXPECT_EQ(parseJSON("a.json", "1e-400"), Value(0.0));
}

TEST(ParseJSON, RefusalsWithTheirMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"({"a": 1, "a": 2})", "E_PARSE: d/a.json: duplicate key \"a\" in JSON object"},
      {R"({"o": {"k": 1, "k": 1}})", "E_PARSE: d/a.json: duplicate key \"k\" in JSON object"},
      {R"({"a": "x", "b": "y", "b": "z"})",
       "E_PARSE: d/a.json: duplicate key \"b\" in JSON object"},
      // Found where it stands, out of order, before anything that follows it is read.
      {R"({"c": 1, "a": {"b": 1, "a": 2}, "b": 3, "a": [})",
       "E_PARSE: d/a.json: duplicate key \"a\" in JSON object"},
      {"[1e400]",
       "E_PARSE: d/a.json: number \"1e400\" has no JSON-equivalent value: out of IEEE-754 "
       "double range"},
      {"{} {}", "E_PARSE: d/a.json: trailing content after top-level JSON value"},
      {"1 2", "E_PARSE: d/a.json: trailing content after top-level JSON value"},
      {"[1]x", "E_PARSE: d/a.json: trailing content after top-level JSON value"},
      {"null ]", "E_PARSE: d/a.json: trailing content after top-level JSON value"},
  };
  for (const auto& c : cases) {
    // Once a complete value has been read, whatever follows is trailing content, even a stray
    // bracket as in "null ]". A "]" with no value before it is a syntax error instead and belongs
    // to the next test.
    Failure f = failureOf([&] { parseJSON("d/a.json", c.text); });
    EXPECT_EQ(f.code, E_PARSE) << c.text;
    EXPECT_EQ(f.text, c.message) << c.text;
  }
}

TEST(ParseJSON, TokenizerFailuresAreWrapped) {
  // Only standard JSON: the tokenizer's failure is kept as the cause.
  for (std::string_view text : {"", "   ", "[1,]", "{\"a\": 1,}", "{'a': 1}", "// c\n1", "[1",
                                "{\"a\" 1}", "{1: 2}", "]", "tru"}) {
    Failure f = failureOf([&] { parseJSON("a.json", text); });
    EXPECT_EQ(f.code, E_PARSE) << text;
    EXPECT_THAT(f.text, StartsWith("E_PARSE: a.json: invalid JSON: ")) << text;
    // The tokenizer's own error type must still be found beneath the plydoc error, so that callers
    // can reach it.
    EXPECT_NE(quav::base::As<quav::base::json::SyntaxError>(f.error), nullptr) << text;
  }
}

TEST(ParseJSON, NestingIsBounded) {
  // The limit is inclusive: kMaxDepth nested arrays are accepted, and the loop below starts one
  // deeper.
  Value deepest = parseJSON("a.json", repeat("[", kMaxDepth) + repeat("]", kMaxDepth));
  EXPECT_TRUE(deepest.is_array());
  const std::string message = "E_PARSE: a.json: nesting deeper than 1000 levels";
  for (int n : {kMaxDepth + 1, 200000}) {
    Failure f = failureOf([&] { parseJSON("a.json", repeat("[", n) + repeat("]", n)); });
    EXPECT_EQ(f.text, message) << n;
  }
  // Objects count as levels just like arrays. The keys repeat at different depths, so none of them
  // is a duplicate.
  std::string objects = repeat("{\"a\":", kMaxDepth + 1) + "1" + repeat("}", kMaxDepth + 1);
  EXPECT_EQ(failureOf([&] { parseJSON("a.json", objects); }).text, message);
  // Unclosed: the bound is met before the end of input.
  EXPECT_EQ(failureOf([&] { parseJSON("a.json", repeat("[", 5000)); }).text, message);
}

// A stream without content is null here, while parseJSON refuses empty text and parseTOML returns
// an empty object for it.
TEST(ParseYAML, EmptyStreamsAreNull) {
  for (std::string_view text : {"", "# only a comment\n", "\n\n  # two\n", "---\n", "--- ~\n"}) {
    EXPECT_EQ(parseYAML("a.yaml", text), Value()) << text;
  }
}

// Plain scalars that older YAML rules would convert, such as yes, 1_000 or a date, stay text, and
// 0777 is decimal 777. The octal form is 0o17, which is 1 * 8 + 7 = 15. Too large a decimal
// becomes a float, but too large a hex or octal number stays text. Quoted and block scalars are
// text whatever they look like.
TEST(ParseYAML, ScalarsByTheCoreSchema) {
  struct Case {
    std::string_view text;
    Value want;
  } cases[] = {
      {"yes", Value("yes")},
      {"on", Value("on")},
      {"0X1F", Value("0X1F")},
      {"1_000", Value("1_000")},
      {"2024-01-02", Value("2024-01-02")},
      {"Infinity", Value("Infinity")},
      {"0777", Value(int64_t{777})},
      {"0o17", Value(int64_t{15})},
      {"0x1F", Value(int64_t{31})},
      {"0x7fffffffffffffff", Value(std::numeric_limits<int64_t>::max())},
      {"0x8000000000000000", Value("0x8000000000000000")},
      {"0o1777777777777777777777", Value("0o1777777777777777777777")},
      {"0o8", Value("0o8")},
      {".5", Value(0.5)},
      {"1e3", Value(1000.0)},
      {"-1.", Value(-1.0)},
      {"1.5E-2", Value(0.015)},
      {"+5", Value(int64_t{5})},
      {"-0", Value(int64_t{0})},
      {"99999999999999999999", Value(1e20)},
      {"1e-400", Value(0.0)},
      {"1.2.3", Value("1.2.3")},
      {"e3", Value("e3")},
      {"~", Value()},
      {"null", Value()},
      {"Null", Value()},
      {"NULL", Value()},
      {"nULL", Value("nULL")},
      {"true", Value(true)},
      {"True", Value(true)},
      {"FALSE", Value(false)},
      {"'.inf'", Value(".inf")},
      {"\"12\"", Value("12")},
      {"'true'", Value("true")},
      {"|\n  12\n", Value("12\n")},
      {">-\n  a\n  b\n", Value("a b")},
      {"<<", Value("<<")},
  };
  for (const auto& c : cases) EXPECT_EQ(parseYAML("a.yaml", c.text), c.want) << c.text;
}

// An explicit tag decides the type even for a quoted scalar, so !!int '0o17' is 15 and !!bool
// "FALSE" is false. With !!null the content is ignored, and !!float turns the hex integer 0x10
// into 16.0.
TEST(ParseYAML, TaggedScalars) {
  struct Case {
    std::string_view text;
    Value want;
  } cases[] = {
      {"!!null foo", Value()},
      {"!!null ''", Value()},
      {"!!float 3", Value(3.0)},
      {"!!float 0x10", Value(16.0)},
      {"!!float .5", Value(0.5)},
      {"!!int '0o17'", Value(int64_t{15})},
      {"!!str 5", Value("5")},
      {"!!str ~", Value("~")},
      {"!!bool True", Value(true)},
      {"!!bool \"FALSE\"", Value(false)},
      {"!<tag:yaml.org,2002:str> 7", Value("7")},
      // The non-specific tag leaves a plain scalar to the core schema.
      {"! 7", Value(int64_t{7})},
      {"!!seq [1]", J("[1]")},
      {"!!map {a: 1}", J(R"({"a": 1})")},
  };
  for (const auto& c : cases) EXPECT_EQ(parseYAML("a.yaml", c.text), c.want) << c.text;
}

TEST(ParseYAML, Values) {
  // The quoted '1' is a string and so a valid key, whereas a plain 1 is refused as a key. "<<"
  // gets no merge meaning, and a key without a value maps to null.
  Value got = parseYAML("a.yaml",
                        "name: quav\n"
                        "list:\n"
                        "  - 1\n"
                        "  - two\n"
                        "  - [3.5, {k: v}]\n"
                        "'1': quoted key\n"
                        "<<: merge is a plain key\n"
                        "empty:\n"
                        "block: |\n"
                        "  line\n");
  EXPECT_EQ(got, J(R"({"name": "quav", "list": [1, "two", [3.5, {"k": "v"}]],
                       "1": "quoted key", "<<": "merge is a plain key", "empty": null,
                       "block": "line\n"})"));
}

TEST(ParseYAML, RefusalsWithTheirMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {".inf", "E_PARSE: c/a.yaml:1: \".inf\" has no JSON-equivalent form"},
      {"a: 1\nb: -.INF\n", "E_PARSE: c/a.yaml:2: \"-.INF\" has no JSON-equivalent form"},
      {"- .nan\n", "E_PARSE: c/a.yaml:1: \".nan\" has no JSON-equivalent form"},
      {"1e999", "E_PARSE: c/a.yaml:1: \"1e999\" has no JSON-equivalent form"},
      {"!!float .inf", "E_PARSE: c/a.yaml:1: \".inf\" has no JSON-equivalent form"},
      {"a: 1\n1: x\n", "E_PARSE: c/a.yaml:2: non-string mapping key"},
      {"true: x\n", "E_PARSE: c/a.yaml:1: non-string mapping key"},
      {"~: x\n", "E_PARSE: c/a.yaml:1: non-string mapping key"},
      {"null: x\n", "E_PARSE: c/a.yaml:1: non-string mapping key"},
      {"? [a]\n: x\n", "E_PARSE: c/a.yaml:1: non-string mapping key"},
      {"a: 1\nb: 2\na: 3\n", "E_PARSE: c/a.yaml:3: duplicate key \"a\" in mapping"},
      {"x:\n  'k': 1\n  k: 2\n", "E_PARSE: c/a.yaml:3: duplicate key \"k\" in mapping"},
      {"!!bool yes", "E_PARSE: c/a.yaml:1: \"yes\" is not a core-schema boolean"},
      {"!!int 1.5", "E_PARSE: c/a.yaml:1: \"1.5\" is not a core-schema integer"},
      {"!!int abc", "E_PARSE: c/a.yaml:1: \"abc\" is not a core-schema integer"},
      {"!!float abc", "E_PARSE: c/a.yaml:1: \"abc\" is not a core-schema float"},
      {"a: !!timestamp 2001-01-01\n", "E_PARSE: c/a.yaml:1: unsupported YAML tag \"!!timestamp\""},
      {"!!set {a: null}", "E_PARSE: c/a.yaml:1: unsupported YAML tag \"!!set\""},
      {"!!omap [a: 1]", "E_PARSE: c/a.yaml:1: unsupported YAML tag \"!!omap\""},
      {"!foo bar", "E_PARSE: c/a.yaml:1: unsupported YAML tag \"!foo\""},
      {"- !local [1]\n", "E_PARSE: c/a.yaml:1: unsupported YAML tag \"!local\""},
      {"!!seq a", "E_PARSE: c/a.yaml:1: YAML tag \"!!seq\" does not apply to a scalar"},
      {"!!map a", "E_PARSE: c/a.yaml:1: YAML tag \"!!map\" does not apply to a scalar"},
      {"!!map [1]", "E_PARSE: c/a.yaml:1: YAML tag \"!!map\" does not apply to this node"},
      {"x:\n  !!str {a: 1}\n",
       "E_PARSE: c/a.yaml:2: YAML tag \"!!str\" does not apply to this node"},
      {"a: *nope\n", "E_PARSE: c/a.yaml: unresolved alias \"nope\""},
      {"a: *x\nb: &x 1\n", "E_PARSE: c/a.yaml: unresolved alias \"x\""},
      {"a: &x [1, *x]\n", "E_PARSE: c/a.yaml:1: cyclic YAML alias"},
      {"a: 1\nb: &x\n  c: [*x]\n", "E_PARSE: c/a.yaml:2: cyclic YAML alias"},
      {"a: 1\n---\nb: 2\n",
       "E_PARSE: c/a.yaml: multi-document YAML stream (at most one document per file)"},
      {"--- 1\n--- 2\n",
       "E_PARSE: c/a.yaml: multi-document YAML stream (at most one document per file)"},
  };
  for (const auto& c : cases) {
    Failure f = failureOf([&] { parseYAML("c/a.yaml", c.text); });
    EXPECT_EQ(f.code, E_PARSE) << c.text;
    EXPECT_EQ(f.text, c.message) << c.text;
  }
}

TEST(ParseYAML, ReaderFailuresAreWrapped) {
  for (std::string_view text :
       {"a: [1, 2\n", "a: 1\n b: 2\n", "\"open\n", "a: b: c\n", "\t- x\n", "a: \x01\n"}) {
    Failure f = failureOf([&] { parseYAML("a.yaml", text); });
    EXPECT_EQ(f.code, E_PARSE) << text;
    EXPECT_THAT(f.text, StartsWith("E_PARSE: a.yaml: invalid YAML: ")) << text;
    // The wording after the prefix is the YAML reader's, so the test asks for a kept cause and
    // leaves that wording free.
    EXPECT_TRUE(hasCause(f)) << text;
  }
  EXPECT_THAT(failureOf([] { parseYAML("a.yaml", "a: [1, 2\n"); }).text, HasSubstr("line "));
}

TEST(ParseYAML, AliasesAreExpandedAtEveryUse) {
  Value got = parseYAML("a.yaml",
                        "base: &b {k: [1, 2]}\n"
                        "one: *b\n"
                        "two: *b\n"
                        "s: &s text\n"
                        "t: *s\n");
  // Built apart from got, so the change made to got below cannot reach it.
  Value b = J(R"({"k": [1, 2]})");
  EXPECT_EQ(got, J(R"({"base": {"k": [1, 2]}, "one": {"k": [1, 2]}, "two": {"k": [1, 2]},
                       "s": "text", "t": "text"})"));
  // The trees are separate: changing one use leaves the others.
  got.as_object().at("one").as_object().at("k").as_array().clear();
  EXPECT_EQ(got.as_object().at("two"), b);
}

TEST(ParseYAML, ARedefinedAnchorNamesTheNewestNode) {
  Value got = parseYAML("a.yaml", "a: &x 1\nb: *x\nc: &x [2]\nd: *x\n");
  EXPECT_EQ(got, J(R"({"a": 1, "b": 1, "c": [2], "d": [2]})"));
}

// a: a sequence of 100 scalars (cost 200); b: 4974 aliases of it (cost 4974 + 4974 * 200);
// two keys (1 each) and twelve scalar members (2 each) make exactly 1,000,000.
std::string nodeBoundDocument(bool one_more) {
  // In sum: 200 for a, 4974 + 994,800 = 999,774 for b, 2 for their keys and 24 for the twelve
  // members, which is 1,000,000. Changing one of the repeat counts moves the total and breaks both
  // tests that use this text.
  std::string doc = "a: &a [" + repeat("x, ", 99) + "x]\n";
  doc += "b: [" + repeat("*a, ", 4973) + "*a]\n";
  for (int i = 1; i <= 11; ++i) doc += fmt::format("c{}: v\n", i);
  // Line 14. As a one-item sequence the member costs one node more.
  doc += one_more ? "c12: [v]\n" : "c12: v\n";
  return doc;
}

TEST(ParseYAML, ExpansionPassesAtExactlyTheNodeLimit) {
  Value got = parseYAML("a.yaml", nodeBoundDocument(false));
  ASSERT_TRUE(got.is_object());
  // The members a and b, and c1 to c12.
  EXPECT_EQ(got.as_object().size(), 14u);
  EXPECT_EQ(got.as_object().at("b").as_array().size(), 4974u);
  EXPECT_EQ(got.as_object().at("b").as_array().back().as_array().size(), 100u);
}

TEST(ParseYAML, ExpansionIsRefusedAtTheNodeThatCrossesTheLimit) {
  // The total is now 1,000,001, so the crossing falls on the very last node.
  Failure f = failureOf([] { parseYAML("a.yaml", nodeBoundDocument(true)); });
  EXPECT_EQ(f.text,
            "E_PARSE: a.yaml:14: expanded YAML tree exceeds the 1000000-node limit (alias "
            "expansion is bounded)");
}

TEST(ParseYAML, BillionLaughsIsRefused) {
  // l0 holds 10 scalars and each later level holds ten aliases of the one before, so l9 would
  // expand to 10^10 scalars from ten short lines. By the costs given at nodeBoundDocument, l0 to
  // l4 take some 234,565 with their keys and l5 alone would take 2,111,110, so the limit is met
  // within l5.
  std::string doc = "l0: &l0 [" + repeat("lol, ", 9) + "lol]\n";
  for (int i = 1; i <= 9; ++i) {
    doc += fmt::format("l{}: &l{} [", i, i);
    for (int j = 0; j < 10; ++j) doc += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    doc += "]\n";
  }
  Failure f = failureOf([&] { parseYAML("bomb.yaml", doc); });
  // The count crosses inside an expansion of l0, whose nodes are on line 1.
  EXPECT_EQ(f.text,
            "E_PARSE: bomb.yaml:1: expanded YAML tree exceeds the 1000000-node limit (alias "
            "expansion is bounded)");
}

TEST(ParseYAML, AliasesOfALongScalarAreBoundedByTheirText) {
  // 1,000 aliases of a 100 KB scalar: few nodes, but 100 MB of text once expanded.
  std::string doc = "a: &a " + std::string(100'000, 'x') + "\nb: [" + repeat("*a, ", 999) + "*a]\n";
  Failure f = failureOf([&] { parseYAML("big.yaml", doc); });
  EXPECT_EQ(f.text,
            "E_PARSE: big.yaml:1: expanded YAML tree exceeds the 67108864-byte text limit (alias "
            "expansion is bounded)");
  // Well under the limit the same shape reads.
  std::string small = "a: &a " + std::string(1'000, 'x') + "\nb: [" + repeat("*a, ", 99) + "*a]\n";
  // About 100 copies of 1,000 bytes, some 100 KB in all.
  EXPECT_EQ(parseYAML("small.yaml", small).as_object().at("b").as_array().size(), 100u);
}

TEST(ParseYAML, NestingIsBounded) {
  // Flow style: the root is the first level.
  EXPECT_TRUE(parseYAML("a.yaml", repeat("[", kMaxDepth) + repeat("]", kMaxDepth)).is_array());
  for (int n : {kMaxDepth + 1, 200000}) {
    Failure f = failureOf([&] { parseYAML("a.yaml", repeat("[", n) + repeat("]", n)); });
    EXPECT_EQ(f.text, "E_PARSE: a.yaml:1: nesting deeper than 1000 levels") << n;
  }
  // Block style: mapping n starts on line n.
  auto block = [](int n) {
    std::string doc;
    // Level i is indented by i spaces, so block(3) is "a:", " a:", "  a:", and the innermost value
    // is null. The text grows with the square of n: the 200,000 levels used for flow style would
    // take about 20 GB here.
    for (int i = 0; i < n; ++i) doc += std::string(static_cast<size_t>(i), ' ') + "a:\n";
    return doc;
  };
  EXPECT_TRUE(parseYAML("a.yaml", block(kMaxDepth)).is_object());
  EXPECT_EQ(failureOf([&] { parseYAML("a.yaml", block(kMaxDepth + 1)); }).text,
            "E_PARSE: a.yaml:1001: nesting deeper than 1000 levels");
  EXPECT_EQ(failureOf([&] { parseYAML("a.yaml", repeat("- ", 5000) + "x\n"); }).text,
            "E_PARSE: a.yaml:1: nesting deeper than 1000 levels");
}

TEST(ParseYAML, NestingThroughAliasesIsBounded) {
  // Each alone is 601 levels deep; b's use of a nests a's sequences 600 levels further down.
  std::string doc = "a: &a " + repeat("[", 600) + repeat("]", 600) + "\n";
  doc += "b: " + repeat("[", 600) + "*a" + repeat("]", 600) + "\n";
  EXPECT_EQ(failureOf([&] { parseYAML("a.yaml", doc); }).text,
            "E_PARSE: a.yaml:1: nesting deeper than 1000 levels");
}

TEST(ParseTOML, Values) {
  Value got = parseTOML("a.toml",
                        "title = \"quav\"\n"
                        "n = -7\n"
                        "f = 2.5\n"
                        "ok = true\n"
                        "list = [1, \"two\", [3.0]]\n"
                        "[server]\n"
                        "port = 8080\n"
                        "dotted.key = 'x'\n"
                        "[[items]]\n"
                        "id = 1\n"
                        "[[items]]\n"
                        "id = 2\n");
  EXPECT_EQ(got, J(R"({"title": "quav", "n": -7, "f": 2.5, "ok": true,
                       "list": [1, "two", [3.0]],
                       "server": {"port": 8080, "dotted": {"key": "x"}},
                       "items": [{"id": 1}, {"id": 2}]})"));
  // 3.0 must stay a float although its value is whole.
  EXPECT_TRUE(got.as_object().at("list").as_array()[2].as_array()[0].is_float());
  EXPECT_EQ(parseTOML("a.toml", ""), Value(Object{}));
}

// The separator becomes T, a zero offset becomes Z, and zeros at the end of the fraction go,
// together with the point if no digit is left. For ".999900-07:00" the time is first written as
// "00:32:00.999900000" and cut to "00:32:00.9999"; the offset of -420 minutes is then added as
// "-07:00". A time without an offset gets no suffix.
TEST(ParseTOML, DatesAndTimesBecomeNormalisedText) {
  struct Case {
    std::string_view value;
    std::string_view want;
  } cases[] = {
      {"1979-05-27 07:32:00Z", "1979-05-27T07:32:00Z"},
      {"1979-05-27T07:32:00+00:00", "1979-05-27T07:32:00Z"},
      {"1979-05-27T00:32:00.999900-07:00", "1979-05-27T00:32:00.9999-07:00"},
      {"1979-05-27T00:32:00.000+05:30", "1979-05-27T00:32:00+05:30"},
      {"1979-05-27T07:32:00", "1979-05-27T07:32:00"},
      {"1979-05-27T07:32:00.120", "1979-05-27T07:32:00.12"},
      {"0099-01-02", "0099-01-02"},
      {"07:32:00.500", "07:32:00.5"},
      {"07:32:00.000", "07:32:00"},
      {"07:32:00", "07:32:00"},
      {"00:00:01.000001", "00:00:01.000001"},
  };
  for (const auto& c : cases) {
    Value got = parseTOML("a.toml", fmt::format("v = {}\n", c.value));
    EXPECT_EQ(got, Value(Object{{"v", Value(c.want)}})) << c.value;
  }
}

TEST(ParseTOML, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"v = nan\n", "E_PARSE: d/a.toml: NaN has no JSON-equivalent form"},
      {"v = -nan\n", "E_PARSE: d/a.toml: NaN has no JSON-equivalent form"},
      {"v = inf\n", "E_PARSE: d/a.toml: +Inf has no JSON-equivalent form"},
      {"[t]\nv = [1.0, -inf]\n", "E_PARSE: d/a.toml: -Inf has no JSON-equivalent form"},
  };
  for (const auto& c : cases) {
    // These messages have no line, because the normaliser meets the value in the finished tree and
    // knows just the path. The sign of a NaN is dropped, that of an infinity is kept.
    Failure f = failureOf([&] { parseTOML("d/a.toml", c.text); });
    EXPECT_EQ(f.code, E_PARSE) << c.text;
    EXPECT_EQ(f.text, c.message) << c.text;
  }
}

TEST(ParseTOML, ReaderFailuresAreWrapped) {
  for (std::string_view text : {"a = 1\na = 2\n", "a = \n", "[t]\n[t]\n", "a = 1 b = 2\n",
                                "a = \"open\n", "a = [1, 2\n", "= 1\n"}) {
    Failure f = failureOf([&] { parseTOML("a.toml", text); });
    EXPECT_EQ(f.code, E_PARSE) << text;
    EXPECT_THAT(f.text, StartsWith("E_PARSE: a.toml: invalid TOML: ")) << text;
    // parseTOML adds the position itself, from the source region of the reader's error.
    EXPECT_THAT(f.text, HasSubstr("line ")) << text;
    EXPECT_TRUE(hasCause(f)) << text;
  }
}

TEST(ParseTOML, NestingIsBounded) {
  const std::string message = "E_PARSE: a.toml: nesting deeper than 1000 levels";
  // In dotted the last segment holds the value and opens no table: dotted(3) is "a.a.a = 1". In
  // header each segment names a table, so with the root a header of the same length nests one
  // level deeper.
  auto dotted = [](int segments) { return repeat("a.", segments - 1) + "a = 1\n"; };
  auto header = [](int segments) { return "[" + repeat("a.", segments - 1) + "a]\nx = 1\n"; };
  // The root table and 999 tables of the key.
  EXPECT_TRUE(parseTOML("a.toml", dotted(kMaxDepth)).is_object());
  // The root and 999 tables make 1000 levels. The scan counts a header segment twice, 1 + 2 * 999
  // = 1999, which stays within its bound of 2 * kMaxDepth.
  EXPECT_TRUE(parseTOML("a.toml", header(kMaxDepth - 1)).is_object());
  // The scan counts 1001 here and lets the text through; the normaliser then refuses it at its
  // 1001st table.
  EXPECT_EQ(failureOf([&] { parseTOML("a.toml", dotted(kMaxDepth + 1)); }).text, message);
  // The scan counts 1 + 2 * 1000 = 2001 and refuses at once. Both routes must give the same
  // message.
  EXPECT_EQ(failureOf([&] { parseTOML("a.toml", header(kMaxDepth)); }).text, message);
  // Far too deep for the reader to be given at all.
  EXPECT_EQ(failureOf([&] { parseTOML("a.toml", dotted(200000)); }).text, message);
  EXPECT_EQ(failureOf([&] { parseTOML("a.toml", header(200000)); }).text, message);
  // Dots in an inline table's key count as well: the root, the inline table and 200,000 dots give
  // 200,002.
  EXPECT_EQ(
      failureOf([&] { parseTOML("a.toml", "y = {" + repeat("b.", 200000) + "c = 1}\n"); }).text,
      message);
  // Arrays: the reader has a bound of its own, far below ours.
  Failure arrays = failureOf([&] { parseTOML("a.toml", "v = " + repeat("[", 5000)); });
  // The scan counts 1 + 5000 levels for this text and refuses it before the reader is called. Just
  // the code is checked.
  EXPECT_EQ(arrays.code, E_PARSE);
}

TEST(ParseTOML, NestingScanIsNotMisledByValues) {
  // Points and brackets inside values, strings and comments open no levels.
  std::string floats = "v = [" + repeat("1.5, ", 5000) + "2.5]\n";
  EXPECT_EQ(parseTOML("a.toml", floats).as_object().at("v").as_array().size(), 5001u);
  // 6000 opening brackets and 3000 points, either of which would pass the bound if the scan
  // counted them.
  std::string text = repeat("[.{", 3000);
  // Puts that text in all four string forms, a comment, a quoted key and a quoted header. The "h"
  // keeps the header's name apart from the quoted key, since TOML forbids opening a table on a
  // name that already holds a value.
  std::string doc = "s = \"" + text + "\"\n" + "l = '" + text + "'\n" + "m = \"\"\"\n" + text +
                    "\n\"\"\"\n" + "n = '''" + text + "'''\n" + "# " + text + "\n\"" + text +
                    "\" = 1\n" + "[\"h" + text + "\"]\n" + "d = 1979-05-27T07:32:00.5Z\n";
  Value got = parseTOML("a.toml", doc);
  EXPECT_EQ(got.as_object().at("s"), Value(text));
  EXPECT_EQ(got.as_object().at(text), Value(int64_t{1}));
  // The header must still have been read as one segment, with d inside its table and the fraction
  // of the time kept.
  EXPECT_EQ(got.as_object().at("h" + text).as_object().at("d"), Value("1979-05-27T07:32:00.5Z"));
  // Inline tables and arrays of them: the dotted keys inside count, levels close again.
  std::string inline_doc;
  for (int i = 0; i < 50; ++i) {
    // Doubled braces print as single ones. On each line the scan climbs from 1 to 8: array 2,
    // table 3, a.b.c 5, array 6, table 7, d.e 8. Closing a table gives back its own level and
    // those of its dotted key, so the count is 1 again at the line's end, after the empty table
    // too.
    inline_doc += fmt::format("k{} = [{{a.b.c = [1.5, {{d.e = 2}}]}}, {{}}]\n", i);
  }
  EXPECT_EQ(parseTOML("a.toml", inline_doc).as_object().size(), 50u);
}

}  // namespace
}  // namespace plydoc
