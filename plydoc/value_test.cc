/*
 * Checks that an object stays sorted by key bytes, keeps the first of repeated keys and compares
 * equal whatever the insertion order, and that lookup in a value reaches only into objects. Keys
 * reads an object back by iteration, so the tests see the stored order itself.
 */
#include "plydoc/value.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace plydoc {
namespace {

std::vector<std::string> Keys(const Object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

TEST(Object, KeepsKeysInByteOrderWhateverTheOrderOfInsertion) {
  // After the first key, rising order takes the shortcut past the last key, while falling order
  // inserts at the front.
  for (const std::vector<std::string>& order :
       std::vector<std::vector<std::string>>{{"a", "b", "c", "d"},
                                             {"d", "c", "b", "a"},
                                             {"c", "a", "d", "b"},
                                             {"b", "d", "a", "c"}}) {
    Object o;
    for (const auto& k : order) EXPECT_TRUE(o.emplace(k, Value(k)).second) << k;
    EXPECT_EQ(Keys(o), (std::vector<std::string>{"a", "b", "c", "d"}));
    // Each value equals its own key, so an insertion that shifted keys apart from their values
    // would show here.
    for (const auto& [k, v] : o) EXPECT_EQ(v, Value(k));
  }
  // Bytes, not characters: upper case before lower case, a prefix before its extensions.
  Object o{{"b", 1}, {"ba", 2}, {"B", 3}, {"", 4}, {"\xc3\xa9", 5}};
  // The byte 0xc3 is 195 and sorts after b, which is 98, only because bytes compare as unsigned;
  // as a signed char it would be negative and come before B.
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"", "B", "b", "ba", "\xc3\xa9"}));
}

TEST(Object, FromMembersInAnyOrder) {
  using Members = std::vector<Object::value_type>;
  Object sorted(Members{{"a", 1}, {"b", 2}});
  EXPECT_EQ(Keys(sorted), (std::vector<std::string>{"a", "b"}));
  Object shuffled(Members{{"c", 1}, {"a", 2}, {"b", 3}, {"a", 4}});  // the first "a" counts
  EXPECT_EQ(Keys(shuffled), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(shuffled.at("a"), Value(2));
  EXPECT_EQ(shuffled, (Object{{"c", 1}, {"a", 2}, {"b", 3}}));
  // In order but not strictly so: the equal pair must still send the constructor down its sorting
  // path.
  Object repeated(Members{{"a", 1}, {"a", 2}});
  EXPECT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated.at("a"), Value(1));
  EXPECT_TRUE(Object(Members{}).empty());
}

TEST(Object, MapOperations) {
  Object o{{"x", 1}, {"y", 2}, {"x", 3}};  // a repeated key keeps its first value
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(o.at("x"), Value(1));

  auto [it, added] = o.emplace("y", Value(9));  // emplace leaves a present key alone
  EXPECT_FALSE(added);
  EXPECT_EQ(it->second, Value(2));
  std::tie(it, added) = o.insert_or_assign("y", Value(9));
  EXPECT_FALSE(added);
  EXPECT_EQ(o.at("y"), Value(9));
  std::tie(it, added) = o.insert_or_assign("w", Value(0));
  EXPECT_TRUE(added);
  EXPECT_EQ(it->first, "w");
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"w", "x", "y"}));

  EXPECT_TRUE(o.contains("w"));
  EXPECT_EQ(o.count("w"), 1u);
  EXPECT_EQ(o.count("v"), 0u);
  EXPECT_EQ(o.find("v"), o.end());
  EXPECT_THROW(o.at("v"), std::out_of_range);

  EXPECT_EQ(o.erase("v"), 0u);
  EXPECT_EQ(o.erase("x"), 1u);
  // Erasing by position answers the member after the erased one, here y, which is then the only
  // one left.
  auto next = o.erase(o.find("w"));
  EXPECT_EQ(next->first, "y");
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"y"}));
  o.erase(o.begin());
  EXPECT_TRUE(o.empty());
}

TEST(Object, EqualityIgnoresTheOrderOfInsertion) {
  Object a{{"k", Array{1, "s"}}, {"j", Object{{"n", Value()}}}};
  Object b;
  b.emplace("j", Object{{"n", Value()}});
  b.emplace("k", Array{1, "s"});
  EXPECT_EQ(a, b);
  EXPECT_EQ(Value(a), Value(b));
  b.insert_or_assign("k", Array{1, "t"});
  EXPECT_NE(a, b);
  EXPECT_NE(Value(Object{{"a", 1}}), Value(Object{{"a", 1.0}}));
  EXPECT_NE(Value(Object{{"a", 1}}), Value(Object{{"b", 1}}));
}

TEST(Value, FindLooksOnlyIntoObjects) {
  Value v(Object{{"a", 1}});
  ASSERT_NE(v.Find("a"), nullptr);
  EXPECT_EQ(*v.Find("a"), Value(1));
  EXPECT_EQ(v.Find("b"), nullptr);
  // An array is not searched by index, even where the key reads like one.
  EXPECT_EQ(Value(Array{1}).Find("0"), nullptr);
  EXPECT_EQ(Value("a").Find("a"), nullptr);
}

}  // namespace
}  // namespace plydoc
