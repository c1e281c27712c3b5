// What every schema package's tests check of its embedded steps: the folder's `.sql` files,
// numbered from 0001 in name order, are the steps the package embeds, byte for byte.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "server/pkg/schemastep/schemastep.h"

namespace quav::schemastep::testing {

// `count` files in `dir`, each named with its place (0001_...) and embedded as that step; the
// first and last names are checked when given.
inline void ExpectEmbeds(const std::string& dir, const std::vector<std::string>& steps,
                         size_t count, const std::string& first = "",
                         const std::string& last = "") {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".sql") names.insert(e.path().string());
  }
  ASSERT_EQ(names.size(), count);
  ASSERT_EQ(steps.size(), names.size());
  if (!first.empty()) EXPECT_EQ(std::filesystem::path(*names.begin()).filename(), first);
  if (!last.empty()) EXPECT_EQ(std::filesystem::path(*names.rbegin()).filename(), last);
  size_t i = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The step number is the position in name order.
    EXPECT_EQ(std::filesystem::path(name).filename().string().substr(0, 4),
              fmt::format("{:04d}", i + 1));
    EXPECT_EQ(steps[i++], base::ReadFile(name));
  }
}

// The checksum of the steps' checksums: what a released set of steps keeps.
inline std::string SumOfSteps(const std::vector<std::string>& steps) {
  std::string sums;
  for (const auto& step : steps) sums += Sum(step) + "\n";
  return Sum(sums);
}

// The first n steps: a store migrated with them stands where an older program left it.
inline std::vector<std::string> StepsTo(const std::vector<std::string>& steps, size_t n) {
  return std::vector<std::string>(steps.begin(), steps.begin() + n);
}

}  // namespace quav::schemastep::testing
