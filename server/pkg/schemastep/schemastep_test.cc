/*
 * Pins down which line ends the checksum ignores and which recorded histories the plan check
 * accepts or refuses. The accepted and refused plans are tables run against the same three step
 * texts, with each case's name traced into its failures. Refusals are compared by kind and by
 * whole message, so a rewording in Plan has to be made here as well.
 */
#include "server/pkg/schemastep/schemastep.h"

#include <gtest/gtest.h>

#include "base/sha256.h"

namespace quav::schemastep {
namespace {

TEST(SumTest, IsSha256OfTextWithLineFeeds) {
  EXPECT_EQ(Sum("SELECT 1;\n"), base::Sha256Hex("SELECT 1;\n"));
  EXPECT_EQ(Sum("-- why\r\nSELECT 1;\r\n"), Sum("-- why\nSELECT 1;\n"));
  // A lone CR is text like any other, and so is a CR before the end.
  EXPECT_NE(Sum("a\rb"), Sum("ab"));
  EXPECT_EQ(Sum("a\r"), base::Sha256Hex("a\r"));
  // Only the second CR stands before an LF, so one CR goes and the other stays.
  EXPECT_EQ(Sum("a\r\r\nb"), base::Sha256Hex("a\r\nb"));
  // Comments are part of the text.
  EXPECT_NE(Sum("-- one\nSELECT 1;\n"), Sum("-- two\nSELECT 1;\n"));
  EXPECT_EQ(Sum("x").size(), 64u);
}

// Version n in the cases stands for kSteps[n - 1], which makes 4 the first version beyond the
// texts.
const std::vector<std::string> kSteps = {"CREATE TABLE a_x (v);", "CREATE TABLE a_y (v);",
                                         "SELECT 1;"};

TEST(PlanTest, AcceptedPlans) {
  const std::string s1 = Sum(kSteps[0]), s2 = Sum(kSteps[1]);
  struct Case {
    const char* name;
    std::vector<Recorded> recorded;
    int64_t highest;
    std::vector<int64_t> fill;
  };
  const Case cases[] = {
      {"nothing recorded", {}, 0, {}},
      {"all recorded with sums", {{1, s1}, {2, s2}}, 2, {}},
      {"out of order", {{2, s2}, {1, s1}}, 2, {}},
      {"sums missing are filled ascending", {{2, ""}, {1, ""}}, 2, {1, 2}},
      {"one sum missing", {{1, s1}, {2, ""}}, 2, {2}},
      {"every step ran", {{1, s1}, {2, s2}, {3, Sum(kSteps[2])}}, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanResult plan = Plan(c.recorded, kSteps);
    EXPECT_EQ(plan.Highest, c.highest);
    EXPECT_EQ(plan.Fill, c.fill);
  }
}

TEST(PlanTest, Refusals) {
  const std::string s1 = Sum(kSteps[0]);
  const std::string other = Sum("CREATE TABLE a_y (v, w);");
  struct Case {
    const char* name;
    std::vector<Recorded> recorded;
    const base::Sentinel* kind;
    std::string text;
  };
  // In the gap case step 3 has no checksum either, but the walk stops at step 2 before reaching
  // it: a missing record is refused, a missing checksum is not.
  const Case cases[] = {
      {"ahead",
       {{1, ""}, {2, ""}, {3, ""}, {4, ""}},
       &ErrSchemaNewer,
       "schema is newer than this binary: it is at step 4, this binary has 3; run a newer "
       "binary, or restore a backup taken before the upgrade"},
      {"gap below the highest",
       {{1, s1}, {3, ""}},
       &ErrStepEdited,
       "an applied schema step differs from this binary's: step 2 is not recorded though step "
       "3 is"},
      {"edited step",
       {{1, s1}, {2, other}},
       &ErrStepEdited,
       "an applied schema step differs from this binary's: step 2 ran as " + other.substr(0, 12) +
           "\u2026, this binary's step 2 is " + Sum(kSteps[1]).substr(0, 12) +
           "\u2026 (released steps are never edited: a change is a new step)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Plan(c.recorded, kSteps);
      // Reached only when Plan returns; it records a failure without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, *c.kind));
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

TEST(PlanTest, NoStepsAndNothingRecorded) {
  PlanResult plan = Plan({}, {});
  EXPECT_EQ(plan.Highest, 0);
  EXPECT_TRUE(plan.Fill.empty());
}

}  // namespace
}  // namespace quav::schemastep
