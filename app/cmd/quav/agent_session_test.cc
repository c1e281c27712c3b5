// A person's hosted agent and its session through the program itself: `quav serve` in a home
// folder of its own with an echo harness (a line loop-back, cat) configured, and `quav agent`
// and `quav session` commands run against it as a person types them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/internal/store/store.h"
#include "app/pkg/client/client.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/utf8.h"
#include "server/api/model/session.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using testing::Said;

class AgentSessionTest : public testing::AgentHostTest {
 protected:
  void SetUp() override { Configure(R"({"echo": {"adapter": "echo", "command": ["cat"]}})"); }

  std::string AgentOf(const std::string& session) {
    json viewed = Json({"session", "view", session});
    return viewed["summary"]["session"].value("agent_name", "");
  }
  std::vector<std::string> Hosted() {
    std::vector<std::string> names;
    for (const json& a : Json({"agent", "hosted"}).value("items", json::array())) {
      names.push_back(a.value("name", ""));
    }
    return names;
  }
  void CreateDemo() {
    json made =
        Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/demo"});
    EXPECT_EQ(made["agent"].value("workdir", ""), Home() + "/demo");
  }

  // Runs the function in a write transaction of the owner's store while no host runs.
  void WithStore(const std::function<void(store::Tx&)>& fn) {
    std::string owner_dir;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folders_.data())) {
      if (e.path().filename() == "quav.db") owner_dir = e.path().parent_path().string();
    }
    ASSERT_FALSE(owner_dir.empty());
    store::Options so;
    so.Dir = owner_dir;
    so.ReceiptRetention = base::kHour;
    std::unique_ptr<store::Store> st = store::Open(so);
    st->Commit(fn);
    st->Close();
  }
};

TEST_F(AgentSessionTest, AConversationWithTheAgentOutlivesARestart) {
  Start();
  CreateDemo();
  EXPECT_TRUE(std::filesystem::is_directory(Home() + "/demo")) << "made below the home folder";
  EXPECT_EQ(Hosted(), std::vector<std::string>{"demo"});
  json viewed = Json({"agent", "view", "demo"})["agent"];
  EXPECT_EQ(viewed.value("harness", ""), "echo");
  EXPECT_EQ(viewed.value("workdir", ""), Home() + "/demo");

  const std::string id = NewSession("demo");
  ASSERT_FALSE(id.empty());
  json sent = Json({"session", "send", id, "--text", "hello"});
  EXPECT_EQ(sent["message"].value("text", ""), "hello");
  EXPECT_EQ(Reply(id), "echo: hello");

  Stop();
  Start();
  EXPECT_EQ(Hosted(), std::vector<std::string>{"demo"});
  EXPECT_EQ(AgentOf(id), "demo");
  EXPECT_EQ(Reply(id), "echo: hello") << "the conversation is kept";
  // The agent still runs its sessions after the restart.
  json again = Json({"session", "send", id, "--text", "hello again"});
  EXPECT_EQ(again["message"].value("text", ""), "hello again");
  Said listed;
  EXPECT_TRUE(Eventually([&] {
    listed = Quav({"session", "messages", id, "--json"});
    return listed.out.find("echo: hello again") != std::string::npos;
  })) << listed.out;
}

// Approved while the session has no live run, an approval's outcome is told as a host turn once a
// run is live again: a person's message that starts that run waits behind the host's turn and is
// typed, never refused and lost.
TEST_F(AgentSessionTest, AMessageAfterAnApprovalIsTypedBehindItsOutcome) {
  Start();
  CreateDemo();
  const std::string id = NewSession("demo");
  ASSERT_FALSE(id.empty());
  Json({"session", "send", id, "--text", "hello"});
  ASSERT_EQ(Reply(id), "echo: hello");
  // Approvals are filed by an agent's tool call, through the host's API.
  const client::Client host = client::Client::NewSocket(
      folders_.socket(),
      std::string(base::TrimUnicodeSpace(base::ReadFile(folders_.socket() + ".token"))));

  // The host's turn and the message race for the new run's prompt: several rounds.
  constexpr int kRounds = 6;
  for (int i = 1; i <= kRounds; ++i) {
    api::RequestApprovalRequest filing;
    filing.WriteMeta = std::make_shared<api::WriteMeta>();
    filing.WriteMeta->CommandID = "cli-00000000000000a" + std::to_string(i);
    filing.ID = id;
    filing.Tool = "skill_delete";
    filing.Method = "DELETE";
    filing.Path = "/project/v1/skills/sk" + std::to_string(i);
    api::RequestApprovalResult filed = host.RequestApproval(base::Context(), filing);
    ASSERT_TRUE(filed.Request);
    Json({"session", "shutdown", id});
    ASSERT_TRUE(Eventually([&] {
      json viewed = Json({"session", "view", id});
      return viewed["summary"]["runtime"].value("state", 0) > 2;
    })) << "the run did not end";
    Json({"session", "respond", id, filed.Request->ID, "--choice", "approve"});
    Said sent = Quav({"session", "send", id, "--text", "round " + std::to_string(i)});
    EXPECT_EQ(sent.code, 0) << "round " << i << ": " << sent.out;
  }
  // Every message reached the agent, and every outcome was told to it.
  Said listed;
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = listed.out.find(text); at != std::string::npos;
         at = listed.out.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] {
    listed = Quav({"session", "messages", id, "--limit", "500", "--json"});
    return count("noted from the host (approval): ") == kRounds &&
           count("\"echo: round ") == kRounds;
  })) << listed.out;
}

TEST_F(AgentSessionTest, ARenameMovesTheSessionsAndFreesTheNameAndADeleteLeavesThem) {
  Start();
  CreateDemo();
  const std::string id = NewSession("demo");
  ASSERT_FALSE(id.empty());

  json renamed = Json({"agent", "edit", "demo", "--new-name", "demo2"});
  EXPECT_EQ(renamed["agent"].value("name", ""), "demo2");
  EXPECT_TRUE(Eventually([&] { return AgentOf(id) == "demo2"; })) << AgentOf(id);
  // Once every session carries the new name, the old one is free for another agent.
  Said made;
  EXPECT_TRUE(Eventually([&] {
    made = Quav({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/other"});
    return made.code == 0;
  })) << made.out;
  EXPECT_EQ(Hosted(), (std::vector<std::string>{"demo", "demo2"}));
  EXPECT_EQ(AgentOf(id), "demo2") << "the new demo takes no session of the old";

  Said deleted = Quav({"agent", "delete", "demo2", "--yes"});
  EXPECT_EQ(deleted.code, 0) << deleted.out;
  EXPECT_EQ(Hosted(), std::vector<std::string>{"demo"});
  EXPECT_EQ(AgentOf(id), "demo2") << "the session stays, with the name it had";
}

TEST_F(AgentSessionTest, RefusalsSayWhatIsWrong) {
  Start();
  CreateDemo();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string said;
  };
  const std::string home = Home();
  const Case cases[] = {
      {{"agent", "create", "bad", "--harness", "nosuch", "--workdir", home + "/bad"},
       2,
       "quav: invalid argument: no harness \"nosuch\" on this device (quav harness list) "
       "(harness)\n"},
      // What a harness takes comes from its adapter: the echo adapter offers no effort levels.
      {{"agent", "create", "bad", "--harness", "echo", "--effort", "high", "--workdir",
        home + "/bad"},
       2,
       "quav: invalid argument: harness echo takes no effort level: leave it empty (effort)\n"},
      {{"agent", "create", "demo", "--harness", "echo", "--workdir", home + "/demo"},
       4,
       "quav: already exists: this device hosts an agent named demo already (name)\n"},
      // With the two commands that show the agents and make one.
      {{"session", "create", "nobody"},
       3,
       "quav: not found: this device hosts no Agent nobody for this account (agent_name)\n"
       "quav: quav agent hosted lists the agents this device hosts; quav agent create NAME "
       "--harness HARNESS --workdir DIR hosts one\n"},
      // No path of the agent's could name it, so it could never be viewed, edited or deleted.
      {{"agent", "create", ".", "--harness", "echo", "--workdir", home + "/dot"},
       2,
       "quav: invalid argument: an agent's name is 1 to 64 letters, digits, '.', '_' or '-', "
       "with no space (name)\n"},
      {{"agent", "create", "..", "--harness", "echo", "--workdir", home + "/dot"},
       2,
       "quav: invalid argument: an agent's name is 1 to 64 letters, digits, '.', '_' or '-', "
       "with no space (name)\n"},
      {{"agent", "edit", "demo", "--new-name", ".."},
       2,
       "quav: invalid argument: an agent's name is 1 to 64 letters, marks, digits, dot, "
       "underscore or dash, with no space (new_name)\n"},
  };
  for (const Case& c : cases) {
    Said s = Quav(c.args);
    EXPECT_EQ(s.code, c.code) << c.said;
    EXPECT_EQ(s.err, c.said);
    EXPECT_EQ(s.printed, "") << c.said;
  }
  EXPECT_EQ(Hosted(), std::vector<std::string>{"demo"});
}

// A refusal that names what to do names commands that work: each it names, run in turn, is done,
// and then what was refused is done too.
TEST_F(AgentSessionTest, TheCommandsARefusalNamesWork) {
  Start();
  CreateDemo();
  const std::string id = NewSession("demo");
  Json({"session", "send", id, "--text", "hello"});
  ASSERT_EQ(Reply(id), "echo: hello");
  struct Case {
    const char* name;
    std::vector<std::string> before;  // what puts the host in the state refused
    std::vector<std::string> refused;
    std::vector<std::string> named;  // the commands the refusal names, in order
  };
  const Case cases[] = {
      {"a hand-off of an archived session",
       {"session", "archive", id},
       {"session", "handoff", id},
       {"session unarchive " + id, "session start " + id}},
      {"a message to an archived session",
       {"session", "archive", id},
       {"session", "send", id, "--text", "again"},
       {"session unarchive " + id}},
      {"a held message to an archived session",
       {"session", "archive", id},
       {"session", "queue", id, "--text", "later"},
       {"session unarchive " + id}},
      {"a session of a paused Agent",
       {"agent", "pause", "demo"},
       {"session", "create", "demo"},
       {"agent resume demo"}},
  };
  const std::regex named_command(R"(\(quav ([^()]+)\))");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json(c.before);
    Said refused = Quav(c.refused);
    ASSERT_EQ(refused.code, 5) << refused.out;
    std::vector<std::string> named;
    for (std::sregex_iterator it(refused.err.begin(), refused.err.end(), named_command), end;
         it != end; ++it) {
      named.push_back((*it)[1]);
    }
    EXPECT_EQ(named, c.named) << refused.err;
    for (const std::string& command : named) {
      std::vector<std::string> words;
      std::istringstream in(command);
      for (std::string w; in >> w;) words.push_back(w);
      Said done = Quav(words);
      EXPECT_EQ(done.code, 0) << command << ": " << done.out;
    }
    Said again = Quav(c.refused);
    EXPECT_EQ(again.code, 0) << again.out;
  }
}

// A delete's command id is any text of 1 to 128 bytes: spaces in it, the session's run live.
TEST_F(AgentSessionTest, ADeleteTakesACommandIdWithSpaces) {
  Start();
  CreateDemo();
  const std::string id = NewSession("demo");
  Json({"session", "send", id, "--text", "hello"});
  ASSERT_EQ(Reply(id), "echo: hello");
  const std::vector<std::string> del = {"session",      "delete",  id,
                                        "--command-id", "tidy up", "--yes"};
  json gone = Json(del);
  EXPECT_EQ(gone["receipt"].value("command_id", ""), "tidy up") << gone.dump();
  EXPECT_EQ(gone["receipt"].value("outcome", 0), 1) << gone.dump();
  EXPECT_EQ(Quav({"session", "view", id}).code, 3);
  json again = Json(del);
  EXPECT_EQ(again["receipt"].value("outcome", 0), 2) << again.dump();
}

// A folder whose bytes are not UTF-8 is refused, as a client other than the command line may send
// it: read as U+FFFD it would be another folder, which the host would make and keep.
TEST_F(AgentSessionTest, AFolderThatIsNotUTF8IsRefusedAndNoOtherIsMade) {
  Start();
  const std::string body = R"({"write_meta":{"command_id":"w1"},"name":"odd","harness":"echo",)"
                           R"("workdir":")" +
                           Home() + "/w\xff" + R"("})";
  httpapi::testing::Response r = Raw("POST", "/agent/v1/agents", body);
  EXPECT_EQ(r.status, 400) << r.body;
  json error = json::parse(r.body, nullptr, false).value("error", json::object());
  EXPECT_EQ(error["reason"].value("key", ""), "host.must_valid_utf_8") << r.body;
  EXPECT_EQ(error.value("field", ""), "workdir") << r.body;
  EXPECT_FALSE(std::filesystem::exists(Home() + "/w\xef\xbf\xbd"));
  EXPECT_TRUE(Hosted().empty());
  // The command line refuses the same folder before anything is sent.
  Said typed =
      Quav({"agent", "create", "odd", "--harness", "echo", "--workdir", Home() + "/w\xff"});
  EXPECT_EQ(typed.code, 1) << typed.out;
  EXPECT_NE(typed.out.find("is not valid UTF-8"), std::string::npos) << typed.out;
  EXPECT_FALSE(std::filesystem::exists(Home() + "/w\xef\xbf\xbd"));
  EXPECT_TRUE(Hosted().empty());
}

// A command id is one operation's: the pause's, used again to resume or delete, is refused and
// does nothing; used again to pause, it replays.
TEST_F(AgentSessionTest, APausesCommandIdResumesNothing) {
  Start();
  CreateDemo();
  json paused = Json({"agent", "pause", "demo", "--command-id", "hold-1"});
  ASSERT_TRUE(paused["agent"].value("paused", false)) << paused.dump();
  Said resumed = Quav({"agent", "resume", "demo", "--command-id", "hold-1"});
  EXPECT_EQ(resumed.code, 4) << resumed.out;
  EXPECT_EQ(resumed.err,
            "quav: command reused: command id was already used with a different request "
            "(write_meta.command_id)\n");
  Said deleted = Quav({"agent", "delete", "demo", "--command-id", "hold-1", "--yes"});
  EXPECT_EQ(deleted.code, 4) << deleted.out;
  EXPECT_TRUE(Json({"agent", "view", "demo"})["agent"].value("paused", false));
  json again = Json({"agent", "pause", "demo", "--command-id", "hold-1"});
  EXPECT_EQ(again["receipt"].value("outcome", 0), 2) << again.dump();
}

TEST_F(AgentSessionTest, AStoredSessionWithoutAnAgentIsGivenOneAtStart) {
  Start();
  CreateDemo();
  const std::string id = NewSession("demo");
  ASSERT_FALSE(id.empty());
  Said deleted = Quav({"agent", "delete", "demo", "--yes"});
  ASSERT_EQ(deleted.code, 0) << deleted.out;
  Stop();

  // A session an earlier version left without an Agent, in the store the host serves.
  WithStore([&](store::Tx& tx) {
    tx.Exec("UPDATE session_session SET agent_name = '' WHERE id = ?", id);
  });

  Start();
  // No agent works in that folder with that harness any more: the host makes one, named after
  // the folder, and gives it the session.
  EXPECT_EQ(AgentOf(id), "demo");
  json made = Json({"agent", "view", "demo"})["agent"];
  EXPECT_EQ(made.value("workdir", ""), Home() + "/demo");
  EXPECT_EQ(made.value("harness", ""), "echo");
  json sent = Json({"session", "send", id, "--text", "hello"});
  EXPECT_EQ(sent["message"].value("text", ""), "hello");
  EXPECT_EQ(Reply(id), "echo: hello");
}

TEST_F(AgentSessionTest, TheOldFolderTrustTableIsCarriedOntoClaudeAgentsOnce) {
  Configure(R"({"echo": {"adapter": "echo", "command": ["cat"]},
                "work": {"adapter": "claude", "command": ["claude"]}})");
  Start();
  const std::string home = Home();
  for (const auto& [name, harness, folder] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"near", "work", "/near"}, {"far", "work", "/far"}, {"plain", "echo", "/near"}}) {
    Json({"agent", "create", name, "--harness", harness, "--workdir", home + folder});
  }
  Stop();
  // An earlier version's decision: the claude harness is not to trust the folder near.
  WithStore([&](store::Tx& tx) {
    tx.Exec(
        "INSERT INTO session_folder_trust (folder_key, folder, harness, decision, source, "
        "decided_at) VALUES (?, ?, 'claude', 2, 1, 0)",
        home + "/near", home + "/near");
  });

  Start();
  auto trust = [&](const std::string& name) {
    json viewed = Json({"agent", "view", name});
    return viewed["agent"].value("folder_trust", 0);
  };
  EXPECT_EQ(trust("near"), 2) << "distrust, carried over";
  EXPECT_EQ(trust("far"), 1);
  EXPECT_EQ(trust("plain"), 1) << "an echo agent keeps its trust";
  Stop();
  int64_t left = -1;
  WithStore([&](store::Tx& tx) {
    tx.Query("SELECT count(*) FROM session_folder_trust", {},
             [&](const store::Row& r) { left = r.Int64(0); });
  });
  EXPECT_EQ(left, 0) << "the old table is emptied";
}

}  // namespace
}  // namespace quav::cmd
