// The automatic update routine on a fake clock, over the same folder index and install as the
// update tests: what each mode does with a release, the back-off of preparations that come to
// nothing, an announced serial waking the routine, and the update reports sent through the link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/releases/releases.h"
#include "app/internal/release/install.h"
#include "app/internal/release/install_testutil.h"
#include "app/internal/release/put.h"
#include "app/internal/release/sign.h"
#include "app/module/host/service/service.h"
#include "app/module/host/service/service_testing.h"
#include "app/port/errors.h"
#include "app/port/testing/link_host.h"
#include "base/context.h"
#include "base/file.h"
#include "server/api/model/devices.h"
#include "server/api/model/host.h"

namespace quav::host::service {
namespace {

namespace fs = std::filesystem;
using release::testing::Put;
using release::testing::SaysVersion;

// Starts each test with v1.0.0 published in a folder index and really installed from it, so that
// the service under test finds an install with a record on disk.
class AutoUpdateTest : public testing::HostServiceTest {
 protected:
  void SetUp() override {
    HostServiceTest::SetUp();
    pkg_ = release::LinuxPackage("headless");
    Put(tmp_.path() + "/trees/v1.0.0", SaysVersion("v1.0.0"), 0755);
    // The release and its channel must be in the index before the installation below, which reads
    // them from there.
    index_.Release("v1.0.0", pkg_, tmp_.path() + "/trees/v1.0.0");
    index_.Channel("stable", "v1.0.0");
    release::Put p;
    p.Fetch = [this](const base::Context& ctx, std::string_view name, int64_t max,
                     const port::FetchProgressFn& progress) {
      return releases::Releases().Fetch(ctx, index_.dir(), name, max, progress);
    };
    p.Key = release::ParsePublicKey(index_.Key());
    p.Channel = "stable";
    p.Package = pkg_;
    p.Root = root_;
    p.MaxBytes = 64 << 20;
    // The path to launch is what AutoOpts later gives the service as its own executable, which is
    // how it finds the install.
    exe_ = p.Run({}).Launch();
  }
  // v1.1.0, whose binary says `says`.
  void Next(const std::string& says = "v1.1.0") {
    // The folder is published as v1.1.0 whatever the binary says. Saying another version makes the
    // release fail its self-test after it was fetched.
    Put(tmp_.path() + "/trees/v1.1.0", SaysVersion(says), 0755);
    index_.Release("v1.1.0", pkg_, tmp_.path() + "/trees/v1.1.0");
    index_.Channel("stable", "v1.1.0");
  }
  Options AutoOpts(const std::string& mode) {
    Options o = Opts();
    o.Version = "v1.0.0";
    o.Update.URL = index_.dir();
    o.Update.Key = index_.Key();
    o.Update.Channel = "stable";
    o.Update.Releases = std::make_shared<releases::Releases>();
    o.Update.Exe = exe_;
    o.Update.Root = root_;
    o.Update.MaxBinary = 64 << 20;
    o.Update.Auto = mode;
    o.Update.Every = base::kHour * 5;
    o.Link = link_;
    o.Log = base::log::Logger(log_);
    return o;
  }
  // Looks the install up anew on each call, so a test sees what was written to disk and not a copy
  // it read before.
  release::Install Found() { return release::Find(exe_, "v1.0.0", root_); }
  // Compares whole lines, so the messages in the tests must match the logged ones to the letter.
  int Count(const std::string& line) {
    std::vector<std::string> lines = log_->Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  // These initializers read tmp_, which belongs to the base fixture and is therefore constructed
  // before them.
  std::string root_ = tmp_.path() + "/root";
  release::testing::Index index_{tmp_.path() + "/index"};
  std::string pkg_;
  std::string exe_;
  std::shared_ptr<port::testing::FakeHostLink> link_ =
      std::make_shared<port::testing::FakeHostLink>();
  std::shared_ptr<testing::Captured> log_ = std::make_shared<testing::Captured>();
};

// The modes share one install, and their order matters: notify must leave the disk untouched,
// download then prepares v1.1.0, and install finds that preparation already there.
TEST_F(AutoUpdateTest, EachModeDoesWhatItSaysWithARelease) {
  Next();
  {
    Service s(st_.get(), AutoOpts("off"));
    EXPECT_FALSE(s.AutoUpdate({}));
    EXPECT_FALSE(s.UpdateFound()) << "no check at all";
  }
  {
    Service s(st_.get(), AutoOpts("notify"));
    std::optional<api::UpdateStatus> st = s.AutoUpdate({});
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Available);
    EXPECT_EQ(s.UpdateMark(), 1) << "noted for the event stream";
    EXPECT_FALSE(fs::exists(root_ + "/versions/v1.1.0")) << "nothing downloaded";
    EXPECT_FALSE(Found().Record.Prepared);
  }
  {
    Service s(st_.get(), AutoOpts("download"));
    EXPECT_EQ(s.AutoUpdate({})->GetStaged(), "v1.1.0");
    EXPECT_EQ(Found().Record.Prepared->Version, "v1.1.0");
    EXPECT_FALSE(s.NewerWaiting()) << "only install switches by itself";
    EXPECT_EQ(s.UpdateFound()->GetStaged(), "v1.1.0");
  }
  Service s(st_.get(), AutoOpts("install"));
  EXPECT_EQ(s.AutoUpdate({})->GetStaged(), "v1.1.0") << "prepared before: nothing to do";
  // The same prepared release was not waiting under download just above; the mode alone makes the
  // difference.
  EXPECT_TRUE(s.NewerWaiting());
}

TEST_F(AutoUpdateTest, PreparationsThatComeToNothingWaitTenTwentyThenTwentyFourHours) {
  Next("v1.0.9");  // fails its self-test every time
  Service s(st_.get(), AutoOpts("download"));
  const std::string failed = "update: the release was not put together; the next check tries again";
  const std::string held =
      "update: an automatic preparation made before ended in nothing prepared; it waits before it "
      "is made again";
  // Each step: the hours passed since the last, and whether a preparation is made.
  struct Step {
    int hours;
    bool made;
  } steps[] = {{0, true},   {5, true}, {5, false},  {4, false}, {1, true},
               {19, false}, {1, true}, {23, false}, {1, true},  {24, true}};
  int made = 0;
  for (const Step& step : steps) {
    clock_.Advance(base::kHour * step.hours);
    s.AutoUpdate({});
    if (step.made) made++;
    EXPECT_EQ(Count(failed), made) << "after " << step.hours << " more hours";
  }
  // Hours 10 and 14 lie in the same wait and give one line; hours 34 and 58 give one each.
  EXPECT_EQ(Count(held), 3) << "each wait is logged once";
  release::Record r = Found().Record;
  ASSERT_EQ(r.Reports.back().To, "v1.1.0");
  EXPECT_EQ(r.Reports.back().Failure, "self_test");
}

// A host given no release index logs that once, at information level: nothing is amiss. One whose
// index cannot be read warns of it.
TEST_F(AutoUpdateTest, NoReleaseIndexIsNoWarning) {
  const std::string unread = "update: the release index was not read; the next check tries again";
  // One pass each: no timer, no link to wake it.
  auto once = [this](const std::string& url) {
    // With no timer and no link the routine returns after its first check. Otherwise these calls,
    // made on the test's own thread with a context nobody cancels, would not come back.
    Options o = AutoOpts("notify");
    o.Update.URL = url;
    o.Update.Every = base::Duration::zero();
    o.Link = nullptr;
    return o;
  };
  {
    Service s(st_.get(), once(""));
    // The second run meets the same reason on the same service, which remembers it and stays
    // silent.
    s.AutoUpdateRoutine({});
    s.AutoUpdateRoutine({});
    EXPECT_EQ(Count("update: no release index is set (update.url); no update is looked for"), 1);
    EXPECT_TRUE(log_->AtLeast(base::log::kWarn).empty());
  }
  Service s(st_.get(), once(tmp_.path() + "/no-index"));
  s.AutoUpdateRoutine({});
  // Compares the full list, so an extra warning fails the test as well as a missing one.
  EXPECT_EQ(log_->AtLeast(base::log::kWarn), std::vector<std::string>{unread});
}

TEST_F(AutoUpdateTest, AnAnnouncedSerialWakesTheRoutine) {
  Options o = AutoOpts("notify");
  // Without a timer only the announcement can cause the second check, and without a spread the
  // check follows at once.
  o.Update.Every = base::Duration::zero();
  o.Update.Spread = base::Duration::zero();
  Service s(st_.get(), std::move(o));
  base::CancelScope scope(base::Context{});
  // Taken before the thread starts, and again before the announcement below: a signal fetched
  // afterwards could miss the change and leave the test waiting.
  std::shared_ptr<const base::Signal> first = s.UpdateChanged();
  std::thread routine([&] { s.AutoUpdateRoutine(scope.context()); });
  ASSERT_TRUE(first->Wait());
  EXPECT_FALSE(s.UpdateFound()->Available);

  Next();
  std::shared_ptr<const base::Signal> second = s.UpdateChanged();
  // The serial has to be above the one on the install's record, or the routine goes back to
  // waiting without a check.
  link_->Announce(2);
  ASSERT_TRUE(second->Wait());
  EXPECT_TRUE(s.UpdateFound()->Available);
  EXPECT_EQ(s.UpdateFound()->GetLatest(), "v1.1.0");
  // The routine is waiting for the next announcement, so join would block without the cancel.
  scope.Cancel();
  routine.join();
}

TEST_F(AutoUpdateTest, ReportsAreSentOldestFirstAndDroppedOnceTakenOrRefusedForGood) {
  release::Install in = Found();
  // Drops what the installation in SetUp may have reported, leaving just the three added here.
  in.Record.Reports.clear();
  for (const char* to : {"v1.5.0", "v1.5.1", "v1.5.2"}) {
    in.AddReport({.From = "v1.0.0", .To = to, .Package = pkg_, .Failure = "download"});
  }
  in.Save();
  const size_t kept = in.Record.Reports.size();
  // Signed out: nothing reaches the server and everything stays.
  link_->Refuse("v1.5.0", std::make_exception_ptr(base::Error("link: not signed in")));
  {
    // Mode off gives no status, so the routine ends after its first round of sending. It also
    // shows that reports go out even when no check is made.
    Service s(st_.get(), AutoOpts("off"));
    s.AutoUpdateRoutine({});
  }
  EXPECT_EQ(Found().Record.Reports.size(), kept);
  // A report refused as invalid is dropped as one taken; the others go through.
  link_->Refuse("v1.5.0", std::make_exception_ptr(
                              port::ServerError("INVALID_ARGUMENT", "package", "not a package")));
  {
    Service s(st_.get(), AutoOpts("off"));
    s.AutoUpdateRoutine({});
  }
  EXPECT_TRUE(Found().Record.Reports.empty());
  std::vector<std::string> tried = link_->tried();
  // The checks below reach four entries back: one from the signed-out try and three from the
  // second.
  ASSERT_GE(tried.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(tried.end() - 3, tried.end()),
            (std::vector<std::string>{"v1.5.0", "v1.5.1", "v1.5.2"}));
  EXPECT_EQ(tried[tried.size() - 4], "v1.5.0") << "the signed-out try stopped at the first";

  // Without a link nothing is sent and the reports stay.
  in = Found();
  in.AddReport({.From = "v1.0.0", .To = "v1.6.0", .Package = pkg_, .Failure = "download"});
  in.Save();
  Options o = AutoOpts("off");
  o.Link = nullptr;
  Service(st_.get(), std::move(o)).AutoUpdateRoutine({});
  EXPECT_EQ(Found().Record.Reports.size(), 1u);
}

// Each case changes one field of a copy of the same status, so the answer of news hangs on that
// field alone. A new time of checking is no news, or every check would count as a change.
TEST(UpdateNews, OnlyChangesAPersonSeesAreNews) {
  api::UpdateStatus a;
  a.Current = "v1.0.0";
  a.Latest = "v1.1.0";
  a.CheckedAt = "t1";
  struct Case {
    std::string name;
    std::function<void(api::UpdateStatus&)> change;
    bool news;
  } cases[] = {
      {"checked_at", [](api::UpdateStatus& s) { s.CheckedAt = "t2"; }, false},
      {"package", [](api::UpdateStatus& s) { s.PackageID = "p"; }, false},
      {"brings", [](api::UpdateStatus& s) { s.Brings = std::make_shared<api::ReleaseLine>(); },
       false},
      {"available", [](api::UpdateStatus& s) { s.Available = true; }, true},
      {"latest", [](api::UpdateStatus& s) { s.Latest = "v1.2.0"; }, true},
      {"why", [](api::UpdateStatus& s) { s.Why = "no"; }, true},
      {"staged", [](api::UpdateStatus& s) { s.Staged = "v1.1.0"; }, true},
      {"installed empty", [](api::UpdateStatus& s) { s.Installed = ""; }, false},
      {"leave false", [](api::UpdateStatus& s) { s.Leave = false; }, false},
      {"leave", [](api::UpdateStatus& s) { s.Leave = true; }, true},
      {"notes",
       [](api::UpdateStatus& s) {
         s.Notes =
             std::vector<std::shared_ptr<api::ReleaseNotes>>{std::make_shared<api::ReleaseNotes>()};
       },
       true},
  };
  for (const Case& c : cases) {
    api::UpdateStatus b = a;
    c.change(b);
    EXPECT_EQ(news(&a, &b), c.news) << c.name;
  }
  // A first status is news against none at all, while none against none is not.
  EXPECT_TRUE(news(nullptr, &a));
  EXPECT_FALSE(news(nullptr, nullptr));
}

}  // namespace
}  // namespace quav::host::service
