// The message and person tools: message_session's refusals and what it sends, and the person
// profile's tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/ui/mcp/mcp_testing.h"
#include "server/api/model/intercom.h"

namespace quav::mcp {
namespace {

using testing::Canned;
using ::testing::ElementsAre;
using testing::Logged;
using testing::ReceiptOf;
using testing::Rig;

class MessageSessionTest : public ::testing::Test {
 protected:
  // The faked host builds its answer from the request: the message's ID is "am_" and the command
  // id that came in, so a test can tie each answer to the very request that caused it.
  MessageSessionTest() {
    rig_.host.On("intercom MessageSession", [](const Logged& l) {
      Json sent = ReadTree(l.body, false);
      api::MessageSessionResult r;
      r.Message = std::make_shared<api::AgentMessage>();
      r.Message->ID = "am_" + sent["write_meta"]["command_id"].get<std::string>();
      r.Message->SessionID = sent["session_id"];
      r.Message->FromSessionID = sent["from_session_id"];
      r.Message->Outcome = api::MessageOutcome::ACCEPTED;
      r.Message->ReplyWanted = sent.value("reply_wanted", false);
      r.Receipt = ReceiptOf(l.body);
      return Canned{200, api::ToJSON(r)};
    });
  }
  Rig rig_;
};

// Each refusal must come before anything is sent. A case fills in what the earlier checks need, so
// that the check it names is the one that stops it.
TEST_F(MessageSessionTest, RefusesBeforeSending) {
  // The id " se_self " has spaces around it and must still count as the caller's own session.
  // messageSession compares ids exactly, so this case rests on args.str dropping the spaces.
  const std::vector<std::pair<Json, std::string>> cases = {
      // The reply flag is checked before everything else.
      {{{"reply_wanted", "true"}}, "say whether you want a reply: reply_wanted true or false"},
      {{{"session_id", "se_peer"}, {"text", "hi"}},
       "say whether you want a reply: reply_wanted true or false"},
      {{{"text", "hi"}, {"reply_wanted", false}}, "say which session to write to: session_id"},
      {{{"session_id", " se_self "}, {"text", "hi"}, {"reply_wanted", true}},
       "this is your own session: write to another session's agent"},
      {{{"session_id", "se_peer"}, {"text", "   "}, {"reply_wanted", true}},
       "say what to write: text"},
      {{{"session_id", "se_peer"}, {"text", 5}, {"reply_wanted", true}}, "say what to write: text"},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(rig_.Refusal("message_session", args), want) << args.dump();
  }
  // These arguments would pass every other check, so the empty session alone causes the refusal.
  rig_.c.session.clear();
  EXPECT_EQ(rig_.Refusal("message_session",
                         {{"session_id", "se_peer"}, {"text", "hi"}, {"reply_wanted", true}}),
            "this tool runs only inside a quav session");
  // Looks at the log once for all the refusals above: had a single one reached the host, it would
  // not be empty.
  EXPECT_TRUE(rig_.host.Requests().empty());
}

TEST_F(MessageSessionTest, SendsTheTextAsGivenWithANewCommandIDEachTime) {
  std::set<std::string> ids;
  // Runs with both values because the note's last clause depends on the flag, and because two
  // sends are needed to compare their command ids.
  for (bool wanted : {true, false}) {
    Json answer =
        rig_.Call("message_session",
                  {{"session_id", "se_peer"}, {"text", "  look"}, {"reply_wanted", wanted}});
    Json sent = ReadTree(rig_.host.Requests().back().body, false);
    const std::string id = sent["write_meta"]["command_id"];
    EXPECT_TRUE(id.starts_with("mcp-message-"));
    // 12 characters for "mcp-message-" and 16 for the part that commandID adds.
    EXPECT_EQ(id.size(), 28u);
    ids.insert(id);
    EXPECT_EQ(sent["text"], "  look") << "sent untrimmed";
    EXPECT_EQ(sent["from_session_id"], "se_self");
    EXPECT_EQ(sent["reply_wanted"], wanted);
    EXPECT_EQ(answer["message"], "am_" + id);
    EXPECT_EQ(answer["session"], "se_peer");
    EXPECT_EQ(answer["state"], "accepted");
    EXPECT_EQ(answer["reply_wanted"], wanted);
    EXPECT_EQ(answer["note"],
              std::string("sent through quav's server; that session's agent takes it at its next "
                          "step, or when free if its harness takes nothing while it works; ") +
                  (wanted ? "wait waits for its answer" : "it wants no reply"));
  }
  // A set drops duplicates, so a command id used twice would leave one entry here.
  EXPECT_EQ(ids.size(), 2u);
}

TEST(MessageToolsTest, SessionProfileOffersMessageSessionBeforeThePeerTools) {
  std::vector<std::string> names;
  // Keeps the order of the profile's list and skips the other tools, so adding an unrelated tool
  // does not upset the check.
  for (const Tool& t : Tools("session")) {
    if (t.Group == "message" || t.Name == "list_sessions" || t.Name == "read_session" ||
        t.Name == "wait") {
      names.push_back(t.Name);
    }
  }
  EXPECT_THAT(names, ElementsAre("message_session", "list_sessions", "read_session", "wait"));
}

TEST(PersonToolsTest, PersonHasTheThreeReadingMemoryToolsLast) {
  std::vector<std::string> names;
  for (const Tool& t : personTools()) names.push_back(t.Name);
  EXPECT_THAT(names, ElementsAre("recall_memory", "read_memory", "recall_device_memory"));
  std::vector<Tool> person = Tools("person");
  // The loop below starts at size() - 3, which is unsigned: with two tools it would wrap to a huge
  // index and collect nothing. Stopping here gives the clearer failure.
  ASSERT_GE(person.size(), 3u);
  std::vector<std::string> last;
  for (size_t i = person.size() - 3; i < person.size(); ++i) last.push_back(person[i].Name);
  EXPECT_EQ(last, names);
  // Outside the read group only the three memory tools may appear, so a tool of another group that
  // slips into the person profile fails here by name.
  for (const Tool& t : person) {
    EXPECT_TRUE(t.Group == "read" || t.Name == "recall_memory" || t.Name == "read_memory" ||
                t.Name == "recall_device_memory")
        << t.Name;
  }
}

}  // namespace
}  // namespace quav::mcp
