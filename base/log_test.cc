/*
 * Checks level names, the JSON and text line forms, the default logger and the handling of a write
 * function that throws. The handlers write into local strings or vectors, so the tests compare
 * whole lines or the parts that do not depend on the clock.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace quav::base::log {
namespace {

TEST(LogTest, LevelNamesBothWays) {
  struct Case {
    int level;
    const char* name;
  } cases[] = {{-4, "DEBUG"}, {-6, "DEBUG-2"}, {0, "INFO"},  {2, "INFO+2"},
               {4, "WARN"},   {7, "WARN+3"},   {8, "ERROR"}, {12, "ERROR+4"}};
  for (const Case& c : cases) {
    EXPECT_EQ(LevelName(c.level), c.name);
    EXPECT_EQ(ParseLevel(c.name), c.level) << c.name;
  }
  EXPECT_EQ(ParseLevel("warn"), 4);
  EXPECT_EQ(ParseLevel("Info-1"), -1);
  // In turn: no name, a sign without a number, an unknown name, an offset that is not a number,
  // and an offset without a name.
  for (const char* bad : {"", "INFO+", "LOUD", "INFO+x", "+2"}) {
    EXPECT_EQ(ParseLevel(bad), std::nullopt) << bad;
  }
}

TEST(LogTest, JSONLinesInOrderWithTypedValues) {
  std::vector<std::string> lines;
  Logger log(JSONHandler([&](std::string_view l) { lines.emplace_back(l); }, kInfo));
  log.Debug("hidden");
  log.With({{"module", "store"}})
      .Warn(
          "refused <x>",
          {{"n", 3}, {"ok", true}, {"took", 1500 * kMillisecond}, {"f", 1.5}, {"nothing", Null{}}});
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.rfind("{\"time\":\"", 0), 0u) << line;
  // The time changes from run to run, so the exact comparison starts at the level.
  size_t rest = line.find("\"level\"");
  EXPECT_EQ(line.substr(rest),
            "\"level\":\"WARN\",\"msg\":\"refused \\u003cx\\u003e\",\"module\":\"store\",\"n\":3,"
            "\"ok\":true,\"took\":1500000000,\"f\":1.5,\"nothing\":null}\n");
}

TEST(LogTest, TextLinesAndTheDefaultSlot) {
  std::string out;
  SetDefault(Logger(TextHandler([&](std::string_view l) { out += l; }, kDebug)));
  Default().Debug("hello world", {{"path", "/a b"}, {"n", 2}});
  // The handler above refers to the local out, so it must leave the slot before this test returns.
  SetDefault(Logger());
  Default().Error("dropped");
  EXPECT_NE(out.find(" DEBUG hello world path=\"/a b\" n=2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos);
}

TEST(LogTest, AHandlerThatThrowsNeverReachesTheCaller) {
  Logger log(JSONHandler([](std::string_view) { throw std::runtime_error("disk gone"); }));
  EXPECT_NO_THROW(log.Info("x"));
}

}  // namespace
}  // namespace quav::base::log
