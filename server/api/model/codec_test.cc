// The JSON form of records: which members are written under each mark, the form of every type,
// and what reading accepts and refuses.
#include "server/api/model/codec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "server/api/model/common.h"
#include "server/api/model/testdata/shapes.h"

namespace quav::api {
namespace {

using model::ReadOptions;

// The failure text of reading json into R, or "" when it reads.
template <class R>
std::string ReadFailure(std::string_view json, const ReadOptions& o = {}) {
  // The record that was read is dropped, since only the failure matters here. Only base::Error is
  // caught, so an exception of any other type escapes and fails the calling test. As "" stands for
  // success, callers compare with "" or use empty() to ask for a clean read.
  try {
    FromJSON<R>(json, o);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

// Writing the read record again gives the same text.
template <class R>
void ExpectRoundTrip(std::string_view json) {
  // The comparison is byte for byte, so the text given must already be in the written form:
  // required members all present, members in declaration order, no spaces and the writer's own
  // escapes and number forms. A text that merely means the same would fail.
  EXPECT_EQ(ToJSON(FromJSON<R>(json)), json);
}

TEST(CodecWriteTest, NewRecords) {
  // Required members are written even when nothing was assigned: scalars as their zero, and
  // binary, lists, maps and records as null. Optional members that are unset are left out
  // altogether.
  EXPECT_EQ(ToJSON(Scalars{}),
            R"({"s":"","b":false,"small":0,"medium":0,"large":0,"real":0,"data":null,"level":0})");
  EXPECT_EQ(ToJSON(Containers{}), R"({"names":null,"counts":null,"items":null,"one":null})");
  EXPECT_EQ(ToJSON(Nothing{}), "{}");
  // A null pointer to a record is written as null, while the record without fields one line up is
  // written as {}.
  EXPECT_EQ(ToJSON(std::shared_ptr<Nothing>()), "null");
}

TEST(CodecWriteTest, OptionalScalarsWrittenWhenPresentEvenIfZero) {
  // Whether an optional scalar is written depends on its being set and not on its value, so each
  // zero assigned here must appear in the text. A writer that tested for zero would lose the
  // difference between "given as 0" and "not given".
  Scalars s;
  s.OptS = "";
  s.OptB = false;
  s.OptSmall = 0;
  s.OptMedium = 0;
  s.OptLarge = 0;
  s.OptReal = 0;
  s.OptLevel = Level{};
  EXPECT_EQ(ToJSON(s),
            R"({"s":"","b":false,"small":0,"medium":0,"large":0,"real":0,"data":null,"level":0,)"
            R"("opt_s":"","opt_b":false,"opt_small":0,"opt_medium":0,"opt_large":0,)"
            R"("opt_real":0,"opt_level":0})");
}

TEST(CodecWriteTest, BinaryUnsetEmptyAndBytes) {
  // The required binary member has three forms: null when unset (as NewRecords shows), "" when set
  // to no bytes, and base64 otherwise. The optional one has no empty form.
  Scalars s;
  s.Data = "";
  s.OptData = "";  // set but empty: left out, as an optional list would be
  EXPECT_NE(ToJSON(s).find(R"("data":"")"), std::string::npos);
  EXPECT_EQ(ToJSON(s).find("opt_data"), std::string::npos);

  // The cases cover one, two and three bytes in the last group, which take two, one and no padding
  // signs. The bytes ff fe 00 split into the six-bit values 63, 63, 56 and 0, giving "//4A" in the
  // standard alphabet. Strings that hold a zero byte are built with an explicit length, because
  // construction from a plain literal would stop at that byte.
  struct Case {
    std::string bytes, base64;
  } cases[] = {
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {std::string("\0", 1), "AA=="},
  };
  for (const Case& c : cases) {
    s.Data = c.bytes;
    s.OptData = c.bytes;
    std::string json = ToJSON(s);
    EXPECT_NE(json.find(R"("data":")" + c.base64 + '"'), std::string::npos) << json;
    EXPECT_NE(json.find(R"("opt_data":")" + c.base64 + '"'), std::string::npos) << json;
    // Reading the text back must restore the exact bytes, zero bytes and bytes that are not UTF-8
    // included.
    Scalars back = FromJSON<Scalars>(json);
    EXPECT_EQ(back.GetData(), c.bytes);
    EXPECT_EQ(back.GetOptData(), c.bytes);
  }
}

TEST(CodecWriteTest, ListsAndMapsUnderEachMark) {
  Containers c;
  // Everything set here is empty, so only the mark of each field decides whether it appears. One
  // is left unset and, being required, is written as null.
  c.Names.emplace();
  c.Counts.emplace();
  c.Tags.emplace();
  c.Labels.emplace();
  c.Kept.emplace();
  c.KeptMap.emplace();
  c.Items.emplace();
  // An optional record follows another rule than an optional list: a set pointer is written even
  // if the record has nothing to say, here as {}.
  c.Nothing = std::make_shared<Nothing>();
  // Required: [] and {}; optional: left out; empty written: [] and {}.
  std::string json = ToJSON(c);
  EXPECT_EQ(json, R"({"names":[],"counts":{},"kept":[],"kept_map":{},"items":[],"one":null,)"
                  R"("nothing":{}})");

  // Read back, [] gives a set, empty list and a missing member an unset one.
  Containers back = FromJSON<Containers>(json);
  EXPECT_TRUE(back.IsSetKept());
  EXPECT_TRUE(back.GetKept().empty());
  EXPECT_TRUE(back.IsSetKeptMap());
  // Tags and Labels were set but empty before the write. Their members were left out, so they come
  // back unset: the records differ, yet both write the same text, as the last check shows.
  EXPECT_FALSE(back.IsSetTags());
  EXPECT_FALSE(back.IsSetLabels());
  EXPECT_TRUE(back.Names.has_value());
  EXPECT_TRUE(back.IsSetNothing());
  EXPECT_EQ(ToJSON(back), json);
}

TEST(CodecWriteTest, MapMembersInAscendingByteOrder) {
  Containers c;
  c.Labels.emplace();
  // The keys go in unsorted. In the text the empty key is first, then B (0x42), _ (0x5f), a
  // (0x61), aa, b (0x62) and é, which starts with byte 0xc3. Bytes have to be compared as
  // unsigned, or é would move ahead of B. The é itself is written as it is, without an escape.
  for (const char* k : {"b", "a", "B", "\xc3\xa9", "aa", "", "_"}) (*c.Labels)[k] = k;
  std::string json = ToJSON(c);
  EXPECT_NE(json.find(R"("labels":{"":"","B":"B","_":"_","a":"a","aa":"aa","b":"b","é":"é"})"),
            std::string::npos)
      << json;
}

TEST(CodecWriteTest, RecordsInListsAndMapsMayBeAbsent) {
  Containers c;
  auto one = std::make_shared<Scalars>();
  one->S = "x";
  // A null pointer is a real element: it is written as null and keeps its place, so the second
  // item stays at index 1. Dropping it would shift the items after it, and in a map would lose the
  // key.
  c.Items = std::vector<std::shared_ptr<Scalars>>{nullptr, one};
  c.ByName = std::map<std::string, std::shared_ptr<Scalars>>{{"gone", nullptr}};
  std::string json = ToJSON(c);
  EXPECT_NE(json.find(R"("items":[null,{"s":"x",)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("by_name":{"gone":null})"), std::string::npos) << json;
  // Reading null gives a null pointer again and not an empty record, so callers must check
  // elements before using them.
  Containers back = FromJSON<Containers>(json);
  ASSERT_EQ(back.GetItems().size(), 2u);
  EXPECT_EQ(back.GetItems()[0], nullptr);
  EXPECT_EQ(back.GetItems()[1]->GetS(), "x");
  ASSERT_EQ(back.GetByName().count("gone"), 1u);
  EXPECT_EQ(back.GetByName().at("gone"), nullptr);
  EXPECT_EQ(ToJSON(back), json);
}

TEST(CodecWriteTest, DeclarationOrderNotIDOrder) {
  // Members come out in the order the record's description lists them, whatever order they were
  // assigned in. The level goes out as its number, 2 for HIGH, never as a name.
  Status s;
  s.SignedIn = true;
  s.Server = "https://example.org";
  s.DisplayName = "Ann";
  s.Email = "ann@example.org";
  s.Level = Level::HIGH;
  s.SignInError = "expired";
  s.Owner = "local";
  EXPECT_EQ(ToJSON(s), R"({"signed_in":true,"server":"https://example.org","display_name":"Ann",)"
                       R"("email":"ann@example.org","level":2,"sign_in_error":"expired",)"
                       R"("owner":"local"})");
}

TEST(CodecWriteTest, TextIsEscapedForTheWire) {
  Scalars s;
  s.S = "a\"b\\c\n<&>\u2028\x01";
  std::string json = ToJSON(s);
  EXPECT_NE(json.find(R"("s":"a\"b\\c\n\u003c\u0026\u003e\u2028\u0001")"), std::string::npos)
      << json;
  EXPECT_EQ(FromJSON<Scalars>(json).GetS(), s.S);
}

// A record's text is written into blocks of its own; it is the text that the writer of a larger
// document writes for it, whatever falls on the blocks' ends: texts of every length with and
// without escapes, a text longer than a block, many small records.
TEST(CodecWriteTest, TheTextIsWhatTheDocumentWriterWrites) {
  // This is the reference to compare with: one Writer that appends to a single string, driven by
  // the same description that ToJSON uses for a Containers.
  auto through_writer = [](const Containers& c) {
    std::string out;
    base::json::Writer w(out);
    model::WriteJSON(w, Containers::kDescription, &c);
    return out;
  };
  const std::string pieces[] = {"a", "<", "\"", "\n", "\xC3\xA9", "\xE2\x80\xA8", "\xFF", "&"};
  Containers c;
  c.Items.emplace();
  c.Names.emplace();
  c.Labels.emplace();
  // Text lengths run from 0 to 40 pieces. When i is a multiple of 3 the piece changes with k, so i
  // = 6 gives pieces 6, 7, 0, 1, 2, 3. Otherwise one piece repeats, so i = 7 gives seven "&". Runs
  // of equal pieces and mixed ones therefore both meet the ends of blocks at many offsets.
  for (int i = 0; i < 3000; ++i) {
    auto s = std::make_shared<Scalars>();
    for (int k = 0; k < i % 41; ++k) s->S += pieces[(i + k * (i % 3 == 0)) % std::size(pieces)];
    // The numbers start at -1000000 and turn positive at i = 127 (127 * 7919 = 1005713), so both
    // signs and several lengths are written.
    s->Large = int64_t{i} * 7919 - 1000000;
    // Eighths are exact in binary, so the digits written are short: i = 3 gives 0.375.
    s->Real = i / 8.0;
    // The length is 0 to 6 bytes. At multiples of 35 it is 0, which makes a set but empty optional
    // member that must be left out in both texts.
    if (i % 5 == 0) s->OptData = std::string(static_cast<size_t>(i % 7), 'd');
    c.Items->push_back(s);
    c.Names->push_back(std::string(static_cast<size_t>(i % 23), 'n'));
    (*c.Labels)[fmt::format("k{}", i)] = pieces[i % std::size(pieces)];
  }
  c.One = std::make_shared<Scalars>();
  // One value alone is longer than 300000 characters, with a single escape between two plain runs,
  // so the copy has to stop for the escape and then go on.
  c.One->S = std::string(300000, 'x') + "\t" + std::string(1000, 'y');
  const std::string text = ToJSON(c);
  // This guards the test itself: were the records to become small, the comparison below would
  // still pass but no longer cross many blocks.
  ASSERT_GT(text.size(), size_t{600000});
  EXPECT_EQ(text, through_writer(c));
  // And a record small enough for the first block, and one that just passes it.
  Containers small;
  // Each "<" and ">" grows to six characters, so the whole text is 548 characters long here.
  small.Names = std::vector<std::string>{"<a>", std::string(480, 'z')};
  EXPECT_EQ(ToJSON(small), through_writer(small));
  // Another 40 letters with their quotes and comma add 43 characters, which makes 591. A change of
  // the first block's size calls for new lengths here, or the two checks no longer fall on either
  // side of its end.
  small.Names->push_back(std::string(40, 'w'));
  EXPECT_EQ(ToJSON(small), through_writer(small));
}

TEST(CodecWriteTest, Doubles) {
  // A double is written with the fewest digits that read back as the same value. It is written out
  // in full from 1e-6 up to below 1e21 and with an exponent outside that range. 2^60 shows the
  // first rule: sixteen digits are enough to identify it, and zeros fill the remaining places.
  struct Case {
    double value;
    const char* json;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1152921504606846976.0, "1152921504606847000"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-123.456, "-123.456"},
  };
  for (const Case& c : cases) {
    Scalars s;
    s.Real = c.value;
    std::string json = ToJSON(s);
    // The comma belongs to the search text so that a number cannot match just the beginning of a
    // longer one, as 1.5 would match 1.55. It is there because the required "data" follows "real".
    std::string want = std::string(R"("real":)") + c.json + ",";
    EXPECT_NE(json.find(want), std::string::npos) << json;
    double back = FromJSON<Scalars>(json).GetReal();
    EXPECT_EQ(back, c.value) << c.json;
    // Zero and minus zero compare equal, so the sign has to be checked separately to see that "-0"
    // survives.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << c.json;
  }
}

TEST(CodecWriteTest, NonFiniteDoublesFailTheWrite) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {std::nan(""), "Scalars.real: json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "Scalars.real: json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "Scalars.real: json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    // JSON has no form for these values, so the write throws instead of putting out something a
    // reader would refuse. The message starts with the record's type and the member's wire name.
    Scalars s;
    s.Real = c.value;
    try {
      ToJSON(s);
      // Reached only if ToJSON returned. ADD_FAILURE records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << c.text;
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // The path also leads through lists: it names the outer record, the member, the index counted
  // from 0 and then the member inside the element.
  Containers c;
  c.Items = std::vector<std::shared_ptr<Scalars>>{std::make_shared<Scalars>()};
  c.Items->back()->OptReal = std::nan("");
  try {
    ToJSON(c);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Containers.items[0].opt_real: json: unsupported value: NaN");
  }
}

TEST(CodecReadTest, Integers) {
  // A number is judged by its spelling as well as its value. 1.0 and 1e2 are whole numbers, but
  // the point or the exponent makes them unfit for an integer field. The limits of each width are
  // tried on both sides, and "-0" is accepted as 0.
  struct Case {
    const char* member;
    const char* number;
    bool ok;
  } cases[] = {
      {"small", "127", true},
      {"small", "-128", true},
      {"small", "128", false},
      {"small", "-129", false},
      {"medium", "2147483647", true},
      {"medium", "-2147483648", true},
      {"medium", "2147483648", false},
      {"medium", "-2147483649", false},
      {"large", "9223372036854775807", true},
      {"large", "-9223372036854775808", true},
      {"large", "9223372036854775808", false},
      {"large", "-9223372036854775809", false},
      {"large", "-0", true},
      {"large", "1.0", false},
      {"large", "1e2", false},
      {"large", "1E2", false},
      {"medium", "0.5", false},
      {"small", "-0", true},
  };
  for (const Case& c : cases) {
    // Doubled braces are fmt's escape for a single one, so "small" and "127" give {"small":127}.
    std::string json = fmt::format(R"({{"{}":{}}})", c.member, c.number);
    std::string failure = ReadFailure<Scalars>(json);
    EXPECT_EQ(failure.empty(), c.ok) << json << ": " << failure;
    if (c.ok) {
      Scalars s = FromJSON<Scalars>(json);
      int64_t want = std::string_view(c.number) == "-0" ? 0 : std::stoll(c.number);
      // The description finds the field by its wire name, and its kind then picks the getter. A
      // kind other than i8 and i32 is taken to be the i64 field, so a case for a further kind
      // needs its own branch.
      const auto* f = Scalars::kDescription.FindWire(c.member);
      ASSERT_NE(f, nullptr);
      int64_t got = f->kind == model::Kind::kI8    ? s.GetSmall()
                    : f->kind == model::Kind::kI32 ? s.GetMedium()
                                                   : s.GetLarge();
      EXPECT_EQ(got, want) << json;
    }
  }
  // The message quotes the number as it stood in the text, so 1.0 below is not shortened to 1. For
  // a value of another JSON type it names the type only.
  EXPECT_EQ(ReadFailure<Scalars>(R"({"small":128})"),
            "Scalars.small: want an i8 (a whole number from -128 to 127), found the number 128");
  EXPECT_EQ(ReadFailure<Scalars>(R"({"opt_medium":1.0})"),
            "Scalars.opt_medium: want an i32 (a whole number from -2147483648 to 2147483647), "
            "found the number 1.0");
  EXPECT_EQ(ReadFailure<Scalars>(R"({"large":"1"})"),
            "Scalars.large: want an i64 (a whole number from -9223372036854775808 to "
            "9223372036854775807), found a string");
}

TEST(CodecReadTest, DoublesWithinRange) {
  // Rounding is allowed and overflow is not: 1e-400 is too small to represent and reads as 0, and
  // a number with too many digits takes the nearest double, but 1e400 is refused further down.
  struct Case {
    const char* number;
    double want;
  } cases[] = {
      {"1e2", 100},
      {"-0", -0.0},
      {"1.5E-3", 0.0015},
      {"5e-324", 5e-324},
      {"1e-400", 0},
      {"12345678901234567890", 12345678901234567890.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
  };
  for (const Case& c : cases) {
    std::string json = fmt::format(R"({{"real":{}}})", c.number);
    EXPECT_EQ(FromJSON<Scalars>(json).GetReal(), c.want) << json;
  }
  EXPECT_EQ(ReadFailure<Scalars>(R"({"real":1e400})"),
            "Scalars.real: want a double (a number within its range), found the number 1e400");
  EXPECT_EQ(ReadFailure<Scalars>(R"({"opt_real":"1"})"),
            "Scalars.opt_real: want a double (a number within its range), found a string");
}

TEST(CodecReadTest, EnumerationsHoldAnyNumber) {
  Scalars s;
  // An enumeration keeps whatever 64-bit number it is given, so a value that is not declared
  // survives being read and written again.
  s.Level = static_cast<Level>(99);
  s.OptLevel = static_cast<Level>(0);  // Level declares no 0
  std::string json = ToJSON(s);
  EXPECT_NE(json.find(R"("level":99,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("opt_level":0)"), std::string::npos) << json;
  Scalars back = FromJSON<Scalars>(json);
  EXPECT_EQ(static_cast<int64_t>(back.GetLevel()), 99);
  EXPECT_TRUE(back.IsSetOptLevel());
  // "<UNSET>" is the text for a number without a name and says nothing about presence: the
  // optional level is set, as the check before this one shows.
  EXPECT_EQ(String(back.GetLevel()), "<UNSET>");
  EXPECT_EQ(String(back.GetOptLevel()), "<UNSET>");

  // Both ends of the 64-bit range must pass through unchanged, which a narrower enumeration type
  // would not allow.
  for (const char* n : {"-9223372036854775808", "9223372036854775807", "-1"}) {
    std::string text = fmt::format(R"({{"level":{}}})", n);
    EXPECT_EQ(static_cast<int64_t>(FromJSON<Scalars>(text).GetLevel()), std::stoll(n));
  }
  EXPECT_EQ(ReadFailure<Scalars>(R"({"level":"HIGH"})"),
            "Scalars.level: want a Level (a whole number of 64 bits), found a string");
  EXPECT_EQ(ReadFailure<Scalars>(R"({"level":1.0})"),
            "Scalars.level: want a Level (a whole number of 64 bits), found the number 1.0");
  EXPECT_EQ(ReadFailure<Scalars>(R"({"level":9223372036854775808})"),
            "Scalars.level: want a Level (a whole number of 64 bits), found the number "
            "9223372036854775808");

  // Lists and maps of enumerations follow the same rule: 1 is LOW, while 99, -5 and 42 are kept as
  // they are.
  Containers c = FromJSON<Containers>(R"({"levels":[1,99,-5],"codes":{"x":42}})");
  ASSERT_EQ(c.GetLevels().size(), 3u);
  EXPECT_EQ(c.GetLevels()[0], Level::LOW);
  EXPECT_EQ(static_cast<int64_t>(c.GetLevels()[1]), 99);
  EXPECT_EQ(static_cast<int64_t>(c.GetCodes().at("x")), 42);
  ExpectRoundTrip<Containers>(
      R"({"names":null,"counts":null,"items":null,"levels":[1,99,-5],"one":null,)"
      R"("codes":{"x":42}})");
}

TEST(CodecReadTest, KindsMustFit) {
  // The base64 cases each break one rule. "Zg=" and "Zg" lack padding, "Zm-v" uses the URL
  // alphabet, and "Zg==Zg==" goes on after padding. In "Zh==" the four bits left over after the
  // byte are 0001 where they must be 0000. The \n is a JSON escape even inside the raw literal, so
  // the decoded text ends in a real newline.
  struct Case {
    const char* json;
    const char* failure;
  } cases[] = {
      {R"({"s":1})", "Scalars.s: want a string, found the number 1"},
      {R"({"b":"true"})", "Scalars.b: want true or false, found a string"},
      {R"({"b":0})", "Scalars.b: want true or false, found the number 0"},
      {R"({"opt_s":{}})", "Scalars.opt_s: want a string, found an object"},
      {R"({"s":[]})", "Scalars.s: want a string, found an array"},
      {R"({"data":"Zg="})", "Scalars.data: want padded standard base64 text, found other text"},
      {R"({"data":"Zg"})", "Scalars.data: want padded standard base64 text, found other text"},
      {R"({"data":"Zh=="})", "Scalars.data: want padded standard base64 text, found other text"},
      {R"({"data":"Zm9v\n"})", "Scalars.data: want padded standard base64 text, found other text"},
      {R"({"data":"Zm-v"})", "Scalars.data: want padded standard base64 text, found other text"},
      {R"({"data":"Zg==Zg=="})",
       "Scalars.data: want padded standard base64 text, found other text"},
      {R"({"opt_data":1})", "Scalars.opt_data: want base64 text, found the number 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadFailure<Scalars>(c.json), c.failure) << c.json;

  // Failures inside containers carry the full path: a dot before a member, [1] for a list index
  // counted from 0, and ["k"] for a map key, quoted so that a key with a space stays readable.
  struct ContainerCase {
    const char* json;
    const char* failure;
  } container_cases[] = {
      {R"({"names":{}})", "Containers.names: want an array, found an object"},
      {R"({"counts":[]})", "Containers.counts: want an object, found an array"},
      {R"({"names":["a",2]})", "Containers.names[1]: want a string, found the number 2"},
      {R"({"counts":{"a":1,"b c":true}})",
       "Containers.counts[\"b c\"]: want an i64 (a whole number from -9223372036854775808 to "
       "9223372036854775807), found true"},
      {R"({"one":"x"})", "Containers.one: want an object, found a string"},
      {R"({"items":[{},[]]})", "Containers.items[1]: want an object, found an array"},
      {R"({"items":[null,{"opt_small":300}]})",
       "Containers.items[1].opt_small: want an i8 (a whole number from -128 to 127), found the "
       "number 300"},
      {R"({"next":{"next":{"by_name":{"k":{"b":1}}}}})",
       "Containers.next.next.by_name[\"k\"].b: want true or false, found the number 1"},
      {R"({"smalls":[1,-129]})",
       "Containers.smalls[1]: want an i8 (a whole number from -128 to 127), found the number -129"},
      {R"({"blobs":["AA==","A"]})",
       "Containers.blobs[1]: want padded standard base64 text, found other text"},
  };
  for (const ContainerCase& c : container_cases) {
    EXPECT_EQ(ReadFailure<Containers>(c.json), c.failure) << c.json;
  }
}

TEST(CodecReadTest, TheTextMustBeAnObjectOrNull) {
  // A value of the wrong type at the top is reported under the record's type name alone, since
  // there is no member to name yet.
  EXPECT_EQ(ReadFailure<Reason>("[]"), "Reason: want an object, found an array");
  EXPECT_EQ(ReadFailure<Reason>(R"("x")"), "Reason: want an object, found a string");
  EXPECT_EQ(ReadFailure<Reason>("1"), "Reason: want an object, found the number 1");
  // A null text leaves the new record as it was, and white space around it does not matter.
  EXPECT_EQ(FromJSON<Reason>("null").GetKey(), "");
  EXPECT_EQ(FromJSON<Reason>("  null ").GetKey(), "");
  // Malformed texts fail with the JSON reader's own messages.
  EXPECT_EQ(ReadFailure<Reason>(""), "unexpected end of JSON input");
  // The whole text has to be one value: a complete record followed by anything but white space is
  // refused.
  EXPECT_EQ(ReadFailure<Reason>(R"({"key":"a"} x)"), "invalid character 'x' after top-level value");
  EXPECT_EQ(ReadFailure<Reason>(R"({"key":"a",})"),
            "invalid character '}' looking for beginning of object key string");
  EXPECT_THROW(FromJSON<Reason>(R"({"key":"a")"), base::json::SyntaxError);
}

TEST(CodecReadTest, NullLeavesFieldsUnset) {
  // Null is accepted for every kind of field here, required or not, and gives the same state as a
  // missing member.
  Containers c = FromJSON<Containers>(
      R"({"names":null,"tags":null,"kept":null,"one":null,"nothing":null,"labels":null})");
  EXPECT_FALSE(c.Names.has_value());
  EXPECT_FALSE(c.IsSetTags());
  EXPECT_FALSE(c.IsSetKept());
  EXPECT_FALSE(c.IsSetOne());
  EXPECT_FALSE(c.IsSetNothing());
  EXPECT_FALSE(c.IsSetLabels());

  Scalars s = FromJSON<Scalars>(
      R"({"s":null,"b":null,"large":null,"real":null,"level":null,"data":null,"opt_s":null,)"
      R"("opt_large":null,"opt_level":null,"opt_data":null})");
  // Comparing the written texts checks all the members at once: an optional one left set by its
  // null would appear in the first text only.
  EXPECT_EQ(ToJSON(s), ToJSON(Scalars{}));

  // A later null of the same member unsets what an earlier one set.
  EXPECT_FALSE(FromJSON<Scalars>(R"({"opt_s":"x","opt_s":null})").IsSetOptS());
  // A member may be repeated without failure, and the last value stays.
  EXPECT_EQ(FromJSON<Scalars>(R"({"s":"x","s":"y"})").GetS(), "y");

  // Null elements: an absent record, the zero of a scalar.
  Containers e = FromJSON<Containers>(R"({"names":["a",null],"counts":{"k":null}})");
  // Null keeps its place in a list of strings as "", so the list still has two elements.
  EXPECT_EQ(e.GetNames(), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(e.GetCounts().at("k"), 0);
}

TEST(CodecReadTest, KeysExactFirstThenIgnoringASCIICase) {
  Request r = FromJSON<Request>(R"({"OWNER":"a","Wait_Ms":5,"SHA256":"x"})");
  EXPECT_EQ(r.GetOwner(), "a");
  EXPECT_EQ(r.GetWaitMs(), 5);
  EXPECT_EQ(r.GetSha256(), "x");

  // The exact match wins wherever it stands.
  Request both = FromJSON<Request>(R"({"Owner":"folded","owner":"exact"})");
  EXPECT_EQ(both.GetOwner(), "exact");
  Request later = FromJSON<Request>(R"({"owner":"exact","OWNER":"folded"})");
  // Each key is looked up on its own as it is read, and a later value for the same field replaces
  // the earlier one. Here the folded key comes last and its value stays; in the request before,
  // the exact key came last.
  EXPECT_EQ(later.GetOwner(), "folded");

  // Only ASCII letters fold: U+212A KELVIN SIGN is not "k".
  Reason kelvin = FromJSON<Reason>(
      "{\"\xe2\x84\xaa"
      "ey\":\"x\"}");
  // The literal is split after \xaa because a hex escape takes in every hex digit that follows and
  // would swallow the e of "ey". The key matches no field, so it is skipped as unknown and Key
  // stays empty.
  EXPECT_EQ(kelvin.GetKey(), "");
}

TEST(CodecReadTest, UnknownMembersAreSkipped) {
  // Unknown members stand before, between and after the known ones, and one holds nested values.
  // Skipping must use up exactly one whole value each time, or "key" and "args" would not be
  // found.
  Reason r = FromJSON<Reason>(
      R"({"extra":{"deep":[1,{"x":null}]},"key":"k","more":[],"args":{"a":"b"},"z":1})");
  EXPECT_EQ(r.GetKey(), "k");
  EXPECT_EQ(r.GetArgs().at("a"), "b");
  // Any object reads into a record without fields.
  EXPECT_EQ(ToJSON(FromJSON<Nothing>(R"({"a":1,"b":[true],"c":{"d":null}})")), "{}");
  // Skipped values must still be well formed.
  EXPECT_THROW(FromJSON<Reason>(R"({"extra":[1,}],"key":"k"})"), base::json::SyntaxError);
}

TEST(CodecReadTest, RefuseUnknownMembers) {
  ReadOptions strict{.refuse_unknown = true};
  // The message names the record that holds the unknown member, and for a nested record its full
  // path, so the second check points at parts["p"] and not at the outer Reason.
  EXPECT_EQ(ReadFailure<Reason>(R"({"key":"k","kye":"x"})", strict),
            R"(Reason: unknown member "kye")");
  EXPECT_EQ(ReadFailure<Reason>(R"({"key":"k","parts":{"p":{"key":"q","x":1}}})", strict),
            R"(Reason.parts["p"]: unknown member "x")");
  EXPECT_EQ(ReadFailure<Nothing>(R"({"a":1})", strict), R"(Nothing: unknown member "a")");
  // Folded keys are not unknown.
  EXPECT_EQ(ReadFailure<Reason>(R"({"KEY":"k"})", strict), "");
}

TEST(CodecReadTest, EnforceRequiredMarks) {
  ReadOptions strict{.enforce_required = true};
  EXPECT_EQ(ReadFailure<Receipt>(R"({"command_id":"c","outcome":1,"recorded_at":"t"})", strict),
            "");
  EXPECT_EQ(ReadFailure<Receipt>(R"({"command_id":"c","recorded_at":"t"})", strict),
            R"(Receipt: missing required member "outcome")");
  // With this option null counts as missing, although without it null is an accepted way to leave
  // a field unset.
  EXPECT_EQ(ReadFailure<Receipt>(R"({"command_id":"c","outcome":null,"recorded_at":"t"})", strict),
            R"(Receipt: missing required member "outcome")");
  // A null record is checked like one with no members, and the first required field in declaration
  // order is the one reported.
  EXPECT_EQ(ReadFailure<Receipt>("null", strict),
            R"(Receipt: missing required member "command_id")");
  // Optional members may be missing; a record without required fields reads from null.
  EXPECT_EQ(ReadFailure<PageInfo>("null", strict), "");
  EXPECT_EQ(ReadFailure<PageInfo>("{}", strict), "");
  // Nested records are checked too, in fields, lists and maps.
  EXPECT_EQ(ReadFailure<Error>(R"({"code":1,"message":"m","reason":{}})", strict),
            R"(Error.reason: missing required member "key")");
  EXPECT_EQ(ReadFailure<Reason>(R"({"key":"k","parts":{"p":{"args":{}}}})", strict),
            R"(Reason.parts["p"]: missing required member "key")");
  // Data has to be set, even if to nothing. Unset it would be written as null, and the strict read
  // would then report "data" as missing from the record meant to be complete.
  Scalars full;
  full.Data = "";
  std::string scalars = ToJSON(full);
  // The first item is complete and the second is {}, so the failure must point at index 1. Inner
  // records are reported before the one around them: the next check also lacks "names" and
  // "counts", yet its failure is about items[0].
  EXPECT_EQ(ReadFailure<Containers>(
                R"({"names":[],"counts":{},"items":[)" + scalars + R"(,{}],"one":)" + scalars + "}",
                strict),
            R"(Containers.items[1]: missing required member "s")");
  // A required list or record given as null is missing.
  EXPECT_EQ(ReadFailure<Containers>(R"({"items":[{"data":null}]})", strict),
            R"(Containers.items[0]: missing required member "s")");
  EXPECT_EQ(ReadFailure<Containers>(
                R"({"names":null,"counts":{},"items":[],"one":)" + scalars + "}", strict),
            R"(Containers: missing required member "names")");
  // Without the option, all of these read.
  EXPECT_EQ(ReadFailure<Receipt>("{}"), "");
  EXPECT_EQ(ReadFailure<Containers>(R"({"items":[{}]})"), "");
}

TEST(CodecReadTest, BothOptionsTogether) {
  ReadOptions strict{.refuse_unknown = true, .enforce_required = true};
  EXPECT_EQ(ReadFailure<WriteMeta>(R"({"command_id":"c"})", strict), "");
  // A key that matches only after folding counts as known and as present, so it satisfies both
  // options.
  EXPECT_EQ(ReadFailure<WriteMeta>(R"({"Command_ID":"c"})", strict), "");
  // This text breaks both rules. The unknown member is reported because it is met while reading,
  // whereas a missing one can be known only at the end of the object.
  EXPECT_EQ(ReadFailure<WriteMeta>(R"({"command":"c"})", strict),
            R"(WriteMeta: unknown member "command")");
  EXPECT_EQ(ReadFailure<WriteMeta>(R"({})", strict),
            R"(WriteMeta: missing required member "command_id")");
}

TEST(CodecReadTest, EmbeddedInALargerDocument) {
  std::string text = R"([{"key":"a"},{"key":"b","x":1}])";
  base::json::Reader r(text);
  // The opening bracket must be taken by the caller. Each ReadJSON then uses up one value and no
  // more, which is why the next token after two of them is the closing bracket. The unknown "x" is
  // skipped under the default options.
  ASSERT_EQ(r.Next(), base::json::Token::kBeginArray);
  Reason a, b;
  model::ReadJSON(r, Reason::kDescription, &a);
  model::ReadJSON(r, Reason::kDescription, &b);
  EXPECT_EQ(r.Next(), base::json::Token::kEndArray);
  EXPECT_EQ(a.GetKey(), "a");
  EXPECT_EQ(b.GetKey(), "b");

  std::string out;
  base::json::Writer w(out);
  w.BeginArray();
  model::WriteJSON(w, Reason::kDescription, &a);
  // A null record pointer writes null, so the array keeps a place for an absent record.
  model::WriteJSON(w, Reason::kDescription, nullptr);
  w.EndArray();
  EXPECT_EQ(out, R"([{"key":"a"},null])");
}

TEST(CodecReadTest, RoundTrips) {
  // These texts are already in the written form, which the byte comparison needs: < and > as
  // escapes, minus zero as -0, and required members present even if null. Each is paired by index
  // with its type below, so a text added in the middle shifts the later ones.
  const char* texts[] = {
      R"({"signed_in":false,"owner":""})",
      R"({"signed_in":true,"server":"","display_name":"","email":"e","level":-3,)"
      R"("sign_in_error":"","owner":"o"})",
      R"({"s":"\u003ctag\u003e","b":true,"small":-128,"medium":2147483647,)"
      R"("large":-9223372036854775808,"real":1e-7,"data":"","level":1,"opt_s":"",)"
      R"("opt_b":false,"opt_small":0,"opt_medium":-1,"opt_large":0,"opt_real":-0,)"
      R"("opt_data":"AAEC","opt_level":2})",
      R"({"names":["a",""],"counts":{"a":-1,"b":2},"tags":["t"],"labels":{"k":"v"},"kept":[],)"
      R"("kept_map":{},"items":[null],"by_name":{"n":null},"levels":[0],"blobs":["",)"
      R"("AA=="],"reals":[0.5,1e+21],"one":{"s":"","b":false,"small":0,"medium":0,"large":0,)"
      R"("real":0,"data":null,"level":0},"nothing":{},"smalls":[127],"codes":{"c":11},)"
      R"("next":{"names":null,"counts":null,"items":null,"one":null}})",
      R"({"owner":"me","wait_ms":0,"ids":["a","b"],"inputs_json":"{}","sha256":"",)"
      R"("callback_url":"u","write_meta":{"command_id":"c"},"ttl_uri_id":"x"})",
  };
  ExpectRoundTrip<Status>(texts[0]);
  ExpectRoundTrip<Status>(texts[1]);
  ExpectRoundTrip<Scalars>(texts[2]);
  ExpectRoundTrip<Containers>(texts[3]);
  ExpectRoundTrip<Request>(texts[4]);
}

}  // namespace
}  // namespace quav::api

namespace quav::api {
namespace {

using model::StoredTexts;

// Scalars as the codec writes a new one, with s set.
std::string WrittenScalars(std::string_view s) {
  // All other members keep their defaults, so the result has every required member and no optional
  // one.
  Scalars r;
  r.S = s;
  return ToJSON(r);
}

TEST(CodecStoredTextsTest, AHeldRecordIsWrittenAsItsTextWhereverItIs) {
  StoredTexts texts;
  Containers c;
  c.Items.emplace();
  // Hold returns a new, empty record and keeps the text beside it. The record can then be placed
  // anywhere in a larger one, and a write that is given the texts puts the text in its place.
  c.Items->push_back(texts.Hold<Scalars>(WrittenScalars("first")));
  c.Items->push_back(std::make_shared<Scalars>());  // not held: written from its members
  c.ByName.emplace();
  (*c.ByName)["b"] = texts.Hold<Scalars>(WrittenScalars("in a map"));
  // The space before the closing brace and the missing members show that the text is copied and
  // not parsed: a record written from its members could not give it.
  c.One = texts.Hold<Scalars>(R"({"s":"the text as it is, unread" })");
  c.Next = std::make_shared<Containers>();
  c.Next->One = texts.Hold<Scalars>(WrittenScalars("nested"));
  // Four records are held: one in the list, one in the map, One, and Next's One. The second list
  // item was made directly and does not count.
  ASSERT_EQ(texts.size(), 4u);

  const std::string want =
      R"({"names":null,"counts":null,"items":[)" + WrittenScalars("first") + "," +
      WrittenScalars("") + R"(],"by_name":{"b":)" + WrittenScalars("in a map") +
      R"(},"one":{"s":"the text as it is, unread" },"next":{"names":null,"counts":null,)"
      R"("items":null,"one":)" +
      WrittenScalars("nested") + "}}";
  EXPECT_EQ(model::WriteJSON(Containers::kDescription, &c, texts), want);
  // A write after another looks the records up again from the first.
  EXPECT_EQ(model::WriteJSON(Containers::kDescription, &c, texts), want);
  // Without the texts the records are the empty ones they are.
  EXPECT_EQ(ToJSON(c).find("first"), std::string::npos);

  // Fill reads every text into the record it was held for and then forgets the texts. The pointers
  // already placed in c see the values, so nothing has to be replaced. With no texts left, a write
  // with the store equals a plain ToJSON.
  texts.Fill();
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(c.GetItems()[0]->S, "first");
  EXPECT_EQ(c.GetByName().at("b")->S, "in a map");
  EXPECT_EQ(c.One->S, "the text as it is, unread");
  EXPECT_EQ(c.Next->One->S, "nested");
  EXPECT_EQ(model::WriteJSON(Containers::kDescription, &c, texts), ToJSON(c));
}

TEST(CodecStoredTextsTest, ATextHeldInPiecesIsTheirTextInOrder) {
  StoredTexts texts;
  const std::string whole = WrittenScalars("joined");
  // The text begins with {"s":" which takes 6 characters, so at is 6. The pieces are those 6
  // characters, nothing, "joi", and the rest from position 9, which starts with "ned". Joined in
  // order they are the whole again.
  const size_t at = whole.find("joined");
  Containers c;
  c.Items.emplace();
  // Pieces of every length the copy takes apart, an empty one among them.
  c.Items->push_back(texts.Hold<Scalars>(
      {std::string_view(whole).substr(0, at), "", "joi", std::string_view(whole).substr(at + 3)}));
  c.Items->push_back(texts.Hold<Scalars>({whole}));
  c.One = texts.Hold<Scalars>(whole);
  // Three copies of the same text are held, and bytes() counts the text of each. The empty piece
  // adds nothing.
  EXPECT_EQ(texts.bytes(), 3 * whole.size());
  EXPECT_EQ(model::WriteJSON(Containers::kDescription, &c, texts),
            R"({"names":null,"counts":null,"items":[)" + whole + "," + whole + R"(],"one":)" +
                whole + "}");
  texts.Fill();
  EXPECT_EQ(c.GetItems()[0]->S, "joined");
  EXPECT_EQ(c.GetItems()[1]->S, "joined");
}

// A text given whole is kept where it is: a write of its record alone hands it on in place, with
// the tail after it when its string has room for one, and is the same text each time; inside
// another record, or with no room for the tail, it is written as any held text is.
TEST(CodecStoredTextsTest, ATextGivenWholeIsHandedOnInPlace) {
  // The hundred letters make the text long enough to be kept in place; short ones are copied, as
  // the end of the test shows.
  const std::string text = WrittenScalars(std::string(100, 'w'));
  for (bool room : {true, false}) {
    SCOPED_TRACE(room);
    StoredTexts texts;
    std::string given = text;
    if (room) {
      // One spare character is enough, since the tail used below is a single newline.
      given.reserve(text.size() + 1);
    } else {
      given.shrink_to_fit();
    }
    // shrink_to_fit is only a request and the library may leave room, so the expectation follows
    // the capacity the string really has and not the value of the loop.
    const bool roomy = given.capacity() > given.size();
    // The address is taken before the string is moved. Moving a string this long hands over its
    // buffer, so the same address can be recognised in the write.
    const char* at = given.data();
    std::shared_ptr<Scalars> r = texts.HoldMoved<Scalars>(std::move(given));
    EXPECT_TRUE(texts.Holds(r.get()));
    EXPECT_FALSE(texts.Holds(&text));
    // The second pass shows that the tail of the first one was not left in the held text:
    // otherwise the result would end in two newlines.
    for (int i = 0; i < 2; ++i) {
      std::string_view got;
      model::WriteJSON(Scalars::kDescription, r.get(), texts, "\n",
                       [&](std::string_view t) { got = t; });
      EXPECT_EQ(got, text + "\n");
      // Equal addresses mean the text was handed on without a copy. Without room the tail cannot
      // be added in place, and the view points elsewhere.
      EXPECT_EQ(got.data() == at, roomy);
    }
    EXPECT_EQ(model::WriteJSON(Scalars::kDescription, r.get(), texts), text);
    Containers c;
    // The same record is now a member of another. It is recognised by its address, so the held
    // text is written here too, without the tail.
    c.One = r;
    EXPECT_EQ(model::WriteJSON(Containers::kDescription, &c, texts),
              R"({"names":null,"counts":null,"items":null,"one":)" + text + "}");
    texts.Fill();
    EXPECT_EQ(r->S, std::string(100, 'w'));
  }
  // A short text is copied, and written as it is.
  StoredTexts texts;
  std::shared_ptr<Scalars> r = texts.HoldMoved<Scalars>(R"({"s":"a"})");
  // Only "s" appears although Scalars has other required members, which shows that the text was
  // written and not the record.
  EXPECT_EQ(model::WriteJSON(Scalars::kDescription, r.get(), texts), R"({"s":"a"})");
}

TEST(CodecStoredTextsTest, ATextThatDoesNotReadFailsTheFill) {
  StoredTexts texts;
  // Hold takes the text without checking it. 300 does not fit an i8, and this comes to light only
  // when Fill reads it.
  std::shared_ptr<Scalars> r = texts.Hold<Scalars>(R"({"small":300})");
  EXPECT_THROW(texts.Fill(), base::Error);
}

TEST(CodecWrittenFormTest, NamesTheTypeAndTellsShapesApart) {
  // The mark is the type's name, a slash and a 64-bit hash in 16 hex digits. Different types
  // differ in the name already; the hash is there to tell apart two shapes under one name.
  const std::string scalars = model::WrittenForm(Scalars::kDescription);
  EXPECT_TRUE(scalars.starts_with("Scalars/")) << scalars;
  EXPECT_EQ(WrittenFormOf<Scalars>(), scalars);
  EXPECT_NE(model::WrittenForm(Containers::kDescription), scalars);
  EXPECT_NE(model::WrittenForm(Status::kDescription), scalars);
  // Kept beside stored texts, the mark comes of the shape alone, the same in every build: here
  // FNV-1a of "1;Nothing{}".
  EXPECT_EQ(model::WrittenForm(Nothing::kDescription), "Nothing/69a5271a19eefa7a");
}

TEST(CodecWrittenFormTest, OnlyTheWrittenTextIsWhatItsRecordWrites) {
  const std::string written = WrittenScalars("a");
  struct Case {
    std::string text;
    bool writes;
  } cases[] = {
      {written, true},
      {R"({"s":"a","b":false,"small":0,"medium":0,"large":0,"real":0,"data":null,"level":0,)"
       R"("opt_real":1.5})",
       true},
      {R"({"s":"a","b":false,"small":0,"medium":0,"large":0,"real":0,"data":null,"level":0,)"
       R"("opt_real":1.50})",
       false},
      {R"({"s":"\u0061","b":false,"small":0,"medium":0,"large":0,"real":0,"data":null,"level":0})",
       false},
      {R"({"s":"<","b":false,"small":0,"medium":0,"large":0,"real":0,"data":null,"level":0})",
       false},
      {R"({"b":false,"s":"a","small":0,"medium":0,"large":0,"real":0,"data":null,"level":0})",
       false},
      {R"({"s":"a","b":false,"small":0,"medium":0,"large":0,"real":0,"data":null,"level":0,)"
       R"("more":1})",
       false},
      {R"({"S":"a","b":false,"small":0,"medium":0,"large":0,"real":0,"data":null,"level":0})",
       false},
      {R"({"s":"a"})", false},
      {" " + written, false},
      {"null", false},
  };
  for (const Case& c : cases) {
    // The record is new for each case. If a text did not read, the record might stay as it is, and
    // WritesAs would still have something to compare.
    Scalars r;
    try {
      r = FromJSON<Scalars>(c.text);
    } catch (const base::Error&) {
    }
    EXPECT_EQ(model::WritesAs(Scalars::kDescription, &r, c.text), c.writes) << c.text;
  }
}

}  // namespace
}  // namespace quav::api
