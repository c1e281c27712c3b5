// The secretary's moves: archiving on this host and on the person's other devices, one or a
// hundred at once; send's reply note and follow; respond's refusals; mark and start_session's
// bodies.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/mcp/mcp_testing.h"
#include "server/api/model/account.h"
#include "server/api/model/devices.h"
#include "server/api/model/intercom.h"
#include "server/api/model/session.h"

namespace quav::mcp {
namespace {

using testing::Canned;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LastSegment;
using testing::Logged;
using testing::Missing;
using testing::ReceiptOf;
using testing::Rig;
using testing::SegmentAfter;
using testing::SessionRec;

// This host is dv_1 and holds the sessions se_here*; se_on lives on the online dv_on, se_off on
// the offline dv_off, se_foreign on a device that is not the person's.
class MovesTest : public ::testing::Test {
 protected:
  // Sets up the secretary in its own session se_sec, then fakes both ways a move can go: the
  // archive call on this host, and the copy, device and operation calls that follow when the host
  // does not have the session.
  MovesTest() {
    rig_.profile = "secretary";
    rig_.c.secretary = true;
    rig_.c.session = "se_sec";
    api::GetAccountStatusResult status;
    status.Status = std::make_shared<api::AccountStatus>();
    status.Status->SignedIn = true;
    status.Status->DeviceID = "dv_1";
    status.Status->Registered = true;
    status.Status->SwitchCost = std::make_shared<api::SwitchCost>();
    status.Status->SwitchCost->RunningSessions = std::vector<std::string>{};
    status.Status->OtherOwners = std::vector<std::shared_ptr<api::OwnerOnDevice>>{};
    rig_.host.Answer("link GetAccountStatus", api::ToJSON(status));
    rig_.host.On("session ArchiveSession", [](const Logged& l) {
      const std::string id = SegmentAfter(l.path, "sessions");
      // Any id that does not start with se_here is reported as missing, which is what makes
      // onSession look at the other devices.
      if (!id.starts_with("se_here")) return Missing("session");
      return Canned{
          200, fmt::format(R"({{"session":{{"id":"{}","title":"t {}"}},"receipt":{{}}}})", id, id)};
    });
    rig_.host.On("sessions GetSessionCopy", [](const Logged& l) {
      const std::string id = LastSegment(l.path);
      // Only these three ids have a copy that names a device. se_nowhere has none, so its move
      // ends with the host's "not found".
      const std::map<std::string, std::string> devices = {
          {"se_on", "dv_on"}, {"se_off", "dv_off"}, {"se_foreign", "dv_foreign"}};
      auto it = devices.find(id);
      if (it == devices.end()) return Missing("copy");
      api::GetSessionCopyResult r;
      // The title holds quotes and a line break on purpose, so that the notes below show how
      // Quoted escapes them.
      r.Session = std::make_shared<api::Session>(SessionRec(id, "", "", "say \"hi\"\n"));
      r.Device = it->second;
      return Canned{200, api::ToJSON(r)};
    });
    api::ListDevicesResult devices;
    devices.Items.emplace();
    // dv_foreign is left out of this list, and that alone makes se_foreign's device one that is
    // not the person's.
    for (auto [id, online] : {std::pair{"dv_on", true}, std::pair{"dv_off", false}}) {
      auto d = std::make_shared<api::Device>();
      d->ID = id;
      // The name differs from the id, so a note that reads "laptop dv_on" proves that the name is
      // shown and not the id.
      d->Name = std::string("laptop ") + id;
      d->Online = online;
      devices.Items->push_back(d);
    }
    rig_.host.Answer("devices ListDevices", api::ToJSON(devices));
    rig_.host.On("sessions SendSessionOp", [](const Logged& l) {
      api::SessionOpResult r;
      r.Op = std::make_shared<api::SessionOp>();
      r.Op->ID = "op_1";
      r.Op->ExpiresAt = "2027-01-06T00:00:00.000Z";
      r.Receipt = ReceiptOf(l.body);
      return Canned{200, api::ToJSON(r)};
    });
  }
  Rig rig_;
};

// Fills the list to the limit with 97 sessions of this host and three others: one on an online
// device, one on an offline device and one found nowhere. Results keep the order of the ids, so
// the three sit at 97, 98 and 99.
TEST_F(MovesTest, ArchiveMovesEachSessionWhereItLivesAHundredAtMost) {
  std::vector<std::string> ids;
  for (int i = 0; i < 97; ++i) ids.push_back("se_here" + std::to_string(i));
  for (const char* id : {"se_on", "se_off", "se_nowhere"}) ids.push_back(id);
  Json answer = rig_.Call("archive", {{"session_ids", ids}});
  // The three totals add up to the 100 ids given; the failed one did not stop the rest.
  EXPECT_EQ(answer["counts"], Json({{"archived", 97}, {"sent", 2}, {"failed", 1}}));
  const Json& results = answer["results"];
  ASSERT_EQ(results.size(), 100u);
  // Compares the whole object, so a session moved on this host must carry no device or note.
  EXPECT_EQ(results[0],
            Json({{"session_id", "se_here0"}, {"title", "t se_here0"}, {"result", "archived"}}));
  EXPECT_EQ(results[97]["result"], "sent") << results[97].dump();

  EXPECT_EQ(results[97]["device_online"], true);
  // The title field keeps the raw quotes and line break; only the note below has them escaped.
  EXPECT_EQ(results[97]["title"], "say \"hi\"\n");
  EXPECT_EQ(results[97]["note"],
            "sent to laptop dv_on: \"say \\\"hi\\\"\\n\" is archived there in a moment");
  EXPECT_EQ(results[98]["device_online"], false);
  EXPECT_EQ(results[98]["note"],
            "sent to laptop dv_off, which is offline: \"say \\\"hi\\\"\\n\" is archived there "
            "when it is back online, if that is before 2027-01-06T00:00:00.000Z");
  EXPECT_EQ(results[99]["result"], "failed");
  EXPECT_THAT(results[99]["why"].get<std::string>(), HasSubstr("not found"));

  // Now 101 ids. The log is cleared next, so that its being empty afterwards shows that not even
  // the first 100 were tried.
  ids.push_back("se_here_more");
  rig_.host.ClearRequests();
  EXPECT_EQ(rig_.Refusal("archive", {{"session_ids", ids}}),
            "at most 100 sessions at once: give the rest in another call");
  EXPECT_TRUE(rig_.host.Requests().empty());
  EXPECT_EQ(rig_.Refusal("archive", {{"session_id", "se_1"}, {"session_ids", {"se_2"}}}),
            "give session_id or session_ids, not both");
  // Called with no arguments at all, and on unarchive, to show that it shares moveTool's checks
  // with archive.
  EXPECT_EQ(rig_.Refusal("unarchive"), "session_id or session_ids is required");
}

// With a single id the error reaches the caller itself; in a list it would be a failed result with
// its reason.
TEST_F(MovesTest, ASessionOnADeviceNotThePersonsIsRefused) {
  EXPECT_THAT(rig_.Refusal("archive", {{"session_id", "se_foreign"}}),
              HasSubstr("permission denied: that session runs on a device that is not yours"));
}

// se_here is put on this host first, so sendTool's probe finds it; se_far is not, so the probe
// fails and the message goes out plain.
TEST_F(MovesTest, SendAddsTheReplyNoteAndFollowsASessionOfThisHost) {
  rig_.Local(SessionRec("se_here"));
  std::vector<Json> messages;
  rig_.host.On("intercom MessageSession", [&messages](const Logged& l) {
    messages.push_back(ReadTree(l.body, false));
    api::MessageSessionResult r;
    r.Message = std::make_shared<api::AgentMessage>();
    r.Message->ID = "am_1";
    r.Message->SessionID = messages.back()["session_id"];
    r.Message->Outcome = api::MessageOutcome::ACCEPTED;
    r.Receipt = ReceiptOf(l.body);
    return Canned{200, api::ToJSON(r)};
  });
  std::vector<Json> follows;
  rig_.host.On("secretary Follow", [&follows](const Logged& l) {
    follows.push_back(ReadTree(l.body, false));
    return Canned{200, R"({"following":true})"};
  });
  Json here = rig_.Call("send", {{"session_id", "se_here"}, {"text", "look"}});
  EXPECT_EQ(messages.back()["text"],
            "look\n\n(quav: your reply at the end of this turn reaches the person's secretary by "
            "itself. Answer here; there is no need to write back with message_session.)");
  // The answer comes through the follow, so the message itself asks for none.
  EXPECT_EQ(messages.back()["reply_wanted"], false);
  EXPECT_EQ(here["followed"],
            "once: the turn that answers comes to you as news, with its final reply");
  ASSERT_EQ(follows.size(), 1u);
  EXPECT_EQ(follows[0]["once"], true);

  // The same text to a session this host does not have: no note is added, the answer has no
  // followed field, and the count of follows stays at one.
  Json far = rig_.Call("send", {{"session_id", "se_far"}, {"text", "look"}});
  EXPECT_EQ(messages.back()["text"], "look");
  EXPECT_FALSE(far.contains("followed"));
  EXPECT_EQ(follows.size(), 1u);
}

// Offers one approval and one question in the same session, so that the kind of request alone
// decides which may be answered.
TEST_F(MovesTest, RespondLeavesApprovalsToThePersonAndSendsOneAnswer) {
  rig_.host.On("session ListRequests", [](const Logged&) {
    api::ListRequestsResult r;
    r.Items.emplace();
    for (auto [id, kind] : {std::pair{"rq_a", "approval"}, std::pair{"rq_q", "question"}}) {
      auto q = std::make_shared<api::HeldRequest>();
      q->ID = id;
      q->Kind = kind;
      q->Choices = std::vector<std::string>{};
      q->State = api::HeldRequestState::OPEN;
      r.Items->push_back(q);
    }
    return Canned{200, api::ToJSON(r)};
  });
  std::vector<Json> sent;
  rig_.host.On("session RespondRequest", [&sent](const Logged& l) {
    sent.push_back(ReadTree(l.body, false));
    return Canned{200, R"({})"};
  });
  // A choice is given and the request is open, so only its being an approval can cause this
  // refusal.
  EXPECT_THAT(
      rig_.Refusal("respond", {{"session_id", "se_1"}, {"request_id", "rq_a"}, {"choice", "yes"}}),
      HasSubstr("only they answer it, on its card in their inbox"));
  EXPECT_EQ(rig_.Refusal("respond", {{"session_id", "se_1"}, {"request_id", "rq_q"}}),
            "choice, text or answers is required");
  // Neither the approval nor the call without an answer may have reached the host.
  EXPECT_TRUE(sent.empty());
  // Gives both answers and a choice: only the answers may be sent.
  rig_.Call("respond", {{"session_id", "se_1"},
                        {"request_id", "rq_q"},
                        {"choice", "yes"},
                        {"answers", {{{"question_id", "q1"}, {"text", "a"}}}}});
  // The empty array counts as no answers, so the choice is used, and it arrives as "yes" without
  // the spaces around it.
  rig_.Call("respond", {{"session_id", "se_1"},
                        {"request_id", "rq_q"},
                        {"choice", " yes "},
                        {"answers", Json::array()}});
  // Stops the test unless both calls arrived, since the lines below index into the list.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].contains("answers"));
  EXPECT_FALSE(sent[0].contains("choice"));
  EXPECT_EQ(sent[1]["choice"], "yes");
  EXPECT_FALSE(sent[1].contains("answers"));
}

TEST_F(MovesTest, MarkAndStartSessionSendWhatIsGiven) {
  // A capital letter is enough for a refusal, since the states are matched exactly.
  EXPECT_EQ(rig_.Refusal("mark", {{"ids", {"in_1"}}, {"state", "Read"}}),
            "state must be read, unread, done or snoozed");
  // The state is valid here, so the refusal comes from ids being a string and not an array.
  EXPECT_EQ(rig_.Refusal("mark", {{"ids", "in_1"}, {"state", "read"}}), "ids is required");
  rig_.host.Answer("chat MarkInbox", R"({"marked":1})");
  rig_.Call("mark", {{"ids", {"in_1"}}, {"state", "snoozed"}});
  // The word snoozed must travel as the number 5.
  EXPECT_EQ(ReadTree(rig_.host.Requests().back().body, false),
            Json({{"ids", {"in_1"}}, {"state", 5}}));

  std::vector<Json> sent;
  rig_.host.On("secretary Dispatch", [&sent](const Logged& l) {
    sent.push_back(ReadTree(l.body, false));
    return Canned{200, R"({"session_id":"se_new"})"};
  });
  // Gives one flag as false and one as true, and no workdir or repo, to see which of them reach
  // the body.
  rig_.Call("start_session", {{"agent", "dev"},
                              {"brief", "do it"},
                              {"title", "T"},
                              {"worktree", false},
                              {"worktree_carry", true},
                              {"subject", "sj_1"}});
  ASSERT_EQ(sent.size(), 1u);
  // An exact comparison: worktree, given as false, must be gone, worktree_carry must stay without
  // it, and no empty workdir may appear.
  EXPECT_EQ(sent[0]["session"], Json({{"agent_name", "dev"},
                                      {"title", "T"},
                                      {"worktree_carry", true},
                                      {"write_meta", {{"command_id", "dispatch"}}}}));
  // The subject stands beside the session object under its other name, as the brief does under its
  // own.
  EXPECT_EQ(sent[0]["subject_id"], "sj_1");
  EXPECT_EQ(sent[0]["brief"], "do it");
}

}  // namespace
}  // namespace quav::mcp
