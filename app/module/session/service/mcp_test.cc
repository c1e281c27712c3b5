// The MCP servers of an Agent's running sessions, and one server acted on through its harness.
#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/module/session/service/service_testing.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {
namespace {

// A run that lists tool servers; what it answers is set by the test.
class McpRun : public QueuedRun, public harness::MCPRunner {
 public:
  // Called from the tasks of ListAgentMCPServers, on threads other than the test's, hence the
  // lock. A scripted failure wins over the servers.
  std::vector<harness::MCPServer> MCPServers(const base::Context&) override {
    std::lock_guard lock(mu);
    if (list_failure) std::rethrow_exception(list_failure);
    return servers;
  }
  // An unknown name matches no server and returns normally, so a test can send any name through
  // without first listing it.
  void ControlMCPServer(const base::Context&, const std::string& server,
                        const harness::MCPAction& action) override {
    std::lock_guard lock(mu);
    // Noted before the scripted failure is thrown, so a refused request is still on record. The
    // server " docs " with "reconnect" is kept as "reconnect  docs ", with two spaces in the
    // middle.
    asked.push_back(action + " " + server);
    if (control_failure) std::rethrow_exception(control_failure);
    for (harness::MCPServer& s : servers) {
      if (s.Name != server) continue;
      // An own server cannot be acted on, which the service must report as unsupported and not as
      // failed.
      if (s.Own) throw base::Error(harness::ErrCannot);
      // "enable" and "reconnect" both end in "connected"; the service has checked the action
      // before it gets here.
      s.Status = action == "disable" ? "disabled" : "connected";
    }
  }
  std::mutex mu;  // guards the fields below
  std::vector<harness::MCPServer> servers;
  // Null means success. As exception pointers they can hold a Refusal or a plain error, which the
  // service words differently.
  std::exception_ptr list_failure, control_failure;
  std::vector<std::string> asked;
};

// The tool count is fixed at 3, so a test that looks at Tools compares with that number.
harness::MCPServer Server(std::string name, std::string status, bool own = false,
                          std::vector<std::string> actions = {}, std::string error = "") {
  harness::MCPServer s;
  s.Name = std::move(name);
  s.Status = std::move(status);
  s.Error = std::move(error);
  s.Tools = 3;
  s.Own = own;
  s.Actions = std::move(actions);
  return s;
}

// Puts live runs straight into the service, each with a scripted harness run, so no harness
// program has to be launched for a session under test.
class McpTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    StartLauncher();
    NewService(&clock_);
  }
  // A session of the agent made at that time; running with the run when one is given.
  void Agent(const std::string& id, const std::string& agent, int64_t created_ms,
             std::shared_ptr<harness::Run> run) {
    AddSession(id);
    // The row is rewritten in SQL because the tests need exact creation times and agent names,
    // which AddSession(id) does not take.
    st_->Commit([&](store::Tx& tx) {
      tx.Exec("UPDATE session_session SET agent_name = ?, created_at = ? WHERE id = ?", agent,
              created_ms, id);
    });
    // Keep returns a function that lets go again; TearDown calls them all.
    kept_.push_back(Keep(id));
    // With a null run the session stays a stored row with neither a runtime nor a live run, which
    // is how a test makes an idle one.
    if (!run) return;
    // Drops the "se_" prefix, so session "se_…01" gets runtime "rt_…01" and ids stay unique per
    // session.
    const std::string runtime = "rt_" + id.substr(3);
    AddCurrentRuntime(id, runtime);
    auto live = std::make_shared<LiveRun>();
    live->runtimeID = runtime;
    live->session = id;
    live->harness = "echo";
    live->run = std::move(run);
    // The live run goes in under the same id as the runtime row added above, so that the stored
    // runtime and the live one match when a session is looked up.
    ServicePeer::Adopt(*svc_, runtime, live);
  }
  // Zero-padded to 32 digits, so ids sort as text in the order of their numbers; the tie between
  // equal creation times relies on it.
  std::string Id(int n) { return fmt::format("se_{:032}", n); }
  api::ListAgentMCPServersResult List(const std::string& agent) {
    api::ListAgentMCPServersRequest req;
    req.AgentName = agent;
    return svc_->views().ListAgentMCPServers(req);
  }
  api::ControlSessionMCPServerResult Control(const std::string& id, const std::string& server,
                                             const std::string& action) {
    api::ControlSessionMCPServerRequest req;
    req.ID = id;
    req.Server = server;
    req.Action = action;
    return svc_->views().ControlSessionMCPServer(req);
  }
  void TearDown() override {
    // Runs before the base fixture is torn down, while what the functions refer to still exists.
    for (auto& release : kept_) release();
    ServiceTest::TearDown();
  }
  std::vector<std::function<void()>> kept_;
};

TEST_F(McpTest, AgentNamesAreCheckedBeforeAnything) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The bound is 64 characters: 64 letters pass and 65 do not. Letters outside ASCII and combining
  // marks pass; a space, a slash and the empty name do not.
  const std::vector<Case> cases = {
      {std::string(64, 'a'), true},
      {"Ωmega-日本語_1.x", true},
      {"e\u0301clair", true},  // a combining mark
      {std::string(65, 'a'), false},
      {"two words", false},
      {"a/b", false},
      {"", false},
  };
  for (const Case& c : cases) {
    api::ListAgentMCPServersRequest req;
    req.AgentName = c.name;
    // Thrown gives a null pointer when nothing was thrown. No session exists in this test, so an
    // accepted name yields an empty list.
    std::exception_ptr e = base::Thrown(
        [&] { EXPECT_TRUE(svc_->views().ListAgentMCPServers(req).Sessions->empty()); });
    if (c.ok) {
      EXPECT_FALSE(e) << c.name << ": " << base::TextOf(e);
      continue;
    }
    EXPECT_EQ(KeyOf(e), "session.agent_name_must_1_64_3") << c.name;
    // The refusal also points at the request field to blame.
    EXPECT_EQ(base::As<fail::Error>(e)->Field(), "agent_name");
  }
}

TEST_F(McpTest, ListsOnlyTheAgentsRunningSessionsNewestFirst) {
  auto run = [](std::string server) {
    auto r = std::make_shared<McpRun>();
    r->servers = {Server(std::move(server), "connected")};
    return r;
  };
  // An agent without sessions gets an empty list, not an error.
  EXPECT_TRUE(List("mia").Sessions->empty());
  // Two made at the same instant go by id; a newer one comes first.
  Agent(Id(3), "mia", 1000, run("third"));
  // Added after id 3 with the same time, so the order of insertion alone would give the wrong
  // answer for the tie.
  Agent(Id(2), "mia", 1000, run("second"));
  Agent(Id(1), "mia", 500, run("oldest"));
  Agent(Id(4), "mia", 2000, run("newest"));
  // At 3000 this would stand ahead of "newest" at 2000 if the agent's name were not compared.
  Agent(Id(5), "bo", 3000, run("another agent's"));
  Agent(Id(6), "mia", 4000, nullptr);  // not running
  const api::ListAgentMCPServersResult r = List("mia");
  std::vector<std::string> order;
  for (const auto& s : *r.Sessions) {
    order.push_back(s->SessionID + " " + (*s->Servers)[0]->Name);
    EXPECT_TRUE(s->Listed);
    EXPECT_EQ(s->Harness, "echo");
    EXPECT_EQ(s->Title, "t");
  }
  // By time 2000, then the two at 1000 by id, then 500. The idle session at 4000 would have come
  // first had it been listed.
  EXPECT_EQ(order, (std::vector<std::string>{Id(4) + " newest", Id(2) + " second", Id(3) + " third",
                                             Id(1) + " oldest"}));
  EXPECT_TRUE(List("nobody").Sessions->empty());
}

TEST_F(McpTest, EachSessionSaysWhatItsHarnessCouldList) {
  auto full = std::make_shared<McpRun>();
  full->servers = {Server("quav", "connected", true, {}),
                   Server("docs", "failed", false, {"reconnect", "disable"}, "spawn ENOENT")};
  auto failing = std::make_shared<McpRun>();
  // The second line must not reach the answer, which quotes only the text before the line feed.
  failing->list_failure = std::make_exception_ptr(base::Error("pipe closed\nat frame 3"));
  auto refusing = std::make_shared<McpRun>();
  refusing->list_failure =
      std::make_exception_ptr(harness::Refusal("mcp_status", "", "not now\nlater"));
  // Falling creation times fix the places: the sessions come back at index 0 to 3 in the order
  // they are added here.
  Agent(Id(1), "mia", 4000, full);
  Agent(Id(2), "mia", 3000, std::make_shared<QueuedRun>());  // lists nothing at all
  Agent(Id(3), "mia", 2000, failing);
  Agent(Id(4), "mia", 1000, refusing);
  const api::ListAgentMCPServersResult r = List("mia");
  ASSERT_EQ(r.Sessions->size(), 4u);
  const auto& listed = *(*r.Sessions)[0];
  ASSERT_EQ(listed.Servers->size(), 2u);
  EXPECT_FALSE(listed.Error);
  const api::MCPServer& own = *(*listed.Servers)[0];
  EXPECT_EQ(own.Name, "quav");
  EXPECT_TRUE(own.Own);
  // An empty error text from the harness becomes an absent Error, not an empty one.
  EXPECT_FALSE(own.Error);
  ASSERT_TRUE(own.Actions);
  EXPECT_TRUE(own.Actions->empty());
  const api::MCPServer& docs = *(*listed.Servers)[1];
  EXPECT_EQ(docs.Status, "failed");
  EXPECT_EQ(docs.Error, "spawn ENOENT");
  EXPECT_EQ(docs.Tools, 3);
  EXPECT_EQ(*docs.Actions, (std::vector<std::string>{"reconnect", "disable"}));

  const auto& none = *(*r.Sessions)[1];
  // A plain QueuedRun is no MCPRunner, which is told by Listed being false and not by an error.
  EXPECT_FALSE(none.Listed);
  EXPECT_TRUE(none.Servers->empty());
  EXPECT_FALSE(none.Error);
  const auto& failed = *(*r.Sessions)[2];
  // Still true after a failure: this harness can list, and Error says why it gave nothing this
  // time.
  EXPECT_TRUE(failed.Listed);
  EXPECT_TRUE(failed.Servers->empty());
  EXPECT_EQ(failed.Error, "its servers could not be read: pipe closed");
  EXPECT_EQ((*r.Sessions)[3]->Error, "its harness refused to list them: not now");
}

TEST_F(McpTest, ControlChecksTheActionThenTheServerName) {
  auto run = std::make_shared<McpRun>();
  Agent(Id(1), "mia", 1000, run);
  struct Case {
    std::string server, action, key;
  };
  // The first letter takes two bytes. A limit counted in bytes would refuse this name at 201;
  // counted in characters it is exactly at the limit.
  const std::string k200 = "\u00e9" + std::string(199, 's');  // 200 characters, 201 bytes
  const std::vector<Case> cases = {
      {"docs", "restart", "session.action_must_reconnect_disable_enable"},
      {"docs", "", "session.action_must_reconnect_disable_enable"},
      {"", "Enable", "session.action_must_reconnect_disable_enable"},  // the action goes first
      {"   ", "enable", "session.server_must_server_s_name"},
      {"", "enable", "session.server_must_server_s_name"},
      {k200 + "s", "enable", "session.server_must_server_s_name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyOf(base::Thrown([&] { Control(Id(1), c.server, c.action); })), c.key)
        << c.server.size() << " " << c.action;
  }
  // 200 characters are taken, and the name goes to the harness as it came.
  Control(Id(1), k200, "reconnect");
  // Not trimmed on its way, so the padding shows in what the run was asked.
  Control(Id(1), " docs ", "reconnect");
  std::lock_guard lock(run->mu);
  EXPECT_EQ(run->asked, (std::vector<std::string>{"reconnect " + k200, "reconnect  docs "}));
}

TEST_F(McpTest, ControlRefusalsSayWhoRefusedWhat) {
  Agent(Id(1), "mia", 1000, std::make_shared<QueuedRun>());
  Agent(Id(2), "mia", 1000, nullptr);
  auto run = std::make_shared<McpRun>();
  run->servers = {Server("quav", "connected", true)};
  Agent(Id(3), "mia", 1000, run);
  EXPECT_EQ(KeyOf(base::Thrown([&] { Control(Id(1), "docs", "enable"); })),
            "session.harness_s_adapter_lists_no");
  // Without a live run, finding it refuses as every input does.
  std::exception_ptr idle = base::Thrown([&] { Control(Id(2), "docs", "enable"); });
  // Checks that the refusal comes from the catalogue, without fixing which one it is.
  EXPECT_TRUE(base::As<fail::Error>(idle)) << base::TextOf(idle);
  // Compared with what reading the same unknown session gives, so the two must agree whatever that
  // key is.
  EXPECT_EQ(KeyOf(base::Thrown([&] { Control(Id(9), "docs", "enable"); })), KeyOf(base::Thrown([&] {
              api::GetSessionRequest req;
              req.ID = Id(9);
              svc_->sessions().Get(req);
            })));

  // The fake answers its own server with ErrCannot; the message then takes the harness's name,
  // "echo", from the stored session.
  std::exception_ptr own = base::Thrown([&] { Control(Id(3), "quav", "disable"); });
  EXPECT_EQ(KeyOf(own), "session.harness_does_not");
  EXPECT_EQ(base::As<fail::Error>(own)->Field(), "action");
  EXPECT_EQ(base::As<fail::Error>(own)->Message(), "the echo harness does not disable quav");

  {
    std::lock_guard lock(run->mu);
    // Thrown before the fake looks at its servers, so "docs" need not be among them.
    run->control_failure =
        std::make_exception_ptr(harness::Refusal("mcp_toggle", "busy", "a turn runs\ntry later"));
  }
  std::exception_ptr refused = base::Thrown([&] { Control(Id(3), "docs", "enable"); });
  EXPECT_EQ(KeyOf(refused), "session.harness_refused");
  EXPECT_EQ(base::As<fail::Error>(refused)->Message(),
            "the harness refused to enable docs: a turn runs");
  {
    std::lock_guard lock(run->mu);
    // Neither a Refusal nor ErrCannot, so it must land in the general "did not" failure, again cut
    // to its first line.
    run->control_failure = std::make_exception_ptr(base::Error("write: broken pipe\nmore"));
  }
  std::exception_ptr other = base::Thrown([&] { Control(Id(3), "docs", "reconnect"); });
  EXPECT_EQ(KeyOf(other), "session.harness_did_not");
  EXPECT_EQ(base::As<fail::Error>(other)->Message(),
            "the harness did not reconnect docs: write: broken pipe");
}

TEST_F(McpTest, ASuccessfulActionAnswersTheServersListedAfterIt) {
  auto run = std::make_shared<McpRun>();
  run->servers = {Server("quav", "connected", true), Server("docs", "disabled", false, {"enable"})};
  Agent(Id(1), "mia", 1000, run);
  const api::ControlSessionMCPServerResult r = Control(Id(1), "docs", "enable");
  ASSERT_TRUE(r.Session);
  EXPECT_EQ(r.Session->SessionID, Id(1));
  EXPECT_TRUE(r.Session->Listed);
  ASSERT_EQ(r.Session->Servers->size(), 2u);
  // The server began as "disabled", so "connected" can only come from a listing made after the
  // action.
  EXPECT_EQ((*r.Session->Servers)[1]->Status, "connected");
}

}  // namespace
}  // namespace quav::session::service
