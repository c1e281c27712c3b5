// The Agents of sessions: pending renames carried over to the sessions at the start and
// whenever the hosted agents move, the new name of a renamed Agent, and Agents given to the
// sessions that belong to none.
#include "app/module/session/service/agent_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "app/module/session/service/service_testing.h"
#include "app/port/project.h"
#include "app/port/testing/project.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

// ---- the Agents of sessions: pending renames carried over, Agents given ----

class AgentRenamesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    StartLauncher();
  }
  static std::string IdOf(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "se_%032x", n);
    return id;
  }
  // A session of the Agent (none for ""), created `n` ms after the clock's start.
  void AddOf(int n, const std::string& agent, const std::string& workdir = "/w",
             const std::string& purpose = "", const std::string& origin = model::kOriginLive) {
    st_->Commit([&](store::Tx& tx) {
      model::Session s;
      s.ID = IdOf(n);
      s.ProjectID = "p";
      s.Title = "t";
      s.Harness = "echo";
      s.State = model::State::kActive;
      s.Version = 1;
      s.Workdir = workdir;
      s.Purpose = purpose;
      s.Origin = origin;
      s.AgentName = agent;
      s.CreatedAt = s.UpdatedAt = base::FromUnixMilli(1'700'000'000'000 + n);
      dal::InsertSession(tx, s);
    });
  }
  model::Session Row(int n) {
    std::optional<model::Session> s;
    st_->Read([&](store::Tx& tx) { s = dal::GetSession(tx, IdOf(n)); });
    EXPECT_TRUE(s) << IdOf(n);
    return s.value_or(model::Session{});
  }
  int64_t Named(const std::string& agent) {
    int64_t n = 0;
    st_->Read([&](store::Tx& tx) {
      tx.Query("SELECT count(*) FROM session_session WHERE agent_name = ?", {agent},
               [&](const store::Row& row) { n = row.Int64(0); });
    });
    return n;
  }
  Options AgentOpts() {
    Options o = Opts(&clock_);
    o.Agents = &agents_;
    return o;
  }
  // The service, once its construction's drain and the loop's first one read the renames.
  void NewSettled(Options o) {
    svc_ = Service::New(st_.get(), std::move(o));
    ASSERT_TRUE(agents_.AwaitReads(2)) << "the rename loop never drained";
    agents_.TakeAfters();
  }

  port::testing::FakeSessionAgents agents_;
};

// 250 sessions of a renamed Agent are renamed 100, 100 and 50 a commit, the session list is
// published after each, and the rename is finished only once a batch found none left.
TEST_F(AgentRenamesTest, ARenameMovesItsSessionsAHundredAtATime) {
  for (int n = 0; n < 250; ++n) AddOf(n, "ada");
  AddOf(900, "other");
  std::vector<int64_t> published;  // sessions of the new name at each publish
  size_t published_at_finish = 0;
  agents_.on_finish = [&](int64_t) { published_at_finish = published.size(); };
  NewSettled(AgentOpts());
  svc_->agentNames().onAgentNames([&] { published.push_back(Named("bea")); });
  const int64_t id = agents_.Add("ada", "bea");
  const int64_t changes = svc_->statuses().StatusCount();
  const int64_t wakes = ServicePeer::UploadWakes(*svc_);

  svc_->agentNames().drainAgentRenames(base::Context());
  EXPECT_EQ(published, (std::vector<int64_t>{100, 200, 250}));
  EXPECT_EQ(published_at_finish, 3u) << "finished after the last batch";
  EXPECT_EQ(agents_.Finished(), std::vector<int64_t>{id});
  EXPECT_EQ(agents_.TakeAfters(), (std::vector<int64_t>{0, 0})) << "read from the start again";
  EXPECT_EQ(ServicePeer::UploadWakes(*svc_) - wakes, 3);
  std::vector<std::string> moved = svc_->statuses().movedSince(changes).first;
  EXPECT_EQ(moved.size(), 250u);
  EXPECT_EQ(std::count(moved.begin(), moved.end(), IdOf(900)), 0);
  for (int n : {0, 249}) {
    model::Session s = Row(n);
    EXPECT_EQ(s.AgentName, "bea");
    EXPECT_EQ(s.Version, 2u);
    EXPECT_EQ(s.UpdatedAt, clock_.Now());
  }
  EXPECT_EQ(Row(900).AgentName, "other");
  EXPECT_EQ(Row(900).Version, 1u);
}

// Renames pending as the service starts are carried over before it answers, in id order: a
// chain ends at its last name.
TEST_F(AgentRenamesTest, RenamesPendingAtStartAreCarriedOverInOrder) {
  AddOf(1, "a");
  AddOf(2, "a");
  AddOf(3, "b");
  const int64_t first = agents_.Add("a", "b");
  const int64_t second = agents_.Add("b", "c");
  svc_ = Service::New(st_.get(), AgentOpts());
  EXPECT_EQ(agents_.Finished(), (std::vector<int64_t>{first, second}));
  EXPECT_EQ(Named("c"), 3);
  EXPECT_EQ(Named("a") + Named("b"), 0);
}

// The local ops kept signed out name Agents too: each rename reaches them before it is
// finished, and one they cannot take stays pending.
TEST_F(AgentRenamesTest, ARenameReachesTheLocalOpsBeforeItIsFinished) {
  port::testing::FakeLocalOps kept;
  AddOf(1, "ada");
  const int64_t id = agents_.Add("ada", "bea");
  std::vector<std::string> kept_at_finish;
  agents_.on_finish = [&](int64_t) { kept_at_finish = kept.Renamed(); };
  Options o = AgentOpts();
  o.LocalOps = &kept;
  kept.rename_fails = std::make_exception_ptr(base::Error("project: the store is away"));
  std::exception_ptr e = base::Thrown([&] { svc_ = Service::New(st_.get(), o); });
  EXPECT_EQ(base::TextOf(e), "project: the store is away");
  EXPECT_TRUE(agents_.Finished().empty()) << "still pending";

  kept.rename_fails = nullptr;
  svc_ = Service::New(st_.get(), o);
  EXPECT_EQ(agents_.Finished(), std::vector<int64_t>{id});
  EXPECT_EQ(kept_at_finish, std::vector<std::string>{"ada -> bea"});
  EXPECT_EQ(Row(1).AgentName, "bea");
}

TEST_F(AgentRenamesTest, AFailedDrainAtStartFailsTheConstruction) {
  AddOf(1, "a");
  agents_.Add("a", "b");
  agents_.FailRead(1);
  std::exception_ptr e = base::Thrown([&] { svc_ = Service::New(st_.get(), AgentOpts()); });
  EXPECT_EQ(base::TextOf(e), "agent: the pending renames cannot be read");
  EXPECT_FALSE(svc_);
  EXPECT_EQ(Row(1).AgentName, "a");
}

// The loop takes the agents-moved signal before each drain and drains again when it fires.
TEST_F(AgentRenamesTest, TheLoopDrainsAgainWhenTheAgentsMove) {
  AddOf(1, "ada");
  std::mutex mu;  // guards moved
  auto moved = std::make_shared<base::Signal>();
  Options o = AgentOpts();
  o.AgentsMoved = [&]() -> std::shared_ptr<const base::Signal> {
    std::lock_guard lock(mu);
    return moved;
  };
  NewSettled(std::move(o));
  const int64_t id = agents_.Add("ada", "bea");
  std::shared_ptr<base::Signal> fired;
  {
    std::lock_guard lock(mu);
    fired = std::exchange(moved, std::make_shared<base::Signal>());
  }
  fired->Notify();
  ASSERT_TRUE(agents_.AwaitFinished(1)) << "the loop never drained again";
  EXPECT_EQ(agents_.Finished(), std::vector<int64_t>{id});
  EXPECT_EQ(Row(1).AgentName, "bea");
}

// A drain of the loop that fails is logged and tried again after the shorter of the service's
// time limit and 5 s.
TEST_F(AgentRenamesTest, AFailedDrainOfTheLoopIsTriedAgainSoon) {
  struct Case {
    std::string name;
    base::Duration timeout, pause;
  };
  const std::vector<Case> cases = {
      {"the default limit", base::Duration::zero(), 5 * base::kSecond},
      {"a shorter limit", 2 * base::kSecond, 2 * base::kSecond},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(log_mu_);
      log_.clear();
    }
    port::testing::FakeSessionAgents agents;
    AddOf(++n, "ada");
    agents.FailRead(2);  // the loop's first drain
    Options o = Opts(&clock_);
    o.Agents = &agents;
    o.Timeout = c.timeout;
    svc_ = Service::New(st_.get(), std::move(o));
    clock_.AwaitDeadline(base::Later(clock_.Steady(), c.pause));
    EXPECT_THAT(Log(), testing::HasSubstr("Agent rename references remain pending"));
    const int64_t id = agents.Add("ada", "bea");
    clock_.Advance(c.pause);
    ASSERT_TRUE(agents.AwaitFinished(1));
    EXPECT_EQ(agents.Finished(), std::vector<int64_t>{id});
    EXPECT_EQ(Row(n).AgentName, "bea");
    svc_.reset();
  }
}

// The new name of an Agent whose rename is pending, read a page of 100 after another; a start
// of a session of an Agent that is gone tells of the rename.
TEST_F(AgentRenamesTest, TheNewNameOfAPendingRename) {
  // No Agent is on this device: the Agents find none, so none has a mode.
  NewSettled(AgentOpts());
  for (int i = 0; i < 150; ++i) agents_.Add("n" + std::to_string(i), "x" + std::to_string(i));
  struct Case {
    std::string name, target;
    std::vector<int64_t> afters;
  };
  const std::vector<Case> cases = {
      {"n3", "x3", {0}},
      {"n149", "x149", {0, 100}},
      {"zed", "", {0, 100}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(svc_->agentNames().agentRenameTarget(c.name), c.target) << c.name;
    EXPECT_EQ(agents_.TakeAfters(), c.afters) << c.name;
  }
  agents_.FailNext(1);
  EXPECT_TRUE(base::Thrown([&] { svc_->agentNames().agentRenameTarget("n3"); }));

  struct Start {
    std::string agent;
    bool unreadable;
    std::string key;
  };
  const std::vector<Start> starts = {
      {"n149", false, "session.agent_was_renamed_session_references"},
      {"zed", false, "session.agent_gone_from_device_make"},
      {"n3", true, "session.could_not_read_pending_agent"},
  };
  int n = 0;
  for (const Start& c : starts) {
    AddOf(++n, c.agent, root_);
    if (c.unreadable) agents_.FailNext(1);
    std::exception_ptr e =
        base::Thrown([&] { svc_->runEngine().Start(StartReq("s" + c.agent, IdOf(n))); });
    EXPECT_EQ(KeyOf(e), c.key) << c.agent;
  }
}

// Without the agent module no rename work runs and holding the references holds nothing.
TEST_F(AgentRenamesTest, WithoutTheAgentModule) {
  AddOf(1, "ada");
  AddOf(2, "");
  NewService(&clock_);
  std::stop_source stop;
  base::Signal returned;
  std::thread loop([&] {
    svc_->agentNames().runAgentRenames(stop.get_token());
    returned.Notify();
  });
  const bool at_once = returned.Wait(base::Context().WithTimeout(10 * base::kSecond));
  stop.request_stop();
  loop.join();
  EXPECT_TRUE(at_once) << "the loop ran without the agent module";
  ServicePeer::HoldAgentReferences (*svc_)();
  EXPECT_EQ(svc_->agentNames().agentRenameTarget("ada"), "");
  EXPECT_TRUE(svc_->agentNames().GiveAgents().empty());
  EXPECT_EQ(Row(2).AgentName, "");
}

// Sessions with no Agent get the Agent of their folder and harness: a pair whose Agent cannot
// be had is a failure text and the others go on; the host's own and imported sessions never
// get one.
TEST_F(AgentRenamesTest, GiveAgentsGivesEachFolderItsAgent) {
  AddOf(1, "", "/a");
  AddOf(2, "", "/a");
  AddOf(3, "", "/b");
  AddOf(4, "", "/c", "", model::kOriginImported);
  AddOf(5, "", "/d", "secretary");
  AddOf(6, "old", "/a");
  std::vector<std::string> asked;
  int held_while_asked = -1;
  Options o = AgentOpts();
  agents_.give = [&](const base::Context&, const std::string& folder, const std::string& harness) {
    asked.push_back(folder + " " + harness);
    held_while_asked = agents_.held.load();
    if (folder == "/b") throw fail::SessionNotFolder(folder);
    return std::string("ada");
  };
  NewSettled(std::move(o));
  int published = 0;
  svc_->agentNames().onAgentNames([&] { ++published; });
  const std::string failed = "/b on echo: " + fail::SessionNotFolder("/b").Message();

  EXPECT_EQ(svc_->agentNames().GiveAgents(), std::vector<std::string>{failed});
  EXPECT_EQ(asked, (std::vector<std::string>{"/a echo", "/b echo"}));
  EXPECT_EQ(held_while_asked, 1);
  EXPECT_EQ(agents_.held.load(), 0) << "released on the way out";
  EXPECT_EQ(published, 1);
  for (int n : {1, 2}) {
    model::Session s = Row(n);
    EXPECT_EQ(s.AgentName, "ada");
    EXPECT_EQ(s.Version, 2u);
    EXPECT_EQ(s.UpdatedAt, base::FromUnixMilli(1'700'000'000'000 + n)) << "left as it was";
  }
  for (int n : {3, 4, 5}) EXPECT_EQ(Row(n).AgentName, "") << n;
  EXPECT_EQ(Row(6).AgentName, "old");
  EXPECT_EQ(Row(6).Version, 1u);

  // Only the failing pair is left; no Agent given, nothing published.
  asked.clear();
  EXPECT_EQ(svc_->agentNames().GiveAgents(), std::vector<std::string>{failed});
  EXPECT_EQ(asked, std::vector<std::string>{"/b echo"});
  EXPECT_EQ(published, 1);
}

}  // namespace
}  // namespace quav::session::service
