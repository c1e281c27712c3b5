/*
 * Holds the record reader to the lenient lookups: the same text is read once as a record and once
 * as a parsed tree, and the two must agree member by member. Expected values are mostly computed
 * by the lookups, not written out, so a new case is just one more line of text in a list. A last
 * test writes a record out and reads it back.
 */
#include "app/module/session/harness/internal/rpcjson/records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/module/session/harness/internal/rpcjson/rpcjson.h"
#include "base/record_json.h"
#include "gtest/gtest.h"

namespace quav::session::harness::rpcjson {
namespace {

namespace rj = base::record_json;

struct Inner {
  std::string name;
  static constexpr auto kJsonMembers = std::tuple{rj::Member{"name", &Inner::name, rj::kLenient}};
};

// One member for each form under test. The two trees carry no kLenient, as a tree accepts a value
// of any kind, while n and opt read numbers alike but differ when there is none: 0 against absent.
struct Probe {
  std::string text;
  int64_t n = 0;
  std::optional<int64_t> opt;
  bool flag = false;
  Json tree;
  std::optional<Json> kept;
  std::optional<Inner> inner;
  std::vector<Inner> each;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"text", &Probe::text, rj::kLenient},
                 rj::Member{"n", &Probe::n, kWhole, rj::kLenient},
                 rj::Member{"opt", &Probe::opt, kWhole, rj::kLenient},
                 rj::Member{"flag", &Probe::flag, rj::kLenient},
                 rj::Member{"tree", &Probe::tree, kTree},
                 rj::Member{"kept", &Probe::kept, kTree},
                 rj::Member{"inner", &Probe::inner, rj::kLenient},
                 rj::Member{"each", &Probe::each, kEach<Inner>, rj::kLenient}};
};

// A record reads what the lenient lookups read from the parsed line, member by member.
void ExpectAsLookedUp(const std::string& line) {
  SCOPED_TRACE(line);
  std::optional<Json> v = Parse(line);
  std::optional<Probe> p = ReadRecord<Probe>(line);
  // Both sides must fail together: a text that does not parse, or parses to something other than
  // an object, gives no record. The assertion leaves this helper only, so the caller goes on to
  // its next line.
  ASSERT_EQ(p.has_value(), v && v->is_object());
  if (!p) return;
  EXPECT_EQ(p->text, Text(*v, "text"));
  EXPECT_EQ(p->n, Int(*v, "n"));
  EXPECT_EQ(p->opt, OptInt(*v, "opt"));
  EXPECT_EQ(p->flag, Flag(*v, "flag"));
  const Json* tree = Member(*v, "tree");
  // tree cannot tell an absent member from a null one, as both are a null tree; kept can, which is
  // why its presence is compared as well.
  EXPECT_EQ(p->tree, tree ? *tree : Json());
  const Json* kept = Member(*v, "kept");
  ASSERT_EQ(p->kept.has_value(), kept != nullptr);
  if (kept) EXPECT_EQ(*p->kept, *kept);
  const Json* inner = Object(*v, "inner");
  // Present only for an object, so "inner":[] must leave the optional empty.
  ASSERT_EQ(p->inner.has_value(), inner != nullptr);
  if (inner) EXPECT_EQ(p->inner->name, Text(*inner, "name"));
  std::vector<std::string> names;
  if (const Json* each = List(*v, "each")) {
    // Elements that are not objects still count, with an empty name. The list
    // [{"name":"a"},5,null,{"NAME":"b","Name":"c"},[{"name":"d"}]] gives "a", "", "", "b", "":
    // five names, with "NAME" taken before "Name" in byte order.
    for (const Json& e : *each) names.push_back(Text(e, "name"));
  }
  // Fatal on purpose: the loop below indexes p->each by the size of names.
  ASSERT_EQ(p->each.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(p->each[i].name, names[i]);
  // A tree kept from the line reads as the line does.
  std::optional<Probe> again = ReadTreeRecord<Probe>(*v);
  // The tree is encoded and read a second time, which covers the path taken by values kept from a
  // line and read later.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, p->text);
  EXPECT_EQ(again->n, p->n);
  EXPECT_EQ(again->opt, p->opt);
  EXPECT_EQ(again->tree, p->tree);
}

TEST(RecordsTest, ReadAsTheLookupsRead) {
  // In the second folding line "OPT" comes before "Opt" in byte order, so opt is 2, and "opt "
  // with its trailing space matches nothing. The two deep lines sit on either side of the limit:
  // the enclosing object adds one level, so kMaxDepth brackets nest one too deep and kMaxDepth - 1
  // nest exactly to it.
  const std::string lines[] = {
      R"({"text":"a","n":7,"opt":3,"flag":true,"tree":{"b":[1,2.5,"c"]},"kept":null})",
      // Names: exact first wherever it stands, else the first folded one in byte order.
      R"({"TEXT":"u","text":"l","N":1,"n":2})",
      R"({"tExt":"l","TeXT":"u","Opt":1,"OPT":2,"opt ":3})",
      R"({"Tree":[1],"TREE":{"x":1},"KEPT":"k","Inner":{"NAME":"a"},"INNER":{"Name":"b"}})",
      R"({"text":"a","text":5,"n":1,"n":"x","tree":1,"tree":[2]})",
      R"({"TEXT":"a","TEXT":"b"})",
      // Kinds: what is of another kind reads as the zero value.
      R"({"text":1,"n":"7","opt":"x","flag":1,"inner":[],"kept":{}})",
      R"({"text":null,"n":null,"opt":null,"flag":null,"tree":null,"inner":null})",
      R"({"inner":{"name":["x"]},"flag":false})",
      R"({"each":[{"name":"a"},5,null,{"NAME":"b","Name":"c"},[{"name":"d"}]]})",
      R"({"each":{"name":"a"},"EACH":[{"name":"b"}]})",
      R"({"Each":[{"name":"a"}],"eACH":[1]})",
      // Numbers: integers exact within 64 bits, others cut toward zero and held.
      R"({"n":9007199254740993,"opt":-2.9})",
      R"({"n":18446744073709551615,"opt":18446744073709551616})",
      R"({"n":-9223372036854775809,"opt":-9223372036854775808})",
      R"({"n":1e999,"opt":1e999})",
      R"({"n":-1e300,"opt":2.9e2})",
      R"({"n":-0.0,"opt":0})",
      // Texts as the reader mends them.
      "{\"text\":\"\xff\\u00e9\",\"tree\":\"\\ud800\"}",
      "{}",
      // Not one object.
      "[]",
      "\"s\"",
      "null",
      "1",
      "",
      "{",
      "{} {}",
      R"({"text":"a",})",
      std::string(R"({"tree":)") + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}",
      std::string(R"({"tree":)") + std::string(kMaxDepth - 1, '[') +
          std::string(kMaxDepth - 1, ']') + "}",
  };
  for (const std::string& line : lines) ExpectAsLookedUp(line);
}

// The list forms side by side: objects drops elements that are not objects, maybe keeps a place
// for each, and texts does the same for plain strings. The two optional lists also tell an empty
// list from no list.
struct Shapes {
  double real = 0;
  std::vector<Inner> objects;
  std::optional<std::vector<Inner>> maybe;
  std::optional<std::vector<std::string>> texts;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"real", &Shapes::real, kReal, rj::kLenient},
                 rj::Member{"objects", &Shapes::objects, kObjects<Inner>, rj::kLenient},
                 rj::Member{"maybe", &Shapes::maybe, kEach<Inner>, rj::kLenient},
                 rj::Member{"texts", &Shapes::texts, kEach<std::string>, rj::kLenient}};
};

// The names of a list member's elements as the lookups read them: every element, or (objects)
// those that are objects alone; none when the member is not a list.
std::optional<std::vector<std::string>> LookedUpNames(const Json& v, std::string_view name,
                                                      bool objects) {
  const Json* list = List(v, name);
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : *list) {
    // For [{"name":"a"},1,null,"s",[],{"NAME":"b"}] this leaves "a" and "b"; without the filter
    // the result has six names, four of them empty.
    if (objects && !e.is_object()) continue;
    out.push_back(Text(e, "name"));
  }
  return out;
}

// Gives the record's lists the same shape as LookedUpNames, so that the two compare directly,
// absence included.
std::optional<std::vector<std::string>> Names(const std::optional<std::vector<Inner>>& list) {
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const Inner& e : *list) out.push_back(e.name);
  return out;
}

TEST(RecordsTest, ListsAndRealsReadAsTheLookupsRead) {
  const std::string lines[] = {
      R"({"real":2.5,"objects":[{"name":"a"},1,null,"s",[],{"NAME":"b"}],"maybe":[]})",
      R"({"real":-7,"objects":{"name":"a"},"maybe":[{"name":"a"},3,null],"texts":["a",1,null]})",
      R"({"real":-2.9})",
      R"({"real":"1","objects":null,"maybe":null,"texts":null})",
      R"({"real":null,"maybe":{"name":"a"},"texts":"a"})",
      R"({"REAL":1.5,"Real":2.5,"OBJECTS":[{"name":"a"}],"Maybe":[{"Name":"b"}],"TEXTS":[]})",
      R"({"real":9007199254740993,"texts":[["a"],{"a":1},"b"]})",
      R"({"real":18446744073709551616,"objects":[[{"name":"a"}]]})",
      R"({"real":1e999})",
      R"({"real":-1e-400})",
      R"({})",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::optional<Json> v = Parse(line);
    std::optional<Shapes> p = ReadRecord<Shapes>(line);
    ASSERT_EQ(p.has_value(), v && v->is_object());
    if (!p) continue;
    const Json* real = Member(*v, "real");
    // get converts an integer to the nearest double, so 9007199254740993 is expected as
    // 9007199254740992.
    EXPECT_EQ(p->real, real && real->is_number() ? real->get<double>() : 0.0);
    // objects is not optional and reads as empty when there is no list, so the looked-up side's
    // absence is turned into an empty list before comparing.
    EXPECT_EQ(Names(std::optional(p->objects)),
              LookedUpNames(*v, "objects", true).value_or(std::vector<std::string>{}));
    EXPECT_EQ(Names(p->maybe), LookedUpNames(*v, "maybe", false));
    std::optional<std::vector<std::string>> texts;
    if (const Json* list = List(*v, "texts")) {
      // Makes the expected list present before any element is added, so that "TEXTS":[] expects an
      // empty list and not an absent one.
      texts.emplace();
      // ["a",1,null] is expected as "a", "", "": odd elements hold their place.
      for (const Json& e : *list) texts->push_back(e.is_string() ? e.get<std::string>() : "");
    }
    EXPECT_EQ(p->texts, texts);
  }
}

TEST(RecordsTest, WritesWhatItReads) {
  Probe p;
  p.n = -4;
  p.opt = 5;
  // Built with b first, yet written with a first below, because the tree keeps its members sorted
  // by name.
  p.tree = Json{{"b", 1}, {"a", "x"}};
  const std::string text = rj::Encode(p);
  EXPECT_NE(text.find(R"("n":-4,"opt":5)"), std::string::npos);
  // The unset kept is written as null, and null reads back as a present null tree, so kept does
  // not come back as absent.
  EXPECT_NE(text.find(R"("tree":{"a":"x","b":1},"kept":null)"), std::string::npos);
  std::optional<Probe> back = ReadRecord<Probe>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tree, p.tree);
  EXPECT_EQ(back->opt, 5);
}

}  // namespace
}  // namespace quav::session::harness::rpcjson
