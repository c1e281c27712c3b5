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

TEST(SessionStepsTest, EmbedsTheFiftyFilesByteForByteInNameOrder) {
  schemastep::testing::ExpectEmbeds(kDir, Steps(), 50, "0001_schema.sql",
                                    "0050_turn_run_order.sql");
}

TEST(SessionStepsTest, ReleasedStepsAreFrozen) {
  // Stores hold each step's checksum and refuse a program whose steps hash otherwise: a change
  // is a new step file, never an edit. One digest over all 50 keeps the pin short.
  EXPECT_EQ(schemastep::testing::SumOfSteps(Steps()),
            "ec2d4632580167039e5d8fe897ecfbf14d21cafbb9a7aea53823693f84b3ca58");
}

}  // namespace
}  // namespace quav::dbschema::session
