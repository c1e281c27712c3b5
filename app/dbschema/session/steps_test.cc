#include "app/dbschema/session/steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/file.h"

namespace quav::dbschema::session {
namespace {

const char kDir[] = QUAV_SOURCE_DIR "/app/dbschema/session";

TEST(SessionStepsTest, EmbedsTheFortySevenFilesByteForByteInNameOrder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kDir)) {
    if (e.path().extension() == ".sql") names.insert(e.path().string());
  }
  ASSERT_EQ(names.size(), 47u);
  ASSERT_EQ(Steps().size(), names.size());
  EXPECT_EQ(std::filesystem::path(*names.begin()).filename(), "0001_schema.sql");
  EXPECT_EQ(std::filesystem::path(*names.rbegin()).filename(), "0047_claude_auto.sql");
  size_t i = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The step number is the position in name order.
    EXPECT_EQ(std::filesystem::path(name).filename().string().substr(0, 4),
              fmt::format("{:04d}", i + 1));
    EXPECT_EQ(Steps()[i++], base::ReadFile(name));
  }
}

}  // namespace
}  // namespace quav::dbschema::session
