// A person's hosted agent and its session through the program itself: `quav serve` in a home
// folder of its own with an echo harness (a line loop-back, cat) configured, and `quav agent`
// and `quav session` commands run against it as a person types them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/cmd/quav/testdata/hosting_testing.h"
#include "app/internal/platform/process.h"
#include "app/internal/store/store.h"
#include "base/duration.h"
#include "base/file.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using testing::HostFolders;

// What a command said and its exit code.
struct Said {
  std::string out;
  int code = -1;
};

class AgentSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(R"({"echo": {"adapter": "echo", "command": ["cat"]}})"); }
  // The configuration's harness table.
  void Configure(const std::string& harnesses) {
    base::MakeDirs(folders_.config(), 0700);
    base::WriteFileAtomic(folders_.config() + "/entrypoint.json",
                          R"({"session": {"harnesses": )" + harnesses + "}}");
  }
  void TearDown() override {
    if (host_) Stop();
  }

  std::string Home() const { return std::getenv("HOME"); }

  // Starts `quav serve` and waits until it says it serves.
  void Start() {
    std::vector<std::string> argv = {QUAV_BIN, "serve"};
    for (const auto& [name, value] : folders_.flags()) {
      argv.push_back("--" + name);
      argv.push_back(value);
    }
    platform::Pipe out = platform::MakePipe();
    base::Fd none(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    platform::SpawnSpec spec;
    spec.path = QUAV_BIN;
    spec.argv = argv;
    spec.env = platform::Environ();
    spec.fds = {{0, none.get()}, {1, out.write.get()}, {2, out.write.get()}};
    host_ = platform::GroupProcess::Spawn(spec);
    out.write.Reset();
    std::string said;
    char buf[512];
    while (said.find("; stop with Ctrl-C\n") == std::string::npos) {
      ssize_t n = ::read(out.read.get(), buf, sizeof buf);
      ASSERT_GT(n, 0) << "quav serve ended: " << said;
      said.append(buf, static_cast<size_t>(n));
    }
    host_out_ = std::move(out.read);
  }
  // Stops the host as Ctrl-C does; it leaves cleanly.
  void Stop() {
    ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
    EXPECT_EQ(host_->Wait(), 0);
    host_.reset();
    host_out_.Reset();
  }

  // Runs one command against the host: what it wrote, both streams, and its exit code.
  Said Quav(const std::vector<std::string>& args) {
    std::string cmd = std::string("timeout 60 '") + QUAV_BIN + "'";
    for (const auto& [name, value] : folders_.flags()) cmd += " '--" + name + "' '" + value + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1 </dev/null";
    auto [out, code] = testing::RunShell(cmd);
    return {out, code};
  }
  // The same with --json, its answer parsed; the test fails when the command does.
  json Json(std::vector<std::string> args) {
    args.push_back("--json");
    Said s = Quav(args);
    EXPECT_EQ(s.code, 0) << s.out;
    json j = json::parse(s.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << s.out;
    return j;
  }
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
  // Waits for the agent's reply to a message: each listing waits for the next change.
  std::string Reply(const std::string& session) {
    int64_t after = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      json page = Json(
          {"session", "messages", session, "--after", std::to_string(after), "--wait-ms", "10000"});
      for (const json& m : page.value("items", json::array())) {
        if (m.value("author", 0) == 2 && m.value("final", false)) return m.value("text", "");
      }
      after = page.value("next", after);
    }
    return "";
  }
  // Waits until the check holds, asking again every 50 ms for at most 20 s.
  template <class F>
  bool Eventually(F check) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return check();
  }
  // A new session of the agent; its id.
  std::string NewSession(const std::string& agent) {
    json made = Json({"session", "create", agent});
    EXPECT_EQ(made["session"].value("agent_name", ""), agent);
    return made["session"].value("id", "");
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

  HostFolders folders_;
  std::unique_ptr<platform::GroupProcess> host_;
  base::Fd host_out_;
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

  Said deleted = Quav({"agent", "delete", "demo2"});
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
      {{"session", "create", "nobody"},
       3,
       "quav: not found: this device hosts no Agent nobody for this account (agent_name)\n"},
  };
  for (const Case& c : cases) {
    Said s = Quav(c.args);
    EXPECT_EQ(s.code, c.code) << c.said;
    EXPECT_EQ(s.out, c.said);
  }
  EXPECT_EQ(Hosted(), std::vector<std::string>{"demo"});
}

TEST_F(AgentSessionTest, AStoredSessionWithoutAnAgentIsGivenOneAtStart) {
  Start();
  CreateDemo();
  const std::string id = NewSession("demo");
  ASSERT_FALSE(id.empty());
  Said deleted = Quav({"agent", "delete", "demo"});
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
