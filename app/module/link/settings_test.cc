/*
 * Pins the contract of the link settings by resolving small JSON documents against the real
 * module. One test fixes the key order, flags and defaults, the other the accepted limits of the
 * two durations.
 */
#include "app/module/link/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error_testing.h"
#include "server/pkg/settings/settings_testing.h"

namespace quav::link {
namespace {

// A document that breaks a rule makes this throw, which the bounds test relies on.
settings::Resolved Resolve(std::string_view doc) {
  return settings::testing::ResolveDocument(Settings(), doc);
}

TEST(LinkSettings, FiveKeysInTheirOrderWithTheirDefaults) {
  const auto [keys, restart, advanced] = settings::testing::DeclaredKeys(*Settings());
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "allow_http_server", "device_link",
                                            "stream_idle", "handover_settle"}));
  EXPECT_EQ(restart, (std::vector<std::string>{"server", "allow_http_server", "device_link",
                                               "stream_idle", "handover_settle"}));
  // device_link is the one key absent here, so it is shown among the ordinary settings.
  EXPECT_EQ(advanced, (std::vector<std::string>{"server", "allow_http_server", "stream_idle",
                                                "handover_settle"}));
  EXPECT_EQ(Settings()->Field("server")->Kind, settings::Kind::kURL);

  // An empty document leaves each key at its declared default.
  settings::Resolved r = Resolve("{}");
  const settings::Module& m = *Settings();
  EXPECT_EQ(r.String(m, "server"), "");
  EXPECT_FALSE(r.Bool(m, "allow_http_server"));
  EXPECT_TRUE(r.Bool(m, "device_link"));
  EXPECT_EQ(r.Duration(m, "stream_idle"), 36 * base::kSecond);
  EXPECT_EQ(r.Duration(m, "handover_settle"), 3 * base::kSecond);
}

TEST(LinkSettings, TheDurationsBoundsHoldTheirEnds) {
  struct Case {
    std::string doc;  // the "link" object
    bool accepted;
  };
  // Each limit is paired with a value just outside it: 1s passes and 999ms fails, 1h passes and
  // 1h0m1s fails.
  const Case cases[] = {
      {R"({"stream_idle":"1s"})", true},
      {R"({"stream_idle":"1h"})", true},
      {R"({"stream_idle":"999ms"})", false},
      {R"({"stream_idle":"1h0m1s"})", false},
      {R"({"handover_settle":"100ms"})", true},
      {R"({"handover_settle":"60s"})", true},
      {R"({"handover_settle":"99ms"})", false},
      {R"({"handover_settle":"61s"})", false},
      {R"({"server":"https://quav.example.com"})", true},
  };
  for (const Case& c : cases) {
    // The row is wrapped to form a whole document, such as {"link":{"stream_idle":"1s"}}. An empty
    // failure text means it was accepted.
    std::string failure = base::FailureText([&] { Resolve(R"({"link":)" + c.doc + "}"); });
    EXPECT_EQ(failure.empty(), c.accepted) << c.doc << ": " << failure;
  }
}

}  // namespace
}  // namespace quav::link
