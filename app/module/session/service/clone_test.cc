// The device's clones of GitHub repositories: a port that clones from a repository in the test's
// folder with the real git, answers as told and holds where the test says; the clone registry,
// its marks and its listing on top of it.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/module/session/service/clone_mark.h"
#include "app/module/session/service/workspace_testing.h"
#include "app/port/github.h"
#include "app/port/testing/github.h"
#include "base/signal.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const base::Context kWait = base::Context().WithTimeout(60 * base::kSecond);

using Gate = port::testing::FakeRepoClones::Gate;

std::string MarkFile(const std::string& dir) { return base::JoinPath({dir, ".git", kCloneMark}); }

void Rethrow(const std::exception_ptr& e) {
  ASSERT_TRUE(e) << "no failure";
  std::rethrow_exception(e);
}

class CloneTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    clone_root_ = In("clones");
    src_ = In("src");
    source_ = src_;
    // A clone is the real git's clone of the source, its origin then set to `origin_` when
    // given; a fetch fetches nothing.
    clones_.clone_answer = clones_.fetch_answer = {port::Clone::CloneMade, "gh", "", ""};
    clones_.clone_progress = port::GitProgress{"receiving", 45};
    clones_.fetch_progress = port::GitProgress{"resolving", 100};
    clones_.make = [this](const std::string& dir, port::CloneAnswer& a) {
      Git(base::DirPath(dir), {"clone", "-q", "--no-checkout", "--", source_, dir});
      if (!origin_.empty()) Git(dir, {"remote", "set-url", "origin", origin_});
      if (a.URL.empty()) a.URL = origin_.empty() ? source_ : origin_;
    };
  }
  void Start(bool port = true) {
    Options o = WorkspaceOpts(&clock_);
    if (port) o.Clones = &clones_;
    settings_.Set("clone_root", clone_root_);
    settings_.Set("clone_timeout", [this] { return settings::SettingValue(clone_timeout_); });
    settings_.Set("fetch_timeout", [this] { return settings::SettingValue(fetch_timeout_); });
    svc_ = Service::New(st_.get(), std::move(o));
  }
  // The caller's way: ask, and while the attempt runs wait for the next end of one.
  Workspace::CloneWait Await(const std::string& key, const std::string& repo) {
    for (;;) {
      std::shared_ptr<base::Signal> moved = Ws().clonesMoved();
      Workspace::CloneWait w = Ws().cloneFor(key, repo);
      if (w.done) return w;
      if (!moved->Wait(kWait)) {
        ADD_FAILURE() << "the attempt for " << key << " never ended";
        return w;
      }
    }
  }
  CloneReady Ready(const std::string& key, const std::string& repo) {
    Workspace::CloneWait w = Await(key, repo);
    EXPECT_TRUE(w.done);
    EXPECT_FALSE(w.err) << (w.err ? base::TextOf(w.err) : "");
    return w.ready.value_or(CloneReady{});
  }
  std::vector<std::shared_ptr<api::SessionClone>> Listed() {
    api::ListSessionClonesResult r = svc_->workspace().ListClones({});
    EXPECT_TRUE(r.Items.has_value());
    return r.GetItems();
  }
  std::shared_ptr<api::SessionClone> ListedOne() {
    auto items = Listed();
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? std::make_shared<api::SessionClone>() : items[0];
  }
  std::string Dir(const std::string& repo) const {
    return base::JoinPath({clone_root_, "github.com", repo});
  }
  std::optional<CloneMark> Mark(const std::string& dir) {
    return ParseCloneMark(base::ReadFile(MarkFile(dir)));
  }

  port::testing::FakeRepoClones clones_;
  std::string source_;  // what a clone clones
  std::string origin_;  // the origin a clone is given, when not empty
  std::string clone_root_;
  std::string src_;
  base::Duration clone_timeout_{};
  base::Duration fetch_timeout_{};
};

TEST(CloneNames, OnlyGitHubOwnerNamesThisDeviceCanKeep) {
  for (const std::string& ok :
       std::vector<std::string>{"octo/tools", "octo/.github", "a-b/x_y.z",
                                "o1/" + std::string(100, 'a'), "octo/con-x"}) {
    EXPECT_EQ(Workspace::cloneRepoWhy(ok), "") << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"Octo/tools", "octo/Tools", "octo", "con/x", "octo/com1.txt",
                                "octo/aux", "octo/name.", "octo/" + std::string(101, 'a'), "-a/x",
                                "a--b/x", "octo/..", "octo/.", "octo/a/b", "/x", "octo/"}) {
    EXPECT_THAT(Workspace::cloneRepoWhy(bad),
                HasSubstr(" is no GitHub owner/name this device can keep"))
        << bad;
  }
  EXPECT_EQ(Workspace::cloneRepoWhy("Octo/tools\n"),
            "the repository \"Octo/tools\\n\" is no GitHub owner/name this device can keep");
}

TEST(CloneMarks, TheFileIsReadByKeyInAnyCaseAndWrittenInOneForm) {
  std::optional<CloneMark> m = ParseCloneMark(
      R"({"repo":"o/r","url":"u","VIA":"git","clonedat":"2026-01-02T03:04:05.5+01:00",)"
      R"("FetchedAt":null,"other":[1,{"a":2}],"FetchFailed":"no"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Repo, "o/r");
  EXPECT_EQ(m->URL, "u");
  EXPECT_EQ(m->Via, "git");
  EXPECT_EQ(MarkTime(m->ClonedAt), "2026-01-02T02:04:05.5Z");
  EXPECT_EQ(m->FetchedAt, base::Time{});
  EXPECT_EQ(m->FetchFailed, "no");

  for (const char* none :
       {"", "[]", "null", "{}", R"({"Repo":""})", R"({"Repo":5})",
        R"({"Repo":"o/r","ClonedAt":"yesterday"})", R"({"Repo":"o/r"} x)", R"({"Repo":"o/r")"}) {
    EXPECT_FALSE(ParseCloneMark(none)) << none;
  }

  CloneMark w;
  w.Repo = "octo/tools";
  w.URL = "https://github.com/octo/tools.git";
  w.Via = "gh";
  w.ClonedAt = base::FromUnixMilli(1'800'000'000'000);
  w.FetchedAt = w.ClonedAt + std::chrono::nanoseconds(120'000'000);
  EXPECT_EQ(CloneMarkText(w),
            "{\n"
            "  \"Repo\": \"octo/tools\",\n"
            "  \"URL\": \"https://github.com/octo/tools.git\",\n"
            "  \"Via\": \"gh\",\n"
            "  \"ClonedAt\": \"2027-01-15T08:00:00Z\",\n"
            "  \"FetchedAt\": \"2027-01-15T08:00:00.12Z\"\n"
            "}\n");
  w.FetchFailed = "the fetch failed";
  const std::string text = CloneMarkText(w);
  EXPECT_THAT(text, HasSubstr("\"FetchedAt\": \"2027-01-15T08:00:00.12Z\",\n"
                              "  \"FetchFailed\": \"the fetch failed\"\n}\n"));
  std::optional<CloneMark> back = ParseCloneMark(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FetchedAt, w.FetchedAt);
  EXPECT_EQ(back->FetchFailed, w.FetchFailed);
  EXPECT_EQ(MarkTime(w.ClonedAt + std::chrono::nanoseconds(1)), "2027-01-15T08:00:00.000000001Z");
}

TEST_F(CloneTest, KeysShareOneAttemptAndKeepTheResultTheyJoined) {
  MakeRepo(src_);
  Git(src_, {"branch", "dev"});
  Git(src_, {"tag", "main"});  // a tag of the branch's name: the branch is still deleted
  Start();
  const std::string repo = "octo/tools";
  const std::string dir = Dir(repo);

  std::shared_ptr<Gate> gate = clones_.Hold();
  std::shared_ptr<base::Signal> moved = Ws().clonesMoved();
  EXPECT_FALSE(Ws().cloneFor("op1", repo).done);
  EXPECT_FALSE(Ws().cloneFor("op2", repo).done);
  ASSERT_TRUE(gate->entered.Wait(kWait));
  std::shared_ptr<api::SessionClone> c = ListedOne();
  EXPECT_EQ(c->Repo, repo);
  EXPECT_EQ(c->Folder, dir);
  EXPECT_EQ(c->State, api::SessionCloneState::CLONING);
  EXPECT_EQ(c->GetPhase(), "receiving");
  EXPECT_EQ(c->GetPercent(), 45);
  EXPECT_FALSE(Ws().readyFor("op1"));
  gate->release.Notify();
  ASSERT_TRUE(moved->Wait(kWait));

  const base::Time made = clock_.Now();
  for (const char* key : {"op1", "op2"}) {
    Workspace::CloneWait w = Ws().cloneFor(key, repo);
    ASSERT_TRUE(w.done) << key;
    EXPECT_FALSE(w.err) << base::TextOf(w.err);
    ASSERT_TRUE(w.ready);
    EXPECT_EQ(w.ready->Repo, repo);
    EXPECT_EQ(w.ready->Dir, dir);
    EXPECT_EQ(w.ready->FetchedAt, made);
    EXPECT_FALSE(w.ready->FetchFailed);
  }
  EXPECT_EQ(clones_.clones, 1);
  ASSERT_TRUE(Ws().readyFor("op1"));

  // Laid out with HEAD detached at the default branch's commit and no branch of its own.
  EXPECT_EQ(GitTrim(dir, {"rev-parse", "HEAD"}), GitTrim(src_, {"rev-parse", "main"}));
  EXPECT_THROW(Git(dir, {"symbolic-ref", "-q", "HEAD"}), base::Error);
  EXPECT_EQ(GitTrim(dir, {"for-each-ref", "refs/heads"}), "");
  CloneMark want{repo, src_, "gh", made, made, ""};
  EXPECT_EQ(base::ReadFile(MarkFile(dir)), CloneMarkText(want));
  struct stat st {};
  ASSERT_EQ(::stat(MarkFile(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::ListDir(base::DirPath(dir)), std::vector<std::string>{"tools"})
      << "no partial folder is left";

  c = ListedOne();
  EXPECT_EQ(c->State, api::SessionCloneState::READY);
  EXPECT_EQ(c->Folder, dir);
  EXPECT_EQ(c->GetFetchedAt(), hostcontract::Timestamp(made));
  EXPECT_FALSE(c->Reason);

  // A newer attempt (a fetch) runs for a new key; the earlier keys keep their result.
  gate = clones_.Hold();
  moved = Ws().clonesMoved();
  clock_.Set(made + base::kMinute);
  EXPECT_FALSE(Ws().cloneFor("op3", repo).done);
  ASSERT_TRUE(gate->entered.Wait(kWait));
  Workspace::CloneWait first = Ws().cloneFor("op1", repo);
  ASSERT_TRUE(first.done && first.ready);
  EXPECT_EQ(first.ready->FetchedAt, made);
  c = ListedOne();
  EXPECT_EQ(c->State, api::SessionCloneState::FETCHING);
  EXPECT_EQ(c->Folder, dir);
  EXPECT_EQ(c->GetFetchedAt(), hostcontract::Timestamp(made));
  EXPECT_EQ(c->GetPhase(), "resolving");

  EXPECT_TRUE(Ws().cancelClone("op1"));
  EXPECT_FALSE(Ws().cancelClone("op1"));
  EXPECT_FALSE(Ws().cancelClone("nobody"));
  Ws().forgetClone("op2");
  EXPECT_FALSE(Ws().readyFor("op2"));
  gate->release.Notify();
  ASSERT_TRUE(moved->Wait(kWait));

  CloneReady fetched = Ready("op3", repo);
  EXPECT_EQ(fetched.Dir, dir);
  EXPECT_EQ(fetched.FetchedAt, made + base::kMinute);
  EXPECT_FALSE(fetched.FetchFailed);
  EXPECT_EQ(clones_.clones, 1);
  EXPECT_EQ(clones_.fetches, 1);
  EXPECT_EQ(clones_.FetchedVia(), "gh") << "fetched the way it was cloned";
  std::optional<CloneMark> mark = Mark(dir);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->ClonedAt, made);
  EXPECT_EQ(mark->FetchedAt, made + base::kMinute);
}

TEST_F(CloneTest, AFormerMarkIsFetchedAndTheNewOneWrittenBesideIt) {
  MakeRepo(src_);
  const std::string repo = "octo/tools";
  const std::string dir = Dir(repo);
  base::MakeDirs(base::DirPath(dir));
  Git(base::DirPath(dir), {"clone", "-q", "--no-checkout", "--", src_, dir});
  Put(base::JoinPath({dir, ".git", kFormerCloneMark}),
      R"({"repo":"octo/tools","url":")" + src_ +
          R"(","via":"git","ClonedAt":"2026-01-02T03:04:05Z","FetchedAt":"2026-01-03T00:00:00Z",)"
          R"("Old":true})");
  // A link at the temporary file's name is not written through.
  Put(In("victim"), "victim\n");
  ASSERT_EQ(::symlink(In("victim").c_str(), (MarkFile(dir) + ".tmp").c_str()), 0);
  Start();

  CloneReady r = Ready("op", repo);
  EXPECT_EQ(r.Dir, dir);
  EXPECT_EQ(r.FetchedAt, clock_.Now());
  EXPECT_EQ(clones_.clones, 0);
  EXPECT_EQ(clones_.fetches, 1);
  EXPECT_EQ(clones_.FetchedVia(), "git");
  std::optional<CloneMark> m = Mark(dir);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Repo, repo);
  EXPECT_EQ(m->URL, src_);
  EXPECT_EQ(m->Via, "git");
  EXPECT_EQ(MarkTime(m->ClonedAt), "2026-01-02T03:04:05Z");
  EXPECT_EQ(m->FetchedAt, clock_.Now());
  EXPECT_THAT(base::ReadFile(MarkFile(dir)), Not(HasSubstr("FetchFailed")));
  EXPECT_EQ(base::ReadFile(In("victim")), "victim\n");
  struct stat st {};
  ASSERT_EQ(::lstat(MarkFile(dir).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(::lstat((MarkFile(dir) + ".tmp").c_str(), &st), -1) << "no temporary file is left";
}

TEST_F(CloneTest, AFolderWithoutAFittingMarkIsNotTakenOver) {
  MakeRepo(src_);
  const std::string other = Dir("octo/other");
  base::MakeDirs(base::DirPath(other));
  Git(base::DirPath(other), {"clone", "-q", "--no-checkout", "--", src_, other});
  CloneMark m{"octo/tools", src_, "git", clock_.Now(), clock_.Now(), ""};
  Put(MarkFile(other), CloneMarkText(m));  // the mark of another repository
  Put(base::JoinPath(Dir("octo/plain"), "notes.txt"), "mine\n");
  Start();

  for (const std::string& repo : {std::string("octo/other"), std::string("octo/plain")}) {
    Workspace::CloneWait w = Await("op-" + repo, repo);
    ASSERT_TRUE(w.done);
    ExpectFail([&] { Rethrow(w.err); }, fail::SessionCloneFolderNotQuavs(Dir(repo), repo));
  }
  EXPECT_EQ(clones_.clones + clones_.fetches, 0);
  EXPECT_EQ(base::ReadFile(base::JoinPath(Dir("octo/plain"), "notes.txt")), "mine\n");
  auto items = Listed();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->Repo, "octo/other");
  EXPECT_EQ(items[0]->State, api::SessionCloneState::FAILED);
  EXPECT_EQ(items[0]->Folder, other);
  EXPECT_EQ(items[0]->GetReason(), fail::SessionCloneFolderNotQuavs(other, "octo/other").Message());
  ASSERT_TRUE(items[0]->Failure);
  EXPECT_EQ(items[0]->Failure->Key, "session.clone_folder_not_quavs");
  EXPECT_EQ(items[1]->Repo, "octo/plain");
}

TEST_F(CloneTest, AFetchThatCannotBeMadeIsRecordedAndTheCloneStillServes) {
  MakeRepo(src_);
  Start();
  const std::string repo = "octo/tools";
  const std::string dir = Dir(repo);
  const base::Time made = clock_.Now();
  Ready("op0", repo);

  // The person pointed the clone's origin elsewhere: no fetch from there.
  clock_.Set(made + base::kMinute);
  Git(dir, {"remote", "set-url", "origin", "https://elsewhere.example/x.git"});
  CloneReady r = Ready("op1", repo);
  EXPECT_TRUE(r.FetchFailed);
  EXPECT_EQ(r.FetchedAt, made);
  EXPECT_EQ(clones_.fetches, 0);
  const std::string changed = "the clone's origin was changed to https://elsewhere.example/x.git";
  EXPECT_EQ(Mark(dir)->FetchFailed, changed);
  EXPECT_EQ(Mark(dir)->FetchedAt, made);
  std::shared_ptr<api::SessionClone> c = ListedOne();
  EXPECT_EQ(c->State, api::SessionCloneState::READY);
  EXPECT_EQ(c->GetReason(), changed);
  EXPECT_EQ(c->GetFetchedAt(), hostcontract::Timestamp(made));
  EXPECT_THAT(Log(), HasSubstr("a repository clone could not be fetched"));

  // The origin back, the fetch itself fails: its reason, the fetch time as it was.
  Git(dir, {"remote", "set-url", "origin", src_});
  clones_.fetch_answer = {port::Clone::CloneFailed, "gh", "",
                          "git with gh's credentials: no "
                          "credentials"};
  r = Ready("op2", repo);
  EXPECT_TRUE(r.FetchFailed);
  EXPECT_EQ(r.FetchedAt, made);
  EXPECT_EQ(ListedOne()->GetReason(), "git with gh's credentials: no credentials");
  clones_.fetch_answer = {port::Clone::CloneFailed, "gh", "", ""};
  Ready("op3", repo);
  EXPECT_EQ(ListedOne()->GetReason(), "the fetch failed");

  // The next fetch that works clears the failure.
  clones_.fetch_answer = {port::Clone::CloneMade, "gh", "", ""};
  r = Ready("op4", repo);
  EXPECT_FALSE(r.FetchFailed);
  EXPECT_EQ(r.FetchedAt, made + base::kMinute);
  EXPECT_THAT(base::ReadFile(MarkFile(dir)), Not(HasSubstr("FetchFailed")));
  EXPECT_FALSE(ListedOne()->Reason);
}

TEST_F(CloneTest, LimitsThatRunOutAreSaidAsSuch) {
  MakeRepo(src_);
  clone_timeout_ = base::kSecond;
  fetch_timeout_ = base::kSecond;
  Start();
  const std::string repo = "octo/tools";

  std::shared_ptr<Gate> gate = clones_.Hold();
  EXPECT_FALSE(Ws().cloneFor("op0", repo).done);
  ASSERT_TRUE(gate->entered.Wait(kWait));
  clock_.Advance(2 * base::kSecond);
  Workspace::CloneWait w = Await("op0", repo);
  ExpectFail([&] { Rethrow(w.err); }, fail::SessionCloneTookLonger(repo));
  EXPECT_EQ(base::ListDir(base::DirPath(Dir(repo))), std::vector<std::string>{})
      << "nothing is kept";

  Ready("op1", repo);
  gate = clones_.Hold();
  EXPECT_FALSE(Ws().cloneFor("op2", repo).done);
  ASSERT_TRUE(gate->entered.Wait(kWait));
  clock_.Advance(2 * base::kSecond);
  CloneReady r = Ready("op2", repo);
  EXPECT_TRUE(r.FetchFailed);
  EXPECT_EQ(ListedOne()->GetReason(), "fetching took longer than session.fetch_timeout");
}

TEST_F(CloneTest, AFailedCloneLeavesNothingAndSaysWhy) {
  MakeRepo(src_);
  Start();
  struct Case {
    port::Clone outcome;
    std::string says;
    fail::Error want;
  };
  const std::vector<Case> cases = {
      {port::Clone::CloneNotFound, "no such repository these credentials can see (git over https)",
       fail::SessionCloneRefused("octo/r0",
                                 "no such repository these credentials can see (git over https)")},
      {port::Clone::CloneFailed, "git is not installed",
       fail::SessionCloneNoGit("octo/r1", "git is not installed")},
      {port::Clone::CloneFailed,
       "git over https: no credentials; git over ssh: no key GitHub takes",
       fail::SessionCloneNoCredentials(
           "octo/r2", "git over https: no credentials; git over ssh: no key GitHub takes")},
      {port::Clone::CloneFailed, "git over https: fatal: Could not resolve host: github.com",
       fail::SessionCloneNotReached("octo/r3",
                                    "git over https: fatal: Could not resolve host: github.com")},
      {port::Clone::CloneFailed, "git over ssh: no answer",
       fail::SessionCloneNotReached("octo/r4", "git over ssh: no answer")},
      {port::Clone::CloneFailed, "git over https: fatal: something else",
       fail::SessionCloneUntold("octo/r5", "git over https: fatal: something else")},
  };
  // A partial folder left by an attempt that was cut off goes at the next clone.
  Put(base::JoinPath({clone_root_, "github.com", "octo", ".r0.partial-0badf00d", "x"}), "x");
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string repo = "octo/r" + std::to_string(i);
    clones_.clone_answer = {cases[i].outcome, "", "", cases[i].says};
    Workspace::CloneWait w = Await("op" + std::to_string(i), repo);
    ExpectFail([&] { Rethrow(w.err); }, cases[i].want);
  }
  EXPECT_EQ(base::ListDir(base::JoinPath({clone_root_, "github.com", "octo"})),
            std::vector<std::string>{});
  auto items = Listed();
  ASSERT_EQ(items.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(items[i]->State, api::SessionCloneState::FAILED);
    EXPECT_EQ(items[i]->GetReason(), cases[i].want.Message());
    ASSERT_TRUE(items[i]->Failure);
    EXPECT_EQ(items[i]->Failure->Key, cases[i].want.Key());
  }

  // An empty repository: nothing to lay out, nothing left.
  base::MakeDirs(In("empty"));
  Git(In("empty"), {"init", "-q"});
  source_ = In("empty");
  clones_.clone_answer = {port::Clone::CloneMade, "git", "", ""};
  Workspace::CloneWait w = Await("op-empty", "octo/empty");
  ExpectFail([&] { Rethrow(w.err); }, fail::SessionCloneEmpty("octo/empty"));
  EXPECT_EQ(base::ListDir(base::JoinPath({clone_root_, "github.com", "octo"})),
            std::vector<std::string>{});

  // A later clone that works: the repository shows as ready.
  source_ = src_;
  Ready("op-again", "octo/r0");
  bool ready = false;
  for (const auto& c : Listed()) {
    if (c->Repo != "octo/r0") continue;
    ready = true;
    EXPECT_EQ(c->State, api::SessionCloneState::READY);
    EXPECT_FALSE(c->Failure);
  }
  EXPECT_TRUE(ready);
}

TEST_F(CloneTest, AddressesAreKeptAndShownWithoutTheirCredentials) {
  MakeRepo(src_);
  origin_ = "https://x-access-token:s3cret@github.com/octo/tools.git";
  Start();
  const std::string repo = "octo/tools";
  const std::string dir = Dir(repo);
  Ready("op0", repo);
  EXPECT_EQ(Mark(dir)->URL, "https://github.com/octo/tools.git");
  EXPECT_THAT(base::ReadFile(MarkFile(dir)), Not(HasSubstr("s3cret")));

  // The clone's own origin still has them: it is the same address, and fetched.
  Ready("op1", repo);
  EXPECT_EQ(clones_.fetches, 1);
  EXPECT_EQ(Mark(dir)->FetchFailed, "");

  clones_.fetch_answer = {port::Clone::CloneFailed, "gh", "",
                          "git: fatal: unable to access "
                          "'https://tok:s3cret@github.com/octo/tools.git/': 403"};
  Ready("op2", repo);
  Git(dir, {"remote", "set-url", "origin", "https://bob:s3cret@elsewhere.example/x.git"});
  Ready("op3", repo);
  EXPECT_EQ(Mark(dir)->FetchFailed,
            "the clone's origin was changed to https://elsewhere.example/x.git");

  clones_.clone_answer = {port::Clone::CloneFailed, "", "",
                          "git over https: fatal: https://bob:s3cret@github.com/octo/x.git: "
                          "refused"};
  Workspace::CloneWait w = Await("op4", "octo/x");
  EXPECT_TRUE(w.err);
  EXPECT_THAT(base::TextOf(w.err), Not(HasSubstr("s3cret")));
  for (const auto& c : Listed()) {
    EXPECT_THAT(c->GetReason(), Not(HasSubstr("s3cret"))) << c->Repo;
    if (c->Failure) {
      for (const auto& [name, value] : c->Failure->GetArgs()) {
        EXPECT_THAT(value, Not(HasSubstr("s3cret"))) << name;
      }
    }
  }
  EXPECT_THAT(Log(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(base::ReadFile(MarkFile(dir)), Not(HasSubstr("s3cret")));
}

TEST_F(CloneTest, ARelativeCloneRootIsRefused) {
  clone_root_ = "  clones/here ";
  Start();
  Workspace::CloneWait w = Await("op", "octo/tools");
  ExpectFail([&] { Rethrow(w.err); }, fail::SessionCloneRootMustAbsolute("clones/here"));
  ExpectFail([&] { svc_->workspace().ListClones({}); },
             fail::SessionCloneRootMustAbsolute("clones/here"));
  EXPECT_EQ(clones_.clones, 0);
}

TEST_F(CloneTest, WithoutThePortNothingIsCloned) {
  Start(false);
  Workspace::CloneWait w = Ws().cloneFor("op", "octo/tools");
  ASSERT_TRUE(w.done);
  ExpectFail([&] { Rethrow(w.err); }, fail::SessionCloneUnavailable());
  // A name that is no owner/name never becomes a folder.
  Start();
  w = Ws().cloneFor("op", "octo/../../x");
  ASSERT_TRUE(w.done);
  EXPECT_THAT(base::TextOf(w.err), HasSubstr("is no GitHub owner/name this device can keep"));
  EXPECT_EQ(clones_.clones, 0);
}

TEST_F(CloneTest, ClosingTheServiceEndsARunningClone) {
  MakeRepo(src_);
  Start();
  std::shared_ptr<Gate> gate = clones_.Hold();
  EXPECT_FALSE(Ws().cloneFor("op", "octo/tools").done);
  ASSERT_TRUE(gate->entered.Wait(kWait));
  svc_->Stop();
  svc_.reset();
  EXPECT_EQ(base::ListDir(base::JoinPath({clone_root_, "github.com", "octo"})),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace quav::session::service
