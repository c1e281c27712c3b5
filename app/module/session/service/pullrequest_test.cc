// Pull requests of sessions, on real repositories: each work repository's origin is GitHub's o/r
// by an address that carries credentials, rewritten by the repository's own configuration to a
// bare repository beside it, so a push really lands somewhere and nothing reaches the network.
// GitHub itself is a scripted port.
#include <sys/stat.h>

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/workspace_testing.h"
#include "app/port/errors.h"
#include "app/port/github.h"
#include "app/port/testing/github.h"
#include "base/signal.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"

namespace quav::session::service {

// The workspace's own steps these tests call, on the service's workspace.
class PullRequestSteps {
 public:
  static bool Open(Service& s, const std::string& session_id) {
    return s.workspace().prOpen(session_id);
  }
};

namespace {

using port::PullRequestError;
using port::PullRequestFailure;

constexpr char kOrigin[] = "https://user:secret@github.com/o/r.git";
constexpr char kOriginShown[] = "https://github.com/o/r.git";

// GitHub as the test scripts it. A push is a real one, to wherever the folder's remote leads.
class ScriptedPRs final : public port::testing::FakePullRequests {
 public:
  std::string branch_at_push;  // the folder's branch when the push came; guarded by mu

  ScriptedPRs() {
    repo = {"o/r", "main", "", false};
    created = {"https://github.com/o/r/pull/7", "o/r", "", "", "", 7, false, false};
  }

  bool Push(const base::Context& ctx, std::string_view folder, std::string_view remote,
            std::string_view local, std::string_view remote_branch) override {
    const std::string dir(folder), to(remote);
    Enter(ctx, PushCall(remote, local, remote_branch));
    {
      std::lock_guard lock(mu);
      branch_at_push = Git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
      if (push_err) std::rethrow_exception(push_err);
    }
    const std::string ref = "refs/heads/" + std::string(remote_branch);
    const std::string before = Git(dir, {"ls-remote", to, ref});
    try {
      Git(dir, {"push", "-q", to, "refs/heads/" + std::string(local) + ":" + ref});
    } catch (const std::exception& e) {
      throw PullRequestError(PullRequestFailure::FailurePushRejected,
                             std::string("! [rejected] to ") + kOrigin + ": " + e.what());
    }
    return Git(dir, {"ls-remote", to, ref}) != before;
  }
};

bool Has(const std::vector<std::string>& calls, std::string_view prefix) {
  for (const std::string& c : calls) {
    if (c.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class PullRequestTest : public WorkspaceTest {
 protected:
  // A repository at In(name): main pushed to its origin, then on feature with one commit more.
  std::string Repo(const std::string& name) {
    const std::string bare = In(name + ".git");
    base::MakeDirs(bare, 0755);
    Git(bare, {"init", "-q", "--bare"});
    const std::string dir = In(name);
    MakeRepo(dir);
    Git(dir, {"remote", "add", "origin", kOrigin});
    Git(dir, {"config", "url." + bare + ".insteadOf", kOrigin});
    Git(dir, {"push", "-q", "origin", "main"});
    Git(dir, {"fetch", "-q", "origin"});
    Git(dir, {"switch", "-q", "-c", "feature"});
    Put(dir + "/f", "feature\n");
    Git(dir, {"add", "f"});
    Git(dir, {"commit", "-q", "-m", "add the feature"});
    return dir;
  }
  void Start(bool with_port = true, base::TimeSource* clock = nullptr) {
    Options o = WorkspaceOpts(clock);
    if (with_port) o.PullRequests = &prs_;
    settings_.Set("pull_request_timeout", [this] { return settings::SettingValue(timeout_); });
    svc_ = Service::New(st_.get(), std::move(o));
  }
  static api::CreateSessionPullRequestRequest Req(const std::string& command,
                                                  const std::string& id = kSession) {
    api::CreateSessionPullRequestRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = id;
    return r;
  }
  model::Session Row(const std::string& id = kSession) {
    std::optional<model::Session> s;
    st_->Read([&](store::Tx& tx) { s = dal::GetSession(tx, id); });
    EXPECT_TRUE(s);
    return s.value_or(model::Session{});
  }
  // The session's current run, live or ended, with a turn running.
  void InTurn(const std::string& id, bool live) {
    AddCurrentRuntime(id, "rt_" + id);
    st_->Commit([&](store::Tx& tx) {
      if (!live) {
        model::Runtime rt = *dal::GetRuntime(tx, "rt_" + id);
        rt.State = model::RuntimeState::kExited;
        dal::UpdateRuntime(tx, rt);
      }
      model::Turn t;
      t.ID = "tu_" + id;
      t.SessionID = id;
      t.RuntimeID = "rt_" + id;
      t.ExtID = "t1";
      t.State = model::TurnState::kRunning;
      t.Seq = dal::NextSeq(tx, id);
      dal::InsertTurn(tx, t);
    });
  }
  static std::string Bare(const std::string& dir, const std::string& ref) {
    return GitTrim(dir + ".git", {"for-each-ref", "--format=%(objectname)", ref});
  }

  ScriptedPRs prs_;
  base::Duration timeout_{};
};

TEST_F(PullRequestTest, OpensOneFromTheBranchAndLinksItOnTheSession) {
  const std::string dir = Repo("work");
  // What the pull request leaves out: three tracked files (one renamed) and two untracked ones.
  Put(dir + "/g", "g\n");
  Git(dir, {"add", "g"});
  Put(dir + "/README", "changed\n");
  Git(dir, {"mv", "f", "f2"});
  Put(dir + "/u1", "u\n");
  Put(dir + "/u2", "u\n");
  const std::string head = GitTrim(dir, {"rev-parse", "HEAD"});
  AddSession(kSession, model::State::kActive, "echo", dir);
  Start();

  const api::CreateSessionPullRequestResult r = svc_->workspace().CreatePullRequest(Req("c1"));
  ASSERT_TRUE(r.Session && r.Receipt);
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(r.Receipt->Version, "2");
  EXPECT_EQ(r.Pushed, std::optional<bool>(true));
  EXPECT_EQ(r.LeftOut, std::optional<int32_t>(5));
  EXPECT_EQ(Bare(dir, "refs/heads/feature"), head);
  EXPECT_FALSE(PullRequestSteps::Open(*svc_, kSession));
  {
    std::lock_guard lock(prs_.mu);
    ASSERT_TRUE(prs_.asked);
    EXPECT_EQ(prs_.asked->Repo, "o/r");
    EXPECT_EQ(prs_.asked->Head, "feature");
    EXPECT_EQ(prs_.asked->Base, "main");
    // The one commit since the base names the pull request and makes its description.
    EXPECT_EQ(prs_.asked->Title, "add the feature");
    EXPECT_EQ(prs_.asked->Body, "- add the feature\n");
    EXPECT_FALSE(prs_.asked->Draft);
    EXPECT_EQ(prs_.branch_at_push, "feature\n");
  }
  EXPECT_EQ(prs_.Calls(), (std::vector<std::string>{"repo o/r", "find o/r feature",
                                                    "push origin feature:feature", "create"}));

  const model::Session row = Row();
  EXPECT_EQ(row.Version, 2u);
  ASSERT_TRUE(row.PullRequest);
  EXPECT_EQ(row.PullRequest->URL, "https://github.com/o/r/pull/7");
  EXPECT_EQ(row.PullRequest->Repo, "o/r");
  EXPECT_EQ(row.PullRequest->Number, 7);
  EXPECT_EQ(row.PullRequest->Head, "feature");
  EXPECT_EQ(row.PullRequest->Base, "main");
  EXPECT_FALSE(row.PullRequest->Existed);
  EXPECT_EQ(row.PullRequest->LinkedAt, base::UnixMilli(row.UpdatedAt));
  ASSERT_TRUE(r.Session->PullRequest);
  EXPECT_EQ(r.Session->PullRequest->URL, row.PullRequest->URL);
  EXPECT_EQ(r.Session->PullRequest->Head, "feature");
  EXPECT_FALSE(r.Session->PullRequest->Existed);

  // The same command again is answered from its receipt: nothing runs again.
  const api::CreateSessionPullRequestResult again = svc_->workspace().CreatePullRequest(Req("c1"));
  ASSERT_TRUE(again.Receipt);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Receipt->Version, "2");
  EXPECT_EQ(again.LeftOut, r.LeftOut);
  EXPECT_EQ(prs_.Calls().size(), 4u);
  EXPECT_EQ(Row().Version, 2u);
  // Another request under that command id is refused.
  api::CreateSessionPullRequestRequest other = Req("c1");
  other.Draft = true;
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->workspace().CreatePullRequest(other); })),
            "common.command_id_was_already_used");
}

TEST_F(PullRequestTest, DetachedHeadGetsItsBranchOnlyOnceEveryCheckPassed) {
  const std::string dir = Repo("work");
  Git(dir, {"switch", "-q", "--detach"});
  const std::string head = GitTrim(dir, {"rev-parse", "HEAD"});
  AddSession(kSession, model::State::kActive, "echo", dir);
  Start();
  auto detached = [&] {
    EXPECT_EQ(GitTrim(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");
    EXPECT_EQ(Git(dir, {"branch", "--list", "topic"}), "");
  };

  ExpectFail([&] { svc_->workspace().CreatePullRequest(Req("c1")); },
             fail::SessionPullRequestDetachedHead());
  api::CreateSessionPullRequestRequest req = Req("c2");
  req.Branch = "feature";
  ExpectFail([&] { svc_->workspace().CreatePullRequest(req); },
             fail::SessionPullRequestBranchThereAlready("feature"));

  // The lookup of an open pull request fails: no branch is made.
  {
    std::lock_guard lock(prs_.mu);
    prs_.find_err =
        std::make_exception_ptr(PullRequestError(PullRequestFailure::FailureForbidden, "HTTP 403"));
  }
  req = Req("c3");
  req.Branch = "topic";
  ExpectFail([&] { svc_->workspace().CreatePullRequest(req); },
             fail::SessionPullRequestGithubForbidden("HTTP 403"));
  detached();
  // An open pull request of that name with other commits: no branch either.
  {
    std::lock_guard lock(prs_.mu);
    prs_.find_err = nullptr;
    prs_.finds = {port::PullRequest{"https://github.com/o/r/pull/3", "o/r", "topic",
                                    std::string(40, 'a'), "main", 3, false, true}};
  }
  req.WriteMeta->CommandID = "c4";
  ExpectFail([&] { svc_->workspace().CreatePullRequest(req); },
             fail::SessionPullRequestOpenWithOtherCommits(3, "topic"));
  detached();
  EXPECT_FALSE(Has(prs_.Calls(), "push"));

  req.WriteMeta->CommandID = "c5";
  const api::CreateSessionPullRequestResult r = svc_->workspace().CreatePullRequest(req);
  EXPECT_EQ(GitTrim(dir, {"symbolic-ref", "--short", "HEAD"}), "topic");
  EXPECT_EQ(GitTrim(dir, {"rev-parse", "topic"}), head);
  EXPECT_EQ(Bare(dir, "refs/heads/topic"), head);
  {
    std::lock_guard lock(prs_.mu);
    EXPECT_EQ(prs_.branch_at_push, "topic\n");  // made before the push
  }
  ASSERT_TRUE(r.Session && r.Session->PullRequest);
  EXPECT_EQ(r.Session->PullRequest->Head, "topic");
  EXPECT_EQ(r.Pushed, std::optional<bool>(true));
}

// Each case has a repository and a session of its own and ends in a refusal; the checks that
// pass end in the refusal of an expected version the session is not at.
TEST_F(PullRequestTest, Refusals) {
  Start();
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& id,
                       api::CreateSessionPullRequestRequest&)>
        edit;
    fail::Error want;
  };
  const std::string long_title(257, 't');
  std::string title256;
  for (int i = 0; i < 256; ++i) title256 += "\xC3\xA9";  // é, two bytes each
  auto late = [](auto& r) { r.ExpectedVersion = "99"; };
  const fail::Error passed = fail::SessionAtVersion(1);
  std::vector<Case> cases = {
      {"title of 257", [&](auto&, auto&, auto& r) { r.Title = long_title; },
       fail::SessionPullRequestTitleBad(256)},
      {"title of 256 code points",
       [&](auto&, auto&, auto& r) {
         r.Title = "  " + title256 + " ";
         late(r);
       },
       passed},
      {"title of spaces", [](auto&, auto&, auto& r) { r.Title = "   "; },
       fail::SessionPullRequestTitleBad(256)},
      {"tab in the title", [](auto&, auto&, auto& r) { r.Title = "a\tb"; },
       fail::SessionPullRequestTitleBad(256)},
      {"C1 control in the title", [](auto&, auto&, auto& r) { r.Title = "a\xC2\x85z"; },
       fail::SessionPullRequestTitleBad(256)},
      {"title not UTF-8", [](auto&, auto&, auto& r) { r.Title = "a\xFFz"; },
       fail::SessionPullRequestTitleBad(256)},
      {"body of 65537", [](auto&, auto&, auto& r) { r.Body = std::string(65537, 'b'); },
       fail::SessionPullRequestBodyTooLong(65536)},
      {"body of 65536",
       [&](auto&, auto&, auto& r) {
         r.Body = std::string(65536, 'b');
         late(r);
       },
       passed},
      {"empty body",
       [&](auto&, auto&, auto& r) {
         r.Body = "";
         late(r);
       },
       passed},
      {"NUL in the body", [](auto&, auto&, auto& r) { r.Body = std::string("a\0b", 3); },
       fail::SessionPullRequestBodyTooLong(65536)},
      {"branch HEAD", [](auto&, auto&, auto& r) { r.Branch = "HEAD"; },
       fail::SessionPullRequestBranchNameBad("HEAD", "branch")},
      {"branch an option", [](auto&, auto&, auto& r) { r.Branch = "-f"; },
       fail::SessionPullRequestBranchNameBad("-f", "branch")},
      {"branch with @{", [](auto&, auto&, auto& r) { r.Branch = "a@{1}"; },
       fail::SessionPullRequestBranchNameBad("a@{1}", "branch")},
      {"branch git refuses", [](auto&, auto&, auto& r) { r.Branch = "a..b"; },
       fail::SessionPullRequestBranchNameBad("a..b", "branch")},
      {"empty branch", [](auto&, auto&, auto& r) { r.Branch = ""; },
       fail::SessionPullRequestBranchNameBad("", "branch")},
      {"base git refuses", [](auto&, auto&, auto& r) { r.Base = "b.lock"; },
       fail::SessionPullRequestBranchNameBad("b.lock", "base")},
      {"no such session", [](auto&, auto&, auto& r) { r.ID = "se_nobody"; },
       fail::SessionNoSessionDevice("se_nobody")},
      {"archived",
       [&](auto&, const std::string& id, auto&) {
         st_->Commit([&](store::Tx& tx) {
           model::Session s = *dal::GetSession(tx, id);
           s.State = model::State::kArchived;
           dal::UpdateSession(tx, s);
         });
       },
       fail::SessionPullRequestArchived()},
      {"worktree removed",
       [&](const std::string& dir, const std::string& id, auto&) {
         model::Worktree w;
         w.Repository = dir;
         w.Dir = dir;
         w.RemovedAt = 1;
         st_->Commit([&](store::Tx& tx) { dal::SetWorktree(tx, id, w); });
       },
       fail::SessionPullRequestWorktreeRemoved()},
      {"agent in a turn", [&](auto&, const std::string& id, auto&) { InTurn(id, true); },
       fail::SessionPullRequestAgentWorking()},
      // A turn its ended run left open keeps nobody from opening one.
      {"turn of a run that ended",
       [&](auto&, const std::string& id, auto& r) {
         InTurn(id, false);
         r.Branch = "other";
       },
       fail::SessionPullRequestFolderOnBranch("feature")},
      {"folder in no repository",
       [&](const std::string& dir, const std::string& id, auto&) {
         base::MakeDirs(dir + "-plain", 0755);
         st_->Commit([&](store::Tx& tx) {
           model::Session s = *dal::GetSession(tx, id);
           s.Workdir = dir + "-plain";
           dal::UpdateSession(tx, s);
         });
       },
       fail::SessionPullRequestFolderInNoRepository("")},
      {"merge under way",
       [](const std::string& dir, auto&, auto&) { Put(dir + "/.git/MERGE_HEAD", "x\n"); },
       fail::SessionPullRequestGitUnderWay("merge", "")},
      {"rebase under way",
       [](const std::string& dir, auto&, auto&) {
         base::MakeDirs(dir + "/.git/rebase-merge", 0755);
       },
       fail::SessionPullRequestGitUnderWay("rebase", "")},
      {"on another branch", [](auto&, auto&, auto& r) { r.Branch = "other"; },
       fail::SessionPullRequestFolderOnBranch("feature")},
      {"no remote",
       [](const std::string& dir, auto&, auto&) {
         Git(dir, {"remote", "remove", "origin"});
       },
       fail::SessionPullRequestNoRemote("")},
      {"two remotes, no origin",
       [](const std::string& dir, auto&, auto&) {
         Git(dir, {"remote", "rename", "origin", "a"});
         Git(dir, {"remote", "add", "b", kOrigin});
       },
       fail::SessionPullRequestNoRemote("")},
      {"remote elsewhere",
       [](const std::string& dir, auto&, auto&) {
         Git(dir, {"remote", "set-url", "origin", "https://example.com/o/r.git"});
       },
       fail::SessionPullRequestRemoteNotGithub("origin")},
      {"fork",
       [&](auto&, auto&, auto&) {
         std::lock_guard lock(prs_.mu);
         prs_.repo = {"o/r", "main", "up/r", true};
       },
       fail::SessionPullRequestFork("origin", "up/r")},
      {"fork of an unknown parent",
       [&](auto&, auto&, auto&) {
         std::lock_guard lock(prs_.mu);
         prs_.repo = {"o/r", "main", "", true};
       },
       fail::SessionPullRequestForkOfUnknown("origin")},
      {"head is the default branch",
       [](const std::string& dir, auto&, auto&) {
         Git(dir, {"switch", "-q", "main"});
       },
       fail::SessionPullRequestHeadIsBase("main")},
      {"base is the branch", [](auto&, auto&, auto& r) { r.Base = "feature"; },
       fail::SessionPullRequestBaseIsItsBranch("feature")},
      {"no default branch",
       [&](auto&, auto&, auto&) {
         std::lock_guard lock(prs_.mu);
         prs_.repo = {"o/r", "", "", false};
       },
       fail::SessionPullRequestNoDefaultBranch("o/r")},
      {"nothing committed",
       [](const std::string& dir, auto&, auto&) {
         Git(dir, {"reset", "-q", "--hard", "main"});
       },
       fail::SessionPullRequestNothingCommitted("main")},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "se_case_" + std::to_string(++n);
    const std::string dir = Repo("c" + std::to_string(n));
    AddSession(id, model::State::kActive, "echo", dir);
    {
      std::lock_guard lock(prs_.mu);
      prs_.repo = {"o/r", "main", "", false};
    }
    api::CreateSessionPullRequestRequest req = Req("c" + std::to_string(n), id);
    c.edit(dir, id, req);
    const std::exception_ptr e = base::Thrown([&] { svc_->workspace().CreatePullRequest(req); });
    const auto* f = base::As<fail::Error>(e);
    ASSERT_NE(f, nullptr) << (e ? base::TextOf(e) : "nothing thrown");
    EXPECT_EQ(f->Key(), c.want.Key());
    EXPECT_EQ(f->Field(), c.want.Field());
    EXPECT_EQ(f->Code(), c.want.Code());
    EXPECT_FALSE(PullRequestSteps::Open(*svc_, id));
  }
  EXPECT_FALSE(Has(prs_.Calls(), "push"));
  EXPECT_FALSE(Has(prs_.Calls(), "create"));
}

TEST_F(PullRequestTest, HostWithoutGitHub) {
  AddSession(kSession, model::State::kActive, "echo", Repo("work"));
  Start(false);
  ExpectFail([&] { svc_->workspace().CreatePullRequest(Req("c1")); },
             fail::SessionPullRequestUnavailable());
}

// The port's failures become refusals of their kind, their texts shown without credentials.
TEST_F(PullRequestTest, FailuresOfGitHubByKind) {
  const std::string dir = Repo("work");
  AddSession(kSession, model::State::kActive, "echo", dir);
  Start();
  // A secret may hold "@" itself: all of it goes.
  const std::string said = "could not push to https://user:s3cr@t@github.com/o/r.git";
  const std::string shown = std::string("could not push to ") + kOriginShown;
  struct Case {
    std::exception_ptr err;
    fail::Error want;
  };
  auto kind = [&](PullRequestFailure k) {
    return std::make_exception_ptr(PullRequestError(k, said));
  };
  const std::vector<Case> cases = {
      {kind(PullRequestFailure::FailureOther), fail::SessionPullRequestGithubRefused(shown)},
      {kind(PullRequestFailure::FailureNoGh), fail::SessionPullRequestNoGh(shown)},
      {kind(PullRequestFailure::FailureGhSignedOut), fail::SessionPullRequestSignedOut(shown)},
      {kind(PullRequestFailure::FailureUnreachable),
       fail::SessionPullRequestGithubUnreachable(shown)},
      {kind(PullRequestFailure::FailurePushRejected), fail::SessionPullRequestPushRejected(shown)},
      {kind(PullRequestFailure::FailureNoCredentials),
       fail::SessionPullRequestNoGitCredentials(shown)},
      {kind(PullRequestFailure::FailureForbidden), fail::SessionPullRequestGithubForbidden(shown)},
      {kind(PullRequestFailure::FailureNoCommits), fail::SessionPullRequestGithubNothing(shown)},
      {kind(static_cast<PullRequestFailure>(42)), fail::SessionPullRequestGithubRefused(shown)},
      {std::make_exception_ptr(base::Error(said)), fail::SessionPullRequestGithubFailed(shown)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.Key());
    {
      std::lock_guard lock(prs_.mu);
      prs_.push_err = c.err;
    }
    ExpectFail([&] { svc_->workspace().CreatePullRequest(Req("k" + std::to_string(++n))); },
               c.want);
  }
  EXPECT_FALSE(Row().PullRequest);
  EXPECT_EQ(Row().Version, 1u);

  // A real push the remote refuses: its branch has moved on elsewhere. Nothing is forced.
  const std::string other = In("other");
  Git(In(""), {"clone", "-q", dir + ".git", other});
  Git(other, {"switch", "-q", "-c", "feature"});
  Put(other + "/x", "x\n");
  Git(other, {"add", "x"});
  Git(other, {"commit", "-q", "-m", "elsewhere"});
  Git(other, {"push", "-q", "origin", "feature"});
  const std::string theirs = Bare(dir, "refs/heads/feature");
  {
    std::lock_guard lock(prs_.mu);
    prs_.push_err = nullptr;
  }
  const std::exception_ptr e =
      base::Thrown([&] { svc_->workspace().CreatePullRequest(Req("real")); });
  EXPECT_EQ(KeyOf(e), "session.pull_request_push_rejected");
  EXPECT_EQ(base::TextOf(e).find("secret"), std::string::npos) << base::TextOf(e);
  EXPECT_EQ(Bare(dir, "refs/heads/feature"), theirs);
  EXPECT_EQ(Log().find("secret"), std::string::npos);
}

// An open pull request of the branch is linked, not opened again.
TEST_F(PullRequestTest, OpenPullRequestIsLinked) {
  Start();
  struct Case {
    std::string name;
    bool at_head;         // the open one's head commit is the local head, else its parent
    bool create_answers;  // found only once gh says, while opening, that it is open already
    bool push_asked;
    bool pushed;
  };
  const std::vector<Case> cases = {
      {"at the local head", true, false, false, false},
      {"behind the local head", false, false, true, true},
      {"told while opening", true, true, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "se_open_" + std::to_string(++n);
    const std::string dir = Repo("o" + std::to_string(n));
    AddSession(id, model::State::kActive, "echo", dir);
    const std::string head = GitTrim(dir, {"rev-parse", "HEAD"});
    if (c.at_head) Git(dir, {"push", "-q", "origin", "feature"});
    const port::PullRequest open{"https://github.com/o/r/pull/5",
                                 "o/r",
                                 "feature",
                                 c.at_head ? head : GitTrim(dir, {"rev-parse", "HEAD~1"}),
                                 "main",
                                 5,
                                 true,
                                 true};
    {
      std::lock_guard lock(prs_.mu);
      prs_.calls.clear();
      if (c.create_answers) {
        prs_.finds = {std::nullopt, open};
        prs_.created = {"https://github.com/o/r/pull/5", "o/r", "", "", "", 5, false, true};
      } else {
        prs_.finds = {open};
      }
    }
    const api::CreateSessionPullRequestResult r =
        svc_->workspace().CreatePullRequest(Req("c" + std::to_string(n), id));
    EXPECT_EQ(r.Pushed, c.pushed ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(Has(prs_.Calls(), "push"), c.push_asked);
    EXPECT_EQ(Has(prs_.Calls(), "create"), c.create_answers);
    const model::Session row = Row(id);
    ASSERT_TRUE(row.PullRequest);
    EXPECT_EQ(row.PullRequest->Number, 5);
    EXPECT_TRUE(row.PullRequest->Existed);
    EXPECT_TRUE(row.PullRequest->Draft);
    EXPECT_EQ(Bare(dir, "refs/heads/feature"), head);
  }
}

// How the repository on GitHub, the remote and the head are read from the folder's git
// configuration; every case stops at GitHub's answer about the repository.
TEST_F(PullRequestTest, RemoteAndHead) {
  Start();
  {
    std::lock_guard lock(prs_.mu);
    prs_.find_err = std::make_exception_ptr(
        PullRequestError(PullRequestFailure::FailureForbidden, "stop here"));
  }
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> edit;
    std::string repo;  // asked of GitHub; empty: refused as no GitHub repository
    std::string head = "feature";
  };
  auto url = [](std::string u) {
    return [u](const std::string& dir) { Git(dir, {"remote", "set-url", "origin", u}); };
  };
  const std::vector<Case> cases = {
      {"https with credentials", [](auto&) {}, "o/r"},
      {"scp form", url("git@github.com:o/r.git"), "o/r"},
      {"ssh with a user and port 22", url("ssh://git@github.com:22/o/r.git"), "o/r"},
      {"https with a final slash", url("https://user:secret@GitHub.com/o/r/"), "o/r"},
      {"a secret holding @", url("https://user:s3cr@t@github.com/o/r.git"), "o/r"},
      {"another host", url("https://gitlab.com/o/r.git"), ""},
      {"ssh on another port", url("ssh://git@github.com:2222/o/r.git"), ""},
      {"owner of 40 characters", url("https://github.com/" + std::string(40, 'a') + "/r"), ""},
      {"owner of 39 characters", url("https://github.com/" + std::string(39, 'a') + "/r"),
       std::string(39, 'a') + "/r"},
      {"owner with a double hyphen", url("https://github.com/a--b/r"), ""},
      {"name ..", url("https://github.com/o/.."), ""},
      {"origin among several",
       [](const std::string& dir) {
         Git(dir, {"remote", "add", "aa", "https://github.com/aa/r.git"});
         Git(dir, {"remote", "add", "zz", "https://github.com/zz/r.git"});
       },
       "o/r"},
      {"the only remote",
       [](const std::string& dir) {
         Git(dir, {"remote", "rename", "origin", "up"});
       },
       "o/r"},
      {"push remote of the branch",
       [](const std::string& dir) {
         Git(dir, {"remote", "add", "mine", "git@github.com:me/r.git"});
         Git(dir, {"config", "branch.feature.pushRemote", "mine"});
       },
       "me/r"},
      {"tracked under another name",
       [](const std::string& dir) {
         Git(dir, {"config", "branch.feature.remote", "origin"});
         Git(dir, {"config", "branch.feature.merge", "refs/heads/their-name"});
       },
       "o/r", "their-name"},
      {"tracking the default branch",
       [](const std::string& dir) {
         Git(dir, {"config", "branch.feature.remote", "origin"});
         Git(dir, {"config", "branch.feature.merge", "refs/heads/main"});
       },
       "o/r", "feature"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "se_remote_" + std::to_string(++n);
    const std::string dir = Repo("r" + std::to_string(n));
    AddSession(id, model::State::kActive, "echo", dir);
    c.edit(dir);
    {
      std::lock_guard lock(prs_.mu);
      prs_.calls.clear();
    }
    const std::exception_ptr e = base::Thrown(
        [&] { svc_->workspace().CreatePullRequest(Req("c" + std::to_string(n), id)); });
    if (c.repo.empty()) {
      EXPECT_EQ(KeyOf(e), "session.pull_request_remote_not_github");
      EXPECT_TRUE(prs_.Calls().empty());
      continue;
    }
    EXPECT_EQ(KeyOf(e), "session.pull_request_github_forbidden");
    // The name GitHub gives the repository is the one asked from then on.
    EXPECT_EQ(prs_.Calls(), (std::vector<std::string>{"repo " + c.repo, "find o/r " + c.head}));
  }
}

// No text from git, gh or the repository's configuration carries an address's credentials,
// in an answer, a refusal, the stored session or the log.
TEST_F(PullRequestTest, CredentialsAreCutFromWhatIsShown) {
  const std::string dir = Repo("work");
  AddSession(kSession, model::State::kActive, "echo", dir);
  Start();

  // A push remote named by its address, on another host.
  Git(dir, {"config", "branch.feature.pushRemote", "https://user:secret@example.com/o/r.git"});
  ExpectFail([&] { svc_->workspace().CreatePullRequest(Req("c1")); },
             fail::SessionPullRequestRemoteNotGithub("https://example.com/o/r.git"));
  Git(dir, {"config", "--unset", "branch.feature.pushRemote"});

  {
    std::lock_guard lock(prs_.mu);
    prs_.created = {"https://user:secret@github.com/o/r/pull/7", "", "", "", "", 7, false, false};
  }
  const api::CreateSessionPullRequestResult r = svc_->workspace().CreatePullRequest(Req("c2"));
  const std::string json = api::ToJSON(r);
  EXPECT_EQ(json.find("secret"), std::string::npos) << json;
  const model::Session row = Row();
  ASSERT_TRUE(row.PullRequest);
  EXPECT_EQ(row.PullRequest->URL, "https://github.com/o/r/pull/7");
  EXPECT_EQ(model::JSONText(*row.PullRequest).find("secret"), std::string::npos);
  EXPECT_EQ(Log().find("secret"), std::string::npos);
}

TEST_F(PullRequestTest, OneOpeningAtATimePerSession) {
  const std::string dir = Repo("work");
  AddSession(kSession, model::State::kActive, "echo", dir);
  Start();
  {
    std::lock_guard lock(prs_.mu);
    prs_.hold = "repo";
  }
  std::exception_ptr first_err;
  api::CreateSessionPullRequestResult first;
  std::thread t([&] {
    first_err = base::Thrown([&] { first = svc_->workspace().CreatePullRequest(Req("c1")); });
  });
  ASSERT_TRUE(prs_.entered.Wait(base::Context().WithTimeout(30 * base::kSecond)));
  EXPECT_TRUE(PullRequestSteps::Open(*svc_, kSession));
  ExpectFail([&] { svc_->workspace().CreatePullRequest(Req("c2")); },
             fail::SessionPullRequestAlreadyBeingOpened());
  prs_.release.Notify();
  t.join();
  ASSERT_FALSE(first_err) << base::TextOf(first_err);
  EXPECT_FALSE(PullRequestSteps::Open(*svc_, kSession));
  EXPECT_EQ(first.Pushed, std::optional<bool>(true));

  // After it, a new opening runs: the branch is up to date on the remote, nothing moves.
  const api::CreateSessionPullRequestResult again = svc_->workspace().CreatePullRequest(Req("c3"));
  EXPECT_FALSE(again.Pushed);
  ASSERT_TRUE(again.Receipt);
  EXPECT_EQ(again.Receipt->Version, "3");
}

TEST_F(PullRequestTest, TimeLimitPassingWhileGitHubWorks) {
  const std::string dir = Repo("work");
  AddSession(kSession, model::State::kActive, "echo", dir);
  timeout_ = 10 * base::kSecond;
  Start(true, &clock_);
  {
    std::lock_guard lock(prs_.mu);
    prs_.hold = "push";
  }
  std::exception_ptr err;
  std::thread t(
      [&] { err = base::Thrown([&] { svc_->workspace().CreatePullRequest(Req("c1")); }); });
  ASSERT_TRUE(prs_.entered.Wait(base::Context().WithTimeout(30 * base::kSecond)));
  clock_.Advance(11 * base::kSecond);
  t.join();
  // The port said GitHub was out of reach; the refusal is the time limit's.
  EXPECT_EQ(KeyOf(err), "session.pull_request_took_too_long");
  ExpectFail([&] { std::rethrow_exception(err); }, fail::SessionPullRequestTookTooLong());
  EXPECT_FALSE(PullRequestSteps::Open(*svc_, kSession));
  EXPECT_FALSE(Row().PullRequest);
}

TEST_F(PullRequestTest, HostLeavingWhileGitHubWorks) {
  AddSession(kSession, model::State::kActive, "echo", Repo("work"));
  Start();
  {
    std::lock_guard lock(prs_.mu);
    prs_.hold = "find";
  }
  std::exception_ptr err;
  std::thread t(
      [&] { err = base::Thrown([&] { svc_->workspace().CreatePullRequest(Req("c1")); }); });
  ASSERT_TRUE(prs_.entered.Wait(base::Context().WithTimeout(30 * base::kSecond)));
  svc_->Stop();
  t.join();
  ExpectFail([&] { std::rethrow_exception(err); }, fail::SessionPullRequestHostLeaving());
  EXPECT_FALSE(PullRequestSteps::Open(*svc_, kSession));
}

// What the request names, and the base a session's worktree was made from.
TEST_F(PullRequestTest, AskedFieldsAndTheWorktreeBase) {
  const std::string dir = Repo("work");
  Git(dir, {"push", "-q", "origin", "main:dev"});
  Git(dir, {"fetch", "-q", "origin"});
  Put(dir + "/h", "h\n");
  Git(dir, {"add", "h"});
  Git(dir, {"commit", "-q", "-m", "add h"});
  AddSession(kSession, model::State::kActive, "echo", dir);
  model::Worktree w;
  w.Repository = dir;
  w.Base = "origin/dev";
  st_->Commit([&](store::Tx& tx) { dal::SetWorktree(tx, kSession, w); });
  Start();

  // Two commits and nothing asked: the session's title, a line for each subject.
  svc_->workspace().CreatePullRequest(Req("c1"));
  {
    std::lock_guard lock(prs_.mu);
    ASSERT_TRUE(prs_.asked);
    EXPECT_EQ(prs_.asked->Base, "dev");
    EXPECT_EQ(prs_.asked->Title, "t");
    EXPECT_EQ(prs_.asked->Body, "- add the feature\n- add h\n");
    EXPECT_FALSE(prs_.asked->Draft);
  }
  api::CreateSessionPullRequestRequest req = Req("c2");
  req.Title = "  Better words \t";
  req.Body = "";
  req.Base = "main";
  req.Draft = true;
  const api::CreateSessionPullRequestResult r = svc_->workspace().CreatePullRequest(req);
  {
    std::lock_guard lock(prs_.mu);
    EXPECT_EQ(prs_.asked->Base, "main");
    EXPECT_EQ(prs_.asked->Title, "Better words");
    EXPECT_EQ(prs_.asked->Body, "");
    EXPECT_TRUE(prs_.asked->Draft);
  }
  ASSERT_TRUE(r.Session && r.Session->PullRequest);
  EXPECT_EQ(r.Session->PullRequest->Base, "main");
}

}  // namespace
}  // namespace quav::session::service
