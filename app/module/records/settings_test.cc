/*
 * Pins the declared settings from two sides: what the module lists, and which documents it
 * accepts. The first test compares keys, flags, some texts and the defaults that an empty document
 * resolves to. The second resolves small documents at and just beyond the bounds and looks only at
 * whether an error came out. Both go through the same shared module, which they only read.
 */
#include "app/module/records/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error_testing.h"
#include "server/pkg/settings/settings_testing.h"

namespace quav::records {
namespace {

constexpr base::Duration kDay = 24 * base::kHour;

// Fails by throwing when a value is refused; the bounds test relies on this.
settings::Resolved Resolve(std::string_view doc) {
  return settings::testing::ResolveDocument(Settings(), doc);
}

TEST(RecordsSettings, SevenKeysInTheirOrderWithTheirDefaultsAndMarks) {
  const auto [keys, restart, advanced] = settings::testing::DeclaredKeys(*Settings());
  // Vector equality checks the order too, so moving a key fails the test even when nothing else
  // changed.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"sync", "sync_refresh", "sync_now_cooldown", "inbox_refresh",
                                      "orgs_refresh", "cache_keep", "search_max_results"}));
  // cache_keep is absent here because a change to it needs no restart.
  EXPECT_EQ(restart,
            (std::vector<std::string>{"sync", "sync_refresh", "sync_now_cooldown", "inbox_refresh",
                                      "orgs_refresh", "search_max_results"}));
  // Only sync is absent: it is the one key not marked advanced.
  EXPECT_EQ(advanced,
            (std::vector<std::string>{"sync_refresh", "sync_now_cooldown", "inbox_refresh",
                                      "orgs_refresh", "cache_keep", "search_max_results"}));
  const settings::Field& keep = *Settings()->Field("cache_keep");
  EXPECT_EQ(keep.Label.En, "Keep what other places sent for");
  EXPECT_EQ(keep.ZeroMeans.En, "Long-term: nothing is dropped");
  EXPECT_EQ(keep.ZeroMeans.Zh, "长期：不删除任何内容");
  EXPECT_EQ(Settings()->Field("sync")->Label.Zh, "在本设备保留副本");

  // With no "records" object at all, the values below can come only from the declared defaults.
  settings::Resolved r = Resolve("{}");
  const settings::Module& m = *Settings();
  EXPECT_TRUE(r.Bool(m, "sync"));
  EXPECT_EQ(r.Duration(m, "sync_refresh"), 60 * base::kSecond);
  EXPECT_EQ(r.Duration(m, "sync_now_cooldown"), 5 * base::kSecond);
  EXPECT_EQ(r.Duration(m, "inbox_refresh"), 30 * base::kSecond);
  EXPECT_EQ(r.Duration(m, "orgs_refresh"), 60 * base::kSecond);
  EXPECT_EQ(r.Duration(m, "cache_keep"), 30 * kDay);
  EXPECT_EQ(r.Int(m, "search_max_results"), 50);
}

TEST(RecordsSettings, TheBoundsHoldTheirEndsAndTheKeepTakesZero) {
  struct Case {
    std::string doc;  // the "records" object
    bool accepted;
  };
  // Refused values sit one small step outside a bound: 8760h is 365 days and passes, one second
  // more fails. The 0s case passes through ZeroMeans, not through the range.
  const Case cases[] = {
      {R"({"sync_refresh":"1s"})", true},       {R"({"sync_refresh":"1h"})", true},
      {R"({"sync_refresh":"999ms"})", false},   {R"({"sync_refresh":"1h0m1s"})", false},
      {R"({"sync_now_cooldown":"10m"})", true}, {R"({"sync_now_cooldown":"10m1s"})", false},
      {R"({"inbox_refresh":"2s"})", true},      {R"({"inbox_refresh":"1s"})", false},
      {R"({"orgs_refresh":"10m"})", true},      {R"({"orgs_refresh":"1999ms"})", false},
      {R"({"cache_keep":"24h"})", true},        {R"({"cache_keep":"8760h"})", true},
      {R"({"cache_keep":"0s"})", true},         {R"({"cache_keep":"23h59m59s"})", false},
      {R"({"cache_keep":"8760h0m1s"})", false}, {R"({"search_max_results":10})", true},
      {R"({"search_max_results":500})", true},  {R"({"search_max_results":9})", false},
      {R"({"search_max_results":501})", false}, {R"({"sync":false})", true},
  };
  for (const Case& c : cases) {
    // Wraps the case into a whole document, such as {"records":{"sync":false}}. An empty failure
    // text means it was accepted.
    std::string failure = base::FailureText([&] { Resolve(R"({"records":)" + c.doc + "}"); });
    EXPECT_EQ(failure.empty(), c.accepted) << c.doc << ": " << failure;
  }
}

}  // namespace
}  // namespace quav::records
