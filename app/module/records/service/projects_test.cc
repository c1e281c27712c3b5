// The projects and subjects read from the copy, the repository reference's forms and the push
// check of a bind, signed in and out.
#include "app/module/records/service/projects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/records/service/readpath.h"
#include "app/module/records/service/service_testing.h"
#include "app/port/github.h"
#include "app/port/testing/github.h"
#include "server/api/fail/fail.h"
#include "server/api/model/project.h"

namespace quav::records::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::KeyOf;

// Gives "" when fn returns normally, so a comparison with a real message also fails if nothing was
// thrown. Only fail::Error is caught; another exception passes through and fails the test.
std::string MessageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const fail::Error& e) {
    return e.Message();
  }
  return "";
}

// Its helpers build stored bodies as text, apply them as frames of the "project" source and read
// them back through a route's copy reader, so a test covers the way from feed to page.
class ProjectsTest : public testing::RecordsTest {
 protected:
  // One read of a route's copy reader, its request checked first; none when the server is to
  // answer.
  template <class Res, class Req>
  std::optional<Res> Read(std::string_view key, Req req, bool stale = false) {
    return ReadCopy<Res>(key, std::move(req), testing::Login(), stale);
  }

  // Builds the body as an open object and closes it only when the frame is made, so that the
  // optional org can still be added. PutProject("pr_2", "theirs", 1, "org_1") ends in
  // "org":"org_1"}.
  void PutProject(const std::string& id, const std::string& name, int state = 1,
                  const std::string& org = "") {
    std::string body = R"({"id":")" + id + R"(","name":")" + name + R"(","state":)" +
                       std::to_string(state) +
                       R"(,"version":"1","updated_at":"2026-01-01T00:00:00Z")";
    // A personal project has no org field at all, rather than an empty one.
    if (!org.empty()) body += R"(,"org":")" + org + "\"";
    Apply(testing::Frame().Put(++seq_, "project", id, body + "}"), "project");
  }
  // Subjects travel on the same "project" source as their projects, so both helpers draw their
  // numbers from seq_. The caller sets updated, which the listing order depends on.
  void PutSubject(const std::string& id, const std::string& project, int state,
                  const std::string& updated) {
    Apply(testing::Frame().Put(++seq_, "subject", id,
                               R"({"id":")" + id + R"(","project":")" + project + R"(","state":)" +
                                   std::to_string(state) + R"(,"version":"1","updated_at":")" +
                                   updated + R"("})"),
          "project");
  }

  // Keeps the page's order, since ElementsAre checks order and length as well as membership.
  static std::vector<std::string> IDs(const api::ListProjectsResult& r) {
    std::vector<std::string> ids;
    for (const auto& p : r.GetItems()) ids.push_back(p->ID);
    return ids;
  }
  static std::vector<std::string> IDs(const api::ListSubjectsResult& r) {
    std::vector<std::string> ids;
    for (const auto& s : r.GetItems()) ids.push_back(s->ID);
    return ids;
  }

  // The last number given to a frame of the "project" source. It is raised before use, so a test's
  // first frame is number 1 and a removal continues the same count.
  int64_t seq_ = 0;
};

TEST_F(ProjectsTest, ProjectsGoByLowerCaseNameThenIdAndACursorOutlivesItsProject) {
  // The projects go in out of order, so arrival order cannot pass for sorting. "Beta" and "beta"
  // are equal in lower case and fall back to their ids, pr_1 before pr_2. pr_5 is archived and
  // stays out of a listing that names no state.
  PutProject("pr_4", "gamma");
  PutProject("pr_2", "beta");
  PutProject("pr_1", "Beta");
  PutProject("pr_3", "Alpha");
  PutProject("pr_5", "old", 2);

  auto all = Read<api::ListProjectsResult>("project.ListProjects", api::ListProjectsRequest{});
  ASSERT_TRUE(all);
  EXPECT_THAT(IDs(*all), ElementsAre("pr_3", "pr_1", "pr_2", "pr_4"));
  EXPECT_FALSE(all->Page->NextCursor);

  api::ListProjectsRequest first;
  // Two a page cuts between the equal names of pr_1 and pr_2. A position kept by name alone would
  // skip pr_2 or repeat pr_1.
  first.Limit = 2;
  auto one = Read<api::ListProjectsResult>("project.ListProjects", first);
  ASSERT_TRUE(one && one->Page->NextCursor);
  EXPECT_THAT(IDs(*one), ElementsAre("pr_3", "pr_1"));

  api::ListProjectsRequest next = first;
  next.Cursor = one->Page->NextCursor;
  auto two = Read<api::ListProjectsResult>("project.ListProjects", next);
  ASSERT_TRUE(two);
  EXPECT_THAT(IDs(*two), ElementsAre("pr_2", "pr_4"));
  // The second page is exactly full, two of two, and still gives no cursor: a full page alone does
  // not mean that more follows.
  EXPECT_FALSE(two->Page->NextCursor);

  // The cursor's own project gone: the page begins at the first that sorts after it.
  Apply(testing::Frame().Remove(++seq_, "project", "pr_1"), "project");
  // The same request is sent again after pr_1, the last project of page one, was removed. The
  // position must therefore come from the cursor itself and not from looking its project up.
  auto after_gone = Read<api::ListProjectsResult>("project.ListProjects", next);
  ASSERT_TRUE(after_gone);
  EXPECT_THAT(IDs(*after_gone), ElementsAre("pr_2", "pr_4"));

  api::ListProjectsRequest archived;
  archived.State = api::ProjectState::ARCHIVED;
  auto old = Read<api::ListProjectsResult>("project.ListProjects", archived);
  ASSERT_TRUE(old);
  EXPECT_THAT(IDs(*old), ElementsAre("pr_5"));
}

TEST_F(ProjectsTest, AnOrganisationsProjectsComeFromTheCopyOnlyWhenTheCopyKnowsIt) {
  PutProject("pr_1", "mine");
  PutProject("pr_2", "theirs", 1, "org_1");
  // The organisations' frames carry numbers of their own, 1 and 2, and leave seq_ alone, although
  // the two projects have already taken it to 2.
  Apply(testing::Frame().Put(1, "org", "org_1", R"({"id":"org_1","slug":"acme"})"));
  Apply(testing::Frame().Put(2, "org", "org_2", R"({"id":"org_2","slug":"quiet"})"));

  api::ListProjectsRequest of_org;
  // The blanks around the id are dropped before the match.
  of_org.Org = " org_1 ";
  auto org = Read<api::ListProjectsResult>("project.ListProjects", of_org);
  ASSERT_TRUE(org);
  EXPECT_THAT(IDs(*org), ElementsAre("pr_2"));

  api::ListProjectsRequest personal;
  personal.Personal = true;
  auto own = Read<api::ListProjectsResult>("project.ListProjects", personal);
  ASSERT_TRUE(own);
  EXPECT_THAT(IDs(*own), ElementsAre("pr_1"));

  // A known organisation without projects in the copy is an empty page; an unknown one is the
  // server's to answer.
  api::ListProjectsRequest known;
  // Here the organisation is named by its slug, stored as "quiet", so the match ignores case.
  known.Org = "Quiet";
  auto empty = Read<api::ListProjectsResult>("project.ListProjects", known);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->GetItems().empty());
  api::ListProjectsRequest unknown;
  unknown.Org = "nosuch";
  EXPECT_FALSE(Read<api::ListProjectsResult>("project.ListProjects", unknown));
}

TEST_F(ProjectsTest, BadListingRequestsAreRefused) {
  struct Case {
    std::string name;
    std::function<void()> read;
    std::string key;
  };
  // Each maker returns a closure that holds its own copy of the request, because the reads run
  // later, in the loop over the cases. The read's result is dropped; only its refusal matters.
  auto projects = [this](api::ListProjectsRequest r) {
    return [this, r] { Read<api::ListProjectsResult>("project.ListProjects", r); };
  };
  auto subjects = [this](api::ListSubjectsRequest r) {
    // A valid project is filled in for every subject case, so that the refusal can only come from
    // the field under test.
    r.Project = "pr_1";
    return [this, r] { Read<api::ListSubjectsResult>("project.ListSubjects", r); };
  };
  PutProject("pr_1", "one");
  // Limits are tried just outside the range, 0 and 501, and states just past the last one: 3 for
  // projects, but 4 for subjects, where 3 means archived. "copy:1:x" has the prefix of a copy
  // cursor and is refused all the same.
  const std::vector<Case> cases = {
      {"limit 0", projects({.Limit = 0}), "records.limit_must_1_500"},
      {"limit 501", subjects({.Limit = 501}), "records.limit_must_1_500"},
      {"project state 3", projects({.State = api::ProjectState(3)}),
       "records.state_active_archived"},
      {"org and personal", projects({.Org = "acme", .Personal = true}),
       "records.list_one_organization_s_projects"},
      {"project cursor of subjects", subjects({.Cursor = "copy:1:x"}), "records.cursor_bad"},
      {"garbage cursor", projects({.Cursor = "!!"}), "records.cursor_bad"},
      {"subject state 4", subjects({.State = api::SubjectState(4)}),
       "records.state_open_closed_archived"},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyOf(c.read), c.key) << c.name;
  // The subjects' project must be an identifier.
  api::ListSubjectsRequest bad;
  // Set on a request of its own, since the subjects maker above would overwrite it with pr_1.
  bad.Project = "../x";
  EXPECT_EQ(KeyOf([&] { Read<api::ListSubjectsResult>("project.ListSubjects", bad); }),
            "common.must_1_128_characters_letters");
}

TEST_F(ProjectsTest, SubjectsGoNewestFirstAndStateZeroLeavesArchivedOnesOut) {
  // sj_b and sj_c share a time, and the higher id goes first, the reverse of the projects' tie.
  // sj_d is the newest but archived, so it is left out, while the closed sj_b stays in.
  PutProject("pr_1", "one");
  PutSubject("sj_a", "pr_1", 1, "2026-01-01T00:00:01Z");
  PutSubject("sj_b", "pr_1", 2, "2026-01-01T00:00:03Z");
  PutSubject("sj_c", "pr_1", 1, "2026-01-01T00:00:03Z");
  PutSubject("sj_d", "pr_1", 3, "2026-01-01T00:00:05Z");

  api::ListSubjectsRequest req;
  req.Project = "pr_1";
  auto open = Read<api::ListSubjectsResult>("project.ListSubjects", req);
  ASSERT_TRUE(open);
  EXPECT_THAT(IDs(*open), ElementsAre("sj_c", "sj_b", "sj_a"));

  req.Limit = 1;
  auto one = Read<api::ListSubjectsResult>("project.ListSubjects", req);
  ASSERT_TRUE(one && one->Page->NextCursor);
  EXPECT_THAT(IDs(*one), ElementsAre("sj_c"));
  req.Cursor = one->Page->NextCursor;
  // The limit may change between pages: the cursor marks a place, not a page size. The first page
  // ended inside the tie, so sj_b must still come next.
  req.Limit = 5;
  auto rest = Read<api::ListSubjectsResult>("project.ListSubjects", req);
  ASSERT_TRUE(rest);
  EXPECT_THAT(IDs(*rest), ElementsAre("sj_b", "sj_a"));

  api::ListSubjectsRequest archived;
  archived.Project = "pr_1";
  archived.State = api::SubjectState::ARCHIVED;
  auto gone = Read<api::ListSubjectsResult>("project.ListSubjects", archived);
  ASSERT_TRUE(gone);
  EXPECT_THAT(IDs(*gone), ElementsAre("sj_d"));

  // A project the copy lacks is the server's.
  api::ListSubjectsRequest other;
  other.Project = "pr_9";
  // The answer is none and not an empty page, which would claim that the project has no subjects.
  EXPECT_FALSE(Read<api::ListSubjectsResult>("project.ListSubjects", other));
}

TEST_F(ProjectsTest, OneProjectOrSubjectFromTheCopy) {
  PutProject("pr_1", "one");
  PutSubject("sj_a", "pr_1", 1, "2026-01-01T00:00:01Z");
  auto p = Read<api::GetProjectResult>("project.GetProject", api::GetProjectRequest{.ID = "pr_1"});
  ASSERT_TRUE(p && p->Project);
  EXPECT_EQ(p->Project->Name, "one");
  auto s = Read<api::GetSubjectResult>("project.GetSubject", api::GetSubjectRequest{.ID = "sj_a"});
  ASSERT_TRUE(s && s->Subject);
  EXPECT_EQ(s->Subject->Project, "pr_1");
  // An id the copy does not hold gives none, so the read can go on to the server.
  EXPECT_FALSE(
      Read<api::GetProjectResult>("project.GetProject", api::GetProjectRequest{.ID = "x"}));
  // A stored body that does not read is the answer's failure, not the server's turn.
  Exec("UPDATE records_record SET body = '{\"name\":7}' WHERE kind = 'project'");
  // The body is still valid JSON, but its name is a number where the record has text. The test
  // asks only that the read fails with some key, not which one.
  EXPECT_NE(KeyOf([&] {
              Read<api::GetProjectResult>("project.GetProject",
                                          api::GetProjectRequest{.ID = "pr_1"});
            }),
            "");
}

TEST(GitHubRepoTest, TheUsualFormsAndTheirRefusals) {
  struct Case {
    std::string text;
    std::string want;  // owner/name, or the reason key
  };
  // The longest owner allowed. It passes as it is below, and one more letter, making 40, is
  // refused.
  const std::string owner39(39, 'a');
  const std::string give = "records.give_repository_s_github_url";
  // The host and scheme match in any case, while owner and name keep theirs. A text of the wrong
  // form gets the general refusal; one of the right form with a bad owner or name gets the reason
  // for that part.
  const std::vector<Case> cases = {
      {"git@github.com:wren/site", "wren/site"},
      {"git@github.com:wren/site.git", "wren/site"},
      {"https://github.com/wren/site", "wren/site"},
      {"https://github.com/wren/site.git", "wren/site"},
      {"https://github.com/wren/site/", "wren/site"},
      {"https://github.com/wren/site.git/", "wren/site"},
      {"  HTTPS://GitHub.COM/Wren/My.Site_2  ", "Wren/My.Site_2"},
      {"git@github.com:" + owner39 + "/x", owner39 + "/x"},
      {"wren/site", give},
      {"http://github.com/wren/site", give},
      {"ssh://git@github.com/wren/site", give},
      {"https://github.com/wren/site?tab=code", give},
      {"https://github.com/wren/site#readme", give},
      {"https://github.com/wren/site/tree", give},
      {"https://me@github.com/wren/site", give},
      {"https://github.com:443/wren/site", give},
      {"https://gitlab.com/wren/site", give},
      {"https://github.com/wren", give},
      {"", give},
      {"git@github.com:-wren/site", "records.no_github_owner_1_39"},
      {"git@github.com:wr--en/site", "records.no_github_owner_1_39"},
      {"git@github.com:" + owner39 + "a/x", "records.no_github_owner_1_39"},
      {"git@github.com:wren/..", "records.no_repository_name_1_100"},
      {"git@github.com:wren/si te", "records.no_repository_name_1_100"},
      {"git@github.com:wren/" + std::string(101, 'n'), "records.no_repository_name_1_100"},
  };
  for (const Case& c : cases) {
    // Holds either outcome, so one comparison serves both. They cannot be confused: a parsed name
    // contains a slash and the keys contain none.
    std::string got;
    try {
      RepoName r = GitHubRepo(c.text);
      got = r.owner + "/" + r.name;
    } catch (const fail::Error& e) {
      got = e.Key();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_EQ(MessageOf([] { GitHubRepo("git@github.com:-x/y"); }),
            "\"-x\" is no GitHub owner: 1 to 39 letters, digits and single hyphens between them");
}

// A push check answering as told, counting its calls.
std::unique_ptr<port::testing::FakeRepoAccess> ToldAccess(port::Push push) {
  auto access = std::make_unique<port::testing::FakeRepoAccess>();
  access->answer = {push, "gh says so"};
  return access;
}

// Whether the check had the hook's bound of 15 s for its time.
bool Bounded(const std::optional<base::Duration>& left) {
  // No time limit at all fails. The lower bound leaves room for time already spent, yet catches a
  // check given a much shorter limit: 14 s left passes, 10 s does not.
  return left && *left <= 15 * base::kSecond && *left > 10 * base::kSecond;
}

TEST(RepoHookTest, ThePushCheckDecidesWhetherTheBindGoesOnOrTheServerChecks) {
  // kNone stands for a host without any push check, unlike kUnknown, where the check runs but
  // cannot tell.
  enum Access { kNone, kYes, kNo, kUnknown };
  struct Case {
    bool signed_in;
    Access access;
    bool server_check;
    std::string want;  // "on", "on, server checks", or the reason key
    bool asked;
  };
  // A clear yes or no decides alike signed in or out. Without one, a signed-in bind goes on and
  // leaves the check to the server, while a signed-out bind is refused. Asking for the server's
  // check skips the local one even when it would say yes.
  const std::vector<Case> cases = {
      {true, kYes, false, "on", true},
      {false, kYes, false, "on", true},
      {true, kNo, false, "records.machine_cannot_push", true},
      {false, kNo, false, "records.machine_cannot_push", true},
      {true, kUnknown, false, "on, server checks", true},
      {false, kUnknown, false, "records.cannot_tell_whether_machine_can", true},
      {true, kNone, false, "on, server checks", false},
      {false, kNone, false, "records.host_cannot_tell_whether_machine", false},
      {true, kYes, true, "on, server checks", false},
      {false, kYes, true, "records.sign_check_through_your_connected", false},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.signed_in ? "in" : "out") + " access " +
                             std::to_string(c.access) + (c.server_check ? " asking" : "");
    // Stays null for kNone, which is how the hook learns that there is no check. The hook gets a
    // bare pointer, so the owner is declared first and outlives it.
    std::unique_ptr<port::testing::FakeRepoAccess> access;
    if (c.access == kYes) access = ToldAccess(port::Push::PushAllowed);
    if (c.access == kNo) access = ToldAccess(port::Push::PushRefused);
    if (c.access == kUnknown) access = ToldAccess(port::Push::PushUnknown);
    OpFn hook = RepoHook(c.signed_in, access.get(), 15 * base::kSecond);
    api::BindProjectRepoRequest req;
    req.ID = "pr_1";
    req.Repo = " https://github.com/Wren/Site.git ";
    if (c.server_check) req.ServerCheck = true;
    std::string got;
    try {
      // The hook returns the request to send on as an untyped pointer, so it is cast back to the
      // type that went in.
      auto sent = std::static_pointer_cast<api::BindProjectRepoRequest>(
          hook(api::BindProjectRepoRequest::kDescription, &req));
      ASSERT_TRUE(sent) << name;
      EXPECT_EQ(sent->Repo, "Wren/Site") << name;
      EXPECT_EQ(sent->ID, "pr_1") << name;
      got = sent->ServerCheck.value_or(false) ? "on, server checks" : "on";
      // When no server check is wanted the field must be absent, not merely false.
      if (!sent->ServerCheck.value_or(false)) EXPECT_FALSE(sent->ServerCheck) << name;
    } catch (const fail::Error& e) {
      got = e.Key();
      EXPECT_THAT(e.Message(), HasSubstr("Wren/Site")) << name;
    }
    EXPECT_EQ(got, c.want) << name;
    if (access) {
      // The count also shows that a server check asked for by the caller leaves the local one
      // uncalled, at 0.
      EXPECT_EQ(access->calls, c.asked ? 1 : 0) << name;
      if (c.asked) {
        EXPECT_EQ(access->asked, "Wren/Site") << name;
        EXPECT_TRUE(Bounded(access->remaining)) << name;
      }
    }
  }

  // The refusal says why the machine cannot push; a bad reference is refused before any check.
  port::testing::FakeRepoAccess no;
  no.answer = {port::Push::PushRefused, "gh says so"};
  OpFn hook = RepoHook(false, &no, base::kSecond);
  api::BindProjectRepoRequest req;
  req.Repo = "wren/site";
  // The bare owner/name form is refused here too, although it is the form the hook itself sends
  // on.
  EXPECT_EQ(KeyOf([&] { hook(api::BindProjectRepoRequest::kDescription, &req); }),
            "records.give_repository_s_github_url");
  EXPECT_EQ(no.calls, 0);
  req.Repo = "git@github.com:wren/site";
  EXPECT_EQ(MessageOf([&] { hook(api::BindProjectRepoRequest::kDescription, &req); }),
            "this machine cannot push to wren/site: gh says so");
  api::GetProjectRequest other;
  // The record arrives as an untyped pointer, so only its description can reveal a request of
  // another type.
  EXPECT_EQ(KeyOf([&] { hook(api::GetProjectRequest::kDescription, &other); }),
            "records.records_request_wrong_type");
}

}  // namespace
}  // namespace quav::records::service
