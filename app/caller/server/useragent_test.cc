/*
 * Checks the defaults, then a table of set calls, in a single test: the state is process-wide, so
 * the defaults must be read before the first set.
 */
#include "app/caller/server/useragent.h"

#include <gtest/gtest.h>

#include <string>

namespace quav::server {
namespace {

TEST(UserAgent, DevUntilSetThenTheVersionAndTheExtraText) {
  EXPECT_EQ(UserAgent(), "quav/dev (linux/amd64)");
  EXPECT_EQ(Version(), "dev");
  struct Case {
    std::string version, extra, agent, bare;
  };
  // The empty versions come after a set one, so they pass only if "dev" replaces the earlier
  // version.
  const Case cases[] = {
      {"1.2.0", "headless", "quav/1.2.0 (linux/amd64; headless)", "1.2.0"},
      {"v0.0.100+0123456789ab", "", "quav/v0.0.100+0123456789ab (linux/amd64)",
       "v0.0.100+0123456789ab"},
      {"", "headless", "quav/dev (linux/amd64; headless)", "dev"},
      {"", "", "quav/dev (linux/amd64)", "dev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    SetUserAgent(c.version, c.extra);
    EXPECT_EQ(UserAgent(), c.agent);
    EXPECT_EQ(Version(), c.bare);
  }
}

}  // namespace
}  // namespace quav::server
