#include "app/cmd/quav/entry.h"

#include <gtest/gtest.h>

#include "app/conf/conf.h"

namespace quav::cmd {
namespace {

TEST(ConfFlags, TableIsTheModulesFlags) {
  std::vector<std::string> want = conf::Flags(settingsModules());
  std::string inc;
  for (const std::string& f : want) inc += "    \"" + f + "\",\n";
  EXPECT_EQ(confFlags(), want) << "conf_flags.inc should read:\n" << inc;
}

}  // namespace
}  // namespace quav::cmd
