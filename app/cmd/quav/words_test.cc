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

// An echo harness, and one whose program ignores the stop and lingers, so that a host that
// stops it takes a while to end.
constexpr char kHarnesses[] = R"({
  "echo": {"adapter": "echo", "command": ["cat"]},
  "slow": {"adapter": "echo",
           "command": ["sh", "-c", "trap '' TERM INT HUP; cat; sleep 3"]}})";

class WordsTest : public testing::AgentHostTest {
 protected:
  void SetUp() override { Configure(kHarnesses); }
  void TearDown() override {
    if (host_) {
      Stop();
    } else {
      // A host a command started in the background.
      Quav({"host", "stop", "--yes"});
    }
  }
  // The command on a terminal, in English unless env says otherwise.
  Said Words(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = testing::English()) {
    return testing::OnTerminal(folders_.flags(), args, env);
  }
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
      {{"session", "view"}, 1, "quav: expected 1 argument (ID), got 0\n"},
      // The help shows agent create [NAME]: the missing name is that NAME.
      {{"agent", "create"}, 1, "quav: missing required NAME, --harness\n"},
      {{"mcp", "--profile", "boss"},
       1,
       "quav: --profile must be one of session, person, secretary; run quav mcp -h\n"},
      {{"session", "create", "demo", "--harness", "echo"},
       1,
       "quav: unknown flag --harness; run quav session create -h\n"},
      {{"help", "session"}, 0, "", "quav session VERB\n\n", "Usage: quav NOUN VERB"},
      {{"help", "session", "send"}, 0, "", "quav session send ID [FLAGS]\n", "Usage: quav NOUN"},
      {{"help", "host", "stop"}, 0, "", "quav host stop [FLAGS]\n", "Usage: quav NOUN"},
      // A map and a definition kept as JSON, in words.
      {{"sync", "wait"}, 0, "", "marks.agents:", "map["},
      {{"agent", "view", "demo"}, 0, "", "agent.definition.harness:", "{\""},
      // An event stream, until its time runs out.
      {{"host", "events", "--timeout", "3s"}, 0, "", "the host of device dev_", "{\"event\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Said s = Words(c.args);
    EXPECT_EQ(s.code, c.code) << s.out;
    if (!c.out.empty()) EXPECT_EQ(s.out, c.out);
    if (!c.has.empty()) EXPECT_THAT(s.out, HasSubstr(c.has));
    if (!c.never.empty()) EXPECT_THAT(s.out, Not(HasSubstr(c.never)));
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
  EXPECT_THAT(english.out, ::testing::ContainsRegex(" ready +(true|false)"));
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

TEST_F(WordsTest, AHarnessAddedWhileTheHostRunsNeedsARestartAndSaysSo) {
  Start();
  // Written after the host read its table.
  Configure(R"({"echo": {"adapter": "echo", "command": ["cat"]},
               "late": {"adapter": "echo", "command": ["cat"]}})");
  Said late = Words({"agent", "create", "a", "--harness", "late", "--workdir", Home()});
  EXPECT_EQ(late.code, 2) << late.out;
  EXPECT_EQ(late.out,
            "quav: invalid argument: no harness \"late\" on this device (quav harness list)\n"
            "quav: the host read its harness table when it started, before late was added to it: "
            "quav host restart reads it again\n");
  // A harness the configuration does not name either is refused alone.
  Said none = Words({"agent", "create", "a", "--harness", "nowhere", "--workdir", Home()});
  EXPECT_EQ(none.code, 2) << none.out;
  EXPECT_EQ(none.out,
            "quav: invalid argument: no harness \"nowhere\" on this device (quav harness list)\n");
}

TEST_F(WordsTest, TheCommandAfterAStopFindsTheDataFolderFree) {
  // A host a command starts (what it says while it waits for the host is not read), with a run
  // that lingers after the stop.
  ASSERT_EQ(Quav({"host", "status"}).code, 0);
  Agent("slow", "slow");
  const std::string session = NewSession("slow");
  Json({"session", "send", session, "--text", "hi"});
  ASSERT_TRUE(Eventually([&] {
    return Json({"host", "status"})["status"].value("live_runtimes", 0) >= 1;
  }));
  Said stopped = Words({"host", "stop", "--yes"});
  EXPECT_EQ(stopped.code, 0) << stopped.out;
  EXPECT_THAT(stopped.out, HasSubstr("The host stopped"));
  Said next = Words({"session", "list"});
  EXPECT_EQ(next.code, 0) << next.out;
  // On busy cores the start may take long enough for the notice that the command waits for it;
  // what must not show is a wait for the data folder the stopped host held.
  EXPECT_THAT(next.out, Not(HasSubstr("another quav process holds")));
  EXPECT_THAT(next.out, Not(HasSubstr("waiting for it to let go")));
}

}  // namespace
}  // namespace quav::cmd
