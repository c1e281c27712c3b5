/*
 * Checks Assist against fake secretary and plugin faces, and CarryFolderTrust against decision
 * rows in a store. The Assist tests keep one AssistSources and hand it more modules step by step,
 * so the order of their blocks matters. The carry tests start from the agents and rows that
 * CarryTest::SetUp lays down, then compare which agents were distrusted with how many rows are
 * left.
 */
#include "app/daemon/assist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/dal/trust.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/service_testing.h"
#include "app/port/agent.h"
#include "app/port/secretary.h"
#include "app/port/testing/agent.h"
#include "app/port/testing/plugin.h"
#include "app/port/testing/secretary.h"
#include "base/context.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "server/api/model/agent.h"

namespace quav::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Purpose stays empty, which is what sends Assist down the ordinary path; tests of other purposes
// set it on their copy.
session::model::Session Ordinary() {
  session::model::Session s;
  s.ID = "se_0123456789abcdef0123456789abcdef";
  s.Title = "Fix the build";
  s.Workdir = "/home/ana/src/shop";
  return s;
}

// Later and Allowed stay unset, so a test starts without any module and adds the ones it needs.
AssistSources Sources() {
  AssistSources src;
  src.Self = "/opt/quav/bin/quav";
  src.Socket = [] { return std::string("/home/ana/.quav/quav.sock"); };
  return src;
}

TEST(AssistTest, TheSecretarysSessionTakesTheSecretarysChoices) {
  session::model::Session s = Ordinary();
  s.Purpose = "secretary";
  AssistSources src = Sources();
  // Nothing handed over, then no secretary module.
  EXPECT_FALSE(Assist(src, s).has_value());
  session::service::LaterFaces later;
  // Assist reads through this pointer at each call, so assigning later.Secretary below changes the
  // next result without touching src again.
  src.Later = &later;
  EXPECT_FALSE(Assist(src, s).has_value());
  // A secretary module with no choices for it.
  port::testing::FakeSessionSecretary none;
  later.Secretary = &none;
  EXPECT_FALSE(Assist(src, s).has_value());

  // The fake's callback writes here by reference, so this must live until a->Started has been
  // called.
  std::string started;
  port::testing::FakeSessionSecretary choosing;
  // ToolEnv deliberately repeats QUAV_SESSION: Assist first writes the session's own id under that
  // key, then "theirs" overwrites it.
  choosing.assist = [&](const std::string& purpose) {
    EXPECT_EQ(purpose, "secretary");
    return std::optional<port::SecretaryAssist>(port::SecretaryAssist{
        .ToolServer = {"/opt/quav/bin/quav", "mcp", "--profile", "secretary"},
        .ToolEnv = {{"QUAV_SOCKET", "/s.sock"}, {"QUAV_SESSION", "theirs"}},
        .Allow = {"read"},
        .Instructions = "Work the inbox.",
        .Model = "m1",
        .Mode = "auto",
        .Started = [&](const std::string& rt) { started = rt; },
    });
  };
  later.Secretary = &choosing;
  std::optional<session::harness::Assist> a = Assist(src, s);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Tools.Name, "quav");
  EXPECT_THAT(a->Tools.Command, ElementsAre("/opt/quav/bin/quav", "mcp", "--profile", "secretary"));
  // The secretary's own environment lies over the session id.
  EXPECT_EQ(a->Tools.Env,
            (session::harness::StringMap{{"QUAV_SOCKET", "/s.sock"}, {"QUAV_SESSION", "theirs"}}));
  EXPECT_TRUE(a->More.empty());
  EXPECT_THAT(a->Allow, ElementsAre("read"));
  EXPECT_EQ(a->Instructions, "Work the inbox.");
  EXPECT_EQ(a->Model, "m1");
  EXPECT_EQ(a->Mode, "auto");
  ASSERT_TRUE(a->Started);
  // The callback holds the secretary again through later before passing the id on; choosing is
  // still handed over, so "rt_1" arrives.
  a->Started("rt_1");
  EXPECT_EQ(started, "rt_1");

  // No tool server command: no tool server, the rest as given.
  port::testing::FakeSessionSecretary unavailable;
  unavailable.assist = [](const std::string&) {
    return std::optional<port::SecretaryAssist>(port::SecretaryAssist{.Unavailable = "no harness"});
  };
  later.Secretary = &unavailable;
  a = Assist(src, s);
  ASSERT_TRUE(a.has_value());
  // Equal to a default ToolServer, so the server name and the session id are left out too, not
  // just the command.
  EXPECT_EQ(a->Tools, session::harness::ToolServer{});
  // A secretary that can't run still gives a value carrying the reason, unlike the empty result
  // for no choices.
  EXPECT_EQ(a->Unavailable, "no harness");
}

TEST(AssistTest, OtherPurposesAndNoProgramPathGetNone) {
  session::model::Session s = Ordinary();
  // Self is set here, so the purpose alone causes the refusal; the second half keeps the purpose
  // empty and removes only the path.
  s.Purpose = "flow";
  EXPECT_FALSE(Assist(Sources(), s).has_value());
  AssistSources no_self = Sources();
  no_self.Self.clear();
  EXPECT_FALSE(Assist(no_self, Ordinary()).has_value());
}

TEST(AssistTest, AnOrdinarySessionGetsTheHostsToolsAndThePreamble) {
  const session::model::Session s = Ordinary();
  AssistSources src = Sources();
  // No plugin module and no tool table: only the host's server, asking for every tool.
  std::optional<session::harness::Assist> a = Assist(src, s);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Tools.Name, "quav");
  EXPECT_THAT(a->Tools.Command, ElementsAre("/opt/quav/bin/quav", "mcp", "--profile", "session"));
  EXPECT_EQ(a->Tools.Env, (session::harness::StringMap{{"QUAV_SOCKET", "/home/ana/.quav/quav.sock"},
                                                       {"QUAV_SESSION", s.ID}}));
  EXPECT_TRUE(a->More.empty());
  EXPECT_TRUE(a->Allow.empty());
  // Compared with Preamble's own output for the same inputs, so a change of the preamble's wording
  // doesn't break this check.
  EXPECT_EQ(a->Instructions, Preamble({}, {}, s));
  EXPECT_EQ(a->Model, "");
  // Only the secretary path fills Started.
  EXPECT_FALSE(a->Started);

  // Two plugin tools, one without instructions: two more servers, one given text.
  port::testing::FakePluginTools tools;
  tools.tools = {
      {.Plugin = "cal",
       .Name = "calendar",
       .Command = {"/p/cal", "serve"},
       .BypassEnv = {{"CAL_YES", "1"}},
       .Instructions = "Use the calendar for dates."},
      {.Plugin = "mail", .Name = "mail", .Command = {"/p/mail"}},
  };
  // Holds a pointer to tools, and src points here in turn, so both must stay alive through the
  // next Assist call.
  const session::service::LaterFaces later{.PluginTools = &tools};
  src.Later = &later;
  src.Allowed = [](std::string_view profile) {
    EXPECT_EQ(profile, "session");
    return std::vector<std::string>{"read_session", "recall_memory"};
  };
  a = Assist(src, s);
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->More.size(), 2u);
  // BypassEnv lands in Bypass while Env stays empty: a plugin's server is not handed the socket or
  // session id that the host's server gets. The order of More follows the plugin list.
  EXPECT_EQ(a->More[0], (session::harness::ToolServer{.Name = "calendar",
                                                      .Command = {"/p/cal", "serve"},
                                                      .Env = {},
                                                      .Bypass = {{"CAL_YES", "1"}}}));
  EXPECT_EQ(a->More[1], (session::harness::ToolServer{
                            .Name = "mail", .Command = {"/p/mail"}, .Env = {}, .Bypass = {}}));
  EXPECT_THAT(a->Allow, ElementsAre("read_session", "recall_memory"));
  // Two plugins but one text, because mail has empty instructions and is skipped. The check after
  // this one looks for the text itself, set off by a blank line.
  EXPECT_EQ(a->Instructions, Preamble({}, {"Use the calendar for dates."}, s));
  EXPECT_THAT(a->Instructions, HasSubstr("\n\nUse the calendar for dates."));
}

// Harnesses of every adapter, under names of their own.
class Harnesses : public session::harness::Table {
 public:
  std::string Default() override { return "cc"; }
  std::vector<session::harness::Info> List(const base::Context&) override {
    // Thrown before the carry has looked at an agent or removed a row.
    if (fail) throw base::Error("session.harnesses: unreadable");
    std::vector<session::harness::Info> out;
    // No harness is named like its adapter, so a carry that compared agent.Harness with "claude"
    // directly would move nothing and fail the tests.
    for (const auto& [name, adapter] :
         {std::pair{"cc", "claude"}, {"cx", "codex"}, {"ds", "dsh"}, {"km", "kimi"}}) {
      session::harness::Info i;
      i.Name = name;
      i.Adapter = adapter;
      out.push_back(i);
    }
    return out;
  }
  bool fail = false;
};

class CarryTest : public session::service::CrudTest {
 protected:
  void SetUp() override {
    CrudTest::SetUp();
    NewCrud();
    for (const char* d : {"a", "b", "c", "d", "e"}) base::MakeDirs(Dir(d));
    // Two of the seven should be carried: claude_distrusted, and codex_below_distrusted, whose
    // folder lies under the distrusted one. The others miss for one reason each: a decision for
    // another adapter, an adapter that isn't carried, no folder, a trusting decision, or a harness
    // the table doesn't list.
    agents_ = {
        Agent("claude_distrusted", "cc", Dir("a")),
        Agent("codex_on_claudes_folder", "cx", Dir("b")),
        Agent("dsh_distrusted", "ds", Dir("c")),
        Agent("claude_no_folder", "cc", std::nullopt),
        Agent("codex_below_distrusted", "cx", Dir("e") + "/deep"),
        Agent("claude_trusted", "cc", Dir("d")),
        Agent("unknown_harness", "zz", Dir("a")),
    };
    Decide(Dir("a"), "claude", session::model::TrustDecision::kDistrust);
    // The agent in this folder runs codex, so this claude decision must not reach it.
    Decide(Dir("b"), "claude", session::model::TrustDecision::kDistrust);
    Decide(Dir("c"), "dsh", session::model::TrustDecision::kDistrust);
    // A trusting row is never carried, yet it counts among the five and goes when the table is
    // emptied.
    Decide(Dir("d"), "claude", session::model::TrustDecision::kTrust);
    Decide(Dir("e"), "codex", session::model::TrustDecision::kDistrust);
    base::MakeDirs(Dir("e") + "/deep");
  }

  std::string Dir(const std::string& name) { return root_ + "/work/" + name; }
  static api::HostedAgent Agent(std::string name, std::string harness,
                                std::optional<std::string> workdir) {
    api::HostedAgent a;
    a.Name = std::move(name);
    a.Harness = std::move(harness);
    a.Workdir = std::move(workdir);
    return a;
  }
  // Inserts the row straight into the table, keyed by FolderKey, so the setup doesn't depend on
  // the service's own way of recording decisions.
  void Decide(const std::string& folder, const std::string& adapter,
              session::model::TrustDecision d) {
    st_->Commit([&](store::Tx& tx) {
      tx.Exec(
          "INSERT INTO session_folder_trust (folder_key, folder, harness, decision, source, "
          "decided_at) VALUES (?, ?, ?, ?, 1, 0)",
          session::dal::FolderKey(folder), folder, adapter, static_cast<int64_t>(d));
    });
  }
  // Counts the rows of every adapter and decision: five after SetUp.
  int64_t Decisions() { return Count(*st_, "SELECT count(*) FROM session_folder_trust"); }

  base::Context ctx_;
  Harnesses table_;
  // The agent module's list, the agents the test sets; and their folder trust as the carry
  // changes it: each distrust kept, one name refused.
  port::testing::FakeTrustCarryAgents trust_;
  // These references are views into trust_, so filling agents_ sets the list the carry reads.
  // trust_ must stay declared above them, since members are initialized in declaration order.
  std::vector<api::HostedAgent>& agents_ = trust_.agents;
  std::vector<std::string>& distrusted_ = trust_.distrusted;
  std::string& refuse_ = trust_.refuse;
};

TEST_F(CarryTest, DistrustMovesOntoClaudeAndCodexAgentsThenTheTableEmpties) {
  CarryFolderTrust(ctx_, *svc_, &trust_, &table_);
  // ElementsAre also checks the order, which follows agents_.
  EXPECT_THAT(distrusted_, ElementsAre("claude_distrusted", "codex_below_distrusted"));
  // All five rows go, including those that matched no agent or were not distrust.
  EXPECT_EQ(Decisions(), 0);
  // A second start finds nothing to carry.
  distrusted_.clear();
  // The agents are unchanged, so an empty result comes from the emptied table alone.
  CarryFolderTrust(ctx_, *svc_, &trust_, &table_);
  EXPECT_TRUE(distrusted_.empty());
}

// Four ways to stop early, run on the same rows: each must leave all five, or the next step would
// start from a wrong count.
TEST_F(CarryTest, NothingIsLostWhenTheCarryCannotFinish) {
  // No harness table, no agent module: nothing carried, nothing forgotten.
  CarryFolderTrust(ctx_, *svc_, &trust_, nullptr);
  CarryFolderTrust(ctx_, *svc_, nullptr, &table_);
  EXPECT_TRUE(distrusted_.empty());
  EXPECT_EQ(Decisions(), 5);

  table_.fail = true;
  EXPECT_TRUE(base::ThrowsText([&] { CarryFolderTrust(ctx_, *svc_, &trust_, &table_); },
                               "session.harnesses: unreadable"));
  EXPECT_EQ(Decisions(), 5);
  table_.fail = false;

  // Refuses the second agent to be carried. The first is already distrusted when the throw comes,
  // and the emptying at the end of CarryFolderTrust is not reached.
  refuse_ = "codex_below_distrusted";
  EXPECT_TRUE(base::ThrowsText([&] { CarryFolderTrust(ctx_, *svc_, &trust_, &table_); },
                               "agent: store closed"));
  EXPECT_THAT(distrusted_, ElementsAre("claude_distrusted"));  // carried stays carried
  EXPECT_EQ(Decisions(), 5);
}

}  // namespace
}  // namespace quav::daemon
