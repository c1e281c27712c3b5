// The account link through the program itself: `quav serve` in a home folder of its own with
// link.server at the scripted account server, and `quav auth ...` and `quav device ...` run
// against it as a person types them: a sign-in with a second factor, the link connected, a
// replay, a disconnect and a reconnect, another account's sign-in that switches stores and is
// adopted at the next start, a revoke of this device and a sign-out; the code commands, a
// profile edit and the removal of another owner's data; the signed-in person's pronouns in a
// session's instructions; sign-ins the server's answer fails, or that sign no one in, and the
// account a second factor's challenge names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/caller/server/testing/accounts.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/terminal_testing.h"
#include "base/file.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Said;

constexpr int kConnected = 3;
constexpr int kDisconnected = 4;

class LinkCommandsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    server::testing::Accounts::Account bob = Bob();
    bob.factor_code = "123456";
    accounts_.Add(bob);
    accounts_.Add({.id = "acc_cara",
                   .email = "cara@example.com",
                   .password = "pw",
                   .username = "cara",
                   .display_name = "Cara"});
    ConfigureLink(EchoSessions());
  }
  void TearDown() override { StopAnyHost(); }
  json Status() { return Json({"auth", "status"})["status"]; }
  // Waits for the host that serves by hand to leave on its own; its exit code.
  int Left() {
    int code = host_->Wait();
    host_.reset();
    host_out_.Reset();
    return code;
  }
  // Waits for the link state the status shows.
  bool AwaitLink(int state) {
    return Eventually([&] {
      Said s = Quav({"auth", "status", "--json"});
      json j = json::parse(s.printed, nullptr, false);
      return !j.is_discarded() && j["status"].value("link", 0) == state;
    });
  }
};

TEST_F(LinkCommandsTest, SignInWithASecondFactorStayLinkedSwitchRevokeAndSignOut) {
  Start();
  json out = Status();
  EXPECT_FALSE(out.value("signed_in", true));
  EXPECT_EQ(out.value("server", ""), server_->Url());
  const std::string device = out.value("device_id", "");

  // The password sign-in is answered with a challenge; the code completes it.
  json asked = Json({"auth", "login", "--email", "bob@example.com", "--password", "pw"});
  ASSERT_TRUE(asked.contains("challenge")) << asked.dump();
  const std::string challenge = asked["challenge"].value("id", "");
  const std::vector<std::string> second = {
      "auth",          "login",   "--email",         "bob@example.com",
      "--challenge",   challenge, "--factor-method", "totp",
      "--factor-code", "123456",  "--command-id",    "cmd-bob"};
  json in = Json(second);
  EXPECT_TRUE(in["status"].value("signed_in", false)) << in.dump();
  EXPECT_EQ(in["status"].value("username", ""), "bob");
  EXPECT_EQ(in["receipt"].value("outcome", 0), 1);
  EXPECT_EQ(accounts_.Devices().count(device), 1u);
  ASSERT_TRUE(AwaitLink(kConnected));
  // The same command id answers the stored sign-in.
  EXPECT_EQ(Json(second)["receipt"].value("outcome", 0), 2);

  // Another device disconnects this one; it links again when asked to.
  accounts_.Disconnect(device);
  ASSERT_TRUE(AwaitLink(kDisconnected));
  EXPECT_THAT(Status().value("link_error", ""), HasSubstr("quav device reconnect"));
  json back = Json({"device", "reconnect"});
  EXPECT_EQ(back["status"].value("link", 0), kConnected) << back.dump();

  // Another account's sign-in switches to a store of its own: the host leaves, and the next
  // command's host takes the waiting sign-in up.
  json cara = Json({"auth", "login", "--email", "cara@example.com", "--password", "pw"});
  EXPECT_EQ(cara["status"].value("username", ""), "cara") << cara.dump();
  const std::string cara_owner = cara["status"].value("owner", "");
  EXPECT_EQ(Left(), 0);
  json adopted = Status();
  EXPECT_TRUE(adopted.value("signed_in", false)) << adopted.dump();
  EXPECT_EQ(adopted.value("username", ""), "cara");
  EXPECT_EQ(adopted.value("owner", ""), cara_owner);
  ASSERT_EQ(adopted["other_owners"].size(), 1u) << adopted.dump();
  const std::string cara_device = adopted.value("device_id", "");
  ASSERT_TRUE(AwaitLink(kConnected));

  // Revoking this device ends the login here.
  json revoked = Json({"device", "revoke", cara_device, "--yes"});
  EXPECT_EQ(revoked["device"].value("id", ""), cara_device) << revoked.dump();
  json after = Status();
  EXPECT_FALSE(after.value("signed_in", true));
  EXPECT_EQ(after.value("sign_in_error", ""), "this device was revoked");
  EXPECT_TRUE(accounts_.Revoked(cara_device));

  // Signing out of an account's store returns the host to the owner local.
  json gone = Json({"auth", "logout"});
  EXPECT_FALSE(gone["status"].value("signed_in", true)) << gone.dump();
  EXPECT_EQ(gone["status"].value("owner", ""), "local");
  EXPECT_TRUE(Eventually([&] {
    Said s = Quav({"auth", "status", "--json"});
    json j = json::parse(s.printed, nullptr, false);
    return !j.is_discarded() && j["status"].value("owner", "") == "local";
  }));
}

// A host served by hand that leaves for the owner local's store at a sign-out says where the host
// went: the process that serves in its place, in the background, on the same socket.
TEST_F(LinkCommandsTest, AHostServedByHandSaysWhereTheHostWentAtASignOut) {
  Start();
  json in = Json({"auth", "login", "--email", "cara@example.com", "--password", "pw"});
  ASSERT_TRUE(in["status"].value("signed_in", false)) << in.dump();
  json gone = Json({"auth", "logout"});
  EXPECT_EQ(gone["status"].value("owner", ""), "local") << gone.dump();
  // What the host says until its output ends, as it leaves.
  std::string said;
  char buf[4096];
  for (pollfd p{host_out_.get(), POLLIN, 0}; ::poll(&p, 1, 60'000) > 0;) {
    const ssize_t n = ::read(host_out_.get(), buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(Left(), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      said, m,
      std::regex("quav: the host left to switch accounts and goes on in the background as "
                 "process ([0-9]+), serving (.*); its output goes to (.*)\n")))
      << said;
  EXPECT_EQ(m[2].str(), folders_.socket());
  EXPECT_EQ(m[3].str(), folders_.data() + "/daemon.log");
  // host status starts no host: until the one that took over answers, it says none runs.
  const int pid = std::stoi(m[1].str());
  json status;
  ASSERT_TRUE(Eventually([&] {
    Said s = Quav({"host", "status", "--json"});
    if (s.code != 0) return false;
    status = json::parse(s.printed, nullptr, false);
    return !status.is_discarded() && status["status"].value("pid", 0) == pid;
  })) << status.dump();
}

TEST_F(LinkCommandsTest, CodeCommandsProfileAndForgettingAnotherOwner) {
  Start();
  // Signed out, each code command reaches its operation on the server and shows its answer.
  struct Case {
    std::vector<std::string> args;
    const char* op;
    const char* field;  // a field of the server's answer the command shows
  };
  const Case cases[] = {
      {{"auth", "email-code", "--email", "dee@example.com", "--signup-code", "inv"},
       "identity.SendSignUpCode",
       "resend_at"},
      {{"auth", "reset-code", "--email", "cara@example.com"},
       "identity.SendPasswordResetCode",
       "expires_at"},
      {{"auth", "signin-factor", "--challenge", "ch_9", "--kind", "totp"},
       "identity.StartSecondFactor",
       "secret"},
      {{"auth", "signin-code", "--challenge", "ch_9"}, "identity.SendSignInCode", "expires_at"},
  };
  for (const Case& c : cases) {
    json got = Json(c.args);
    EXPECT_TRUE(got.contains(c.field)) << c.args[1] << ": " << got.dump();
    EXPECT_EQ(server_->RequestsOf(c.op).size(), 1u) << c.args[1];
  }
  EXPECT_FALSE(Status().value("signed_in", true));

  // A profile edit reaches the account and the login here.
  json in = Json({"auth", "login", "--email", "cara@example.com", "--password", "pw"});
  ASSERT_TRUE(in["status"].value("signed_in", false)) << in.dump();
  const std::string cara_owner = in["status"].value("owner", "");
  json edited = Json({"auth", "profile", "--display-name", "Cara C", "--pronouns", "she"});
  EXPECT_EQ(edited["status"].value("display_name", ""), "Cara C") << edited.dump();
  EXPECT_EQ(accounts_.Find("cara@example.com")->display_name, "Cara C");
  EXPECT_EQ(Status().value("display_name", ""), "Cara C");

  // Another account's sign-in leaves Cara's store on this device; it can be removed from here,
  // but not the store the host runs now.
  accounts_.Add({.id = "acc_dan",
                 .email = "dan@example.com",
                 .password = "pw",
                 .username = "dan",
                 .display_name = "Dan"});
  json dan = Json({"auth", "login", "--email", "dan@example.com", "--password", "pw"});
  const std::string dan_owner = dan["status"].value("owner", "");
  EXPECT_EQ(Left(), 0);
  json status = Status();
  EXPECT_EQ(status.value("owner", ""), dan_owner) << status.dump();
  ASSERT_EQ(status["other_owners"].size(), 1u) << status.dump();
  EXPECT_EQ(status["other_owners"][0].value("owner", ""), cara_owner);

  Said running = Quav({"auth", "forget", dan_owner, "--confirmed", "--yes"});
  EXPECT_NE(running.code, 0);
  EXPECT_THAT(running.out, HasSubstr("this is the owner the host runs now"));
  json forgot = Json({"auth", "forget", cara_owner, "--confirmed", "--yes"});
  EXPECT_TRUE(forgot["status"].value("other_owners", json::array()).empty()) << forgot.dump();
  EXPECT_TRUE(Status().value("other_owners", json::array()).empty());
  Said again = Quav({"auth", "forget", cara_owner, "--confirmed", "--yes"});
  EXPECT_NE(again.code, 0);
  EXPECT_THAT(again.out, HasSubstr(cara_owner));
}

// A session of the signed-in person is told their pronouns as the account gives them: an echo
// session's new chat answers "instructions?" with its run's instructions.
TEST_F(LinkCommandsTest, ASessionOfTheSignedInPersonIsToldTheirPronouns) {
  accounts_.Add({.id = "acc_eve",
                 .email = "eve@example.com",
                 .password = "pw",
                 .username = "eve",
                 .display_name = "Eve",
                 .pronouns = 2});
  Start();
  json in = Json({"auth", "login", "--email", "eve@example.com", "--password", "pw"});
  ASSERT_TRUE(in["status"].value("signed_in", false)) << in.dump();
  Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/demo"});
  const std::string id = NewSession("demo");
  Json({"session", "send", id, "--text", "instructions?"});
  const std::string reply = Reply(id);
  EXPECT_THAT(reply, HasSubstr("\nowner: eve (she/her)\n")) << reply;
}

// Signing out of an account's store while a session works stops that session as quav switches
// owners: on a pipe the refusal names --yes, which signs out; at a terminal it is asked about,
// and a yes signs out.
TEST_F(LinkCommandsTest, ASignOutThatStopsAWorkingSessionTakesYesOrAsks) {
  Start();
  const std::vector<std::string> cara = {"auth",       "login", "--email", "cara@example.com",
                                         "--password", "pw"};
  json in = Json(cara);
  ASSERT_TRUE(in["status"].value("signed_in", false)) << in.dump();
  Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/demo"});
  const std::string id = NewSession("demo");
  auto working = [&] {
    Json({"session", "send", id, "--text", "slowly 60s long"});
    return Eventually([&] {
      return Json({"session", "view", id})["summary"]["runtime"].value("readiness", 0) == 2;
    });
  };
  auto signed_out = [&] {
    return Eventually([&] {
      Said s = Quav({"auth", "status", "--json"});
      json j = json::parse(s.printed, nullptr, false);
      return !j.is_discarded() && j["status"].value("owner", "") == "local" &&
             !j["status"].value("signed_in", true);
    });
  };
  ASSERT_TRUE(working());

  Said piped = Quav({"auth", "logout"});
  EXPECT_EQ(piped.code, 5) << piped.out;
  EXPECT_THAT(piped.err, HasSubstr("1 sessions working, starting or waiting on you stop as quav "
                                   "switches ("));
  EXPECT_THAT(piped.err, HasSubstr("\nquav: pass --yes to sign out all the same\n")) << piped.err;
  {
    testing::Typing no(folders_.flags(), {"auth", "logout"});
    ASSERT_TRUE(no.Saw("1 session(s) working, starting or waiting on you stop as quav switches ("))
        << no.Out();
    ASSERT_TRUE(no.Saw("). Sign out? Type y to continue: ")) << no.Out();
    no.Type("n\r");
    EXPECT_EQ(no.End(), 1) << no.Out();
    EXPECT_THAT(no.Out(), HasSubstr("quav: not confirmed"));
  }
  EXPECT_TRUE(Status().value("signed_in", false));
  {
    testing::Typing yes(folders_.flags(), {"auth", "logout"});
    ASSERT_TRUE(yes.Saw("). Sign out? Type y to continue: ")) << yes.Out();
    yes.Type("y\r");
    EXPECT_EQ(yes.End(), 0) << yes.Out();
  }
  EXPECT_EQ(Left(), 0);
  ASSERT_TRUE(signed_out());

  // Signed in again, the host goes back to the account's store, where the session is.
  Json(cara);
  ASSERT_TRUE(Eventually([&] { return Status().value("username", "") == "cara"; }));
  ASSERT_TRUE(working());
  Said yes = Quav({"auth", "logout", "--yes"});
  EXPECT_EQ(yes.code, 0) << yes.out;
  EXPECT_TRUE(signed_out());
}

// A first sign-in with work made signed out asks what becomes of it by the flag that answers
// it, and says nothing of signing in, which is what it does; given the flag, it signs in.
TEST_F(LinkCommandsTest, AFirstSignInWithWorkMadeSignedOutNamesTheFlagThatAnswers) {
  Start();
  Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/demo"});
  NewSession("demo");
  const std::vector<std::string> cara = {"auth",       "login", "--email", "cara@example.com",
                                         "--password", "pw"};
  Said refused = Quav(cara);
  EXPECT_EQ(refused.code, 5) << refused.out;
  EXPECT_THAT(refused.err, HasSubstr("were made signed out"));
  EXPECT_THAT(refused.err,
              ::testing::EndsWith("\nquav: sign in again with --local-work move|keep\n"))
      << refused.err;
  EXPECT_THAT(refused.err, Not(HasSubstr("quav auth login"))) << refused.err;
  std::vector<std::string> keep = cara;
  keep.insert(keep.end(), {"--local-work", "keep"});
  Said kept = Quav(keep);
  EXPECT_EQ(kept.code, 0) << kept.out;
  // The host leaves for the account's store; the one that takes over is stopped after the test.
  EXPECT_EQ(Left(), 0);
}

// A sign-in that meets something other than an account server's answer says so in one line at
// the terminal: the server's address and what happened there. Nothing is advised that would not
// help a sign-in: not starting this host (it answered), not syncing a copy, not an update. What is
// no HTTP, or more than any answer of the server, is read no further and said so.
TEST_F(LinkCommandsTest, ASignInTheServerFailsIsOneLineOfTheServerAndWhatHappenedThere) {
  Start();
  const std::string host = server_->Url().substr(std::string("http://").size());
  const std::vector<std::string> login = {"auth",       "login", "--email", "bob@example.com",
                                          "--password", "pw"};
  std::string noise(4096, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 131 + 7) % 256);
  // Read no further than 4 MiB, whatever generation the server says it is.
  const std::string too_large = "what " + host +
                                " answered does not read as an account server's answer \\(it is "
                                "over 4194304 bytes, more than the server answers\\): check that "
                                "it is the account server's address";
  struct Case {
    const char* name;
    const char* op;  // the operation of the server that answers so
    server::testing::Reply reply;
    std::vector<std::string> args;
    std::string said;      // the one line, as a pattern
    bool foreign = false;  // the server sends no contract headers
  } cases[] = {
      {"silent", "CreateLoginSession", server::testing::Reply::Silent(), login,
       "the server at " + host + " did not answer: it stayed silent for [0-9]+s"},
      {"garbage", "CreateLoginSession", server::testing::Reply::Json("\x01garbage{{"), login,
       "what " + host +
           " answered does not read as an account server's answer \\(.+\\): check that it is "
           "the account server's address"},
      {"4 KB that are no HTTP", "CreateLoginSession", server::testing::Reply::Garbage(noise), login,
       "what " + host +
           " answered does not read as an account server's answer \\(it is not HTTP\\): check "
           "that it is the account server's address"},
      {"200 MB", "CreateLoginSession", server::testing::Reply::Large(size_t{200} << 20), login,
       too_large},
      {"200 MB of no generation", "CreateLoginSession",
       server::testing::Reply::Large(size_t{200} << 20), login, too_large, true},
      {"cut short", "CreateLoginSession", server::testing::Reply::Cut(R"({"token":"t)", 300), login,
       "the answer of the server at " + host + " broke off: POST " + server_->Url() +
           "/identity/v1/sessions: transfer closed with [0-9]+ bytes remaining to read"},
      {"a web page", "CreateLoginSession",
       server::testing::Reply::Page("<!doctype html><title>Welcome</title>"), login,
       host + " answered with a web page, not as an account server does: check that it is the "
              "account server's address"},
      // A header line larger than any HTTP client reads is the answer's fault, not this
      // machine's memory.
      {"a 1 MiB header", "CreateLoginSession",
       server::testing::Reply::Json("{}").With("X-Large", std::string(size_t{1} << 20, 'a')), login,
       "what " + host +
           " answered does not read as an account server's answer \\(its head is larger than the "
           "server's answers\\): check that it is the account server's address"},
      {"a web page for a code",
       "SendPasswordResetCode",
       server::testing::Reply::Page("<html>Welcome</html>"),
       {"auth", "reset-code", "--email", "bob@example.com"},
       host + " answered with a web page, not as an account server does: check that it is the "
              "account server's address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign) {
      server_->SetContract(std::nullopt, std::nullopt);
    } else {
      server_->SetContract("8", "8");
    }
    server_->Answer("identity", c.op, c.reply);
    Said s = testing::OnTerminal(folders_.flags(), c.args, testing::English());
    EXPECT_EQ(s.code, 7) << s.out;
    EXPECT_THAT(s.out, ::testing::MatchesRegex("quav: unavailable: " + c.said + "\n"));
  }
  EXPECT_FALSE(Status().value("signed_in", true));
}

// A success without the contract headers reads as a server of generation 0: the refusal says so
// as the contract has it, and what follows it leads to the address, never to an update of this
// quav, which is the newer one and needs none.
TEST_F(LinkCommandsTest, AnAnswerWithoutContractHeadersPointsToTheAddressNotToAnUpdate) {
  Start();
  const std::string host = server_->Url().substr(std::string("http://").size());
  const std::vector<std::string> login = {"auth",       "login", "--email", "bob@example.com",
                                          "--password", "pw"};
  server_->SetContract(std::nullopt, std::nullopt);
  server_->Answer("identity", "CreateLoginSession", server::testing::Reply::Json("{}"));
  const std::map<std::string, std::string> chinese = {
      {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}};
  Said english = testing::OnTerminal(folders_.flags(), login, testing::English());
  EXPECT_EQ(english.code, 5);
  EXPECT_EQ(english.out,
            "quav: failed precondition: the server says: the server at " + host +
                " runs an older quav (its contracts are generation 0, this quav's 8); its "
                "operator updates it\nquav: its answer carried no contract header: check that " +
                host + " is quav's account server (quav config get link.server)\n");
  Said zh = testing::OnTerminal(folders_.flags(), login, chinese);
  EXPECT_EQ(zh.code, 5);
  EXPECT_THAT(zh.out,
              ::testing::EndsWith("quav: 应答没有带契约头：请确认 " + host +
                                  " 是 quav 的账号服务器（quav config get link.server）\n"));
  Said piped = Quav(login);
  EXPECT_EQ(piped.code, 5);
  EXPECT_THAT(piped.err, ::testing::EndsWith("quav: its answer carried no contract header: check "
                                             "that " +
                                             host +
                                             " is quav's account server (quav config get "
                                             "link.server)\n"));
  for (const Said& s : {english, zh, piped}) {
    EXPECT_THAT(s.out, Not(HasSubstr("update apply")));
  }
  EXPECT_FALSE(Status().value("signed_in", true));
}

// A server whose answer signs no one in, by any road of the sign-in: an empty object, a token for
// no account, an account with no id. The command fails as on what does not read as the server's
// answer, a token it carried is ended on the server, no device is registered, no owner folder is
// made and the host stays signed out.
TEST_F(LinkCommandsTest, ASignInAnsweredWithNoOneSignsNoOneIn) {
  Start();
  const std::string host = server_->Url().substr(std::string("http://").size());
  struct Road {
    const char* road;
    const char* op;
    std::vector<std::string> args;
  } roads[] = {
      {"a password",
       "CreateLoginSession",
       {"auth", "login", "--email", "bob@example.com", "--password", "pw"}},
      {"a second factor",
       "CompleteSignIn",
       {"auth", "login", "--email", "bob@example.com", "--challenge", "ch_1", "--factor-method",
        "totp", "--factor-code", "123456"}},
      {"a restore ticket",
       "RestoreMyAccount",
       {"auth", "login", "--email", "bob@example.com", "--password", "pw", "--restore-ticket",
        "rt_1"}},
  };
  struct Answer {
    const char* body;
    const char* why;
    bool token;  // the answer carries a token, to be ended
  } answers[] = {
      {"{}", "no token and no second factor to ask for", false},
      {R"({"token":"tok-1","expires_at":"2099-01-01T00:00:00.000Z"})", "a token for no account",
       true},
      {R"({"token":"tok-1","expires_at":"2099-01-01T00:00:00.000Z",)"
       R"("account":{"username":"ada","display_name":"Ada"}})",
       "an account with no id", true},
  };
  server_->Answer("devices", "RegisterDevice", server::testing::Reply::Json("{}"));
  for (const Road& r : roads) {
    const std::string op = std::string("identity.") + r.op;
    for (const Answer& a : answers) {
      SCOPED_TRACE(std::string(r.road) + ", " + a.why);
      server_->Answer("identity", r.op, server::testing::Reply::Json(a.body));
      const size_t asked = server_->RequestsOf(op).size();
      const size_t ended = server_->RequestsOf("identity.EndLoginSession").size();
      Said s = testing::OnTerminal(folders_.flags(), r.args, testing::English());
      EXPECT_EQ(s.code, 7) << s.out;
      EXPECT_EQ(s.out, "quav: unavailable: what " + host +
                           " answered does not read as an account server's answer (it is no "
                           "sign-in: " +
                           a.why + "): check that it is the account server's address\n");
      EXPECT_EQ(server_->RequestsOf(op).size(), asked + 1);
      const std::vector<server::testing::Request> ends =
          server_->RequestsOf("identity.EndLoginSession");
      ASSERT_EQ(ends.size(), ended + (a.token ? 1 : 0));
      if (a.token) EXPECT_EQ(ends.back().header.Get("Authorization"), "Bearer tok-1");
    }
  }
  EXPECT_TRUE(server_->RequestsOf("devices.RegisterDevice").empty());
  json after = Status();
  EXPECT_FALSE(after.value("signed_in", true)) << after.dump();
  EXPECT_EQ(after.value("owner", ""), "local");
  EXPECT_EQ(base::ListDir(folders_.data() + "/owners"), std::vector<std::string>{"local"});
}

}  // namespace
}  // namespace quav::cmd
