// The secretary with two devices of one account, each a `quav serve` of its own signed in to the
// scripted account server: the one that claims the hosting runs it and the other says where it
// runs, until the person makes the other the host by hand; a hosting device revoked at the server
// is taken over by the other; a reply draft kept on the hosting device is discarded from the
// other through the server; the person's own message in the draft's chat drops it; and what the
// secretary held on the device it leaves is taken over by the new host and told to its new
// conversation once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_reads.h"
#include "app/caller/server/testing/device_calls.h"
#include "app/caller/server/testing/device_data_routes.h"
#include "app/caller/server/testing/feeds.h"
#include "app/caller/server/testing/inbox_routes.h"
#include "app/caller/server/testing/secretary_routes.h"
#include "app/caller/server/testing/settings_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/cmd/quav/testdata/secretary_chat_testing.h"
#include "app/internal/contract/contract.h"
#include "base/duration.h"
#include "base/time.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/secretary.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::Said;

// One device of the person: a host of its own, signed in to the account server, and the
// commands a person types on it.
class Device : public testing::AgentHostTest {
 public:
  void TestBody() override {}
  using AgentHostTest::Eventually;
  using AgentHostTest::Home;
  using AgentHostTest::Json;
  using AgentHostTest::NewSession;
  using AgentHostTest::Quav;
  using AgentHostTest::Start;
  using AgentHostTest::Stop;

  // Starts the host with the configuration's sections, its HOME its own, and signs Bob in under
  // that name; the device id the server registered.
  std::string SignIn(json sections, const std::string& name) {
    base::MakeDirs(folders_.config(), 0700);
    base::WriteFileAtomic(folders_.config() + "/entrypoint.json", sections.dump());
    host_env_["HOME"] = (std::filesystem::path(folders_.config()).parent_path() / "home").string();
    Start();
    json in = Json(
        {"auth", "login", "--email", "bob@example.com", "--password", "pw", "--device-name", name});
    EXPECT_TRUE(in["status"].value("signed_in", false)) << in.dump();
    return in["status"].value("device_id", "");
  }
  bool Running() const { return host_ != nullptr; }
  json Status() { return Json({"secretary", "status"})["secretary"]; }
  // The drafts its status shows: chat and body.
  std::vector<std::string> Drafts() {
    std::vector<std::string> out;
    for (const json& d : Status().value("drafts", json::array())) {
      out.push_back(d.value("chat", "") + ": " + d.value("body", ""));
    }
    return out;
  }
  // The refs and states of the handed entries its status shows.
  std::vector<std::string> Handed() {
    std::vector<std::string> out;
    for (const json& h : Status().value("handed", json::array())) {
      out.push_back(h.value("ref", "") + " " + std::to_string(h.value("state", 0)));
    }
    return out;
  }
  // The texts of the session's host messages of that kind.
  std::vector<std::string> HostTexts(const std::string& session, const std::string& kind) {
    std::vector<std::string> out;
    for (const json& m : Json({"session", "messages", session}).value("items", json::array())) {
      if (m.value("host_kind", "") == kind) out.push_back(m.value("text", ""));
    }
    return out;
  }
  // Opens the secretary here; the id of its conversation.
  std::string Open(const std::string& command_id) {
    json opened = Json({"secretary", "open", "--command-id", command_id});
    return opened["secretary"]["session"]["session"].value("id", "");
  }
  // Waits for the check of a host's rounds: the main loop runs one at least every 30 s.
  template <class F>
  bool Within(F check) {
    return Eventually(check, std::chrono::seconds(90));
  }
};

// Bob on two devices, Desk and Laptop, with a chat with Cara in the account's copy.
class SecretaryHostsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    settings_.Add("devices", "secretary.inbox_host", "");
    settings_.Add("devices", "secretary.enabled", "true");
    testing::ChatWithCara(feeds_);
    // As a real server does, the account's secretary names its host and gives back the holds
    // the hosting device reported last.
    reads_.SecretaryFrom([this] {
      api::GetAccountSecretaryResult out;
      const std::string host = settings_.Value("secretary.inbox_host");
      if (!host.empty()) out.Host = host;
      out.Online = !host.empty();
      out.Holds = data_.LastHolds();
      return out;
    });
  }
  void TearDown() override {
    if (laptop_.Running()) laptop_.Stop();
    if (desk_.Running()) desk_.Stop();
  }

  // The configuration of each device: linked to the server, the secretary on the echo harness.
  json Sections() {
    json sections = EchoSessions();
    sections["secretary"] = {{"enabled", true}, {"harness", "echo"}};
    sections["link"]["server"] = server_->Url();
    return sections;
  }
  // Desk signed in and hosting the secretary, its conversation open; then Laptop signed in.
  void BothSignedIn() {
    desk_id_ = desk_.SignIn(Sections(), "Desk");
    desk_session_ = desk_.Open("open-1");
    ASSERT_EQ(settings_.Value("secretary.inbox_host"), desk_id_);
    ASSERT_FALSE(desk_session_.empty());
    laptop_id_ = laptop_.SignIn(Sections(), "Laptop");
    ASSERT_FALSE(laptop_id_.empty());
    ASSERT_NE(laptop_id_, desk_id_);
    // As a real server does, the devices feed lists the account's devices.
    accounts_.ShowDevices("acc_bob");
  }
  // On Desk the secretary is given an inbox item, follows a session of Desk's own that owns a
  // pull request, and keeps a reply draft; held_ the snapshot of these Desk reported once the item
  // was with the secretary. The session followed.
  std::string HoldOnDesk() {
    api::InboxItem item;
    item.ID = "in_fence";
    item.Title = "Fence quote";
    item.State = api::InboxState::UNREAD;
    item.UpdatedAt = hostcontract::Timestamp(base::Now());
    item.StateAt = item.UpdatedAt;
    item.Reasons = std::vector<api::InboxReason>{api::InboxReason::MESSAGE};
    feeds_.Put("chat", "inbox", item.ID, api::ToJSON(item));
    desk_.Json({"agent", "create", "demo", "--harness", "echo", "--workdir", desk_.Home()});
    const std::string worker = desk_.NewSession("demo");
    EXPECT_FALSE(worker.empty());
    EXPECT_TRUE(desk_.Eventually([&] {
      return desk_.Quav({"secretary", "hand", "in_fence", "--command-id", "hand-1"}).code == 0;
    })) << desk_.Quav({"secretary", "hand", "in_fence", "--command-id", "hand-1"}).out;
    desk_.Json(
        {"secretary", "follow", worker, "--owns", "acme/fence#12", "--command-id", "follow-1"});
    EXPECT_TRUE(desk_.Eventually([&] {
      return desk_.Quav({"secretary", "reply-draft", "--chat", "ch_cara", "--body", "at four"})
                 .code == 0;
    }));
    EXPECT_TRUE(desk_.Within([&] {
      held_ = data_.LastHolds();
      return held_ && held_->GetDevice() == desk_id_ && held_->GetHanded().size() == 1 &&
             held_->GetHanded()[0]->State == api::HandedState::WITH &&
             held_->GetFollowed().size() == 1 && held_->GetOwned().size() == 1 &&
             held_->GetDrafts().size() == 1;
    })) << (held_ ? api::ToJSON(*held_) : "no holds reported");
    EXPECT_FALSE(held_->GetAt().empty());
    return worker;
  }
  // The one take-over turn that reached the device's conversation, once it is there.
  std::string TakenOver(Device& device, const std::string& session) {
    std::vector<std::string> told;
    EXPECT_TRUE(device.Within([&] {
      told = device.HostTexts(session, "taken-over");
      return !told.empty();
    })) << device.Status().dump();
    EXPECT_EQ(told.size(), 1u);
    return told.empty() ? "" : told[0];
  }
  // The values a device's claims of the hosting expected (a claim is a compare-and-set).
  std::vector<std::string> Claims(const std::string& device) {
    std::vector<std::string> out;
    for (const api::SetAccountSettingRequest& s : settings_.Sets()) {
      if (s.Name == "secretary.inbox_host" && s.Value == device && s.Expected) {
        out.push_back(*s.Expected);
      }
    }
    return out;
  }

  server::testing::SettingsRoutes settings_{*server_};
  server::testing::Feeds feeds_{*server_};
  server::testing::DeviceCalls calls_{*server_, accounts_};
  server::testing::SecretaryRoutes drafts_{
      *server_, calls_, [this] { return settings_.Value("secretary.inbox_host"); },
      30 * base::kSecond};
  server::testing::DeviceDataRoutes data_{*server_};
  server::testing::AccountReads reads_{*server_};
  server::testing::InboxRoutes inbox_{*server_, feeds_};
  Device desk_, laptop_;
  std::string desk_id_, laptop_id_, desk_session_;
  std::shared_ptr<api::SecretaryHolds> held_;
};

TEST_F(SecretaryHostsTest, OneDeviceHostsTheSecretaryUntilThePersonMakesTheOtherTheHost) {
  BothSignedIn();
  json desk = desk_.Status();
  EXPECT_EQ(desk.value("state", 0), 1) << desk.dump();
  EXPECT_TRUE(desk.value("this_inbox_host", false)) << desk.dump();
  json laptop = laptop_.Status();
  EXPECT_EQ(laptop.value("state", 0), 4) << laptop.dump();
  EXPECT_EQ(laptop.value("reason", ""), "the account's secretary runs on Desk") << laptop.dump();
  EXPECT_EQ(laptop.value("inbox_host", ""), desk_id_) << laptop.dump();
  EXPECT_FALSE(laptop.value("this_inbox_host", true)) << laptop.dump();
  EXPECT_TRUE(Claims(laptop_id_).empty()) << "Desk is one of the account's devices";
  Said open = laptop_.Quav({"secretary", "open"});
  EXPECT_NE(open.code, 0) << open.out;
  EXPECT_THAT(open.out, HasSubstr("no secretary on this host")) << open.out;

  // Made the host by hand, Laptop runs it; Desk says so and lets its conversation go.
  json made = laptop_.Json({"secretary", "inbox-host"});
  EXPECT_EQ(made["secretary"].value("state", 0), 1) << made.dump();
  EXPECT_TRUE(made["secretary"].value("this_inbox_host", false)) << made.dump();
  EXPECT_EQ(settings_.Value("secretary.inbox_host"), laptop_id_);
  // Desk learns it at its next reading of the account's settings, which it holds a while.
  EXPECT_TRUE(desk_.Within([&] {
    desk = desk_.Status();
    return desk.value("state", 0) == 4;
  })) << desk.dump();
  EXPECT_EQ(desk.value("reason", ""), "the account's secretary runs on Laptop") << desk.dump();
  EXPECT_EQ(desk.value("inbox_host", ""), laptop_id_) << desk.dump();
  json retired;
  EXPECT_TRUE(desk_.Within([&] {
    retired = desk_.Json({"session", "view", desk_session_})["summary"]["session"];
    return retired.value("state", 0) == 3;
  })) << retired.dump();
  EXPECT_NE(laptop_.Open("open-2"), "");
}

TEST_F(SecretaryHostsTest, AHostingDeviceRevokedIsTakenOverByTheOther) {
  BothSignedIn();
  ASSERT_EQ(laptop_.Status().value("state", 0), 4);
  // The person revokes Desk from Laptop.
  Said revoked = laptop_.Quav({"device", "revoke", desk_id_, "--yes"});
  ASSERT_EQ(revoked.code, 0) << revoked.out;
  ASSERT_TRUE(accounts_.Revoked(desk_id_));
  accounts_.ShowDevices("acc_bob");

  json laptop;
  EXPECT_TRUE(laptop_.Within([&] {
    laptop = laptop_.Status();
    return laptop.value("state", 0) == 1;
  })) << laptop.dump();
  EXPECT_TRUE(laptop.value("this_inbox_host", false)) << laptop.dump();
  EXPECT_EQ(settings_.Value("secretary.inbox_host"), laptop_id_);
  // Taken over by a compare-and-set over the revoked device's id.
  const std::vector<std::string> claims = Claims(laptop_id_);
  EXPECT_FALSE(claims.empty());
  EXPECT_THAT(claims, ::testing::Each(desk_id_));
}

TEST_F(SecretaryHostsTest, ADraftOnTheHostingDeviceIsDiscardedFromTheOther) {
  BothSignedIn();
  ASSERT_TRUE(desk_.Eventually([&] {
    return desk_.Quav({"secretary", "reply-draft", "--chat", "ch_cara", "--body", "at four"})
               .code == 0;
  }));
  EXPECT_EQ(desk_.Drafts(), std::vector<std::string>{"ch_cara: at four"});
  EXPECT_TRUE(laptop_.Drafts().empty()) << "drafts live on the hosting device";

  // Laptop's discard goes through the server to Desk, which drops the draft and answers it.
  json discarded = laptop_.Json(
      {"secretary", "reply-draft-discard", "--chat", "ch_cara", "--command-id", "discard-1"});
  EXPECT_EQ(discarded["draft"].value("body", ""), "at four") << discarded.dump();
  EXPECT_EQ(discarded["receipt"].value("command_id", ""), "discard-1") << discarded.dump();
  EXPECT_TRUE(desk_.Drafts().empty());
  json again = laptop_.Json(
      {"secretary", "reply-draft-discard", "--chat", "ch_cara", "--command-id", "discard-1"});
  EXPECT_EQ(again["receipt"].value("outcome", 0), 2) << again.dump();
}

TEST_F(SecretaryHostsTest, ThePersonsOwnMessageInTheChatDropsItsDraft) {
  BothSignedIn();
  ASSERT_TRUE(desk_.Eventually([&] {
    return desk_.Quav({"secretary", "reply-draft", "--chat", "ch_cara", "--body", "at four"})
               .code == 0;
  }));
  // Bob answers Cara himself, and the account's chat feed brings his message, and the chat with
  // his last message in it, to Desk.
  feeds_.Put("chat", "message", "ch_cara/m2",
             R"({"id":"m2","seq":2,"author":"acc_bob","body":"four works"})");
  feeds_.Put("chat", "chat", "ch_cara",
             R"({"id":"ch_cara","last_at":"2026-01-01T00:00:09.000Z","writable":true,)"
             R"("with":"acc_cara","members":[)"
             R"({"member":"acc_bob","read_seq":2,"joined_at":"2026-01-01T00:00:00.000Z",)"
             R"("last_seq":2},)"
             R"({"member":"acc_cara","read_seq":1,"joined_at":"2026-01-01T00:00:00.000Z",)"
             R"("last_seq":1}]})");
  std::vector<std::string> left;
  EXPECT_TRUE(desk_.Within([&] {
    left = desk_.Drafts();
    return left.empty();
  })) << left.size();
}

TEST_F(SecretaryHostsTest, TheNewHostTakesOverWhatTheOldOneHeldAndSaysSoOnce) {
  BothSignedIn();
  const std::string worker = HoldOnDesk();
  // From now on the server keeps this snapshot of Desk's as the account's, whatever is reported.
  reads_.SecretaryFrom([this] {
    api::GetAccountSecretaryResult out;
    out.Host = settings_.Value("secretary.inbox_host");
    out.Online = true;
    out.Holds = std::make_shared<api::SecretaryHolds>(*held_);
    return out;
  });

  // Laptop made the host takes over the inbox item and the draft, and tells its conversation
  // what stayed on Desk.
  json made = laptop_.Json({"secretary", "inbox-host"});
  ASSERT_TRUE(made["secretary"].value("this_inbox_host", false)) << made.dump();
  const std::string laptop_session = laptop_.Open("open-2");
  ASSERT_FALSE(laptop_session.empty());
  const std::string told = TakenOver(laptop_, laptop_session);
  EXPECT_THAT(told, ::testing::StartsWith("Moved to this device from Desk; ")) << told;
  EXPECT_THAT(told, HasSubstr("Fence quote")) << told;
  EXPECT_THAT(told, HasSubstr(" (in_fence, with you)")) << told;
  EXPECT_THAT(told, HasSubstr(": chat_id ch_cara.")) << told;
  EXPECT_THAT(told, HasSubstr("Left on Desk: session " + worker + " (asked).")) << told;
  // The pull request its session owned is the secretary's own here.
  EXPECT_THAT(told, HasSubstr(": acme/fence#12 (session " + worker + ").")) << told;
  EXPECT_EQ(laptop_.Drafts(), std::vector<std::string>{"ch_cara: at four"});
  EXPECT_EQ(laptop_.Handed(), std::vector<std::string>{"in_fence 2"});

  // Laptop takes the item back, so that it holds nothing open; after a restart it reads the same
  // snapshot again and takes nothing, nor tells it again.
  ASSERT_EQ(laptop_.Quav({"secretary", "take", "in_fence"}).code, 0);
  const size_t before = data_.Secretaries().size();
  laptop_.Stop();
  laptop_.Start();
  // It reports holds only once it has looked at the account's snapshot.
  EXPECT_TRUE(laptop_.Within([&] {
    const std::vector<api::ReportSecretaryRequest> reports = data_.Secretaries();
    for (size_t i = before; i < reports.size(); ++i) {
      if (reports[i].Holds) return true;
    }
    return false;
  })) << laptop_.Status().dump();
  EXPECT_EQ(laptop_.HostTexts(laptop_session, "taken-over").size(), 1u);
  EXPECT_EQ(laptop_.Handed(), std::vector<std::string>{"in_fence 4"});
  EXPECT_EQ(laptop_.Drafts(), std::vector<std::string>{"ch_cara: at four"});
}

TEST_F(SecretaryHostsTest, WhatARevokedHostHeldIsTakenOverByTheOther) {
  BothSignedIn();
  const std::string worker = HoldOnDesk();
  ASSERT_EQ(laptop_.Quav({"device", "revoke", desk_id_, "--yes"}).code, 0);
  accounts_.ShowDevices("acc_bob");
  ASSERT_TRUE(laptop_.Within([&] { return laptop_.Status().value("state", 0) == 1; }))
      << laptop_.Status().dump();
  const std::string laptop_session = laptop_.Open("open-2");
  ASSERT_FALSE(laptop_session.empty());
  const std::string told = TakenOver(laptop_, laptop_session);
  // The account still lists Desk, revoked, by its name.
  EXPECT_THAT(told, ::testing::StartsWith("Moved to this device from Desk; ")) << told;
  EXPECT_THAT(told, HasSubstr(" (in_fence, with you)")) << told;
  EXPECT_THAT(told, HasSubstr(": chat_id ch_cara.")) << told;
  EXPECT_THAT(told, HasSubstr("session " + worker + " (asked).")) << told;
  EXPECT_EQ(laptop_.Drafts(), std::vector<std::string>{"ch_cara: at four"});
  EXPECT_EQ(laptop_.Handed(), std::vector<std::string>{"in_fence 2"});
}

}  // namespace
}  // namespace quav::cmd
