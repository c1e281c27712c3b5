// `quav install` through the program itself, in a home folder of its own: this very quav
// published as a release of its own version in a signed index, installed, installed again,
// updated to scripts that say other versions (one of them by a patch), refused without a key,
// and a host started from an old place of the install running the current release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/cmd/quav/install.h"
#include "app/cmd/quav/testdata/hosting_testing.h"
#include "app/internal/httpclient/test_server.h"
#include "app/internal/release/install.h"
#include "app/internal/release/install_testutil.h"
#include "app/internal/release/manifest.h"
#include "base/file.h"
#include "base/random.h"
#include "base/temp_dir.h"

namespace quav::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// The release number this build says it is, before its commit.
std::string OwnVersion() {
  std::string v = QUAV_VERSION_TEXT;
  return v.substr(0, v.find('+'));
}

class InstallCommandsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : testing::Serving(Current(), folders_.socket())) ::kill(pid, SIGKILL);
  }

  static std::string Package() { return release::LinuxPackage("headless"); }
  std::string Home() const { return std::getenv("HOME"); }
  std::string Root() const { return Home() + "/.quav/install"; }
  std::string Current() const { return Root() + "/current/quav"; }
  json Record() const { return json::parse(base::ReadFile(Root() + "/install.json")); }

  struct Ran {
    std::string out;
    int code;
  };
  // Runs a quav with this host's flags and the index's key (none when key is false), and the
  // variables `env` sets as a shell writes them before a command.
  Ran Quav(const std::string& program, const std::string& words, bool key = true,
           const std::string& env = "") {
    std::string cmd = env;
    if (key) cmd += "QUAV_UPDATE_KEY=" + release::testing::Q(index_.Key()) + " ";
    cmd += release::testing::Q(program);
    for (const auto& [name, value] : folders_.flags()) {
      cmd += " --" + name + "=" + release::testing::Q(value);
    }
    auto [out, code] = testing::RunShell(cmd + " " + words + " 2>&1");
    return {out, code};
  }
  Ran Install(bool key = true) {
    return Quav(QUAV_BIN, "install --headless --index " + release::testing::Q(index_.dir()), key);
  }
  // A release whose binary says `says` when asked its version; the filler, the same in every
  // one, compresses badly, so a patch between two is far smaller than an object.
  std::string Script(const std::string& name, const std::string& says) {
    std::string path = trees_ + "/" + name;
    release::testing::Put(
        path, "#!/bin/sh\necho \"quav " + says + ", headless\"\nexit 0\n# " + filler_ + "\n", 0755);
    return path;
  }

  testing::HostFolders folders_;
  base::TempDir tmp_{"install_commands"};
  std::string trees_ = tmp_.path() + "/trees";
  std::string filler_ = base::RandomHex(100000);
  release::testing::Index index_{tmp_.path() + "/index"};
};

TEST_F(InstallCommandsTest, InstallsAgainUpdatesAndStartsHostsFromCurrent) {
  // This quav, byte for byte, is the release of its own version.
  index_.Release(OwnVersion(), Package(), QUAV_BIN);
  index_.Channel("stable", OwnVersion());

  // Without the key nothing is fetched and nothing is written.
  Ran refused = Install(false);
  EXPECT_EQ(refused.code, 7) << refused.out;
  EXPECT_THAT(refused.out, HasSubstr("quav: no update.key is set"));
  EXPECT_FALSE(fs::exists(Home() + "/.quav/install"));

  Ran fresh = Install();
  ASSERT_EQ(fresh.code, 0) << fresh.out;
  const std::string own = OwnVersion();
  // This quav's own bytes are copied: nothing to download.
  EXPECT_THAT(fresh.out, HasSubstr("install: quav " + own + ", " + Package() +
                                   ": 1 files, 0 bytes to download\n"));
  EXPECT_THAT(fresh.out, HasSubstr("install: quav " + own + " is installed: " + Current() + "\n"));
  EXPECT_THAT(fresh.out, HasSubstr("install: " + Home() + "/.local/bin/quav runs it\n"));
  json r = Record();
  EXPECT_EQ(r["format"], 1);
  EXPECT_EQ(r["version"], own);
  EXPECT_EQ(r["package"], Package());
  ASSERT_EQ(r["reports"].size(), 1u);
  EXPECT_EQ(r["reports"][0]["ok"], true);
  EXPECT_EQ(r["reports"][0]["files_copied"], 1);
  EXPECT_FALSE(r["reports"][0].contains("from"));
  EXPECT_EQ(base::ReadLink(Root() + "/current"), "versions/" + own);
  EXPECT_EQ(base::ReadLink(Home() + "/.local/bin/quav"), Current());

  Ran again = Install();
  ASSERT_EQ(again.code, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr("install: quav " + own + " is installed already\n"));
  EXPECT_THAT(again.out, HasSubstr("is installed: " + Current()));

  // A binary run from an old version folder of the install starts its host from current.
  std::string old = Root() + "/versions/v0.0.1/quav";
  fs::create_directories(fs::path(old).parent_path());
  fs::copy_file(QUAV_BIN, old);
  Ran status = Quav(old, "agent hosted");
  EXPECT_EQ(status.code, 0) << status.out;
  EXPECT_EQ(testing::Serving(Current(), folders_.socket()).size(), 1u) << status.out;
  EXPECT_TRUE(testing::Serving(old, folders_.socket()).empty());
  Quav(Current(), "host stop");
  for (pid_t pid : testing::Serving(Current(), folders_.socket())) ::kill(pid, SIGKILL);

  // A release that says another version is downloaded whole; the next one comes as a patch
  // from it, and the older ones are tidied.
  index_.Release("v9.0.0", Package(), Script("next", "v9.0.0"));
  index_.Channel("stable", "v9.0.0");
  Ran whole = Install();
  ASSERT_EQ(whole.code, 0) << whole.out;
  EXPECT_EQ(Record()["reports"].back()["from"], own);
  EXPECT_EQ(Record()["reports"].back()["files_downloaded"], 1);
  index_.Release("v9.0.1", Package(), Script("patched", "v9.0.1"), {"v9.0.0"});
  index_.Channel("stable", "v9.0.1");
  Ran update = Install();
  ASSERT_EQ(update.code, 0) << update.out;
  r = Record();
  EXPECT_EQ(r["version"], "v9.0.1");
  EXPECT_EQ(r["reports"].back()["from"], "v9.0.0");
  EXPECT_EQ(r["reports"].back()["files_patched"], 1);
  EXPECT_EQ(r["reports"].back()["files_downloaded"], 0);
  EXPECT_EQ(base::ListDir(Root() + "/versions"), std::vector<std::string>{"v9.0.1"});

  // A release for a rollout of 0 is not taken: this install stays on the previous one.
  index_.Release("v9.1.0", Package(), Script("later", "v9.1.0"));
  index_.Channel("stable", "v9.1.0", "v9.0.1", 0);
  Ran rollout = Install();
  EXPECT_THAT(rollout.out, HasSubstr("install: quav v9.0.1 is installed already")) << rollout.out;

  // A binary that says another version fails its self-test and leaves no folder.
  index_.Release("v9.2.0", Package(), Script("liar", "v9.1.9"));
  index_.Channel("stable", "v9.2.0");
  Ran liar = Install();
  EXPECT_EQ(liar.code, 7);
  EXPECT_THAT(liar.out, HasSubstr("failed its self-test"));
  EXPECT_THAT(liar.out, HasSubstr("says \"quav v9.1.9, headless\", not v9.2.0"));
  EXPECT_FALSE(fs::exists(Root() + "/versions/v9.2.0"));

  // A corrupt object fails the check of what was put together.
  std::string tree = Script("corrupt", "v9.3.0");
  index_.Release("v9.3.0", Package(), tree);
  index_.Channel("stable", "v9.3.0");
  release::testing::Put(index_.dir() + "/" + release::ObjectName(release::FileSum(tree)),
                        release::CompressFrame("not it", {}));
  Ran corrupt = Install();
  EXPECT_EQ(corrupt.code, 7);
  EXPECT_THAT(corrupt.out, HasSubstr("not the content the manifest names"));
  EXPECT_EQ(Record()["version"], "v9.0.1");
  EXPECT_EQ(base::ListDir(Root() + "/versions"), std::vector<std::string>{"v9.0.1"});
}

// The index on loopback HTTP, through the real fetcher: a channel file whose signature the index
// lacks is refused before anything else is fetched, and nothing is written.
TEST_F(InstallCommandsTest, InstallsFromAnIndexOverHTTP) {
  index_.Release("v9.0.0", Package(), Script("http", "v9.0.0"));
  index_.Channel("stable", "v9.0.0");
  std::atomic<bool> signed_channels{false};
  httpclient::testing::TestServer server(
      {}, [&](const httpclient::testing::Exchange& x, const base::Context&) {
        std::string name = x.target.substr(1);
        if (!signed_channels && name == "channels.json.minisig") {
          return httpclient::testing::Reply(404, "");
        }
        try {
          return httpclient::testing::Reply(200, base::ReadFile(index_.dir() + "/" + name));
        } catch (const std::exception&) {
          return httpclient::testing::Reply(404, "");
        }
      });
  const std::string url = server.Url("");
  Ran unsigned_index = Quav(QUAV_BIN, "install --headless --index " + url);
  EXPECT_EQ(unsigned_index.code, 7) << unsigned_index.out;
  EXPECT_THAT(unsigned_index.out, HasSubstr("channels.json.minisig"));
  EXPECT_FALSE(fs::exists(Home() + "/.quav/install"));
  std::vector<std::string> asked;
  for (const auto& x : server.Exchanges()) asked.push_back(x.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"/channels.json", "/channels.json.minisig"}));

  signed_channels = true;
  Ran ok = Quav(QUAV_BIN, "install --headless --index " + url);
  ASSERT_EQ(ok.code, 0) << ok.out;
  EXPECT_THAT(ok.out, HasSubstr("install: quav v9.0.0 is installed: " + Current()));
  EXPECT_EQ(Record()["reports"][0]["files_downloaded"], 1);
}

TEST_F(InstallCommandsTest, NeedsAnIndex) {
  Ran none = Quav(QUAV_BIN, "install --headless");
  EXPECT_EQ(none.code, 7);
  EXPECT_THAT(none.out, HasSubstr("quav: no release index: give --index or set update.url"));
  EXPECT_FALSE(fs::exists(Home() + "/.quav/install"));
}

// A person whose locale is Chinese reads the install's lines, the release library's among them,
// and its refusals in Chinese.
TEST_F(InstallCommandsTest, SaysItsLinesInChineseToAChineseLocale) {
  index_.Release("v9.0.0", Package(), Script("zh", "v9.0.0"));
  index_.Channel("stable", "v9.0.0");
  const std::string chinese = "LC_ALL= LC_MESSAGES= LANG=zh_CN.UTF-8 ";
  Ran none = Quav(QUAV_BIN, "install --headless", true, chinese);
  EXPECT_EQ(none.code, 7) << none.out;
  EXPECT_THAT(none.out, HasSubstr("quav: 没有发布索引：请给出 --index 或设置 update.url\n"));
  const std::string words = "install --headless --index " + release::testing::Q(index_.dir());
  Ran unkeyed = Quav(QUAV_BIN, words, false, chinese);
  EXPECT_EQ(unkeyed.code, 7) << unkeyed.out;
  EXPECT_THAT(unkeyed.out, HasSubstr("quav: 没有设置 update.key：quav install "
                                     "只从用它签名的索引安装发布版本\n"));

  Ran fresh = Quav(QUAV_BIN, words, true, chinese);
  ASSERT_EQ(fresh.code, 0) << fresh.out;
  EXPECT_THAT(fresh.out, HasSubstr("install: quav v9.0.0，" + Package() + "：1 个文件，需下载 "));
  EXPECT_THAT(fresh.out, HasSubstr("install: quav v9.0.0 已安装：" + Current() + "\n"));
  EXPECT_THAT(fresh.out, HasSubstr("install: 用 " + Home() + "/.local/bin/quav 运行它\n"));
  Ran again = Quav(QUAV_BIN, words, true, chinese);
  ASSERT_EQ(again.code, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr("install: quav v9.0.0 已经安装\n"));
  // LC_ALL comes first, and says English.
  Ran english = Quav(QUAV_BIN, words, true, "LC_ALL=en_US.UTF-8 LANG=zh_CN.UTF-8 ");
  ASSERT_EQ(english.code, 0) << english.out;
  EXPECT_THAT(english.out, HasSubstr("install: quav v9.0.0 is installed already\n"));
}

// The desktop app elsewhere is another program than this one, and one that belongs to an app.
TEST(DesktopElsewhere, NamesAnotherInstalledApp) {
  base::TempDir tmp("elsewhere");
  const std::string app = tmp.path() + "/opt/quav/resources/bin/quav";
  release::testing::Put(app, "app", 0755);
  release::testing::Put(tmp.path() + "/opt/quav/resources/app.asar", "asar");
  const std::string loose = tmp.path() + "/bin/quav";
  release::testing::Put(loose, "headless", 0755);
  const std::string gone = tmp.path() + "/none/quav";
  EXPECT_EQ(installedApp({gone, loose, app}, loose), app);
  // This very program is never the app, through a link neither.
  const std::string link = tmp.path() + "/link";
  fs::create_symlink(app, link);
  EXPECT_EQ(installedApp({link, app}, app), "");
  EXPECT_EQ(installedApp({loose}, tmp.path() + "/missing"), "");
  EXPECT_EQ(desktopElsewhere(loose, tmp.path() + "/home").second, loose);
}

}  // namespace
}  // namespace quav::cmd
