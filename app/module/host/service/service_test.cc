/*
 * Exercises status, stop, restart, backup and the hand-off ask on real Service objects built over
 * the fixture's store. Each test takes the fixture's Opts(), replaces the functions or ports it is
 * about, and then looks at the answer or at the refusal thrown. Fake sessions supply the counts,
 * record the hand-off asks and fail on request, so a test can show both what reached them and what
 * was stopped before. Tables of cases cover the edges where a field is left unset or a wait is
 * refused.
 */
#include "app/module/host/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/module/host/service/service_testing.h"
#include "base/file.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"

namespace quav::host::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HostServiceTest;
using testing::Refused;

using StatusTest = HostServiceTest;

// Covers a host whose Options hold no stop, restart or settings: the counts still come through,
// and the two actions are refused.
TEST_F(StatusTest, AHostComposedInACommandNamesItselfSoAndCannotBeStoppedOrRestarted) {
  auto runtimes = std::make_shared<port::testing::FakeHostSessions>();
  runtimes->live = 2;
  runtimes->busy = 1;
  Options o = Opts();
  o.Sessions = runtimes;
  o.Services = [] { return std::vector<std::string>{"session", "host"}; };
  o.Clients = [] { return 3; };
  Service s(st_.get(), o);
  api::GetHostStatusResult got = s.Status();
  ASSERT_TRUE(got.Status);
  const api::HostStatus& st = *got.Status;
  EXPECT_EQ(st.Mode, api::HostMode::IN_PROCESS);
  EXPECT_EQ(st.DeviceID, st_->DeviceID());
  EXPECT_EQ(st.Version, "v1.2.3");
  EXPECT_EQ(st.Pid, ::getpid());
  // The backup test expects this same instant for TakenAt, so the fixture's clock must stand still
  // between calls.
  EXPECT_EQ(st.StartedAt, "2026-12-17T10:00:00.000Z") << "made when the service was";
  EXPECT_THAT(st.GetServices(), ElementsAre("session", "host"));
  EXPECT_EQ(st.LiveRuntimes, 2);
  EXPECT_EQ(st.GetWorkingSessions(), 1);
  EXPECT_EQ(st.Clients, 3);
  EXPECT_EQ(st.DataDir, OwnerDir());
  // These fields must be unset, not zero or false. No startup round was begun, hence no checks,
  // and without Settings there is no type face.
  for (bool set : {st.IsSetCanRestart(), st.IsSetGraceMs(), st.IsSetBackground(), st.IsSetChecks(),
                   st.IsSetUpdate(), st.IsSetInstalled(), st.IsSetTypeFace()}) {
    EXPECT_FALSE(set);
  }
  EXPECT_TRUE(Refused([&] { s.StopHost(); }, fail::HostRunsInCommandProcess()));
  EXPECT_TRUE(Refused([&] { s.RestartHost(); }, fail::HostCannotStartItselfAgain()));
}

TEST_F(StatusTest, GraceBackgroundAndRestartAreShownOnlyWhenThereIsSomething) {
  struct Case {
    base::Duration grace;
    int background;
    bool restart;
    std::optional<int64_t> grace_ms;
    std::optional<int32_t> shown_background;
  };
  // The last row separates the fields: its grace is above zero but truncates to 0 ms, so it is
  // hidden while the restart is still shown.
  const Case cases[] = {
      {base::Duration::zero(), 0, false, std::nullopt, std::nullopt},
      {base::kMillisecond * 1500, 2, true, 1500, 2},
      {base::kMillisecond / 2, 0, true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Options o = Opts();
    o.Resident = true;
    o.Grace = [&c] { return c.grace; };
    o.Background = [&c] { return c.background; };
    // The outer function is present in every row and only its result varies, so this covers a
    // missing action; the test above covers a missing function.
    o.Restart = [&c]() -> std::function<void()> {
      if (!c.restart) return nullptr;
      return [] {};
    };
    Service s(st_.get(), o);
    api::HostStatus st = *s.Status().Status;
    EXPECT_EQ(st.Mode, api::HostMode::RESIDENT);
    EXPECT_EQ(st.GraceMs, c.grace_ms);
    EXPECT_EQ(st.Background,
              c.background > 0 ? std::optional<int32_t>(c.background) : std::nullopt);
    EXPECT_EQ(st.CanRestart, c.restart ? std::optional<bool>(true) : std::nullopt);
  }
}

// A count that cannot be had must surface as the failure itself, not as zero runs.
TEST_F(StatusTest, ACountThatFailsIsTheAnswer) {
  auto runtimes = std::make_shared<port::testing::FakeHostSessions>();
  runtimes->fail = true;
  bool stopped = false;
  Options o = Opts();
  o.Sessions = runtimes;
  // The inner function is the stop action. Fetching it leaves the flag alone; only running it sets
  // the flag, which is how the last expectation tells the two apart.
  o.Stop = [&stopped]() -> std::function<void()> { return [&stopped] { stopped = true; }; };
  Service s(st_.get(), o);
  EXPECT_TRUE(base::ThrowsText([&] { s.Status(); }, "the store is gone"));
  EXPECT_TRUE(base::ThrowsText([&] { s.StopHost(); }, "the store is gone"));
  EXPECT_FALSE(stopped) << "nothing is stopped when the runs cannot be counted";
}

// One service serves all the cases, so a font value remembered from an earlier status would show
// up as a wrong answer in a later row.
TEST_F(StatusTest, TheTypeFaceFollowsTheFontSettingsAsTheyAreEdited) {
  std::shared_ptr<conf::Config> cfg = Config();
  Options o = Opts();
  o.Settings = cfg;
  Service s(st_.get(), o);
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::string family, mono;
    int32_t size;
  };
  // The rows build on each other through the one configuration: the third replaces the series and
  // family that the second set. It also shows a generic family left bare and the quotes inside the
  // mono name dropped.
  const Case cases[] = {
      {{}, "var(--wb-font-sans)", "var(--wb-font-mono-stack)", 0},
      {{{"host.font_series", "serif"}, {"host.font_family", "Noto Serif"}},
       "\"Noto Serif\", var(--wb-font-serif)",
       "var(--wb-font-mono-stack)",
       0},
      {{{"host.font_family", "monospace"},
        {"host.font_mono", "Fira \"Code\""},
        {"host.font_size", "15"},
        {"host.font_series", "rounded"}},
       "monospace, var(--wb-font-rounded)",
       "\"Fira Code\", var(--wb-font-mono-stack)",
       15},
  };
  for (const Case& c : cases) {
    // The pairs are set in order on top of what earlier rows left, so the order of rows and pairs
    // matters.
    for (const auto& [name, value] : c.set) cfg->Set(name, value, "");
    std::shared_ptr<api::TypeFace> tf = s.Status().Status->TypeFace;
    ASSERT_TRUE(tf);
    EXPECT_EQ(tf->Family, c.family);
    EXPECT_EQ(tf->Mono, c.mono);
    EXPECT_EQ(tf->Size, c.size);
  }
  // Read live, the fonts show their new values as the ones in use.
  for (const conf::Entry& e : cfg->List().Entries) {
    // The 15 comes from the last row above; not pending means that the edit is in use without a
    // restart.
    if (e.Value.Field->Name() == "host.font_size") {
      EXPECT_FALSE(e.Pending);
      EXPECT_EQ(e.Value.Text(), "15");
    }
  }
}

// Only "login" promises a new start. "off" and the empty text must both leave StartsAgain unset,
// yet the stop itself runs once in all three cases.
TEST_F(StatusTest, StopSaysWhetherTheAutostartEntryStartsTheHostAgain) {
  for (const char* installed : {"login", "off", ""}) {
    int stops = 0;
    auto runtimes = std::make_shared<port::testing::FakeHostSessions>();
    runtimes->live = 4;
    Options o = Opts();
    o.Sessions = runtimes;
    o.Stop = [&stops]() -> std::function<void()> { return [&stops] { ++stops; }; };
    o.Service = [installed] {
      api::HostService h;
      h.Installed = installed;
      return h;
    };
    Service s(st_.get(), o);
    api::StopHostResult got = s.StopHost();
    EXPECT_EQ(got.Runs, 4);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(got.StartsAgain, std::string(installed) == "login"
                                   ? std::optional<std::string>("login")
                                   : std::nullopt)
        << installed;
  }
}

// Counting the calls shows that fetching the action and running it are separate: RestartHost runs
// it exactly once.
TEST_F(StatusTest, RestartCallsTheRestartActionOnce) {
  int restarts = 0;
  Options o = Opts();
  o.Restart = [&restarts]() -> std::function<void()> { return [&restarts] { ++restarts; }; };
  Service s(st_.get(), o);
  EXPECT_EQ(s.RestartHost().Runs, 0) << "no session service: no runs";
  EXPECT_EQ(restarts, 1);
}

using BackupTest = HostServiceTest;

// The steps depend on each other: the first backup creates the file that the second request then
// finds in its way.
TEST_F(BackupTest, ABackupIsTrimmedPrivateAndNeverOverwrites) {
  Service s(st_.get(), Opts());
  const std::string path = tmp_.path() + "/copy.db";
  api::BackupHostRequest req;
  // The blanks and the tab must be gone from the path in the answer as well as from the file's
  // name on disk.
  req.Path = "  " + path + "\t";
  api::BackupHostResult got = s.Backup(req);
  EXPECT_EQ(got.Path, path);
  EXPECT_GT(got.Bytes, 0);
  EXPECT_EQ(got.TakenAt, "2026-12-17T10:00:00.000Z");
  EXPECT_FALSE(got.GetSchemas().empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must let the owner alone read and write the
  // copy.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same request again, blanks included: the refusal names the trimmed path.
  EXPECT_TRUE(Refused([&] { s.Backup(req); }, fail::HostAlreadyExistsBackupNeverOverwrites(path)));
  req.Path = tmp_.path() + "/missing/copy.db";
  // The refusal names the folder that is absent, not the file asked for in it.
  EXPECT_TRUE(Refused([&] { s.Backup(req); }, fail::HostBackupNoFolder(tmp_.path() + "/missing")));
  // A relative path, an empty one and one of blanks alone all get the same refusal; the last is
  // empty once trimmed.
  for (const char* bad : {"copy.db", "", "   "}) {
    req.Path = bad;
    EXPECT_TRUE(Refused([&] { s.Backup(req); }, fail::HostBackupPathMustAbsolute())) << bad;
  }
}

TEST_F(BackupTest, AFolderTheHostMayNotWriteIsRefusedSo) {
  // Root is not held back by permission bits, so the refusal could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  const std::string dir = tmp_.path() + "/locked";
  // Mode 0500 lets the owner list and enter the folder but create nothing in it, so the backup
  // fails on permission and not on a missing folder.
  base::MakeDirs(dir, 0500);
  Service s(st_.get(), Opts());
  api::BackupHostRequest req;
  req.Path = dir + "/copy.db";
  EXPECT_TRUE(Refused([&] { s.Backup(req); }, fail::HostMayNotWrite(req.Path)));
}

// The hand-off ask as the session service sees it.
class FakeHandoff : public port::testing::FakeHostSessions {
 public:
  std::string AskHandoff(const base::Context&, const std::string& command_id,
                         const std::string& session, const std::string& subject, int64_t prompt,
                         int64_t answer) override {
    // The ask is noted before the cut below, so one that is cut short is recorded too.
    asked.push_back(command_id + " " + session + " " + subject + " " + std::to_string(prompt) +
                    " " + std::to_string(answer));
    // Throws the cancellation that the service must turn into its own refusal.
    if (cut) throw base::Error(base::ErrCanceled);
    return "the hand-off";
  }
  std::vector<std::string> asked;
  bool cut = false;  // the waits end as the host leaves
};

TEST_F(StatusTest, AHandOffAskIsCheckedThenAskedWithItsWaits) {
  api::AskHandoffRequest req;
  req.Session = "se_1";
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = "c1";
  {
    // Without sessions the ask is refused even though the request itself is well formed.
    Service none(st_.get(), Opts());
    EXPECT_TRUE(Refused([&] { none.AskHandoff({}, req); }, fail::HostSessionsNoHandoff()));
  }
  auto sessions = std::make_shared<FakeHandoff>();
  Options o = Opts();
  o.Sessions = sessions;
  Service s(st_.get(), o);
  // Neither waits nor subject are given, so this ask goes out with the defaults 60000 and 180000
  // and an empty subject.
  EXPECT_EQ(s.AskHandoff({}, req).Handoff, "the hand-off");

  struct Case {
    std::optional<int64_t> prompt, answer;
    const char* refused;  // the wait's field, or null when asked
  };
  // The rows sit at the edges: 999 and 600001 lie one outside the bounds, 1000 and 600000 are the
  // bounds themselves. A null name means that the ask goes through.
  const Case cases[] = {
      {999, std::nullopt, "prompt_wait_ms"},
      {std::nullopt, 600001, "answer_wait_ms"},
      {1000, 600000, nullptr},
  };
  for (const Case& c : cases) {
    req.PromptWaitMs = c.prompt;
    req.AnswerWaitMs = c.answer;
    req.Subject = "sj_1";
    if (c.refused != nullptr) {
      EXPECT_TRUE(
          Refused([&] { s.AskHandoff({}, req); }, fail::HostHandoffWaitOutOfRange(c.refused)));
    } else {
      EXPECT_NO_THROW(s.AskHandoff({}, req));
    }
  }
  // Two entries for four asks prove that the refused ones never reached the sessions. The double
  // space in the first is the empty subject.
  EXPECT_THAT(sessions->asked, ElementsAre("c1 se_1  60000 180000", "c1 se_1 sj_1 1000 600000"));

  req.WriteMeta->CommandID = "";
  EXPECT_TRUE(Refused([&] { s.AskHandoff({}, req); }, fail::HostGiveCommandIdHandoffAsks()));
  // An id that is present but malformed gets a different refusal from the empty one above.
  req.WriteMeta->CommandID = "bad id";
  EXPECT_TRUE(
      Refused([&] { s.AskHandoff({}, req); }, fail::CommonIdentifierMalformed("command_id")));
  // The command id is still "bad id" here, so a refusal that names the session shows that the
  // session is checked first.
  req.Session = "../x";
  EXPECT_TRUE(Refused([&] { s.AskHandoff({}, req); }, fail::CommonIdentifierMalformed("session")));

  // Waits cut short by the host's leaving are refused as such, never answered as no hand-off.
  req.Session = "se_1";
  // A good id again, so that the ask passes the checks and reaches the fake that cuts it short.
  req.WriteMeta->CommandID = "c2";
  sessions->cut = true;
  EXPECT_TRUE(Refused([&] { s.AskHandoff({}, req); }, fail::HostHostLeavingHandoffAskAgain()));
}

}  // namespace
}  // namespace quav::host::service
