/*
 * Checks the doctor from its parts up to the whole run: size text, the verdict on one folder's
 * free space, the choice of temporary folder, then RunDoctor over a real Service. The disk checks
 * take their free-space reading from a callable, so a test picks the exact byte count or throws in
 * its place. RunDoctor gathers the service's own checks and the configured ones in order and
 * reports the worst status among them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/module/host/service/service.h"
#include "app/module/host/service/service_testing.h"
#include "base/error.h"
#include "server/api/model/host.h"

namespace quav::host::service {
namespace {

using api::CheckStatus;
using ::testing::ElementsAre;
using testing::HostServiceTest;

// The decimal is cut, not rounded: 1048575 bytes are 1023.999 KiB and read 1023.9 KiB, where
// rounding would show 1024.0 KiB. Likewise INT64_MAX is one byte short of 8 EiB and reads 7.9 EiB.
TEST(HumanTest, SizesReadWithOneTruncatedDecimal) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1023.9 KiB"},
      {1048576, "1.0 MiB"},
      {2147483647, "1.9 GiB"},
      {int64_t{5} << 40, "5.0 TiB"},
      {INT64_MAX, "7.9 EiB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(human(bytes), want) << bytes;
}

TEST(DiskSpaceTest, TheThresholdsAreOneHundredMebibytesAndOneGibibyte) {
  struct Case {
    int64_t free;
    CheckStatus status;
    const char* fix;
  };
  // Each threshold is tried one byte below and exactly on it: 104857599 fails and 104857600 warns,
  // 1073741823 warns and 1073741824 is fine. A limit belongs to the milder status.
  const Case cases[] = {
      {104857599, CheckStatus::FAIL, "free space in /d: writes there fail now"},
      {104857600, CheckStatus::WARN, "free space in /d before it fills"},
      {1073741823, CheckStatus::WARN, "free space in /d before it fills"},
      {1073741824, CheckStatus::OK, nullptr},
  };
  for (const Case& c : cases) {
    api::DoctorCheck got =
        checkDiskSpace("disk.data", "The data folder", "/d", [&c](const std::string& dir) {
          EXPECT_EQ(dir, "/d");
          return c.free;
        });
    EXPECT_EQ(got.Status, c.status) << c.free;
    EXPECT_EQ(got.Finding, human(c.free) + " free in /d");
    EXPECT_EQ(got.Fix, c.fix ? std::optional<std::string>(c.fix) : std::nullopt) << c.free;
  }
}

TEST(DiskSpaceTest, NoFolderOrAnUnreadableOneIsAWarning) {
  // Throws whenever it is asked. With an empty folder the finding is still "no folder configured",
  // so the missing path is what gets reported; with a path, the error's text becomes part of the
  // finding.
  auto never = [](const std::string&) -> int64_t { throw base::Error("no such file"); };
  api::DoctorCheck temp = checkDiskSpace("disk.temp", "T", "", never);
  EXPECT_EQ(temp.Status, CheckStatus::WARN);
  EXPECT_EQ(temp.Finding, "no folder configured");
  EXPECT_EQ(temp.GetFix(), "configure the operating system's temporary folder");
  EXPECT_EQ(checkDiskSpace("disk.data", "D", "", never).GetFix(),
            "configure host.data_dir with an absolute folder path");
  api::DoctorCheck gone = checkDiskSpace("disk.data", "D", "/gone", never);
  EXPECT_EQ(gone.Status, CheckStatus::WARN);
  EXPECT_EQ(gone.Finding, "/gone cannot be read: no such file");
  EXPECT_EQ(gone.GetFix(), "check that /gone exists and is yours");
  // The platform's own answer for a real folder and a missing one.
  EXPECT_GT(diskFree("/"), 0);
  EXPECT_TRUE(base::Thrown([] { diskFree("/no/such/folder"); }) != nullptr);
}

TEST(TempDirTest, TmpdirFirstThenTheSystemsOwn) {
  const char* was = std::getenv("TMPDIR");
  ::setenv("TMPDIR", "/var/tmp/mine", 1);
  EXPECT_EQ(tempDir(), "/var/tmp/mine");
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR counts as not set, so the answer is the platform's P_tmpdir and not an empty
  // path.
  EXPECT_EQ(tempDir(), P_tmpdir);
  if (was != nullptr) {
    ::setenv("TMPDIR", was, 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

using DoctorTest = HostServiceTest;

TEST_F(DoctorTest, TheOwnChecksComeFirstThenTheHostsAndTheWorstIsReported) {
  // One answer for each disk check of a run, taken from the front. The lambda below holds this
  // vector by reference, so it must be refilled before another run: front() on an empty vector is
  // undefined.
  std::vector<int64_t> free = {int64_t{5} << 30, int64_t{5} << 30};
  Options o = Opts();
  o.DiskFree = [&free](const std::string&) {
    int64_t n = free.front();
    free.erase(free.begin());
    return n;
  };
  o.Doctor = {
      One([] {
        api::DoctorCheck c;
        c.Name = "speech";
        c.Status = CheckStatus::OK;
        return std::optional<api::DoctorCheck>(c);
      }),
      One([] { return std::optional<api::DoctorCheck>(); }),
  };
  Service s(st_.get(), o);
  api::RunDoctorResult got = s.RunDoctor();
  std::vector<std::string> names;
  for (const auto& c : got.GetChecks()) names.push_back(c->Name);
  EXPECT_THAT(names, ElementsAre("store", "disk.data", "disk.temp", "update", "speech"))
      << "a check that gives nothing adds nothing";
  EXPECT_EQ(got.Worst, CheckStatus::OK);
  EXPECT_EQ(got.GetChecks()[0]->Finding, "reads and writes");
  EXPECT_EQ(got.GetChecks()[1]->Finding, "5.0 GiB free in " + OwnerDir());
  EXPECT_EQ(got.GetChecks()[3]->Status, CheckStatus::OK);
  EXPECT_EQ(got.GetChecks()[3]->Finding, "not checked: no update.url");

  // The same service sees the refill through that reference. One of its two folders now has 1 byte
  // free, far below 104857600, and that single FAIL outweighs the checks that are OK.
  free = {int64_t{5} << 30, 1};
  EXPECT_EQ(s.RunDoctor().Worst, CheckStatus::FAIL) << "one failing check is the worst";
}

TEST_F(DoctorTest, AStoreThatDoesNotAnswerIsItsFinding) {
  Options o = Opts();
  // Both folders get 5 GiB, so low space cannot be what makes the worst status FAIL.
  o.DiskFree = [](const std::string&) { return int64_t{5} << 30; };
  Service s(st_.get(), o);
  // Closed only after the service was built on it, so the failure shows up inside RunDoctor, which
  // must return it as a finding and not throw.
  st_->Close();
  api::RunDoctorResult got = s.RunDoctor();
  ASSERT_FALSE(got.GetChecks().empty());
  EXPECT_EQ(got.GetChecks()[0]->Status, CheckStatus::FAIL);
  EXPECT_THAT(got.GetChecks()[0]->Finding, ::testing::StartsWith("the store does not answer: "));
  EXPECT_EQ(got.Worst, CheckStatus::FAIL);
}

}  // namespace
}  // namespace quav::host::service
