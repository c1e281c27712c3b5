/*
 * Pins the exact spelling of strings, keys, floats, inline values and whole documents as the TOML
 * writer gives them, then parses written text back to show that it still means the same. Spelling
 * is compared with hand-written expectations; meaning is judged by toml++, with the JSON reader as
 * a second judge for strings and parseTOML for one full document. The tests share two small
 * helpers and no state, so their order does not matter.
 */
#include "plydoc/toml_text.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "base/json.h"
#include "plydoc/parse.h"
#include "plydoc/value.h"

namespace plydoc {
namespace {

// The text TOML reads from `v = <spelled>`, or a failure naming the reader's complaint.
std::string readString(const std::string& spelled) {
  toml::table t = toml::parse("v = " + spelled + "\n");
  // Anything but a string gives the fallback, which then fails the caller's comparison. The
  // std::string is made while t, which owns the viewed text, is still alive.
  return std::string(t["v"].value_or(std::string_view("<not a string>")));
}

// The text the JSON reader reads from the same spelling.
std::string readJSONString(const std::string& spelled) {
  quav::base::json::Reader r(spelled);
  if (r.Next() != quav::base::json::Token::kString) return "<not a string>";
  std::string s = r.Str();
  r.Next();  // nothing may follow
  return s;
}

// A byte that decodes as an error of size 1 becomes U+FFFD by itself, so the cut-short \xe2\x82
// gives two of them. A genuine U+FFFD is three bytes long and is copied as it stands.
TEST(TOMLString, EscapesAndReadsBackAsTheSameText) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string spelled;
    std::string read;  // what a reader gives back, when not the text itself
  } cases[] = {
      {"", R"("")", ""},
      {"plain é 中 \xe2\x80\xa8 \xef\xbf\xbd", "\"plain é 中 \xe2\x80\xa8 \xef\xbf\xbd\"", ""},
      {R"(say "hi" \ there)", R"("say \"hi\" \\ there")", ""},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")", ""},
      {std::string("\0\x01\x1b\x1f", 4), R"("\u0000\u0001\u001B\u001F")", ""},
      {"del\x7f.", R"("del\u007F.")", ""},
      {"\xc2\x80 \xc2\x9f", "\"\xc2\x80 \xc2\x9f\"", ""},  // C1 controls may stand as they are
      {"<a & b>", R"("\u003ca \u0026 b\u003e")", ""},
      {"'single' #hash =eq [x] {y}", R"("'single' #hash =eq [x] {y}")", ""},
      // Bytes that are not UTF-8, each as U+FFFD.
      {"a\xff", "\"a" + fffd + "\"", "a" + fffd},
      {"\xe2\x82", "\"" + fffd + fffd + "\"", fffd + fffd},
      {"\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\"", fffd + fffd + fffd},  // a surrogate
  };
  for (const Case& c : cases) {
    const std::string spelled = tomlString(c.text);
    EXPECT_EQ(spelled, c.spelled) << c.text;
    // An empty `read` stands for the text itself, which also fits the empty text.
    const std::string want = c.read.empty() ? c.text : c.read;
    EXPECT_EQ(readString(spelled), want) << spelled;
    EXPECT_EQ(readJSONString(spelled), want) << spelled;
  }
}

TEST(TOMLKey, BareOnlyWhenEveryCharacterMayBe) {
  struct Case {
    std::string key;
    std::string spelled;
  } cases[] = {
      {"model", "model"},
      {"web_search-2", "web_search-2"},
      {"1", "1"},
      {"-", "-"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a.b", R"("a.b")"},
      {"it's", R"("it's")"},
      {"x\ty", R"("x\ty")"},
      {"é", R"("é")"},
      {"a=b", R"("a=b")"},
      {"[t]", R"("[t]")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tomlKey(c.key), c.spelled) << c.key;
    // Quoting adds at least two characters, so the spelling equals the key exactly when the key
    // was left bare.
    EXPECT_EQ(tomlBareKey(c.key), c.spelled == c.key) << c.key;
    toml::table t = toml::parse(tomlKey(c.key) + " = 1\n");
    ASSERT_EQ(t.size(), 1u) << c.key;
    // The size alone would not do: a.b left bare would also give one top-level entry, a, with b
    // nested under it.
    EXPECT_EQ(t.begin()->first.str(), c.key);
  }
}

TEST(TOMLFloat, ShortestDigitsThatReadBackAsAFloat) {
  struct Case {
    double f;
    std::string spelled;
  } cases[] = {
      {2.5, "2.5"},
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e6, "1e+06"},
      {2.5e-05, "2.5e-05"},
      {1e300, "1e+300"},
      {123456.5, "123456.5"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tomlFloat(c.f), c.spelled) << c.spelled;
    toml::table t = toml::parse("v = " + tomlFloat(c.f));
    // 2.0 formatted as a plain 2 would read as an integer and fail here, hence the added .0; 1e+06
    // needs none, its exponent already marking a float.
    ASSERT_TRUE(t["v"].is_floating_point()) << c.spelled;
    const double back = *t["v"].value<double>();
    EXPECT_EQ(back, c.f) << c.spelled;
    // -0.0 == 0.0 holds, so only the sign bit shows a lost minus.
    EXPECT_EQ(std::signbit(back), std::signbit(c.f)) << c.spelled;
  }
  EXPECT_EQ(tomlFloat(std::nan("")), "nan");
  EXPECT_TRUE(std::isnan(*toml::parse("v = nan")["v"].value<double>()));
}

TEST(TOMLText, InlineValuesSpacedOrTight) {
  const toml::table doc = toml::parse(R"(
    t = { b = "x", "a b" = [1, 2.0, { c = true }], e = {} }
    when = 1979-05-27T00:32:00.500-07:00
    day = 1979-05-27
    at = 07:32:00
    none = []
  )");
  // The tree iterates its keys in byte order, so "a b" comes before b although the source has them
  // the other way round.
  EXPECT_EQ(tomlText(*doc.get("t")), R"({ "a b" = [1, 2.0, { c = true }], b = "x", e = {} })");
  EXPECT_EQ(tomlText(*doc.get("t"), InlineTables::kTight),
            R"({"a b" = [1, 2.0, {c = true}], b = "x", e = {}})");
  EXPECT_EQ(tomlText(*doc.get("when")), "1979-05-27T00:32:00.5-07:00");
  EXPECT_EQ(tomlText(*doc.get("day")), "1979-05-27");
  EXPECT_EQ(tomlText(*doc.get("at")), "07:32:00");
  EXPECT_EQ(tomlText(*doc.get("none")), "[]");
  for (InlineTables layout : {InlineTables::kSpaced, InlineTables::kTight}) {
    toml::table back = toml::parse("v = " + tomlText(doc, layout));
    EXPECT_EQ(*back["v"].as_table(), doc);
  }
}

TEST(WriteTOML, ValuesThenEachTableUnderItsHeader) {
  toml::table doc = toml::parse(R"(
    top = 1
    [only.tables.here]
    x = "<x>"
    [only.empty]
    [mixed]
    v = 2
    [mixed.inner]
    w = 3
    ["odd key"."x\ty"]
    "it's" = "a\u007f\"b"
    [[rows]]
    n = 1
    [[rows]]
    n = 2
  )");
  // "odd key" and only get no header, as they hold nothing but sub-tables. only.empty must have
  // one: with no values and no sections below it, nothing else would record it.
  EXPECT_EQ(writeTOML(doc), R"(top = 1

[mixed]
v = 2

[mixed.inner]
w = 3

["odd key"."x\ty"]
"it's" = "a\u007F\"b"

[only.empty]

[only.tables.here]
x = "\u003cx\u003e"

[[rows]]
n = 1

[[rows]]
n = 2
)");
  EXPECT_EQ(writeTOML(toml::table{}), "");
  toml::table headers_only;
  headers_only.insert("a", toml::table{{"b", 1}});
  // No blank line leads the text, since one is added only after something has been written.
  EXPECT_EQ(writeTOML(headers_only), "[a]\nb = 1\n");
  // An array that holds anything but tables, or nothing, stays inline.
  EXPECT_EQ(writeTOML(toml::parse("a = [{ n = 1 }, []]\nb = []\n")),
            "a = [{ n = 1 }, []]\nb = []\n");
}

// Arrays of tables built by headers, nested deeper than a reader takes nested values, are
// written as headers again, and so read back.
TEST(WriteTOML, DeepArraysOfTablesReadBack) {
  std::string text;
  std::string path = "a";
  for (int i = 0; i < 300; ++i) {
    // Each round opens an array inside the last element of the one before: round 0 writes [[a]]
    // and [a.t], round 1 [[a.a]] and [a.a.t].
    text += "[[" + path + "]]\nx = " + std::to_string(i) + "\n[" + path + ".t]\ny = 1\n";
    path += ".a";
  }
  const toml::table doc = toml::parse(text);
  const std::string written = writeTOML(doc);
  toml::table back;
  ASSERT_NO_THROW(back = toml::parse(written));
  EXPECT_EQ(back, doc);
}

// A document with every kind of value and awkward keys and texts, written and read again: toml++
// gives the same tree, the document reader the same values, and the text writes as itself.
TEST(WriteTOML, WritingThenReadingGivesBackTheValues) {
  const std::string text = R"(
    title = "line\nbreak\ttab \"quoted\" back\\slash \u0001 \u007f <&> é"
    'literal key' = 'C:\path'
    "" = "empty key"
    n = -9223372036854775808
    hex = 0xff
    f = 6.02e23
    small = 1e-7
    whole = 3.0
    ok = false
    when = 1979-05-27T07:32:00Z
    local = 1979-05-27T07:32:00.999
    day = 1979-05-27
    at = 00:00:01.000001
    list = [[1, 2], ["a", { "k k" = 'v' }], []]
    multi = """
two
lines"""
    [servers."a.b".c]
    port = 8080
    [[agents]]
    name = "a"
    [agents.tools]
    x = 1
    [[agents]]
    name = "b"
  )";
  const toml::table doc = toml::parse(text);
  const std::string written = writeTOML(doc);
  toml::table back;
  ASSERT_NO_THROW(back = toml::parse(written)) << written;
  EXPECT_EQ(back, doc) << written;
  // The first writing changes spellings (0xff becomes 255, the multi-line text gets \n escapes),
  // so the stable form to compare with is `written`, not `text`.
  EXPECT_EQ(writeTOML(back), written);
  EXPECT_EQ(parseTOML("written.toml", written), parseTOML("given.toml", text)) << written;
}

}  // namespace
}  // namespace plydoc
