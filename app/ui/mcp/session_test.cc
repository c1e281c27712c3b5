// This session's own tools against a scripted host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/mcp/mcp_testing.h"
#include "server/api/model/flow.h"

namespace quav::mcp {
namespace {

using testing::Canned;
using ::testing::ElementsAre;
using testing::Logged;
using testing::MetaRec;
using testing::QueryValue;
using testing::ReceiptOf;
using testing::Rig;
using testing::SessionRec;

const std::string kOwner = "ac_" + std::string(32, '1');
const std::string kBoss = "ac_" + std::string(32, '2');

// Each test gets its own rig, so nothing scripted or logged in one test reaches the next. Within a
// test the scripts stay, and a later one for the same operation takes the place of the earlier.
class ContextTest : public ::testing::Test {
 protected:
  Rig rig_;
};

TEST_F(ContextTest, ANewChatSaysSoAndAsksNothingMore) {
  api::Session s = SessionRec("se_self", "", "", "chat");
  s.Workdir = "/work";
  s.AgentName = "helper";
  rig_.Local(s);
  EXPECT_EQ(rig_.Call("context"),
            (Json{{"session", {{"id", "se_self"}, {"title", "chat"}, {"harness", "echo"}}},
                  {"workdir", "/work"},
                  {"agent", "helper"},
                  {"new_chat", true}}));
  // ElementsAre is exact: with no Project and no Subject on the record, one GetSession is the
  // whole traffic. A lookup of the board entry or of people would break this line.
  EXPECT_THAT(rig_.Ops(), ElementsAre("session GetSession"));
  rig_.c.session.clear();
  EXPECT_EQ(rig_.Refusal("context"), "this tool runs only inside a quav session");
}

TEST_F(ContextTest, ThePlaceWithItsBoardEntryProjectAndSubject) {
  rig_.Local(SessionRec("se_self", "pr_1", "sj_1", "t"));
  api::SessionMeta m = MetaRec("se_self", "pr_1", "sj_1", kOwner, "dev");
  m.AssignedBy = kBoss;
  m.WorkStatus = api::WorkStatus::IN_REVIEW;
  m.Labels = std::vector<std::string>{"ui"};
  rig_.Meta(m);
  rig_.Person(kOwner, "ann");
  rig_.Person(kBoss, "bob");
  rig_.Project("pr_1", "org_1");
  rig_.host.Answer("project GetSubject",
                   R"({"subject":{"id":"sj_1","project":"pr_1","title":"Login",
      "state":2,"description":"the form","manager":"x","participants":[],"can_manage":false,
      "version":"1","created_by":"x","created_at":"t","updated_at":"t"}})");
  Json got = rig_.Call("context");
  EXPECT_EQ(got["owner"], "ann");
  EXPECT_EQ(got["assigner"], "bob");
  EXPECT_EQ(got["agent"], "ann:dev");
  EXPECT_EQ(got["work_status"], "in_review");
  EXPECT_EQ(got["labels"], Json::array({"ui"}));
  EXPECT_EQ(got["project"],
            (Json{{"id", "pr_1"}, {"name", "project pr_1"}, {"organization", "org_1"}}));
  EXPECT_EQ(
      got["subject"],
      (Json{{"id", "sj_1"}, {"title", "Login"}, {"state", "closed"}, {"description", "the form"}}));
  EXPECT_FALSE(got.contains("notes"));
  EXPECT_FALSE(got.contains("new_chat"));
  EXPECT_EQ(rig_.host.RequestsOf("identity ListPeople").size(), 1u) << "one lookup for both";
}

// The test runs three calls against one rig, and each stage changes the scripts left by the one
// before, so the order of the stages matters.
TEST_F(ContextTest, WhatCouldNotBeReadIsNotedOrLeftOut) {
  // A Subject on the record, no board entry: no owner, no note; the Subject is still read.
  rig_.Local(SessionRec("se_self", "", "sj_1"));
  rig_.host.Refuse("project GetSubject", api::Code::UNAVAILABLE, "down");
  Json got = rig_.Call("context");
  EXPECT_FALSE(got.contains("owner"));
  EXPECT_FALSE(got.contains("work_status"));
  // A failed read still leaves the id, which comes from the session's own record, and the note
  // carries the error code in words followed by the host's message.
  EXPECT_EQ(got["subject"], (Json{{"id", "sj_1"}}));
  EXPECT_EQ(got["notes"], Json::array({"its Subject could not be read: unavailable: down"}));

  // The entry fills the Project; an owner without a user name shows empty, the Agent bare; a
  // personal Project says so.
  rig_.Meta(MetaRec("se_self", "pr_2", "sj_1", kOwner, "dev"));
  rig_.Project("pr_2");
  // NOT_FOUND is taken as an answer and not as a failure: unlike UNAVAILABLE above, it adds no
  // note.
  rig_.host.Refuse("project GetSubject", api::Code::NOT_FOUND, "no subject");
  got = rig_.Call("context");
  EXPECT_EQ(got["owner"], "");
  EXPECT_EQ(got["agent"], "dev");
  EXPECT_EQ(got["labels"], Json::array());
  EXPECT_EQ(got["project"], (Json{{"id", "pr_2"}, {"name", "project pr_2"}, {"personal", true}}));
  EXPECT_FALSE(got.contains("notes"));

  // The last argument names a field, which the note shows in brackets after the message. Both
  // reads fail in the same call, and the Subject's is still tried because its id is on the
  // session's record.
  rig_.host.Refuse("sessions GetSessionMeta", api::Code::INTERNAL, "broken", "id");
  rig_.host.Refuse("project GetSubject", api::Code::INTERNAL, "also");
  got = rig_.Call("context");
  EXPECT_EQ(got["notes"], Json::array({"its board entry could not be read: internal: broken (id)",
                                       "its Subject could not be read: internal: also"}));
}

// A Subject's sessions as the account lists them, a page at a time.
void SubjectOf(Rig& rig, int count, std::vector<std::string>* cursors) {
  // The handler keeps the cursors pointer, so the vector must outlive the calls made through the
  // rig. A cursor is the index of a page's first session: 250 sessions give pages from 0, 100 and
  // 200.
  rig.host.On("sessions ListSubjectSessions", [count, cursors](const Logged& l) {
    const int from = std::stoi(QueryValue(l.query, "cursor").value_or("0"));
    cursors->push_back(QueryValue(l.query, "cursor").value_or(""));
    EXPECT_EQ(QueryValue(l.query, "limit"), "100");
    api::ListSubjectSessionsResult r;
    r.Items.emplace();
    for (int i = from; i < count && i < from + 100; ++i) {
      auto item = std::make_shared<api::SubjectSession>();
      api::SessionMeta m = MetaRec("se_" + std::to_string(i), "pr_1", "sj_1", kOwner, "dev");
      // Even numbers are done and odd ones in progress, so 250 sessions hold 125 of each. The
      // handler does no filtering, which leaves that to the tool.
      m.WorkStatus = i % 2 == 0 ? api::WorkStatus::DONE : api::WorkStatus::IN_PROGRESS;
      item->Meta = std::make_shared<api::SessionMeta>(m);
      item->Shown = std::make_shared<api::SessionShown>();
      item->Shown->Title = "s" + std::to_string(i);
      item->Shown->State = api::SessionState::ACTIVE;
      if (i == 0) item->Shown->Status = api::SessionStatus::WORKING;
      r.Items->push_back(item);
    }
    r.Page = std::make_shared<api::PageInfo>();
    // The comparison is strict, so a full last page offers no cursor: with 200 sessions the page
    // from 100 finds 200 < 200 false and ends the listing.
    if (from + 100 < count) r.Page->NextCursor = std::to_string(from + 100);
    return Canned{200, api::ToJSON(r)};
  });
}

TEST(SubjectSessionsTest, ListsTheSubjectsSessionsCutAt200) {
  struct Case {
    int count;
    std::string state;
    size_t listed;
    bool more;
    size_t pages;
  };
  // The cap counts rows listed, not sessions read. With 250 and no filter, two pages fill the 200
  // and a third is read before more is reported; exactly 200 gives two pages and no more. With a
  // filter, 125 match across three pages, which stays under the cap.
  const Case cases[] = {
      {250, "", 200, true, 3},
      {200, "", 200, false, 2},
      {250, "active", 125, false, 3},
      {250, "done", 125, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    SCOPED_TRACE(c.state);
    // A new rig for each case keeps the request log and the scripted listing of one case out of
    // the next. se_3 is the caller, and lies on the first page.
    Rig rig("se_3");
    rig.Local(SessionRec("se_3", "pr_1", "sj_1"));
    rig.Person(kOwner, "ann");
    std::vector<std::string> cursors;
    SubjectOf(rig, c.count, &cursors);
    Json got = rig.Call("subject_sessions", {{"state", c.state}});
    EXPECT_EQ(got["subject"], "sj_1");
    EXPECT_EQ(got["sessions"].size(), c.listed);
    EXPECT_EQ(got.contains("more"), c.more);
    if (c.more) {
      EXPECT_EQ(got["more"], "only the newest 200 are listed");
    }
    EXPECT_EQ(cursors.size(), c.pages);
    EXPECT_EQ(cursors[0], "") << "the first page has no cursor";
  }
  Rig rig("se_3");
  rig.Local(SessionRec("se_3", "pr_1", "sj_1"));
  rig.Person(kOwner, "ann");
  std::vector<std::string> cursors;
  SubjectOf(rig, 5, &cursors);
  Json got = rig.Call("subject_sessions");
  EXPECT_EQ(got["sessions"][0], (Json{{"session", "se_0"},
                                      {"agent", "ann:dev"},
                                      {"owner", "ann"},
                                      {"assigner", ""},
                                      {"work_status", "done"},
                                      {"labels", Json::array()},
                                      {"title", "s0"},
                                      {"state", "active"},
                                      {"status", "working"}}));
  EXPECT_EQ(got["sessions"][3]["this"], true);
  EXPECT_EQ(rig.host.RequestsOf("identity ListPeople").size(), 1u) << "once a page";
}

TEST(SubjectSessionsTest, Refusals) {
  Rig rig;
  rig.Local(SessionRec("se_self"));
  EXPECT_EQ(rig.Refusal("subject_sessions", {{"state", "ACTIVE"}}), "state must be active or done");
  EXPECT_EQ(rig.Refusal("subject_sessions"), "this session is in no Subject: it is a new chat");
  rig.c.session.clear();
  EXPECT_EQ(rig.Refusal("subject_sessions", {{"state", "x"}}), "state must be active or done")
      << "the state is checked first";
  EXPECT_EQ(rig.Refusal("subject_sessions"), "this tool runs only inside a quav session");
}

class SetWorkStatusTest : public ::testing::Test {
 protected:
  SetWorkStatusTest() {
    rig_.Local(SessionRec("se_self", "pr_1", "sj_1"));
    rig_.Meta(MetaRec("se_self", "pr_1", "sj_1"));
  }
  // The host refuses the first `conflicts` updates as another writer's.
  void Updates(int conflicts) {
    // The count goes on across calls: with conflicts at 1 the first update gets a 409 and the
    // second a 200. The handler holds this, so it reads the fixture's updates_ at the time of the
    // call.
    rig_.host.On("sessions UpdateSessionMeta", [this, conflicts](const Logged& l) {
      if (++updates_ <= conflicts) {
        return Canned{409, client::testing::Envelope(api::Code::VERSION_CONFLICT, "moved",
                                                     "expected_version")};
      }
      Json sent = ReadTree(l.body, false);
      api::UpdateSessionMetaResult r;
      api::SessionMeta m = MetaRec("se_self", "pr_1", "sj_1");
      // The answer is built from what was sent, so the tool's result shows the parsed request
      // back: the labels to add become the entry's labels.
      if (sent.contains("work_status")) m.WorkStatus = sent["work_status"].get<api::WorkStatus>();
      m.Labels = sent.value("labels", std::vector<std::string>{});
      r.Meta = std::make_shared<api::SessionMeta>(m);
      r.Receipt = ReceiptOf(l.body);
      return Canned{200, api::ToJSON(r)};
    });
  }
  // Bodies come in the order sent and since the start of the test, so a second round of updates
  // adds to the first.
  std::vector<Json> Sent() {
    std::vector<Json> out;
    for (const Logged& l : rig_.host.RequestsOf("sessions UpdateSessionMeta")) {
      out.push_back(ReadTree(l.body, false));
    }
    return out;
  }

  Rig rig_;
  int updates_ = 0;
};

TEST_F(SetWorkStatusTest, MovesTheEntryWithTheVersionJustRead) {
  Updates(0);
  Json got = rig_.Call(
      "set_work_status",
      {{"status", "In_Progress"}, {"labels_add", " ui "}, {"labels_remove", {"old", "  "}}});
  EXPECT_EQ(got, (Json{{"session", "se_self"},
                       {"work_status", "in_progress"},
                       {"labels", Json::array({"ui"})}}));
  std::vector<Json> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["expected_version"], "v1");
  EXPECT_EQ(sent[0]["work_status"], 2);
  EXPECT_EQ(sent[0]["labels"], Json::array({"ui"}));
  EXPECT_EQ(sent[0]["unlabels"], Json::array({"old"}));
  // The last part of the id is the attempt, counted from 0.
  EXPECT_THAT(sent[0]["write_meta"]["command_id"].get<std::string>(),
              ::testing::MatchesRegex("mcp-[0-9a-f]{16}-0"));
}

TEST_F(SetWorkStatusTest, AVersionRaceIsRetriedOnceUnderAnIdEndingIn1) {
  Updates(1);
  EXPECT_EQ(rig_.Call("set_work_status", {{"status", "done"}})["work_status"], "done");
  std::vector<Json> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  const std::string first = sent[0]["write_meta"]["command_id"];
  const std::string second = sent[1]["write_meta"]["command_id"];
  // "mcp-" and 16 hex digits make 20 characters, so the two attempts share everything but the
  // number at the end.
  EXPECT_EQ(first.substr(0, 20), second.substr(0, 20));
  EXPECT_EQ(second.back(), '1');
  EXPECT_EQ(rig_.host.RequestsOf("sessions GetSessionMeta").size(), 2u) << "a fresh read";

  // Two updates were counted above. Without the reset the next one would be number 3, past the 2
  // conflicts asked for, and would succeed.
  updates_ = 0;
  Updates(2);
  // One retry is the limit: the second conflict goes to the caller.
  EXPECT_EQ(rig_.Refusal("set_work_status", {{"status", "done"}}),
            "version conflict: moved (expected_version)");
}

TEST_F(SetWorkStatusTest, Refusals) {
  EXPECT_EQ(rig_.Refusal("set_work_status", {{"status", "unspecified"}}),
            "status must be todo, in_progress, in_review, done or cancelled");
  EXPECT_EQ(rig_.Refusal("set_work_status", {{"status", "later"}}),
            "status must be todo, in_progress, in_review, done or cancelled");
  EXPECT_EQ(rig_.Refusal("set_work_status", {{"labels_add", {" ", ""}}}),
            "say a status, or labels to add or take away");
  rig_.host.Refuse("sessions GetSessionMeta", api::Code::NOT_FOUND, "no entry");
  EXPECT_EQ(rig_.Refusal("set_work_status", {{"status", "todo"}}),
            "this session is in no Subject: it is a new chat");
  rig_.c.session.clear();
  // The session is checked before the status here, so the bad status "later" is not what the
  // answer speaks of. subject_sessions checks in the opposite order.
  EXPECT_EQ(rig_.Refusal("set_work_status", {{"status", "later"}}),
            "this tool runs only inside a quav session");
}

TEST(ReportTest, HandsBackDoneOrBlocked) {
  Rig rig;
  // The answer is fixed whatever is reported; what it shows is the renaming, Node to step and
  // Attempt to try. The receipt is left out of the tool's answer.
  rig.host.On("flow SubmitFlowOutput", [](const Logged& l) {
    api::SubmitFlowOutputResult r;
    r.Run = "fr_1";
    r.Node = "review";
    r.Attempt = 2;
    r.State = api::FlowAttemptState::DONE;
    r.Receipt = ReceiptOf(l.body);
    return Canned{200, api::ToJSON(r)};
  });
  EXPECT_EQ(rig.Call("report", {{"state", "done"}, {"output", {{"ok", true}}}}),
            (Json{{"run", "fr_1"}, {"step", "review"}, {"try", 2}, {"state", "done"}}));
  // Output given as text goes on unchanged, with its space after the colon, while an object is
  // written compactly. The text argument is dropped with done, as output is with blocked below.
  rig.Call("report", {{"state", "done"}, {"output", R"({"b": 1})"}, {"text", "ignored"}});
  rig.Call("report", {{"state", "blocked"}, {"output", {{"x", 1}}}, {"text", " no access "}});
  rig.Call("report", {{"state", "blocked"}});
  std::vector<Json> sent;
  for (const Logged& l : rig.host.RequestsOf("flow SubmitFlowOutput")) {
    Json s = ReadTree(l.body, false);
    // The write metadata is taken out so that the other fields can be compared whole, which also
    // proves that no empty text or output is sent.
    s.erase("write_meta");
    sent.push_back(s);
  }
  EXPECT_THAT(
      sent,
      ElementsAre(
          Json{{"session_id", "se_self"}, {"state", "done"}, {"output_json", R"({"ok":true})"}},
          Json{{"session_id", "se_self"}, {"state", "done"}, {"output_json", R"({"b": 1})"}},
          Json{{"session_id", "se_self"}, {"state", "blocked"}, {"text", "no access"}},
          Json{{"session_id", "se_self"}, {"state", "blocked"}}));
  EXPECT_EQ(rig.Refusal("report", {{"state", "finished"}}), "state must be done or blocked");
  EXPECT_EQ(rig.Refusal("report", {{"state", "done"}}),
            "with done, output is one object of the step's fields");
  EXPECT_EQ(rig.Refusal("report", {{"state", "done"}, {"output", 3}}),
            "with done, output is one object of the step's fields");
  rig.host.Refuse("flow SubmitFlowOutput", api::Code::FAILED_PRECONDITION,
                  "this session works on no step");
  EXPECT_EQ(rig.Refusal("report", {{"state", "blocked"}}),
            "failed precondition: this session works on no step");
}

}  // namespace
}  // namespace quav::mcp
