// The project module in the host: built first, its service the session module's local ops, the
// session module's pass over the create operations kept signed out, on the echo harness, with
// the sessions it makes on the work board, and the hosted agents' renames carried into both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/daemon/assembly.h"
#include "app/internal/contract/contract.h"
#include "app/internal/gateway/gateway.h"
#include "app/internal/owners/owners.h"
#include "app/internal/store/settings.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/agent/settings.h"
#include "app/module/link/settings.h"
#include "app/module/project/module.h"
#include "app/module/project/service/service.h"
#include "app/module/project/settings.h"
#include "app/module/records/settings.h"
#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/module.h"
#include "app/module/session/service/service_testing.h"
#include "app/module/session/service/status_testing.h"
#include "app/module/session/settings.h"
#include "app/module/speech/handler/handler.h"
#include "app/module/terminal/handler/handler.h"
#include "base/build_tree_testing.h"
#include "base/context.h"
#include "base/file.h"
#include "base/http.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"

namespace quav::daemon {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

std::shared_ptr<api::WriteMeta> Command(const std::string& id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = id;
  return m;
}

class ProjectWiringTest : public ::testing::Test {
 protected:
  ProjectWiringTest() : tmp_("daemon_project_wiring_test") {}

  void SetUp() override {
    adapters_->Register("echo", std::make_shared<session::harness::echo::Adapter>());
    session::launcher::pipes::Options o;
    o.Harnesses["echo"].Command = {FAKE_HARNESS};
    launcher_ = std::make_unique<session::launcher::pipes::Launcher>(std::move(o));
    base::MakeDirs(tmp_.path() + "/conf");
    base::MakeDirs(Work());
  }
  void TearDown() override {
    if (host_) host_->Close();
    project_.reset();
    session_.reset();
    host_.reset();
  }

  std::string Work() const { return tmp_.path() + "/work"; }
  std::string DataDir() const { return tmp_.path() + "/data"; }

  // Opens the host with the host's own build table, keeping the project and session modules and
  // the work board; a resident host runs the session module's operation loops.
  void Open(const std::string& entrypoint = "{}", bool resident = false) {
    base::WriteFileAtomic(tmp_.path() + "/conf/entrypoint.json", entrypoint);
    conf::Inputs in;
    in.Flags["config"] = tmp_.path() + "/conf";
    in.Flags["data-dir"] = DataDir();
    in.Env = [](std::string_view) { return std::optional<std::string>(); };
    in.GOOS = "linux";
    in.Home = tmp_.path();
    Options o;
    o.Config = conf::Config::Load(
        {conf::Host(), conf::Harness(), store::Settings(), agent::Settings(), link::Settings(),
         records::Settings(), session::Settings(), project::Settings(),
         terminal::handler::DeclareSettings(), speech::handler::DeclareSettings()},
        in);
    o.Launcher = launcher_.get();
    o.Harnesses = &table_;
    o.Adapters = adapters_;
    o.Resident = resident;
    std::vector<ModuleBuilder> table = Builders();
    for (ModuleBuilder& b : table) {
      if (b.Name == "project") {
        b.Build = [this](Assembly& a) {
          BuildProject(a);
          project_ = a.project();
          board_ = &a.board();
        };
      } else if (b.Name == "session") {
        b.Build = [this](Assembly& a) {
          BuildSession(a);
          session_ = a.session();
        };
      }
    }
    host_ = Host::Open(std::move(o), table);
    ASSERT_TRUE(project_);
    ASSERT_TRUE(session_);
  }

  struct Answer {
    int status;
    std::string body;
  };
  Answer Do(std::string method, std::string target, std::string body = {}) {
    auto r = base::http::Request::Make(std::move(method), std::move(target), std::move(body));
    base::http::RecordingWriter w;
    host_->Handler()->ServeHTTP(w, r);
    return {w.status(), w.body()};
  }

  project::service::Service& Projects() { return *project_->Service; }

  // A session of the hosted agent "mia" on the echo harness, made and started by the session
  // module's own routes.
  std::string MakeSession() {
    Answer hosted = Do("POST", "/agent/v1/agents",
                       R"({"write_meta":{"command_id":"a1"},"name":"mia","harness":"echo",)"
                       R"("workdir":")" +
                           Work() + R"("})");
    EXPECT_EQ(hosted.status, 200) << hosted.body;
    Answer made = Do("POST", "/session/v1/sessions",
                     R"({"write_meta":{"command_id":"s1"},"agent_name":"mia"})");
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string id = api::FromJSON<api::CreateSessionResult>(made.body).Session->ID;
    Answer started = Do("POST", "/session/v1/sessions/" + id + "/start",
                        R"({"write_meta":{"command_id":"s2"}})");
    EXPECT_EQ(started.status, 200) << started.body;
    return id;
  }

  // A project and an open subject of it.
  std::string MakeSubject() {
    api::CreateProjectRequest p;
    p.WriteMeta = Command("p1");
    p.Name = "Orchard";
    api::CreateSubjectRequest s;
    s.WriteMeta = Command("p2");
    s.Project = Projects().CreateProject(p).Project->ID;
    s.Title = "Gate";
    return Projects().CreateSubject(s).Subject->ID;
  }

  // A create op as the records module builds and records it, expiring that long from now.
  api::SessionOp Record(const std::string& id, const std::string& session,
                        const std::string& subject, base::Duration expires_in) {
    api::SessionOp op;
    op.ID = id;
    op.SessionID = session;
    op.Seq = 1;
    op.Kind = api::SessionOpKind::CREATE;
    op.State = api::SessionOpState::ACCEPTED;
    op.Requester = op.Owner = "local";
    op.Agent = "mia";
    op.SubjectID = subject;
    const base::Time now = base::Now();
    op.CreatedAt = hostcontract::Timestamp(now);
    op.UpdatedAt = op.CreatedAt;
    op.ExpiresAt = hostcontract::Timestamp(now + expires_in);
    op.Version = 1;
    return *Projects().RecordOp(op, std::string(64, 'f')).Op;
  }

  void Pass() { session::service::ReportsPeer::ServeLocalOps(*session_->Service); }

  api::SessionOp Op(const std::string& id) { return *Projects().LocalOp(id).Op; }
  api::SessionMeta Meta(const std::string& session) {
    api::GetSessionMetaRequest get;
    get.ID = session;
    return *Projects().GetSessionMeta(get).Meta;
  }
  // The session board's items by session id.
  std::map<std::string, api::SubjectSession> Board() {
    std::map<std::string, api::SubjectSession> out;
    const api::ListSessionMetaResult listed = Projects().ListSessionMeta({});
    for (const auto& i : listed.GetItems()) out[i->Meta->Session] = *i;
    return out;
  }
  // The session as the session module's route answers it.
  api::Session Session(const std::string& id) {
    Answer got = Do("GET", "/session/v1/sessions/" + id);
    EXPECT_EQ(got.status, 200) << got.body;
    return *api::FromJSON<api::GetSessionResult>(got.body).Summary->Session;
  }
  // Until the session module holds the session, looked at after each status change; false
  // after 30 s.
  bool UntilMade(const std::string& id) {
    base::Context limit = base::Context().WithTimeout(30 * base::kSecond);
    for (;;) {
      std::shared_ptr<base::Signal> changed = session_->Service->statuses().StatusChanged();
      if (Do("GET", "/session/v1/sessions/" + id).status == 200) return true;
      if (!changed->Wait(limit)) return false;
    }
  }
  // Until the predicate holds, looked at after each move of the hosted agents; false after 30 s.
  bool UntilAgentsMoved(const std::function<bool()>& pred) {
    base::Context limit = base::Context().WithTimeout(30 * base::kSecond);
    for (;;) {
      std::shared_ptr<const base::Signal> moved = board_->AgentsMoved();
      if (pred()) return true;
      if (!moved->Wait(limit)) return false;
    }
  }

  base::TempDir tmp_;
  session::service::OneHarness table_;
  std::shared_ptr<session::harness::Adapters> adapters_ =
      std::make_shared<session::harness::Adapters>();
  std::unique_ptr<session::launcher::pipes::Launcher> launcher_;
  std::unique_ptr<Host> host_;
  std::shared_ptr<project::Module> project_;
  std::shared_ptr<session::Module> session_;
  workboard::Board* board_ = nullptr;
};

TEST_F(ProjectWiringTest, BuiltFirstMountingNothingOverItsTenSteps) {
  ASSERT_FALSE(Builders().empty());
  EXPECT_EQ(Builders().front().Name, "project");
  Open();
  auto* gw = dynamic_cast<gateway::Gateway*>(host_->Handler().get());
  ASSERT_NE(gw, nullptr);
  // The project routes are the records module's to serve: signed out, it answers them from the
  // project service.
  EXPECT_THAT(gw->Mounted(), Contains("/project/v1/"));
  EXPECT_EQ(Do("GET", "/project/v1/projects").status, 200);
  EXPECT_EQ(Projects().DeviceID(), host_->DeviceID());
  // The store it keeps its tables in is the owner's: the host's own reads see its steps.
  host_->Close();
  store::Options so;
  so.Dir = owners::Layout{.Root = DataDir()}.Dir("local");
  so.ReceiptRetention = base::kHour;
  std::unique_ptr<store::Store> st = store::Open(so);
  std::string steps;
  st->Read([&](store::Tx& tx) {
    tx.Query("SELECT value FROM meta WHERE key = 'schema:project'", {},
             [&](const store::Row& r) { steps = r.Text(0); });
  });
  EXPECT_EQ(steps, "10");
}

TEST_F(ProjectWiringTest, TheSettingsReachTheService) {
  Open(R"({"project":{"repos_max":1,"skill_content_max":3}})");
  api::CreateProjectRequest p;
  p.WriteMeta = Command("p1");
  p.Name = "Orchard";
  const std::string id = Projects().CreateProject(p).Project->ID;
  api::BindProjectRepoRequest b;
  b.WriteMeta = Command("b1");
  b.ID = id;
  b.Repo = "wren/site";
  Projects().BindProjectRepo(b);
  b.WriteMeta = Command("b2");
  b.Repo = "wren/other";
  EXPECT_TRUE(base::ThrowsText([&] { Projects().BindProjectRepo(b); }, "at most 1 repositories"));
  api::CreateSkillRequest k;
  k.WriteMeta = Command("k1");
  k.Name = "n";
  k.Content = "four";
  EXPECT_TRUE(base::ThrowsText([&] { Projects().CreateSkill(k); }, "at most 3 characters"));
}

TEST_F(ProjectWiringTest, TheRetiredFolderPickerKeysAreReadBehindTheSessionOnes) {
  const std::string a = tmp_.path() + "/a", b = tmp_.path() + "/b";
  base::MakeDirs(a);
  base::MakeDirs(b);
  struct Case {
    std::string entrypoint;
    std::string path;
    bool hidden;
  };
  const Case cases[] = {
      {R"({"project":{"browse_start":")" + a + R"("}})", a, false},
      {R"({"project":{"browse_start":")" + a + R"("},"session":{"browse_start":")" + b + R"("}})",
       b, false},
      {R"({"session":{"browse_start":")" + b + R"("},"project":{"browse_hidden":true}})", b, true},
      {R"({"session":{"browse_start":")" + b + R"(","browse_hidden":true}})", b, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entrypoint);
    Open(c.entrypoint);
    Answer listed = Do("GET", "/session/v1/folders");
    ASSERT_EQ(listed.status, 200) << listed.body;
    api::ListFoldersResult r = api::FromJSON<api::ListFoldersResult>(listed.body);
    EXPECT_EQ(r.Path, c.path);
    EXPECT_EQ(r.Hidden, c.hidden);
    host_->Close();
    project_.reset();
    session_.reset();
    host_.reset();
  }
}

TEST_F(ProjectWiringTest, AHostOfASignedInOwnerRefusesEveryWriteAndStillReads) {
  // The store of a local owner with a project, then a start on an account's store.
  Open();
  MakeSubject();
  host_->Close();
  project_.reset();
  session_.reset();
  host_.reset();
  const std::string account = "a-0123456789abcdef";
  owners::Layout lay{.Root = DataDir()};
  lay.Open(account, [] { return store::NewDeviceID(); });
  lay.SetCurrent(account);
  Open();
  api::CreateProjectRequest p;
  p.WriteMeta = Command("p9");
  p.Name = "Pear";
  try {
    Projects().CreateProject(p);
    ADD_FAILURE() << "written";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "project.host_signed_projects_server_s");
    EXPECT_EQ(e.Message(),
              "this host is signed in: its Projects are the server's, and the ones kept signed "
              "out take no change here");
  }
  EXPECT_TRUE(Projects().ListProjects({}).GetItems().empty()) << "reads answer, from its store";

  // Back on the local owner, its store has kept what was made there.
  host_->Close();
  project_.reset();
  session_.reset();
  host_.reset();
  lay.SetCurrent("local");
  Open();
  EXPECT_EQ(Projects().ListProjects({}).GetItems().size(), 1u);
}

TEST_F(ProjectWiringTest, TheSessionModulesPassPlacesItsSessionsAndEndsEachOpOnce) {
  Open();
  const std::string session = MakeSession();
  const std::string subject = MakeSubject();

  // An op whose session the session module holds; one that expired before any pass; one whose
  // session is not on this device.
  Record("op_made", session, subject, 24 * base::kHour);
  Record("op_late", "se_" + std::string(32, '1'), subject, -base::kSecond);
  const std::string absent = "se_" + std::string(32, '2');
  Record("op_absent", absent, subject, 24 * base::kHour);
  Pass();

  const api::SessionOp made = Op("op_made");
  EXPECT_EQ(made.State, api::SessionOpState::SUCCEEDED);
  EXPECT_EQ(made.GetReason(), "");
  const api::SessionOp late = Op("op_late");
  EXPECT_EQ(late.State, api::SessionOpState::EXPIRED);
  EXPECT_EQ(late.GetReason(), "not run by its time");

  // The session made in the subject is placed for life with its agent.
  const api::SessionMeta meta = Meta(session);
  EXPECT_EQ(meta.Agent, "mia");
  EXPECT_EQ(meta.Subject, subject);
  EXPECT_EQ(meta.CreatedAt, made.CreatedAt);
  EXPECT_EQ(meta.Device, host_->DeviceID());

  // A session the session module does not hold is made, as the op's agent in the op's subject.
  const api::SessionOp other = Op("op_absent");
  EXPECT_EQ(other.State, api::SessionOpState::SUCCEEDED) << other.GetReason();
  const api::Session absent_made = Session(absent);
  EXPECT_EQ(absent_made.GetSubjectID(), subject);
  EXPECT_EQ(absent_made.GetAgentName(), "mia");
  EXPECT_EQ(absent_made.Harness, "echo");
  EXPECT_EQ(Meta(absent).Subject, subject);

  // Both are on the session board, with what the work board shows of them.
  const std::map<std::string, api::SubjectSession> board = Board();
  ASSERT_EQ(board.size(), 2u);
  for (const std::string& id : {session, absent}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(board.contains(id));
    const std::shared_ptr<api::SessionShown>& shown = board.at(id).Shown;
    ASSERT_TRUE(shown) << "not on the work board";
    EXPECT_EQ(shown->Title, Session(id).Title);
    EXPECT_EQ(shown->State, api::SessionState::ACTIVE);
    EXPECT_EQ(shown->GetHarness(), "echo");
  }

  // Ended ops never move again: another pass finds nothing open and changes nothing.
  EXPECT_TRUE(Projects().OpenOps().empty());
  Pass();
  for (const api::SessionOp& before : {made, late, other}) {
    EXPECT_EQ(api::ToJSON(Op(before.ID)), api::ToJSON(before)) << before.ID;
  }
}

TEST_F(ProjectWiringTest, AResidentHostServesAtItsStartTheOpsKeptBefore) {
  // Kept by a host that serves no ops (one inside a command): the next resident host's op loop
  // makes it in its first pass.
  const std::string entrypoint = R"({"session":{"notify":"off","upload":false}})";
  Open(entrypoint);
  MakeSession();
  const std::string subject = MakeSubject();
  const std::string kept = "se_" + std::string(32, '3');
  Record("op_kept", kept, subject, 24 * base::kHour);
  host_->Close();
  project_.reset();
  session_.reset();
  host_.reset();
  Open(entrypoint, true);
  ASSERT_TRUE(UntilMade(kept));
  // A pass of its own waits for the loop's and finds the op ended.
  Pass();
  const api::SessionOp op = Op("op_kept");
  EXPECT_EQ(op.State, api::SessionOpState::SUCCEEDED) << op.GetReason();
  EXPECT_EQ(Session(kept).GetSubjectID(), subject);
  const std::map<std::string, api::SubjectSession> board = Board();
  ASSERT_TRUE(board.contains(kept));
  EXPECT_TRUE(board.at(kept).Shown);
}

TEST_F(ProjectWiringTest, AnAgentsRenameReachesItsPlacesAndTheOpsStillOpen) {
  Open();
  const std::string session = MakeSession();
  const std::string subject = MakeSubject();
  Record("op_made", session, subject, 24 * base::kHour);
  Pass();
  ASSERT_EQ(Op("op_made").State, api::SessionOpState::SUCCEEDED);
  const std::string later = "se_" + std::string(32, '4');
  Record("op_open", later, subject, 24 * base::kHour);

  Answer renamed =
      Do("POST", "/agent/v1/agents/mia", R"({"write_meta":{"command_id":"a2"},"new_name":"ada"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // Carried over by the session module's rename loop, which the agents' move wakes.
  ASSERT_TRUE(UntilAgentsMoved([&] { return Meta(session).Agent == "ada"; }));
  EXPECT_EQ(Meta(session).Version, "2");
  EXPECT_EQ(Session(session).GetAgentName(), "ada");
  EXPECT_EQ(Op("op_open").GetAgent(), "ada");
  EXPECT_EQ(Op("op_made").GetAgent(), "mia") << "an ended op keeps the name it ran under";

  // The op still open makes its session as the Agent's new name.
  Pass();
  EXPECT_EQ(Op("op_open").State, api::SessionOpState::SUCCEEDED) << Op("op_open").GetReason();
  EXPECT_EQ(Session(later).GetAgentName(), "ada");
  EXPECT_EQ(Meta(later).Agent, "ada");
}

TEST_F(ProjectWiringTest, APlaceThatIsRefusedFailsTheOp) {
  Open();
  const std::string session = MakeSession();
  const std::string subject = MakeSubject();
  Record("op_made", session, subject, 24 * base::kHour);
  // The subject closes between the record and the pass.
  api::UpdateSubjectRequest close;
  close.WriteMeta = Command("close");
  close.ID = subject;
  close.State = api::SubjectState::CLOSED;
  Projects().UpdateSubject(close);
  Pass();
  const api::SessionOp op = Op("op_made");
  EXPECT_EQ(op.State, api::SessionOpState::FAILED);
  EXPECT_EQ(op.GetReason(),
            "the session could not be placed: the subject is not open: reopen it "
            "first");
  EXPECT_TRUE(Projects().ListSessionMeta({}).GetItems().empty());
}

}  // namespace
}  // namespace quav::daemon
