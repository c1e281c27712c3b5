// `quav update` through the program itself, against hosts started from the current release of a
// `quav install`, over an index that this build's quav publishes (release-manifest,
// release-channel) and minisign signs: this very quav is the installed release; the next one is a
// script that says a higher version, or this build relinked under the next version (NEXT_BIN),
// which a host a UI started restarts onto. Signed in, the account server's release serial wakes
// the host's own routine, and its update reports reach the server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/server/testing/update_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/hosting_testing.h"
#include "app/cmd/quav/testdata/published_index_testing.h"
#include "app/cmd/quav/testdata/terminal_testing.h"
#include "app/internal/httpapi/testclient.h"
#include "app/internal/platform/process.h"
#include "app/internal/release/install.h"
#include "app/internal/release/install_testutil.h"
#include "base/file.h"
#include "base/shell_testing.h"
#include "base/temp_dir.h"
#include "server/api/model/devices.h"
#include "server/pkg/releasenotes/releasenotes.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using release::testing::Q;
using ::testing::HasSubstr;

std::string Release(const std::string& text) { return text.substr(0, text.find('+')); }
std::string OwnVersion() { return Release(QUAV_VERSION_TEXT); }
std::string NextVersion() { return Release(QUAV_NEXT_VERSION_TEXT); }
std::string Package() { return release::LinuxPackage("headless"); }
std::string Root() { return std::string(std::getenv("HOME")) + "/.quav/install"; }
std::string Current() { return Root() + "/current/quav"; }

// The release folders of every test here, made once a run, so that this quav and the next are
// compressed once; a script's version is one test's alone.
const std::string& Releases() {
  static base::TempDir dir("update_releases");
  return dir.path();
}

// Publishes this quav as the release of its own version, the channel on it.
void PublishOwn(testing::PublishedIndex& index) {
  index.Lay(OwnVersion(), Package(), QUAV_BIN);
  index.Publish(OwnVersion());
}

// A script that says a version, published as a release: a version of its own, it says
// `says` when asked.
void PublishScript(testing::PublishedIndex& index, const std::string& dir,
                   const std::string& version, const std::string& says) {
  const std::string script = dir + "/" + version;
  release::testing::Put(script, release::testing::SaysVersion(says), 0755);
  index.Lay(version, Package(), script);
  index.Publish(version);
}

class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUAV_UPDATE_URL", index_.dir().c_str(), 1);
    ::setenv("QUAV_UPDATE_KEY", index_.Key().c_str(), 1);
    ::setenv("QUAV_UPDATE_AUTO", "off", 1);
  }
  void TearDown() override {
    for (pid_t pid : testing::Serving(Current(), folders_.socket())) ::kill(pid, SIGKILL);
    for (const char* name : {"QUAV_UPDATE_URL", "QUAV_UPDATE_KEY", "QUAV_UPDATE_AUTO"}) {
      ::unsetenv(name);
    }
  }

  struct Ran {
    std::string out;
    int code;
  };
  // A quav with this host's flags: by default this one, outside the install.
  Ran Quav(const std::string& words, const std::string& program = QUAV_BIN) {
    std::string cmd = Q(program);
    for (const auto& [name, value] : folders_.flags()) cmd += " --" + name + "=" + Q(value);
    auto [out, code] = testing::RunShell(cmd + " " + words + " 2>&1 </dev/null");
    return {out, code};
  }
  // The same with --json, its output parsed apart from the notices on its errors (that it
  // waits for the host to start).
  json Json(const std::string& words, const std::string& program = QUAV_BIN) {
    std::string cmd = Q(program);
    for (const auto& [name, value] : folders_.flags()) cmd += " --" + name + "=" + Q(value);
    base::testing::Streams s =
        base::testing::RunShellApart(cmd + " " + words + " --json </dev/null");
    EXPECT_EQ(s.code, 0) << words << ": " << s.out << s.err;
    json j = json::parse(s.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << words << ": " << s.out << s.err;
    return j;
  }
  // The words on a terminal, the local zone fixed.
  testing::Said OnTerminal(const std::vector<std::string>& args) {
    return testing::OnTerminal(folders_.flags(), args, {{"TZ", "JST-9"}});
  }
  // Each command says what its case says on a terminal, and exits 0.
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  void CheckSaid(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string line;
      for (const std::string& a : c.args) line += a + " ";
      testing::Said s = OnTerminal(c.args);
      EXPECT_EQ(s.out, c.said) << line;
      EXPECT_EQ(s.code, 0) << line << s.out;
    }
  }
  // The status the host answers on its socket once `ready` holds of it; none when it never does
  // within a minute. What decides is the status read: the pause between reads only paces them.
  template <typename F>
  std::optional<json> StatusOnceItHolds(F ready) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      std::optional<json> st = Answering();
      if (st && ready(*st)) return st;
    }
    return std::nullopt;
  }
  // The host's update as its status says it, once `ready` holds of it.
  template <typename F>
  std::optional<json> UpdateOnceItHolds(F ready) {
    std::optional<json> st = StatusOnceItHolds(
        [&](const json& j) { return j.contains("update") && ready(j["update"]); });
    return st ? std::optional<json>((*st)["update"]) : std::nullopt;
  }
  void Install() {
    Ran installed = Quav("install --headless --index " + Q(index_.dir()));
    ASSERT_EQ(installed.code, 0) << installed.out;
  }
  // `quav serve` from the install's current binary, in a group of its own, until it says it
  // serves.
  void ServeByHand() {
    std::vector<std::string> argv = {Current(), "serve"};
    for (const auto& [name, value] : folders_.flags()) {
      argv.push_back("--" + name);
      argv.push_back(value);
    }
    platform::Pipe out = platform::MakePipe();
    base::Fd none(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    platform::SpawnSpec spec;
    spec.path = Current();
    spec.argv = argv;
    spec.env = platform::Environ();
    spec.fds = {{0, none.get()}, {1, out.write.get()}, {2, out.write.get()}};
    served_ = platform::GroupProcess::Spawn(spec);
    out.write.Reset();
    std::string said;
    char buf[512];
    while (said.find("; stop with Ctrl-C\n") == std::string::npos) {
      ssize_t n = ::read(out.read.get(), buf, sizeof buf);
      ASSERT_GT(n, 0) << said;
      said.append(buf, static_cast<size_t>(n));
    }
    served_out_ = std::move(out.read);
  }
  // The host's status as the socket answers it, asked without starting any host; none while no
  // host answers.
  std::optional<json> Answering() {
    try {
      const std::string token = base::ReadFile(folders_.socket() + ".token");
      httpapi::testing::Response r =
          httpapi::testing::Client::Unix(folders_.socket())
              .Do("GET", "/host/v1/status", "", {{"Authorization", "Bearer " + token}});
      if (r.status != 200) return std::nullopt;
      json j = json::parse(r.body, nullptr, false);
      if (j.is_discarded()) return std::nullopt;
      return j["status"];
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // v9.0.0: a script saying its version, with its notes and those of this release.
  void PublishNext() {
    releasenotes::Notes n;
    n.Format = 1;
    n.Version = "v9.0.0";
    releasenotes::Release next;
    next.Version = "v9.0.0";
    next.Notes = {
        {.PR = 12, .Type = "feature", .Ships = "client", .ZH = "新功能", .EN = "A thing"}};
    releasenotes::Release own;
    own.Version = OwnVersion();
    n.Releases = {next, own};
    index_.Signed("v9.0.0/notes.json", releasenotes::Write(n));
    PublishScript(index_, tmp_.path(), "v9.0.0", "v9.0.0");
  }

  // v9.0.0 with notes of each kind a person reads: a date, notes under two headings, a change
  // without one and an internal one counted; this release before it with a summary.
  void PublishNoted() {
    releasenotes::Notes n;
    n.Format = 1;
    n.Version = "v9.0.0";
    releasenotes::Release next;
    next.Version = "v9.0.0";
    next.Date = "2026-12-01";
    next.Notes = {
        {.PR = 12, .Type = "feature", .Ships = "client", .ZH = "新功能", .EN = "A thing"},
        {.PR = 13, .Type = "fix", .Ships = "client", .ZH = "修复", .EN = "Fixed a crash"}};
    next.Internal = 1;
    next.Unwritten_ = {{.PR = 412, .Title = "Speed up search"}};
    releasenotes::Release own;
    own.Version = OwnVersion();
    own.Notes = {{.PR = 7, .Type = "fix", .Ships = "client", .ZH = "修复", .EN = "Old fix"}};
    own.Summary_ = releasenotes::Summary{
        .ZH = "声音", .EN = "Voices", .Items = {{.Type = "feature", .ZH = "声音", .EN = "Voices"}}};
    n.Releases = {next, own};
    index_.Signed("v9.0.0/notes.json", releasenotes::Write(n));
    PublishScript(index_, tmp_.path(), "v9.0.0", "v9.0.0");
  }

  testing::HostFolders folders_;
  base::TempDir tmp_{"update_commands"};
  testing::PublishedIndex index_{Releases(), tmp_.path() + "/index"};
  std::unique_ptr<platform::GroupProcess> served_;
  base::Fd served_out_;
};

TEST_F(UpdateCommandsTest, AHostByHandChecksAppliesAndRunsTheReleaseAtItsNextStart) {
  ASSERT_NO_FATAL_FAILURE(PublishOwn(index_));
  ASSERT_NO_FATAL_FAILURE(Install());
  ServeByHand();

  Ran none = Quav("update check --json");
  ASSERT_EQ(none.code, 0) << none.out;
  json st = json::parse(none.out)["update"];
  EXPECT_EQ(st["available"], false) << st;
  EXPECT_EQ(st["latest"], OwnVersion());
  EXPECT_FALSE(st.contains("why")) << st;

  ASSERT_NO_FATAL_FAILURE(PublishNext());
  Ran check = Quav("update check --json");
  ASSERT_EQ(check.code, 0) << check.out;
  st = json::parse(check.out)["update"];
  EXPECT_EQ(st["available"], true) << st;
  EXPECT_EQ(st["latest"], "v9.0.0");
  EXPECT_EQ(st["package_id"], Package());
  ASSERT_EQ(st["notes"].size(), 1u) << st;
  EXPECT_EQ(st["notes"][0]["version"], "v9.0.0");
  EXPECT_FALSE(st["brings"]["en"].get<std::string>().empty()) << st;

  Ran notes = Quav("update notes --json");
  ASSERT_EQ(notes.code, 0) << notes.out;
  EXPECT_EQ(json::parse(notes.out)["releases"][0]["version"], "v9.0.0") << notes.out;

  Ran apply = Quav("update apply --json");
  ASSERT_EQ(apply.code, 0) << apply.out;
  json applied = json::parse(apply.out);
  EXPECT_EQ(applied["installed"], "v9.0.0") << applied;
  EXPECT_EQ(applied["leave"], false) << "a host started by hand does not restart itself";
  EXPECT_EQ(base::ReadLink(Root() + "/current"), "versions/v9.0.0");
  json record = json::parse(base::ReadFile(Root() + "/install.json"));
  EXPECT_EQ(record["version"], "v9.0.0");
  EXPECT_EQ(record["reports"].back()["ok"], true);
  EXPECT_EQ(record["reports"].back()["from"], OwnVersion());

  Ran status = Quav("host status --json");
  ASSERT_EQ(status.code, 0) << status.out;
  json host = json::parse(status.out)["status"];
  EXPECT_EQ(host["installed"], "v9.0.0") << host;
  EXPECT_EQ(host["update"]["installed"], "v9.0.0") << host;
  EXPECT_EQ(host["update"]["leave"], false);

  Ran restart = Quav("update restart --version v9.0.0 --yes --json");
  EXPECT_NE(restart.code, 0) << restart.out;
  EXPECT_THAT(restart.out, HasSubstr("this host cannot restart itself"));
}

// What a person reads on a terminal of a host by hand over a published index: nothing newer, then
// a release with its notes, the notes of the channel's releases, the apply, and the installed
// release the host does not run yet.
TEST_F(UpdateCommandsTest, ATerminalSaysWhatTheIndexOffersAndWhatAnApplyInstalled) {
  ASSERT_NO_FATAL_FAILURE(PublishOwn(index_));
  ASSERT_NO_FATAL_FAILURE(Install());
  ServeByHand();
  const std::string own = QUAV_VERSION_TEXT;
  CheckSaid({{{"update", "check"}, "quav " + own + " is up to date\n"}});

  ASSERT_NO_FATAL_FAILURE(PublishNoted());
  const std::string available =
      "quav v9.0.0 is available (this is " + own + "): run quav update apply\n";
  const std::string next =
      "\nquav v9.0.0 (2026-12-01): 1 new, 1 fixed, 1 with no note\n"
      "  New:\n  - A thing\n  Fixed:\n  - Fixed a crash\n  No note written:\n"
      "  - #412 Speed up search\n";
  const std::string way =
      "this host cannot start itself again, so stop it (quav host stop) and open quav again";
  CheckSaid({
      {{"update", "check"},
       available + "What it brings: 1 new, 1 fixed, 1 with no note (quav update check --notes "
                   "lists them)\n"},
      {{"update", "check", "--notes"}, available + next},
      {{"update", "notes"},
       next + "\nquav " + OwnVersion() + ": Voices\n  - Voices\n" +
           "\nquav update notes --full lists every change of each release too.\n"},
      {{"update", "notes", "--full"},
       next + "\nquav " + OwnVersion() + ": Voices\n  - Voices\n  The full record:\n" +
           "    Fixed:\n    - Old fix\n"},
      {{"update", "apply"},
       "Installed quav v9.0.0 at " + Root() +
           "/current/quav; it runs from the host's next start\n"
           "What it brings: 1 new, 1 fixed, 1 with no note (quav update notes lists them)\n"},
      {{"update", "check"},
       "quav v9.0.0 is installed; this host still runs " + own + " until it restarts: " + way +
           "\n"},
      // Applied again: the release installed and where it starts from.
      {{"update", "apply"},
       "Installed quav v9.0.0 at " + Root() +
           "/current/quav; it runs from the host's next start\n"},
  });
  testing::Said status = OnTerminal({"host", "status"});
  EXPECT_THAT(status.out, HasSubstr("\nquav v9.0.0 is installed; this host still runs " + own +
                                    " until it restarts: " + way + "\n"));
}

// A release the host's routine put together and checked is said before all else on a terminal,
// even beside what a host without the index's key says of its signature.
TEST_F(UpdateCommandsTest, ATerminalSaysAReleaseThatWasPutTogetherFirst) {
  ASSERT_NO_FATAL_FAILURE(PublishOwn(index_));
  ASSERT_NO_FATAL_FAILURE(Install());
  index_.Lay(NextVersion(), Package(), NEXT_BIN);
  ASSERT_NO_FATAL_FAILURE(index_.Publish(NextVersion()));
  ::setenv("QUAV_UPDATE_AUTO", "download", 1);
  ::unsetenv("QUAV_UPDATE_KEY");
  ServeByHand();
  std::optional<json> st = UpdateOnceItHolds([](const json& u) { return u.contains("staged"); });
  ASSERT_TRUE(st) << "nothing was put together";
  EXPECT_EQ((*st)["available"], true) << *st;
  EXPECT_THAT(st->value("why", ""), HasSubstr("signature was NOT checked")) << *st;
  CheckSaid({
      {{"update", "check"},
       "quav " + NextVersion() + " is put together and checked (this is " + QUAV_VERSION_TEXT +
           "): quav switches to it when every quav UI is closed, and the next start runs it; quav "
           "update apply switches now\n"},
  });
}

// A host the install's current command started: an apply while a session waits on the person
// switches the install and leaves the host running for that session; `update restart` ends its
// run and the host comes back as the next release.
TEST_F(UpdateCommandsTest, AHostAUIStartedComesBackOnTheNextReleaseAfterUpdateRestart) {
  base::MakeDirs(folders_.config(), 0700);
  base::WriteFileAtomic(
      folders_.config() + "/entrypoint.json",
      R"({"session": {"harnesses": {"echo": {"adapter": "echo", "command": ["cat"]}}}})");
  ASSERT_NO_FATAL_FAILURE(PublishOwn(index_));
  ASSERT_NO_FATAL_FAILURE(Install());

  // Not served by hand: the install's own command starts the host from current (host status
  // only joins one).
  Json("agent hosted", Current());
  json first = Json("host status", Current())["status"];
  ASSERT_EQ(first.value("version", ""), QUAV_VERSION_TEXT) << first;
  ASSERT_EQ(first.value("can_restart", false), true) << first;
  const int64_t pid = first.value("pid", int64_t{0});
  Json("agent create demo --harness echo --workdir " +
       Q(std::string(std::getenv("HOME")) + "/demo"));
  const std::string session = Json("session create demo")["session"].value("id", "");
  ASSERT_FALSE(session.empty());
  Json("session send " + session + " --text " + Q("ask may I go on"));
  json busy = json::object();
  for (int i = 0; i < 400 && busy.value("working_sessions", 0) == 0; ++i) {
    busy = Json("host status")["status"];
  }
  ASSERT_EQ(busy.value("working_sessions", 0), 1) << busy;

  index_.Lay(NextVersion(), Package(), NEXT_BIN);
  ASSERT_NO_FATAL_FAILURE(index_.Publish(NextVersion()));
  json applied = Json("update apply");
  EXPECT_EQ(applied["installed"], NextVersion()) << applied;
  EXPECT_EQ(applied["leave"], true) << applied;
  EXPECT_EQ(base::ReadLink(Root() + "/current"), "versions/" + NextVersion());
  json waits = Json("host status")["status"];
  EXPECT_EQ(waits.value("pid", int64_t{0}), pid) << "a session waits on its person: " << waits;
  EXPECT_EQ(waits["installed"], NextVersion()) << waits;
  EXPECT_EQ(waits["update"]["leave"], true) << waits;

  // As a person reads them: the installed release the host restarts onto, and the restart.
  EXPECT_THAT(OnTerminal({"host", "status"}).out,
              HasSubstr("\nquav " + NextVersion() + " is installed; this host still runs " +
                        QUAV_VERSION_TEXT + " until it restarts: quav host restart\n"));
  testing::Said restart = OnTerminal({"update", "restart", "--version", NextVersion(), "--yes"});
  EXPECT_EQ(restart.out, "restarting into quav " + NextVersion() +
                             "; 1 run stops, its conversation history is kept\n");
  EXPECT_EQ(restart.code, 0);
  // The next release serves, started again by the one that left; asked on the socket alone, so
  // that no command starts a host meanwhile.
  std::optional<json> back =
      StatusOnceItHolds([&](const json& j) { return j.value("pid", int64_t{0}) != pid; });
  ASSERT_TRUE(back) << "the host did not come back";
  EXPECT_EQ(back->value("version", ""), QUAV_NEXT_VERSION_TEXT) << *back;
  EXPECT_FALSE(back->contains("installed")) << *back;
  const int64_t again = back->value("pid", int64_t{0});
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(again) + "/exe").string(),
            Root() + "/versions/" + NextVersion() + "/quav");
  json st = Json("update check")["update"];
  EXPECT_EQ(st["current"], QUAV_NEXT_VERSION_TEXT) << st;
  EXPECT_EQ(st["latest"], NextVersion()) << st;
  EXPECT_EQ(st["available"], false) << st;
  Quav("host stop --yes");
}

// Signed in, with checks only as the host starts and as the account server says: the serial it
// announces wakes the host's routine, which puts the release together (it fails its self-test)
// and sends the reports kept since the install, oldest first, to the server.
class SignedInUpdateTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    ConfigureLink(EchoSessions());
    ::setenv("QUAV_UPDATE_URL", index_.dir().c_str(), 1);
    ::setenv("QUAV_UPDATE_KEY", index_.Key().c_str(), 1);
    host_env_ = {{"QUAV_UPDATE_AUTO", "download"},
                 {"QUAV_UPDATE_CHECK_INTERVAL", "0s"},
                 {"QUAV_UPDATE_PUSH_SPREAD", "0s"}};
  }
  void TearDown() override {
    AccountHostTest::TearDown();
    for (const char* name : {"QUAV_UPDATE_URL", "QUAV_UPDATE_KEY"}) ::unsetenv(name);
  }

  base::TempDir tmp_{"update_signed_in"};
  testing::PublishedIndex index_{Releases(), tmp_.path() + "/index"};
  server::testing::UpdateRoutes updates_{*server_};
};

TEST_F(SignedInUpdateTest, AnAnnouncedSerialWakesTheRoutineAndItsReportsReachTheServer) {
  ASSERT_NO_FATAL_FAILURE(PublishOwn(index_));
  testing::Said installed = Quav({"install", "--headless", "--index", index_.dir()}, 300);
  ASSERT_EQ(installed.code, 0) << installed.out;
  program_ = Current();
  Start();
  const std::string device = SignInBob();
  ASSERT_TRUE(Eventually([&] {
    testing::Said s = Quav({"auth", "status", "--json"});
    json j = json::parse(s.printed, nullptr, false);
    return !j.is_discarded() && j["status"].value("link", 0) == 3;  // connected
  }));
  // Signed out as it started, the host kept the install's report.
  EXPECT_TRUE(updates_.Received().empty());
  ASSERT_EQ(json::parse(base::ReadFile(Root() + "/install.json"))["reports"].size(), 1u);

  ASSERT_NO_FATAL_FAILURE(PublishScript(index_, tmp_.path(), "v9.1.0", "v9.0.9"));
  const int64_t serial =
      json::parse(base::ReadFile(index_.dir() + "/channels.json")).value("serial", int64_t{0});
  accounts_.Release(serial);
  const base::Context ctx = base::Context().WithTimeout(std::chrono::seconds(60));
  ASSERT_TRUE(updates_.Await(ctx, [](const auto& all) { return all.size() >= 2; }))
      << updates_.Received().size();
  const std::vector<api::ReportUpdateRequest> got = updates_.Received();
  EXPECT_EQ(got[0].ID, device);
  EXPECT_EQ(got[0].ToVersion, OwnVersion());
  EXPECT_TRUE(got[0].Ok);
  EXPECT_EQ(got[0].FromVersion, std::nullopt);
  EXPECT_EQ(got[0].FilesCopied, 1);
  EXPECT_EQ(got[1].ID, device);
  EXPECT_EQ(got[1].ToVersion, "v9.1.0");
  EXPECT_EQ(got[1].FromVersion, OwnVersion());
  EXPECT_EQ(got[1].Package, Package());
  EXPECT_FALSE(got[1].Ok);
  EXPECT_EQ(got[1].Failure, "self_test");
  // Taken by the server, they leave the install's record; nothing was prepared.
  EXPECT_TRUE(Eventually([&] {
    json r = json::parse(base::ReadFile(Root() + "/install.json"));
    return r.value("reports", json::array()).empty();
  }));
  json st = Json({"host", "status"})["status"]["update"];
  EXPECT_EQ(st["latest"], "v9.1.0") << st;
  EXPECT_FALSE(st.contains("staged")) << st;
}

}  // namespace
}  // namespace quav::cmd
