// What followed workers own, through the program itself signed in to the scripted account
// server, the secretary and the workers on the echo harness: an owned pull request's new inbox
// events given to its worker as host turns in the order they happened, the item marked read at
// the server and the secretary told what was passed in its next batch; and an owned group topic,
// whose later messages by others reach the worker, whose reply request the worker's own message
// answers, and whose message the worker hands back to the secretary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/chat_reads.h"
#include "app/caller/server/testing/device_calls.h"
#include "app/caller/server/testing/feeds.h"
#include "app/caller/server/testing/github_routes.h"
#include "app/caller/server/testing/inbox_routes.h"
#include "app/caller/server/testing/people_routes.h"
#include "app/caller/server/testing/secretary_routes.h"
#include "app/caller/server/testing/settings_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "base/time.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/webhook.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Said;

constexpr std::chrono::seconds kLong(60);
// Cara's account, by an id of the form the host names people by.
constexpr char kCara[] = "ac_cccccccccccccccccccccccccccccccc";

// Signed in as Bob, with Cara's account known to the server; the secretary hosted here.
class SecretaryPassTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    accounts_.Add({.id = kCara,
                   .email = "cara@example.com",
                   .password = "pw",
                   .username = "cara",
                   .display_name = "Cara"});
    settings_.Add("devices", "secretary.inbox_host", "");
    settings_.Add("devices", "secretary.enabled", "true");
  }
  void StartSignedIn() {
    json sections = EchoSessions();
    sections["secretary"] = {{"enabled", true}, {"harness", "echo"}};
    ConfigureLink(sections);
    Start();
    device_ = SignInBob();
    Json({"secretary", "open", "--command-id", "open-1"});
    ASSERT_EQ(settings_.Value("secretary.inbox_host"), device_);
    Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/demo"});
  }

  // The session's host turns of the kind, in order: the messages as listed.
  std::vector<json> HostTurns(const std::string& session, const std::string& kind) {
    std::vector<json> out;
    json page = Json({"session", "messages", session, "--limit", "200"});
    for (const json& m : page.value("items", json::array())) {
      if (m.value("host_kind", "") == kind) out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> HostTexts(const std::string& session, const std::string& kind) {
    std::vector<std::string> out;
    for (const json& m : HostTurns(session, kind)) out.push_back(m.value("text", ""));
    return out;
  }
  // Every batch turn the secretary's conversation was given, in order, one text.
  std::string Batches() {
    return AgentHostTest::Batches(
        Json({"secretary", "status"})["secretary"]["session"]["session"].value("id", ""));
  }
  // The bodies of the server's requests of the operation ("chat.MarkReplyRequest").
  std::vector<json> Requests(const std::string& op) {
    std::vector<json> out;
    for (const auto& r : server_->RequestsOf(op)) out.push_back(json::parse(r.body));
    return out;
  }

  server::testing::SettingsRoutes settings_{*server_};
  server::testing::Feeds feeds_{*server_};
  server::testing::DeviceCalls calls_{*server_, accounts_};
  server::testing::SecretaryRoutes secretary_{
      *server_, calls_, [this] { return settings_.Value("secretary.inbox_host"); },
      2 * base::kSecond};
  server::testing::InboxRoutes inbox_{*server_, feeds_};
  server::testing::GitHubRoutes github_{*server_};
  server::testing::ChatReads reads_{*server_, feeds_, "acc_bob"};
  server::testing::PeopleRoutes people_{*server_, accounts_};
  std::string device_;
};

// An adaptive card of one line.
std::string CardOf(const std::string& text) {
  return R"({"type":"AdaptiveCard","body":[{"type":"TextBlock","text":")" + text + "\"}]}";
}

class SecretaryPullRequestPassTest : public SecretaryPassTest {
 protected:
  // The unread inbox item about pull request 7 of o/r (repository id 77), at the version.
  void Card(int64_t version, const std::string& title, const std::string& event,
            const std::string& body) {
    api::InboxItem item;
    item.ID = "in_7";
    item.Title = title;
    item.State = api::InboxState::UNREAD;
    item.Reasons.emplace();
    // Each version later than the marks the server made before it.
    item.UpdatedAt = base::FormatRFC3339Milli(base::Now());
    item.StateAt = item.UpdatedAt;
    item.AdaptiveCard = CardOf(body);
    item.Object = "gh:77#7";
    item.Version = version;
    item.HookFacts = std::make_shared<api::HookFacts>();
    item.HookFacts->Source = "github";
    item.HookFacts->Event = event;
    item.HookFacts->Object = "o/r#7";
    item.HookFacts->URL = link_;
    feeds_.Put("chat", "inbox", item.ID, api::ToJSON(item));
  }
  // An event of the pull request on the server; at empty: no source time.
  void Event(int64_t version, const std::string& event, const std::string& body,
             const std::string& at, const std::string& url = "") {
    api::ObjectEvent e;
    e.Version = version;
    e.AdaptiveCard = CardOf(body);
    e.Facts = std::make_shared<api::HookFacts>();
    e.Facts->Source = "github";
    e.Facts->Event = event;
    e.Facts->Object = "o/r#7";
    if (!url.empty()) e.Facts->URL = url;
    e.ReceivedAt = "2026-01-01T11:00:00.000Z";
    if (!at.empty()) e.ObjectAt = at;
    github_.Event("gh:77#7", "Parser work", e);
  }
  const std::string link_ = "https://github.com/o/r/pull/7";
  // The item's state as the server holds it.
  int64_t ServerState() {
    return json::parse(feeds_.Records("chat", "inbox").at("in_7")).value("state", 0);
  }
};

TEST_F(SecretaryPullRequestPassTest, AnOwnedPullRequestsEventsReachItsWorkerInTheirOrder) {
  StartSignedIn();
  const std::string worker = NewSession("demo");
  Json({"secretary", "follow", worker, "--owns", "o/r#7"});
  const std::string head =
      "A webhook card on o/r#7, which this session owns, passed on by the person's secretary:\n";
  const std::string link = "\n" + link_;

  // The first card about it passes the item itself, and the item is read at the server.
  Card(4, "Fix the parser", "pull_request.opened", "opened by cara");
  ASSERT_TRUE(Eventually([&] { return HostTurns(worker, "card").size() == 1; }, kLong))
      << Json({"secretary", "status"}).dump();
  EXPECT_THAT(HostTexts(worker, "card"),
              ElementsAre(head + "Fix the parser\nopened by cara" + link));
  EXPECT_TRUE(Eventually([&] { return ServerState() == 2; })) << ServerState();

  // Events 5 to 9 came since; 7 happened before 6, and 8 has no time of its own, so it stays
  // after the one it followed. The one at the item's version carries the item's title.
  Event(5, "pull_request.synchronize", "pushed twice", "2026-01-01T10:05:00.000Z");
  Event(6, "check_run.completed", "checks failed", "2026-01-01T10:08:00.000Z");
  Event(7, "pull_request_review.submitted", "changes asked", "2026-01-01T10:06:00.000Z");
  Event(8, "check_run.completed", "checks passed", "");
  Event(9, "issue_comment.created", "looks good", "2026-01-01T10:09:00.000Z", link_);
  Card(9, "Fix the parser, reviewed", "issue_comment.created", "looks good");
  ASSERT_TRUE(Eventually([&] { return HostTurns(worker, "card").size() == 6; }, kLong))
      << HostTurns(worker, "card").size();
  EXPECT_THAT(HostTexts(worker, "card"),
              ElementsAre(head + "Fix the parser\nopened by cara" + link,
                          head + "Parser work · pull_request.synchronize\npushed twice",
                          head + "Parser work · pull_request_review.submitted\nchanges asked",
                          head + "Parser work · check_run.completed\nchecks failed",
                          head + "Parser work · check_run.completed\nchecks passed",
                          head + "Fix the parser, reviewed\nlooks good" + link));
  for (const json& m : HostTurns(worker, "card")) {
    EXPECT_EQ(m.value("host_ref", ""), "in_7") << m.dump();
  }
  EXPECT_TRUE(Eventually([&] { return ServerState() == 2; })) << ServerState();

  // The secretary learns of each in the next batch that has a card of its own: a handed session.
  const std::string other = NewSession("demo");
  Json({"secretary", "hand", other});
  std::string batches;
  ASSERT_TRUE(Eventually(
      [&] {
        batches = Batches();
        return batches.find(other) != std::string::npos && Count(batches, "Passed to ") >= 6;
      },
      kLong))
      << batches;
  EXPECT_EQ(Count(batches, "Passed to "), 6u) << batches;
  EXPECT_EQ(
      Count(batches, "inbox item in_7 of o/r#7, owned by session " + worker + ": given to it"), 6u)
      << batches;
  for (const char* title :
       {"Fix the parser", "Parser work · pull_request.synchronize",
        "Parser work · pull_request_review.submitted", "Fix the parser, reviewed"}) {
    EXPECT_THAT(batches, HasSubstr(std::string(": ") + title + "\n")) << title;
  }
}

class SecretaryTopicPassTest : public SecretaryPassTest {
 protected:
  // A message of topic 3 of the Crew group; by_session: written by that session as Bob.
  void Message(int64_t seq, const std::string& author, const std::string& body, bool asks,
               const std::string& by_session = "") {
    json m = {{"id", "m" + std::to_string(seq)},
              {"seq", seq},
              {"author", author},
              {"body", body},
              {"topic", 3},
              {"at", "2026-01-01T10:00:0" + std::to_string(seq % 10) + ".000Z"},
              {"images", json::array()}};
    m["to"] = asks ? json::array({"acc_bob"}) : json::array();
    if (asks) m["reply_wanted"] = true;
    if (!by_session.empty()) m["by_session"] = by_session;
    feeds_.Put("chat", "message", "ch_grp/m" + std::to_string(seq), m.dump());
  }
  // Topic 3, "Release", up to its last message; Bob's reply request (from, last, state) when
  // from is above 0.
  void Topic(int64_t last, int64_t from = 0, int64_t to = 0, const std::string& state = "") {
    json bob = {{"member", "acc_bob"}, {"joined", true}, {"last_seq", last}};
    if (from > 0) bob["reply"] = {{"from_seq", from}, {"last_seq", to}, {"state", state}};
    json t = {{"chat", "ch_grp"},
              {"seq", 3},
              {"title", "Release"},
              {"author", kCara},
              {"replies", last - 3},
              {"unread", 0},
              {"last_seq", last},
              {"joined", true},
              {"repliers", json::array()},
              {"members", json::array({bob})},
              {"last", json::array()},
              {"reads", json::array()},
              {"started_at", "2026-01-01T10:00:03.000Z"},
              {"last_at", "2026-01-01T10:00:09.000Z"}};
    feeds_.Put("chat", "topic", "ch_grp/3", t.dump());
  }
  // The topic's reply state as the server holds it.
  std::string ServerReply() {
    json t = json::parse(feeds_.Records("chat", "topic").at("ch_grp/3"));
    for (const json& m : t.value("members", json::array())) {
      if (m.value("member", "") == "acc_bob" && m.contains("reply")) {
        return m["reply"].value("state", "");
      }
    }
    return "";
  }
};

TEST_F(SecretaryTopicPassTest, AnOwnedTopicsLaterMessagesReachItsWorkerAndComeBack) {
  feeds_.Put("chat", "chat", "ch_grp",
             json{{"id", "ch_grp"},
                  {"with", ""},
                  {"group", true},
                  {"title", "Crew"},
                  {"org", "acme"},
                  {"manager", kCara},
                  {"members", json::array({{{"member", kCara}}, {{"member", "acc_bob"}}})},
                  {"started_at", "2026-01-01T10:00:00.000Z"},
                  {"last_at", "2026-01-01T10:00:04.000Z"}}
                 .dump());
  Message(3, kCara, "shall we ship?", false);
  Message(4, kCara, "said before it was owned", true);
  Topic(4, 4, 4, "person");
  StartSignedIn();
  const std::string worker = NewSession("demo");
  // The copy holds the topic once the chat feed has reached it.
  ASSERT_TRUE(Eventually(
      [&] {
        return Quav({"secretary", "follow", worker, "--owns", "chat:ch_grp:3"}).code == 0;
      },
      kLong))
      << Quav({"secretary", "follow", worker, "--owns", "chat:ch_grp:3"}).out;

  // Cara asks; the worker answers in the topic (its message as Bob, through its session). The
  // feed carries what the server wrote in its order: the ask, the topic's request moved to it,
  // then the answer.
  Message(5, kCara, "the build is red, can you look?", true);
  Topic(5, 5, 5, "person");
  Message(6, "acc_bob", "looking into it", false, worker);
  Topic(6, 5, 5, "person");
  const std::string head =
      "A message in Crew (chat_id ch_grp), topic \"Release\" (3), which this session owns, passed "
      "on by the person's secretary:\n";
  ASSERT_TRUE(Eventually([&] { return HostTurns(worker, "chat-message").size() == 1; }, kLong));
  EXPECT_THAT(HostTexts(worker, "chat-message"),
              ElementsAre(head + "#5 cara, asking the person for a reply: the build is red, can "
                                 "you look?"));
  const std::string answered = "topic-answered.ch_grp.3.5";
  ASSERT_TRUE(Eventually([&] { return ServerReply() == "answered"; }, kLong)) << ServerReply();

  // Cara asks again; the worker hands that one back, and the secretary is told in a back card.
  Topic(7, 7, 7, "person");
  Message(7, kCara, "can we ship today?", true);
  ASSERT_TRUE(Eventually([&] { return HostTurns(worker, "chat-message").size() == 2; }, kLong));
  EXPECT_EQ(HostTexts(worker, "chat-message")[1],
            head + "#7 cara, asking the person for a reply: can we ship today?");
  Json({"secretary", "hand-back", "--session", worker, "--chat", "ch_grp", "--seq", "7", "--reason",
        "the person decides the date"});
  std::string batches;
  const std::string back = "chat_id ch_grp, topic 3, owned by session " + worker +
                           ": the person decides the date\n  #7 cara: can we ship today?";
  ASSERT_TRUE(Eventually(
      [&] {
        batches = Batches();
        return batches.find(back) != std::string::npos;
      },
      kLong))
      << batches;
  EXPECT_THAT(batches,
              HasSubstr(": cara, in the group chat Crew, topic \"Release\"; reply wanted"));
  EXPECT_THAT(batches,
              HasSubstr(": cara, #5 in the topic \"Release\" of Crew\nmessage chat:ch_grp:5 "
                        "of chat:ch_grp:3, owned by session " +
                        worker + ": given to it"));
  EXPECT_THAT(batches, Not(HasSubstr("before it was owned")));
  EXPECT_THAT(batches, Not(HasSubstr("shall we ship")));
  // Told of it, the secretary works on the reply the person owes, and after its turn gives the
  // request back to the person; the worker's answer marked the first request once, for the topic.
  const auto marks = [&] {
    std::vector<std::string> out;
    for (const json& r : Requests("chat.MarkReplyRequest")) {
      out.push_back(r["write_meta"].value("command_id", "") + " " + r.value("state", "") + " " +
                    std::to_string(r.value("topic", 0)));
    }
    return out;
  };
  EXPECT_TRUE(Eventually([&] { return marks().size() >= 3; }, kLong)) << json(marks()).dump();
  EXPECT_THAT(marks(), ElementsAre(answered + " answered 3", "chat.ch_grp.7.working working 3",
                                   "chat-person.ch_grp.3.7 person 3"));
  EXPECT_EQ(ServerReply(), "person");
  for (const std::string& text : HostTexts(worker, "chat-message")) {
    EXPECT_THAT(text, Not(HasSubstr("before it was owned")));
    EXPECT_THAT(text, Not(HasSubstr("looking into it")));
  }
}

}  // namespace
}  // namespace quav::cmd
