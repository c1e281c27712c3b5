/*
 * Runs session creation through Create, CreateAs and CreateWith against a real service and store
 * set up by the CrudTest fixture, then reads the stored rows back to check them. The refusal table
 * starts each case from a usable request and an empty Spec, breaks something in them, and compares
 * the error's key and field. The other tests cover the stored row and its replay by command id,
 * how the working folder is decided, sessions whose folder and harness come from the Spec, and
 * agents that cannot be looked up. Agents and folders are set up before the create that uses them,
 * and command ids differ within a test unless a replay is wanted.
 */
#include <unistd.h>

#include "app/module/session/service/service_testing.h"

namespace quav::session::service {
namespace {

// Seeded as a stored session below, so that a CreateWith asking for the same id collides with it.
constexpr char kTaken[] = "se_0000000000000000000000000000000a";

TEST_F(CrudTest, CreateRefusals) {
  // These agents differ from a usable one in a single respect: paused, without a folder, with a
  // folder path that is not there, or with a harness that is malformed or not configured. "other"
  // is well formed.
  AddAgent("paused", "echo", agent_dir_, true);
  AddAgent("homeless", "echo", std::nullopt);
  AddAgent("lost", "echo", root_ + "/nowhere");
  AddAgent("badharness", "Echo!", agent_dir_);
  AddAgent("noharness", "nope", agent_dir_);
  AddAgent("other", "echo", agent_dir_);
  {
    // The lookup answers an Agent whose stored name differs in case.
    std::lock_guard lock(agents_mu_);
    agents_["Mia"] = agents_["mia"];
  }
  base::WriteFileAtomic(root_ + "/file", "x");
  NewCrud();
  svc_->Create(CreateReq("taken-id"));  // a session to collide with below
  // Adds a second session row but no receipt, which is why the counts at the end are two sessions
  // and one receipt.
  AddSession(kTaken);

  // One refusal: edit spoils the request or the Spec, and key and field are what the error must
  // then carry.
  struct Case {
    std::string name;
    std::function<void(api::CreateSessionRequest&, Spec&)> edit;
    std::string key;
    std::string field;
    bool with = false;  // CreateWith instead of Create
  };
  std::vector<Case> cases = {
      {"no write_meta", [](auto& r, auto&) { r.WriteMeta.reset(); },
       "common.write_meta_command_id_required", "write_meta.command_id"},
      {"no agent", [](auto& r, auto&) { r.AgentName.reset(); },
       "session.name_agent_session_runs_one", "agent_name"},
      {"blank agent checked before a bad title",
       [](auto& r, auto&) {
         // Both values are bad, so the expected key also pins the order of the checks. Three
         // spaces count as no name at all and get the same refusal as a missing one.
         r.AgentName = "   ";
         r.Title = "";
       },
       "session.name_agent_session_runs_one", "agent_name"},
      {"agent name pattern", [](auto& r, auto&) { r.AgentName = "mia!"; },
       "session.name_agent_hosted_account_device", "agent_name"},
      {"unknown agent", [](auto& r, auto&) { r.AgentName = "nobody"; },
       "session.device_hosts_no_agent_account", "agent_name"},
      {"agent of another case", [](auto& r, auto&) { r.AgentName = "Mia"; },
       "session.device_hosts_no_agent_account", "agent_name"},
      {"paused agent", [](auto& r, auto&) { r.AgentName = "paused"; },
       "session.agent_paused_resume_before_starting", "agent_name"},
      {"agent without a folder", [](auto& r, auto&) { r.AgentName = "homeless"; },
       "session.agent_has_no_folder_give", "agent_name"},
      {"agent folder gone", [](auto& r, auto&) { r.AgentName = "lost"; },
       "session.no_folder_device", "workdir"},
      {"relative workdir", [](auto& r, auto&) { r.Workdir = "rel/dir"; },
       "session.workdir_must_absolute_path_not", "workdir"},
      {"tilde and a name", [](auto& r, auto&) { r.Workdir = "~mia/x"; },
       "session.workdir_must_absolute_path_not", "workdir"},
      {"workdir a file", [&](auto& r, auto&) { r.Workdir = root_ + "/file"; }, "session.not_folder",
       "workdir"},
      {"workdir missing", [&](auto& r, auto&) { r.Workdir = root_ + "/missing"; },
       "session.no_folder_device", "workdir"},
      {"harness pattern", [](auto& r, auto&) { r.AgentName = "badharness"; },
       "session.harness_must_1_64_characters", "harness"},
      {"harness not configured", [](auto& r, auto&) { r.AgentName = "noharness"; },
       "session.no_harness_configured_host_quav_2", "harness"},
      {"blank title", [](auto& r, auto&) { r.Title = "  "; },
       "common.must_1_characters_after_trimming", "title"},
      {"control in title",
       [](auto& r, auto&) {
         // The literal is split because a hex escape takes in all the hex digits that follow it:
         // written as one piece, \x01b would be the single character 0x1b and the b would be lost.
         r.Title =
             "a\x01"
             "b";
       },
       "common.must_not_contain_control_characters", "title"},
      {"base without worktree", [](auto& r, auto&) { r.WorktreeBase = "main"; },
       "session.base_what_new_worktree_starts", "worktree_base"},
      {"carry without worktree", [](auto& r, auto&) { r.WorktreeCarry = true; },
       "session.uncommitted_changes_brought_into_new", "worktree_carry"},
      {"worktree outside a repository", [](auto& r, auto&) { r.Worktree = true; },
       "session.folder_no_git_repository_new", "worktree"},
      {"fork of no session", [](auto&, auto& s) { s.ForkOf = kSession; },
       "session.no_session_device_fork", "fork_of"},
      {"clone with a workdir",
       [&](auto& r, auto& s) {
         // A clone brings its own folder, so the workdir beside it is what causes the refusal, and
         // the error is put on repo.
         s.Clone = CloneReady{"o/r", root_, {}, false};
         r.Workdir = agent_dir_;
       },
       "session.repository_worktree_own_folder", "repo"},
      {"clone without a default branch",
       [&](auto&, auto& s) {
         // The same clone without a workdir passes the check of the case above and is stopped by
         // the missing default branch.
         s.Clone = CloneReady{"o/r", root_, {}, false};
       },
       "session.clone_no_default_branch", "worktree"},
      {"host's own with a workdir",
       [&](auto& r, auto& s) {
         // The Spec already settles the folder, so a workdir in the request is refused, even
         // though both name the same one.
         s.Purpose = "secretary";
         s.Workdir = agent_dir_;
         s.Harness = "echo";
         r.Workdir = agent_dir_;
       },
       "session.host_s_own_sessions_run", "workdir"},
      {"host's own with a worktree",
       [&](auto& r, auto& s) {
         s.Purpose = "secretary";
         s.Workdir = agent_dir_;
         s.Harness = "echo";
         r.Worktree = true;
       },
       "session.host_s_own_sessions_run_2", "worktree"},
      {"id in upper case", [](auto&, auto& s) { s.ID = "se_0000000000000000000000000000000A"; },
       "session.session_id_se_32_hex", "id", true},
      {"id held", [](auto&, auto& s) { s.ID = kTaken; }, "session.session_device_holds_id", "id",
       true},
  };
  // Numbers the command ids (refused-0, refused-1 and so on), so that no case is taken for a
  // replay or a reuse of an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    api::CreateSessionRequest r = CreateReq("refused-" + std::to_string(n++));
    Spec spec;
    c.edit(r, spec);
    std::exception_ptr e = base::Thrown([&] {
      if (c.with) {
        svc_->CreateWith(r, spec);
      } else {
        svc_->CreateAs(r, spec);
      }
    });
    EXPECT_EQ(KeyOf(e), c.key) << c.name;
    // Only a fail::Error has a field to compare; the key check above runs for whatever was thrown.
    if (const auto* f = base::As<fail::Error>(e)) {
      EXPECT_EQ(f->Field(), c.field) << c.name;
    }
  }
  // Nothing of a refused create is kept: two sessions, no receipt but the first one's.
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_session"), 2);
  // Receipts are counted too, because one kept for a refused create would answer a later,
  // corrected retry under the same command id.
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM receipt WHERE service = 'session'"), 1);
}

TEST_F(CrudTest, CreateWritesTheRowAndReplays) {
  base::FakeTime& clock = clock_;  // outlives the service
  NewCrud(&clock);
  // Taken before the create so that the check below can ask for growth alone, not for an exact
  // number of status changes.
  const int64_t before = svc_->statuses().StatusCount();
  api::CreateSessionResult r = svc_->Create(CreateReq("c1"));
  ASSERT_TRUE(r.Session && r.Receipt);
  EXPECT_THAT(r.Session->ID, ::testing::MatchesRegex("se_[0-9a-f]{32}"));
  // The fake clock stands still until it is advanced further down, so the title and CreatedAt can
  // be compared exactly.
  EXPECT_EQ(r.Session->Title, DefaultTitle("echo", clock.Now()));
  EXPECT_EQ(r.Session->Workdir, agent_dir_);
  EXPECT_EQ(r.Session->AgentName, "mia");
  EXPECT_EQ(r.Session->State, api::SessionState::ACTIVE);
  EXPECT_EQ(r.Session->Version, "1");
  // The request named no workdir: the folder is the agent's own and does not count as chosen.
  EXPECT_FALSE(r.Session->FolderChosen);
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(r.Receipt->Version, "1");
  EXPECT_GT(svc_->statuses().StatusCount(), before);
  model::Session row = Row(r.Session->ID);
  EXPECT_EQ(row.CreatedAt, clock.Now());
  EXPECT_TRUE(row.RuntimeID.empty());  // a create starts nothing

  // The replay checks nothing again: the Agent paused since does not matter.
  AddAgent("mia", "echo", agent_dir_, true);
  clock.Advance(base::kSecond);
  api::CreateSessionResult again = svc_->Create(CreateReq("c1"));
  EXPECT_EQ(again.Session->ID, r.Session->ID);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  // The same command id with a changed title is another payload, so it must be refused, not
  // answered with the first session.
  api::CreateSessionRequest other = CreateReq("c1");
  other.Title = "another";
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->Create(other); })),
            "common.command_id_was_already_used");
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_session"), 1);
}

TEST_F(CrudTest, CreateDecidesTheFolder) {
  base::MakeDirs(agent_dir_ + "/inner");
  base::MakeDirs(root_ + "/outside");
  base::MakeDirs(home_ + "/proj");
  // The two links cross the boundary in opposite directions: link-in lies outside the agent's
  // folder and points into it, link-out lies inside and points away. Together they show that
  // containment is judged by where a link leads, while the stored path keeps the link's own name.
  ASSERT_EQ(::symlink((agent_dir_ + "/inner").c_str(), (root_ + "/link-in").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (agent_dir_ + "/link-out").c_str()), 0);
  NewCrud();
  struct Case {
    std::optional<std::string> workdir;
    std::string folder;
    bool chosen;
  };
  // An absent and an empty workdir both fall back to the agent's folder. In the padded row the
  // spaces are trimmed first, then inner/../inner folds to inner. A folder counts as chosen only
  // when it resolves to a place outside the agent's.
  std::vector<Case> cases = {
      {std::nullopt, agent_dir_, false},
      {"", agent_dir_, false},
      {agent_dir_ + "/inner/", agent_dir_ + "/inner", false},
      {"  " + agent_dir_ + "/inner/../inner  ", agent_dir_ + "/inner", false},
      {root_ + "/link-in", root_ + "/link-in", false},  // inside the Agent's folder, by its link
      {root_ + "/outside", root_ + "/outside", true},
      {agent_dir_ + "/link-out", agent_dir_ + "/link-out", true},
      {"~", home_, true},
      {"~/proj", home_ + "/proj", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    api::CreateSessionRequest r = CreateReq("f" + std::to_string(n++));
    r.Workdir = c.workdir;
    api::CreateSessionResult out = svc_->Create(r);
    model::Session row = Row(out.Session->ID);
    EXPECT_EQ(row.Workdir, c.folder) << c.workdir.value_or("<none>");
    EXPECT_EQ(row.FolderChosen, c.chosen) << c.workdir.value_or("<none>");
  }
}

TEST_F(CrudTest, HostsOwnSessionRunsWhereItsSpecSays) {
  NewCrud();
  // No agent is named here, so the row's AgentName must stay empty; folder, harness and id come
  // from the Spec.
  api::CreateSessionRequest r = CreateReq("own", std::nullopt);
  r.Title = "  Secretary  ";
  Spec spec;
  spec.Purpose = "secretary";
  spec.Workdir = home_;
  spec.Harness = "echo";
  spec.ID = "se_00000000000000000000000000000abc";
  spec.ProjectID = "pr_1";
  api::CreateSessionResult out = svc_->CreateWith(r, spec);
  EXPECT_EQ(out.Session->ID, spec.ID);
  model::Session row = Row(spec.ID);
  EXPECT_EQ(row.Title, "Secretary");
  EXPECT_EQ(row.Purpose, "secretary");
  EXPECT_EQ(row.Workdir, home_);
  EXPECT_TRUE(row.AgentName.empty());
  EXPECT_EQ(row.ProjectID, "pr_1");
}

TEST_F(CrudTest, AgentsNeedAWayToBeResolved) {
  StartLauncher();
  Options o = CrudOpts();
  // Takes away the port through which agent names are looked up, so that a name alone can no
  // longer be resolved.
  o.Agents = nullptr;
  svc_ = Service::New(st_.get(), std::move(o));
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->Create(CreateReq("c1")); })),
            "session.device_cannot_resolve_agents");
  // Without the references port a caller's resolved Agent stands.
  Spec spec;
  // The agent comes ready in the Spec, so no look-up is needed and the create goes through on the
  // same service that refused c1.
  spec.Agent = std::make_shared<api::HostedAgent>();
  spec.Agent->Name = "mia";
  spec.Agent->Harness = "echo";
  spec.Agent->Workdir = agent_dir_;
  EXPECT_EQ(Row(svc_->CreateAs(CreateReq("c2"), spec).Session->ID).AgentName, "mia");
}

TEST_F(CrudTest, CheckWorkdir) {
  NewCrud();
  // Trimming leaves the path with /./ at its end, and cleaning reduces that to the folder itself.
  EXPECT_EQ(svc_->CheckWorkdir(" " + agent_dir_ + "/./ "), agent_dir_);
  EXPECT_EQ(svc_->CheckWorkdir("~"), home_);
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->CheckWorkdir(" \t"); })),
            "session.give_folder_device_session_runs");
  // The folder x does not exist either, yet the message names /gone: the path is cleaned as text
  // before the disk is asked.
  EXPECT_THAT(base::TextOf(base::Thrown([&] { svc_->CheckWorkdir(root_ + "/x/../gone"); })),
              ::testing::HasSubstr("no folder " + root_ + "/gone on this device"));
}

TEST(Folders, Within) {
  EXPECT_TRUE(Within("/a/b", "/a/b"));
  EXPECT_TRUE(Within("/a/b/c", "/a/b"));
  // "..c" is an ordinary name that starts with two dots, not a step up to the parent.
  EXPECT_TRUE(Within("/a/b/..c", "/a/b"));
  // Sharing the leading letters is not enough: /a/bc continues the name b and does not go below
  // it.
  EXPECT_FALSE(Within("/a/bc", "/a/b"));
  EXPECT_FALSE(Within("/a", "/a/b"));
  EXPECT_TRUE(Within("/", "/"));
}

}  // namespace
}  // namespace quav::session::service
