// What a newcomer meets from a checkout, through the program itself: `quav serve` run by hand in
// a home folder of its own (as `make run` runs it), and `quav` commands against it at a terminal
// and on pipes, in English and in Chinese. A value given where the command takes none, the way a
// host run by hand restarts, what this build has instead of a workbench, what is asked before a
// delete, the host's own checks and status, and the steps that follow a refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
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

constexpr char kHarnesses[] = R"({"echo": {"adapter": "echo", "command": ["cat"]}})";

// A command and what it says in English and in Chinese.
struct InBoth {
  std::vector<std::string> args;
  std::string english;
  std::string chinese;
};

class NewcomerTest : public testing::TerminalHostTest {
 protected:
  void SetUp() override { Configure(kHarnesses); }
  // The command on pipes, in the locale of env: its two streams apart.
  Said Piped(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = testing::English()) {
    return QuavWith(env, args);
  }
  // The command refused as a wrong use, its words the same at a terminal and on a pipe (where
  // they are the error), in each language.
  void RefusedInBoth(const InBoth& c) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    for (const auto& [env, said] :
         {std::pair{&testing::English(), c.english}, std::pair{&testing::Chinese(), c.chinese}}) {
      Said at = Words(c.args, *env);
      EXPECT_EQ(at.code, 1);
      EXPECT_EQ(at.out, said);
      Said piped = Piped(c.args, *env);
      EXPECT_EQ(piped.code, 1);
      EXPECT_EQ(piped.printed, "");
      EXPECT_EQ(piped.err, said);
    }
  }
  // Starts the host with an agent demo on the echo harness, working in the home folder; a new
  // session of it.
  std::string StartWithASession() {
    Start();
    Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home()});
    return NewSession("demo");
  }
};

// A value where the command takes none is pointed to a flag only when it is of that flag's kind;
// otherwise the command that does what was asked is named. The same words at a terminal and on a
// pipe, where they are the error.
TEST_F(NewcomerTest, AValueTooManyGoesWithAFlagOfItsKindOrTheCommandThatTakesIt) {
  const std::string session = StartWithASession();
  const InBoth cases[] = {
      {{"session", "turns", session},
       "quav: expected no arguments, got 1; quav session turns lists the turns you pay for, on "
       "this device and others; one session's turns: quav session view " +
           session + " --activity\n",
       "quav: 参数个数不对：应为 0 个，实际为 1 个；quav session turns "
       "列出你付费的各轮对话，包括本设备和其他设备的；单个会话的各轮：quav session view " +
           session + " --activity\n"},
      {{"harness", "list", "echo"},
       "quav: expected no arguments, got 1; quav harness list lists every harness of this host, "
       "by name\n",
       "quav: 参数个数不对：应为 0 个，实际为 1 个；quav harness list 按名称列出本主机的每个 "
       "harness\n"},
      {{"session", "turns", "2026-05-01T00:00:00Z"},
       "quav: expected no arguments, got 1; a value goes after its flag: --since (quav session "
       "turns -h)\n",
       "quav: 参数个数不对：应为 0 个，实际为 1 个；值应写在选项 --since 之后（quav session turns "
       "-h）\n"},
      // A project's id goes with the project's flag, never with a required flag of text, given
      // or not.
      {{"skill", "create", "pr_0123abcd", "--name", "s1"},
       "quav: expected no arguments, got 1; a value goes after its flag: --project-id (quav skill "
       "create -h)\n",
       "quav: 参数个数不对：应为 0 个，实际为 1 个；值应写在选项 --project-id 之后（quav skill "
       "create -h）\n"},
      {{"skill", "create", "pr_0123abcd"},
       "quav: expected no arguments, got 1; a value goes after its flag: --project-id (quav skill "
       "create -h)\n",
       "quav: 参数个数不对：应为 0 个，实际为 1 个；值应写在选项 --project-id 之后（quav skill "
       "create -h）\n"},
  };
  for (const InBoth& c : cases) RefusedInBoth(c);
  // Following the advice works.
  Said view = Words({"session", "view", session, "--activity"});
  EXPECT_EQ(view.code, 0) << view.out;
}

// A host run by hand in a terminal cannot start itself again: where the host's words name the
// restart (quav host restart), the next line says what restarts it. A piped check is its JSON.
TEST_F(NewcomerTest, AHostRunByHandSaysHowItRestarts) {
  Start();
  // Set after the host started: it applies when the host starts again.
  Json({"config", "set", "update.url", "https://127.0.0.1:9/index"});
  const std::string restarts =
      "this host runs in the terminal it was started in (make run, or quav serve): Ctrl-C there "
      "stops it, and the same command starts it again\n";
  const std::string restarts_zh =
      "这个主机运行在启动它的终端里（make run 或 quav serve）：在那里按 Ctrl-C "
      "停止它，再运行同一个命令即可重新启动它\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string english;       // what the terminal shows
    std::string chinese = "";  // empty: the rendering is English in any locale
  } cases[] = {
      {{"update", "check"},
       0,
       "cannot check for an update: no release index yet: update.url was set after the host "
       "started and applies when it restarts (quav host restart)\n" +
           restarts},
      {{"update", "notes"},
       0,
       "No release notes to read: no release index yet: update.url was set after the host "
       "started and applies when it restarts (quav host restart)\n" +
           restarts},
      {{"update", "apply"},
       5,
       "quav: failed precondition: no release index yet: update.url was set after the host "
       "started and applies when it restarts (quav host restart)\nquav: " +
           restarts,
       "quav: " + restarts_zh},
      {{"host", "restart"},
       5,
       "quav: this host cannot start itself again (quav serve run by hand, or host.service "
       "starts it): stop it with quav host stop, then open quav again\nquav: " +
           restarts,
       "quav: 本主机不能自己再启动（它是手动运行的 quav serve，或由 host.service "
       "启动）：请用 quav host stop 停止它，再重新打开 quav\nquav: " +
           restarts_zh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Said at = Words(c.args);
    EXPECT_EQ(at.code, c.code);
    EXPECT_THAT(at.out, ::testing::EndsWith(c.english));
    Said piped = Piped(c.args);
    EXPECT_EQ(piped.code, c.code);
    if (c.code == 0) {
      // The JSON, and nothing said beside it.
      EXPECT_FALSE(json::parse(piped.printed, nullptr, false).is_discarded()) << piped.out;
      EXPECT_THAT(piped.out, Not(HasSubstr("Ctrl-C")));
    } else {
      EXPECT_EQ(piped.err, c.english);
    }
    if (!c.chinese.empty()) {
      EXPECT_THAT(Words(c.args, testing::Chinese()).out, ::testing::EndsWith(c.chinese));
      EXPECT_THAT(Piped(c.args, testing::Chinese()).err, ::testing::EndsWith(c.chinese));
    }
  }
  // It is still running, and Ctrl-C stops it as said.
  EXPECT_EQ(Quav({"host", "status"}).code, 0);
}

// This build has no workbench: its first screen says so once, lists no command it lacks, and
// quav web and quav desktop say what to use instead. No host is needed for any of it.
TEST_F(NewcomerTest, TheHeadlessBuildSaysOnceWhatItHasInsteadOfAWorkbench) {
  struct Lang {
    const std::map<std::string, std::string>* env;
    std::string once;     // the first screen's line
    std::string refused;  // the refusal's first words
    std::string instead;  // its next step
  } langs[] = {
      {&testing::English(),
       "This build has no workbench (no quav web, quav desktop or desktop app to install):\n"
       "work from this command line, with the host in a terminal (quav serve, or make run in\n"
       "a checkout) or started by the first command that needs one.\n",
       "quav: this is quav's headless build, with no web workbench or desktop window",
       "quav: this build is worked from the command line: quav --help opens with its first "
       "commands, and the host runs in a terminal (quav serve, or make run in a checkout)\n"},
      {&testing::Chinese(),
       "这个版本没有工作台（没有 quav web、quav desktop，也没有可安装的桌面应用）：\n",
       "quav: 这是 quav 的无界面版本，没有网页工作台，也没有桌面窗口",
       "quav: 这个版本在命令行中使用：quav --help 开头就是最先要用的命令，主机在终端里运行"
       "（quav serve，或在源码目录中运行 make run）\n"},
  };
  for (const Lang& l : langs) {
    SCOPED_TRACE(l.env->at("LANG"));
    for (const Said& top : {Words({"--help"}, *l.env), Piped({"--help"}, *l.env)}) {
      EXPECT_EQ(top.code, 0) << top.out;
      EXPECT_THAT(top.out, HasSubstr(l.once));
      for (const char* row : {"\n  web ", "\n  desktop ", "\n  install "}) {
        EXPECT_THAT(top.out, Not(HasSubstr(row)));
      }
      EXPECT_THAT(top.out, HasSubstr("\n  serve "));
    }
    for (const char* command : {"web", "desktop"}) {
      for (const Said& s : {Words({command}, *l.env), Piped({command}, *l.env)}) {
        EXPECT_EQ(s.code, 7) << s.out;
        EXPECT_THAT(s.out, ::testing::StartsWith(l.refused));
        EXPECT_THAT(s.out, ::testing::EndsWith(l.instead));
      }
    }
  }
  // No command above started a host.
  struct stat st {};
  EXPECT_NE(::stat(folders_.socket().c_str(), &st), 0);
}

// A delete at a terminal reads what it would take away first: a thing that is not there is said
// so and nothing is asked; one that is, is named with what goes before the question. On a pipe
// nothing is read before --yes is given.
TEST_F(NewcomerTest, ADeleteIsAskedAboutOnlyForWhatIsThereAndNamesWhatGoes) {
  const std::string session = StartWithASession();
  const InBoth cases[] = {
      {{"agent", "delete", "nosuch"},
       "quav: not found: this device hosts no agent nosuch\n",
       "quav: 此设备没有托管智能体 nosuch\n"},
      {{"session", "delete", "se_nosuch"},
       "quav: not found: no session se_nosuch on this device\n",
       "quav: 本设备上没有会话 se_nosuch\n"},
  };
  for (const InBoth& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Said english = Words(c.args);
    EXPECT_EQ(english.code, 3);
    EXPECT_EQ(english.out, c.english);
    Said chinese = Words(c.args, testing::Chinese());
    EXPECT_EQ(chinese.code, 3);
    EXPECT_THAT(chinese.out, ::testing::StartsWith(c.chinese));
    EXPECT_THAT(chinese.out, Not(HasSubstr("输入 y")));
    Said piped = Piped(c.args);
    EXPECT_EQ(piped.code, 1);
    EXPECT_THAT(piped.err, HasSubstr("is a high-risk write; pass --yes to confirm"));
    std::vector<std::string> yes = c.args;
    yes.push_back("--yes");
    Said confirmed = Piped(yes);
    EXPECT_EQ(confirmed.code, 3);
    // With the field at fault, for scripts.
    EXPECT_THAT(confirmed.err, ::testing::StartsWith(c.english.substr(0, c.english.size() - 1)));
  }
  struct There {
    std::vector<std::string> args;
    std::string asked;
  } there[] = {
      {{"agent", "delete", "demo"},
       "demo: once you go on, the Agent and its settings are gone; its Sessions stay\nagent "
       "delete demo? Type y to continue: "},
      {{"session", "delete", session},
       session + " (" +
           Json({"session", "view", session})["summary"]["session"].value("title", "") +
           "): once you go on, the conversation, its turns and its attachments are gone\n"
           "session delete " +
           session + "? Type y to continue: "},
  };
  for (const There& t : there) {
    SCOPED_TRACE(::testing::PrintToString(t.args));
    testing::Typing no(folders_.flags(), t.args);
    ASSERT_TRUE(no.Saw(t.asked)) << no.Out();
    no.Type("n\r");
    EXPECT_EQ(no.End(), 1) << no.Out();
  }
  // Nothing went.
  EXPECT_EQ(Quav({"agent", "view", "demo"}).code, 0);
  EXPECT_EQ(Quav({"session", "view", session}).code, 0);
}

// The secretary's "off" refusal is followed by the command that turns it on, in both languages,
// at a terminal and on a pipe, and that step is said once; that command works.
TEST_F(NewcomerTest, TheSecretaryOffSaysHowToTurnItOn) {
  Start();
  const std::string english = "quav: turn it on: quav config set secretary.enabled true\n";
  const std::string chinese = "quav: 开启它：quav config set secretary.enabled true\n";
  for (const auto& [env, step] :
       {std::pair{&testing::English(), english}, std::pair{&testing::Chinese(), chinese}}) {
    for (const Said& s : {Words({"secretary", "open"}, *env), Piped({"secretary", "open"}, *env)}) {
      EXPECT_EQ(s.code, 5) << s.out;
      EXPECT_THAT(s.out, ::testing::EndsWith(step));
    }
  }
  EXPECT_THAT(Words({"secretary", "open"}).out,
              ::testing::StartsWith("quav: failed precondition: the secretary is off on this host "
                                    "(secretary.enabled)\n"));
  // In Chinese: the refusal, the host's own text, and the one step that turns it on.
  Said zh = Words({"secretary", "open"}, testing::Chinese());
  EXPECT_THAT(zh.out, ::testing::MatchesRegex("quav: 此主机上的秘书已关闭（secretary\\.enabled）\n"
                                              "quav: \\(FAILED_PRECONDITION [^\n]*\\)\n" +
                                              chinese));
  Json({"config", "set", "secretary.enabled", "true"});
  Said opened = Quav({"secretary", "open"});
  EXPECT_EQ(opened.code, 0) << opened.out;
}

// The host says how it stands as it is: right after a stop, that none runs, and none is started
// to say otherwise; the harnesses' entries as the doctor finds them; and a doctor that finds a
// check failing exits so, after its findings.
TEST_F(NewcomerTest, TheHostSaysHowItStandsAsItIs) {
  // The default harness's program is missing: the doctor's one failing check.
  base::WriteFileAtomic(folders_.config() + "/entrypoint.json",
                        R"({"session": {"default_harness": "gone", "harnesses": {)"
                        R"("echo": {"adapter": "echo", "command": ["cat"]},)"
                        R"("gone": {"adapter": "echo", "command": ["/no/such/program"]}}}})");
  // The harnesses' MCP entries kept, as by default; none of the harnesses is claude or codex.
  host_flags_["harness-connect"] = "on";
  Start();
  // A host given no release index says so in its log once it has looked, and warns of nothing.
  json update;
  ASSERT_TRUE(Eventually([&] {
    for (const json& line : Json({"host", "logs"}).value("items", json::array())) {
      if (line.value("message", "").starts_with("update: ")) update = line;
    }
    return !update.is_null();
  })) << "the host logged nothing of updates";
  EXPECT_EQ(update.value("level", ""), "INFO") << update.dump();
  EXPECT_EQ(update.value("message", ""),
            "update: no release index is set (update.url); no update is looked for");
  Said status = Words({"host", "status"});
  EXPECT_EQ(status.code, 0) << status.out;
  EXPECT_THAT(status.out, ::testing::EndsWith("Claude Code and Codex connected to quav: on; no "
                                              "claude or codex on this device to connect\n"));
  Said doctor = Words({"host", "doctor"});
  EXPECT_EQ(doctor.code, 5) << doctor.out;
  EXPECT_THAT(doctor.out, ::testing::StartsWith("FAIL  Harness gone: "));
  EXPECT_THAT(doctor.out,
              ::testing::EndsWith("quav: 1 of the host's checks failed: Harness gone\n"));
  Said piped = Piped({"host", "doctor"});
  EXPECT_EQ(piped.code, 5);
  EXPECT_EQ(json::parse(piped.printed).value("worst", 0), 3) << piped.printed;
  EXPECT_EQ(piped.err, "quav: 1 of the host's checks failed: Harness gone\n");
  EXPECT_EQ(Piped({"host", "doctor"}, testing::Chinese()).err,
            "quav: 主机的检查中有 1 项未通过：Harness gone\n");

  Stop();
  const std::string none =
      "quav: no host runs for this device: one runs in a terminal with quav serve (make run in a "
      "checkout), and the first command that needs one starts it in the background\n";
  const std::string none_zh =
      "quav: 本设备没有主机在运行：在终端里用 quav serve（在源码目录中用 make run）运行一个，"
      "或由第一个需要它的命令在后台启动\n";
  for (const auto& [env, said] :
       {std::pair{&testing::English(), none}, std::pair{&testing::Chinese(), none_zh}}) {
    Said at = Words({"host", "status"}, *env);
    EXPECT_EQ(at.code, 7);
    EXPECT_EQ(at.out, said);
    Said quiet = Piped({"host", "status"}, *env);
    EXPECT_EQ(quiet.code, 7);
    EXPECT_EQ(quiet.printed, "");
    EXPECT_EQ(quiet.err, said);
  }
  // Nothing was started to answer.
  struct stat st {};
  EXPECT_NE(::stat(folders_.socket().c_str(), &st), 0);
}

// quav doctor, a verb without its noun, is pointed to the command that has it, in both languages,
// at a terminal and on a pipe; the advice runs. No host is needed for the words.
TEST_F(NewcomerTest, AVerbWithoutItsNounIsPointedToItsCommand) {
  for (const auto& [env, said] :
       {std::pair{&testing::English(),
                  "quav: unknown command \"doctor\"; run quav help\nquav: did you mean quav host "
                  "doctor?\n"},
        std::pair{&testing::Chinese(),
                  "quav: 未知命令 \"doctor\"；运行 quav help 查看全部命令\nquav: 你是要运行 quav "
                  "host doctor 吗？\n"}}) {
    Said at = Words({"doctor"}, *env);
    EXPECT_EQ(at.code, 1);
    EXPECT_EQ(at.out, said);
    Said piped = Piped({"doctor"}, *env);
    EXPECT_EQ(piped.code, 1);
    EXPECT_EQ(piped.err, said);
  }
  Start();
  EXPECT_EQ(Quav({"host", "doctor"}).code, 0);
}

// A call that lacks what its command needs says what is missing, then how the command is written,
// with the values it was given, and where its help is; a positional argument given as a flag is
// named as the flag the command has not, first. The same words at a terminal and on a pipe, in
// both languages; no host is needed for them.
TEST_F(NewcomerTest, ABareCallSaysWhatIsMissingHowTheCommandIsWrittenAndWhereItsHelpIs) {
  const InBoth cases[] = {
      {{"session", "send"},
       "quav: expected 1 argument (ID), got 0\nquav: write it as quav session send ID --text "
       "TEXT; quav session send -h says more\n",
       "quav: 参数个数不对：应为 1 个（ID），实际为 0 个\nquav: 写法：quav session send ID --text "
       "TEXT；详见 quav session send -h\n"},
      {{"session", "send", "se_1"},
       "quav: missing required --text\nquav: write it as quav session send se_1 --text TEXT; quav "
       "session send -h says more\n",
       "quav: 缺少必需的 --text\nquav: 写法：quav session send se_1 --text TEXT；详见 quav "
       "session send -h\n"},
      {{"skill", "create"},
       "quav: missing required --name, --content\nquav: write it as quav skill create --name NAME "
       "--content CONTENT; quav skill create -h says more\n",
       "quav: 缺少必需的 --name, --content\nquav: 写法：quav skill create --name NAME --content "
       "CONTENT；详见 quav skill create -h\n"},
      // The name its help shows in brackets is needed all the same.
      {{"agent", "create", "--workdir", "/tmp"},
       "quav: missing required NAME, --harness\nquav: write it as quav agent create NAME "
       "--harness HARNESS; quav agent create -h says more\n",
       "quav: 缺少必需的 NAME, --harness\nquav: 写法：quav agent create NAME --harness HARNESS；"
       "详见 quav agent create -h\n"},
      {{"search", "find", "--query", "hello"},
       "quav: unknown flag --query\nquav: write it as quav search find hello; quav search find -h "
       "says more\n",
       "quav: 未知选项 --query\nquav: 写法：quav search find hello；详见 quav search find -h\n"},
  };
  for (const InBoth& c : cases) RefusedInBoth(c);
  // The command as written is no wrong use: it reaches the search, which a signed-out host has
  // not.
  Said written = Words({"search", "find", "hello"});
  EXPECT_EQ(written.code, 5) << written.out;
  EXPECT_THAT(written.out, Not(HasSubstr("write it as")));
}

// A mistyped noun, verb or flag is answered with the nearest command or flag, in both languages,
// at a terminal and on a pipe; a word near nothing is only unknown. No host is needed for them.
TEST_F(NewcomerTest, ATypoIsAnsweredWithTheNearestCommandOrFlag) {
  const InBoth cases[] = {
      {{"sesion", "list"},
       "quav: unknown command \"sesion\"; run quav help\nquav: did you mean quav session list?\n",
       "quav: 未知命令 \"sesion\"；运行 quav help 查看全部命令\nquav: 你是要运行 quav session "
       "list 吗？\n"},
      {{"sesion", "lisst"},
       "quav: unknown command \"sesion\"; run quav help\nquav: did you mean quav session list?\n",
       "quav: 未知命令 \"sesion\"；运行 quav help 查看全部命令\nquav: 你是要运行 quav session "
       "list 吗？\n"},
      {{"session", "lisst"},
       "quav: unknown command \"session\" \"lisst\"; run quav session\nquav: did you mean quav "
       "session list?\n",
       "quav: 未知命令 \"session\" \"lisst\"；运行 quav session 查看它的命令\nquav: 你是要运行 "
       "quav session list 吗？\n"},
      // A native command's words, a verb of a native command too.
      {{"serv"},
       "quav: unknown command \"serv\"; run quav help\nquav: did you mean quav serve?\n",
       "quav: 未知命令 \"serv\"；运行 quav help 查看全部命令\nquav: 你是要运行 quav serve 吗？\n"},
      {{"host", "stpo"},
       "quav: unknown command \"host\" \"stpo\"; run quav host\nquav: did you mean quav host "
       "stop?\n",
       "quav: 未知命令 \"host\" \"stpo\"；运行 quav host 查看它的命令\nquav: 你是要运行 quav "
       "host stop 吗？\n"},
      {{"session", "send", "se_1", "--textt", "hi"},
       "quav: unknown flag --textt; run quav session send -h\nquav: did you mean --text?\n",
       "quav: 未知选项 --textt；运行 quav session send -h 查看可用选项\nquav: 你是指 --text "
       "吗？\n"},
      {{"serve", "--grce", "1s"},
       "quav: unknown flag --grce; run quav serve -h\nquav: did you mean --grace?\n",
       "quav: 未知选项 --grce；运行 quav serve -h 查看可用选项\nquav: 你是指 --grace 吗？\n"},
      {{"session", "list", "--jsonn"},
       "quav: unknown flag --jsonn; run quav session list -h\nquav: did you mean --json?\n",
       "quav: 未知选项 --jsonn；运行 quav session list -h 查看可用选项\nquav: 你是指 --json "
       "吗？\n"},
      {{"zzzzzz", "list"},
       "quav: unknown command \"zzzzzz\"; run quav help\n",
       "quav: 未知命令 \"zzzzzz\"；运行 quav help 查看全部命令\n"},
  };
  for (const InBoth& c : cases) RefusedInBoth(c);
  // Nothing above started a host.
  struct stat st {};
  EXPECT_NE(::stat(folders_.socket().c_str(), &st), 0);
}

// A refusal of the host that names a field names the flag the person types for it, at a terminal
// and on a pipe, in both languages; a duration refused by the command line gives an example in
// English as in Chinese.
TEST_F(NewcomerTest, ARefusedValueIsNamedByItsFlag) {
  Start();
  const struct {
    std::vector<std::string> args;
    int code;
    std::string english;
    std::string chinese;
    std::string never;  // the field's own name, as the host's words have it
  } cases[] = {
      {{"agent", "create", "d2", "--harness", "echo"},
       2,
       "give the folder on this device the agent starts in (--workdir)",
       "请提供智能体在此设备上启动时所在的文件夹（--workdir）",
       "(workdir) "},
      {{"session", "wait", "--wait-ms", "-1"},
       2,
       "--wait-ms must be 0 to 30000",
       "--wait-ms 必须是 0 到 30000",
       " wait_ms must"},
      {{"host", "logs", "--level", "nosuch"},
       2,
       "--level must be debug, info, warn or error",
       "--level 必须是 debug、info、warn 或 error",
       " level must"},
      // The same name as a word of the sentence stays a word.
      {{"agent", "create", "d3", "--harness", "nosuch", "--workdir", "/tmp"},
       2,
       "no harness \"nosuch\" on this device (quav harness list)",
       "此设备上没有 harness“nosuch”（quav harness list）",
       "quav --harness"},
      {{"--timeout", "5", "host", "status"},
       1,
       "--timeout \"5\" is not a positive duration (such as 30s, 5m, 2h)",
       "--timeout \"5\" 不是大于零的时长（如 30s、5m、2h）",
       "duration\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    for (const auto& [env, said] :
         {std::pair{&testing::English(), c.english}, std::pair{&testing::Chinese(), c.chinese}}) {
      for (const Said& s : {Words(c.args, *env), Piped(c.args, *env)}) {
        EXPECT_EQ(s.code, c.code) << s.out;
        EXPECT_THAT(s.out, HasSubstr(said));
        EXPECT_THAT(s.out, Not(HasSubstr(c.never)));
      }
    }
  }
  // The refusal's words at a terminal are the person's: no field named after them.
  EXPECT_EQ(Words({"session", "wait", "--wait-ms", "-1"}).out,
            "quav: invalid argument: --wait-ms must be 0 to 30000\n");
}

// What the help says is what this build does: the host started by the first command that needs
// one, quav install's package, a session's title and folder when none is given, host status with
// no host, the password asked at a terminal, and no word of the API's own (its refusals, its
// records' names, a command id no one has to give).
TEST_F(NewcomerTest, TheHelpSaysWhatThisBuildDoes) {
  const struct {
    std::vector<std::string> args;
    std::string has;
    std::string never;
  } cases[] = {
      {{"serve", "--help"},
       "When none\nruns, the first command that needs a host starts one in the background",
       "A UI (quav web, quav desktop)"},
      {{"--help"},
       "\n  serve      Run the host in the foreground until stopped; otherwise the first command "
       "that needs one starts it.\n",
       "UIs otherwise start one"},
      {{"install", "--help"},
       "Without --headless it is the desktop app, another build than this headless one",
       "The desktop app unless --headless"},
      {{"session", "create", "--help"},
       "absent: its harness and time (echo 2027-01-02 07:23), which Claude Code renames",
       "named after its first turn"},
      {{"session", "create", "--help"},
       "absent: its agent's folder (quav agent view NAME shows it)",
       "the chats folder"},
      {{"host", "status", "--help"},
       "It starts no host: with none running for this device it says so and exits with code 7.",
       "Refusals:"},
      {{"session", "wait", "--help"},
       "the sessions a caller holds alive, as a JSON object: {\"id\":\"page-1\",\"sessions\":[",
       "SessionHolder"},
      {{"host", "events", "--help"}, "caller: {\"id\":\"page-1\",\"sessions\":[", "SessionHolder"},
      {{"schema", "session.send"},
       "\n  write_meta         body     optional string\n",
       "write_meta         body     required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    for (const Said& s : {Words(c.args), Piped(c.args)}) {
      EXPECT_EQ(s.code, 0) << s.out;
      EXPECT_THAT(s.out, HasSubstr(c.has));
      EXPECT_THAT(s.out, Not(HasSubstr(c.never)));
    }
  }
  Said serve_zh = Words({"serve", "--help"}, testing::Chinese());
  EXPECT_THAT(serve_zh.out, HasSubstr("第一个需要主机的命令会在后台启动一个"));
  EXPECT_THAT(serve_zh.out, Not(HasSubstr("quav web、quav desktop")));
  EXPECT_THAT(Words({"install", "--help"}, testing::Chinese()).out,
              HasSubstr("安装的是桌面应用，它与这个无界面版本是不同的版本"));

  // With no host, host status says so and exits 7, starting none.
  EXPECT_EQ(Words({"host", "status"}).code, 7);
  struct stat st {};
  EXPECT_NE(::stat(folders_.socket().c_str(), &st), 0);

  // The password is asked at a terminal once the account is named: a call without --email lacks
  // only that there, and both on a pipe, where nothing is asked.
  EXPECT_EQ(Words({"auth", "login"}).out,
            "quav: missing required --email\nquav: write it as quav auth login --email EMAIL; quav "
            "auth login -h says more\n");
  EXPECT_EQ(Piped({"auth", "login"}).err,
            "quav: missing required --email, --password\nquav: write it as quav auth login --email "
            "EMAIL --password PASSWORD; quav auth login -h says more\n");

  // A session made with neither a title nor a folder: named by its harness and time, in its
  // agent's folder, and still so after a turn of a harness that names no chats.
  const std::string session = StartWithASession();
  Json({"session", "send", session, "--text", "hello"});
  ASSERT_EQ(Reply(session), "echo: hello");
  const json made = Json({"session", "view", session})["summary"]["session"];
  EXPECT_THAT(made.value("title", ""), ::testing::MatchesRegex("echo [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                                               "[0-9]{2}:[0-9]{2}"));
  const json agent = Json({"agent", "view", "demo"});
  EXPECT_EQ(made.value("workdir", ""), agent["agent"].value("workdir", "")) << agent.dump();
}

// At a terminal, the held messages say which wait to be typed and which never will be, and why:
// one held while a turn runs waits; once the run has ended under it, it is not typed. Piped, the
// listing is its JSON.
TEST_F(NewcomerTest, HeldMessagesSayWhichWillNotBeTypedAndWhy) {
  const std::string session = StartWithASession();
  Json({"session", "send", session, "--text", "slowly 30s a long turn"});
  const std::string held =
      Json({"session", "queue", session, "--text", "after it"})["held"].value("id", "");
  ASSERT_FALSE(held.empty());
  EXPECT_THAT(Words({"session", "held", session}).out,
              HasSubstr(held + "  after it  typed when the agent's turn ends\n"));
  // The run ends under the turn: its harness's program is gone.
  const int64_t pid =
      Json({"session", "view", session})["summary"]["runtime"].value("pid", int64_t{0});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] {
    for (const json& h : Json({"session", "held", session}).value("items", json::array())) {
      if (h.value("id", "") == held) return h.value("reason_kind", "") == "no_run";
    }
    return false;
  }));
  for (const auto* env : {&testing::English(), &testing::Chinese()}) {
    Said at = Words({"session", "held", session}, *env);
    EXPECT_EQ(at.code, 0) << at.out;
    EXPECT_THAT(at.out,
                HasSubstr(held + "  after it  not typed, and never will be: the session stopped "
                                 "running before it was typed\n"));
    EXPECT_THAT(at.out, HasSubstr("A message not typed stays until dropped (quav session unhold " +
                                  session + " HELD-ID)"));
  }
  Said piped = Piped({"session", "held", session});
  EXPECT_EQ(json::parse(piped.printed)["items"][0].value("reason_kind", ""), "no_run");
  // Dropping it as said.
  EXPECT_EQ(Quav({"session", "unhold", session, held}).code, 0);
  EXPECT_TRUE(Json({"session", "held", session}).value("items", json::array()).empty());
}

// The help of a native command names no file the checkout lacks and gives the configuration
// flags one line, as every other help does; in both languages, at a terminal and on a pipe.
TEST_F(NewcomerTest, NativeHelpNamesNoMissingFileAndGivesTheOverridesOneLine) {
  const std::string overrides =
      "  --data-dir, --config, --socket, --<module>-<setting>   host configuration (quav config "
      "list shows every setting)\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"plugin", "setup", "--help"},
                                             {"install", "--help"},
                                             {"release-notes", "--help"},
                                             {"release-channel", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    for (const auto* env : {&testing::English(), &testing::Chinese()}) {
      for (const Said& s : {Words(args, *env), Piped(args, *env)}) {
        EXPECT_EQ(s.code, 0) << s.out;
        EXPECT_THAT(s.out, Not(HasSubstr("docs/")));
        EXPECT_THAT(s.out, Not(HasSubstr("--update-url")));
        EXPECT_LT(std::count(s.out.begin(), s.out.end(), '\n'), 40) << s.out;
      }
    }
    EXPECT_THAT(Piped(args).out, HasSubstr(overrides));
  }
}

}  // namespace
}  // namespace quav::cmd
