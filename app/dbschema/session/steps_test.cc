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

TEST(SessionStepsTest, EmbedsTheFortyNineFilesByteForByteInNameOrder) {
  schemastep::testing::ExpectEmbeds(kDir, Steps(), 49, "0001_schema.sql", "0049_op_order.sql");
}

TEST(SessionStepsTest, ReleasedStepsAreFrozen) {
  // Stores hold each step's checksum and refuse a program whose steps hash otherwise: a change
  // is a new step file, never an edit. One digest over all 49 keeps the pin short.
  EXPECT_EQ(schemastep::testing::SumOfSteps(Steps()),
            "7b6ad411e70829de6fa4235d7dd114f743c63a5be326eb3689f9f9f832f182ed");
}

}  // namespace
}  // namespace quav::dbschema::session
