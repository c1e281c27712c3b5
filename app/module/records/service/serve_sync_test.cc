// Serving with the feed syncer running against the scripted account server's record feeds: a
// chat read after a chat write this host passed waits for the copy to reach the write's
// position, and a feed read from its start while such a write passed is read once more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/module/records/service/readpath.h"
#include "app/module/records/service/serve_testing.h"
#include "app/module/records/service/serving_part.h"
#include "app/module/records/service/sync_testing.h"
#include "base/http.h"
#include "server/api/model/chat.h"
#include "server/api/model/devices.h"
#include "server/api/routes/routes.h"

namespace quav::records::service {

namespace {

using server::testing::Reply;

class ServeSyncTest : public testing::SyncTest {
 protected:
  base::http::RecordingWriter Call(std::string_view key, std::string method, std::string target,
                                   std::optional<std::string> body = std::nullopt) {
    return testing::Serve(*svc_, key, std::move(method), std::move(target), std::move(body));
  }

  // A reader of the chats in the real copy.
  void ReadChats() {
    CopyRead read;
    read.query = readOf<api::ListChatsRequest, api::ListChatsResult>(
        [this](const port::Login& login, const api::ListChatsRequest&,
               bool) -> std::optional<api::ListChatsResult> {
          api::ListChatsResult out;
          out.Items.emplace();
          for (const std::string& body :
               svc_->listings().records(login.Server, "chat", "chat", "", true)) {
            out.Items->push_back(std::make_shared<api::Chat>(api::FromJSON<api::Chat>(body)));
          }
          return out;
        });
    svc_->serving().tables().copyReads["chat.ListChats"] = read;
  }

  std::vector<std::string> ChatIDs(const std::string& body) {
    std::vector<std::string> ids;
    const auto chats = api::FromJSON<api::ListChatsResult>(body);
    for (const auto& c : chats.GetItems()) ids.push_back(c->ID);
    return ids;
  }
};

TEST_F(ServeSyncTest, AChatReadWaitsForTheCopyToReachTheWrite) {
  feeds_.Put("chat", "chat", "ch_1", R"({"id":"ch_1"})");
  ReadChats();
  Start();
  AwaitLive("chat");
  const int64_t at = feeds_.Head("chat") + 1;
  server_.Answer("chat", "SendChatMessage",
                 Reply::Json("{}").Positions("chat=" + std::to_string(at)));
  server_.Answer("chat", "ListChats", Reply::Json(R"({"items":[{"id":"from_server"}]})"));
  ASSERT_EQ(Call("chat.SendChatMessage", "POST", "/chat/v1/chats/ch_1/messages", "{}").status(),
            200);

  // The write's chat reaches the copy while the read waits for it.
  int polls = 0;
  svc_->serving().onPolled([&] {
    if (++polls == 2) EXPECT_EQ(feeds_.Put("chat", "chat", "ch_2", R"({"id":"ch_2"})"), at);
  });
  base::http::RecordingWriter w = Call("chat.ListChats", "GET", "/chat/v1/chats");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(ChatIDs(w.body()), ::testing::UnorderedElementsAre("ch_1", "ch_2"));
  EXPECT_GE(polls, 2);
  EXPECT_TRUE(server_.RequestsOf("chat.ListChats").empty());
}

TEST_F(ServeSyncTest, AFeedReadFromItsStartWhileAWritePassedIsReadAgain) {
  feeds_.Put("chat", "chat", "ch_1", R"({"id":"ch_1"})");
  server_.Answer("chat", "SendChatMessage", Reply::Json("{}"));
  Start();
  AwaitLive("chat");
  ASSERT_EQ(Openings("chat"), 1);

  ASSERT_EQ(Call("chat.SendChatMessage", "POST", "/chat/v1/chats/ch_1/messages", "{}").status(),
            200);
  // The reset that reads the feed from its start ends, at its upto, in a read of it anew.
  feeds_.Reset("chat");
  AwaitStatus([&] { return Openings("chat") == 2 && Live("chat"); }, "read again");
}

}  // namespace
}  // namespace quav::records::service
