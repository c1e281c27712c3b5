#include "app/dbschema/session/steps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/build_tree_testing.h"
#include "base/file.h"
#include "server/pkg/schemastep/schemastep.h"
#include "server/pkg/schemastep/schemastep_testing.h"

namespace quav::dbschema::session {
namespace {

const std::string kDir = base::testing::SourceDir() + "/app/dbschema/session";

TEST(SessionStepsTest, EmbedsTheFiftyOneFilesByteForByteInNameOrder) {
  schemastep::testing::ExpectEmbeds(kDir, Steps(), 51, "0001_schema.sql", "0051_session_usage.sql");
}

TEST(SessionStepsTest, ReleasedStepsAreFrozen) {
  // Stores hold each step's checksum and refuse a program whose steps hash otherwise: a change
  // is a new step file, never an edit. One digest over all 51 keeps the pin short.
  EXPECT_EQ(schemastep::testing::SumOfSteps(Steps()),
            "cf23b055ba650d97f2c3ff6acd92516825b786d69ca2a286d6a7452cac126dac");
}

}  // namespace
}  // namespace quav::dbschema::session
