/*
 * Runs the log listing against real files written into the owner folder. Each test writes JSON
 * lines with Lines, builds a service that is resident or not, and compares the messages or the
 * refusal that ListHostLogs gives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/module/host/service/service.h"
#include "app/module/host/service/service_testing.h"
#include "base/file.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/host.h"

namespace quav::host::service {
namespace {

using ::testing::ElementsAre;
using testing::HostServiceTest;
using testing::Refused;

class LogsTest : public HostServiceTest {
 protected:
  // Replaces the whole file, so a second call for the same name drops the earlier lines. Tests
  // write oldest first, as a log grows.
  void Lines(const std::string& file, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    base::WriteFileAtomic(OwnerDir() + "/" + file, text);
  }
  // Residence decides whether a log is kept at all: without it the listing returns before it reads
  // any file.
  Service Resident(bool resident = true) {
    Options o = Opts();
    o.Resident = resident;
    return Service(st_.get(), o);
  }
  static std::vector<std::string> Messages(const api::ListHostLogsResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.GetItems()) out.push_back(e->Message);
    return out;
  }
  static api::ListHostLogsRequest Req(std::optional<std::string> level = std::nullopt,
                                      std::optional<int32_t> limit = std::nullopt) {
    api::ListHostLogsRequest r;
    r.Level = std::move(level);
    r.Limit = limit;
    return r;
  }
};

TEST_F(LogsTest, TheLogIsListedNewestFirstFromInfoUp) {
  // Six lines, of which the text that is not JSON and the empty one are skipped without an error.
  // The DEBUG line is left out unless its level is asked for.
  Lines("host.log",
        {R"({"time":"2026-12-17T10:00:01Z","level":"DEBUG","msg":"quiet"})",
         R"({"time":"2026-12-17T10:00:02Z","level":"INFO","msg":"started","Session":"se_1"})",
         "not json", "",
         R"({"time":"2026-12-17T10:00:03.5Z","level":"WARN","msg":"slow","after":"20s"})",
         R"({"time":"2026-12-17T10:00:04Z","level":"ERROR","msg":"broke"})"});
  Lines("host.log.1", {R"({"time":"2026-12-17T09:00:00Z","level":"INFO","msg":"older"})"});
  Service s = Resident();
  api::ListHostLogsResult all = s.ListHostLogs(Req());
  EXPECT_TRUE(all.Kept);
  EXPECT_THAT(Messages(all), ElementsAre("broke", "slow", "started", "older"));
  const api::LogEntry& slow = *all.GetItems()[1];
  EXPECT_EQ(slow.At, "2026-12-17T10:00:03.500Z");
  EXPECT_EQ(slow.Level, "WARN");
  EXPECT_EQ(slow.GetFields().at("after"), "20s");

  for (const char* warn : {"warn", "WARN", " Warn "}) {
    EXPECT_THAT(Messages(s.ListHostLogs(Req(warn))), ElementsAre("broke", "slow")) << warn;
  }
  // The limit counts from the newest entry, so 2 gives the last two lines and not the first two.
  EXPECT_THAT(Messages(s.ListHostLogs(Req("debug", 2))), ElementsAre("broke", "slow"));
  // Four readable lines in host.log and one in host.log.1.
  EXPECT_EQ(s.ListHostLogs(Req("DEBUG")).GetItems().size(), 5u);

  api::ListHostLogsRequest text;
  text.Text = " SESSION ";
  EXPECT_THAT(Messages(s.ListHostLogs(text)), ElementsAre("started"))
      << "any case, attribute names too";
  api::ListHostLogsRequest since;
  // Falls between the entries at 10:00:02 and 10:00:03.5, so the listing keeps the latter and what
  // follows it.
  since.Since = "2026-12-17T10:00:03Z";
  EXPECT_THAT(Messages(s.ListHostLogs(since)), ElementsAre("broke", "slow"));
}

TEST_F(LogsTest, TheRequestIsCheckedInTheOrderLevelSinceLimit) {
  Service s = Resident();
  // Level and limit are both bad here; the level's refusal shows it is checked first. The next
  // request does the same for since against limit.
  EXPECT_TRUE(
      Refused([&] { s.ListHostLogs(Req("verbose", 0)); }, fail::HostLevelMustDebugInfoWarn()));
  api::ListHostLogsRequest bad_since = Req(std::nullopt, 0);
  bad_since.Since = "yesterday";
  EXPECT_TRUE(Refused([&] { s.ListHostLogs(bad_since); }, fail::HostSinceMalformed()));
  for (int32_t limit : {0, 1001, -1}) {
    EXPECT_TRUE(
        Refused([&] { s.ListHostLogs(Req(std::nullopt, limit)); }, fail::HostLimitOutOfRange()))
        << limit;
  }
  EXPECT_NO_THROW(s.ListHostLogs(Req(std::nullopt, 1000)));
  // A level may carry an offset from a named one.
  EXPECT_NO_THROW(s.ListHostLogs(Req("INFO+2")));
}

TEST_F(LogsTest, ALoneRotatedFileIsListedAndAHostOfOneCommandKeepsNone) {
  Lines("host.log.1", {R"({"time":"2026-12-17T09:00:00Z","level":"INFO","msg":"rotated"})"});
  EXPECT_THAT(Messages(Resident().ListHostLogs(Req())), ElementsAre("rotated"));
  // The rotated file is still on disk, yet nothing is listed, and Kept tells this apart from a log
  // that is merely empty.
  api::ListHostLogsResult composed = Resident(false).ListHostLogs(Req());
  EXPECT_FALSE(composed.Kept);
  EXPECT_TRUE(composed.GetItems().empty());
}

}  // namespace
}  // namespace quav::host::service
