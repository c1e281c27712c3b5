// The words a new user meets, through the program itself: `quav` on a terminal of its own in an
// English locale, against `quav serve` in a home folder of its own with echo sessions. Usage
// errors that name what the help names, help of a named command, labels in the person's language
// only, values worded rather than shown as JSON, and the steps after a refusal that work: a
// deleted agent made again, a harness added while the host runs, the command right after a stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using testing::Typing;

// An echo harness, and one whose program ignores the stop and lingers, so that a host that
// stops it takes a while to end.
constexpr char kHarnesses[] = R"({
  "echo": {"adapter": "echo", "command": ["cat"]},
  "slow": {"adapter": "echo",
           "command": ["sh", "-c", "trap '' TERM INT HUP; cat; sleep 3"]}})";

class WordsTest : public testing::TerminalHostTest {
 protected:
  void SetUp() override { Configure(kHarnesses); }
  // An agent on a harness, working in the home folder.
  void Agent(const std::string& name, const std::string& harness = "echo") {
    Json({"agent", "create", name, "--harness", harness, "--workdir", Home()});
  }
};

TEST_F(WordsTest, WhatTheCommandLineSaysItself) {
  Start();
  Agent("demo");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // what it prints, whole; "" with has: a part of it
    std::string has = "";
    std::string never = "";
  } cases[] = {
      {{"host", "status", "x"}, 1, "quav: expected no arguments, got 1\n"},
      {{"session", "view"},
       1,
       "quav: expected 1 argument (ID), got 0\nquav: write it as quav session view ID; quav "
       "session view -h says more\n"},
      // The help shows agent create [NAME]: the missing name is that NAME.
      {{"agent", "create"},
       1,
       "quav: missing required NAME, --harness\nquav: write it as quav agent create NAME --harness "
       "HARNESS; quav agent create -h says more\n"},
      {{"mcp", "--profile", "boss"},
       1,
       "quav: --profile must be one of session, person, secretary; run quav mcp -h\n"},
      {{"session", "create", "demo", "--harness", "echo"},
       1,
       "quav: unknown flag --harness; run quav session create -h\n"},
      {{"help", "session"}, 0, "", "quav session VERB\n\n", "Usage: quav NOUN VERB"},
      {{"help", "session", "send"}, 0, "", "quav session send ID [FLAGS]\n", "Usage: quav NOUN"},
      {{"help", "host", "stop"}, 0, "", "quav host stop [FLAGS]\n", "Usage: quav NOUN"},
      // A map kept as JSON, in words; an agent in sentences, not as its definition's JSON.
      {{"sync", "wait"}, 0, "", "marks.agents:", "map["},
      {{"agent", "view", "demo"}, 0, "", "Agent demo of this device; it starts in ", "{\""},
      // An event stream, until its time runs out.
      {{"host", "events", "--timeout", "3s"}, 0, "", "the host of device dev_", "{\"event\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Said s = Words(c.args);
    EXPECT_EQ(s.code, c.code) << s.out;
    if (!c.out.empty()) {
      EXPECT_EQ(s.out, c.out);
    }
    if (!c.has.empty()) {
      EXPECT_THAT(s.out, HasSubstr(c.has));
    }
    if (!c.never.empty()) {
      EXPECT_THAT(s.out, Not(HasSubstr(c.never)));
    }
  }
}

TEST_F(WordsTest, ASessionThatIsReadyIsSaidSoInThePersonsLanguageOnly) {
  Start();
  Agent("demo");
  const std::string session = NewSession("demo");
  Json({"session", "send", session, "--text", "hello"});
  ASSERT_EQ(Reply(session), "echo: hello");
  // Its turn ended unread: ready.
  ASSERT_TRUE(Eventually([&] {
    for (const json& item : Json({"session", "list"}).value("items", json::array())) {
      if (item["session"].value("id", "") == session) return item.value("status", 0) == 7;
    }
    return false;
  }));
  Said english = Words({"session", "list"});
  EXPECT_EQ(english.code, 0) << english.out;
  EXPECT_THAT(english.out, ::testing::ContainsRegex(" ready +[0-9]"));
  EXPECT_THAT(english.out, Not(HasSubstr("待查看")));
  Said chinese =
      Words({"session", "list"}, {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}});
  EXPECT_EQ(chinese.code, 0) << chinese.out;
  EXPECT_THAT(chinese.out, HasSubstr("待查看"));
  EXPECT_THAT(chinese.out, Not(HasSubstr("ready / ")));
}

TEST_F(WordsTest, TheStepAfterADeletedAgentWorks) {
  Start();
  Agent("gone");
  const std::string session = NewSession("gone");
  Json({"agent", "delete", "gone", "--yes"});
  Said refused = Words({"session", "start", session});
  EXPECT_EQ(refused.code, 5) << refused.out;
  const std::string step = "quav agent create gone --harness echo --workdir " + Home();
  ASSERT_THAT(refused.out, HasSubstr("(" + step + ")"));
  // The step, as given, makes the agent again, and the session starts.
  Said made = Quav({"agent", "create", "gone", "--harness", "echo", "--workdir", Home()});
  EXPECT_EQ(made.code, 0) << made.out;
  Said started = Quav({"session", "start", session});
  EXPECT_EQ(started.code, 0) << started.out;
}

// A harness written into the table after the host read it is refused with the step that has
// the host read it again: for a host run in a terminal, which cannot restart itself, that it
// starts again by the command it was started with; for one a command started, host restart,
// after which the harness is there.
TEST_F(WordsTest, AHarnessAddedWhileTheHostRunsNeedsARestartAndSaysSo) {
  const std::string late = R"({"echo": {"adapter": "echo", "command": ["cat"]},
                               "late": {"adapter": "echo", "command": ["cat"]}})";
  const std::string refused =
      "quav: invalid argument: no harness \"late\" on this device (quav harness list)\n";
  const std::vector<std::string> create = {"agent", "create",    "a",   "--harness",
                                           "late",  "--workdir", Home()};
  Start();
  Configure(late);  // written after the host read its table
  Said by_hand = Words(create);
  EXPECT_EQ(by_hand.code, 2) << by_hand.out;
  EXPECT_EQ(by_hand.out,
            refused +
                "quav: the host read its harness table when it started, before late was added to "
                "it; it runs in the terminal it was started in (make run, or quav serve): Ctrl-C "
                "there stops it, and the same command starts it again with the table\n");
  Said zh = Words(create, {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}});
  EXPECT_EQ(zh.code, 2) << zh.out;
  EXPECT_THAT(zh.out, HasSubstr("在那里按 Ctrl-C 停止它"));
  EXPECT_THAT(zh.out, Not(HasSubstr("host restart")));
  // A harness the configuration does not name either is refused alone.
  Said none = Words({"agent", "create", "a", "--harness", "nowhere", "--workdir", Home()});
  EXPECT_EQ(none.code, 2) << none.out;
  EXPECT_EQ(none.out,
            "quav: invalid argument: no harness \"nowhere\" on this device (quav harness list)\n");
  Stop();

  // A host a command starts, on the table without the harness.
  Configure(kHarnesses);
  ASSERT_EQ(Quav({"agent", "hosted"}).code, 0);
  Configure(late);
  Said started = Words(create);
  EXPECT_EQ(started.code, 2) << started.out;
  EXPECT_EQ(started.out,
            refused +
                "quav: the host read its harness table when it started, before late was added to "
                "it: quav host restart reads it again\n");
  // The step, as given, works.
  Said restarted = Quav({"host", "restart", "--yes"});
  ASSERT_EQ(restarted.code, 0) << restarted.out;
  Said made = Quav(create);
  EXPECT_EQ(made.code, 0) << made.out;
}

TEST_F(WordsTest, TheCommandAfterAStopFindsTheDataFolderFree) {
  // A host a command starts (what it says while it waits for the host is not read), with a run
  // that lingers after the stop.
  ASSERT_EQ(Quav({"agent", "hosted"}).code, 0);
  Agent("slow", "slow");
  const std::string session = NewSession("slow");
  Json({"session", "send", session, "--text", "hi"});
  ASSERT_TRUE(Eventually([&] {
    return Json({"host", "status"})["status"].value("live_runtimes", 0) >= 1;
  }));
  Said stopped = Words({"host", "stop", "--yes"});
  EXPECT_EQ(stopped.code, 0) << stopped.out;
  EXPECT_THAT(stopped.out, HasSubstr("The host stopped"));
  EXPECT_THAT(stopped.out, ::testing::ContainsRegex("The host stopped, and (1 run|[0-9]+ runs) "
                                                    "with it: "));
  EXPECT_THAT(stopped.out, Not(HasSubstr("run(s)")));
  Said next = Words({"session", "list"});
  EXPECT_EQ(next.code, 0) << next.out;
  // On busy cores the start may take long enough for the notice that the command waits for it;
  // what must not show is a wait for the data folder the stopped host held.
  EXPECT_THAT(next.out, Not(HasSubstr("another quav process holds")));
  EXPECT_THAT(next.out, Not(HasSubstr("waiting for it to let go")));
}

// What a command says before it reaches a host: the first screen, the form a flag takes, the
// flag a value too many belongs to, a dry run in the words a person types.
TEST_F(WordsTest, WhatACommandSaysBeforeItReachesAHost) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string has;  // a part of what it prints
    std::string never = "";
  } cases[] = {
      // This build's quav web refuses: the first screen starts where the quick start does.
      {{"--help"},
       0,
       "this device.\n\nStart here (quav harness list names the harnesses this device runs):\n"
       "  quav agent create NAME --harness HARNESS --workdir DIR ",
       "quav web opens the workbench"},
      {{"help", "secretary", "dispatch"},
       0,
       "  --session                JSON object        required; the session to start, session "
       "create's flags as one JSON object: {\"agent_name\":\"NAME\"}"},
      {{"schema", "secretary.dispatch"}, 0, "  session            body     required JSON object\n"},
      {{"skill", "create", "notes"},
       1,
       "quav: expected no arguments, got 1; give it with its flag: quav skill create --name "
       "notes\n"},
      {{"memory", "search", "hi"},
       1,
       "quav: expected no arguments, got 1; give it with its flag: quav memory search --query "
       "hi\n"},
      {{"memory", "learn", "se_1"},
       1,
       "quav: expected no arguments, got 1; give it with its flag: quav memory learn --session "
       "se_1\n"},
      {{"session", "turns", "se_1"},
       1,
       "quav: expected no arguments, got 1; quav session turns lists the turns you pay for, on "
       "this device and others; one session's turns: quav session view se_1 --activity\n"},
      // Each step by the command a person would type, no operation's own name.
      {{"--dry-run", "plugin", "setup", "feishu"},
       0,
       "quav secretary inbox-host, quav config set secretary.enabled true)",
       "MakeInboxHost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Said s = Words(c.args);
    EXPECT_EQ(s.code, c.code) << s.out;
    EXPECT_THAT(s.out, HasSubstr(c.has));
    if (!c.never.empty()) {
      EXPECT_THAT(s.out, Not(HasSubstr(c.never)));
    }
  }
  for (const std::string op : {"OpenSecretary", "InstallPlugin", "SetPluginSetting", "GetPlugin"}) {
    EXPECT_THAT(Words({"--dry-run", "plugin", "setup", "feishu"}).out, Not(HasSubstr(op)));
  }
}

// What cannot be undone is asked about at a terminal, whatever the method of its route, and
// refused on a pipe without --yes. What goes is said before the question as what happens once
// the person goes on, in their language.
TEST_F(WordsTest, AnAgentsDeleteIsAskedAbout) {
  Start();
  Agent("demo");
  auto hosted = [&] { return Json({"agent", "view", "demo"}).contains("agent"); };
  Said piped = Quav({"agent", "delete", "demo"});
  EXPECT_EQ(piped.code, 1);
  EXPECT_EQ(piped.err, "quav: agent delete is a high-risk write; pass --yes to confirm\n");
  const struct {
    std::map<std::string, std::string> env;
    std::string asked;
    std::string refused;
  } noes[] = {
      {testing::English(),
       "demo: once you go on, the Agent and its settings are gone; its Sessions stay\n"
       "agent delete demo? Type y to continue: ",
       "quav: not confirmed"},
      {testing::Chinese(),
       "demo：继续之后，智能体及其设置将被删除；它的会话保留\n"
       "agent delete demo？输入 y 继续：",
       "quav: 未确认"},
  };
  for (const auto& c : noes) {
    Typing no(folders_.flags(), {"agent", "delete", "demo"}, c.env);
    ASSERT_TRUE(no.Saw(c.asked)) << no.Out();
    no.Type("n\r");
    EXPECT_EQ(no.End(), 1) << no.Out();
    EXPECT_THAT(no.Out(), HasSubstr(c.refused));
  }
  EXPECT_TRUE(hosted());
  Typing yes(folders_.flags(), {"agent", "delete", "demo"});
  ASSERT_TRUE(yes.Saw("agent delete demo? Type y to continue: ")) << yes.Out();
  yes.Type("y\r");
  EXPECT_EQ(yes.End(), 0) << yes.Out();
  EXPECT_THAT(yes.Out(), HasSubstr("Agent demo deleted; its sessions stay on this device"));
  EXPECT_EQ(Quav({"agent", "view", "demo"}).code, 3);
}

// Signed out, each refusal is said once, and the advice after it is one that works.
TEST_F(WordsTest, SignedOutTheWayOnIsSaidOnce) {
  Start();
  Agent("demo");
  const std::string once =
      "quav: failed precondition: this host is signed out; run quav auth login\n";
  const std::map<std::string, std::string> chinese = {
      {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}};
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"chat", "list"},
                                             {"op", "list"},
                                             {"inbox", "list"},
                                             {"device", "list"},
                                             {"memory", "list"},
                                             {"voice", "status"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Said english = Words(args);
    EXPECT_EQ(english.code, 5);
    EXPECT_EQ(english.out, once);
    Said zh = Words(args, chinese);
    EXPECT_EQ(zh.code, 5);
    EXPECT_THAT(zh.out, Not(HasSubstr("本设备未登录 — ")));
    EXPECT_LT(Count(zh.out, "\n"), 4u) << zh.out;
  }

  // session turns offers --pull only once signed in, and a --pull says once why none was made.
  Said turns = Words({"session", "turns"});
  EXPECT_EQ(turns.code, 0) << turns.out;
  EXPECT_THAT(turns.out, ::testing::EndsWith(
                             "Never pulled from the server: signed out, these are this device's "
                             "turns only (quav auth login, then quav session turns --pull)\n"));
  Said pulled = Words({"session", "turns", "--pull"});
  EXPECT_EQ(pulled.code, 0) << pulled.out;
  EXPECT_THAT(pulled.out,
              ::testing::EndsWith("Not pulled: signed out: only this device's turns\n"));
  EXPECT_EQ(Count(pulled.out, "pulled"), 1u) << pulled.out;

  // An agent this device does not host: the two commands that show and make one.
  Said nosuch = Words({"session", "create", "nosuch"});
  EXPECT_EQ(nosuch.code, 3);
  EXPECT_EQ(nosuch.out,
            "quav: not found: this device hosts no Agent nosuch for this account\n"
            "quav: quav agent hosted lists the agents this device hosts; quav agent create NAME "
            "--harness HARNESS --workdir DIR hosts one\n");
}

// The host's own words in this build: a harness that cannot run and where its command is set, a
// build without speech-to-text, no secretary to count runs beside, one number for one message, no
// pages to speak of.
TEST_F(WordsTest, TheHostsWordsFitThisBuild) {
  Configure(R"({"echo": {"adapter": "echo", "command": ["cat"]},
               "gone": {"adapter": "echo", "command": ["quav-words-no-such-program"]}})");
  Start();
  Agent("demo");

  Said doctor = Words({"host", "doctor"});
  const std::string step = "quav config get session.harnesses --json";
  ASSERT_THAT(doctor.out, HasSubstr("(" + step + " names where it is set)"));
  // The step, followed, names the file.
  EXPECT_THAT(Json({"config", "get", "session.harnesses"})["setting"].value("origin", ""),
              ::testing::StartsWith(folders_.config() + "/entrypoint.json"));
  EXPECT_THAT(Words({"harness", "list"}).out,
              ::testing::ContainsRegex("\ngone is unavailable: .+\n$"));

  Said speech = Words({"speech", "status"});
  EXPECT_THAT(speech.out, HasSubstr("this quav was built without speech-to-text"));
  EXPECT_THAT(speech.out, Not(HasSubstr("set speech.enabled")));

  Said status = Words({"host", "status"});
  EXPECT_THAT(status.out, ::testing::ContainsRegex("\nSessions working: 0 \\(0 runs up\\);"));
  EXPECT_THAT(status.out, Not(HasSubstr("besides the secretary's")));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"secretary", "rotate"},
           {"secretary", "dispatch", "--session", R"({"agent_name":"demo"})", "--brief", "hi"}}) {
    Said off = Words(args);
    EXPECT_EQ(off.code, 5);
    EXPECT_EQ(off.out,
              "quav: failed precondition: the secretary is off on this host (secretary.enabled)\n"
              "quav: turn it on: quav config set secretary.enabled true\n");
  }

  // The message sent is said in words, where its reply shows; its number is the listing's
  // alone.
  const std::string session = NewSession("demo");
  Said sent = Words({"session", "send", session, "--text", "hello"});
  EXPECT_EQ(sent.code, 0) << sent.out;
  EXPECT_THAT(sent.out, HasSubstr("Its reply: quav session messages " + session));
  EXPECT_THAT(sent.out, Not(HasSubstr("seq")));
  ASSERT_EQ(Reply(session), "echo: hello");
  EXPECT_THAT(Words({"session", "messages", session}).out, HasSubstr("\n  echo: hello\n"));

  Said shut = Words({"session", "shutdown", session});
  EXPECT_EQ(shut.code, 0) << shut.out;
  EXPECT_THAT(shut.out, ::testing::StartsWith("Force shutdown: the run stops whatever holds it "
                                              "open; a message starts it again, or quav session "
                                              "start.\n"));
  EXPECT_THAT(shut.out, Not(HasSubstr("page")));
}

// On the built-in harness table, which no file holds, with none of its programs installed: the
// doctor's step for each is a table of one's own, the secretary that cannot run says what would
// let it and the doctor's step names what harness list says of it, and speech is said to be
// missing from the build rather than turned off.
TEST_F(WordsTest, TheBuiltInTablesWordsHoldWithNothingInstalled) {
  base::MakeDirs(folders_.config(), 0700);
  base::WriteFileAtomic(folders_.config() + "/entrypoint.json",
                        R"({"secretary": {"enabled": true}})");
  host_env_ = {{"PATH", "/usr/bin:/bin"}};
  Start();
  ASSERT_TRUE(Eventually([&] {
    return Json({"secretary", "status"})["secretary"].value("state", 0) == 3;  // unavailable
  }));
  const std::string cannot =
      "no configured harness can run it: none is installed with an adapter this host has (quav "
      "harness list says which can be the secretary)";
  Said status = Words({"secretary", "status"});
  EXPECT_EQ(status.out, "The secretary cannot run on this device: " + cannot + "\n");
  // The host's words of a rendering that is English whole, in every locale.
  EXPECT_EQ(Words({"secretary", "status"}, testing::Chinese()).out, status.out);
  Said doctor = Words({"host", "doctor"});
  for (const char* harness : {"claude", "codex", "dsh", "kimi"}) {
    EXPECT_THAT(doctor.out, ::testing::ContainsRegex(
                                std::string("Harness ") + harness +
                                ": .*\n +→ install .*: the built-in harness table runs it from "
                                "the search path; quav config set session.harnesses gives this "
                                "host a table of your own\n"));
  }
  EXPECT_THAT(doctor.out, Not(HasSubstr("names where it is set")));
  EXPECT_THAT(doctor.out, HasSubstr("The secretary: unavailable: " + cannot +
                                    "\n      → set secretary.harness to a harness that quav "
                                    "harness list says can be the secretary\n"));
  EXPECT_THAT(doctor.out, Not(HasSubstr("structured channel")));
  EXPECT_THAT(doctor.out, HasSubstr("Speech-to-text: not in this build: "));
  EXPECT_THAT(doctor.out, Not(HasSubstr("speech.enabled is false")));
}

// A host a command started: what its log says, the update setup as the host takes it, and its
// restart.
TEST_F(WordsTest, TheUpdateSetupSaysWhatTheHostTakes) {
  ASSERT_EQ(Quav({"agent", "hosted"}).code, 0);
  EXPECT_THAT(base::ReadFile(folders_.data() + "/daemon.log"),
              HasSubstr("; stop with quav host stop\n"));
  const std::string index = Home() + "/index";
  base::MakeDirs(index, 0700);
  Said set = Words({"config", "set", "update.url", index});
  EXPECT_EQ(set.code, 0) << set.out;
  EXPECT_THAT(Words({"update", "check"}).out,
              HasSubstr("no release index yet: update.url was set after the host started and "
                        "applies when it restarts (quav host restart)\n"));
  Said key = Words({"config", "reset", "update.key", "--yes"});
  EXPECT_EQ(key.out,
            "update.key = none: the host updates without checking signatures; quav install "
            "refuses without a key, its default (applies now)\n");
  Said restart = Words({"update", "restart", "--version", "v9.9.9", "--yes"});
  EXPECT_EQ(restart.code, 5) << restart.out;
  EXPECT_EQ(restart.out,
            "quav: failed precondition: the confirmed update is not installed; quav update check "
            "says which release is installed and which is available\n");
  Said restarting = Words({"host", "restart", "--yes"});
  EXPECT_EQ(restarting.code, 0) << restarting.out;
  EXPECT_EQ(restarting.out, "The host is restarting.\n");
}

// The secretary on the echo harness, as the quick start's configuration gives it: a dispatch in
// the form its help shows, the runs counted beside its own, and a waiting reply that quotes its
// batch read as words.
TEST_F(WordsTest, TheSecretaryOnTheEchoHarness) {
  base::MakeDirs(folders_.config(), 0700);
  base::WriteFileAtomic(folders_.config() + "/entrypoint.json",
                        R"({"secretary": {"enabled": true},
                            "session": {"harnesses": {"echo": {"adapter": "echo",
                                                               "command": ["cat"]}}}})");
  Start();
  Agent("demo");
  ASSERT_TRUE(Eventually([&] {
    return Json({"secretary", "status"})["secretary"].value("state", 0) == 1;
  }));
  EXPECT_THAT(Words({"host", "status"}).out, HasSubstr(" up besides the secretary's);"));

  const std::vector<std::string> dispatch = {
      "secretary", "dispatch", "--session",    R"({"agent_name":"demo"})",
      "--brief",   "say hi",   "--command-id", "words-d1"};
  json first = Json(dispatch);
  EXPECT_THAT(first.value("session_id", ""), ::testing::StartsWith("se_")) << first.dump();
  json again = Json(dispatch);
  EXPECT_EQ(again.value("session_id", ""), first.value("session_id", ""));
  EXPECT_EQ(again["receipt"].value("outcome", 0), 2) << "a retry sends the same request";

  const std::string session = NewSession("demo");
  Json({"secretary", "open"});
  Json({"secretary", "hand", session});
  ASSERT_TRUE(Eventually(
      [&] {
        for (const json& item : Json({"session", "waiting"}).value("items", json::array())) {
          if (item.contains("last_reply") &&
              item["last_reply"].value("text", "").find("<card ") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60)));
  Said waiting = Words({"session", "waiting"});
  EXPECT_EQ(waiting.code, 0) << waiting.out;
  // Which card the batch it quotes held (the handed session's, or the followed one's news) is
  // the secretary's to choose.
  EXPECT_THAT(waiting.out, HasSubstr("  last reply:\n    noted from the host (batch):\n"));
  EXPECT_THAT(waiting.out, Not(HasSubstr("<card")));
}

}  // namespace
}  // namespace quav::cmd
