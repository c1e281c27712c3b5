/*
 * Checks the canonical text and the pointer edits against exact expected strings, error messages
 * included. Most tests are tables of cases run through one loop, with trees built from JSON text
 * by J. The edit tests share runEdits, which also verifies that a refused edit leaves its tree
 * untouched. Since the text is compared byte for byte, a change in layout, escaping, number form
 * or message wording shows up here.
 */
#include "plydoc/canon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plydoc/error.h"
#include "plydoc/parse.h"

namespace plydoc {
namespace {

Value J(std::string_view text) { return parseJSON("tree.json", text); }

// Empty containers stay on one line at any depth, while a filled one puts each member on its own
// line, two spaces deeper than its parent. The input keys are out of order on purpose, as the
// output must sort them at both levels.
TEST(FormatJSON, Layout) {
  EXPECT_EQ(formatJSON(Value(Object{})), "{}\n");
  EXPECT_EQ(formatJSON(Value(Array{})), "[]\n");
  EXPECT_EQ(formatJSON(Value()), "null\n");
  EXPECT_EQ(formatJSON(Value("x")), "\"x\"\n");
  EXPECT_EQ(formatJSON(J(R"({"z": {"b": [1, {"c": null}, []], "a": {}}, "e": [], "t": true,
                             "f": false})")),
            "{\n"
            "  \"e\": [],\n"
            "  \"f\": false,\n"
            "  \"t\": true,\n"
            "  \"z\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1,\n"
            "      {\n"
            "        \"c\": null\n"
            "      },\n"
            "      []\n"
            "    ]\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(formatJSON(J("[[1, 2]]")), "[\n  [\n    1,\n    2\n  ]\n]\n");
}

// The order is that of unsigned bytes, not of a language: "B" (0x42) comes before "a" (0x61), "a"
// before its extension "a0", and é last, since its first byte 0xC3 is above "~" (0x7E). The empty
// key precedes all others.
TEST(FormatJSON, KeysInByteOrder) {
  Value v = J(R"({"\u00e9": 1, "a0": 2, "a": 3, "B": 4, "~": 5, "": 6})");
  EXPECT_EQ(formatJSON(v),
            "{\n  \"\": 6,\n  \"B\": 4,\n  \"a\": 3,\n  \"a0\": 2,\n  \"~\": 5,\n"
            "  \"\xc3\xa9\": 1\n}\n");
}

// The two objects get their members in opposite order, so equal text shows that insertion order
// leaves no trace.
TEST(FormatJSON, EqualTreesGiveTheSameText) {
  Object a;
  a.emplace("y", Value(Array{Value(1), Value(2.5)}));
  a.emplace("x", Value("s"));
  Object b;
  b.emplace("x", Value("s"));
  b.emplace("y", Value(Array{Value(1), Value(2.5)}));
  EXPECT_EQ(formatJSON(Value(a)), formatJSON(Value(b)));
  // The text reads back as the same tree.
  Value tree = J(R"({"k": [1, -2.5e-07, "\u0001\"", {"n": null}], "e": {}})");
  // Compares trees, not text: the small float goes through the exponent form, and the string holds
  // both a control byte and a quote, so each has to survive writing and parsing.
  EXPECT_EQ(parseJSON("again.json", formatJSON(tree)), tree);
}

TEST(FormatJSON, StringEscapes) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"a\tb\x1f\xc3\xa9", "\"a\\tb\\u001f\xc3\xa9\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {std::string_view("\x00\x01\x0b", 3), "\"\\u0000\\u0001\\u000b\""},
      {"/<>&\x7f", "\"/<>&\x7f\""},
      {"\xe2\x80\xa8\xf0\x9f\x98\x80", "\"\xe2\x80\xa8\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatJSON(Value(c.text)), std::string(c.want) + "\n") << c.text;
    // Keys are written the same way.
    Object o;
    o.emplace(std::string(c.text), Value());
    EXPECT_EQ(formatJSON(Value(std::move(o))), "{\n  " + std::string(c.want) + ": null\n}\n");
  }
}

// Several cases sit on either side of a switch in form: 123456.5 and 1234567.5 for large values,
// 0.0001 and 0.000025 for small ones, and 2^53 - 1 and 2^53 for integers. The smallest and largest
// doubles check that the shortest digits hold at the extremes.
TEST(FormatJSON, Numbers) {
  struct Case {
    double f;
    std::string_view want;
  } cases[] = {
      {3.0, "3"},
      {-0.0, "0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {123456.5, "123456.5"},
      {1234567.5, "1.2345675e+06"},
      {0.0001, "0.0001"},
      {0.000025, "2.5e-05"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {-1.5e-300, "-1.5e-300"},
      {0.1, "0.1"},
      {100000.25, "100000.25"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatJSON(Value(c.f)), std::string(c.want) + "\n") << c.f;
  // Integers take their own path, so even the int64 limits are written in full and never in
  // exponent form, unlike a double of that size.
  EXPECT_EQ(formatJSON(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808\n");
  EXPECT_EQ(formatJSON(Value(std::numeric_limits<int64_t>::max())), "9223372036854775807\n");
}

// An empty pointer has no tokens and names the root, while "/" has one empty token and names the
// member with the empty key. "~01" and "~10" check the decoding order: the first gives "~1", the
// second a slash followed by 0.
TEST(ParsePointer, Tokens) {
  struct Case {
    std::string_view pointer;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},           {"/", {""}},
      {"/a", {"a"}},      {"/a/", {"a", ""}},
      {"//", {"", ""}},   {"/a~1b", {"a/b"}},
      {"/m~0n", {"m~n"}}, {"/~01", {"~1"}},
      {"/~10", {"/0"}},   {"/list/0/x y", {"list", "0", "x y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePointer(c.pointer), c.want) << c.pointer;
}

// The message quotes the whole pointer, not just the bad token. In "/~/x" the tilde is followed by
// a separator, which does not complete an escape.
TEST(ParsePointer, Refusals) {
  struct Case {
    std::string_view pointer;
    std::string_view message;
  } cases[] = {
      {"a", "E_PATH: pointer \"a\" must be empty or start with \"/\""},
      {"#/a", "E_PATH: pointer \"#/a\" must be empty or start with \"/\""},
      {"/a~2", "E_PATH: pointer \"/a~2\": \"~\" must be followed by 0 or 1"},
      {"/a~", "E_PATH: pointer \"/a~\": \"~\" must be followed by 0 or 1"},
      {"/~/x", "E_PATH: pointer \"/~/x\": \"~\" must be followed by 0 or 1"},
  };
  for (const auto& c : cases) {
    try {
      parsePointer(c.pointer);
      // Reached only when the pointer was accepted; without it such a case would pass unnoticed.
      ADD_FAILURE() << c.pointer;
    } catch (const Error& e) {
      EXPECT_EQ(e.Code(), E_PATH);
      EXPECT_STREQ(e.what(), std::string(c.message).c_str());
    }
  }
}

TEST(EscapePointerToken, RoundTrips) {
  EXPECT_EQ(escapePointerToken("a/b~c"), "a~1b~0c");
  EXPECT_EQ(escapePointerToken("~1"), "~01");
  EXPECT_EQ(escapePointerToken(""), "");
  // "~1" is the telling token: left unescaped it would come back as a slash.
  for (std::string_view token : {"a/b~c", "~1", "/~/", "plain", ""}) {
    EXPECT_EQ(parsePointer("/" + escapePointerToken(token)),
              std::vector<std::string>{std::string(token)});
  }
}

// The largest int64 is accepted and the next number is not, although size_t could hold it on a
// 64-bit platform. "01" and "00" are refused so that each element has exactly one spelling.
TEST(ArrayIndex, DigitsWithoutLeadingZeros) {
  struct Case {
    std::string_view token;
    std::optional<size_t> want;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"120", 120},
      {"9223372036854775807", size_t{9223372036854775807u}},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"01", std::nullopt},
      {"00", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(arrayIndex(c.token), c.want) << c.token;
}

// One row for either edit. Nothing marks a row as a success or a refusal: which way want is read
// depends on whether the edit throws.
struct EditCase {
  std::string_view tree;
  std::string_view pointer;
  std::string_view value;  // JSON text; unused by removeAt
  std::string_view want;   // the tree after, or the refusal's text
};

// Runs each case on a freshly parsed tree, so no case sees the edits of another. An unexpected
// refusal fails as well, because its message is then compared with the text of a tree.
void runEdits(bool set, const std::vector<EditCase>& cases) {
  for (const auto& c : cases) {
    Value tree = J(c.tree);
    // Has to be copied before the edit, as it is what a refused edit is compared with.
    const Value before = tree;
    SCOPED_TRACE(fmt::format("{} {} on {}", set ? "setAt" : "removeAt", c.pointer, c.tree));
    try {
      if (set) {
        // The value is parsed only on this branch, which lets the removal cases leave it empty.
        setAt(tree, c.pointer, J(c.value));
      } else {
        removeAt(tree, c.pointer);
      }
      // Formatting want as well makes its spacing and key order irrelevant, and a mismatch prints
      // as readable text.
      EXPECT_EQ(formatJSON(tree), formatJSON(J(c.want)));
      EXPECT_EQ(tree, J(c.want));
    } catch (const Error& e) {
      EXPECT_EQ(e.Code(), E_PATH);
      EXPECT_STREQ(e.what(), std::string(c.want).c_str());
      // A refusal changes nothing.
      EXPECT_EQ(tree, before);
    }
  }
}

// Accepted edits come first, then refusals. "/a/0" on an empty tree creates an object with the
// member "0", not an array. "/list/01" is reported as out of range because a malformed index and
// one that is too large share a message. For "/a/b/c" with a string at a, the message names "b",
// the token that could not be applied, not the scalar's own key.
TEST(SetAt, Cases) {
  runEdits(
      true,
      {
          {R"({"a": 1})", "", R"([true])", R"([true])"},
          {R"({})", "/a", "1", R"({"a": 1})"},
          {R"({"a": 1})", "/a", R"({"x": 2})", R"({"a": {"x": 2}})"},
          {R"({})", "/", "1", R"({"": 1})"},
          {R"({})", "/a~1b", "1", R"({"a/b": 1})"},
          {R"({"list": [1, 2, 3]})", "/list/-", "4", R"({"list": [1, 2, 3, 4]})"},
          {R"({"list": [1, 2, 3]})", "/list/3", "4", R"({"list": [1, 2, 3, 4]})"},
          {R"({"list": [1, 2, 3]})", "/list/0", "9", R"({"list": [9, 2, 3]})"},
          {R"({"o": {"list": [[]]}})", "/o/list/0/-", "1", R"({"o": {"list": [[1]]}})"},
          {R"([1])", "/-", "2", R"([1, 2])"},
          {R"([1])", "/0", "2", R"([2])"},
          {R"({})", "/a/b/c", "1", R"({"a": {"b": {"c": 1}}})"},
          {R"({"a": {"x": 1}})", "/a/b/c", "1", R"({"a": {"x": 1, "b": {"c": 1}}})"},
          {R"({})", "/a/0", "1", R"({"a": {"0": 1}})"},
          {R"({"l": [{"k": 1}]})", "/l/0/k", "2", R"({"l": [{"k": 2}]})"},
          {R"({"list": [1, 2, 3]})", "/list/4", "4",
           R"(E_PATH: pointer "/list/4": array index "4" is out of range (0..3))"},
          {R"({"list": [1, 2, 3]})", "/list/01", "4",
           R"(E_PATH: pointer "/list/01": array index "01" is out of range (0..3))"},
          {R"([])", "/a", "1", R"(E_PATH: pointer "/a": array index "a" is out of range (0..0))"},
          {R"({"a": "s"})", "/a/b", "1",
           R"(E_PATH: pointer "/a/b": cannot set a member of a scalar)"},
          {R"({"a": null})", "/a/b", "1",
           R"(E_PATH: pointer "/a/b": cannot set a member of a scalar)"},
          {R"(7)", "/a", "1", R"(E_PATH: pointer "/a": cannot set a member of a scalar)"},
          {R"({"a": "s"})", "/a/b/c", "1",
           R"(E_PATH: pointer "/a/b/c": cannot descend into a scalar at "b")"},
          {R"({"l": [1]})", "/l/1/x", "1",
           R"(E_PATH: pointer "/l/1/x": array index "1" does not exist)"},
          {R"({"l": [1]})", "/l/-/x", "1",
           R"(E_PATH: pointer "/l/-/x": array index "-" does not exist)"},
          {R"({})", "a", "1", R"(E_PATH: pointer "a" must be empty or start with "/")"},
          {R"({})", "/a~2", "1", R"(E_PATH: pointer "/a~2": "~" must be followed by 0 or 1)"},
      });
}

// Here "/list/-" is refused, as no element stands at that position. A missing member has two
// messages: "/b" says there is nothing to remove, while "/b/c" fails earlier, during the walk, and
// names only the member it could not find.
TEST(RemoveAt, Cases) {
  runEdits(false,
           {
               {R"({"a": 1, "b": 2})", "/a", "", R"({"b": 2})"},
               {R"({"a": {"b": {"c": 1, "d": 2}}})", "/a/b/c", "", R"({"a": {"b": {"d": 2}}})"},
               {R"({"list": [1, 2, 3]})", "/list/1", "", R"({"list": [1, 3]})"},
               {R"({"list": [1, 2, 3]})", "/list/2", "", R"({"list": [1, 2]})"},
               {R"({"list": [1]})", "/list/0", "", R"({"list": []})"},
               {R"([[1, 2]])", "/0/0", "", R"([[2]])"},
               {R"([1, 2])", "/0", "", R"([2])"},
               {R"({"": 1})", "/", "", R"({})"},
               {R"({"a": 1})", "", "", R"(E_PATH: the root value cannot be removed)"},
               {R"({"list": [1]})", "/list/-", "",
                R"(E_PATH: pointer "/list/-": array index "-" does not exist)"},
               {R"({"list": [1]})", "/list/1", "",
                R"(E_PATH: pointer "/list/1": array index "1" does not exist)"},
               {R"({"list": [1]})", "/list/00", "",
                R"(E_PATH: pointer "/list/00": array index "00" does not exist)"},
               {R"({"a": 1})", "/b", "", R"(E_PATH: pointer "/b": no member "b" to remove)"},
               {R"({"a": 1})", "/b/c", "", R"(E_PATH: pointer "/b/c": no member "b")"},
               {R"({"l": []})", "/l/0/c", "",
                R"(E_PATH: pointer "/l/0/c": array index "0" does not exist)"},
               {R"({"a": true})", "/a/b/c", "",
                R"(E_PATH: pointer "/a/b/c": cannot descend into a scalar at "b")"},
               {R"({"a": null})", "/a/b", "",
                R"(E_PATH: pointer "/a/b": cannot remove a member of a scalar)"},
               {R"("s")", "/0", "", R"(E_PATH: pointer "/0": cannot remove a member of a scalar)"},
           });
}

// Removing the last element leaves the array itself in place, and it is then written in the
// one-line empty form.
TEST(RemoveAt, EmptiedArrayIsWrittenEmpty) {
  Value tree = J(R"({"list": ["only"]})");
  removeAt(tree, "/list/0");
  EXPECT_EQ(formatJSON(tree), "{\n  \"list\": []\n}\n");
}

}  // namespace
}  // namespace plydoc
