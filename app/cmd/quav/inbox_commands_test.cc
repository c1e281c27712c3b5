// The inbox through the program itself: `quav serve` signed in to the scripted account server,
// whose chat feed carries the inbox's items, and `quav inbox list|summary|mark` as a person types
// them: answered from the host's copy once it caught up, marks passed on to the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/testing/feeds.h"
#include "app/caller/server/testing/inbox_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/internal/contract/contract.h"
#include "base/time.h"
#include "server/api/model/chat.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::Said;
using ::testing::StartsWith;

class InboxCommandsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    ConfigureLink();
    Start();
    SignInBob();
  }

  // An item updated `ago` minutes back, snoozed until `until` minutes from now when given.
  void Put(const std::string& id, api::InboxState state, int ago,
           std::optional<int> until = std::nullopt) {
    const base::Time now = base::Now();
    api::InboxItem i;
    i.ID = id;
    i.Title = id;
    i.State = state;
    i.UpdatedAt = hostcontract::Timestamp(now - ago * base::kMinute);
    i.StateAt = i.UpdatedAt;
    i.Reasons = std::vector<api::InboxReason>{api::InboxReason::MESSAGE};
    if (until) i.SnoozedUntil = hostcontract::Timestamp(now + *until * base::kMinute);
    feeds_.Put("chat", "inbox", id, api::ToJSON(i));
  }
  // The chat source of `sync status`; null when it has none.
  json ChatSource() {
    json status = Json({"sync", "status"});
    for (const json& s : status.value("sources", json::array())) {
      if (s.value("source", "") == "chat") return s;
    }
    return nullptr;
  }
  // Waits until the host's copy of the chat feed is live and holds all the feed has.
  void AwaitCopied() {
    ASSERT_TRUE(Eventually([&] {
      json s = ChatSource();
      return s.is_object() && s.value("live", false) &&
             s.value("seq", int64_t{0}) == feeds_.Head("chat");
    })) << Quav({"sync", "status", "--json"}).out;
  }
  static std::vector<std::string> IDs(const json& list) {
    std::vector<std::string> ids;
    for (const json& i : list.value("items", json::array())) ids.push_back(i.value("id", ""));
    return ids;
  }

  server::testing::Feeds feeds_{*server_};
  server::testing::InboxRoutes inbox_{*server_, feeds_};
};

TEST_F(InboxCommandsTest, AListingBegunOnTheCopyEndsThereAfterTheFeedWentQuiet) {
  for (int i = 0; i < 45; ++i) Put("in_" + std::to_string(100 + i), api::InboxState::UNREAD, i);
  AwaitCopied();

  json first = Json({"inbox", "list"});
  ASSERT_EQ(first.value("items", json::array()).size(), 30u) << first.dump();
  EXPECT_EQ(first.value("unread", 0), 45);
  const std::string cursor = first["page"].value("next_cursor", "");
  ASSERT_THAT(cursor, StartsWith("copy:"));

  feeds_.Refuse("chat", "FAILED_PRECONDITION", "chat is off here");
  ASSERT_TRUE(Eventually([&] {
    json s = ChatSource();
    return s.is_object() && !s.value("live", true);
  })) << Quav({"sync", "status", "--json"}).out;

  json rest = Json({"inbox", "list", "--cursor", cursor});
  std::vector<std::string> ids = IDs(rest);
  ASSERT_EQ(ids.size(), 15u) << rest.dump();
  EXPECT_EQ(ids.front(), "in_130");
  EXPECT_EQ(ids.back(), "in_144");
  EXPECT_FALSE(rest.value("page", json::object()).contains("next_cursor")) << rest.dump();
  EXPECT_EQ(inbox_.Calls("ListInbox"), 0);
}

TEST_F(InboxCommandsTest, APassedSnoozeIsUnreadAndAMarkGoesToTheServer) {
  Put("in_read", api::InboxState::READ, 1);
  Put("in_unread", api::InboxState::UNREAD, 3);
  Put("in_woke", api::InboxState::SNOOZED, 2, -30);
  Put("in_later", api::InboxState::SNOOZED, 0, 60);
  AwaitCopied();

  json list = Json({"inbox", "list"});
  EXPECT_THAT(IDs(list), ElementsAre("in_read", "in_woke", "in_unread")) << list.dump();
  EXPECT_EQ(list.value("unread", 0), 2);
  const json& woke = list["items"][1];
  EXPECT_EQ(woke.value("state", 0), 1) << woke.dump();
  EXPECT_FALSE(woke.contains("snoozed_until")) << woke.dump();
  EXPECT_THAT(IDs(Json({"inbox", "list", "--state", "snoozed"})), ElementsAre("in_later"));

  json summary = Json({"inbox", "summary"});
  EXPECT_EQ(summary.value("unread", 0), 2) << summary.dump();
  EXPECT_EQ(inbox_.Calls("ListInbox") + inbox_.Calls("GetInboxSummary"), 0);

  json marked = Json({"inbox", "mark", "--ids", "in_unread", "--state", "read"});
  EXPECT_EQ(marked.value("marked", 0), 1) << marked.dump();
  EXPECT_EQ(inbox_.Calls("MarkInbox"), 1);
  // The feed brings the mark back to the copy.
  EXPECT_TRUE(Eventually([&] { return Json({"inbox", "summary"}).value("unread", 0) == 1; }));
  EXPECT_EQ(inbox_.Calls("GetInboxSummary"), 0);

  Said done = Quav({"inbox", "list", "--state", "done"});
  EXPECT_NE(done.code, 0) << done.out;
  EXPECT_THAT(done.out, ::testing::HasSubstr("done items are not kept")) << done.out;
  EXPECT_EQ(inbox_.Calls("ListInbox"), 0);
}

}  // namespace
}  // namespace quav::cmd
