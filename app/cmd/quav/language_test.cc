// The language the program speaks, through the program itself on a terminal of its own against
// `quav serve` in a home folder of its own: Chinese when the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty begins with "zh", else English, for its usage errors, help,
// the settings and their refusals, the update's words, serve, host stop and the host's refusals.
// host.language, the workbench's, changes nothing here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/cmd/quav/testdata/terminal_testing.h"

namespace quav::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Said;

using Env = std::map<std::string, std::string>;

// A command and what it says in each language: a part of it.
struct Probe {
  std::vector<std::string> args;
  std::string en;
  std::string zh;
};

class LanguageTest : public testing::AgentHostTest {
 protected:
  void SetUp() override { Configure(R"({"echo": {"adapter": "echo", "command": ["cat"]}})"); }

  Said Words(const std::vector<std::string>& args, const Env& env) {
    return testing::OnTerminal(folders_.flags(), args, env);
  }

  // Runs each probe in the environment and checks that it speaks the language, and only it.
  void Speaks(const Env& env, bool chinese, const std::vector<Probe>& probes) {
    for (const Probe& p : probes) {
      SCOPED_TRACE(::testing::PrintToString(p.args));
      Said s = Words(p.args, env);
      EXPECT_THAT(s.out, HasSubstr(chinese ? p.zh : p.en));
      EXPECT_THAT(s.out, Not(HasSubstr(chinese ? p.en : p.zh)));
    }
  }
};

TEST_F(LanguageTest, TheLocaleChoosesTheLanguage) {
  Start();
  const std::vector<Probe> probes = {
      // Usage errors, and one worded inside another.
      {{"bogus"},
       "quav: unknown command \"bogus\"; run quav help\n",
       "quav: 未知命令 \"bogus\"；运行 quav help 查看全部命令\n"},
      {{"session", "list", "--limit", "x"},
       "quav: --limit must be an integer; run quav session list -h\n",
       "quav: --limit 必须是整数；运行 quav session list -h 查看用法\n"},
      {{"host", "stop", "--bogus"},
       "quav: unknown flag --bogus; run quav host stop -h\n",
       "quav: 未知选项 --bogus；运行 quav host stop -h 查看可用选项\n"},
      // Help: the native commands' own, and the frame of a route command's.
      {{"host", "stop", "-h"},
       "Stop this device's host, which otherwise stays",
       "停止本设备的主机"},
      {{"serve", "-h"}, "Flags on every command:", "所有命令通用的选项："},
      {{"session", "view", "-h"}, "\n\nRisk: read\n", "\n\n风险：read\n"},
      // A setting, its label and help, and a change that the host refuses by its bounds.
      {{"config", "get", "host.daemon_grace"},
       "Stay after the last UI: ",
       "最后一个界面关闭后保留："},
      {{"config", "set", "host.daemon_grace", "5"},
       "quav: invalid argument: host.daemon_grace \"5\": must be a duration such as 30s, 5m, 2h "
       "or 30d\n",
       "quav: host.daemon_grace \"5\"：必须是时长，如 30s、5m、2h 或 30d\n"},
      // The update's words, the host's reason among them.
      {{"update", "check"},
       "cannot check for an update: no release index",
       "无法检查更新：没有发布索引"},
      {{"update", "notes"}, "No release notes to read: ", "没有可读的发布说明："},
      // serve and install, with a host running here and no release index.
      {{"serve"}, "quav: a host is already running for this device", "quav: 本设备已有主机在运行"},
      {{"install", "--headless"},
       "quav: no release index: give --index or set update.url\n",
       "quav: 没有发布索引：请给出 --index 或设置 update.url\n"},
      // A refusal of the host: the catalogue's sentence, the technical line after it.
      {{"session", "view", "se_nosuch"},
       "quav: not found: no session se_nosuch on this device\n",
       "quav: 本设备上没有会话 se_nosuch\nquav: (NOT_FOUND session.no_session_device"},
  };
  struct Case {
    const char* name;
    Env env;
    bool chinese;
  } cases[] = {
      {"LANG", {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}}, true},
      {"English", testing::English(), false},
      {"nothing set", {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}}, false},
      {"LC_MESSAGES before LANG",
       {{"LC_ALL", ""}, {"LC_MESSAGES", "zh_TW.UTF-8"}, {"LANG", "en_US.UTF-8"}},
       true},
      {"LC_ALL before both",
       {{"LC_ALL", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "en_US.UTF-8"}},
       true},
      {"LC_ALL says English",
       {{"LC_ALL", "C"}, {"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "zh_CN.UTF-8"}},
       false},
      {"LC_MESSAGES says English",
       {{"LC_ALL", ""}, {"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every probe in the two plain locales; the order of the variables with two of them.
    if (c.env.at("LC_MESSAGES").empty() && c.env.at("LC_ALL").empty()) {
      Speaks(c.env, c.chinese, probes);
    } else {
      Speaks(c.env, c.chinese, {probes[0], probes[6]});
    }
  }
}

TEST_F(LanguageTest, TheWorkbenchsLanguageIsNotTheCommandLines) {
  Start();
  const Env english = testing::English();
  const Env chinese = {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}};
  Said set = Words({"config", "set", "host.language", "zh-CN"}, english);
  EXPECT_EQ(set.code, 0) << set.out;
  EXPECT_EQ(set.out,
            "host.language = zh-CN (applies now; it is the language of the workbench and the app: "
            "the command line's follows LC_ALL, LC_MESSAGES, then LANG)\n");
  // The command line goes on in the person's language.
  Said after = Words({"bogus"}, english);
  EXPECT_EQ(after.out, "quav: unknown command \"bogus\"; run quav help\n");
  Said reset = Words({"config", "reset", "host.language", "--yes"}, chinese);
  EXPECT_EQ(reset.code, 0) << reset.out;
  EXPECT_EQ(reset.out,
            "host.language = auto，即默认值（立即生效；这是工作台和应用的语言：命令行的语言依次按 "
            "LC_ALL、LC_MESSAGES、LANG 选择）\n");
  // Another setting says nothing of it; this one waits for a restart.
  Said other = Words({"config", "set", "host.daemon_grace", "5s"}, chinese);
  EXPECT_EQ(other.out, "host.daemon_grace = 5s（主机重启后生效；在此之前仍使用 0s）\n");
}

TEST_F(LanguageTest, HostStopSaysItInChinese) {
  const Env chinese = {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}};
  Said none = Words({"host", "stop"}, chinese);
  EXPECT_EQ(none.code, 0) << none.out;
  EXPECT_EQ(none.out, "quav: 本设备没有运行中的主机：无需停止\n");
  Start();
  Said stopped = Words({"host", "stop"}, chinese);
  EXPECT_EQ(stopped.code, 0) << stopped.out;
  EXPECT_EQ(stopped.out, "主机已停止。下一个 quav 界面会启动主机。\n");
  // The host this test started has left.
  EXPECT_EQ(host_->Wait(), 0);
  host_.reset();
}

}  // namespace
}  // namespace quav::cmd
