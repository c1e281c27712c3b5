// The secretary through the program itself: `quav serve` signed out with the secretary on, on
// the echo harness; its status, its conversation opened in its own folder, the change mark's
// wait, the doctor's finding and the refusal of an open while it is off; signed in, the device
// that hosts it, its status reported, and a running conversation told who signed in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/caller/server/testing/device_data_routes.h"
#include "app/caller/server/testing/settings_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "base/context.h"
#include "base/duration.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/devices.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Said;

class SecretaryCommandsTest : public testing::AccountHostTest {
 protected:
  void StartWith(bool enabled) {
    json sections = EchoSessions();
    sections["secretary"] = {{"enabled", enabled}, {"harness", "echo"}};
    ConfigureLink(sections);
    Start();
  }
};

TEST_F(SecretaryCommandsTest, SignedOutItRunsHereAndOpensItsConversation) {
  StartWith(true);
  json status = Json({"secretary", "status"});
  ASSERT_TRUE(status.contains("secretary")) << status.dump();
  EXPECT_EQ(status["secretary"].value("state", 0), 1) << status.dump();
  EXPECT_FALSE(status["secretary"].contains("inbox_host")) << status.dump();

  json opened = Json({"secretary", "open", "--command-id", "open-1"});
  ASSERT_TRUE(opened["secretary"].contains("session")) << opened.dump();
  const json session = opened["secretary"]["session"]["session"];
  EXPECT_EQ(opened["receipt"].value("outcome", 0), 1) << opened.dump();
  json again = Json({"secretary", "open", "--command-id", "open-1"});
  EXPECT_EQ(again["receipt"].value("outcome", 0), 2) << again.dump();
  EXPECT_EQ(again["secretary"]["session"]["session"].value("id", ""), session.value("id", ""));
  EXPECT_THAT(session.value("workdir", ""), HasSubstr("/secretary")) << session.dump();
  struct stat st {};
  ASSERT_EQ(::stat(session.value("workdir", "").c_str(), &st), 0) << session.dump();
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Said doctor = Quav({"host", "doctor"});
  EXPECT_THAT(doctor.out, HasSubstr("ready, on echo")) << doctor.out;

  // The wait answers at once for a mark not the current one, and the next change for it.
  const int64_t mark = Json({"secretary", "wait"}).value("mark", int64_t{0});
  Said waited;
  std::thread waiter([&] {
    waited = Quav(
        {"secretary", "wait", "--after", std::to_string(mark), "--wait-ms", "30000", "--json"});
  });
  Said set = Quav({"config", "set", "secretary.instructions", "Be brief."});
  waiter.join();
  EXPECT_EQ(set.code, 0) << set.out;
  EXPECT_EQ(waited.code, 0) << waited.out;
  const json woken = json::parse(waited.printed, nullptr, false);
  EXPECT_GT(woken.value("mark", int64_t{0}), mark) << waited.out;
}

TEST_F(SecretaryCommandsTest, OffAnOpenIsRefusedNamingTheSetting) {
  StartWith(false);
  EXPECT_EQ(Json({"secretary", "status"})["secretary"].value("state", 0), 2);
  Said open = Quav({"secretary", "open"});
  EXPECT_NE(open.code, 0) << open.out;
  EXPECT_THAT(open.out, HasSubstr("secretary.enabled")) << open.out;
  // Turned on by hand, it runs here at once; off again, it is refused again.
  EXPECT_EQ(Quav({"config", "set", "secretary.enabled", "true"}).code, 0);
  EXPECT_EQ(Json({"secretary", "status"})["secretary"].value("state", 0), 1);
  EXPECT_EQ(Quav({"config", "set", "secretary.enabled", "false"}).code, 0);
  EXPECT_THAT(Quav({"secretary", "open"}).out, HasSubstr("secretary.enabled"));
}

// Signed in, the account's devices settings name the secretary's host.
class SecretaryAccountTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    settings_.Add("devices", "secretary.inbox_host", "");
    settings_.Add("devices", "secretary.allow", "read");
    settings_.Add("devices", "secretary.enabled", "false");
  }
  void StartSignedIn() {
    json sections = EchoSessions();
    sections["secretary"] = {{"enabled", true}, {"harness", "echo"}, {"allow", "local"}};
    ConfigureLink(sections);
    Start();
    device_ = SignInBob();
  }
  json Status() { return Json({"secretary", "status"})["secretary"]; }
  // What the conversation's run was told: the echo agent's answer to "instructions?", sent now.
  std::string Told(const std::string& session) {
    const std::string asked =
        Json({"session", "send", session, "--text", "instructions?"})["message"].value("id", "");
    for (int i = 0; i < 30; ++i) {
      json page = Json({"session", "messages", session, "--limit", "200"});
      bool past = false;
      for (const json& m : page.value("items", json::array())) {
        past = past || m.value("id", "") == asked;
        if (past && m.value("author", 0) == 2 && m.value("final", false)) {
          return m.value("text", "");
        }
      }
      // Not answered yet: waits for the next message.
      Quav({"session", "messages", session, "--after", std::to_string(page.value("next", 0)),
            "--wait-ms", "10000"});
    }
    return "";
  }
  // The id of the session's run; empty while it has none that is ready.
  std::string ReadyRun(const std::string& session) {
    json run = Json({"session", "view", session})["summary"].value("runtime", json::object());
    return run.value("state", 0) == 2 ? run.value("id", "") : "";
  }

  server::testing::SettingsRoutes settings_{*server_};
  server::testing::DeviceDataRoutes data_{*server_};
  std::string device_;
};

TEST_F(SecretaryAccountTest, NoHostNamedThisDeviceClaimsItAndCarriesItsSettingsOnce) {
  StartSignedIn();
  json opened = Json({"secretary", "open", "--command-id", "open-1"});
  EXPECT_EQ(settings_.Value("secretary.inbox_host"), device_);
  json s = Status();
  EXPECT_EQ(s.value("state", 0), 1) << s.dump();
  EXPECT_EQ(s.value("inbox_host", ""), device_) << s.dump();
  EXPECT_TRUE(s.value("this_inbox_host", false)) << s.dump();
  // This host's own values went to the account, once.
  EXPECT_EQ(settings_.Value("secretary.allow"), "local");
  EXPECT_EQ(settings_.Value("secretary.enabled"), "true");
  const size_t sets = settings_.Sets().size();
  Status();
  Json({"secretary", "open", "--command-id", "open-2"});
  EXPECT_EQ(settings_.Sets().size(), sets);
}

TEST_F(SecretaryAccountTest, AnotherDeviceNamedItRunsThereAndItsNameIsShown) {
  accounts_.AddDevice("acc_bob", "dev_other", "Laptop");
  settings_.Add("devices", "secretary.inbox_host", "dev_other");
  StartSignedIn();
  json s = Status();
  EXPECT_EQ(s.value("state", 0), 4) << s.dump();
  EXPECT_EQ(s.value("reason", ""), "the account's secretary runs on Laptop") << s.dump();
  EXPECT_FALSE(s.value("this_inbox_host", true)) << s.dump();
  Said open = Quav({"secretary", "open"});
  EXPECT_NE(open.code, 0) << open.out;
  EXPECT_THAT(open.out, HasSubstr("no secretary on this host")) << open.out;
  EXPECT_EQ(settings_.Value("secretary.inbox_host"), "dev_other");

  // Made the host by hand, it runs here.
  json made = Json({"secretary", "inbox-host"});
  EXPECT_EQ(settings_.Value("secretary.inbox_host"), device_);
  EXPECT_EQ(made["secretary"].value("state", 0), 1) << made.dump();
  EXPECT_TRUE(made["secretary"].value("this_inbox_host", false)) << made.dump();
}

TEST_F(SecretaryAccountTest, ItsStatusIsReportedToTheAccount) {
  StartSignedIn();
  Json({"secretary", "open", "--command-id", "open-1"});
  const std::string session = Status()["session"]["session"].value("id", "");
  ASSERT_FALSE(session.empty());
  // Reported by the main loop once the conversation runs here.
  EXPECT_TRUE(data_.AwaitSecretary(
      base::Context().WithTimeout(60 * base::kSecond),
      [&](const api::ReportSecretaryRequest& r) { return r.GetSession() == session; }));
  const api::ReportSecretaryRequest last = data_.Secretaries().back();
  EXPECT_EQ(last.ID, device_);
  EXPECT_THAT(last.State, ::testing::AnyOf("idle", "busy")) << last.String();
}

// A conversation that runs while the host is signed out is told who signs in: its run, idle,
// starts again in the same conversation at the sign-in, so that the first turn after the
// sign-in's answer is told with instructions naming the person's pronouns.
TEST_F(SecretaryAccountTest, ARunningConversationIsToldThePersonWhoSignsIn) {
  accounts_.Add({.id = "acc_ada",
                 .email = "ada@example.com",
                 .password = "pw",
                 .username = "ada",
                 .display_name = "Ada",
                 .pronouns = 3});
  json sections = EchoSessions();
  sections["secretary"] = {{"enabled", true}, {"harness", "echo"}, {"allow", "local"}};
  ConfigureLink(sections);
  Start();
  json opened = Json({"secretary", "open", "--command-id", "open-1"});
  const std::string id = opened["secretary"]["session"]["session"].value("id", "");
  ASSERT_FALSE(id.empty()) << opened.dump();
  const std::string before = ReadyRun(id);
  ASSERT_FALSE(before.empty());
  const std::string signed_out = Told(id);
  ASSERT_THAT(signed_out, HasSubstr("You are the person's secretary"));
  EXPECT_THAT(signed_out, Not(HasSubstr("pronouns are")));

  json in = Json({"auth", "login", "--email", "ada@example.com", "--password", "pw"});
  ASSERT_TRUE(in["status"].value("signed_in", false)) << in.dump();
  EXPECT_THAT(Told(id), HasSubstr("\n\nada's pronouns are they/them."));
  const std::string now = ReadyRun(id);
  EXPECT_FALSE(now.empty());
  EXPECT_NE(now, before) << "the run was not started again";
  EXPECT_EQ(Status()["session"]["session"].value("id", ""), id) << "the same conversation";
}

}  // namespace
}  // namespace quav::cmd
