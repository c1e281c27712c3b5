// The account routes through the program itself: `quav serve` in a home folder of its own,
// signed in to the scripted account server, and `quav sync ...`, `quav chat send` and
// `quav device ...` run against it as a person types them; the routes without a command (a
// picture, the host's own routes) sent on the host's socket with its token, as a view sends them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/chat_routes.h"
#include "app/caller/server/testing/feeds.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/internal/httpapi/testclient.h"
#include "base/file.h"
#include "server/api/model/chat.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::Said;

// Compares two sides of a signed-in host: what the caller gets back (JSON, exit code, error text)
// and what the scripted server recorded. The fixture signs Bob in before a test's body runs;
// commands then go through Json and Quav, while Raw writes straight to the socket. feeds_ and
// chats_ act on the same server the host talks to, so a refusal shows in a request count that does
// not move as well as in its message.
constexpr int kSynced = 2;

class RecordsCommandsTest : public testing::AccountHostTest {
 protected:
  // Bob's account and the chat ch_1 are registered before the host starts and signs in, so the
  // tests find both in place. SignInBob's result is kept because the device test needs this host's
  // own id.
  void SetUp() override {
    accounts_.Add(Bob());
    chats_.Add("ch_1", "acc_cara");
    ConfigureLink();
    Start();
    device_ = SignInBob();
  }

  // One request on the host's socket with its token.
  httpapi::testing::Response Raw(const std::string& method, const std::string& target,
                                 const std::string& body = "") {
    // The token lies beside the socket, under the socket's path plus ".token", and is read anew
    // for each request.
    const std::string token = base::ReadFile(folders_.socket() + ".token");
    return httpapi::testing::Client::Unix(folders_.socket())
        .Do(method, target, body, {{"Authorization", "Bearer " + token}});
  }
  // A body that is not JSON gives an empty object instead of an exception, so a lookup with a
  // default fails its expectation and the test goes on.
  static json ErrorOf(const httpapi::testing::Response& r) {
    json j = json::parse(r.body, nullptr, false);
    return j.is_discarded() ? json::object() : j.value("error", json::object());
  }

  // Both helpers take *server_ while the fixture is being constructed, before SetUp runs, so the
  // base class must have made the server by then.
  server::testing::Feeds feeds_{*server_};
  server::testing::ChatRoutes chats_{*server_};
  std::string device_;
};

TEST_F(RecordsCommandsTest, SyncStatusIsLiveOnceTheFeedsCaughtUpAndSyncNowRunsOnce) {
  const int64_t org = feeds_.Put("chat", "org", "org_1", R"({"id":"org_1","slug":"acme"})");
  // The host catches up with its feeds in the background, so the status is polled until all three
  // conditions hold in one reply. The defaults (false, 0, an empty array) make a missing field
  // count as not ready.
  ASSERT_TRUE(Eventually([&] {
    json s = Json({"sync", "status"});
    return s.value("enabled", false) && s.value("state", 0) == kSynced &&
           !s.value("items", json::array()).empty();
  })) << Quav({"sync", "status", "--json"}).out;
  json status = Json({"sync", "status"});
  std::vector<std::string> sources;
  for (const json& src : status["sources"]) {
    sources.push_back(src.value("source", ""));
    EXPECT_TRUE(src.value("live", false)) << src.dump();
    // Only the chat feed was given a record, so the sequence number and the count are checked for
    // it alone; being live is required of every source.
    if (src.value("source", "") != "chat") continue;
    EXPECT_EQ(src.value("seq", int64_t{0}), org) << src.dump();
    EXPECT_EQ(src.value("records", 0), 1) << src.dump();
  }
  EXPECT_THAT(sources, ::testing::IsSupersetOf({"chat", "devices"})) << status.dump();
  EXPECT_EQ(status["items"][0].value("org", ""), "acme") << status.dump();

  // Twice within the cooldown: the first runs, the second only reports.
  json first = Json({"sync", "now"});
  // The defaults here and for the second run are the opposite of what is expected, so a reply
  // without "retried" fails either check.
  EXPECT_TRUE(first.value("retried", false)) << first.dump();
  json second = Json({"sync", "now"});
  EXPECT_FALSE(second.value("retried", true)) << second.dump();
  EXPECT_EQ(second["status"].value("state", 0), kSynced) << second.dump();
}

TEST_F(RecordsCommandsTest, AChatMessageReachesTheServerOncePerCommandID) {
  const std::vector<std::string> send = {"chat",        "send",         "ch_1",     "--body",
                                         "hello there", "--command-id", "cmd-hello"};
  json once = Json(send);
  EXPECT_EQ(once["message"].value("body", ""), "hello there") << once.dump();
  json again = Json(send);
  // The whole reply must be the same, not just the body, and the server must still have seen a
  // single message.
  EXPECT_EQ(again, once);
  ASSERT_EQ(chats_.Sent().size(), 1u);
  EXPECT_EQ(chats_.Sent()[0].Body, "hello there");

  // The same id with another body is refused, and nothing more is sent.
  Said other =
      Quav({"chat", "send", "ch_1", "--body", "something else", "--command-id", "cmd-hello"});
  EXPECT_NE(other.code, 0) << other.out;
  EXPECT_THAT(other.out, HasSubstr("command id was already used with a different request"))
      << other.out;
  EXPECT_EQ(chats_.Sent().size(), 1u);

  // A new id is a new message.
  json next = Json({"chat", "send", "ch_1", "--body", "and again"});
  // Sequence number 2 also shows that neither the repeat nor the refused body took a number.
  EXPECT_EQ(next["message"].value("seq", 0), 2) << next.dump();
  EXPECT_EQ(chats_.Sent().size(), 2u);
}

TEST_F(RecordsCommandsTest, DevicesListAndThisHostIsNotDisconnectedFromHere) {
  accounts_.AddDevice("acc_bob", "dev_other", "laptop");
  json list = Json({"device", "list"});
  std::vector<std::string> ids;
  for (const json& d : list.value("items", json::array())) ids.push_back(d.value("id", ""));
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(device_, "dev_other")) << list.dump();

  // The id is padded with spaces to show that the host still recognises itself; the refusal must
  // come before any request reaches the server.
  Said here = Quav({"device", "disconnect", " " + device_ + " "});
  EXPECT_NE(here.code, 0) << here.out;
  EXPECT_THAT(here.out, HasSubstr("this is this host: sign out here instead")) << here.out;
  EXPECT_FALSE(accounts_.Disconnected(device_));
  EXPECT_TRUE(server_->RequestsOf("devices.DisconnectDevice").empty());

  json other = Json({"device", "disconnect", "dev_other"});
  EXPECT_EQ(other["device"].value("control", 0), 3) << other.dump();
  EXPECT_TRUE(accounts_.Disconnected("dev_other"));
}

TEST_F(RecordsCommandsTest, TheHostsOwnRoutesAreRefusedAndAPictureHasItsLimit) {
  struct Case {
    std::string method, target, reason, message;
  };
  const Case cases[] = {
      {"POST", "/identity/v1/accounts", "records.sign_in_op",
       "identity.SignUp is the sign-in's: sign in on this host with quav auth login"},
      {"GET", "/devices/v1/link", "records.host_own_op",
       "devices.Link is this host's own: its modules call the server for it"},
      {"GET", "/chat/v1/feed", "records.host_own_op",
       "chat.StreamFeed is this host's own: its modules call the server for it"},
  };
  // Each refusal is checked by its reason key as well as its text: sign-in routes and the host's
  // own routes are both 422 but carry different keys.
  for (const Case& c : cases) {
    httpapi::testing::Response r = Raw(c.method, c.target, c.method == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, 422) << c.target << ": " << r.body;
    EXPECT_EQ(ErrorOf(r)["reason"].value("key", ""), c.reason) << c.target;
    EXPECT_EQ(ErrorOf(r).value("message", ""), c.message) << c.target;
  }
  EXPECT_TRUE(server_->RequestsOf("identity.SignUp").empty());

  // A picture's body of exactly the limit: data of whole base64 quads, then spaces.
  auto avatar = [](size_t n) {
    // The fixed parts take 11 bytes: 9 before the data, its closing quote and the brace. For n =
    // 12233386 the data is 12233372 bytes, and 3 spaces fill the rest; for 12233387 it is 12233376
    // and no space is needed.
    std::string body = R"({"data":")" + std::string((n - 11) / 4 * 4, 'A') + "\"";
    return body + std::string(n - body.size() - 1, ' ') + "}";
  };
  httpapi::testing::Response at = Raw("POST", "/identity/v1/me/avatar", avatar(12233386));
  EXPECT_EQ(at.status, 200) << at.body.substr(0, 300);
  EXPECT_EQ(server_->RequestsOf("identity.UpdateMyAvatar").size(), 1u);
  httpapi::testing::Response over = Raw("POST", "/identity/v1/me/avatar", avatar(12233387));
  EXPECT_EQ(over.status, 400) << over.body.substr(0, 300);
  EXPECT_EQ(ErrorOf(over).value("message", ""), "a request carries at most 11 MiB");
  // Still one request: the body one byte longer was refused by the host and never passed on.
  EXPECT_EQ(server_->RequestsOf("identity.UpdateMyAvatar").size(), 1u);
}

TEST_F(RecordsCommandsTest, AStoppedServerIsSaidSoOfAPassedCall) {
  // This first list proves that the route works while the server is up, so the failure below can
  // only come from stopping it.
  ASSERT_EQ(Json({"device", "list"}).value("items", json::array()).size(), 1u);
  server_.reset();
  Said gone = Quav({"device", "list"});
  EXPECT_NE(gone.code, 0) << gone.out;
  // The port differs from run to run, so the message is matched in two parts around it.
  EXPECT_THAT(gone.out, HasSubstr("the server at 127.0.0.1:")) << gone.out;
  EXPECT_THAT(gone.out, HasSubstr("did not answer")) << gone.out;
}

}  // namespace
}  // namespace quav::cmd
