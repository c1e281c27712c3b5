// `quav update` through the program itself, against a host started by hand from the current
// release of a `quav install`: this very quav is the installed release of a signed folder index,
// and the next release is a script that says a higher version.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/hosting_testing.h"
#include "app/internal/platform/process.h"
#include "app/internal/release/install.h"
#include "app/internal/release/install_testutil.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "server/pkg/releasenotes/releasenotes.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using release::testing::Q;
using ::testing::HasSubstr;

std::string OwnVersion() {
  std::string v = QUAV_VERSION_TEXT;
  return v.substr(0, v.find('+'));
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
  static std::string Package() { return release::LinuxPackage("headless"); }
  std::string Root() const { return std::string(std::getenv("HOME")) + "/.quav/install"; }
  std::string Current() const { return Root() + "/current/quav"; }

  struct Ran {
    std::string out;
    int code;
  };
  // This quav, outside the install: the install's current binary is a script once switched.
  Ran Quav(const std::string& words) {
    std::string cmd = Q(QUAV_BIN);
    for (const auto& [name, value] : folders_.flags()) cmd += " --" + name + "=" + Q(value);
    auto [out, code] = testing::RunShell(cmd + " " + words + " 2>&1 </dev/null");
    return {out, code};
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
  // v9.0.0: a script saying its version, with its notes and those of this release.
  void PublishNext() {
    const std::string tree = tmp_.path() + "/next";
    release::testing::Put(tree, release::testing::SaysVersion("v9.0.0"), 0755);
    index_.Release("v9.0.0", Package(), tree);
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
    index_.Channel("stable", "v9.0.0");
  }

  testing::HostFolders folders_;
  base::TempDir tmp_{"update_commands"};
  release::testing::Index index_{tmp_.path() + "/index"};
  std::unique_ptr<platform::GroupProcess> served_;
  base::Fd served_out_;
};

TEST_F(UpdateCommandsTest, AHostByHandChecksAppliesAndRunsTheReleaseAtItsNextStart) {
  index_.Release(OwnVersion(), Package(), QUAV_BIN);
  index_.Channel("stable", OwnVersion());
  Ran installed = Quav("install --headless --index " + Q(index_.dir()));
  ASSERT_EQ(installed.code, 0) << installed.out;
  ServeByHand();

  Ran none = Quav("update check --json");
  ASSERT_EQ(none.code, 0) << none.out;
  json st = json::parse(none.out)["update"];
  EXPECT_EQ(st["available"], false) << st;
  EXPECT_EQ(st["latest"], OwnVersion());
  EXPECT_FALSE(st.contains("why")) << st;

  PublishNext();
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

}  // namespace
}  // namespace quav::cmd
