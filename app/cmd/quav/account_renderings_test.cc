// What a person reads of the host's and the account's results: `quav` on a pseudo terminal, the
// local zone fixed. The settings against `quav serve` signed in to the scripted account server;
// the results of routes that a scripted host answers (the self-update's, the account's records)
// as the host would pass them on.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app/caller/server/testing/settings_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/terminal_testing.h"
#include "app/pkg/client/testing/scripted_host.h"
#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/record.h"
#include "server/api/routes/routes.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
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

TEST_F(ScriptedRenderingsTest, DevicesSubjectOutlinesCoverageAndGitHubItems) {
  host_.Answer("link GetAccountStatus",
               R"({"status":{"signed_in":true,"device_id":"dv_2","registered":true,
                   "owner":"o","other_owners":[]}})");
  Check({
      {{"device", "list"},
       R"({"items":[{"id":"dv_1","name":"Laptop","state":1,"registered_at":"r",
           "last_seen_at":"2020-01-02T03:04:00Z","online":true,"control":3},
          {"id":"dv_2","name":"Desk","state":1,"registered_at":"r","last_seen_at":"s",
           "online":true,"control":1}]})",
       "DEVICE              NAME    STATE                 ONLINE  LAST SEEN\n"
       "dv_1                Laptop  active, disconnected  yes     2020-01-02T03:04:00Z\n"
       "dv_2 (this device)  Desk    active                yes     s\n"},
      {{"subject", "view", "sj_1"},
       R"({"subject":{"id":"sj_1","project":"pr_1","org":"acme","title":"Design","state":3,
           "manager":"ann","can_manage":false,"version":"v1","created_by":"ann",
           "created_at":"2020-01-01T00:00:00Z","updated_at":"u","outline":true,
           "archived_at":"2020-01-02T00:00:00Z","participants":[],"links":[]}})",
       "Design (sj_1)\n"
       "  in:           project pr_1, organization acme\n"
       "  state:        archived since 2020-01-02 09:00\n"
       "  manager:      ann\n"
       "  participants: 0\n"
       "  you take no part in it: its participants, Sessions, board and memory are theirs\n"
       "  created 2020-01-01 09:00; version v1\n"},
      // After an owner change nothing is covered, whatever each repository says.
      {{"webhook", "coverage", "wh_1"},
       R"({"repositories":[{"name":"acme/web","covered":true,"connection_id":"cn_1",
           "connection_login":"acme"}],"owner_changed":true})",
       "Owner changed: the Project is no longer under the owner this App webhook was made "
       "for; nothing is delivered until a webhook is made for the new owner.\n"
       "acme/web\tnot covered\n"},
      {{"project", "github", "pr_1", "acme/web", "7"},
       R"({"unknown":2})",
       "acme/web#7: state not shown: no GitHub App connection of the project's owner covers "
       "acme/web\n"},
      {{"webhook", "object-events", "gh:acme/web#7"},
       R"({"object":"gh:acme/web#7","title":"Fix","version":1,"items":[],"more":false})",
       "gh:acme/web#7 Fix, version 1\n  nothing after it\n"},
  });
}

TEST_F(ScriptedRenderingsTest, AgentsHostedElsewhereAndTheInbox) {
  host_.Answer("link GetAccountStatus",
               R"({"status":{"signed_in":true,"username":"ann","device_id":"dv_2",
                   "registered":true,"owner":"o","other_owners":[]}})");
  // Not on this host: the change goes through the account server to the device serving it.
  host_.Refuse("agent PauseAgent", api::Code::NOT_FOUND, "no agent rev", "name");
  const std::string cards =
      R"({"items":[{"id":"ann:rev","owner":"ann","name":"rev","description":"Reviews",
          "serving_device":"dv_1","serving_device_name":"Laptop","mode":4,"offered_by":[]}]})";
  Answer("agent list", cards);
  host_.Answer(
      "sessions PauseAgent",
      R"({"receipt":{"command_id":"c","outcome":1,"recorded_at":"2026-12-30T00:00:00Z"}})");
  Said paused = Words({"agent", "pause", "rev", "--command-id", "c"});
  EXPECT_EQ(paused.out,
            "Hosted on Laptop: the pause is delivered to that device and takes effect when it is "
            "online.\n");
  EXPECT_EQ(paused.code, 0) << paused.out;
  Said json = Words({"agent", "pause", "rev", "--command-id", "c", "--json"});
  EXPECT_EQ(json.out,
            "{\n  \"receipt\": {\n    \"command_id\": \"c\",\n    \"outcome\": 1,\n"
            "    \"recorded_at\": \"2026-12-30T00:00:00Z\"\n  }\n}\n");
  Check({
      {{"agent", "list"},
       cards,
       "AGENT    WHOSE  MODE   DEVICE  DESCRIPTION\nann:rev  yours  edits  Laptop  Reviews\n"},
      {{"inbox", "list"},
       R"({"items":[{"id":"in_1","title":"","reasons":[5],"state":1,"last_actor":"ann",
            "updated_at":"2020-01-02T00:00:00Z","state_at":"s","chat":"ch_1","with":"bob"},
           {"id":"in_2","title":"Design","reasons":[20],"state":2,"last_actor":"",
            "updated_at":"2020-01-02T00:00:00Z","state_at":"s",
            "lifecycle":{"object":{"kind":"subject","id":"sj_1","title":"Design"},
                         "event":"archived","operator":true,"at":"a","restore":"unarchive",
                         "restore_until":"2020-02-01T00:00:00Z"}}],
         "page":{},"unread":1})",
       "WHAT           ABOUT         WHY                                   STATE   BY          "
       "           CHANGED           ID\n"
       "chat with bob  chat          a message                             unread  ann         "
       "           2020-01-02 09:00  in_1\n"
       "Design         subject sj_1  archived; unarchiving brings it back  read    the server's "
       "operator  2020-01-02 09:00  in_2\n"
       "1 unread\n"},
  });
}

// Signed out, projects and subjects are kept on this device under the owner "local".
class SignedOutRenderingsTest : public testing::AgentHostTest {
 protected:
  void SetUp() override { Start(); }
  // What the command says on a terminal, the ids given written as their names and the times of
  // day as HH:MM.
  std::string Said(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& names) {
    testing::Said s = OnTerminal(folders_.flags(), args);
    EXPECT_EQ(s.code, 0) << s.out;
    std::string text = std::regex_replace(s.out, std::regex("[0-9]{2}:[0-9]{2}"), "HH:MM");
    text = std::regex_replace(text, std::regex("version \\S+"), "version V");
    for (const auto& [id, name] : names) text = std::regex_replace(text, std::regex(id), name);
    return text;
  }
};

TEST_F(SignedOutRenderingsTest, ProjectsAndSubjectsKeptOnThisDevice) {
  json project = Json({"project", "create", "Demo"})["project"];
  const std::string pr = project.value("id", "");
  json subject = Json({"subject", "create", pr, "Design"})["subject"];
  const std::string sj = subject.value("id", "");
  const std::map<std::string, std::string> names = {{pr, "PR"}, {sj, "SJ"}};
  EXPECT_EQ(Said({"project", "list"}, names),
            "NAME  WHOSE     STATE   REPOSITORIES  YOU     ID\n"
            "Demo  personal  active  -             manage  PR\n"
            "Kept on this device while you are signed out; sign in for your organizations' "
            "projects: quav auth login\n");
  EXPECT_EQ(Said({"project", "view", pr}, names),
            "Demo (PR)\n"
            "  whose:        personal, kept on this device while you are signed out\n"
            "  state:        active\n"
            "  repositories: none\n"
            "  you may change it\n"
            "  created by local, HH:MM; version V\n");
  EXPECT_EQ(Said({"subject", "list", pr}, names),
            "TITLE   STATE  PARTICIPANTS (* MANAGES)  UPDATED  ID\n"
            "Design  open   local*                    HH:MM    SJ\n");
  EXPECT_EQ(Said({"subject", "view", sj}, names),
            "Design (SJ)\n"
            "  in:           project PR, personal\n"
            "  state:        open\n"
            "  manager:      local\n"
            "  participants:\n"
            "    local (joined HH:MM)\n"
            "  you manage it\n"
            "  created by local, HH:MM; version V\n");
}

}  // namespace
}  // namespace quav::cmd
