// The chat and card tools: the self chat kept from the secretary wherever a reply may go, the
// fan-out of one reply to several chats, the readers of topics, versions and cards, and the
// slimming of cards in chat reads.
#include "app/ui/mcp/chats.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/mcp/mcp_testing.h"
#include "server/api/model/chat.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"

namespace quav::mcp {
namespace {

using testing::Canned;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Logged;
using testing::ReceiptOf;
using testing::Rig;

// The person is ac_me; ch_self is their chat with themselves, ch_bob their chat of two with bob
// (ac_bob), ch_g a group.
class ChatsTest : public ::testing::Test {
 protected:
  // The rig plays the secretary here, and the host behind it is canned: ListChats is a fixed list,
  // StartChat is worked out from the request, and Reply is recorded in sent_.
  ChatsTest() {
    rig_.profile = "secretary";
    rig_.c.secretary = true;
    rig_.c.session = "se_sec";
    // Two self chats are listed: ch_self carries the self flag, while ch_old_self is known only by
    // its with and sole member both being ac_me. ch_g also lists ac_me alone but is a group, so
    // the member count by itself must not hide it.
    rig_.host.Answer("chat ListChats", R"({"items":[
      {"id":"ch_self","with":"ac_me","self":true,"members":[{"member":"ac_me"}]},
      {"id":"ch_old_self","with":"ac_me","members":[{"member":"ac_me"}]},
      {"id":"ch_bob","with":"ac_bob","members":[{"member":"ac_me"},{"member":"ac_bob"}]},
      {"id":"ch_g","group":true,"title":"g","members":[{"member":"ac_me"}]}]})");
    // The chat is derived from the name asked for: "me" gives ch_self, and others are lower-cased,
    // so "Bob" and "bob" both lead to ch_bob with ac_bob.
    rig_.host.On("chat StartChat", [](const Logged& l) {
      const std::string with = ReadTree(l.body, false).value("with", "");
      api::StartChatResult r;
      r.Chat = std::make_shared<api::Chat>();
      if (with == "me") {
        r.Chat->ID = "ch_self";
        r.Chat->With = "ac_me";
        r.Chat->Self = true;
      } else {
        r.Chat->ID = "ch_" + base::AsciiLower(with);
        r.Chat->With = "ac_" + base::AsciiLower(with);
      }
      return Canned{200, api::ToJSON(r)};
    });
    // A reply is recorded only once it reaches the host, so an empty sent_ shows that a refusal
    // came before the send.
    rig_.host.On("secretary Reply", [this](const Logged& l) {
      sent_.push_back(ReadTree(l.body, false));
      return Canned{200, R"({"sent":{"id":"m"}})"};
    });
  }

  // The chat ids in the order of sending; a body without a chat shows up as an empty string
  // instead of vanishing.
  std::vector<std::string> SentTo() const {
    std::vector<std::string> out;
    for (const Json& s : sent_) out.push_back(s.value("chat", ""));
    return out;
  }

  Rig rig_;
  std::vector<Json> sent_;
};

TEST_F(ChatsTest, TheSelfChatIsNeverListedNorReplied) {
  std::vector<std::string> listed;
  // Both self chats must drop out, the unflagged one included, and the rest keep the host's order.
  const Json chats = rig_.Call("chats");
  for (const Json& chat : chats["items"]) listed.push_back(chat["id"]);
  EXPECT_THAT(listed, ElementsAre("ch_bob", "ch_g"));

  // Reading and replying give this same text with the id filled in, so the answer reads as it
  // would for an id that names nothing.
  const std::string refused = "not found: no chat ch_self (id)";
  EXPECT_EQ(
      rig_.Refusal("chat_reply", {{"chat_id", "ch_self"}, {"body", "hi"}, {"reply_wanted", false}}),
      refused);
  EXPECT_EQ(rig_.Refusal("chat", {{"chat_id", "ch_self"}}), refused);
  EXPECT_EQ(rig_.Refusal("chat_mark", {{"chat_id", "ch_old_self"}, {"state", "no_reply"}}),
            "not found: no chat ch_old_self (id)");
  EXPECT_TRUE(sent_.empty());

  // Fanned out, by chat id or by a `to` naming the person, whose chat of two is the self chat.
  Json answer = rig_.Call("chat_reply", {{"body", "hi"},
                                         {"reply_wanted", false},
                                         {"to", {"me", "bob"}},
                                         {"chat_ids", {"ch_old_self", "ch_g"}}});
  // Targets run through to first and chat_ids after: me and ch_old_self are refused, and bob and
  // ch_g are still sent to. One refused target does not stop those behind it.
  EXPECT_THAT(SentTo(), ElementsAre("ch_bob", "ch_g"));
  // One entry for each target in that same order, refused ones included: me, bob, ch_old_self,
  // ch_g.
  const Json& results = answer["results"];
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["to"], "me");
  // The id is known only after StartChat has turned "me" into a chat, so the guard has to look at
  // the resolved chat as well as at the ids given in the arguments.
  EXPECT_EQ(results[0]["chat_id"], "ch_self");
  EXPECT_EQ(results[0]["result"], "failed");
  EXPECT_THAT(results[0]["why"].get<std::string>(), HasSubstr("no chat ch_self"));
  EXPECT_EQ(results[2]["chat_id"], "ch_old_self");
  EXPECT_EQ(results[2]["result"], "failed");
  EXPECT_THAT(results[2]["why"].get<std::string>(), HasSubstr("no chat ch_old_self"));
  EXPECT_EQ(answer["counts"], Json({{"failed", 2}, {"sent", 2}}));
}

TEST_F(ChatsTest, AFanOutSendsOnceToEachChatAndTwentyAtMost) {
  // Five targets name three chats. "@Bob" and "bob" are one name once the @ and the case are set
  // aside, and ch_bob in chat_ids is the chat that "@Bob" already reached.
  Json answer = rig_.Call("chat_reply", {{"body", "hi"},
                                         {"reply_wanted", true},
                                         {"title", "News"},
                                         {"to", {"@Bob", "bob", "carol"}},
                                         {"chat_ids", {"ch_bob", "ch_g"}}});
  EXPECT_THAT(SentTo(), ElementsAre("ch_bob", "ch_carol", "ch_g"));
  std::vector<std::string> results;
  for (const Json& r : answer["results"]) results.push_back(r["result"]);
  EXPECT_THAT(results, ElementsAre("sent", "skipped", "sent", "skipped", "sent"));
  // The second bob is caught by name, so no chat id was looked up for it. The later ch_bob is
  // caught by its id, so both names and ids have to be remembered during a call.
  EXPECT_EQ(answer["results"][1]["why"], "already sent to in this call");
  EXPECT_FALSE(answer["results"][1].contains("chat_id")) << "skipped before its chat is sought";
  EXPECT_FALSE(sent_[0].contains("title")) << "a chat of two reached by to starts no topic";
  // The group given by id gets the title that the chat of two went without, out of the same call.
  EXPECT_EQ(sent_[2]["title"], "News");
  EXPECT_EQ(sent_[0]["reply_wanted"], true);
  // Each send of a fan-out is a write of its own and needs its own command id, although the body
  // is the same.
  EXPECT_NE(sent_[0]["write_meta"]["command_id"], sent_[1]["write_meta"]["command_id"]);

  std::vector<std::string> twenty;
  // ch_0 to ch_19 are exactly the limit. None of them is in the ListChats answer and they are
  // still sent to, so the guard refuses known self chats and not unknown ids.
  for (int i = 0; i < 20; ++i) twenty.push_back("ch_" + std::to_string(i));
  sent_.clear();
  EXPECT_EQ(
      rig_.Call("chat_reply",
                {{"body", "x"}, {"reply_wanted", false}, {"chat_ids", twenty}})["counts"]["sent"],
      20);
  // With a 21st target the whole call is refused; the first twenty are not sent either, which the
  // cleared sent_ shows below.
  twenty.push_back("ch_20");
  sent_.clear();
  EXPECT_EQ(
      rig_.Refusal("chat_reply", {{"body", "x"}, {"reply_wanted", false}, {"chat_ids", twenty}}),
      "at most 20 chats at once: give the rest in another call");
  EXPECT_TRUE(sent_.empty());

  // In turn: reply_wanted as text instead of a boolean, no target, two ways of naming the target
  // at once, and a topic combined with a fan-out.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {{{"body", "x"}, {"reply_wanted", "true"}, {"chat_id", "ch_g"}},
       "say whether you want a reply: reply_wanted true or false"},
      {{{"body", "x"}, {"reply_wanted", true}},
       "chat_id is required, or to or chat_ids for several at once"},
      {{{"body", "x"}, {"reply_wanted", true}, {"chat_id", "ch_g"}, {"to", "bob"}},
       "give chat_id, or to and chat_ids, not both"},
      {{{"body", "x"}, {"reply_wanted", true}, {"topic", 3}, {"to", "bob"}},
       "a topic is one chat's: reply in it with chat_id"},
  };
  for (const auto& [args, want] : refusals) {
    EXPECT_EQ(rig_.Refusal("chat_reply", args), want) << args.dump();
  }
  EXPECT_TRUE(sent_.empty());
}

TEST_F(ChatsTest, TopicsAndVersionsAreWholeNumbersAboveNothing) {
  rig_.host.Answer("chat GetChatTopic", R"({"chat":{"id":"ch_g"},"messages":[]})");
  // Json() is null, so an explicit null is refused just like zero, a negative number and text.
  for (const Json& bad : {Json(0), Json(-3), Json("abc"), Json()}) {
    EXPECT_EQ(rig_.Refusal("chat_topic", {{"chat_id", "ch_g"}, {"topic", bad}}),
              "topic: the topic's number, its first message's seq")
        << bad.dump();
  }
  // A fraction is cut, not rounded: 12.9 becomes topic 12 in the path. The after value travels in
  // the query.
  rig_.Call("chat_topic", {{"chat_id", "ch_g"}, {"topic", 12.9}, {"after", 4}});
  EXPECT_EQ(rig_.host.Requests().back().target, "/chat/v1/chats/ch_g/topics/12?after=4");

  std::vector<Json> submitted;
  rig_.host.On("chat SubmitChatCard", [&submitted](const Logged& l) {
    submitted.push_back(ReadTree(l.body, false));
    return Canned{200, R"({})"};
  });
  // Version "2" is refused because it is text, while message is taken both as text and as a
  // number, as the calls below show.
  for (const Json& bad : {Json(0), Json("2"), Json()}) {
    EXPECT_EQ(
        rig_.Refusal("chat_submit",
                     {{"chat_id", "ch_g"}, {"message", "5"}, {"action", "ok"}, {"version", bad}}),
        "version: the card's version, as the chat's read gave it");
  }
  // Version 2.7 is cut to 2, and an empty inputs object leaves data out of the request altogether.
  rig_.Call("chat_submit", {{"chat_id", "ch_g"},
                            {"message", 5},
                            {"action", "ok"},
                            {"version", 2.7},
                            {"inputs", Json::object()}});
  rig_.Call("chat_submit", {{"chat_id", "ch_g"},
                            {"message", "5"},
                            {"action", "ok"},
                            {"version", 1},
                            {"inputs", {{"a", "b"}}}});
  // Exactly two requests: the three refused versions never got as far as the host.
  ASSERT_EQ(submitted.size(), 2u);
  EXPECT_EQ(submitted[0]["version"], 2);
  EXPECT_EQ(submitted[0]["as_secretary"], true);
  EXPECT_FALSE(submitted[0].contains("data"));
  EXPECT_EQ(submitted[1]["data"], R"({"a":"b"})") << "the inputs go as JSON text";
  EXPECT_EQ(rig_.host.Requests().back().path, "/chat/v1/chats/ch_g/messages/5/submit");
}

// The chat tool asks for the topics first; FAILED_PRECONDITION from that request makes it fall
// back to GetChat, and the messages come from there.
TEST_F(ChatsTest, AChatOfTwoIsReadWhenItHasNoTopics) {
  rig_.host.Refuse("chat ListChatTopics", api::Code::FAILED_PRECONDITION, "no topics");
  // The card arrives as JSON text inside the JSON, hence the escaped quotes, with its version in a
  // field beside it.
  rig_.host.Answer("chat GetChat", R"({"chat":{"id":"ch_bob"},"messages":[
    {"seq":1,"body":"b","adaptive_card":"{\"type\":\"AdaptiveCard\",\"actions\":[{\"type\":\"Action.Submit\",\"id\":\"ok\",\"title\":\"OK\"}]}","card_version":3}]})");
  Json answer = rig_.Call("chat", {{"chat_id", "ch_bob"}});
  const Json& card = answer["messages"][0]["adaptive_card"];
  EXPECT_EQ(card["version"], 3);
  EXPECT_EQ(card["actions"], Json::array({{{"action", "ok"}, {"title", "OK"}}}));
  // The card has no input fields, so inputs is null and not an empty array. The version has moved
  // inside the card, so the outer card_version goes.
  EXPECT_TRUE(card["inputs"].is_null());
  EXPECT_FALSE(answer["messages"][0].contains("card_version"));
}

TEST(SlimCardsTest, CardsDeepInAnswersAreSlimmedAndOthersLeftAsTheyAre) {
  // Both actions share the id "a", to show that repeats are folded into one.
  const Json card = {
      {"type", "AdaptiveCard"},
      {"body", Json::array({{{"type", "Input.Text"}, {"id", "why"}, {"label", "Why"}}})},
      {"actions", Json::array({{{"type", "Action.Submit"}, {"id", "a"}},
                               {{"type", "Action.Submit"}, {"id", "a"}}})}};
  // Four shapes of adaptive_card at different depths: card text, text that is not JSON, an object,
  // and null.
  Json v = {
      {"items",
       Json::array({{{"last", {{"adaptive_card", card.dump()}, {"card_version", 2}}},
                     {"replies", Json::array({
                                     {{"adaptive_card", "not json"}, {"card_version", 1}},
                                     {{"adaptive_card", {{"kept", true}}}, {"card_version", 4}},
                                     {{"adaptive_card", nullptr}},
                                 })}}})}};
  slimCards(v);
  const Json& item = v["items"][0];
  // The two "a" actions come out as one, without a title since none was given; the input keeps its
  // id, label and type.
  EXPECT_EQ(
      item["last"]["adaptive_card"],
      Json({{"version", 2},
            {"actions", Json::array({{{"action", "a"}}})},
            {"inputs", Json::array({{{"id", "why"}, {"label", "Why"}, {"type", "Input.Text"}}})}}));
  EXPECT_FALSE(item["last"].contains("card_version"));
  // Text that cannot be parsed is still replaced, keeping its version and leaving actions and
  // inputs null, so the raw text does not stay in the answer.
  EXPECT_EQ(item["replies"][0]["adaptive_card"],
            Json({{"version", 1}, {"actions", nullptr}, {"inputs", nullptr}}));
  // Only text is slimmed: a value that is already an object stays whole, and its card_version
  // stays beside it.
  EXPECT_EQ(item["replies"][1], Json({{"adaptive_card", {{"kept", true}}}, {"card_version", 4}}));
  EXPECT_TRUE(item["replies"][2]["adaptive_card"].is_null());
}

// A session's agent in its owner's chats: se_self works in sj_1, which links ch_g (and ch_gone,
// no longer); ch_h is another group of the owner's.
class SessionChatsTest : public ::testing::Test {
 protected:
  // Three sessions for three reaches: se_self has a project and a Subject, se_proj a project only,
  // and se_new neither.
  SessionChatsTest() {
    rig_.Local(testing::SessionRec("se_self", "pr_1", "sj_1"));
    rig_.Local(testing::SessionRec("se_proj", "pr_1"));
    rig_.Local(testing::SessionRec("se_new"));
    rig_.host.On("project GetSubject", [](const Logged&) {
      api::GetSubjectResult r;
      r.Subject = std::make_shared<api::Subject>();
      r.Subject->ID = "sj_1";
      r.Subject->Participants = std::vector<std::shared_ptr<api::SubjectParticipant>>{};
      // Links is empty until emplaced, and it has to hold a list before the loop may push into it
      // through the arrow.
      r.Subject->Links.emplace();
      for (auto [chat, gone] : {std::pair{"ch_g", false}, std::pair{"ch_gone", true}}) {
        auto link = std::make_shared<api::SubjectGroupLink>();
        link->Chat = chat;
        link->Gone = gone;
        r.Subject->Links->push_back(link);
      }
      return Canned{200, api::ToJSON(r)};
    });
    // ch_gone and ch_h are in the owner's list on purpose: when a test finds them absent, the
    // session's reach left them out and not the host.
    rig_.host.Answer("chat ListChats", R"({"items":[
      {"id":"ch_self","with":"ac_me","self":true,"members":[{"member":"ac_me"}]},
      {"id":"ch_bob","with":"ac_bob","members":[{"member":"ac_me"},{"member":"ac_bob"}]},
      {"id":"ch_g","group":true,"members":[]},
      {"id":"ch_gone","group":true,"members":[]},
      {"id":"ch_h","group":true,"members":[]}]})");
  }

  std::vector<std::string> Chats() {
    std::vector<std::string> out;
    // Holding the answer in a local keeps its items alive for the whole loop.
    const Json answer = rig_.Call("chats");
    for (const Json& chat : answer["items"]) out.push_back(chat["id"]);
    return out;
  }

  Rig rig_;
};

TEST_F(SessionChatsTest, TheReachFollowsTheSessionsSubject) {
  // The rig starts as se_self: chats of two plus the live link ch_g. ch_gone is linked but marked
  // gone, and ch_h is not linked.
  EXPECT_THAT(Chats(), ElementsAre("ch_bob", "ch_g"));
  const std::string not_in_reach =
      "that chat is not one this session writes in: a session's agent works in its owner's chats "
      "of two and the groups its Subject links (a new chat's: its owner's groups)";
  EXPECT_EQ(rig_.Refusal("chat", {{"chat_id", "ch_h"}}), not_in_reach);
  EXPECT_EQ(rig_.Refusal("chat_members", {{"chat_id", "ch_self"}}), not_in_reach);
  // Without a Subject there are no links to follow, so no group is left.
  rig_.c.session = "se_proj";
  EXPECT_THAT(Chats(), ElementsAre("ch_bob"));
  // Without a project all the owner's groups are open, ch_gone too, since no link is consulted.
  // The self chat stays out even here.
  rig_.c.session = "se_new";
  EXPECT_THAT(Chats(), ElementsAre("ch_bob", "ch_g", "ch_gone", "ch_h"));
  rig_.c.session.clear();
  EXPECT_EQ(rig_.Refusal("chats"), "this tool runs only inside a quav session");
}

TEST_F(SessionChatsTest, ChatSendChecksThenSendsAsTheSessionsAgent) {
  std::vector<Json> sent;
  rig_.host.On("intercom PostToChat", [&sent](const Logged& l) {
    sent.push_back(ReadTree(l.body, false));
    // The request is recorded first, so the size is 1 on the first post and outcome 1 is given;
    // the second post gets outcome 2.
    const int64_t outcome = sent.size() == 1 ? 1 : 2;
    return Canned{200, fmt::format(R"({{"post":{{"id":"cm_1","chat":"ch_g","seq":7,"topic":3,
      "to":["ac_bob"],"outcome":{},"created_at":"t"}}}})",
                                   outcome)};
  });
  // No chat, a body of blanks only, reply_wanted as text, and topic 0. All must be refused before
  // the post, as the empty sent list confirms.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {{{"body", "hi"}, {"reply_wanted", true}}, "chat_id is required"},
      {{{"chat_id", "ch_g"}, {"body", "  "}, {"reply_wanted", true}}, "say what to write: body"},
      {{{"chat_id", "ch_g"}, {"body", "hi"}, {"reply_wanted", "true"}},
       "say whether you want a reply: reply_wanted true or false"},
      {{{"chat_id", "ch_g"}, {"body", "hi"}, {"reply_wanted", true}, {"topic", 0}},
       "topic: the topic's number, its first message's seq"},
  };
  for (const auto& [args, want] : refusals) {
    EXPECT_EQ(rig_.Refusal("chat_send", args), want) << args.dump();
  }
  EXPECT_TRUE(sent.empty());
  // The same message goes out twice. Outcome 1 reads as accepted and 2 as duplicate, and only the
  // duplicate carries a note.
  for (int i = 0; i < 2; ++i) {
    Json answer = rig_.Call("chat_send", {{"chat_id", "ch_g"},
                                          {"body", " hi "},
                                          {"reply_wanted", false},
                                          {"topic", 3},
                                          {"card", {{"type", "AdaptiveCard"}}}});
    EXPECT_EQ(answer["state"], i == 0 ? "accepted" : "duplicate");
    EXPECT_EQ(answer["addressed"], Json({"ac_bob"}));
    EXPECT_EQ(answer["topic"], 3);
    EXPECT_EQ(answer.contains("note"), i == 1);
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["from_session_id"], "se_self");
  // The body was given as " hi " and is trimmed before it is sent; the card, given as an object,
  // goes as JSON text.
  EXPECT_EQ(sent[0]["body"], "hi");
  EXPECT_EQ(sent[0]["topic"], 3);
  EXPECT_EQ(sent[0]["adaptive_card"], R"({"type":"AdaptiveCard"})");
  EXPECT_TRUE(sent[0]["write_meta"]["command_id"].get<std::string>().starts_with("mcp-chat-"));
  // Equal content still gets a fresh command id, so the id is not derived from what is sent.
  EXPECT_NE(sent[0]["write_meta"]["command_id"], sent[1]["write_meta"]["command_id"]);
}

TEST_F(SessionChatsTest, StartChatReachesOnlyAPersonTheSessionsMessagesName) {
  // The text mentions bob by account id; the username to match against comes from the People list
  // set below.
  auto m = testing::MessageRec(1, "ask <@ac_bob>", api::MessageAuthor::PERSON);
  auto bob = std::make_shared<api::PersonRef>();
  bob->Username = "Bob";
  m->People = std::vector<std::shared_ptr<api::PersonRef>>{bob};
  rig_.Messages("se_self", {m});
  std::vector<std::string> with;
  rig_.host.On("chat StartChat", [&with](const Logged& l) {
    with.push_back(ReadTree(l.body, false).value("with", ""));
    api::StartChatResult r;
    r.Chat = std::make_shared<api::Chat>();
    r.Chat->ID = "ch_bob";
    return Canned{200, api::ToJSON(r)};
  });
  // Blanks, the @ and the case are ignored in matching, but the host is asked for "Bob", the
  // spelling in the message's People and not the one in the argument.
  EXPECT_EQ(rig_.Call("start_chat", {{"with", " @BOB "}})["chat"]["id"], "ch_bob");
  EXPECT_THAT(with, ElementsAre("Bob"));
  EXPECT_EQ(rig_.Refusal("start_chat", {{"with", "@carol"}}),
            "no message of this session names @carol: start_chat reaches only a person the "
            "person @mentioned here; ask them to @mention @carol in a message first");
}

TEST_F(SessionChatsTest, HandBackAndCardUpdateReadTheirNumbers) {
  std::vector<Json> sent;
  // One handler serves both operations, so its answer holds the fields of either and sent collects
  // both kinds of request.
  for (const char* op : {"secretary HandBackMessage", "intercom UpdatePostedCard"}) {
    rig_.host.On(op, [&sent](const Logged& l) {
      sent.push_back(ReadTree(l.body, false));
      return Canned{200, R"({"id":"cm_1","chat":"ch_g","seq":17,"card_version":2})"};
    });
  }
  for (const Json& bad : {Json(0), Json(-3), Json("abc")}) {
    EXPECT_EQ(rig_.Refusal("hand_back_message",
                           {{"chat_id", "ch_g"}, {"seq", bad}, {"reason", "not mine"}}),
              "seq is the message's number, from its host event");
  }
  // Only the chat, number and reason are given; the tool adds the session id itself.
  rig_.Call("hand_back_message", {{"chat_id", "ch_g"}, {"seq", 12}, {"reason", "not mine"}});
  EXPECT_EQ(sent.back()["seq"], 12);
  EXPECT_EQ(sent.back()["session_id"], "se_self");

  EXPECT_EQ(rig_.Refusal("chat_update_card",
                         {{"chat_id", "ch_g"}, {"message", 17}, {"body", "b"}, {"card", nullptr}}),
            "card: the new Adaptive Card");
  // The card may also be given as JSON text, and the message number 17 reaches the host as the
  // string "17".
  Json answer = rig_.Call("chat_update_card", {{"chat_id", "ch_g"},
                                               {"message", 17},
                                               {"body", "b"},
                                               {"card", R"({"type":"AdaptiveCard"})"}});
  EXPECT_EQ(sent.back()["message"], "17");
  EXPECT_TRUE(sent.back()["write_meta"]["command_id"].get<std::string>().starts_with("mcp-card-"));
  // The answer is rebuilt, not passed through: the host's id becomes message and its card_version
  // becomes version.
  EXPECT_EQ(answer, Json({{"message", "cm_1"}, {"chat", "ch_g"}, {"seq", 17}, {"version", 2}}));
}

}  // namespace
}  // namespace quav::mcp
