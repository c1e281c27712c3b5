// `quav chat ...` through the program itself, signed in on a running `quav serve` whose copy of
// the chat feed answers the reads: the list with pinned chats first, a chat with oneself marked
// from the copy and from the server, a message read whole, a long chat whole and its latest page,
// what a send says of its recipients, and a chat read while the account server is gone.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/chat_reads.h"
#include "app/caller/server/testing/chat_routes.h"
#include "app/caller/server/testing/feeds.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/terminal_testing.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::Said;

constexpr int kSynced = 2;

std::string ChatBody(const std::string& id, const std::string& last_at,
                     const std::string& extra = "") {
  return fmt::format(R"({{"id":"{}","last_at":"{}","writable":true{}}})", id, last_at, extra);
}

class ChatCommandsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    chats_.Add("ch_cara", "acc_cara");
    feeds_.Put("chat", "chat", "ch_cara",
               ChatBody("ch_cara", "2026-01-01T00:00:03.000Z", R"(,"with":"acc_cara")"));
    feeds_.Put("chat", "message", "ch_cara/m1",
               R"({"id":"m1","seq":1,"author":"acc_cara","body":"tea?"})");
    ConfigureLink();
    Start();
  }

  // Signs in and waits until the copy of the feeds caught up with what they hold now.
  void SignIn() {
    SignInBob();
    ASSERT_TRUE(Synced()) << Quav({"sync", "status", "--json"}).out;
  }
  bool Synced() {
    const int64_t head = feeds_.Head("chat");
    return Eventually([&] {
      json s = Json({"sync", "status"});
      if (s.value("state", 0) != kSynced) return false;
      for (const json& src : s["sources"]) {
        if (src.value("source", "") == "chat") {
          return src.value("live", false) && src.value("seq", int64_t{0}) == head;
        }
      }
      return false;
    });
  }

  static std::vector<std::string> Ids(const json& list) {
    std::vector<std::string> ids;
    for (const json& c : list.value("items", json::array())) {
      ids.push_back(c.value("id", "") + (c.value("self", false) ? " self" : ""));
    }
    return ids;
  }

  server::testing::Feeds feeds_{*server_};
  server::testing::ChatRoutes chats_{*server_};
  server::testing::ChatReads reads_{*server_, feeds_, "acc_bob"};
};

TEST_F(ChatCommandsTest, TheListPutsPinnedChatsFirstAndMarksTheChatWithOneself) {
  feeds_.Put("chat", "chat", "ch_old_pin",
             ChatBody("ch_old_pin", "2026-01-01T00:00:01.000Z",
                      R"(,"with":"acc_dan","pinned_at":"2026-01-01T00:00:00.000Z")"));
  feeds_.Put("chat", "chat", "ch_me",
             ChatBody("ch_me", "2026-01-01T00:00:02.000Z", R"(,"with":"acc_bob")"));
  feeds_.Put("chat", "chat", "ch_grp",
             ChatBody("ch_grp", "2026-01-01T00:00:04.000Z",
                      R"(,"with":"acc_bob","group":true,"title":"Crew")"));
  SignIn();

  const std::vector<std::string> want = {"ch_old_pin", "ch_grp", "ch_cara", "ch_me self"};
  EXPECT_THAT(Ids(Json({"chat", "list"})), ::testing::ElementsAreArray(want));
  EXPECT_TRUE(server_->RequestsOf("chat.ListChats").empty());
  json me = Json({"chat", "view", "ch_me"});
  EXPECT_TRUE(me["chat"].value("self", false)) << me.dump();
  EXPECT_TRUE(server_->RequestsOf("chat.GetChat").empty());

  // With the feed refused the copy is not live: the server answers, and its chat with oneself
  // is marked all the same.
  feeds_.Refuse("chat", "PERMISSION_DENIED", "not now");
  ASSERT_TRUE(Eventually([&] {
    json s = Json({"sync", "status"});
    for (const json& src : s["sources"]) {
      if (src.value("source", "") == "chat") return !src.value("live", true);
    }
    return false;
  }));
  EXPECT_THAT(Ids(Json({"chat", "list"})), ::testing::ElementsAreArray(want));
  EXPECT_EQ(server_->RequestsOf("chat.ListChats").size(), 1u);
  me = Json({"chat", "view", "ch_me"});
  EXPECT_TRUE(me["chat"].value("self", false)) << me.dump();
  EXPECT_EQ(server_->RequestsOf("chat.GetChat").size(), 1u);
}

// A message is read whole at a terminal: under a line of who wrote it and when, its lines kept and
// wrapped to the terminal's width, never cut.
TEST_F(ChatCommandsTest, AMessageIsReadWholeWrappedNeverCut) {
  const std::string words =
      "the release goes out on friday once the last of the flaky tests on the two-core machines "
      "is mended, and the notes are written";
  feeds_.Put("chat", "message", "ch_cara/m2",
             json{{"id", "m2"}, {"seq", 2}, {"author", "acc_cara"}, {"body", words + "\n\nsee you"}}
                 .dump());
  SignIn();
  Said s =
      testing::OnTerminal(folders_.flags(), {"chat", "view", "ch_cara"}, testing::English(), 80);
  ASSERT_EQ(s.code, 0) << s.out;
  EXPECT_EQ(s.out,
            "Chat with acc_cara\n"
            "#1  acc_cara\n"
            "  tea?\n"
            "#2  acc_cara\n"
            "  the release goes out on friday once the last of the flaky tests on the\n"
            "  two-core machines is mended, and the notes are written\n"
            "\n"
            "  see you\n");
  EXPECT_THAT(s.out, ::testing::Not(::testing::HasSubstr("\u2026"))) << s.out;
}

TEST_F(ChatCommandsTest, ALongChatIsViewedWholeOrByItsLatestPage) {
  constexpr int kMessages = 10'000;
  feeds_.Put("chat", "chat", "ch_long",
             ChatBody("ch_long", "2026-01-01T00:00:05.000Z", R"(,"with":"acc_cara")"));
  for (int i = 1; i <= kMessages; ++i) {
    feeds_.Put(
        "chat", "message", fmt::format("ch_long/m{}", i),
        fmt::format(R"({{"id":"m{}","seq":{},"author":"acc_cara","body":"line {}"}})", i, i, i));
  }
  SignIn();

  json all = Json({"chat", "view", "ch_long"});
  const json& ms = all["messages"];
  ASSERT_EQ(ms.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(ms.front().value("seq", 0), 1);
  EXPECT_EQ(ms.back().value("seq", 0), kMessages);

  json latest = Json({"chat", "view", "ch_long", "--latest"});
  const json& page = latest["messages"];
  ASSERT_EQ(page.size(), 200u);
  EXPECT_EQ(page.front().value("seq", 0), kMessages - 199);
  EXPECT_EQ(page.back().value("body", ""), fmt::format("line {}", kMessages));
  json before = Json({"chat", "view", "ch_long", "--latest", "--before", "101", "--limit", "3"});
  std::vector<int> seqs;
  for (const json& m : before["messages"]) seqs.push_back(m.value("seq", 0));
  EXPECT_THAT(seqs, ElementsAre(98, 99, 100));
  EXPECT_TRUE(server_->RequestsOf("chat.GetChat").empty());

  Said refused = Quav({"chat", "view", "ch_long", "--limit", "501"});
  EXPECT_NE(refused.code, 0) << refused.out;
  EXPECT_THAT(refused.out, ::testing::HasSubstr("limit must be 1 to 500")) << refused.out;
  EXPECT_TRUE(server_->RequestsOf("chat.GetChat").empty());
}

TEST_F(ChatCommandsTest, ASendSaysNoRecipientIsAwayWhenTheHostHoldsNobodyAway) {
  SignIn();
  // The host holds no presence that shows anyone's secretary away, whatever the server said.
  server_->Answer("chat", "SendChatMessage",
                  server::testing::Reply::Json(
                      R"({"chat":{"id":"ch_cara","with":"acc_cara"},"message":{"id":"m2",)"
                      R"("seq":2,"author":"acc_bob","body":"hi","to":["acc_cara"]},)"
                      R"("not_live":["acc_cara"]})"));
  json sent = Json({"chat", "send", "ch_cara", "--body", "hi"});
  EXPECT_EQ(sent["message"].value("id", ""), "m2") << sent.dump();
  EXPECT_TRUE(sent.value("not_live", json::array()).empty()) << sent.dump();
}

TEST_F(ChatCommandsTest, AChatIsReadFromTheCopyWithTheServerGone) {
  SignIn();
  server_.reset();
  json got = Json({"chat", "view", "ch_cara"});
  EXPECT_EQ(got["chat"].value("id", ""), "ch_cara") << got.dump();
  ASSERT_EQ(got["messages"].size(), 1u) << got.dump();
  EXPECT_EQ(got["messages"][0].value("body", ""), "tea?");
  EXPECT_THAT(Ids(Json({"chat", "list"})), ElementsAre("ch_cara"));
}

}  // namespace
}  // namespace quav::cmd
