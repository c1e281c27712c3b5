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

TEST(SessionStepsTest, EmbedsTheFortyEightFilesByteForByteInNameOrder) {
  schemastep::testing::ExpectEmbeds(kDir, Steps(), 48, "0001_schema.sql",
                                    "0048_attachment_folders.sql");
}

TEST(SessionStepsTest, ReleasedStepsAreFrozen) {
  // Stores hold each step's checksum and refuse a program whose steps hash otherwise: a change
  // is a new step file, never an edit. One digest over all 48 keeps the pin short.
  EXPECT_EQ(schemastep::testing::SumOfSteps(Steps()),
            "b1d5f58036298c6821cd3f3a32595f16f5f7404aaa077b108f0021acb3df4622");
}

}  // namespace
}  // namespace quav::dbschema::session
