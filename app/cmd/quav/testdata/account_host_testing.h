// What the tests of the account's commands through the program itself share: a host whose
// configuration sets link.server to the scripted account server, and that server's accounts.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/file.h"

namespace quav::cmd::testing {

class AccountHostTest : public AgentHostTest {
 protected:
  // Bob's account, signed in to with "pw"; a test adds to it what it needs more.
  static server::testing::Accounts::Account Bob() {
    return {.id = "acc_bob",
            .email = "bob@example.com",
            .password = "pw",
            .username = "bob",
            .display_name = "Bob"};
  }

  // Writes the configuration: the sections given, with link.server at the account server.
  void ConfigureLink(json sections = json::object()) {
    sections["link"]["server"] = server_->Url();
    base::MakeDirs(folders_.config(), 0700);
    base::WriteFileAtomic(folders_.config() + "/entrypoint.json", sections.dump());
  }

  // The configuration's session section with one harness, "echo", that runs `cat`.
  static json EchoSessions() {
    return json{
        {"session", {{"harnesses", {{"echo", {{"adapter", "echo"}, {"command", {"cat"}}}}}}}}};
  }

  // Signs Bob in through the program; the device id this host was given. A test whose sign-in
  // failed fails here, and its body does not run when this is called from SetUp.
  std::string SignInBob() {
    json in = Json({"auth", "login", "--email", "bob@example.com", "--password", "pw"});
    [&] { ASSERT_TRUE(in["status"].value("signed_in", false)) << in.dump(); }();
    return in["status"].value("device_id", "");
  }

  // Bob's account on the server, the host started on the sections (with link.server at the
  // server) and Bob signed in through the program; the device id this host was given.
  std::string StartSignedIn(json sections = json::object()) {
    accounts_.Add(Bob());
    ConfigureLink(std::move(sections));
    Start();
    return SignInBob();
  }

  // Whether the host's device link came to the server within the host's wait. A signed-in host
  // opens it a moment after the sign-in has answered; only then do the records put on the devices
  // feed (sent to the links open at the time) reach it, and does the server count this device
  // online.
  bool HostLinked() {
    return server_->AwaitLink(base::Context().WithTimeout(kHostWait.count() * base::kSecond)) !=
           nullptr;
  }

  // Held by pointer, so that a test can take the server away under a running host.
  std::unique_ptr<server::testing::AccountServer> server_ =
      std::make_unique<server::testing::AccountServer>();
  server::testing::Accounts accounts_{*server_};
};

}  // namespace quav::cmd::testing
