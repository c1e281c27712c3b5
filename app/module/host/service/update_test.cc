// The host's own update over a folder index signed by the real minisign, and an install put in
// place by the install order: the check, the noted status, the release notes, a person's apply,
// the restart onto it and the switch as the host leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/releases/releases.h"
#include "app/conf/update_settings.h"
#include "app/internal/release/install.h"
#include "app/internal/release/install_testutil.h"
#include "app/internal/release/put.h"
#include "app/internal/release/sign.h"
#include "app/internal/release/tree.h"
#include "app/module/host/service/service.h"
#include "app/module/host/service/service_testing.h"
#include "app/port/testing/desktop.h"
#include "base/file.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"
#include "server/pkg/releasenotes/releasenotes.h"

namespace quav::host::service {
namespace {

namespace fs = std::filesystem;
using release::testing::Put;
using release::testing::SaysVersion;
using testing::Refused;

// Each test starts from a real install of v1.0.0, put in place from a signed index folder, both
// under the test's own temporary folder. A test then publishes v1.1.0 with Next(), changes
// UpdateOpts() where it needs to and builds a Service over that root. What the service did is read
// back from disk: the current link, the versions folder and install.json.
class UpdateTest : public testing::HostServiceTest {
 protected:
  void SetUp() override {
    HostServiceTest::SetUp();
    pkg_ = release::LinuxPackage("headless");
    index_.Release("v1.0.0", pkg_, Tree("v1.0.0"));
    index_.Channel("stable", "v1.0.0");
    release::Put p;
    // Put's fetch takes no base, so the lambda binds the index folder. It reads index_ through
    // this when called, which here is during Run below.
    p.Fetch = [this](const base::Context& ctx, std::string_view name, int64_t max,
                     const port::FetchProgressFn& progress) {
      return releases::Releases().Fetch(ctx, index_.dir(), name, max, progress);
    };
    p.Key = release::ParsePublicKey(index_.Key());
    p.Channel = "stable";
    p.Package = pkg_;
    p.Root = root_;
    p.MaxBytes = 64 << 20;
    // Needs the release and its channel entry published above. The launch path is kept because
    // UpdateOpts() and PrepareNext() find the install through it.
    exe_ = p.Run({}).Launch();
  }

  // A headless release whose binary says the version given.
  std::string Tree(const std::string& version, const std::string& says = "") {
    // One folder for each version, so a second call for v1.1.0 writes the same binary path again.
    // Tree("v1.1.0", "v1.9.0") gives a release published as v1.1.0 whose binary answers v1.9.0,
    // which is what the failing self test needs.
    std::string path = tmp_.path() + "/trees/" + version;
    Put(path, SaysVersion(says.empty() ? version : says), 0755);
    return path;
  }
  // Publishes v1.1.0 with its notes (and those of v1.0.0) and names it in the channel.
  void Next(const std::string& says = "") {
    index_.Release("v1.1.0", pkg_, Tree("v1.1.0", says), {"v1.0.0"});
    releasenotes::Notes n;
    n.Format = 1;
    n.Version = "v1.1.0";
    releasenotes::Release r1;
    r1.Version = "v1.1.0";
    r1.Date = "2026-12-20";
    r1.Notes = {{.PR = 7, .Type = "fix", .Ships = "client", .ZH = "修好了甲", .EN = "Fixed a"},
                {.PR = 8, .Type = "fix", .Ships = "client", .ZH = "修好了乙", .EN = "Fixed b"}};
    // Only a number, with no notes behind it. It comes back as its own entry in the counts, so
    // this release gives fix 2 and internal 3.
    r1.Internal = 3;
    // Only v1.1.0 has a summary. That makes the brief listing drop its two notes and keep the
    // single one of v1.0.0, which has none.
    r1.Summary_ = releasenotes::Summary{.ZH = "更稳", .EN = "Steadier", .Items = {}};
    releasenotes::Release r0;
    r0.Version = "v1.0.0";
    r0.Notes = {{.PR = 1, .Type = "feature", .Ships = "client", .ZH = "新的", .EN = "New"}};
    n.Releases = {r1, r0};
    index_.Signed("v1.1.0/notes.json", releasenotes::Write(n));
    // The second write of the channel file after the one in SetUp, hence the serial 2 that tests
    // calling Next() once expect.
    index_.Channel("stable", "v1.1.0");
  }
  // The baseline every test here starts from. It reads exe_ and the index key, so it can only be
  // called once SetUp has run. With key false the key is empty, and a check then answers that the
  // signature was not checked.
  Options UpdateOpts(bool key = true) {
    Options o = Opts();
    o.Version = "v1.0.0";
    o.Update.URL = index_.dir();
    o.Update.Key = key ? index_.Key() : "";
    o.Update.Channel = "stable";
    o.Update.Releases = std::make_shared<releases::Releases>();
    o.Update.Exe = exe_;
    o.Update.Root = root_;
    o.Update.MaxBinary = 64 << 20;
    // The one mode of the four tried here in which a prepared release is switched to as the host
    // leaves.
    o.Update.Auto = "install";
    o.Log = base::log::Logger(log_);
    return o;
  }
  // Reads the file anew on each call, so it shows what the service wrote and not what it holds in
  // memory. Fields that Record does not know are skipped instead of failing the decode.
  release::Record Saved() {
    return base::record_json::Decode<release::Record>(base::ReadFile(root_ + "/install.json"),
                                                      {.skip_unknown = true});
  }
  // v1.1.0 prepared as an automatic update leaves it.
  void PrepareNext() {
    // Builds the state by hand, with no fetch from the index: the binary goes into the version's
    // folder first, then the record names it as prepared. The current link stays on v1.0.0.
    release::Install in = release::Find(exe_, "v1.0.0", root_);
    Put(in.Dir("v1.1.0") + "/quav", SaysVersion("v1.1.0"), 0755);
    in.Prepare("v1.1.0", pkg_, "tree", std::nullopt);
  }
  // The command ID decides between a new apply and a replay, so a test passes the same ID twice
  // only when it wants the first answer back.
  static api::ApplyUpdateRequest Apply(const std::string& id) {
    api::ApplyUpdateRequest req;
    req.WriteMeta = std::make_shared<api::WriteMeta>();
    req.WriteMeta->CommandID = id;
    return req;
  }

  std::string root_ = tmp_.path() + "/root";
  release::testing::Index index_{tmp_.path() + "/index"};
  std::string pkg_;
  std::string exe_;
  // Shared with the logger made in UpdateOpts(), so a test can read the lines while the service is
  // still alive.
  std::shared_ptr<testing::Captured> log_ = std::make_shared<testing::Captured>();
};

TEST_F(UpdateTest, TheCheckShowsTheNextReleaseWithWhatItBrings) {
  Service s(st_.get(), UpdateOpts());
  api::UpdateStatus none = *s.CheckUpdate({}).Update;
  EXPECT_FALSE(none.Available);
  EXPECT_EQ(none.GetLatest(), "v1.0.0");
  EXPECT_FALSE(none.Why) << *none.Why;
  // The mark tells whether what was found has changed. It stays the same over a repeated check and
  // rises by one when v1.1.0 appears.
  const int64_t mark = s.UpdateMark();
  // Moves the time so that the second check really has a different checked_at; without it an
  // unchanged mark would prove little.
  clock_.Advance(base::kSecond);
  s.CheckUpdate({});
  EXPECT_EQ(s.UpdateMark(), mark) << "only checked_at moved";

  Next();
  // The same service sees the new release, so the index is read again at each check and not once
  // at the start.
  api::UpdateStatus got = *s.CheckUpdate({}).Update;
  EXPECT_TRUE(got.Available);
  EXPECT_EQ(got.Current, "v1.0.0");
  EXPECT_EQ(got.GetLatest(), "v1.1.0");
  EXPECT_EQ(got.GetPackageID(), pkg_);
  EXPECT_FALSE(got.Why) << "signed, and checked";
  EXPECT_EQ(s.UpdateMark(), mark + 1);
  ASSERT_EQ(got.GetNotes().size(), 1u) << "the releases after the installed one";
  EXPECT_EQ(got.GetNotes()[0]->GetNotes().size(), 0u) << "lists left out without notes";
  EXPECT_EQ(got.GetNotes()[0]->GetCounts(),
            (std::map<std::string, int32_t>{{"fix", 2}, {"internal", 3}}));
  ASSERT_TRUE(got.Brings);
  // The expected line is worked out from the published notes after v1.0.0, so the test holds even
  // if the wording of that line changes.
  EXPECT_EQ(
      got.Brings->En,
      releasenotes::Brings(
          releasenotes::Read(base::ReadFile(index_.dir() + "/v1.1.0/notes.json")).Since("v1.0.0"),
          "en"));
  // The lists are left out of the answer only. What the host keeps still has both notes, and a
  // request with Notes set gets them.
  EXPECT_EQ(s.UpdateFound()->GetNotes()[0]->GetNotes().size(), 2u) << "the host keeps them all";
  EXPECT_EQ(s.Status().Status->Update->GetLatest(), "v1.1.0");
  api::CheckUpdateRequest with;
  with.Notes = true;
  EXPECT_EQ(s.CheckUpdate(with).Update->GetNotes()[0]->GetNotes().size(), 2u);
  EXPECT_EQ(Saved().Serial, 2) << "the channel file's serial is kept";

  // Same index and install, but no key: the check does not fail, it says in the status that
  // nothing vouched for the release.
  Service unkeyed(st_.get(), UpdateOpts(false));
  EXPECT_EQ(unkeyed.CheckUpdate({}).Update->GetWhy(),
            "v1.1.0's signature was NOT checked: no update.key is set");
}

// An index set in the folder after the host started is the next start's: the check and the notes
// say that the host must restart, not that it must be set.
TEST_F(UpdateTest, AnIndexSetSinceTheStartWaitsForARestart) {
  // The service starts with no index. The address written to the folder later differs from the one
  // it started with, and that difference turns "no index" into "restart".
  Options o = UpdateOpts();
  o.Update.URL = "";
  o.Settings = Config("{}", {}, {conf::Update()});
  Service s(st_.get(), std::move(o));
  EXPECT_EQ(s.CheckUpdate({}).Update->GetWhy(), fail::HostUpdateNoIndex().Message());

  base::WriteFileAtomic(ConfDir() + "/entrypoint.json",
                        R"({"update": {"url": ")" + index_.dir() + R"("}})");
  const std::string later = fail::HostUpdateUrlAfterRestart().Message();
  EXPECT_THAT(later, ::testing::HasSubstr("quav host restart"));
  EXPECT_EQ(s.CheckUpdate({}).Update->GetWhy(), later);
  EXPECT_EQ(s.ListReleaseNotes({}).GetWhy(), later);
  EXPECT_TRUE(Refused([&] { s.ApplyUpdate(Apply("c-later")); }, fail::HostUpdateUrlAfterRestart()));
}

// Each row spoils either the options or the index folder. The same error has to appear twice: as
// the status text of a check, which does not throw, and as the refusal of an apply.
TEST_F(UpdateTest, WhatStandsInTheWayIsAnsweredInTheStatus) {
  Next();
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::function<void()> index;
    fail::Error want;
  } cases[] = {
      {"no url", [](Options& o) { o.Update.URL = ""; }, nullptr, fail::HostUpdateNoIndex()},
      {"dev build", [](Options& o) { o.Version = "dev"; }, nullptr,
       fail::HostUpdateDevBuild("dev")},
      {"no path", [](Options& o) { o.Update.Exe = ""; }, nullptr, fail::HostUpdatePathUnknown()},
      {"bad key", [](Options& o) { o.Update.Key = "nope"; }, nullptr,
       fail::HostUpdateKeyBad(base::TextOf(base::Thrown([] { release::ParsePublicKey("nope"); })))},
      {"beta", [](Options& o) { o.Update.Channel = "beta"; }, nullptr,
       fail::HostUpdateNoChannel("beta")},
      {"unsigned manifest", nullptr,
       [this] { fs::remove(index_.dir() + "/v1.1.0/manifest.json.minisig"); },
       fail::HostUpdateNoIndex()},
      {"unreachable", [this](Options& o) { o.Update.URL = tmp_.path() + "/gone"; }, nullptr,
       fail::HostUpdateNoIndex()},
  };
  // The rows share one index and nothing is restored between them. The removed manifest signature
  // therefore stays removed, and the row after it reads another folder; a row added later that
  // reads this index would meet the refused manifest.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.index) c.index();
    Options o = UpdateOpts();
    if (c.change) c.change(o);
    Service s(st_.get(), std::move(o));
    api::UpdateStatus st = *s.CheckUpdate({}).Update;
    EXPECT_FALSE(st.Available);
    // These two messages carry details of the read, so they are matched by their start and the
    // row's want is not compared. The unsigned manifest is checked in the status only.
    if (c.name == "unsigned manifest") {
      EXPECT_THAT(st.GetWhy(), ::testing::StartsWith("v1.1.0/manifest.json refused: "));
    } else if (c.name == "unreachable") {
      EXPECT_THAT(st.GetWhy(), ::testing::StartsWith(
                                   "unread: the release index's channels.json cannot be read"));
      EXPECT_TRUE(Refused([&] { s.ApplyUpdate(Apply("c-unreachable")); },
                          fail::HostUpdateUnread(st.GetWhy())));
    } else {
      EXPECT_EQ(st.GetWhy(), c.want.Message());
      EXPECT_TRUE(Refused([&] { s.ApplyUpdate(Apply("c-" + std::to_string(st.GetWhy().size()))); },
                          c.want));
    }
  }
  // A channel file older than one taken is refused from then on.
  Service s(st_.get(), UpdateOpts());
  s.CheckUpdate({});
  release::Record r = Saved();
  // Any number above the index's serial of 2 would do. The manifest is still unsigned from the
  // loop, yet the answer is about the serial, so the serial is judged first.
  r.Serial = 9;
  base::WriteFileAtomic(root_ + "/install.json", release::RecordJSON(r));
  EXPECT_EQ(s.CheckUpdate({}).Update->GetWhy(),
            "release: the channel file's serial 2 is older than 9, taken before");
}

TEST_F(UpdateTest, AnApplySwitchesKeepsItsReportAndIsReplayedByItsCommandID) {
  Next();
  Options o = UpdateOpts();
  // With a restart possible, the result says Leave and the restart signal is raised.
  o.CanRestart = [] { return true; };
  Service s(st_.get(), std::move(o));
  api::ApplyUpdateResult got = s.ApplyUpdate(Apply("c1"));
  EXPECT_EQ(got.Installed, "v1.1.0");
  EXPECT_TRUE(got.Leave);
  EXPECT_EQ(got.Path, root_ + "/current/quav");
  EXPECT_EQ(got.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_TRUE(s.RestartRequested()->Notified());
  // The link is relative to the root, so the path answered above, current/quav, now leads to
  // versions/v1.1.0/quav.
  EXPECT_EQ(base::ReadLink(root_ + "/current"), "versions/v1.1.0");
  release::Record r = Saved();
  ASSERT_FALSE(r.Reports.empty());
  EXPECT_TRUE(r.Reports.back().OK);
  EXPECT_EQ(r.Reports.back().From, "v1.0.0");
  EXPECT_EQ(r.Reports.back().To, "v1.1.0");
  auto [progress, pmark] = s.UpdateProgress();
  ASSERT_TRUE(progress);
  EXPECT_FALSE(progress->Downloading);
  EXPECT_EQ(progress->Total, progress->Received);
  EXPECT_GE(pmark, 2);

  // The same ID gets the first answer back as REPLAYED. A new ID is a new command and counts as
  // APPLIED, even though v1.1.0 is already in place.
  api::ApplyUpdateResult again = s.ApplyUpdate(Apply("c1"));
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Installed, "v1.1.0");
  api::ApplyUpdateResult other = s.ApplyUpdate(Apply("c2"));
  EXPECT_EQ(other.Installed, "v1.1.0") << "already installed, answered again";
  EXPECT_EQ(other.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(s.Status().Status->GetInstalled(), "v1.1.0");
  EXPECT_TRUE(s.UpdateFound()->GetLeave());

  // The restart onto it asks for the exact version installed, once.
  api::RestartForUpdateRequest restart;
  restart.WriteMeta = std::make_shared<api::WriteMeta>();
  restart.WriteMeta->CommandID = "r1";
  // Build metadata does not count in semantic version precedence, but here the text must match
  // exactly. The refusal raises no signal and does not use up the ID: r1 succeeds below with the
  // right version.
  restart.Version = "v1.1.0+b1";
  EXPECT_TRUE(
      Refused([&] { s.RestartForUpdate(restart); }, fail::HostConfirmedUpdateNotInstalledRead()));
  EXPECT_FALSE(s.RestartNowRequested()->Notified());
  restart.Version = "v1.1.0";
  EXPECT_EQ(s.RestartForUpdate(restart).Version, "v1.1.0");
  EXPECT_TRUE(s.RestartNowRequested()->Notified());
  EXPECT_EQ(s.RestartForUpdate(restart).Receipt->Outcome, api::WriteOutcome::REPLAYED);
}

TEST_F(UpdateTest, AFailedApplyKeepsItsReportAndSwitchesNothing) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string kind;
  } cases[] = {
      {"another version", [this] { Next("v1.9.0"); }, "self_test"},
      {"cut for good",
       [this] {
         Next();
         // Objects are named by the SHA-256 of their content, so the tree's entries tell which to
         // delete. The patches go too, leaving no other way to build the files.
         for (const release::TreeEntry& e : release::TreeOf(tmp_.path() + "/trees/v1.1.0")) {
           fs::remove(index_.dir() + "/" + release::ObjectName(e.SHA256));
         }
         fs::remove_all(index_.dir() + "/patches");
       },
       "download"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    Service s(st_.get(), UpdateOpts());
    std::exception_ptr e = base::Thrown([&] { s.ApplyUpdate(Apply("c-" + c.kind)); });
    const auto* f = base::As<fail::Error>(e);
    ASSERT_NE(f, nullptr) << base::TextOf(e);
    EXPECT_EQ(f->Key(), "host.was_not_put_together_nothing");
    EXPECT_THAT(f->Message(), ::testing::EndsWith("; nothing was switched"));
    EXPECT_EQ(base::ReadLink(root_ + "/current"), "versions/v1.0.0");
    EXPECT_FALSE(fs::exists(root_ + "/versions/v1.1.0"));
    release::Record r = Saved();
    ASSERT_FALSE(r.Reports.empty());
    // Both rows write to the same install record, so the last report is the one of this row.
    EXPECT_FALSE(r.Reports.back().OK);
    EXPECT_EQ(r.Reports.back().Failure, c.kind);
    EXPECT_EQ(r.Reports.back().To, "v1.1.0");
    auto [progress, mark] = s.UpdateProgress();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->Version, "") << "the all-empty record";
    EXPECT_FALSE(progress->Downloading);
  }
}

TEST_F(UpdateTest, APreparedReleaseIsSwitchedToAsTheHostLeavesByMode) {
  Next();
  PrepareNext();
  // None of these modes may touch the prepared release, since the next pass and the install block
  // below still need it.
  for (const char* mode : {"off", "notify", "download"}) {
    Options o = UpdateOpts();
    o.Update.Auto = mode;
    Service s(st_.get(), std::move(o));
    EXPECT_FALSE(s.NewerWaiting()) << mode;
    EXPECT_FALSE(s.SwitchPreparedOnLeave()) << mode;
    EXPECT_EQ(base::ReadLink(root_ + "/current"), "versions/v1.0.0") << mode;
  }
  {
    Service s(st_.get(), UpdateOpts());
    EXPECT_TRUE(s.NewerWaiting());
    EXPECT_TRUE(s.SwitchPreparedOnLeave());
    EXPECT_EQ(base::ReadLink(root_ + "/current"), "versions/v1.1.0");
    EXPECT_FALSE(s.NewerWaiting()) << "nothing waits once switched";
  }
}

TEST_F(UpdateTest, APreparedFolderRemovedIsClearedAndReportedAsTheHostLeaves) {
  Next();
  PrepareNext();
  // The record still names v1.1.0 as prepared, but its folder is gone. The switch must return
  // false without throwing, clear the record, report a failure of kind "switch" and leave current
  // alone.
  fs::remove_all(root_ + "/versions/v1.1.0");
  Service s(st_.get(), UpdateOpts());
  EXPECT_FALSE(s.SwitchPreparedOnLeave());
  release::Record r = Saved();
  EXPECT_FALSE(r.Prepared);
  ASSERT_FALSE(r.Reports.empty());
  EXPECT_EQ(r.Reports.back().Failure, "switch");
  EXPECT_EQ(r.Reports.back().To, "v1.1.0");
  EXPECT_EQ(base::ReadLink(root_ + "/current"), "versions/v1.0.0");
  EXPECT_THAT(log_->Lines(),
              ::testing::Contains("update: the prepared release was not switched to; the next "
                                  "start tries again"));
}

TEST_F(UpdateTest, ReleaseNotesWithAndWithoutFull) {
  Next();
  Service s(st_.get(), UpdateOpts());
  // Before any check the notes asked for are those of the running v1.0.0, which has no notes file
  // of its own. After the check they come from v1.1.0's file, which lists both releases.
  api::ListReleaseNotesResult before = s.ListReleaseNotes({});
  EXPECT_THAT(before.GetWhy(), ::testing::HasSubstr("v1.0.0/notes.json")) << "none published";
  EXPECT_EQ(before.GetReleases().size(), 0u);
  s.CheckUpdate({});
  api::ListReleaseNotesResult brief = s.ListReleaseNotes({});
  ASSERT_FALSE(brief.Why) << *brief.Why;
  ASSERT_EQ(brief.GetReleases().size(), 2u);
  EXPECT_EQ(brief.GetReleases()[0]->Version, "v1.1.0");
  EXPECT_EQ(brief.GetReleases()[0]->GetNotes().size(), 0u) << "a summary stands for them";
  EXPECT_EQ(brief.GetReleases()[0]->Line->En, "Steadier");
  EXPECT_EQ(brief.GetReleases()[1]->GetNotes().size(), 1u) << "no summary: the notes stay";
  api::ListReleaseNotesRequest full;
  full.Full = true;
  EXPECT_EQ(s.ListReleaseNotes(full).GetReleases()[0]->GetNotes().size(), 2u);

  Options bad = UpdateOpts();
  bad.Update.Key = "nope";
  EXPECT_THAT(Service(st_.get(), std::move(bad)).ListReleaseNotes({}).GetWhy(),
              ::testing::StartsWith("update.key: "));
}

TEST_F(UpdateTest, TheDoctorChecksForARelease) {
  // Returns a copy because the doctor's result is local to the lambda. If there is no check named
  // "update", an empty one comes back and the expectations on its text fail.
  auto finding = [](Service& s) {
    const api::RunDoctorResult doctor = s.RunDoctor();
    for (const auto& c : doctor.GetChecks()) {
      if (c->Name == "update") return *c;
    }
    return api::DoctorCheck{};
  };
  Service s(st_.get(), UpdateOpts());
  api::DoctorCheck none = finding(s);
  EXPECT_EQ(none.Status, api::CheckStatus::OK);
  EXPECT_EQ(none.Finding, "v1.0.0 is the release this install is to run");
  // No CheckUpdate follows, so the doctor's own run must find the release and store it for
  // UpdateFound().
  Next();
  api::DoctorCheck out = finding(s);
  EXPECT_EQ(out.Status, api::CheckStatus::WARN);
  EXPECT_EQ(out.Finding, "v1.1.0 is out (this is v1.0.0)");
  EXPECT_EQ(out.GetFix(), "quav update apply");
  EXPECT_EQ(s.UpdateFound()->GetLatest(), "v1.1.0") << "the status shows what the doctor found";
}

// The index as a person's apply reads it, held at its first object until the test lets it go.
class HeldReleases : public port::testing::FakeReleases {
 public:
  std::string Fetch(const base::Context& ctx, std::string_view base, std::string_view name,
                    int64_t max, const port::FetchProgressFn& progress) override {
    // Only objects are held. The channel and manifest pass through, so the apply already knows its
    // version when it stops here.
    if (name.starts_with("objects/")) {
      reached.Notify();
      go.Wait(ctx);
    }
    return releases::Releases().Fetch(ctx, base, name, max, progress);
  }
  // The fetching thread raises reached and waits on go; the test does the reverse.
  base::Signal reached, go;
};

TEST_F(UpdateTest, NothingWaitsToBeRunWhileAnApplyWorks) {
  Next();
  PrepareNext();
  // With the folder gone the apply has to fetch objects, which is where it is held. The record
  // still says prepared, so a false NewerWaiting() can only come from the apply at work.
  fs::remove_all(root_ + "/versions/v1.1.0");  // put together again by the apply
  auto held = std::make_shared<HeldReleases>();
  Options o = UpdateOpts();
  o.Update.Releases = held;
  Service s(st_.get(), std::move(o));
  std::thread apply([&] { s.ApplyUpdate(Apply("c-held")); });
  // Makes sure the apply is in the middle of its download before the service is asked anything.
  // The answers below must come while it is still blocked.
  ASSERT_TRUE(held->reached.Wait());
  EXPECT_FALSE(s.NewerWaiting()) << "at once, though a release is recorded as prepared";
  auto [progress, mark] = s.UpdateProgress();
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->Downloading);
  EXPECT_EQ(progress->Version, "v1.1.0");
  held->go.Notify();
  // The thread uses s by reference, so it must end before s does, and the link is only settled
  // once the apply has returned.
  apply.join();
  EXPECT_EQ(base::ReadLink(root_ + "/current"), "versions/v1.1.0");
}

}  // namespace
}  // namespace quav::host::service
