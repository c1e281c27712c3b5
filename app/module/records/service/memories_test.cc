// The memories of the copy: the listing's checks, filters and pages, what the copy leaves to the
// server, the reach of a session's place, the session's place in words and the skill read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/module/records/service/readpath.h"
#include "app/module/records/service/service_testing.h"
#include "app/port/errors.h"
#include "app/port/testing/project.h"
#include "base/error.h"
#include "server/api/fail/fail.h"
#include "server/api/model/memory.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"

namespace quav::records::service {

namespace {

using server::testing::AccountServer;
using server::testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs fn and gives the key of the fail::Error it throws, or "" when it returns normally. Other
// exception types pass through and fail the test, so a check against "" shows only that some keyed
// refusal came.
std::string Refused(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const fail::Error& e) {
    return e.Key();
  }
  return "";
}

// Each test signs in as ac_me with tok_1 before the service is made, and the helpers below write
// their records under that same server and token. A test that changes login_ afterwards therefore
// looks at this account's copy from outside.
class MemoriesTest : public testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    login_.Set(testing::Login("ac_me", "tok_1", server_.Url()));
    svc_ = Make([&](Options& o) { o.Server = &client_; });
    svc_->login().signedIn();
  }
  // Applies one record as a frame of its own and moves the feed's mark up to it. The chain
  // evaluates ++seq_ before Upto reads seq_, so the first call writes sequence 1 and marks 1, the
  // second writes 2 and marks 2.
  void Put(std::string source, std::string kind, std::string key, std::string body) {
    svc_->copy().applyFrame(server_.Url(), "tok_1", source,
                            testing::Frame().Put(++seq_, kind, key, body).Upto(seq_));
  }
  // A memory updated at second n of 2026.
  void Memory(std::string id, std::string more, int n = 0, int state = 1) {
    // The seconds are padded to two digits to keep the timestamp well formed: n = 7 gives
    // 00:00:07Z, so n has to stay within 0 to 59. The text in more is spliced in before the
    // closing brace and must start with its own comma.
    Put("memory", "memory", id,
        R"({"id":")" + id + R"(","version":"1","title":"t )" + id + R"(","text":"x","state":)" +
            std::to_string(state) + R"(,"updated_at":"2026-01-01T00:00:)" + (n < 10 ? "0" : "") +
            std::to_string(n) + R"(Z")" + more + "}");
  }
  // A project, the session meta in it and its organisation.
  void Session(std::string session, std::string project, std::string subject, std::string org) {
    // An empty org leaves the key out altogether instead of writing an empty string, which makes
    // the project a personal one.
    Put("project", "project", project,
        R"({"id":")" + project + R"(","name":"Site")" +
            (org.empty() ? "" : R"(,"org":")" + org + R"(")") + "}");
    // The project names its organisation by slug ("acme") while a memory names it by id
    // ("or_acme"). This record holds both, which ties the two together in the reach test.
    if (!org.empty()) {
      Put("chat", "org", "or_" + org, R"({"id":"or_)" + org + R"(","slug":")" + org + R"("})");
    }
    Put("session", "meta", session,
        R"({"session":")" + session + R"(","owner":"ac_me","agent":"helper","project":")" +
            project + R"(","subject":")" + subject + R"("})");
  }

  // The listing reader's answer: the ids, or "server" when it leaves the read to the server.
  std::string List(const api::ListMemoriesRequest& req, bool stale = false) {
    // Calls the reader's query straight from the table, so no server read can stand in for the
    // copy. An empty listing gives "" and a read left to the server gives "server"; a refused
    // request throws through to the caller.
    CopyAnswer got = svc_->serving()
                         .tables()
                         .copyReads.at("memory.ListMemories")
                         .query(login_.CurrentLogin(), Rec::of(req), stale);
    if (!got.ok) return "server";
    std::string ids;
    for (const auto& m : got.result.as<api::ListMemoriesResult>()->GetItems()) {
      ids += (ids.empty() ? "" : " ") + m->ID;
    }
    return ids;
  }
  // The ids that come back, in the order the service gives them, so the tests can compare order as
  // well as membership.
  std::vector<std::string> Reached(const std::string& session, const std::string& subject,
                                   const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const api::Memory& m : svc_->memories().SessionMemories(session, subject, ids))
      out.push_back(m.ID);
    return out;
  }

  AccountServer server_;
  server::Client client_;
  int64_t seq_ = 0;
};

// The update seconds 1 to 4 fix the expected order, newest first. me_c carries no scope and no
// project, and me_d is the one memory in state 2.
TEST_F(MemoriesTest, AListingChecksItsRequestAndFiltersByTheTagsTheCopyWrote) {
  Memory("me_a", R"(,"scope":3,"project_id":"pj_1","tags":["ops"])", 1);
  Memory("me_b", R"(,"scope":2,"org_id":"or_x")", 2);
  Memory("me_c", "", 3);
  Memory("me_d", R"(,"project_id":"pj_1")", 4, 2);

  struct Case {
    std::function<void(api::ListMemoriesRequest&)> edit;
    std::string want;
  };
  // With no state asked only state 1 is listed, which is why me_d is missing from the first case
  // and from the pj_1 case although it belongs to that project. me_c, written without a scope, is
  // found under scope 1. A filter by session or by where a memory was learned is not answered from
  // the copy.
  const Case cases[] = {
      {[](auto&) {}, "me_c me_b me_a"},
      {[](auto& r) { r.State = api::MemoryState(2); }, "me_d"},
      {[](auto& r) { r.ProjectID = "pj_1"; }, "me_a"},
      {[](auto& r) { r.Scope = api::MemoryScope(2); }, "me_b"},
      {[](auto& r) { r.Scope = api::MemoryScope(1); }, "me_c"},
      {[](auto& r) { r.OrgID = "or_x"; }, "me_b"},
      {[](auto& r) { r.SessionID = "se_1"; }, "server"},
      {[](auto& r) { r.LearnedIn = "se_1"; }, "server"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    api::ListMemoriesRequest req;
    cases[i].edit(req);
    EXPECT_EQ(List(req), cases[i].want);
  }

  // The limits 0 and 501 sit just outside the accepted 1 to 500. A cursor without the copy's own
  // prefix is refused rather than read as a first page, which would repeat items.
  const std::pair<std::function<void(api::ListMemoriesRequest&)>, std::string> refused[] = {
      {[](auto& r) { r.Limit = 0; }, "records.limit_must_1_500"},
      {[](auto& r) { r.Limit = 501; }, "records.limit_must_1_500"},
      {[](auto& r) { r.State = api::MemoryState(3); }, "records.unknown_state"},
      {[](auto& r) { r.Cursor = "srv_1"; }, "records.cursor_not_from_listing"},
  };
  for (const auto& [edit, reason] : refused) {
    SCOPED_TRACE(reason);
    api::ListMemoriesRequest req;
    edit(req);
    EXPECT_EQ(Refused([&] { List(req); }), reason);
  }
  // A malformed project id is refused before it can become a filter tag; the test asks for some
  // key, not a particular one.
  api::ListMemoriesRequest bad;
  bad.ProjectID = "has space";
  EXPECT_NE(Refused([&] { List(bad); }), "");
}

TEST_F(MemoriesTest, AListingPagesByItsCopyCursorFiftyAtATime) {
  // Makes me_100 to me_151 at seconds 0 to 51. Newest first, the default page of 50 runs from
  // me_151 down to me_102, which leaves me_101 and me_100 for the second page.
  for (int i = 0; i < 52; ++i) Memory("me_" + std::to_string(100 + i), "", i % 60);
  api::ListMemoriesRequest req;
  auto first = svc_->serving()
                   .tables()
                   .copyReads.at("memory.ListMemories")
                   .query(login_.CurrentLogin(), Rec::of(req), false);
  const auto* page = first.result.as<api::ListMemoriesResult>();
  ASSERT_EQ(page->GetItems().size(), 50u);
  ASSERT_TRUE(page->Page->NextCursor.has_value());
  EXPECT_THAT(*page->Page->NextCursor, ::testing::StartsWith("copy:"));
  // The cursor came from a read that was not stale and is continued by a stale one: the position
  // holds across both kinds.
  req.Cursor = page->Page->NextCursor;
  EXPECT_EQ(List(req, true), "me_101 me_100");
}

// Two different reasons to hand a listing over are covered: a subject the account takes no part
// in, which holds for stale reads too, and the presence of an organisation's project, which a
// stale read ignores.
TEST_F(MemoriesTest, TheCopyLeavesOrganisationsAndOtherPeoplesSubjectsToTheServer) {
  Memory("me_a", "");
  Put("project", "subject", "sj_1", R"({"id":"sj_1","participants":[{"member":"ac_other"}]})");
  Put("project", "subject", "sj_2", R"({"id":"sj_2","participants":[{"member":"ac_me"}]})");
  api::ListMemoriesRequest req;
  req.SubjectID = "sj_1";
  EXPECT_EQ(List(req), "server");
  EXPECT_EQ(List(req, true), "server");
  req.SubjectID = "sj_2";
  // No memory carries sj_2, so the copy answers with an empty listing. That is an answer, unlike
  // "server".
  EXPECT_EQ(List(req), "");

  Put("project", "project", "pj_o", R"({"id":"pj_o","name":"Org's","org":"acme"})");
  // One project with an organisation is enough to send even an unfiltered listing to the server;
  // the stale read still gives what the copy has.
  EXPECT_EQ(List(api::ListMemoriesRequest{}), "server");
  EXPECT_EQ(List(api::ListMemoriesRequest{}, true), "me_a");
}

// The two sessions differ in whether their project has an organisation, and the memories cover
// each kind of scope, one in state 2 and one id with no record at all (me_none).
TEST_F(MemoriesTest, AMemoryReachesASessionByItsPlace) {
  Session("se_home", "pj_home", "sj_h", "");
  Session("se_org", "pj_org", "sj_o", "acme");
  Memory("me_personal", "");
  Memory("me_org", R"(,"scope":2,"org_id":"or_acme")");
  Memory("me_proj", R"(,"scope":3,"project_id":"pj_org")");
  Memory("me_other_proj", R"(,"scope":3,"project_id":"pj_zzz")");
  Memory("me_subj", R"(,"scope":4,"subject_id":"sj_o")");
  Memory("me_gone", "", 0, 2);
  const std::vector<std::string> all{"me_personal", "me_org",  "me_proj", "me_other_proj",
                                     "me_subj",     "me_gone", "me_none"};

  // In a project without an organisation nothing is held back by place: just me_gone, for its
  // state, and me_none, which has no record, drop out.
  EXPECT_THAT(Reached("se_home", "", all),
              ElementsAre("me_personal", "me_org", "me_proj", "me_other_proj", "me_subj"));
  // In an organisation's project the personal memory stays out, and the others must match the
  // session's own organisation, project or subject. me_other_proj names pj_zzz and is dropped.
  EXPECT_THAT(Reached("se_org", "", all), ElementsAre("me_org", "me_proj", "me_subj"));
  // With neither a meta nor a subject there is no place to judge by, so the memories pass. Naming
  // a subject for the same unknown session lets none through.
  EXPECT_THAT(Reached("se_unknown", "", {"me_personal", "me_org"}),
              ElementsAre("me_personal", "me_org"));
  EXPECT_TRUE(Reached("se_unknown", "sj_o", all).empty());
  EXPECT_TRUE(svc_->memories().ActiveMemories({"me_gone"}).empty());

  // One memory read in a session's name on a stale read: out of reach is not found.
  CopyRead& one = svc_->serving().tables().copyReads.at("memory.GetMemory");
  api::GetMemoryRequest get;
  get.ID = "me_personal";
  get.SessionID = "se_org";
  // When the read is not stale the copy does not settle a memory out of reach but leaves it to the
  // server; a stale read has to decide and refuses it as not found.
  EXPECT_FALSE(one.query(login_.CurrentLogin(), Rec::of(get), false).ok);
  EXPECT_EQ(Refused([&] { one.query(login_.CurrentLogin(), Rec::of(get), true); }),
            "records.memory_not_found");
  get.ID = "me_proj";
  EXPECT_TRUE(one.query(login_.CurrentLogin(), Rec::of(get), true).ok);
  // Without a session the reach does not matter. An id the copy lacks is left to the server, not
  // refused.
  get.SessionID.reset();
  get.ID = "me_missing";
  EXPECT_FALSE(one.query(login_.CurrentLogin(), Rec::of(get), false).ok);

  EXPECT_EQ(svc_->memories().SessionPlace("se_org"),
            std::make_pair(std::string("pj_org"), std::string("sj_o")));
  // Signed out, the place is simply empty, while choosing memories for a session is refused.
  login_.Set(std::nullopt);
  EXPECT_EQ(svc_->memories().SessionPlace("se_org"), std::make_pair(std::string(), std::string()));
  EXPECT_NE(Refused([&] { svc_->memories().SessionMemories("se_org", "", {"me_org"}); }), "");
}

TEST_F(MemoriesTest, APlaceIsReadOnlyFromTheSignedInAccountsCopy) {
  Session("se_1", "pj_1", "sj_1", "acme");
  Put("project", "subject", "sj_1", R"({"id":"sj_1","title":"Launch","description":"ship it"})");
  // Project and subject are passed empty, so the values below can only come from the session's
  // meta and the records it points to.
  Place p = svc_->memories().PlaceText("se_1", "", "");
  EXPECT_EQ(p.Username, "wren");
  EXPECT_EQ(p.Owner, "wren");
  EXPECT_EQ(p.Agent, "helper");
  EXPECT_EQ(p.Project, "pj_1");
  EXPECT_EQ(p.ProjectName, "Site");
  EXPECT_EQ(p.Org, "acme");
  EXPECT_TRUE(p.ProjectKnown);
  EXPECT_EQ(p.SubjectTitle, "Launch");
  EXPECT_EQ(p.SubjectDescription, "ship it");

  // Another account signed in: its copy is not this one, and the place says only what it was
  // given.
  login_.Set(testing::Login("ac_else", "tok_2", server_.Url()));
  // The given ids come back as they are, without the agent or a project lookup, because se_1 is in
  // the other account's copy. The username is the same since the test login uses one name for both
  // accounts.
  p = svc_->memories().PlaceText("se_1", "pj_given", "sj_given");
  EXPECT_EQ(p.Username, "wren");
  EXPECT_EQ(p.Project, "pj_given");
  EXPECT_EQ(p.Subject, "sj_given");
  EXPECT_EQ(p.Agent, "");
  EXPECT_FALSE(p.ProjectKnown);

  // Signed out, the personal owner's projects answer.
  port::testing::FakePersonalOps home;
  // The handler puts the requested id into the name, so the check below proves that pj_9 itself
  // reached it.
  svc_ = Make([&](Options& o) {
    o.Personal = &home;
    o.SignedOut["project.GetProject"] =
        Typed<api::GetProjectRequest, api::GetProjectResult>([](const api::GetProjectRequest& r) {
          api::GetProjectResult out;
          out.Project = std::make_shared<api::Project>();
          out.Project->Name = "home of " + r.ID;
          return out;
        });
  });
  login_.Set(std::nullopt);
  p = svc_->memories().PlaceText("se_1", "pj_9", "");
  EXPECT_EQ(p.Username, "");
  EXPECT_EQ(p.ProjectName, "home of pj_9");
  EXPECT_TRUE(p.ProjectKnown);
}

TEST_F(MemoriesTest, ASkillWithoutItsContentIsRefused) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Content of nothing but white space counts as missing, and so do an absent version, the id of
  // another skill and an answer with no skill in it.
  const Case cases[] = {
      {R"({"skill":{"id":"sk_1","version":"2","content":"do this"}})", true},
      {R"({"skill":{"id":"sk_1","version":"2","content":"  \n "}})", false},
      {R"({"skill":{"id":"sk_1","content":"do this"}})", false},
      {R"({"skill":{"id":"sk_2","version":"2","content":"do this"}})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.Answer("project", "GetSkill", Reply::Json(c.body));
    if (c.ok) {
      EXPECT_EQ(svc_->memories().Skill(base::Context(), "sk_1").Content, "do this");
      continue;
    }
    // The error must be a base::Error that also matches port::ErrNoAnswer, so callers can treat an
    // incomplete skill like a server that gave no answer.
    try {
      svc_->memories().Skill(base::Context(), "sk_1");
      ADD_FAILURE() << "an incomplete skill was taken";
    } catch (const base::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("GetSkill returned an incomplete skill"));
      EXPECT_TRUE(base::Is(std::current_exception(), port::ErrNoAnswer));
    }
  }
  EXPECT_EQ(server_.RequestsOf("project.GetSkill").at(0).path, "/project/v1/skills/sk_1");

  // Signed out, the personal owner's skills answer; without them the login's failure stands.
  login_.Set(std::nullopt);
  EXPECT_EQ(Refused([&] { svc_->memories().Skill(base::Context(), "sk_1"); }),
            "link.host_signed_out_run_quav");
  // The login is still signed out here. The local skill sets no version and is taken all the same,
  // unlike a server's answer without one.
  svc_ = Make([&](Options& o) {
    o.SignedOut["project.GetSkill"] =
        Typed<api::GetSkillRequest, api::SkillResult>([](const api::GetSkillRequest& r) {
          api::SkillResult out;
          out.Skill = std::make_shared<api::Skill>();
          out.Skill->ID = r.ID;
          out.Skill->Content = "local";
          return out;
        });
  });
  EXPECT_EQ(svc_->memories().Skill(base::Context(), "sk_1").Content, "local");
}

}  // namespace

}  // namespace quav::records::service
