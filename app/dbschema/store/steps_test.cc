/*
 * Checks the embedded schema steps against the .sql files in the source tree, then against fixed
 * text and checksums, which also catch an edited file whose embedded copy changed with it.
 */
#include "app/dbschema/store/steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/build_tree_testing.h"
#include "base/file.h"
#include "server/pkg/schemastep/schemastep.h"

namespace quav::dbschema::store {
namespace {

const std::string kDir = base::testing::SourceDir() + "/app/dbschema/store";

TEST(StoreStepsTest, EmbedsEveryFileByteForByteInNameOrder) {
  // Directory iteration has no set order; the set sorts the paths bytewise, so "0002" precedes
  // "0010" and position i matches step i.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kDir)) {
    if (e.path().extension() == ".sql") names.insert(e.path().string());
  }
  // Fatal, because with more files than steps the loop below would index past the end of Steps().
  ASSERT_EQ(Steps().size(), names.size());
  size_t i = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Steps()[i++], base::ReadFile(name));
  }
}

TEST(StoreStepsTest, FourStepsOfKnownShape) {
  ASSERT_EQ(Steps().size(), 4u);
  EXPECT_NE(Steps()[0].find("CREATE TABLE IF NOT EXISTS receipt"), std::string::npos);
  EXPECT_NE(Steps()[1].find("\nSELECT 1;\n"), std::string::npos);
  EXPECT_NE(Steps()[2].find("DROP TABLE IF EXISTS plugin_installed;"), std::string::npos);
  EXPECT_NE(Steps()[3].find("DROP TABLE IF EXISTS account_fact;"), std::string::npos);
  // Released steps are frozen: stores hold these checksums, and refuse a program whose steps
  // hash otherwise. A change is a new step file.
  const char* sums[] = {
      "9c70411e1251c422a407b041a60a455b38e101343be4a222e74dce70f75b1a98",
      "76523d5e31ddeaffbed483048f984427e4412d8aadb9707500081a053a9cae38",
      "3bd322949fd1509cc35f40218db3254e3dab0ed6fbc1f5d16d897e05f232c2a9",
      "33bd4a03a813278f93283edf19432f31213994649f334a08bea8626ca9b0934b",
  };
  // A new step needs its sum above and both fours raised; a failure prints the step counted from
  // one, so index 2 reads 3.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(schemastep::Sum(Steps()[i]), sums[i]) << i + 1;
}

}  // namespace
}  // namespace quav::dbschema::store
