// What a person reads of the host's and the account's results: `quav` on a pseudo terminal, the
// local zone fixed. The settings against `quav serve` signed in to the scripted account server;
// the results of routes that a scripted host answers (the self-update's, the account's records)
// as the host would pass them on.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/caller/server/testing/settings_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/terminal_testing.h"
#include "app/pkg/client/testing/scripted_host.h"
#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/model/record.h"
#include "server/api/routes/routes.h"

namespace quav::cmd {
namespace {

using testing::Said;

Said OnTerminal(const std::map<std::string, std::string>& flags,
                const std::vector<std::string>& args) {
  return testing::OnTerminal(flags, args, {{"TZ", "JST-9"}});
}

// A command and what it says.
struct Case {
  std::vector<std::string> args;
  std::string said;
};

class SettingRenderingsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    settings_.Add("chat", "chat.tone", "warm");
    settings_.Add("voice", "voice.key", "");
    settings_.Secret("voice.key");
    ConfigureLink();
    Start();
    SignInBob();
  }
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string line;
      for (const std::string& a : c.args) line += a + " ";
      Said s = OnTerminal(folders_.flags(), c.args);
      EXPECT_EQ(s.out, c.said) << line;
      EXPECT_EQ(s.code, 0) << line << s.out;
    }
  }

  server::testing::SettingsRoutes settings_{*server_};
};

TEST_F(SettingRenderingsTest, GetSetAndResetSayWhereAValueComesFromAndWhenItApplies) {
  Check({
      {{"config", "get", "host.daemon_grace"},
       "host.daemon_grace = 0s (the default)\n"
       "Stay after the last UI: How long a host started by a UI stays after the last UI has "
       "gone.\n"
       "Values: 0s to 24h, or 0s: until stopped\n"},
      {{"config", "set", "host.daemon_grace", "5m"},
       "host.daemon_grace = 5m (applies when the host restarts; until then it runs with 0s)\n"},
      {{"config", "set", "session.linger", "10m"}, "session.linger = 10m (applies now)\n"},
      {{"config", "set", "host.startup_check_timeout", "30s"},
       "host.startup_check_timeout = 30s (applies when the host restarts; until then it runs "
       "with 20s)\n"},
      {{"config", "reset", "host.startup_check_timeout", "--yes"},
       "host.startup_check_timeout = 20s, its default (applies now)\n"},
      {{"config", "set", "chat.tone", "cool"},
       "chat.tone = cool (kept with your account; applies now, on every device)\n"},
      // A secret shows whether it is set, never its value.
      {{"config", "get", "voice.key"}, "voice.key is not set (the default)\nvoice.key: \n"},
      {{"config", "set", "voice.key", "hunter2"},
       "voice.key is set (kept with your account; applies now, on every device)\n"},
      {{"config", "get", "voice.key"}, "voice.key is set (kept with your account)\nvoice.key: \n"},
  });
}

// The operation of the command's words in the route table.
const routes::Op& OpOf(std::string_view words) {
  for (auto services : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& sv : services) {
      for (const routes::Op& op : sv.Ops) {
        if (op.CLI == words) return op;
      }
    }
  }
  throw base::Error("no command " + std::string(words));
}

// The commands reach a scripted host as they reach a resident one.
class ScriptedRenderingsTest : public ::testing::Test {
 protected:
  // Scripts the answer of the operation of those words: the JSON given, with the members it
  // leaves out that the answer must hold written as their zero values.
  void Answer(std::string_view words, std::string_view json) {
    const routes::Op& op = OpOf(words);
    std::shared_ptr<void> r = api::model::NewRecord(*op.result_type);
    api::model::ReadJSON(json, *op.result_type, r.get());
    host_.Answer(std::string(op.Service) + " " + std::string(op.Name),
                 api::model::WriteJSON(*op.result_type, r.get()));
  }
  Said Words(const std::vector<std::string>& args) {
    std::map<std::string, std::string> flags = folders_.flags();
    flags["socket"] = host_.socket();
    return OnTerminal(flags, args);
  }

  struct Scripted {
    std::vector<std::string> args;
    std::string answer;  // of the command's own operation
    std::string said;
    std::string json = {};  // what --json prints of the answer, when given
  };
  void Check(const std::vector<Scripted>& cases) {
    for (const Scripted& c : cases) {
      std::string words = c.args[0] + " " + c.args[1];
      Answer(words, c.answer);
      Said s = Words(c.args);
      EXPECT_EQ(s.out, c.said) << words;
      EXPECT_EQ(s.code, 0) << words << s.out;
      if (c.json.empty()) continue;
      std::vector<std::string> args = c.args;
      args.push_back("--json");
      Said j = Words(args);
      EXPECT_EQ(j.out, c.json) << words << " --json";
    }
  }

  testing::HostFolders folders_;
  client::testing::ScriptedHost host_;
};

constexpr char kNotes[] =
    R"("notes":[{"version":"1.3.0","counts":{},"date":"2026-12-01","line":{"en":"Faster","zh":"z"},
        "notes":[{"pr":1,"type":"fix","en":"Fixed a crash"},{"pr":2,"type":"internal","en":"x"}],
        "unwritten":[{"pr":412,"title":"Speed up search"}]}],
      "brings":{"en":"a crash fixed","zh":"z"})";

TEST_F(ScriptedRenderingsTest, UpdatesAndReleaseNotes) {
  const std::string staged =
      R"({"update":{"current":"1.1.0","latest":"1.3.0","available":true,"why":"held",
          "staged":"1.3.0","checked_at":"2026-12-30T00:00:00Z",)" +
      std::string(kNotes) + "}}";
  const std::string head =
      "quav 1.3.0 is put together and checked (this is 1.1.0): quav switches to it when every "
      "quav UI is closed, and the next start runs it; quav update apply switches now\n";
  Check({
      {{"update", "check"},
       staged,
       head + "What it brings: a crash fixed (quav update check --notes lists them)\n"},
      {{"update", "check", "--notes"},
       staged,
       head + "\nquav 1.3.0 (2026-12-01): Faster\n  Fixed:\n  - Fixed a crash\n  No note written:\n"
              "  - #412 Speed up search\n"},
      {{"update", "notes"},
       R"({"releases":[{"version":"1.3.0","counts":{},"unwritten":[],"line":{"en":"","zh":""},"summary":{"line":{"en":"","zh":""},"items":[{"type":"fix","en":"Crash gone"}]},
           "notes":[{"pr":1,"type":"fix","en":"Fixed a crash"}]},
           {"version":"1.2.0","counts":{},"unwritten":[],"notes":[],"line":{"en":"","zh":""},
            "summary":{"line":{"en":"","zh":""},"items":[{"type":"feature","en":"Voices"}]}}]})",
       "\nquav 1.3.0\n  - Crash gone\n\nquav 1.2.0\n  - Voices\n"
       "\nquav update notes --full lists every change of each release too.\n"},
      {{"update", "notes", "--full"},
       R"({"releases":[{"version":"1.3.0","counts":{},"unwritten":[],"line":{"en":"","zh":""},"summary":{"line":{"en":"","zh":""},"items":[{"type":"fix","en":"Crash gone"}]},
           "notes":[{"pr":1,"type":"fix","en":"Fixed a crash"}]}]})",
       "\nquav 1.3.0\n  - Crash gone\n  The full record:\n    Fixed:\n    - Fixed a crash\n"},
      {{"update", "restart", "--version", "1.3.0", "--yes"},
       R"({"version":"1.3.0","runs":1,"receipt":{"command_id":"c","outcome":1,
           "recorded_at":"2026-12-30T00:00:00Z"}})",
       "restarting into quav 1.3.0; 1 run(s) stop, their conversation history is kept\n"},
  });
}

TEST_F(ScriptedRenderingsTest, VoiceIdentitiesOrganisationsAndInvitations) {
  const std::string invite =
      R"({"invitation":{"org":"acme","username":"cy","role":2,"invited_by":"ann",
          "invited_at":"2026-12-30T00:00:00Z","expires_at":"2027-01-06"},"created":true,
          "code":"K-1","code_expires_at":"2027-01-01"})";
  const std::string invited =
      "Invited cy to acme as member; the invitation waits for their answer until 2027-01-06\n"
      "No account had the username cy: the invitation made it.\n"
      "Give them this one-time code, shown only now (valid until 2027-01-01):\n\n  K-1\n\n"
      "They set their password and sign in with:\n\n  ";
  const std::string accept = "\n\nthen accept with: quav invitation accept acme\n";
  Check({
      {{"voice", "status"},
       R"({"voice":{"recognize":true,"synthesize":true,"month":"2026-12","max_seconds":60,
           "voice":"mei","voices":[],"spent_micro":1250000,"cap_micro":50000000,"reserve_micro":3000}})",
       "The server recognises and synthesises speech.\n"
       "This month (2026-12, UTC): 1.25 yuan spent of 50, 0.003 of it kept in reserve.\n"
       "Voice: mei; a sentence may last 60 s.\n"},
      {{"auth", "login-list"},
       R"({"logins":["github:ann"],"verified":[{"provider":"github","issuer":"","login":"ann",
           "verified_at":"2020-01-02T03:04:00Z"}]})",
       "Verified by the provider (its id is kept private):\ngithub:ann, verified 2020-01-02 "
       "12:04\n"},
      {{"org", "members", "acme", "--q", "a b"},
       R"({"items":[{"username":"ann","display_name":"Ann","role":1,"joined_at":"2020-01-01",
           "account_id":"a","verified":[{"provider":"github","issuer":"","login":"ann",
           "verified_at":"x"}]},{"username":"bob","display_name":"Bob","role":2,
           "joined_at":"2020-01-02","account_id":"b"}],"page":{"next_cursor":"C2"}})",
       "MEMBER  NAME  ROLE    JOINED      VERIFIED\n"
       "ann     Ann   owner   2020-01-01  github:ann\n"
       "bob     Bob   member  2020-01-02  \n"
       "More: quav org members acme --q \"a b\" --cursor C2\n"},
      {{"org", "members", "acme"},
       R"({"items":[{"username":"bob","display_name":"Bob","role":3,"joined_at":"2020-01-02",
           "account_id":"b"}],"page":{}})",
       "MEMBER  NAME  ROLE   JOINED\nbob     Bob   admin  2020-01-02\n"},
      // The sign-in names the server only when the host says which it is signed in to.
      {{"org", "invite", "acme", "cy"},
       invite,
       invited + "quav auth login --email cy --reset-code K-1" + accept},
  });
  host_.Answer("link GetAccountStatus",
               R"({"status":{"signed_in":true,"server":"https://acct.example","device_id":"d",
                   "registered":true,"owner":"o","other_owners":[]}})");
  Check({
      {{"org", "invite", "acme", "cy"},
       invite,
       invited + "quav auth login --server https://acct.example --email cy --reset-code K-1" +
           accept},
  });
}

}  // namespace
}  // namespace quav::cmd
