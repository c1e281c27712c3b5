// The language the program speaks, through the program itself on a terminal of its own against
// `quav serve` in a home folder of its own: Chinese when the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty begins with "zh", else English, for its usage errors, help,
// the refusals of config set, serve, host stop and the host's refusals. The renderings of the
// settings and of the update stay English in every locale. host.language, the workbench's,
// changes nothing here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/cmd/quav/testdata/terminal_testing.h"
#include "base/file.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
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
      // A noun's verbs: every summary said in the language.
      {{"session", "-h"},
       "Archive a session: it stops and stays, read only.",
       "归档一个会话：它会停下并保留下来，只读。"},
      // A noun's verbs: a native command's summary among the route commands'.
      {{"host", "-h"},
       "Stop this device's host; the next UI starts one again.",
       "停止本设备的主机；下一个界面会再启动一个。"},
      // A change of a setting that the host refuses by its bounds.
      {{"config", "set", "host.daemon_grace", "5"},
       "quav: invalid argument: host.daemon_grace \"5\": must be a duration such as 30s, 5m, 2h "
       "or 30d\n",
       "quav: host.daemon_grace 的值 \"5\" 无效：必须是时长，如 30s、5m、2h 或 30d\n"},
      // serve and install, with a host running here and no release index.
      {{"serve"}, "quav: a host is already running for this device", "quav: 本设备已有主机在运行"},
      {{"install", "--headless"},
       "quav: no release index: give --index or set update.url\n",
       "quav: 没有发布索引：请给出 --index 或设置 update.url\n"},
      // A refusal of the host: the catalogue's sentence, the technical line after it.
      {{"session", "view", "se_nosuch"},
       "quav: not found: no session se_nosuch on this device\n",
       "quav: 本设备上没有会话 se_nosuch\nquav: (NOT_FOUND session.no_session_device"},
      // The risk line of a native command of the route layout, its class worded too.
      {{"host", "stop", "-h"}, "\n\nRisk: write\n", "\n\n风险：写操作\n"},
      {{"webhook", "decide", "-h"}, "\n\nRisk: high-risk-write\n", "\n\n风险：高风险写操作\n"},
      {{"memory", "export", "-h"}, "\n\nRisk: read\n", "\n\n风险：只读\n"},
      // This build shows no page: serve says where a running host came from (and then which
      // command tells more, by the program as this terminal runs it).
      {{"serve"},
       "quav: this build has no workbench page or desktop window: such a host was started by a "
       "quav command, and ",
       "quav: 这个版本没有工作台页面和桌面窗口：这样的主机是某个 quav 命令启动的；"},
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
    // Every probe in the two plain locales; the order of the variables with two of them, by a
    // usage error and the refusal of a setting.
    if (c.env.at("LC_MESSAGES").empty() && c.env.at("LC_ALL").empty()) {
      Speaks(c.env, c.chinese, probes);
    } else {
      Speaks(c.env, c.chinese, {probes[0], probes[7]});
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
  // The line is English in every locale; the note, the command line's, is in its language.
  EXPECT_EQ(reset.out,
            "host.language = auto, its default (applies now；这是工作台和应用的语言：命令行的语言"
            "依次按 LC_ALL、LC_MESSAGES、LANG 选择)\n");
  // Another setting says nothing of it, one that waits for a restart neither.
  Said other = Words({"config", "set", "host.startup_check_timeout", "30s"}, chinese);
  EXPECT_EQ(other.out,
            "host.startup_check_timeout = 30s (applies when the host restarts; until then it runs "
            "with 20s)\n");
}

// A change that waits for a restart says what runs until then as a person would: the value in
// effect, or, when none is set, that it runs as before; a table of harnesses by what changed in
// it. The same in Chinese; --json keeps the whole table.
TEST_F(LanguageTest, AChangeForTheRestartSaysWhatRunsUntilThen) {
  Start();
  const Env chinese = {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}};
  const std::string table =
      R"({"echo":{"adapter":"echo","command":["cat","-u"]},"mine":{"adapter":"echo","command":["cat"]}})";
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"config", "set", "update.url", "https://releases.example/quav"},
       "update.url = https://releases.example/quav (applies when the host restarts; until then "
       "it runs as before: not checked)\n"},
      {{"config", "set", "session.harnesses", table},
       "session.harnesses: mine added; echo replaced (applies when the host restarts; until then "
       "it runs as before)\n"},
      {{"config", "reset", "session.harnesses", "--yes"},
       "session.harnesses = claude, codex, dsh, kimi, its default (applies when the host "
       "restarts; until then it runs with echo)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    for (const Env* env : {&testing::English(), &chinese}) {
      Said s = Words(c.args, *env);
      EXPECT_EQ(s.code, 0) << s.out;
      EXPECT_EQ(s.out, c.said);
    }
  }
  json set = Json({"config", "set", "session.harnesses", table});
  EXPECT_EQ(json::parse(set["setting"].value("pending_value", "null")), json::parse(table))
      << set.dump();
}

// The settings and the update say the same in Chinese as in English: the settings' English
// label and help, and the host's reasons as it gives them.
TEST_F(LanguageTest, TheSettingsAndTheUpdateSayTheirEnglishInEveryLocale) {
  Start();
  const Env english = testing::English();
  const Env chinese = {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}};
  const std::vector<std::vector<std::string>> commands = {
      {"config", "get", "host.daemon_grace"},
      {"config", "set", "host.daemon_grace", "5s"},
      {"config", "reset", "host.daemon_grace", "--yes"},
      {"update", "check"},
      {"update", "notes"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Said en = Words(args, english);
    EXPECT_EQ(en.code, 0) << en.out;
    Said zh = Words(args, chinese);
    EXPECT_EQ(zh.code, 0) << zh.out;
    EXPECT_EQ(zh.out, en.out);
  }
  EXPECT_THAT(Words(commands[0], chinese).out, HasSubstr("\nStay after the last UI: "));
  EXPECT_THAT(Words(commands[3], chinese).out,
              HasSubstr(" cannot check for an update: no release index"));
  EXPECT_THAT(Words(commands[4], chinese).out, HasSubstr("No release notes to read: "));
}

// A help screen is one language whole: a route command's help and flags have no Chinese, so in
// Chinese it reads as in English, its frame too; a noun's and the first screen's are Chinese.
TEST_F(LanguageTest, AHelpScreenIsOneLanguageWhole) {
  const Env chinese = {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}};
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"secretary", "dispatch", "-h"},
                                             {"session", "create", "-h"},
                                             {"session", "view", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Said en = Words(args, testing::English());
    Said zh = Words(args, chinese);
    EXPECT_EQ(zh.out, en.out);
    EXPECT_THAT(zh.out, HasSubstr("\n\nRisk: "));
  }
  EXPECT_THAT(Words({"secretary", "dispatch", "-h"}, chinese).out,
              HasSubstr("  required; the session to start, session create's flags as one JSON "
                        "object"));
  Said noun = Words({"secretary", "-h"}, chinese);
  EXPECT_THAT(noun.out, HasSubstr("  dispatch  "));
  EXPECT_THAT(noun.out, HasSubstr("让秘书在一个会话中开始工作。\n"));
  EXPECT_THAT(noun.out, Not(HasSubstr("Have the secretary start work in a session.")));
}

// A route command's help says nothing a person at the command line cannot follow: no page this
// build does not show without what to do instead, no operation by its name in the API.
TEST_F(LanguageTest, HelpLeadsSomewhereFromTheCommandLine) {
  const struct {
    std::vector<std::string> args;
    std::string says;
    std::string never;
  } cases[] = {
      {{"session", "send", "-h"},
       "\n\nNo page of this host shows a session, so each turn ends ready: quav session waiting "
       "lists the sessions waiting on you, and quav session seen ID marks one seen.\n\nRisk: "
       "write\n",
       ""},
      {{"auth", "signin-factor", "-h"},
       "\n\nBegin a sign-in's second step with a second factor. Retry: none.\n\n",
       "StartSecondFactor"},
      {{"memory", "forget", "-h"}, "Forget a memory; it can be restored.", "CorrectMemory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Said s = Words(c.args, testing::English());
    EXPECT_EQ(s.code, 0) << s.out;
    EXPECT_THAT(s.out, HasSubstr(c.says));
    if (!c.never.empty()) EXPECT_THAT(s.out, Not(HasSubstr(c.never)));
  }
}

// Traditional Chinese gets the Simplified Chinese the command line has, told once, at the foot of
// the first screen and in its own script, with the way to English.
TEST_F(LanguageTest, TraditionalChineseIsToldOfSimplifiedChineseOnce) {
  const std::string note =
      "quav 只提供簡體中文；要改用英文，請設定 LC_MESSAGES=en_US.UTF-8（已設定 LC_ALL "
      "時改設它）。\n";
  Said taiwan = Words({}, {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_TW.UTF-8"}});
  EXPECT_THAT(taiwan.out, HasSubstr("命令：\n"));
  EXPECT_TRUE(taiwan.out.ends_with("\n" + note)) << taiwan.out;
  EXPECT_EQ(Count(taiwan.out, note), 1u);
  Said hong_kong =
      Words({"--help"}, {{"LC_ALL", "zh_HK.UTF-8"}, {"LC_MESSAGES", ""}, {"LANG", ""}});
  EXPECT_THAT(hong_kong.out, HasSubstr(note));
  // Elsewhere it says nothing of it: the noun's help, a failure, Simplified Chinese itself.
  EXPECT_THAT(
      Words({"session"}, {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_TW.UTF-8"}}).out,
      Not(HasSubstr(note)));
  EXPECT_THAT(Words({"bogus"}, {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_TW.UTF-8"}}).out,
              Not(HasSubstr(note)));
  EXPECT_THAT(Words({}, {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}}).out,
              Not(HasSubstr(note)));
}

// A setting refused as the program starts, from a flag, a variable or the configuration, is said
// in the person's language; a value from a document is shown as written, once quoted.
TEST_F(LanguageTest, ASettingRefusedAtTheStartIsSaidInTheLanguage) {
  const Env chinese = {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}};
  const std::string reason_en = "must be one of off, login, boot";
  const std::string reason_zh = "必须是以下之一：off, login, boot";
  const std::string document = folders_.config() + "/entrypoint.json";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string file;  // the configuration's text; empty: none of its own
    std::string from;
  } cases[] = {
      {"a flag", {"--host-service", "sometimes", "session", "list"}, {}, "", "--host-service"},
      {"a variable",
       {"session", "list"},
       {{"QUAV_HOST_SERVICE", "sometimes"}},
       "",
       "QUAV_HOST_SERVICE"},
      {"the configuration",
       {"session", "list"},
       {},
       R"({"host": {"service": "sometimes"}})",
       document + " /host/service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::MakeDirs(folders_.config(), 0700);
    base::WriteFileAtomic(document, c.file.empty() ? "{}" : c.file);
    Env en = testing::English();
    Env zh = chinese;
    for (const auto& [name, value] : c.env) {
      en[name] = value;
      zh[name] = value;
    }
    Said english = Words(c.args, en);
    EXPECT_NE(english.code, 0);
    EXPECT_EQ(english.out,
              "quav: host.service \"sometimes\" from " + c.from + ": " + reason_en + "\n");
    Said said = Words(c.args, zh);
    EXPECT_EQ(said.out, "quav: host.service 的值 \"sometimes\"（来自 " + c.from + "）无效：" +
                            reason_zh + "\n");
  }
  // A setting's own check, and a native flag's value, in Chinese too.
  base::WriteFileAtomic(document, "{}");
  EXPECT_EQ(Words({"--update-key", "abc", "session", "list"}, chinese).out,
            "quav: update.key 的值 \"abc\"（来自 --update-key）无效：这不是 minisign 公钥：请给出"
            "发布者 .pub 文件中的 base64 那一行\n");
  EXPECT_EQ(Words({"--timeout", "5", "session", "list"}, chinese).out,
            "quav: --timeout \"5\" 不是大于零的时长（如 30s、5m、2h）\n");
}

// A refusal that names what to do says it once: the sentence, then the step, then the technical
// line; the recovery line that would say the same again is left out.
TEST_F(LanguageTest, ASignedOutRefusalSaysWhatToDoOnce) {
  Start();
  const Env chinese = {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}};
  Said said = Words({"org", "list"}, chinese);
  EXPECT_NE(said.code, 0);
  EXPECT_THAT(said.out,
              ::testing::StartsWith("quav: 此主机未登录\nquav: 请登录：quav auth login。\n"
                                    "quav: (FAILED_PRECONDITION link.host_signed_out_run_quav"));
  EXPECT_EQ(Count(said.out, "quav: "), 3u) << said.out;
}

// The settings the update routine reads once, as the host starts, say that a change waits for the
// next start: a new release key is pending, and marked so.
TEST_F(LanguageTest, AReleaseKeyWaitsForTheHostsNextStart) {
  Start();
  const std::string key = "RWSS5frHIW2jaM4FJdlQMaHG8eLnLXanclIDGQLJfAcInA4gxx9Zayu4";
  json set = Json({"config", "set", "update.key", key});
  EXPECT_EQ(set["setting"].value("restart", false), true) << set.dump();
  EXPECT_EQ(set["setting"].value("pending_value", ""), key);
  for (const char* name : {"update.url", "update.auto"}) {
    json got = Json({"config", "get", name});
    EXPECT_EQ(got["setting"].value("restart", false), true) << name;
  }
}

// A draft's hand-over rules that are no JSON list are refused before they are sent, saying what
// the flag takes rather than the JSON reader's words; a list goes to the host, whose check names
// the rule at fault.
TEST_F(LanguageTest, TheDraftsRulesSayWhatTheyTake) {
  const Env chinese = {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}};
  const std::string example = R"([{"words":["invoice"],"then":"hand"}])";
  for (const char* rules : {"x", R"({"then":"hand"})", "[", "hand"}) {
    SCOPED_TRACE(rules);
    Said en = Words({"secretary", "draft", "--rules", rules, "--dry-run"}, testing::English());
    EXPECT_EQ(en.code, 1);
    EXPECT_EQ(en.out, "quav: --rules takes hand-over rules as a JSON list, such as " + example +
                          "; run quav secretary draft -h\n");
    EXPECT_EQ(Words({"secretary", "draft", "--rules", rules, "--dry-run"}, chinese).out,
              "quav: --rules 需要 JSON 列表形式的交接规则，如 " + example +
                  "；运行 quav secretary draft -h 查看用法\n");
  }
  Said sent = Words({"secretary", "draft", "--rules", example, "--dry-run"}, testing::English());
  EXPECT_EQ(sent.code, 0) << sent.out;
  EXPECT_THAT(sent.out, HasSubstr("POST /secretary/v1/handover-draft\n"));
}

// host stop tells of the sessions that stopped with it as a Chinese speaker says it.
TEST_F(LanguageTest, HostStopSaysItsSessionsInChinese) {
  Start();
  Json({"agent", "create", "talker", "--harness", "echo", "--workdir", Home()});
  const std::string id = NewSession("talker");
  Json({"session", "send", id, "--text", "hello"});
  ASSERT_EQ(Reply(id), "echo: hello");
  Said stopped = Words({"host", "stop", "--yes"},
                       {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}});
  EXPECT_EQ(stopped.code, 0) << stopped.out;
  EXPECT_EQ(
      stopped.out,
      "主机已停止，正在运行的 1 个会话也一起停下了：历史都在，会话收到下一条消息时会接着进行。"
      "下一个 quav 界面会启动主机。\n");
  EXPECT_EQ(LeftWithin(), 0);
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
