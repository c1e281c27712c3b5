// The create ops kept while signed out, carried out by the real service on the echo harness:
// the op loop serves them at its start and at every wake, each becomes a session placed in its
// subject and shown on the work board, a repository's op waits for its clone, and every way a
// create cannot be made ends the op with its reason and leaves no place behind.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/session/service/status_testing.h"
#include "app/module/session/service/workspace_testing.h"
#include "app/port/github.h"
#include "app/port/project.h"
#include "app/port/records.h"
#include "app/port/testing/session_ops.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/agent.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kSubject[] = "sj_0123456789abcdef0123456789abcdef";
constexpr char kProject[] = "pj_0123456789abcdef0123456789abcdef";

std::string SessionID(int n) {
  std::string digits = std::to_string(n);
  return "se_" + std::string(32 - digits.size(), '0') + digits;
}

// The project module's local ops as the session service sees them: ops kept open until they
// end, their moves and places recorded, and waits for a move or a read.
class KeptOps : public port::LocalOps {
 public:
  void Keep(const api::SessionOp& op) {
    std::lock_guard lock(mu_);
    ops_.push_back(op);
  }
  std::vector<api::SessionOp> OpenOps() override {
    std::lock_guard lock(mu_);
    ++reads_;
    moved_.notify_all();
    std::vector<api::SessionOp> open;
    for (const api::SessionOp& op : ops_) {
      if (op.State < api::SessionOpState::SUCCEEDED) open.push_back(op);
    }
    return open;
  }
  bool MoveOp(std::string_view id, api::SessionOpState state, std::string_view reason) override {
    std::lock_guard lock(mu_);
    for (api::SessionOp& op : ops_) {
      if (op.ID != id || op.State >= api::SessionOpState::SUCCEEDED) continue;
      op.State = state;
      op.Reason = std::string(reason);
      moves_.push_back(std::string(id) + " " + std::string(api::String(state)));
      moved_.notify_all();
      return true;
    }
    return false;
  }
  void PlaceSession(const api::SessionMeta& meta) override {
    std::lock_guard lock(mu_);
    placed_.try_emplace(meta.Session, meta);
  }
  void DropSession(std::string_view id) override {
    std::lock_guard lock(mu_);
    placed_.erase(std::string(id));
    dropped_.emplace_back(id);
  }
  void RenameAgent(const std::string& old_name, const std::string& new_name) override {
    std::lock_guard lock(mu_);
    for (api::SessionOp& op : ops_) {
      if (op.State < api::SessionOpState::SUCCEEDED && op.Agent == old_name) op.Agent = new_name;
    }
  }

  api::SessionOp Op(const std::string& id) {
    std::lock_guard lock(mu_);
    for (const api::SessionOp& op : ops_) {
      if (op.ID == id) return op;
    }
    ADD_FAILURE() << "no op " << id;
    return {};
  }
  std::vector<std::string> Moves() {
    std::lock_guard lock(mu_);
    return moves_;
  }
  std::optional<api::SessionMeta> Placed(const std::string& session) {
    std::lock_guard lock(mu_);
    auto it = placed_.find(session);
    if (it == placed_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> Dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // Until the op ended, or until the ops were read n times; false after 30 s.
  bool AwaitEnded(const std::string& id) {
    return Await([&] {
      for (const api::SessionOp& op : ops_) {
        if (op.ID == id) return op.State >= api::SessionOpState::SUCCEEDED;
      }
      return false;
    });
  }
  bool AwaitReads(int n) {
    return Await([&] { return reads_ >= n; });
  }

 private:
  bool Await(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return moved_.wait_for(lock, std::chrono::seconds(30), pred);
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable moved_;
  std::vector<api::SessionOp> ops_;
  std::vector<std::string> moves_;
  std::map<std::string, api::SessionMeta> placed_;
  std::vector<std::string> dropped_;
  int reads_ = 0;
};

// Clones made by the real git from a repository in the test's folder; the next one may be held.
class GitClones : public port::RepoClones {
 public:
  std::string source;

  // The next clone waits until the returned signal fires; `entered` fires as it starts waiting.
  std::shared_ptr<base::Signal> Hold() {
    std::lock_guard lock(mu_);
    release_ = std::make_shared<base::Signal>();
    return release_;
  }
  base::Signal entered;

  port::CloneAnswer Clone(const base::Context& ctx, std::string_view, std::string_view,
                          std::string_view folder, const port::ProgressFn&) override {
    std::shared_ptr<base::Signal> release;
    {
      std::lock_guard lock(mu_);
      release.swap(release_);
    }
    if (release) {
      entered.Notify();
      if (!release->Wait(ctx)) return {port::Clone::CloneFailed, "", "", "no answer in time"};
    }
    const std::string dir(folder);
    Git(base::DirPath(dir), {"clone", "-q", "--no-checkout", "--", source, dir});
    return {port::Clone::CloneMade, "git", source, ""};
  }
  port::CloneAnswer Fetch(const base::Context&, std::string_view, std::string_view,
                          const port::ProgressFn&) override {
    return {port::Clone::CloneMade, "git", source, ""};
  }

 private:
  std::mutex mu_;  // guards release_
  std::shared_ptr<base::Signal> release_;
};

class LocalOpsTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    agent_dir_ = In("agent");
    base::MakeDirs(agent_dir_);
    AddAgent("mia", agent_dir_);
    AddAgent("homeless", std::nullopt);
  }
  void AddAgent(const std::string& name, std::optional<std::string> workdir) {
    auto a = std::make_shared<api::HostedAgent>();
    a->Name = name;
    a->Harness = "echo";
    a->Workdir = std::move(workdir);
    std::lock_guard lock(agents_mu_);
    agents_[name] = a;
  }
  // The service serving the kept ops; with `loop` its op loop runs, woken by `wake_`.
  void Start(bool loop, const std::function<void(Options&)>& tweak = {}) {
    Options o = WorkspaceOpts(&clock_);
    o.ServeOps = loop;
    o.LocalOps = &kept_;
    o.Ops = &wake_;
    o.Board = &board_;
    o.Agents = Hosted([this](const std::string& name) -> std::shared_ptr<api::HostedAgent> {
      if (name == "broken") throw base::Error("the agent store is away");
      std::lock_guard lock(agents_mu_);
      auto it = agents_.find(name);
      return it == agents_.end() ? nullptr : it->second;
    });
    if (tweak) tweak(o);
    svc_ = Service::New(st_.get(), std::move(o));
  }
  // A create op as the project module keeps it: of the local owner, in the subject, for a day.
  api::SessionOp Kept(const std::string& id, const std::string& session) {
    api::SessionOp op;
    op.ID = id;
    op.SessionID = session;
    op.Seq = 1;
    op.Kind = api::SessionOpKind::CREATE;
    op.State = api::SessionOpState::ACCEPTED;
    op.Requester = op.Owner = "local";
    op.Agent = "mia";
    op.SubjectID = kSubject;
    op.ProjectID = kProject;
    op.Title = "Gate work";
    op.CreatedAt = hostcontract::Timestamp(clock_.Now());
    op.ExpiresAt = hostcontract::Timestamp(clock_.Now() + 24 * base::kHour);
    return op;
  }
  std::optional<model::Session> Row(const std::string& id) {
    std::optional<model::Session> s;
    st_->Read([&](store::Tx& tx) { s = dal::GetSession(tx, id); });
    return s;
  }

  std::string agent_dir_;
  std::mutex agents_mu_;  // guards agents_
  std::map<std::string, std::shared_ptr<api::HostedAgent>> agents_;
  KeptOps kept_;
  port::testing::FakeSessionOps wake_;  // the records copy's wake of moved ops; no ops given
  workboard::Board board_;
};

TEST_F(LocalOpsTest, AKeptCreateOpBecomesASessionInItsSubjectShownOnTheBoard) {
  const std::string first = SessionID(1);
  api::SessionOp op = Kept("op_1", first);
  kept_.Keep(op);
  Start(true);
  // Kept before the host started: the loop's first pass serves it.
  ASSERT_TRUE(kept_.AwaitEnded("op_1"));
  const api::SessionOp done = kept_.Op("op_1");
  EXPECT_EQ(done.State, api::SessionOpState::SUCCEEDED);
  EXPECT_EQ(done.GetReason(), "");
  EXPECT_THAT(kept_.Moves(), ElementsAre("op_1 RUNNING", "op_1 SUCCEEDED"));

  const std::optional<model::Session> row = Row(first);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->SubjectID, kSubject);
  EXPECT_EQ(row->ProjectID, kProject);
  EXPECT_EQ(row->AgentName, "mia");
  EXPECT_EQ(row->CreatedBy, "local");
  EXPECT_EQ(row->Title, "Gate work");
  EXPECT_EQ(row->Workdir, agent_dir_);
  const std::optional<api::SessionMeta> placed = kept_.Placed(first);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->Agent, "mia");
  EXPECT_EQ(placed->Subject, kSubject);
  EXPECT_EQ(placed->CreatedAt, op.CreatedAt);

  const std::optional<workboard::Session> shown = board_.Session(first);
  ASSERT_TRUE(shown) << "published as it was made";
  EXPECT_EQ(shown->Title, "Gate work");
  EXPECT_EQ(shown->Harness, "echo");
  EXPECT_EQ(shown->Agent, "mia");
  EXPECT_EQ(shown->Subject, kSubject);
  EXPECT_EQ(shown->State, api::SessionState::ACTIVE);
  EXPECT_FALSE(shown->Own);

  // One kept while the host runs waits for the wake of the moved ops.
  const std::string second = SessionID(2);
  kept_.Keep(Kept("op_2", second));
  wake_.Fire();
  ASSERT_TRUE(kept_.AwaitEnded("op_2"));
  EXPECT_EQ(kept_.Op("op_2").State, api::SessionOpState::SUCCEEDED);
  EXPECT_TRUE(board_.Session(second));

  // Another wake finds nothing open and makes nothing again.
  const int reads = kept_.Reads();
  wake_.Fire();
  ASSERT_TRUE(kept_.AwaitReads(reads + 1));
  EXPECT_THAT(kept_.Moves(),
              ElementsAre("op_1 RUNNING", "op_1 SUCCEEDED", "op_2 RUNNING", "op_2 SUCCEEDED"));
  EXPECT_EQ(svc_->sessions().List({}).GetItems().size(), 2u);
}

TEST_F(LocalOpsTest, ACreateThatCannotBeMadeEndsWithItsReasonAndLeavesNoPlace) {
  Start(false);
  struct Case {
    std::string name;
    std::function<void(api::SessionOp&)> edit;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no such agent", [](auto& op) { op.Agent = "ghost"; }, "no agent ghost on that device"},
      {"an agent without a folder", [](auto& op) { op.Agent = "homeless"; },
       "the agent homeless has no workdir: give it one (quav agent edit homeless --workdir DIR)"},
      {"an agent that cannot be read", [](auto& op) { op.Agent = "broken"; },
       "the agent could not be read: the agent store is away"},
      {"another's folder",
       [&](auto& op) {
         op.Requester = "someone";
         op.Workdir = agent_dir_;
       },
       "only the agent's owner names another folder for it"},
      {"a folder that is not there", [&](auto& op) { op.Workdir = In("missing"); },
       "the session could not be made: " + fail::SessionNoFolderDevice(In("missing")).Message()},
      {"a session id of another form", [](auto& op) { op.SessionID = "se_1"; },
       "the session could not be made: " + fail::SessionIdMalformed().Message()},
      {"another's repository",
       [](auto& op) {
         op.Requester = "someone";
         op.Repo = "wren/site";
       },
       "only the agent's owner has a repository cloned for it"},
      {"a repository in a folder",
       [&](auto& op) {
         op.Repo = "wren/site";
         op.Workdir = agent_dir_;
       },
       "a repository's worktree is its own folder: it names no folder, no changes and no parent"},
      {"a repository that carries changes",
       [](auto& op) {
         op.Repo = "wren/site";
         op.WorktreeCarry = true;
       },
       "a repository's worktree is its own folder: it names no folder, no changes and no parent"},
      {"a repository of no GitHub name", [](auto& op) { op.Repo = "wren/.."; },
       Workspace::cloneRepoWhy("wren/..")},
      {"a repository on a host that clones none", [](auto& op) { op.Repo = "wren/site"; },
       "the session could not be made: " + fail::SessionCloneUnavailable().Message()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    api::SessionOp op = Kept("op_" + std::to_string(n), SessionID(n));
    c.edit(op);
    kept_.Keep(op);
    ReportsPeer::ServeLocalOps(*svc_);
    const api::SessionOp ended = kept_.Op(op.ID);
    EXPECT_EQ(ended.State, api::SessionOpState::FAILED);
    EXPECT_EQ(ended.GetReason(), c.reason);
    EXPECT_FALSE(kept_.Placed(op.SessionID)) << "its place is dropped";
    EXPECT_FALSE(Row(op.SessionID));
  }
  EXPECT_EQ(kept_.Dropped().size(), cases.size());
  EXPECT_THAT(svc_->sessions().List({}).GetItems(), IsEmpty());
}

TEST_F(LocalOpsTest, TheCreateStepMakesNoSessionTwice) {
  Start(false);
  AddAgent("ada", agent_dir_);
  const api::SessionOp op = Kept("op_1", SessionID(1));
  kept_.Keep(op);
  ReportsPeer::ServeLocalOps(*svc_);
  ASSERT_EQ(kept_.Op("op_1").State, api::SessionOpState::SUCCEEDED);

  // The op's step again, as after a crash between the create and the op's end; and other ops
  // that name its session.
  const std::string taken =
      "the session could not be made: " + fail::SessionIdTaken(op.SessionID).Message();
  struct Case {
    std::string name;
    std::function<void(api::SessionOp&)> edit;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"the same op", [](auto&) {}, ""},
      {"an op whose Agent is gone since", [](auto& o) { o.Agent = "ghost"; }, ""},
      {"an op of another Agent",
       [](auto& o) {
         o.ID = "op_2";
         o.Agent = "ada";
       },
       taken},
      {"an op in another subject",
       [](auto& o) {
         o.ID = "op_3";
         o.SubjectID = "sj_ffffffffffffffffffffffffffffffff";
       },
       taken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::SessionOp again = op;
    c.edit(again);
    EXPECT_EQ(ReportsPeer::CreateStep(*svc_, again),
              (std::pair<std::string, bool>{c.result, true}));
  }
  EXPECT_EQ(svc_->sessions().List({}).GetItems().size(), 1u);
}

TEST_F(LocalOpsTest, ARepositoryOpWaitsForItsCloneThenWorksInAWorktreeOfIt) {
  GitClones clones;
  clones.source = In("src");
  MakeRepo(clones.source);
  const std::shared_ptr<base::Signal> release = clones.Hold();
  api::SessionOp op = Kept("op_1", SessionID(1));
  op.Repo = "wren/site";
  kept_.Keep(op);
  Start(true, [&](Options& o) {
    o.Clones = &clones;
    settings_.Set("clone_root", In("clones"));
  });
  ASSERT_TRUE(clones.entered.Wait(base::Context().WithTimeout(30 * base::kSecond)));
  // While it clones the op runs and nothing is made.
  EXPECT_THAT(kept_.Moves(), ElementsAre("op_1 RUNNING"));
  EXPECT_FALSE(Row(op.SessionID));

  // The clone's end wakes the loop, which makes the session in a worktree of the clone.
  release->Notify();
  ASSERT_TRUE(kept_.AwaitEnded("op_1"));
  EXPECT_EQ(kept_.Op("op_1").State, api::SessionOpState::SUCCEEDED) << kept_.Op("op_1").GetReason();
  const std::optional<model::Session> row = Row(op.SessionID);
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->Worktree);
  EXPECT_EQ(row->Worktree->Clone, "wren/site");
  EXPECT_EQ(row->Workdir, row->Worktree->Dir);
  EXPECT_EQ(base::ReadFile(row->Workdir + "/README"), "hello\n");
  EXPECT_EQ(row->SubjectID, kSubject);
  EXPECT_FALSE(Ws().readyFor(op.ID)) << "the op no longer waits for its clone";
}

}  // namespace
}  // namespace quav::session::service
