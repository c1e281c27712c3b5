/*
 * Runs tables of version texts through Parts and Newer, and checks Pre, Same and ComparePre one
 * call at a time. The first test settles what counts as a version and what it splits into; the
 * second settles the order, where asking in both directions tells a tie from an older release.
 */
#include "app/internal/release/version.h"

#include <gtest/gtest.h>

namespace quav::release {
namespace {

TEST(VersionTest, Parts) {
  struct Case {
    const char* text;
    VersionParts want;
  } cases[] = {
      {"v1.4.0", {1, 4, 0, true}},
      {"v1.4.0-rc.2", {1, 4, 0, true}},
      {"v1.4.0.rc1", {1, 4, 0, true}},
      {"v0.0.100+31e64f91da1e", {0, 0, 100, true}},
      {"v01.002.3", {1, 2, 3, true}},
      {"v9223372036854775807.0.0", {INT64_MAX, 0, 0, true}},
      {"v9223372036854775808.0.0", {}},
      {"1.4.0", {}},
      {"v1.4", {}},
      {"v1.4.0.7", {}},
      {"v1.4.0.", {}},
      {"v1..0", {}},
      {"v1.4.x", {}},
      {"v-1.4.0", {}},
      {"", {}},
  };
  // The numbers are compared for rejected texts too: "v1.4" must give 0, 0, 0 and not the 1 and 4
  // read before the text ran out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VersionParts got = Parts(c.text);
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.major, c.want.major);
    EXPECT_EQ(got.minor, c.want.minor);
    EXPECT_EQ(got.patch, c.want.patch);
  }
  EXPECT_EQ(Pre("v1.2.3-rc.1+b7"), "rc.1");
  EXPECT_EQ(Pre("v1.2.3.rc1"), "rc1");
  EXPECT_EQ(Pre("v1.2.3"), "");
  EXPECT_EQ(Pre("v1.2"), "");
}

TEST(VersionTest, Order) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;  // a newer than b
    bool back;   // b newer than a
  } cases[] = {
      {"v1.10.0", "v1.9.9", true, false},           {"v2.0.0", "v1.99.99", true, false},
      {"v1.4.0", "v1.4.0-rc.2", true, false},       {"v1.4.0-rc.10", "v1.4.0-rc.9", true, false},
      {"v1.4.0-beta", "v1.4.0-alpha", true, false}, {"v1.4.0-rc.1", "v1.4.0-rc", true, false},
      {"v1.4.0-a", "v1.4.0-1", true, false},        {"v1.4.0-rc.01", "v1.4.0-rc.1", false, false},
      {"v1.4.0+a", "v1.4.0+b", false, false},       {"v1.4.0", "v1.4.0", false, false},
      {"v0.0.1", "garbage", true, false},           {"garbage", "v0.0.0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(Newer(c.a, c.b), c.newer);
    EXPECT_EQ(Newer(c.b, c.a), c.back);
  }
  EXPECT_TRUE(Same("v1.4.0+a", "v1.4.0+b"));
  // Same is stricter than a tie in Newer: "rc.01" and "rc.1" rank equal because their digits
  // compare as numbers, yet their bytes differ.
  EXPECT_FALSE(Same("v1.4.0-rc.01", "v1.4.0-rc.1"));
  EXPECT_FALSE(Same("v1.2.3", "1.2.3"));
  EXPECT_EQ(ComparePre("", ""), 0);
  EXPECT_EQ(ComparePre("a", ""), 1);
  EXPECT_EQ(ComparePre("007", "7"), 0);
  EXPECT_EQ(ComparePre("10", "9"), 1);
}

}  // namespace
}  // namespace quav::release
