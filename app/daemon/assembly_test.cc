/*
 * Opens whole hosts in one process and checks what they serve, log, lend and release. A fixture
 * test writes an entrypoint, loads it with Config, passes Opts and a build table to Host::Open,
 * then sends requests through Do or inspects a module that a changed builder row copied out. One
 * temporary folder holds configuration and data for the length of a test, so a second host in it
 * meets the first one's store and log. For the same reason a host is closed before the test opens
 * that store itself. The ServeInProcess test stands apart and needs only a bare gateway.
 */
#include "app/daemon/assembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/daemon/records_wiring.h"
#include "app/daemon/session_wiring.h"
#include "app/dbschema/memory/steps.h"
#include "app/internal/gateway/gateway.h"
#include "app/internal/owners/owners.h"
#include "app/internal/store/settings.h"
#include "app/internal/store/store.h"
#include "app/module/agent/module.h"
#include "app/module/agent/settings.h"
#include "app/module/link/module.h"
#include "app/module/link/settings.h"
#include "app/module/memory/dal/dal.h"
#include "app/module/memory/module.h"
#include "app/module/plugin/module.h"
#include "app/module/project/module.h"
#include "app/module/project/settings.h"
#include "app/module/records/module.h"
#include "app/module/records/service/service.h"
#include "app/module/records/settings.h"
#include "app/module/secretary/module.h"
#include "app/module/secretary/settings.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/module.h"
#include "app/module/session/service/service_testing.h"
#include "app/module/session/settings.h"
#include "app/module/speech/handler/handler.h"
#include "app/module/terminal/handler/handler.h"
#include "app/port/desktop.h"
#include "app/port/session.h"
#include "app/port/testing/desktop.h"
#include "base/build_tree_testing.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/http.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "server/api/model/account.h"
#include "server/api/model/codec.h"
#include "server/api/model/intercom.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"
#include "server/api/model/terminal.h"
#include "server/api/routes/routes.h"
#include "server/pkg/settings/settings.h"

namespace quav::daemon {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// What the test's closers and shells saw, in order.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so a caller can compare the list while another thread is
  // still adding to it.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;  // guards seen_
  std::vector<std::string> seen_;
};

// Shells that run nothing: a started shell ends when the test says so.
class FakeShells : public terminal::service::Shells, public terminal::service::Shutdowner {
 public:
  // The pointer is borrowed: the Events must outlive the shells. In the fixture events_ is
  // declared before shells_, and a test that replaces shells_ passes the same events_, so one list
  // gathers the shutdowns of all its hosts.
  explicit FakeShells(Events* events) : events_(events) {}
  void Input(const base::Context&, std::string_view, std::string_view) override {}
  terminal::service::Chunk Output(const base::Context&, std::string_view, int64_t, int,
                                  std::chrono::milliseconds) override {
    return {};
  }
  void Resize(const base::Context&, std::string_view, int, int) override {}
  std::shared_ptr<base::Queue<terminal::service::End>> Ended(const base::Context&,
                                                             std::string_view) override {
    // Hands out the same queue whatever terminal is named, so one fake can stand for one terminal
    // only. A test that ends several terminals makes a new fake for each.
    std::lock_guard lock(mu_);
    return ended_;
  }
  // Drops the terminal's name and only raises the signal. That is enough with one terminal per
  // fake, and a test reads it through forgotten().
  void Forget(std::string_view) override { forgotten_.Notify(); }
  void Start(const base::Context&, std::string_view, std::string_view, int, int) override {}
  void Stop(const base::Context&, std::string_view) override {}
  // The one shell call that is recorded. Each closed host should add exactly one entry, which is
  // how the tests count closes. It is recorded even for a host opened with an empty build table,
  // so it does not depend on the terminal module being built.
  void Shutdown(const base::Context&) override { events_->Add("shells shut down"); }

  // Ends the one shell started.
  void End() {
    // The queue is made together with the fake, so this may run before the host has asked for it
    // through Ended. The pointer is never replaced after construction, so it is read here without
    // mu_.
    terminal::service::End e;
    e.Exited = true;
    ended_->Push(e);
  }
  base::Signal& forgotten() { return forgotten_; }

 private:
  Events* events_;
  std::mutex mu_;  // guards nothing but the hand-out of ended_
  std::shared_ptr<base::Queue<terminal::service::End>> ended_ =
      std::make_shared<base::Queue<terminal::service::End>>(1);
  base::Signal forgotten_;
};

// A host over a real configuration folder and data folder in a temporary folder, the pipes
// launcher running the session service's stand-in harness, and the echo adapter.
class AssemblyTest : public ::testing::Test {
 protected:
  AssemblyTest() : tmp_("daemon_assembly_test") {}

  void SetUp() override {
    // The kind "echo" has to match in three places: this registration, the launcher's command just
    // below, and the "harness" field of the agents the tests create. A kind known to only one of
    // them would leave a session that cannot be started.
    adapters_->Register("echo", std::make_shared<session::harness::echo::Adapter>());
    session::launcher::pipes::Options o;
    // FAKE_HARNESS is a macro the build has to define as the command to run. It is a real child
    // process on pipes, so a test that starts a session has a harness running until the host
    // closes.
    o.Harnesses["echo"].Command = {FAKE_HARNESS};
    launcher_ = std::make_unique<session::launcher::pipes::Launcher>(std::move(o));
    shells_ = std::make_shared<FakeShells>(&events_);
    base::MakeDirs(ConfDir());
  }
  void TearDown() override {
    // The host is closed before the fixture's members go, because it works with the launcher and
    // the harness table through plain pointers. Tests that closed it already are fine, since a
    // second Close does nothing; tests that reset it leave a null host_, hence the check.
    if (host_) host_->Close();
    host_.reset();
  }

  std::string ConfDir() const { return tmp_.path() + "/conf"; }
  // Not created by SetUp, unlike the configuration folder: the test of the required options checks
  // that a refused Open leaves it absent.
  std::string DataDir() const { return tmp_.path() + "/data"; }
  // Asks the layout for the folder instead of spelling the path, so the tests look for host.log
  // and the store where the host puts those of the owner "local".
  std::string OwnerDir() const { return owners::Layout{.Root = DataDir()}.Dir("local"); }

  // The configuration of the modules the host declares, from an entrypoint of that text; the
  // terminal module may be replaced by another declaration of it.
  std::shared_ptr<conf::Config> Config(
      const std::string& entrypoint = "{}",
      std::shared_ptr<const settings::Module> terminal = terminal::handler::DeclareSettings(),
      std::vector<std::shared_ptr<const settings::Module>> more = {}) {
    // Each call replaces the entrypoint written before it, so a second Config() in one test drops
    // the earlier settings. Tests that change a setting under a running host write this same file
    // directly.
    base::WriteFileAtomic(ConfDir() + "/entrypoint.json", entrypoint);
    conf::Inputs in;
    in.Flags["config"] = ConfDir();
    in.Flags["data-dir"] = DataDir();
    // No variable is ever found, and the system name and home folder are fixed below, so the
    // settings come out the same whatever machine or shell runs the tests.
    in.Env = [](std::string_view) { return std::optional<std::string>(); };
    in.GOOS = "linux";
    in.Home = tmp_.path();
    // The secretary's settings are left out on purpose: with this list its service is not mounted
    // and its path answers 404. The test of the lent faces passes them in through more and gets a
    // secretary.
    std::vector<std::shared_ptr<const settings::Module>> modules = {
        conf::Host(),        conf::Harness(),
        store::Settings(),   agent::Settings(),
        link::Settings(),    records::Settings(),
        session::Settings(), project::Settings(),
        std::move(terminal), speech::handler::DeclareSettings()};
    for (auto& m : more) modules.push_back(std::move(m));
    return conf::Config::Load(modules, in);
  }
  // Not resident unless asked: such a host keeps no host log, keeps no record copies and opens no
  // terminals. Server is left unset, so the assembly makes its own account-server client. The
  // launcher and the harness table go in as plain pointers and must outlive the host, while the
  // shells and adapters are shared.
  Options Opts(std::shared_ptr<conf::Config> config, bool resident = false) {
    Options o;
    o.Config = std::move(config);
    o.Launcher = launcher_.get();
    o.Terminals = shells_;
    o.Harnesses = &table_;
    o.Adapters = adapters_;
    o.Version = "1.2.3";
    o.Resident = resident;
    return o;
  }
  struct Answer {
    int status;
    std::string body;
  };
  // Runs the request straight through the host's handler, with no socket, and returns what the
  // recorder caught once ServeHTTP is back. It needs host_ to be set. Writes carry their command
  // id in the body, except DELETE, which has no body here and puts it in the query.
  Answer Do(std::string method, std::string target, std::string body = {}) {
    auto r = base::http::Request::Make(std::move(method), std::move(target), std::move(body));
    base::http::RecordingWriter w;
    host_->Handler()->ServeHTTP(w, r);
    return {w.status(), w.body()};
  }
  // The host's own table, with the session module kept for the test as it is built.
  std::vector<ModuleBuilder> Keeping(std::shared_ptr<session::Module>* into) {
    // Only the session row's Build is swapped, in place, so the build order is unchanged and the
    // modules after it still find the session. The pointer is written while Host::Open runs and
    // must be valid until then. It is a shared hold: the module object stays readable after the
    // host has closed it, until the test lets go.
    std::vector<ModuleBuilder> table = Builders();
    for (ModuleBuilder& b : table) {
      if (b.Name != "session") continue;
      b.Build = [into](Assembly& a) {
        BuildSession(a);
        *into = a.session();
      };
    }
    return table;
  }
  // The owner's store, opened by the test itself.
  std::unique_ptr<store::Store> OpenStore(const std::string& device = "") {
    // Used only before a host is opened or after it is closed, never beside an open one.
    // Succeeding after a close is the proof that the host released the store. The device id
    // matters where a test wants the store to carry one of its own; the others leave it empty.
    store::Options o;
    o.Dir = OwnerDir();
    o.ReceiptRetention = base::kHour;
    o.DeviceID = device;
    return store::Open(o);
  }
  // The host log's records in the order written.
  std::vector<nlohmann::json> LogLines() {
    std::vector<nlohmann::json> out;
    std::string text = base::ReadFile(OwnerDir() + "/host.log");
    size_t at = 0;
    // Walks the text line by line. With "a\nb\n" the position goes 0, 2, 4 and stops at the size,
    // giving two records: the final newline adds no empty one. A last line without a newline is
    // still taken. Anything that is not JSON, an empty line in the middle included, throws and
    // fails the test.
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(nlohmann::json::parse(text.substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }
  // Members are destroyed in reverse order, so the temporary folder goes last and the host first,
  // ahead of the launcher, shells, adapters and table it uses. Keep host_ at the end when adding a
  // member.
  base::TempDir tmp_;
  Events events_;
  session::service::OneHarness table_;
  std::shared_ptr<session::harness::Adapters> adapters_ =
      std::make_shared<session::harness::Adapters>();
  std::unique_ptr<session::launcher::pipes::Launcher> launcher_;
  std::shared_ptr<FakeShells> shells_;
  std::unique_ptr<Host> host_;
};

TEST_F(AssemblyTest, TheLauncherAndTheConfigurationAreRequired) {
  // The empty options lack both things, and the failure names the launcher: it is checked first.
  // With a launcher set, the next call reaches the check of the configuration.
  EXPECT_TRUE(base::ThrowsText([] { Host::Open(Options{}); }, "daemon: a launcher is required"));
  Options o;
  o.Launcher = launcher_.get();
  EXPECT_TRUE(base::ThrowsText([&] { Host::Open(o); }, "daemon: a configuration is required"));
  EXPECT_FALSE(Exists(DataDir())) << "nothing is opened";
}

TEST_F(AssemblyTest, ServesTheBuiltModulesAndNamesAllEleven) {
  std::shared_ptr<session::Module> session;
  host_ = Host::Open(Opts(Config()), Keeping(&session));
  // The host gives out its gateway as a plain handler. The cast is needed to read the mounted
  // prefixes, and it would fail if the host ever wrapped the gateway in another handler.
  auto* gw = dynamic_cast<gateway::Gateway*>(host_->Handler().get());
  ASSERT_NE(gw, nullptr);
  // The records module answers the account services but admin at their own prefixes.
  EXPECT_THAT(
      gw->Mounted(),
      ElementsAre("/agent/v1/", "/automation/v1/", "/chat/v1/", "/devices/v1/", "/flow/v1/",
                  "/host/v1/", "/identity/v1/", "/intake/v1/", "/intercom/v1/", "/link/v1/",
                  "/memory/v1/", "/plugin/v1/", "/project/v1/", "/records/v1/", "/session/v1/",
                  "/sessions/v1/", "/speech/v1/", "/terminal/v1/", "/voice/v1/", "/webhooks/v1/"));
  // This list is not the list of built modules: it names the secretary although its service is not
  // mounted, as the 404 below shows. To learn what is served, read the gateway's prefixes instead.
  EXPECT_THAT(host_->Services(),
              ElementsAre("project", "link", "records", "agent", "memory", "session", "secretary",
                          "speech", "terminal", "plugin", "host"));
  EXPECT_EQ(Do("GET", "/secretary/v1/status").status, 404) << "modules not built are not mounted";
  EXPECT_EQ(Do("GET", "/admin/v1/accounts").status, 404) << "admin is the server's own";
  // Signed out, the personal owner's projects are answered here.
  Answer projects = Do("GET", "/project/v1/projects");
  EXPECT_EQ(projects.status, 200) << projects.body;

  // A person's session runs as an Agent this device hosts: one it does not host is refused.
  Answer refused = Do("POST", "/session/v1/sessions",
                      R"({"write_meta":{"command_id":"c1"},"agent_name":"mia"})");
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("session.device_hosts_no_agent_account"));

  // Once this device hosts the Agent, its session is made in the owner's store and read and
  // started through the handler.
  ASSERT_TRUE(session);
  // The Agent has to exist before the second try at a session, and its workdir names a real folder
  // by its absolute path. The request is otherwise the one refused above, so the hosted Agent is
  // what makes the difference.
  base::MakeDirs(tmp_.path() + "/work");
  Answer hosted = Do("POST", "/agent/v1/agents",
                     R"({"write_meta":{"command_id":"a1"},"name":"mia","harness":"echo",)"
                     R"("workdir":")" +
                         tmp_.path() + R"(/work"})");
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  Answer made = Do("POST", "/session/v1/sessions",
                   R"({"write_meta":{"command_id":"c2"},"agent_name":"mia"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = api::FromJSON<api::CreateSessionResult>(made.body).Session->ID;
  Answer got = Do("GET", "/session/v1/sessions/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(api::FromJSON<api::GetSessionResult>(got.body).Summary->Session->ID, id);
  Answer started =
      Do("POST", "/session/v1/sessions/" + id + "/start", R"({"write_meta":{"command_id":"c3"}})");
  EXPECT_EQ(started.status, 200) << started.body;

  // The host closes with a harness running: the store is left closed.
  host_->Close();
  EXPECT_NO_THROW(OpenStore()->Close());
}

TEST_F(AssemblyTest, TheRecordsAreHandedTheSessionModulesRequestStamps) {
  // A post without its command id, and an op file named by a relative path: refused by the
  // session service.
  api::PostToChatRequest post;
  // Neither request has a command id. The post is refused for that, but the attach is refused for
  // its relative path, so the path is what its failure must name.
  post.Chat = "ch_1";
  api::AttachSessionOpFileRequest attach;
  attach.SessionID = "se_1";
  attach.Path = "docs/a.txt";
  // Four of the six are stamped and two are not, so the filter below has to drop something. It
  // keeps this order, which is why the expected list can be compared in order.
  const std::vector<std::string> ops = {"intercom.MessageSession",   "intercom.PostToChat",
                                        "intercom.UpdatePostedCard", "sessions.AttachSessionOpFile",
                                        "sessions.SendSessionOp",    "chat.ListChats"};
  std::shared_ptr<session::Module> session;
  host_ = Host::Open(Opts(Config()), Keeping(&session));
  ASSERT_TRUE(session && session->Stamps);
  port::RequestStamps& stamps = *session->Stamps;
  std::vector<std::string> keys;
  for (const std::string& op : ops) {
    if (stamps.Stamps(op)) keys.push_back(op);
  }
  EXPECT_THAT(keys, ElementsAre("intercom.MessageSession", "intercom.PostToChat",
                                "intercom.UpdatePostedCard", "sessions.AttachSessionOpFile"));
  // An op it does not stamp gets its request back as it came.
  EXPECT_EQ(stamps.Stamp("chat.ListChats", api::PostToChatRequest::kDescription, &post).get(),
            &post);
  EXPECT_THAT(base::FailureText([&] {
                stamps.Stamp("intercom.PostToChat", api::PostToChatRequest::kDescription, &post);
              }),
              HasSubstr("command_id"));
  EXPECT_THAT(base::FailureText([&] {
                stamps.Stamp("sessions.AttachSessionOpFile",
                             api::AttachSessionOpFileRequest::kDescription, &attach);
              }),
              HasSubstr("path must be absolute"));
}

TEST_F(AssemblyTest, TheProjectsSkillsAreHandedTheAgentsThatSelectThem) {
  host_ = Host::Open(Opts(Config()));
  Answer skill = Do("POST", "/project/v1/skills",
                    R"({"write_meta":{"command_id":"s1"},"name":"lint","content":"Lint it."})");
  ASSERT_EQ(skill.status, 200) << skill.body;
  const std::string id = api::FromJSON<api::SkillResult>(skill.body).Skill->ID;
  base::MakeDirs(tmp_.path() + "/work");
  Answer hosted = Do("POST", "/agent/v1/agents",
                     R"({"write_meta":{"command_id":"a1"},"name":"mia","harness":"echo",)"
                     R"("workdir":")" +
                         tmp_.path() + R"(/work","skill_ids":[")" + id + R"("]})");
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  // The project service asks the agent module, built after it, which agents select the skill.
  Answer uses = Do("GET", "/project/v1/skills/" + id + "/uses");
  ASSERT_EQ(uses.status, 200) << uses.body;
  EXPECT_THAT(uses.body, HasSubstr(R"("agent":"mia")"));
  // The Agent still selects the skill, so a plain delete is refused and must leave both as they
  // were. The second delete has its own command id and asks with unselect=true for the selection
  // to be removed too, which lets it through.
  Answer refused = Do("DELETE", "/project/v1/skills/" + id + "?command_id=d1");
  EXPECT_THAT(refused.body, HasSubstr("project.skill_selected_by_agents")) << refused.status;
  Answer deleted = Do("DELETE", "/project/v1/skills/" + id + "?command_id=d2&unselect=true");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
}

// A session of this host's store with a runtime, and one message, turn and held request after
// it, in that order; their positions.
struct Stored {
  int64_t message = 0, turn = 0, request = 0;
};
// Writes everything in one commit, the session first and its runtime next, since the other rows
// carry both ids. NextSeq draws from one counter per session for all three kinds, so message <
// turn < request. That lets a reader use the position of a message as the starting point for
// turns.
Stored StoreSession(store::Store& st, const std::string& id, base::Time at) {
  Stored out;
  st.Commit([&](store::Tx& tx) {
    session::model::Session s;
    s.ID = id;
    s.ProjectID = "p";
    s.Title = "t";
    s.Harness = "echo";
    s.State = session::model::State::kActive;
    s.Version = 1;
    session::dal::InsertSession(tx, s);
    session::model::Runtime rt;
    rt.ID = "rt_1";
    rt.SessionID = id;
    rt.Generation = 1;
    rt.State = session::model::RuntimeState::kExited;
    rt.StartedAt = rt.ObservedAt = at;
    session::dal::InsertRuntime(tx, rt);

    session::model::Message m;
    m.ID = "ms_1";
    m.SessionID = id;
    m.RuntimeID = rt.ID;
    m.ExtID = "agent-ms_1";
    m.Author = session::model::Author::kAgent;
    m.Text = "hello";
    m.Revision = 1;
    m.Final = true;
    m.CreatedAt = m.UpdatedAt = at;
    m.Seq = out.message = session::dal::NextSeq(tx, id);
    session::dal::InsertMessage(tx, m);
    session::model::Turn t;
    t.ID = "tu_1";
    t.SessionID = id;
    t.RuntimeID = rt.ID;
    t.ExtID = "t1";
    t.State = session::model::TurnState::kEnded;
    // The only time the turn is given. The usage read from this same moment finds it and the read
    // from one second later does not, so the lower bound of UsageTurns includes its own moment.
    t.OpenedAt = at;
    t.Seq = out.turn = session::dal::NextSeq(tx, id);
    session::dal::InsertTurn(tx, t);
    session::model::Request q;
    q.ID = "rq_1";
    q.SessionID = id;
    q.RuntimeID = rt.ID;
    q.ExtID = "q1";
    q.Kind = "question";
    q.Text = "go on?";
    q.State = session::model::RequestState::kOpen;
    q.CreatedAt = at;
    q.Seq = out.request = session::dal::NextSeq(tx, id);
    session::dal::InsertRequest(tx, q);
  });
  return out;
}

TEST_F(AssemblyTest, TheRecordsAreHandedTheReadsOfThisHostsSessions) {
  const std::string id = "se_00000000000000000000000000000001";
  const base::Time at = base::FromUnixMilli(1'800'000'000'000);
  store::Store* st = nullptr;
  std::shared_ptr<session::Module> session;
  std::vector<ModuleBuilder> table = Keeping(&session);
  // A row added at the end runs after every module is built and is handed the Assembly, which is
  // the way for a test to reach inside. The store still belongs to the Assembly: the pointer is
  // good only until the host closes.
  table.push_back({"probe", [&](Assembly& a) { st = a.st(); }});
  host_ = Host::Open(Opts(Config()), table);
  ASSERT_TRUE(session && session->Own && st);
  // One object answers both ports: Own gives the sessions' rows page by page, and the same object
  // gives the usage turns. Both pointers are borrowed from the module, which session keeps alive.
  port::OwnSessions* own = session->Own.get();
  port::LocalTurns* turns = session->Own.get();
  // No session is this host's yet, nor any usage turn.
  EXPECT_FALSE(own->Owns(id));
  EXPECT_TRUE(turns->UsageTurns(at).empty());
  const Stored stored = StoreSession(*st, id, at);

  // The same readers, once the session is in the store.
  EXPECT_TRUE(own->Owns(id));
  EXPECT_FALSE(own->Owns("se_00000000000000000000000000000009"));
  // The position is exclusive and next is that of the last item, so feeding next back continues
  // without repeats. Say the message is at M: reading after 0 gives it with next M, reading
  // messages after M gives an empty page, and reading turns after M gives the turn, whose position
  // is higher.
  port::OwnPage<api::Message> messages = own->MessagesAfter(id, 0, 10);
  ASSERT_EQ(messages.items.size(), 1u);
  EXPECT_EQ(messages.items[0]->Text, "hello");
  EXPECT_EQ(messages.next, stored.message);
  EXPECT_TRUE(own->MessagesAfter(id, stored.message, 10).items.empty());
  port::OwnPage<api::Turn> after = own->TurnsAfter(id, stored.message, 10);
  ASSERT_EQ(after.items.size(), 1u);
  EXPECT_EQ(after.items[0]->ID, "tu_1");
  EXPECT_EQ(after.next, stored.turn);
  port::OwnPage<api::HeldRequest> held = own->RequestsAfter(id, stored.turn, 10);
  ASSERT_EQ(held.items.size(), 1u);
  EXPECT_EQ(held.items[0]->Text, "go on?");
  EXPECT_EQ(held.next, stored.request);
  // A session gone between Owns and the read fails the read as the session service refuses it.
  EXPECT_THAT(
      base::FailureText([&] { own->TurnsAfter("se_00000000000000000000000000000009", 0, 10); }),
      HasSubstr("no session se_00000000000000000000000000000009 on this device"));

  std::vector<std::shared_ptr<api::UsageTurn>> usage = turns->UsageTurns(at);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]->Session, id);
  EXPECT_EQ(usage[0]->Device, host_->DeviceID());
  EXPECT_TRUE(turns->UsageTurns(at + base::kSecond).empty());
}

TEST_F(AssemblyTest, OnlyAResidentHostKeepsCopiesAndReadsTheCacheKeepLive) {
  // records.sync is on, but a host inside another command keeps no copies.
  host_ = Host::Open(Opts(Config(R"({"records":{"sync":true}})")));
  Answer status = Do("GET", "/records/v1/sync");
  ASSERT_EQ(status.status, 200) << status.body;
  auto sync = api::FromJSON<api::GetSyncStatusResult>(status.body);
  EXPECT_FALSE(sync.Enabled);
  EXPECT_EQ(sync.Why.value_or(""),
            "this host does not keep copies: only a resident host does, with records.sync on");
  host_->Close();
  host_.reset();

  std::shared_ptr<conf::Config> cfg = Config();
  // An empty function means there is no keep time to ask for: either the host is not resident or
  // it has no configuration. Callers have to test it before calling it.
  EXPECT_FALSE(CacheKeep(false, cfg.get()));
  EXPECT_FALSE(CacheKeep(true, nullptr));
  std::function<base::Duration()> keep = CacheKeep(true, cfg.get());
  ASSERT_TRUE(keep);
  // Nothing is set in the entrypoint, so this is the default: 30 days, or 720 hours. The function
  // is then called again after the file changed, without a new one being made, and must give 0. It
  // reads the setting at each call and does not remember the first answer.
  EXPECT_EQ(keep(), 30 * 24 * base::kHour);
  base::WriteFileAtomic(ConfDir() + "/entrypoint.json", R"({"records":{"cache_keep":"0s"}})");
  EXPECT_EQ(keep(), base::Duration(0));
}

TEST_F(AssemblyTest, TheStoresDeviceIDWins) {
  const std::string stored = "dev_" + std::string(32, 'a');
  owners::Layout lay{.Root = DataDir()};
  // Sets up a disagreement. The owner's folder is recorded with an id ending in b's, and then its
  // store is created with the one ending in a's. Opening the host must take the store's id and
  // also correct the owner's record, which the last line reads back.
  lay.Open("local", [] { return "dev_" + std::string(32, 'b'); });
  OpenStore(stored)->Close();

  host_ = Host::Open(Opts(Config()));
  EXPECT_EQ(host_->DeviceID(), stored);
  ASSERT_TRUE(lay.Who("local"));
  EXPECT_EQ(lay.Who("local")->DeviceID, stored);
}

TEST_F(AssemblyTest, OnlyAResidentHostKeepsAHostLog) {
  host_ = Host::Open(Opts(Config()), {});
  host_->Close();
  EXPECT_FALSE(Exists(OwnerDir() + "/host.log"));

  host_ = Host::Open(Opts(Config(), true), {});
  const std::string device = host_->DeviceID();
  std::vector<nlohmann::json> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "host starting");
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["version"], "1.2.3");
  EXPECT_EQ(lines[0]["pid"], ::getpid());
  EXPECT_EQ(lines[0]["device"], device);
  EXPECT_EQ(lines[1]["msg"], "host started");
  // The table given was empty, yet all eleven names are logged: like Services(), this line lists
  // the host's modules by name and not those built.
  EXPECT_EQ(lines[1]["services"],
            "project,link,records,agent,memory,session,secretary,speech,terminal,plugin,host");

  host_->Close();
  lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["msg"], "host stopped");
  EXPECT_EQ(lines[2].size(), 3u) << "time, level and msg alone: " << lines[2];
  // Two entries for the two hosts of this test. Putting the second host in host_ destroys the
  // first, already closed, and that must not add a third.
  EXPECT_THAT(events_.Seen(), ElementsAre("shells shut down", "shells shut down"));
}

TEST_F(AssemblyTest, AHostLogThatCannotOpenIsNoFailure) {
  base::MakeDirs(OwnerDir() + "/host.log");  // a folder where the file would be
  host_ = Host::Open(Opts(Config(), true), {});
  host_->Close();
  EXPECT_THAT(events_.Seen(), ElementsAre("shells shut down"));
}

TEST_F(AssemblyTest, CloseEndsTheModulesOnceAndTheStoreAfterThem) {
  std::shared_ptr<session::Module> session;
  host_ = Host::Open(Opts(Config(), true), Keeping(&session));
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->Notifier) << "a resident host's own notifier, held by the session module";
  host_->Close();
  // The second call has to be silent: the shells are shut down once, not twice.
  host_->Close();
  EXPECT_THAT(events_.Seen(), ElementsAre("shells shut down"));
  EXPECT_FALSE(session->Notifier) << "gone with the session module's close";
  // The test's own hold would keep the module object alive past the host, so it is dropped before
  // the store is opened again.
  session.reset();
  // The store was closed after the modules: another opens it at once.
  EXPECT_NO_THROW(OpenStore()->Close());
}

TEST_F(AssemblyTest, AFailingBuilderClosesWhatWasBuiltAndNamesItself) {
  // Its text differs from the thrown one, so the catch below checks two separate things: the
  // message is "it broke" behind the module's name, and the error still matches this sentinel
  // after Open has wrapped it.
  static constexpr base::Sentinel kBroken{"broken"};
  // The session module as it is built, not held: it must be gone with the failed start.
  std::weak_ptr<session::Module> session;
  std::vector<ModuleBuilder> table = Builders();
  for (ModuleBuilder& b : table) {
    if (b.Name != "session") continue;
    b.Build = [&session](Assembly& a) {
      BuildSession(a);
      session = a.session();
    };
  }
  // Goes after the whole host's table, so every module has been built when it throws and all of
  // them must be closed again. The name in the failure comes from this row, not from the error.
  // The row after it shows that Open stops at the first failure.
  table.push_back({"secretary", [](Assembly&) { throw base::Error(kBroken, "it broke"); }});
  table.push_back({"never", [](Assembly&) { ADD_FAILURE() << "built after the failure"; }});
  try {
    Host::Open(Opts(Config(), true), table);
    ADD_FAILURE() << "opened";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.text(), "daemon: start secretary: it broke");
    EXPECT_TRUE(base::Is(e, kBroken));
  }
  EXPECT_TRUE(session.expired()) << "the modules built before the failure are gone";
  // The store was closed after them: another opens it at once.
  EXPECT_NO_THROW(OpenStore()->Close());

  // A mount under a name the route table lacks fails the same way, keeping the gateway's word.
  table = {{"stray", [](Assembly& a) {
              a.Mount("nothing", std::make_shared<base::http::HandlerFunc>(
                                     [](base::http::ResponseWriter&, base::http::Request&) {}));
            }}};
  // The prefix appears twice because two places speak: Open adds "daemon: start stray: " and
  // Mount's own failure, "daemon: service nothing has no route table", follows unchanged.
  EXPECT_TRUE(base::ThrowsText([&] { Host::Open(Opts(Config()), table); },
                               "daemon: start stray: daemon: service nothing has no route table"));
  // The first row succeeds with no other module in the table, so the session builder copes without
  // those normally built before it. The second mounts the same prefix, and the failure carries its
  // row name, "again".
  table = {{"session", BuildSession}, {"again", BuildSession}};
  EXPECT_TRUE(base::ThrowsText([&] { Host::Open(Opts(Config()), table); },
                               "daemon: start again: gateway: prefix /session/v1/ is already "
                               "mounted"));
}

// The rows of the memory module's register in a store.
int64_t RegisterRows(store::Store& st) {
  // Starts at -1 so that a query that never delivered its row cannot pass for an empty register.
  int64_t n = -1;
  st.Read([&](store::Tx& tx) {
    tx.Query("SELECT count(*) FROM memory_turn", {}, [&](const store::Row& r) { n = r.Int64(0); });
  });
  return n;
}

TEST_F(AssemblyTest, NoModuleWorksBeforeEveryModuleIsBuilt) {
  // A row of the register, which a resident host that is signed out keeps none of.
  {
    std::unique_ptr<store::Store> st = OpenStore();
    // No host has opened this store yet, so the memory module's table must be created here before
    // a row can go in. The store is closed again before the host opens it.
    st->Migrate(dbschema::memory::kService, dbschema::memory::Steps());
    st->Commit([](store::Tx& tx) { memory::dal::OpenLive(tx, "ac_1", "1", "q", "1", "se_1", 1); });
    st->Close();
  }
  std::vector<std::string> running;
  // Both this and sessions_lent start at the value the checks reject, so the test fails if the
  // probe never runs.
  int64_t rows = -1;
  bool sessions_lent = true;
  store::Store* st = nullptr;
  std::vector<ModuleBuilder> table = Builders();
  // Built after every module, before any is lent its faces or starts.
  table.push_back({"probe", [&](Assembly& a) {
                     st = a.st();
                     if (a.link()->task.Running()) running.push_back("link");
                     if (a.records()->task.Running()) running.push_back("records");
                     if (a.agent()->task.Running()) running.push_back("agent");
                     if (a.memory()->task.Running()) running.push_back("memory");
                     rows = RegisterRows(*a.st());
                     sessions_lent = static_cast<bool>(a.records()->FromSessions.Own.Hold());
                   }});
  host_ = Host::Open(Opts(Config(), true), table);
  EXPECT_THAT(running, IsEmpty());
  EXPECT_EQ(rows, 1) << "built, the memory module had emptied nothing";
  EXPECT_FALSE(sessions_lent) << "the session module's faces are lent once all are built";
  ASSERT_NE(st, nullptr);
  // Read directly after Open, with no waiting: the register has to be emptied by the time Open
  // returns, not some time later by a background task.
  EXPECT_EQ(RegisterRows(*st), 0) << "started, the memory module emptied the register";
}

TEST_F(AssemblyTest, EachModuleTakesBackTheFacesItLentAsItCloses) {
  // The Assembly lives as long as the Host, so the pointer taken during the build stays good here
  // while the test closes modules one at a time behind the host's back.
  Assembly* assembly = nullptr;
  std::vector<ModuleBuilder> table = Builders();
  table.push_back({"probe", [&](Assembly& a) { assembly = &a; }});
  host_ = Host::Open(
      Opts(Config("{}", terminal::handler::DeclareSettings(), {secretary::Settings()})), table);
  ASSERT_NE(assembly, nullptr);
  Assembly& a = *assembly;
  ASSERT_TRUE(a.project() && a.records() && a.agent() && a.session() && a.secretary() &&
              a.plugin());
  // Each module that lends, in the closing order, and whether each face it lent is still lent to
  // the modules built before it, which close after it.
  struct Lender {
    std::string name;
    std::function<void()> close;
    std::function<std::vector<bool>()> lent;
  };
  // Each lent function looks only at borrowers, which close later than the lender, so they are
  // still open when asked. The order therefore matters: closing the agents first, for example,
  // would end a module that others still hold. A new face lent to an earlier module needs an entry
  // here.
  const std::vector<Lender> lenders = {
      {"plugin", [&] { a.plugin()->Close(); },
       [&] {
         return std::vector<bool>{static_cast<bool>(a.secretary()->FromPlugins.Voice.Hold()),
                                  static_cast<bool>(a.session()->Later->PluginTools.Hold())};
       }},
      {"secretary", [&] { a.secretary()->Close(); },
       [&] { return std::vector<bool>{static_cast<bool>(a.session()->Later->Secretary.Hold())}; }},
      {"session", [&] { a.session()->Close(); },
       [&] {
         const records::service::SessionReads& reads = a.records()->FromSessions;
         return std::vector<bool>{static_cast<bool>(reads.Stamps.Hold()),
                                  static_cast<bool>(reads.Turns.Hold()),
                                  static_cast<bool>(reads.Own.Hold())};
       }},
      {"agent", [&] { a.agent()->Close(); },
       [&] { return std::vector<bool>{static_cast<bool>(a.project()->FromAgents.Skills.Hold())}; }},
  };
  for (const Lender& l : lenders) {
    SCOPED_TRACE(l.name);
    // Checked just before each close, this also shows that the lenders closed earlier took back
    // only their own. After the plugins have closed, the secretary's face must still be lent to
    // the sessions. The host's own Close in TearDown then goes over these modules again, so a
    // second close of a module has to be harmless.
    EXPECT_THAT(l.lent(), Each(true)) << "lent when the host was assembled";
    l.close();
    EXPECT_THAT(l.lent(), Each(false)) << "taken back as the lender closed";
  }
}

TEST_F(AssemblyTest, OnlyTheExactWordKeepsEndedTerminals) {
  // The declared setting takes only its choices; another declaration lets any text through, so
  // that the reading of it is what is tested.
  auto loose = settings::Declare(
      "terminal", {settings::String("shell", "", settings::Label("Shell", "Shell")),
                   settings::String("start_dir", "", settings::Label("Start", "Start")),
                   settings::String("ended", "keep", settings::Label("Ended", "Ended")),
                   settings::Int("max", 32, settings::Label("Max", "Max"))});
  struct Case {
    std::string ended;
    bool kept;
  };
  // Gives the cases the command ids t1 to t4.
  int n = 0;
  for (const Case& c :
       {Case{"keep", true}, Case{" keep", false}, Case{"KEEP", false}, Case{"close", false}}) {
    SCOPED_TRACE(c.ended);
    // One store for all the cases: each opens under a command id of its own.
    const std::string command = "t" + std::to_string(++n);
    // A new fake for each case, since the signal and the queue of ends belong to one terminal. It
    // has to be made before Opts, which copies shells_ into the options.
    shells_ = std::make_shared<FakeShells>(&events_);
    // Terminals open only in a resident host.
    host_ = Host::Open(Opts(Config(R"({"terminal":{"ended":")" + c.ended + R"("}})", loose), true));
    Answer opened = Do("POST", "/terminal/v1/terminals",
                       R"({"write_meta":{"command_id":")" + command + R"("}})");
    ASSERT_EQ(opened.status, 200) << opened.body;
    shells_->End();
    // Kept: the terminal shows it ended; not kept: the shells are told to forget it.
    auto settled = [&] {
      // Either outcome ends the wait, so a wrong one is reported by the checks below at once
      // instead of after the full time. The end arrives through a queue and is handled by the host
      // in its own time, so the test has to poll, for 10 seconds at most.
      if (shells_->forgotten().Notified()) return true;
      auto l = api::FromJSON<api::ListTerminalsResult>(Do("GET", "/terminal/v1/terminals").body);
      return !l.GetItems().empty() && !l.GetItems()[0]->Running;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Kept, the terminal is listed as ended and the signal stays down. With " keep", whose leading
    // space makes it another word, the list is empty and the signal is up. This relies on the
    // terminal having left the list by the time the shells are told to forget it.
    auto l = api::FromJSON<api::ListTerminalsResult>(Do("GET", "/terminal/v1/terminals").body);
    EXPECT_EQ(l.GetItems().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(shells_->forgotten().Notified(), !c.kept);
    // The next case opens the same owner's store, so this host has to let go of it first.
    host_->Close();
  }
}

TEST_F(AssemblyTest, TheSpeechModuleIsMountedWhenOff) {
  // Switching speech off does not unmount it: the status route still answers 200 and says that it
  // is off, where a missing module would give 404.
  host_ = Host::Open(Opts(Config(R"({"speech":{"enabled":false}})")));
  Answer status = Do("GET", "/speech/v1/status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_THAT(status.body, HasSubstr(R"("off":true)"));
}

TEST_F(AssemblyTest, NoticesOffNeverAskTheNotifier) {
  port::testing::FakeNotifier notifier;
  std::shared_ptr<session::Module> session;
  Options o = Opts(Config(R"({"session":{"notify":"off","notify_delay":"0s"}})"), true);
  o.Notifier = &notifier;
  host_ = Host::Open(o, Keeping(&session));
  EXPECT_EQ(notifier.calls, 0);
}

TEST_F(AssemblyTest, BusyFollowsTheSessionService) {
  host_ = Host::Open(Opts(Config()));
  // The probe is a pair of functions the caller keeps. It is still called after Close, and host_
  // is closed but not reset, so the Host behind it is still there.
  BusyProbe busy = host_->Busy();
  ASSERT_TRUE(busy.Busy);
  ASSERT_TRUE(busy.Changed);
  EXPECT_FALSE(busy.Busy());
  EXPECT_NE(busy.Changed(), nullptr);
  // Once the store is closed nothing can be counted: that reads as busy, the side that waits.
  host_->Close();
  EXPECT_TRUE(busy.Busy());
}

TEST_F(AssemblyTest, TheSessionWorkspaceReadsItsSettingsLive) {
  // A clone this device made earlier, with its mark, under the configured clone folder.
  const std::string root = tmp_.path() + "/clones";
  const std::string dir = root + "/github.com/octo/tools";
  base::MakeDirs(dir + "/.git");
  // The mark is the only thing in the .git folder, so the listing must take the repository, the
  // state and the times from it and cannot depend on a working clone. The time comes back with
  // milliseconds: a mark ending in 05Z is answered as 05.000Z.
  base::WriteFileAtomic(dir + "/.git/quav-clone.json",
                        R"({"Repo":"octo/tools","URL":"https://github.com/octo/tools.git",)"
                        R"("Via":"git","ClonedAt":"2026-01-02T03:04:05Z",)"
                        R"("FetchedAt":"2026-01-02T03:04:05Z"})");
  host_ = Host::Open(Opts(Config(R"({"session":{"clone_root":")" + root + R"("}})")));
  Answer got = Do("GET", "/session/v1/clones");
  ASSERT_EQ(got.status, 200) << got.body;
  auto items = api::FromJSON<api::ListSessionClonesResult>(got.body).GetItems();
  ASSERT_EQ(items.size(), 1u) << got.body;
  EXPECT_EQ(items[0]->Repo, "octo/tools");
  EXPECT_EQ(items[0]->Folder, dir);
  EXPECT_EQ(items[0]->State, api::SessionCloneState::READY);
  EXPECT_EQ(items[0]->GetFetchedAt(), "2026-01-02T03:04:05.000Z");

  // The setting changes while the host runs: the next listing reads it.
  base::WriteFileAtomic(ConfDir() + "/entrypoint.json", R"({"session":{"clone_root":"clones"}})");
  // The same request as before, to the same host. The folder is now "clones", a relative path, and
  // the request is refused instead of listing from the old folder or from one under the working
  // directory.
  Answer refused = Do("GET", "/session/v1/clones");
  EXPECT_NE(refused.status, 200);
  EXPECT_THAT(refused.body, HasSubstr("session.clone_root_must_absolute")) << refused.body;
}

TEST(ServeInProcess, AsksForJSONAndAnswersTheRecordedStatus) {
  gateway::Gateway gw;
  base::http::Request seen;
  // Mount wants the service's row from the route table, so it is looked up by name. Only speech is
  // mounted, which leaves /session/v1/sessions to be answered 404 by the gateway itself.
  for (const routes::Service& s : routes::HostServices) {
    if (s.Name != "speech") continue;
    gw.Mount(s, std::make_shared<base::http::HandlerFunc>(
                    [&seen](base::http::ResponseWriter& w, base::http::Request& r) {
                      // A copy, because the request belongs to the call and is gone when
                      // ServeInProcess returns.
                      seen = r;
                      if (r.path == "/speech/v1/missing") w.WriteHeader(404);
                      // For /speech/v1/silent the handler sets no status and writes nothing, and
                      // the answer must still be 200. For /speech/v1/missing the 404 is set before
                      // the body, and both must come through.
                      if (r.path != "/speech/v1/silent") w.Write("answered");
                    }));
  }
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    int status;
    std::string answer;
  };
  for (const Case& c : {Case{"GET", "/speech/v1/status?x=1", std::nullopt, 200, "answered"},
                        Case{"POST", "/speech/v1/transcribe", R"({"a":1})", 200, "answered"},
                        Case{"GET", "/speech/v1/missing", std::nullopt, 404, "answered"},
                        Case{"GET", "/speech/v1/silent", std::nullopt, 200, ""},
                        Case{"GET", "/session/v1/sessions", std::nullopt, 404, ""}}) {
    SCOPED_TRACE(c.path);
    seen = {};
    session::service::RunAsAnswer a = ServeInProcess(gw, base::Context(), c.method, c.path, c.body);
    EXPECT_EQ(a.Status, c.status);
    // An empty expected answer means the body is not checked, as for the gateway's own 404.
    if (!c.answer.empty()) {
      EXPECT_EQ(a.Body, c.answer);
    }
    // The handler did not run for a path outside speech, so seen is still blank and there is
    // nothing to compare.
    if (c.path.rfind("/speech/", 0) != 0) continue;
    EXPECT_EQ(seen.method, c.method);
    // The target is split on its way in: "/speech/v1/status?x=1" arrives as the path
    // "/speech/v1/status" and the query "x=1". Joining them again must give the target back.
    EXPECT_EQ(seen.path + (seen.raw_query.empty() ? "" : "?" + seen.raw_query), c.path);
    EXPECT_EQ(seen.header.Get("Accept"), "application/json");
    EXPECT_EQ(seen.header.Get("Content-Type"), c.body ? "application/json" : "");
    EXPECT_EQ(seen.body, c.body.value_or(""));
  }
  // "%zz" is not a valid escape, so no request can be made from the target. That is thrown to the
  // caller and not turned into an answer with a status.
  EXPECT_THROW(ServeInProcess(gw, base::Context(), "GET", "/speech/v1/%zz", std::nullopt),
               base::Error);
}

TEST_F(AssemblyTest, TheProfileTableIsReadWithItsKeys) {
  std::shared_ptr<conf::Config> cfg =
      Config(R"({"session":{"profiles":{"codex":{"work":{"auth":{"OPENAI_API_KEY":"sk-1"}}}}}})");
  // The text holds the keys in the clear, so a caller must not log it or pass it on. The revision
  // returned with it is the one the configuration's own listing gives for the same state of the
  // folder.
  auto [text, revision] = ProfileTableText(*cfg);
  EXPECT_THAT(text, HasSubstr(R"("OPENAI_API_KEY":"sk-1")"));
  EXPECT_EQ(revision, cfg->List().Revision);
  // What the folder says now, not what was loaded.
  base::WriteFileAtomic(ConfDir() + "/entrypoint.json", "{}");
  EXPECT_THAT(ProfileTableText(*cfg).first, Not(HasSubstr("sk-1")));
  // Half-written JSON has to throw. Falling back to the last good table would hide that the folder
  // can no longer be read.
  base::WriteFileAtomic(ConfDir() + "/entrypoint.json", "{");
  EXPECT_THROW(ProfileTableText(*cfg), base::Error);
}

}  // namespace
}  // namespace quav::daemon
