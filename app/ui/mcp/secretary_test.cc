// The secretary's read tools: what each asks of the host and what it leaves out of the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/mcp/mcp_testing.h"

namespace quav::mcp {
namespace {

using testing::Canned;
using ::testing::ElementsAre;
using testing::Logged;
using testing::MessageRec;
using testing::Rig;
using testing::SessionRec;

// Each test starts as the secretary in a session of its own, with both the profile and the
// connection's flag set.
class SecretaryReadTest : public ::testing::Test {
 protected:
  SecretaryReadTest() {
    rig_.profile = "secretary";
    rig_.c.secretary = true;
    rig_.c.session = "se_sec";
  }
  Rig rig_;
};

TEST_F(SecretaryReadTest, AgentsShowTheirModeAndLeaveEmptyFactsOut) {
  // Agent "a" has no mode, model or workdir, while "b" has them all and an empty effort. Together
  // they cover absent, empty and filled facts.
  rig_.host.Answer("agent ListHostedAgents", R"({"items":[
    {"name":"a","description":"d","harness":"claude","instructions":"","listed":true,
     "created_at":"t","updated_at":"t","paused":false},
    {"name":"b","description":"","harness":"codex","instructions":"","listed":true,
     "created_at":"t","updated_at":"t","paused":true,"mode":6,"model":"m","effort":"",
     "workdir":"/w","problem":"p"}]})");
  const Json agents = rig_.Call("agents")["agents"];
  ASSERT_EQ(agents.size(), 2u);
  // Compares the whole object, so it also proves that instructions, listed and the two times are
  // left out. The absent mode reads "ask", and the absent workdir still gives an empty folder.
  EXPECT_EQ(agents[0], Json({{"name", "a"},
                             {"description", "d"},
                             {"folder", ""},
                             {"harness", "claude"},
                             {"mode", "ask"},
                             {"paused", false}}));
  // The host's number 6 reaches the agent as the word "dont_ask".
  EXPECT_EQ(agents[1]["mode"], "dont_ask");
  EXPECT_EQ(agents[1]["model"], "m");
  EXPECT_EQ(agents[1]["folder"], "/w");
  EXPECT_EQ(agents[1]["problem"], "p");
  // An empty effort is dropped and not shown as an empty text.
  EXPECT_FALSE(agents[1].contains("effort"));
}

TEST_F(SecretaryReadTest, SubjectsAreThoseThePersonTakesPartInAndNoOutline) {
  // One subject passes and two fail for different reasons: sj_out lacks the signed-in account
  // ac_me, and sj_outline has it but is an outline.
  const std::string subjects = R"({"items":[
    {"id":"sj_in","participants":[{"member":"ac_me"}]},
    {"id":"sj_out","participants":[{"member":"ac_other"}]},
    {"id":"sj_outline","outline":true,"participants":[{"member":"ac_me"}]}],"page":{}})";
  rig_.host.Answer("project ListSubjects", subjects);
  rig_.host.Answer("link GetAccountStatus",
                   R"({"status":{"signed_in":true,"account_id":"ac_me","device_id":"dv_1",
                      "registered":true}})");
  Json answer = rig_.Call("subjects", {{"project", "pr_1"}});
  ASSERT_EQ(answer["items"].size(), 1u);
  EXPECT_EQ(answer["items"][0]["id"], "sj_in");
  // The last request is the subject list itself, so any question about the account has to come
  // before it.
  EXPECT_EQ(rig_.host.Requests().back().target, "/project/v1/projects/pr_1/subjects?limit=200");
  // Signed out, the status carries no account id, so no participant can match. The host still
  // offers the same three subjects, and the answer must be empty, not an error.
  rig_.host.Answer("link GetAccountStatus",
                   R"({"status":{"signed_in":false,"device_id":"dv_1","registered":true}})");
  EXPECT_TRUE(rig_.Call("subjects", {{"project", "pr_1"}})["items"].empty()) << "signed out";
  EXPECT_EQ(rig_.Refusal("subjects"), "project is required");
}

TEST_F(SecretaryReadTest, InboxFlowsAndRequestsAskAsTheyShould) {
  rig_.host.Answer("chat ListInbox", R"({"items":[{"id":"in_1","kind":"webhook",
    "facts":{"a":"b"},"adaptive_card":{"type":"AdaptiveCard"}}],"page":{},"unread":1})");
  Json inbox = rig_.Call("inbox", {{"unread_only", true}});
  // The unread_only argument becomes state=1 in the query, beside the page limit of 50.
  EXPECT_EQ(rig_.host.Requests().back().query, "limit=50&state=1");
  // The card is cut from each item while its plain facts stay.
  EXPECT_FALSE(inbox["items"][0].contains("adaptive_card"));
  EXPECT_EQ(inbox["items"][0]["facts"], Json({{"a", "b"}}));

  rig_.host.Answer("flow ListFlows", R"({"items":[{"id":"fl_1","project":"pr_1","name":"n",
    "title":"t","state":1,"nodes":2,"can_edit":true,"updated_at":"t","asks_you":false,
    "shape":{"nodes":[],"edges":[]}}],"page":{}})");
  Json flows = rig_.Call("flows", {{"project", "pr_1"}});
  // The whole query is compared, so the project given must not show up in it.
  EXPECT_EQ(rig_.host.Requests().back().query, "limit=100");
  EXPECT_EQ(flows["items"][0]["id"], "fl_1");
  // A flow's drawing is left out of the list.
  EXPECT_FALSE(flows["items"][0].contains("shape"));

  rig_.host.Answer("session ListRequests", R"({"items":[]})");
  // Only a JSON true filters. The text "true" is not a boolean, so it sends no state and is not
  // refused either.
  for (const auto& [open_only, query] :
       {std::pair{Json(true), "state=1"}, std::pair{Json("true"), ""}}) {
    rig_.Call("requests", {{"session_id", "se_1"}, {"open_only", open_only}});
    EXPECT_EQ(rig_.host.Requests().back().query, query) << open_only.dump();
    // The session id goes into the path, not the query.
    EXPECT_EQ(rig_.host.Requests().back().path, "/session/v1/sessions/se_1/requests");
  }
}

// The same call reads both sessions. The one this host runs comes without a "copy" member, and the
// one known only as a copy has it, so the reader can tell them apart.
TEST_F(SecretaryReadTest, ReadTakesTheCopyOfASessionNotOnThisHost) {
  rig_.Local(SessionRec("se_here"));
  rig_.Messages("se_here", {MessageRec(1, "here")});
  rig_.Copy(SessionRec("se_far"), api::SessionStatus::IDLE);
  rig_.Messages("se_far", {MessageRec(1, "far")});
  Json here = rig_.Call("read", {{"session_id", "se_here"}});
  EXPECT_EQ(here["messages"][0]["text"], "here");
  EXPECT_FALSE(here.contains("copy"));
  Json far = rig_.Call("read", {{"session_id", "se_far"}});
  EXPECT_EQ(far["messages"][0]["text"], "far");
  EXPECT_TRUE(far.contains("copy"));
  // 201 is the first value over the limit, and it is refused, not lowered to 200.
  EXPECT_EQ(rig_.Refusal("read", {{"session_id", "se_far"}, {"limit", 201}}),
            "limit must be a whole number, 1 to 200");
}

}  // namespace
}  // namespace quav::mcp
