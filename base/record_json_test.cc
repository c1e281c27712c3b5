#include "base/record_json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/error_testing.h"

namespace quav::base::record_json {
namespace {

struct Inner {
  std::string name;
  int32_t n = 0;
  static constexpr auto kJsonMembers =
      std::tuple{Member{"name", &Inner::name}, Member{"n", &Inner::n, kOmitEmpty}};
};

struct Sample {
  std::string text;
  bool flag = false;
  int64_t big = 0;
  int32_t small = 0;
  std::optional<int64_t> maybe;
  std::vector<std::string> list;
  std::map<std::string, int64_t> counts;
  Inner inner;
  std::vector<Inner> inners;
  Time at{};
  Duration spent{};
  std::vector<std::string> nulled;

  static constexpr auto kJsonMembers = std::tuple{
      Member{"text", &Sample::text},
      Member{"flag", &Sample::flag, kOmitEmpty},
      Member{"big", &Sample::big},
      Member{"small", &Sample::small, kOmitEmpty},
      Member{"maybe", &Sample::maybe, kOmitEmpty},
      Member{"list", &Sample::list},
      Member{"counts", &Sample::counts, kOmitEmpty},
      Member{"inner", &Sample::inner},
      Member{"inners", &Sample::inners, kOmitEmpty},
      Member{"at", &Sample::at, kUnixMillis},
      Member{"spent", &Sample::spent, kMillis, kOmitEmpty},
      Member{"nulled", &Sample::nulled, kNullWhenEmpty},
  };
};

// Two members whose names differ only in case.
struct Twin {
  std::string lower, upper;
  static constexpr auto kJsonMembers =
      std::tuple{Member{"name", &Twin::lower}, Member{"Name", &Twin::upper}};
};

// The marks and forms of a line read member by member: some members lenient, others strict.
struct Line {
  std::string kind;
  int64_t count = 0;
  std::string payload;
  std::optional<std::vector<std::string>> tags;
  std::vector<Inner> items;
  Inner head;
  std::string id;
  static constexpr auto kJsonMembers = std::tuple{
      Member{"kind", &Line::kind, kLenient},
      Member{"count", &Line::count, kTruncated, kLenient},
      Member{"payload", &Line::payload, kRaw},
      Member{"tags", &Line::tags, kSifted<std::string>, kLenient},
      Member{"items", &Line::items, kSifted<Inner>},
      Member{"head", &Line::head, kAfresh},
      Member{"id", &Line::id, kAfresh},
  };
};

struct Count {
  int64_t n = 0;
  static constexpr auto kJsonMembers = std::tuple{Member{"n", &Count::n, kTruncated}};
};

std::string Failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

template <class T>
std::string DecodeFailure(std::string_view text, const ReadOptions& opts = {}) {
  return Failure([&] { Decode<T>(text, opts); });
}

TEST(RecordJsonWrite, MembersFormsAndMarks) {
  EXPECT_EQ(Encode(Sample{}),
            R"({"text":"","big":0,"list":[],"inner":{"name":""},"at":0,"nulled":null})");

  Sample s;
  s.text = "<a & b>\u2028";
  s.flag = true;
  s.big = INT64_MIN;
  s.small = -1;
  s.maybe = 0;  // present, though zero
  s.list = {"x", ""};
  s.counts = {{"b", 2}, {"a", 1}, {"", 0}};
  s.inner = {"in", 3};
  s.inners = {{"p", 0}, {"q", 1}};
  s.at = FromUnixMilli(-1);
  s.spent = -std::chrono::microseconds(2999);  // cut toward zero: -2 ms
  s.nulled = {"n"};
  const std::string compact =
      R"({"text":"\u003ca \u0026 b\u003e\u2028","flag":true,"big":-9223372036854775808,)"
      R"("small":-1,"maybe":0,"list":["x",""],"counts":{"":0,"a":1,"b":2},)"
      R"("inner":{"name":"in","n":3},"inners":[{"name":"p"},{"name":"q","n":1}],"at":-1,)"
      R"("spent":-2,"nulled":["n"]})";
  EXPECT_EQ(Encode(s), compact);

  // Only what JSON needs escaped.
  EXPECT_EQ(Encode(std::vector<std::string>{"<&>\u2028\u2029\x01\"\\/"},
                   WriteOptions{.html_safe = false}),
            "[\"<&>\u2028\u2029\\u0001\\\"\\\\/\"]");

  // Reading it back gives the same record.
  Sample back = Decode<Sample>(compact);
  EXPECT_EQ(Encode(back), compact);
  EXPECT_EQ(back.at, s.at);
  EXPECT_EQ(back.spent, -2 * kMillisecond);
}

TEST(RecordJsonWrite, Indented) {
  Sample s;
  s.text = "a: {b}, [c] \"d\" \\";
  s.inners = {{"p", 1}};
  EXPECT_EQ(Encode(s, WriteOptions{.indent = true}),
            "{\n"
            "  \"text\": \"a: {b}, [c] \\\"d\\\" \\\\\",\n"
            "  \"big\": 0,\n"
            "  \"list\": [],\n"
            "  \"inner\": {\n"
            "    \"name\": \"\"\n"
            "  },\n"
            "  \"inners\": [\n"
            "    {\n"
            "      \"name\": \"p\",\n"
            "      \"n\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"at\": 0,\n"
            "  \"nulled\": null\n"
            "}");
  EXPECT_EQ(Encode(std::map<std::string, int64_t>{}, WriteOptions{.indent = true}), "{}");
}

TEST(RecordJsonWrite, StrictTextRefusesWhatIsNotUtf8) {
  const WriteOptions strict{.strict_text = true};
  Sample bad_value;
  bad_value.inners = {{"\xff", 0}};
  Sample bad_key;
  bad_key.counts = {{"\xed\xa0\x80", 1}};  // a surrogate, spelled in UTF-8
  EXPECT_TRUE(ThrowsText([&] { Encode(bad_value, strict); }, "json: a string is not UTF-8"));
  EXPECT_TRUE(ThrowsText([&] { Encode(bad_key, strict); }, "json: a member name is not UTF-8"));
  // Without it the bad bytes become U+FFFD.
  EXPECT_EQ(Encode(std::vector<std::string>{"a\xff"}), R"(["a\ufffd"])");
  EXPECT_EQ(Encode(std::vector<std::string>{"\xc3\xa9"}, strict), "[\"\xc3\xa9\"]");
}

TEST(RecordJsonRead, StrictByDefault) {
  struct Case {
    const char* text;
    const char* failure;
  };
  const Case cases[] = {
      {R"({"text":"t","x":1})", "json: unknown field \"x\""},
      {R"({"Text":"t"})", "json: unknown field \"Text\""},
      {R"({"text":5})", "json: text must be a string, not 5"},
      {R"({"flag":"yes"})", "json: flag must be true or false, not a string"},
      {R"({"big":1.0})", "json: big must be a whole number within 64 bits, not 1.0"},
      {R"({"big":9223372036854775808})",
       "json: big must be a whole number within 64 bits, not 9223372036854775808"},
      {R"({"small":2147483648})",
       "json: small must be a whole number within 32 bits, not 2147483648"},
      {R"({"maybe":"1"})", "json: maybe must be a whole number within 64 bits, not a string"},
      {R"({"list":["a",true]})", "json: list[1] must be a string, not a boolean"},
      {R"({"counts":{"k":[]}})",
       "json: counts[\"k\"] must be a whole number within 64 bits, not an array"},
      {R"({"inners":[{"name":"a"},{"n":{}}]})",
       "json: inners[1].n must be a whole number within 32 bits, not an object"},
      {R"({"inner":{"name":"a","extra":null}})", "json: unknown field \"extra\""},
      {R"({"at":"2024-01-01"})", "json: at must be a whole number within 64 bits, not a string"},
      {R"([])", "json: the record must be an object, not an array"},
      {"null", "json: the record must be an object, not null"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeFailure<Sample>(c.text), c.failure) << c.text;
  // The whole text is one value.
  EXPECT_NE(DecodeFailure<Sample>(R"({"text":"t"} {})"), "");
  EXPECT_NE(DecodeFailure<Sample>(R"({"text":"t")"), "");
  EXPECT_NE(DecodeFailure<Sample>(""), "");
  EXPECT_EQ(DecodeFailure<Sample>(" \n{}\n"), "");
  // The root is named as the caller says, and lists name their elements from it.
  EXPECT_EQ(DecodeFailure<std::vector<Inner>>(R"([{},5])", ReadOptions{.root = "the list"}),
            "json: the list[1] must be an object, not 5");
}

TEST(RecordJsonRead, NullLeavesAMemberAsItWas) {
  Sample s;
  s.text = "kept";
  s.maybe = 4;
  s.list = {"gone"};
  s.counts = {{"gone", 1}};
  s.at = FromUnixMilli(5);
  s.spent = kSecond;
  DecodeInto(R"({"text":null,"maybe":null,"list":null,"counts":null,"at":null,"spent":null,)"
             R"("inner":null,"big":7,"big":8})",
             s);
  EXPECT_EQ(s.text, "kept");
  EXPECT_FALSE(s.maybe.has_value());  // null is what an absent value reads as
  EXPECT_TRUE(s.list.empty());
  EXPECT_TRUE(s.counts.empty());
  EXPECT_EQ(s.at, FromUnixMilli(5));
  EXPECT_EQ(s.spent, kSecond);
  EXPECT_EQ(s.big, 8);  // the last of a repeated member stands
}

TEST(RecordJsonRead, WholeNumbersWithinTheirWidth) {
  struct Case {
    const char* text;
    const char* failure;  // "" when read
  };
  const Case cases[] = {
      {"[32768]", "json: the record[0] must be a whole number within 16 bits, not 32768"},
      {"[1,-32769]", "json: the record[1] must be a whole number within 16 bits, not -32769"},
      {"[1.0]", "json: the record[0] must be a whole number within 16 bits, not 1.0"},
      {"[\"1\"]", "json: the record[0] must be a whole number within 16 bits, not a string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeFailure<std::vector<int16_t>>(c.text), c.failure) << c.text;
  }
  EXPECT_EQ(Decode<std::vector<int16_t>>("[32767,-32768,-0]"),
            (std::vector<int16_t>{32767, -32768, 0}));
  EXPECT_EQ(Encode(std::vector<int16_t>{INT16_MIN, 0, INT16_MAX}), "[-32768,0,32767]");
}

TEST(RecordJsonRead, RefusedNull) {
  struct Case {
    const char* text;
    const char* refused;      // under refuse_null; "" when read
    const char* in_elements;  // under refuse_null_elements
  };
  const Case cases[] = {
      {R"({"text":null})", "json: text must be a string, not null", ""},
      {R"({"flag":null})", "json: flag must be true or false, not null", ""},
      {R"({"big":null})", "json: big must be a whole number within 64 bits, not null", ""},
      {R"({"at":null})", "json: at must be a whole number within 64 bits, not null", ""},
      {R"({"spent":null})", "json: spent must be a whole number within 64 bits, not null", ""},
      {R"({"list":null})", "json: list must be an array, not null", ""},
      {R"({"counts":null})", "json: counts must be an object, not null", ""},
      {R"({"inner":null})", "json: inner must be an object, not null", ""},
      {R"({"counts":{"a":null}})",
       "json: counts[\"a\"] must be a whole number within 64 bits, not null", ""},
      {R"({"list":["a",null]})", "json: list[1] must be a string, not null",
       "json: list[1] must be a string, not null"},
      {R"({"inners":[{"name":null}]})", "json: inners[0].name must be a string, not null", ""},
      {R"({"inners":[{},null]})", "json: inners[1] must be an object, not null",
       "json: inners[1] must be an object, not null"},
      // An optional value is absent when null.
      {R"({"maybe":null})", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeFailure<Sample>(c.text, ReadOptions{.refuse_null = true}), c.refused) << c.text;
    EXPECT_EQ(DecodeFailure<Sample>(c.text, ReadOptions{.refuse_null_elements = true}),
              c.in_elements)
        << c.text;
  }
  // At the top too, and under lenient reading a member with a null element reads as empty.
  EXPECT_EQ(DecodeFailure<std::vector<std::string>>(R"(["a",null])",
                                                    ReadOptions{.refuse_null_elements = true}),
            "json: the record[1] must be a string, not null");
  Sample s = Decode<Sample>(R"({"list":["a",null],"text":"t"})",
                            ReadOptions{.lenient = true, .refuse_null_elements = true});
  EXPECT_TRUE(s.list.empty());
  EXPECT_EQ(s.text, "t");
  // Without either option a null element reads as the element's zero value.
  EXPECT_EQ(Decode<std::vector<std::string>>(R"(["a",null])"), (std::vector<std::string>{"a", ""}));
}

TEST(RecordJsonRead, NullAtTheTopReadsAsAbsentForAnOptionalValue) {
  using Texts = std::optional<std::vector<std::string>>;
  const ReadOptions strict{.strict_text = true};
  EXPECT_EQ(Decode<Texts>(" null\n", strict), std::nullopt);
  EXPECT_EQ(Decode<Texts>(R"(["a"])", strict), (std::vector<std::string>{"a"}));
  EXPECT_EQ(DecodeFailure<Texts>("null x", strict), "invalid character 'x' after top-level value");
  EXPECT_EQ(DecodeFailure<Texts>("5"), "json: the record must be an array, not 5");
  EXPECT_EQ(DecodeFailure<std::vector<std::string>>("null"),
            "json: the record must be an array, not null");
}

TEST(RecordJsonRead, FoldedNames) {
  const ReadOptions fold{.fold_names = true};
  Sample s = Decode<Sample>(R"({"TEXT":"a","Inner":{"NAME":"b"}})", fold);
  EXPECT_EQ(s.text, "a");
  EXPECT_EQ(s.inner.name, "b");
  // An exact match wins over a folded one, whatever the order.
  Twin t = Decode<Twin>(R"({"Name":"U","name":"L"})", fold);
  EXPECT_EQ(t.lower, "L");
  EXPECT_EQ(t.upper, "U");
  t = Decode<Twin>(R"({"NAME":"x"})", fold);
  EXPECT_EQ(t.lower, "x");
  // Folding is Unicode's simple folding, not ASCII's: the long s folds to s.
  EXPECT_EQ(Decode<Sample>("{\"\xc5\xbfmall\":3}", fold).small, 3);
  EXPECT_EQ(DecodeFailure<Sample>("{\"tex\":\"a\"}", fold), "json: unknown field \"tex\"");
}

TEST(RecordJsonRead, NamesPickedAsInAParsedTree) {
  const ReadOptions ascii{.fold_ascii_names = true, .skip_unknown = true};
  struct Case {
    std::string line;
    std::string text;
  };
  const Case cases[] = {
      // The exact name wins wherever it stands.
      {R"({"TEXT":"f","text":"e"})", "e"},
      {R"({"text":"e","TEXT":"f","Text":"g"})", "e"},
      // Repeated, the last one given stands.
      {R"({"text":"a","TEXT":"f","text":"b"})", "b"},
      {R"({"TEXT":"a","TEXT":"b"})", "b"},
      // Of the folded names, the first in byte order, whatever the order given.
      {R"({"tExt":"l","TeXT":"u"})", "u"},
      {R"({"TeXT":"u","tExt":"l"})", "u"},
      {R"({"teXt":"a","TEXT":"b","Text":"c"})", "b"},
      // None: the member keeps its zero value.
      {R"({"tex":"a","texts":"b"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode<Sample>(c.line, ascii).text, c.text) << c.line;

  // Only ASCII letters fold: the long s is another letter.
  EXPECT_EQ(Decode<Sample>("{\"\xc5\xbfmall\":3}", ascii).small, 0);
  EXPECT_EQ(Decode<Sample>(R"({"SMALL":3})", ascii).small, 3);

  // The value taken is the whole value: one taken later keeps nothing of one taken before, and
  // one passed over leaves nothing behind.
  Sample s = Decode<Sample>(R"({"Inner":{"n":3},"INNER":{"name":"a"},"inner":{"n":4}})", ascii);
  EXPECT_EQ(s.inner.name, "");
  EXPECT_EQ(s.inner.n, 4);
  s = Decode<Sample>(R"({"inner":{"name":"a"},"INNER":{"n":3},"list":["x"],"List":7})", ascii);
  EXPECT_EQ(s.inner.name, "a");
  EXPECT_EQ(s.inner.n, 0);
  EXPECT_EQ(s.list, std::vector<std::string>{"x"});
  // Names pick members inside nested records too.
  EXPECT_EQ(Decode<Sample>(R"({"INNER":{"NAME":"b","Name":"c"}})", ascii).inner.name, "b");
  // One name may give its value to two members whose names differ only in case.
  Twin t = Decode<Twin>(R"({"NAME":"x"})", ascii);
  EXPECT_EQ(t.lower, "x");
  EXPECT_EQ(t.upper, "x");
  t = Decode<Twin>(R"({"Name":"U","NAME":"x"})", ascii);
  EXPECT_EQ(t.lower, "x");
  EXPECT_EQ(t.upper, "U");
  // Kinds are still checked; a name matching no member is still refused unless skipped.
  EXPECT_EQ(DecodeFailure<Sample>(R"({"TEXT":1})", ascii), "json: text must be a string, not 1");
  EXPECT_EQ(DecodeFailure<Sample>(R"({"text":"a","TEXT":1})", ascii), "");
  EXPECT_EQ(DecodeFailure<Sample>(R"({"TEXT":"a","tex":1})", ReadOptions{.fold_ascii_names = true}),
            "json: unknown field \"tex\"");
}

TEST(RecordJsonRead, MaxDepth) {
  const ReadOptions shallow{.skip_unknown = true, .max_depth = 3};
  EXPECT_EQ(DecodeFailure<Sample>(R"({"x":[[1]]})", shallow), "");
  EXPECT_NE(DecodeFailure<Sample>(R"({"x":[[[1]]]})", shallow), "");
  EXPECT_EQ(DecodeFailure<Sample>(R"({"x":[[[1]]]})", ReadOptions{.skip_unknown = true}), "");
}

TEST(RecordJsonRead, SkipUnknown) {
  const ReadOptions skip{.skip_unknown = true};
  Sample s = Decode<Sample>(
      R"({"x":{"deep":[1,{"y":null}]},"text":"a","Text":"b","inner":{"z":[],"name":"n"}})", skip);
  EXPECT_EQ(s.text, "a");
  EXPECT_EQ(s.inner.name, "n");
  // Kinds are still checked, and a skipped value must still be well formed.
  EXPECT_EQ(DecodeFailure<Sample>(R"({"x":1,"text":2})", skip),
            "json: text must be a string, not 2");
  EXPECT_NE(DecodeFailure<Sample>(R"({"x":[1,}],"text":"a"})", skip), "");
}

TEST(RecordJsonRead, LenientGivesZeroValuesToMembersOfAnotherKind) {
  const ReadOptions lenient{.skip_unknown = true, .lenient = true};
  Sample s = Decode<Sample>(
      R"({"text":5,"big":"7","small":1.5,"maybe":[1],"list":["a",2],"counts":{"k":"v"},)"
      R"("inner":{"name":7,"n":3},"inners":[{"name":"p"},null],"at":"now","flag":null,)"
      R"("nulled":["after"]})",
      lenient);
  EXPECT_EQ(s.text, "");
  EXPECT_EQ(s.big, 0);
  EXPECT_EQ(s.small, 0);
  EXPECT_FALSE(s.maybe.has_value());
  EXPECT_TRUE(s.list.empty());
  EXPECT_TRUE(s.counts.empty());
  EXPECT_EQ(s.inner.name, "");  // the inner record's member alone
  EXPECT_EQ(s.inner.n, 3);
  EXPECT_TRUE(s.inners.empty());
  EXPECT_EQ(s.at, Time{});
  EXPECT_FALSE(s.flag);
  // The member after a passed-over value is read from where that value ended.
  EXPECT_EQ(s.nulled, std::vector<std::string>{"after"});

  // Null is of another kind: it empties what it stands for.
  Sample pre;
  pre.text = "was";
  DecodeInto(R"({"text":null})", pre, lenient);
  EXPECT_EQ(pre.text, "");
  // A repeated member: the last one stands, even when it is of another kind.
  EXPECT_EQ(Decode<Sample>(R"({"text":"a","text":1})", lenient).text, "");
  // Only members are forgiven.
  EXPECT_NE(DecodeFailure<Sample>("null", lenient), "");
  EXPECT_NE(DecodeFailure<std::vector<Inner>>(R"([{"name":"a"},5])", lenient), "");
  using Texts = std::map<std::string, std::string>;
  EXPECT_NE(DecodeFailure<Texts>(R"({"a":null})", lenient), "");
  EXPECT_EQ(Decode<std::vector<Inner>>(R"([{"name":1}])", lenient).size(), 1u);
  // A malformed text is never forgiven.
  EXPECT_NE(DecodeFailure<Sample>(R"({"text":[1,}]})", lenient), "");
}

TEST(RecordJsonRead, LenientMembersAmongStrictOnes) {
  const ReadOptions skip{.skip_unknown = true};
  // A lenient member of another kind, null included, reads as its zero value; the rest of the
  // line is still read.
  for (std::string_view v : {"5", "null", "[1,{}]", "{\"a\":\"b\"}", "true"}) {
    Line l = Decode<Line>(fmt::format(R"({{"kind":"a","kind":{},"id":"i"}})", v), skip);
    EXPECT_EQ(l.kind, "") << v;
    EXPECT_EQ(l.id, "i") << v;
  }
  // A strict member of another kind refuses the whole line, with the text it always had.
  EXPECT_EQ(DecodeFailure<Line>(R"({"kind":1,"id":5})", skip), "json: id must be a string, not 5");
  EXPECT_EQ(DecodeFailure<Line>(R"({"head":[]})", skip),
            "json: head must be an object, not an array");
  // Afresh: null and a repeated member keep nothing of what came before.
  Line l = Decode<Line>(R"({"head":{"name":"a","n":2},"head":{"n":3},"id":"x","id":null})", skip);
  EXPECT_EQ(l.head.name, "");
  EXPECT_EQ(l.head.n, 3);
  EXPECT_EQ(l.id, "");
  Line kept = Decode<Line>(R"({"head":{"name":"a"},"head":null})", skip);
  EXPECT_EQ(kept.head.name, "");
}

TEST(RecordJsonRead, TruncatedNumbers) {
  struct Case {
    std::string value;
    int64_t want;
  };
  const Case cases[] = {
      {"7", 7},
      {"-2.9", -2},
      {"2.9e2", 290},
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
      {"9223372036854775807", INT64_MAX},      // a double: 2^63, held within the width
      {"9007199254740993", 9007199254740992},  // read as the double it is nearest to
      {"1e999", 0},  // beyond a double: of another kind, so lenient gives zero
      {"\"7\"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode<Line>(R"({"count":)" + c.value + "}").count, c.want) << c.value;
  }
  EXPECT_EQ(DecodeFailure<Count>(R"({"n":"7"})"), "json: n must be a number, not a string");
  EXPECT_EQ(DecodeFailure<Count>(R"({"n":1e999})"), "json: n must be a number, not 1e999");
  EXPECT_EQ(Encode(Count{.n = -4}), R"({"n":-4})");
}

TEST(RecordJsonRead, RawValuesKeepTheirOwnText) {
  const ReadOptions skip{.skip_unknown = true};
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {R"({"payload" :  {"b": [1.50, "é"] } })", R"({"b": [1.50, "é"] })"},
      {R"({"payload":null})", "null"},
      {R"({"payload":-0.0e1,"kind":"k"})", "-0.0e1"},
      {R"({"kind":"k"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode<Line>(c.line, skip).payload, c.want) << c.line;
  EXPECT_EQ(Decode<Line>(R"({"payload":"x"})").payload, R"("x")");
  // Raw values are written as they are.
  Line w;
  w.payload = R"({"a":1})";
  EXPECT_NE(Encode(w).find(R"("payload":{"a":1})"), std::string::npos);
  w.payload.clear();
  EXPECT_NE(Encode(w).find(R"("payload":null)"), std::string::npos);
  // A reader handed over in use has no text to keep.
  json::Reader r(R"({"payload":1})");
  Line l;
  EXPECT_EQ(Failure([&] { Read(r, l, ""); }), "json: a raw value is read from a whole text");
}

TEST(RecordJsonRead, SiftedListsPassOverElementsOfAnotherKind) {
  const ReadOptions skip{.skip_unknown = true};
  Line l = Decode<Line>(R"({"tags":["a",1,null,{"x":"y"},"b"],"items":[{"name":"p"},3,null,)"
                        R"({"name":2},{"name":"q","n":1}]})",
                        skip);
  EXPECT_EQ(l.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(l.items.size(), 2u);  // the element whose member is of another kind is passed over
  EXPECT_EQ(l.items[0].name, "p");
  EXPECT_EQ(l.items[1].name, "q");
  // An optional sifted list: absent for null or a value of another kind, present when empty.
  EXPECT_FALSE(Decode<Line>(R"({"tags":null})").tags.has_value());
  EXPECT_FALSE(Decode<Line>(R"({"tags":"a"})").tags.has_value());
  EXPECT_EQ(Decode<Line>(R"({"tags":[]})").tags, std::vector<std::string>{});
  // The list itself keeps its kind unless its member is lenient.
  EXPECT_EQ(DecodeFailure<Line>(R"({"items":{}})"), "json: items must be an array, not an object");
  // A malformed element is never passed over.
  EXPECT_NE(DecodeFailure<Line>(R"({"tags":["a",{]})"), "");
  Line w;
  w.tags = std::vector<std::string>{"t"};
  EXPECT_NE(Encode(w).find(R"("tags":["t"])"), std::string::npos);
}

TEST(RecordJsonRead, StrictText) {
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"{\"text\":\"\xc3\xa9 \\u00e9 \\ud83d\\ude00\"}", false},
      {"{\"text\":\"\xff\"}", true},
      {"{\"x\":\"\xed\xa0\x80\"}", true},  // in a member passed over too
      {R"({"text":"\ud800"})", true},
      {R"({"text":"\ud800\u0041"})", true},
      {R"({"text":"\udc00"})", true},
      {R"({"text":"\\ud800"})", false},  // an escaped backslash, then letters
      {R"({"x":1e999})", true},
      {R"({"x":-1e999})", true},
      {R"({"x":1e-999})", false},
  };
  const ReadOptions strict{.skip_unknown = true, .strict_text = true};
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeFailure<Sample>(c.text, strict) != "", c.refused) << c.text;
    // Without the option the reader mends or passes what it meets.
    EXPECT_EQ(DecodeFailure<Sample>(c.text, ReadOptions{.skip_unknown = true}), "") << c.text;
  }
  EXPECT_EQ(Decode<Sample>(R"({"text":"\ud800"})").text, "\xef\xbf\xbd");
}

TEST(RecordJsonRead, FromAReaderInUse) {
  // Read takes one value and leaves the rest of the text to its caller.
  json::Reader r(R"({"name":"a"} tail)");
  Inner first;
  Read(r, first, "");
  EXPECT_EQ(first.name, "a");
  // Paths start from the one given.
  json::Reader nested(R"({"n":"x"})");
  Inner i;
  EXPECT_EQ(Failure([&] { Read(nested, i, "outer[2]"); }),
            "json: outer[2].n must be a whole number within 32 bits, not a string");
}

}  // namespace
}  // namespace quav::base::record_json
