// The core tools: what each sends, the refusals before anything is sent, the command id a retry
// reuses, and the deletes held for the person's approval.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/mcp/danger.h"
#include "app/ui/mcp/mcp_testing.h"
#include "app/ui/mcp/serve_testing.h"
#include "server/api/model/chat.h"
#include "server/api/model/project.h"

namespace quav::mcp {
namespace {

using testing::Canned;
using testing::ContentText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Logged;
using testing::ReceiptOf;
using testing::Rig;
using testing::ServeRun;

// A secretary's rig whose host answers every Subject write with the Subject and a receipt.
class CoreTest : public ::testing::Test {
 protected:
  // One handler shape serves all six writes because the tests read only the subject and the
  // receipt from the answer. The deletes, StartChat and RequestApproval have no handler here; a
  // test that needs one adds it.
  CoreTest() {
    rig_.profile = "secretary";
    rig_.c.secretary = true;
    for (const char* op : {"project CreateSubject", "project UpdateSubject",
                           "project AddSubjectParticipants", "project RemoveSubjectParticipant",
                           "project LinkSubjectGroup", "project UnlinkSubjectGroup"}) {
      rig_.host.On(op, [](const Logged& l) {
        api::UpdateSubjectResult r;
        r.Subject = std::make_shared<api::Subject>();
        r.Subject->ID = "sj_1";
        r.Subject->Title = "t";
        r.Subject->Version = "2";
        r.Subject->Participants = std::vector<std::shared_ptr<api::SubjectParticipant>>{};
        // The receipt is built from the request's own body, so the command id in the answer is the
        // one the tool sent and a test can follow it both ways.
        r.Receipt = ReceiptOf(l.body);
        return Canned{200, api::ToJSON(r)};
      });
    }
  }

  // The body of the one request sent, parsed.
  Json Sent() {
    // The host logs requests until they are cleared, so a test that makes several calls must clear
    // the log before each one it inspects. EXPECT is used because ASSERT cannot stand in a
    // function that returns a value; hence the guard before back().
    std::vector<Logged> sent = rig_.host.Requests();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Json() : ReadTree(sent.back().body, false);
  }

  // GoogleTest builds a new fixture for each test, so handlers, logged requests and changes to the
  // connection do not carry over.
  Rig rig_;
};

TEST_F(CoreTest, EditSubjectSendsWhatIsTakenAndRefusesTheRest) {
  struct Case {
    Json args;
    std::string refusal;  // empty: sent
    Json sent;            // the request's members besides write_meta and id
  };
  // The rows separate blank, mistyped and absent. A blank description is sent but a blank title is
  // not; a github of 7 is refused alone yet ignored beside a valid state. States travel as
  // numbers, closed as 2 and archived as 3. The last row shows that the subject is asked for even
  // when there is a change to make.
  const std::vector<Case> cases = {
      {{{"subject", "sj_1"}, {"description", ""}}, "", {{"description", ""}}},
      {{{"subject", "sj_1"}, {"title", " "}}, "give a title, description, state or github", {}},
      {{{"subject", "sj_1"}, {"state", "Archived"}}, "state must be open, closed or archived", {}},
      {{{"subject", "sj_1"}, {"github", 7}}, "give a title, description, state or github", {}},
      {{{"subject", "sj_1"}, {"github", 7}, {"state", "closed"}, {"expected_version", "1"}},
       "",
       {{"state", 2}, {"expected_version", "1"}}},
      {{{"subject", "sj_1"}, {"title", " New "}, {"github", " o/r#1 "}, {"state", "archived"}},
       "",
       {{"title", "New"}, {"github", "o/r#1"}, {"state", 3}}},
      {{{"title", "x"}}, "subject is required", {}},
  };
  for (const Case& c : cases) {
    // Without this, requests of earlier rows would break both the empty log expected of a refusal
    // and the single request expected by Sent.
    rig_.host.ClearRequests();
    EXPECT_EQ(rig_.Refusal("edit_subject", c.args), c.refusal) << c.args.dump();
    if (!c.refusal.empty()) {
      EXPECT_TRUE(rig_.host.Requests().empty()) << c.args.dump();
      continue;
    }
    Json sent = Sent();
    EXPECT_EQ(sent["id"], "sj_1");
    // No row passes a command_id, so the id is new on every run and only its prefix can be
    // checked. It is then removed along with id, so that the comparison below is exact and an
    // unexpected extra field fails too.
    EXPECT_TRUE(sent["write_meta"]["command_id"].get<std::string>().starts_with("mcp-"));
    sent.erase("write_meta");
    sent.erase("id");
    EXPECT_EQ(sent, c.sent) << c.args.dump();
  }
}

TEST_F(CoreTest, EachToolRefusesItsMissingArgumentBeforeSending) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"create_subject", {{"title", "t"}}},
      {"create_subject", {{"project", "pr_1"}, {"title", "  "}}},
      {"delete_subject", {{"expected_version", "1"}}},
      {"delete_project", Json::object()},
      {"add_subject_members", {{"members", {"bob"}}}},
      {"add_subject_members", {{"subject", "sj_1"}, {"members", {" ", ""}}}},
      {"remove_subject_member", {{"subject", "sj_1"}}},
      {"link_subject_chat", {{"subject", "sj_1"}}},
      {"unlink_subject_chat", {{"chat_id", "ch_1"}}},
      {"start_chat", {{"with", true}}},
  };
  // Matched to cases by index, so a row added to one list needs its partner at the same place in
  // the other.
  const std::vector<std::string> want = {
      "project is required", "title is required",   "subject is required",
      "project is required", "subject is required", "members is required: their usernames",
      "member is required",  "chat_id is required", "subject is required",
      "with is required",
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rig_.Refusal(cases[i].first, cases[i].second), want[i]) << cases[i].first;
  }
  // The log is not cleared inside the loop, so this one check covers all the cases.
  EXPECT_TRUE(rig_.host.Requests().empty());
}

TEST_F(CoreTest, WritesSendTheirFieldsAndARetryTheSameCommandID) {
  rig_.Call("create_subject", {{"project", "pr_1"}, {"title", "T"}, {"description", " "}});
  Json sent = Sent();
  EXPECT_EQ(sent["project"], "pr_1");
  EXPECT_EQ(sent["title"], "T");
  EXPECT_FALSE(sent.contains("description")) << "a blank description is not sent";
  // The "mcp-" prefix takes 4 of the 36 characters and leaves 32 for the rest of the id.
  EXPECT_EQ(sent["write_meta"]["command_id"].get<std::string>().size(), 36u);

  // Two equal calls with the same command_id stand for a retry: both must reach the host, carrying
  // "c-1" unchanged.
  for (int i = 0; i < 2; ++i) {
    rig_.host.ClearRequests();
    Json answer = rig_.Call("add_subject_members",
                            {{"subject", "sj_1"}, {"members", " bob "}, {"command_id", "c-1"}});
    EXPECT_EQ(answer["subject"]["id"], "sj_1");
    EXPECT_EQ(answer["receipt"]["command_id"], "c-1");
    sent = Sent();
    EXPECT_EQ(sent["members"], Json({"bob"}));
    EXPECT_EQ(sent["write_meta"]["command_id"], "c-1");
  }

  // The order matters: the log is cleared at the start of each pass, so the operation checked
  // after the loop is that of the last tool, the unlink.
  for (const char* tool : {"link_subject_chat", "unlink_subject_chat"}) {
    rig_.host.ClearRequests();
    rig_.Call(tool, {{"subject", "sj_1"}, {"chat_id", "ch_g"}});
    EXPECT_EQ(Sent()["chat"], "ch_g") << tool;
  }
  EXPECT_EQ(rig_.host.Requests().back().op, "project UnlinkSubjectGroup");

  rig_.host.ClearRequests();
  rig_.Call("remove_subject_member", {{"subject", "sj_1"}, {"member", "bob"}});
  EXPECT_EQ(Sent()["member"], "bob");
}

TEST_F(CoreTest, StartChatSendsTheMemberAlone) {
  rig_.host.On("chat StartChat", [](const Logged&) {
    api::StartChatResult r;
    r.Chat = std::make_shared<api::Chat>();
    r.Chat->ID = "ch_1";
    r.Started = true;
    return Canned{200, api::ToJSON(r)};
  });
  Json answer = rig_.Call("start_chat", {{"with", " bob "}});
  EXPECT_EQ(answer["chat"]["id"], "ch_1");
  EXPECT_EQ(answer["started"], true);
  // Compares the whole body, so a write_meta or any other added field would fail here.
  EXPECT_EQ(Sent(), Json({{"with", "bob"}}));
}

// Through the server: the deletes file an approval request of the secretary's session and are
// not sent; outside a session the hold refuses them.
TEST_F(CoreTest, DeletesAreHeldForThePersonsApproval) {
  // heldTools returns a sorted set, so the names are expected in alphabetical order. A secretary
  // tool that gains an operation with a Danger belongs in this list.
  EXPECT_THAT(heldTools(Tools("secretary")), ElementsAre("delete_project", "delete_skill",
                                                         "delete_subject", "forget_device_memory"));
  std::vector<Json> filed;
  rig_.host.On("session RequestApproval", [&filed](const Logged& l) {
    filed.push_back(ReadTree(l.body, false));
    api::RequestApprovalResult r;
    r.Request = std::make_shared<api::HeldRequest>();
    r.Request->ID = "rq_1";
    r.Request->Kind = "approval";
    r.Request->Choices = std::vector<std::string>{"approve", "refuse"};
    r.Request->State = api::HeldRequestState::OPEN;
    r.Receipt = ReceiptOf(l.body);
    return Canned{200, api::ToJSON(r)};
  });
  for (const auto& [tool, arg, path] :
       {std::tuple{"delete_subject", "subject", "/project/v1/subjects/sj_1"},
        std::tuple{"delete_project", "project", "/project/v1/projects/pr_1"}}) {
    // Cleared once per tool and not per session, so the list of operations checked below covers
    // both the held call and the refused one.
    rig_.host.ClearRequests();
    filed.clear();
    const std::string id = std::string(arg) == "subject" ? "sj_1" : "pr_1";
    for (const std::string session : {"se_sec", ""}) {
      rig_.c.session = session;
      // The server is started after the session is set on the connection, and each session gets a
      // server of its own.
      ServeRun run([&](const base::Context& ctx, int in, int out) {
        serveTools(ctx, in, out, Tools("secretary"), rig_.c, "", std::chrono::seconds(30));
      });
      Json call = {
          {"id", 1},
          {"method", "tools/call"},
          {"params",
           {{"name", tool},
            {"arguments", {{arg, id}, {"expected_version", "4"}, {"command_id", "c-9"}}}}}};
      Json a = run.Ask(call.dump());
      if (session.empty()) {
        EXPECT_EQ(a["result"]["isError"], true) << tool;
        EXPECT_THAT(ContentText(a), HasSubstr("this call has none")) << tool;
        continue;
      }
      // A held call is not reported as an error: its text is the JSON of heldForApproval::said,
      // with the id of the filed request.
      EXPECT_FALSE(a["result"].contains("isError")) << tool;
      EXPECT_EQ(ReadTree(ContentText(a), false)["held_for_approval"], "rq_1") << tool;
    }
    std::vector<std::string> ops;
    for (const Logged& l : rig_.host.Requests()) ops.push_back(l.op);
    // Exactly one operation over both runs shows that the delete itself was never sent and that
    // the call without a session filed nothing.
    EXPECT_THAT(ops, ElementsAre("session RequestApproval")) << tool;
    // ASSERT stops the test here, since the lines below index filed[0].
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0]["id"], "se_sec");
    EXPECT_EQ(filed[0]["tool"], tool);
    EXPECT_EQ(filed[0]["method"], "DELETE");
    EXPECT_THAT(filed[0]["path"].get<std::string>(), HasSubstr(path));
    EXPECT_THAT(filed[0].dump(), HasSubstr("c-9")) << "the request as it would have gone";
  }
}

}  // namespace
}  // namespace quav::mcp
