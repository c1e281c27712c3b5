#include "app/dbschema/session/steps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/build_tree_testing.h"
#include "base/file.h"
#include "server/pkg/schemastep/schemastep.h"

namespace quav::dbschema::session {
namespace {

const std::string kDir = base::testing::SourceDir() + "/app/dbschema/session";

TEST(SessionStepsTest, EmbedsTheFortyEightFilesByteForByteInNameOrder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kDir)) {
    if (e.path().extension() == ".sql") names.insert(e.path().string());
  }
  ASSERT_EQ(names.size(), 48u);
  ASSERT_EQ(Steps().size(), names.size());
  EXPECT_EQ(std::filesystem::path(*names.begin()).filename(), "0001_schema.sql");
  EXPECT_EQ(std::filesystem::path(*names.rbegin()).filename(), "0048_attachment_folders.sql");
  size_t i = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The step number is the position in name order.
    EXPECT_EQ(std::filesystem::path(name).filename().string().substr(0, 4),
              fmt::format("{:04d}", i + 1));
    EXPECT_EQ(Steps()[i++], base::ReadFile(name));
  }
}

TEST(SessionStepsTest, ReleasedStepsAreFrozen) {
  // Stores hold each step's checksum and refuse a program whose steps hash otherwise: a change
  // is a new step file, never an edit. One digest over all 48 keeps the pin short.
  std::string sums;
  for (const auto& step : Steps()) sums += schemastep::Sum(step) + "\n";
  EXPECT_EQ(schemastep::Sum(sums),
            "b1d5f58036298c6821cd3f3a32595f16f5f7404aaa077b108f0021acb3df4622");
}

}  // namespace
}  // namespace quav::dbschema::session
