/*
 * Checks the lenient lookups on small parsed objects: number conversion, fallbacks, name matching
 * and the refusal of TextOrNone. Two helper records cover optional texts and presence, by encoding
 * the tree back to text and decoding that, so these checks pass through the record reader and not
 * through Find.
 */
#include "app/module/session/harness/internal/rpcjson/members.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/module/session/harness/internal/rpcjson/records.h"
#include "app/module/session/harness/internal/rpcjson/rpcjson.h"
#include "base/record_json.h"
#include "gtest/gtest.h"

namespace quav::session::harness::members {
namespace {

namespace rj = base::record_json;

// A member's presence and its optional text are read as records now: an optional text member
// under kLenient, and a kept tree that is there unless the member is absent or null.
struct OptionalTexts {
  std::optional<std::string> name;
  std::optional<std::string> missing;
  std::optional<std::string> nothing;
  std::optional<std::string> obj;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"name", &OptionalTexts::name, rj::kLenient},
                 rj::Member{"missing", &OptionalTexts::missing, rj::kLenient},
                 rj::Member{"nothing", &OptionalTexts::nothing, rj::kLenient},
                 rj::Member{"obj", &OptionalTexts::obj, rj::kLenient}};
};

struct KeptTrees {
  Json obj;
  Json nothing;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"obj", &KeptTrees::obj, rpcjson::kTree},
                 rj::Member{"nothing", &KeptTrees::nothing, rpcjson::kTree}};
};

constexpr rj::ReadOptions kExact{.skip_unknown = true};

// Serves the four member names of OptionalTexts; a name other than the first three yields obj, so
// a new name needs a field, a table entry and a branch here.
std::optional<std::string> OptText(const Json& v, const char* name) {
  const OptionalTexts t = rj::Decode<OptionalTexts>(rpcjson::Encode(v), kExact);
  const std::string_view n = name;
  return n == "name" ? t.name : n == "missing" ? t.missing : n == "nothing" ? t.nothing : t.obj;
}

// A kept tree is null both for an absent member and for a null one, so either counts as not there.
// Names other than "obj" test the nothing member.
bool Has(const Json& v, const char* name) {
  const KeptTrees t = rj::Decode<KeptTrees>(rpcjson::Encode(v), kExact);
  return !(std::string_view(name) == "obj" ? t.obj : t.nothing).is_null();
}

TEST(Members, ReadLeniently) {
  const Json v = Json::parse(R"({"name":"a","Title":"t","n":-2.9,"big":18446744073709551615,
    "huge":1e300,"neg":-7,"flag":true,"list":["x",1],"obj":{},"nothing":null})");
  EXPECT_EQ(Text(v, "name"), "a");
  // Cut toward zero: -2.9 gives -2, where rounding down would give -3.
  EXPECT_EQ(Int(v, "n"), -2);
  // The text is 2^64-1, which the tree holds as unsigned; it is above INT64_MAX and so is held
  // there.
  EXPECT_EQ(Int(v, "big"), INT64_MAX);
  EXPECT_EQ(Int(v, "huge"), INT64_MAX);
  EXPECT_EQ(Int(v, "neg"), -7);
  EXPECT_TRUE(Flag(v, "flag"));
  EXPECT_NE(List(v, "list"), nullptr);
  EXPECT_EQ(Elements(v, "list").size(), 2u);
  EXPECT_NE(Object(v, "obj"), nullptr);
  EXPECT_TRUE(Has(v, "obj"));
  EXPECT_EQ(*OptInt(v, "neg"), -7);
  EXPECT_EQ(*OptText(v, "name"), "a");
  // Absent, null or of another shape: the zero value.
  for (const char* name : {"missing", "nothing", "obj"}) {
    EXPECT_EQ(Text(v, name), "") << name;
    EXPECT_EQ(Int(v, name), 0) << name;
    EXPECT_FALSE(Flag(v, name)) << name;
    EXPECT_EQ(List(v, name), nullptr) << name;
    EXPECT_TRUE(Elements(v, name).empty()) << name;
    // An empty optional in all three cases, unlike TextOrNone, which gives an empty text for an
    // absent or null member.
    EXPECT_FALSE(OptText(v, name)) << name;
    EXPECT_FALSE(OptInt(v, name)) << name;
  }
  EXPECT_FALSE(Has(v, "nothing"));
  EXPECT_EQ(Object(v, "list"), nullptr);
  // Nothing is a member of a value that is not an object.
  EXPECT_EQ(Find(Json::array({1}), "0"), nullptr);
  // The value is itself a string equal to the name asked for, and still has no member.
  EXPECT_EQ(Text(Json("name"), "name"), "");
}

TEST(Members, NamesMatchExactlyUnlessFolded) {
  const Json v = Json::parse(R"({"ThreadId":"a","threadid":"b","Other":"o"})");
  EXPECT_EQ(Text(v, "other"), "");
  EXPECT_EQ(Text(v, "other", Names::kFoldAscii), "o");
  // The exact name first, else the first in byte order.
  EXPECT_EQ(Text(v, "threadid", Names::kFoldAscii), "b");
  // No name matches exactly, so the fold decides: 'T' sorts before 't', which puts "ThreadId"
  // ahead of "threadid" and gives "a".
  EXPECT_EQ(Text(v, "THREADID", Names::kFoldAscii), "a");
  EXPECT_EQ(Find(v, "THREADID"), nullptr);
}

TEST(Members, TextOrNoneRefusesAnotherKind) {
  const Json v = Json::parse(R"({"t":"x","n":null,"k":1})");
  EXPECT_EQ(TextOrNone(v, "t"), "x");
  EXPECT_EQ(TextOrNone(v, "n"), "");
  EXPECT_EQ(TextOrNone(v, "missing"), "");
  // A number is refused with nullopt, which a caller can tell from the empty text of the two cases
  // above.
  EXPECT_EQ(TextOrNone(v, "k"), std::nullopt);
}

}  // namespace
}  // namespace quav::session::harness::members
