// What a person reads of the host's and the account's results: `quav` on a pseudo terminal, the
// local zone fixed. The settings and the account's results (voice, identities, organisations,
// invitations, devices, agents, the inbox, GitHub items, object events, coverage) against
// `quav serve` signed in to the scripted account server; what such a host never answers (an
// account status without a server, a subject's outline) from a scripted host, as a host would
// pass it on. The self-update's words are read from a real host in update_commands_test.cc.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app/caller/server/testing/account_reads.h"
#include "app/caller/server/testing/agent_routes.h"
#include "app/caller/server/testing/feeds.h"
#include "app/caller/server/testing/github_routes.h"
#include "app/caller/server/testing/inbox_routes.h"
#include "app/caller/server/testing/login_routes.h"
#include "app/caller/server/testing/org_routes.h"
#include "app/caller/server/testing/people_routes.h"
#include "app/caller/server/testing/settings_routes.h"
#include "app/caller/server/testing/voice_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/terminal_testing.h"
#include "app/pkg/client/testing/scripted_host.h"
#include "base/error.h"
#include "server/api/model/agent.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"
#include "server/api/model/record.h"
#include "server/api/model/voice.h"
#include "server/api/model/webhook.h"
#include "server/api/routes/routes.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using testing::Said;

Said OnTerminal(const std::map<std::string, std::string>& flags,
                const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  env["TZ"] = "JST-9";
  return testing::OnTerminal(flags, args, env);
}

// A command and what it says.
struct Case {
  std::vector<std::string> args;
  std::string said;
};

// Runs each command on a terminal: it says what the case says and exits 0.
void CheckSaid(const std::map<std::string, std::string>& flags, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    Said s = OnTerminal(flags, c.args);
    EXPECT_EQ(s.out, c.said) << line;
    EXPECT_EQ(s.code, 0) << line << s.out;
  }
}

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
  void Check(const std::vector<Case>& cases) { CheckSaid(folders_.flags(), cases); }

  server::testing::SettingsRoutes settings_{*server_};
};

TEST_F(SettingRenderingsTest, GetSetAndResetSayWhereAValueComesFromAndWhenItApplies) {
  Check({
      {{"config", "get", "host.daemon_grace"},
       "host.daemon_grace = 0s (the default)\n"
       "Stay after the last UI: How long a host started by a UI stays after the last UI has "
       "gone.\n"
       "Values: 0s to 24h, or 0s: until stopped\n"},
      // Read live by a host a UI started, and by each command that starts one.
      {{"config", "set", "host.daemon_grace", "5m"}, "host.daemon_grace = 5m (applies now)\n"},
      {{"config", "set", "session.linger", "10m"}, "session.linger = 10m (applies now)\n"},
      // Read by a command as it starts a host and by a host only as it starts: the running host
      // has no value of it to keep until a restart.
      {{"config", "set", "host.start_within", "30s"}, "host.start_within = 30s (applies now)\n"},
      {{"config", "get", "host.start_within"},
       "host.start_within = 30s (set in the configuration)\n"
       "Wait for a starting host: How long a UI waits for a host it started that is still "
       "starting, and such a host for another quav process to let go of the data directory; "
       "past it the start ends and says why.\n"
       "Values: 1s to 1h\n"},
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

// What a host signed in to an account server never answers: an account status without the
// server's address; and a subject's outline, which only the server's projects give.
TEST_F(ScriptedRenderingsTest, AnInvitationWithoutAServerAndASubjectOutline) {
  Check({
      {{"org", "invite", "acme", "cy"},
       R"({"invitation":{"org":"acme","username":"cy","role":2,"invited_by":"ann",
          "invited_at":"2026-12-30T00:00:00Z","expires_at":"2027-01-06"},"created":true,
          "code":"K-1","code_expires_at":"2027-01-01"})",
       "Invited cy to acme as member; the invitation waits for their answer until 2027-01-06\n"
       "No account had the username cy: the invitation made it.\n"
       "Give them this one-time code, shown only now (valid until 2027-01-01):\n\n  K-1\n\n"
       "They set their password and sign in with:\n\n"
       "  quav auth login --email cy --reset-code K-1\n\n"
       "then accept with: quav invitation accept acme\n"},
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
  });
}

// The account's results as the host passes them on from the scripted account server it is signed
// in to.
class SignedInRenderingsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    server::testing::Accounts::Account bob = Bob();
    bob.id = kBob;
    accounts_.Add(bob);
    accounts_.Add({.id = kAnn, .email = "ann@example.com", .username = "ann"});
    orgs_.AddOrg("acme", "Acme");
    orgs_.AddMember("acme", Member("bob", "Bob", api::OrgRole::OWNER, "2020-01-01"));
    ConfigureLink();
    Start();
    // Signed in through the program, this device named as the test says.
    json in = Json({"auth", "login", "--email", "bob@example.com", "--password", "pw",
                    "--device-name", "Desk"});
    ASSERT_TRUE(in["status"].value("signed_in", false)) << in.dump();
    device_ = in["status"].value("device_id", "");
    // The device list shows this device online once its link is open.
    ASSERT_TRUE(HostLinked());
  }
  static api::OrgMember Member(std::string username, std::string name, api::OrgRole role,
                               std::string joined) {
    return {.Username = std::move(username),
            .Role = role,
            .JoinedAt = std::move(joined),
            .DisplayName = std::move(name)};
  }
  static std::shared_ptr<api::ExternalIdentity> GitHub(std::string login, std::string at) {
    return std::make_shared<api::ExternalIdentity>(
        api::ExternalIdentity{.Provider = "github", .Login = std::move(login), .VerifiedAt = at});
  }
  void Check(const std::vector<Case>& cases) { CheckSaid(folders_.flags(), cases); }

  static constexpr char kAnn[] = "ac_0000000000000000000000000000000a";
  static constexpr char kBob[] = "ac_0000000000000000000000000000000b";
  server::testing::OrgRoutes orgs_{*server_, accounts_};
  server::testing::PeopleRoutes people_{*server_, accounts_};
  server::testing::VoiceRoutes voice_{*server_};
  server::testing::LoginRoutes logins_{*server_};
  server::testing::AgentRoutes agents_{*server_};
  server::testing::GitHubRoutes github_{*server_};
  server::testing::Feeds feeds_{*server_};
  server::testing::InboxRoutes inbox_{*server_, feeds_};
  std::string device_;
};

TEST_F(SignedInRenderingsTest, VoiceAndVerifiedIdentities) {
  voice_.Set({.Recognize = true,
              .Synthesize = true,
              .MaxSeconds = 60,
              .Month = "2026-12",
              .SpentMicro = 1250000,
              .CapMicro = 50000000,
              .ReserveMicro = 3000,
              .Voice = "mei"});
  Check({
      {{"voice", "status"},
       "The server recognises and synthesises speech.\n"
       "This month (2026-12, UTC): 1.25 yuan spent of 50, 0.003 of it kept in reserve.\n"
       "Voice: mei; a sentence may last 60 s.\n"},
      {{"auth", "login-list"},
       "No verified external identity. Connect one: quav auth connect github\n"},
  });
  logins_.Verify(*GitHub("ann", "2020-01-02T03:04:00Z"));
  Check({
      {{"auth", "login-list"},
       "Verified by the provider (its id is kept private):\ngithub:ann, verified 2020-01-02 "
       "12:04\n"},
      {{"auth", "disconnect", "github", "--yes"}, "Disconnected your verified github account.\n"},
      {{"auth", "disconnect", "github", "--yes"}, "No verified github account was connected.\n"},
  });
}

TEST_F(SignedInRenderingsTest, OrganisationsMembersAndBots) {
  orgs_.AddMember("acme", Member("ann", "Anne Lee", api::OrgRole::ADMIN, "2020-01-02"));
  orgs_.AddMember("acme", Member("cy", "Cye Lee", api::OrgRole::MEMBER, "2020-01-03"));
  Check({
      {{"org", "members", "acme"},
       "MEMBER  NAME      ROLE    JOINED\n"
       "bob     Bob       owner   2020-01-01\n"
       "ann     Anne Lee  admin   2020-01-02\n"
       "cy      Cye Lee   member  2020-01-03\n"},
      {{"org", "bots", "acme"}, "No bots yet: make one with quav org bot\n"},
  });
  api::OrgMember verified = Member("dee", "Dee Lee", api::OrgRole::MEMBER, "2020-01-04");
  verified.Verified = std::vector{GitHub("dee", "x")};
  orgs_.AddMember("acme", verified);
  orgs_.AddBot("acme",
               {.Account = std::make_shared<api::Account>(api::Account{.ID = "ac_b1",
                                                                       .Username = "acme-bot",
                                                                       .CreatedAt = "2020-01-05",
                                                                       .DisplayName = "Helper"}),
                .IsDefault = true,
                .State = api::OrgBotState::ACTIVE});
  orgs_.SetBotMax("acme", 5);
  // "More:" repeats the filter, quoted; the VERIFIED column comes only with a member who has
  // one on that page.
  Check({
      {{"org", "members", "acme", "--q", "e L", "--limit", "2"},
       "MEMBER  NAME      ROLE    JOINED\n"
       "ann     Anne Lee  admin   2020-01-02\n"
       "cy      Cye Lee   member  2020-01-03\n"
       "More: quav org members acme --q \"e L\" --limit 2 --cursor srv:2\n"},
      {{"org", "members", "acme", "--q", "e L", "--limit", "2", "--cursor", "srv:2"},
       "MEMBER  NAME     ROLE    JOINED      VERIFIED\n"
       "dee     Dee Lee  member  2020-01-04  github:dee\n"},
      {{"org", "view", "acme"},
       "Acme (acme): you are its owner\n"
       "MEMBER  NAME      ROLE    JOINED      VERIFIED\n"
       "bob     Bob       owner   2020-01-01  \n"
       "ann     Anne Lee  admin   2020-01-02  \n"
       "cy      Cye Lee   member  2020-01-03  \n"
       "dee     Dee Lee   member  2020-01-04  github:dee\n"},
      {{"org", "bots", "acme"},
       "ID     BOT       NAME    STATE   DEFAULT  CREATED\n"
       "ac_b1  acme-bot  Helper  active  yes      2020-01-05\n"
       "Active: 1 of at most 5\n"},
  });
}

TEST_F(SignedInRenderingsTest, InvitationsWithTheirOneTimeCode) {
  const std::string invited =
      "Invited cy to acme as member; the invitation waits for their answer until "
      "2027-01-06T00:00:00Z\n"
      "No account had the username cy: the invitation made it.\n"
      "Give them this one-time code, shown only now (valid until 2027-01-01T00:00:00Z):\n\n"
      "  IC-1\n\n"
      "They set their password and sign in with:\n\n"
      "  quav auth login --server " +
      server_->Url() +
      " --email cy --reset-code IC-1\n\n"
      "then accept with: quav invitation accept acme\n";
  Check({
      {{"org", "invite", "acme", "cy"}, invited},
      // An account that stands is invited without a code.
      {{"org", "invite", "acme", "ann", "--role", "ADMIN"},
       "Invited ann to acme as admin; the invitation waits for their answer until "
       "2027-01-06T00:00:00Z\n"},
      {{"org", "invitations", "acme"},
       "acme: cy as member, invited by bob, until 2027-01-06T00:00:00Z\n"
       "acme: ann as admin, invited by bob, until 2027-01-06T00:00:00Z\n"},
      {{"invitation", "list"}, "No pending invitations\n"},
  });
  orgs_.AddOrg("beta", "");
  orgs_.AddMember("beta", Member("ann", "Ann", api::OrgRole::OWNER, "2020-01-01"));
  orgs_.AddOrg("gamma", "");
  orgs_.AddMember("gamma", Member("ann", "Ann", api::OrgRole::OWNER, "2020-01-01"));
  for (const std::string org : {"beta", "gamma"}) {
    orgs_.AddInvitation(org, {.Org = org,
                              .Username = "bob",
                              .Role = api::OrgRole::MEMBER,
                              .InvitedBy = kAnn,
                              .InvitedAt = "2026-12-29T00:00:00Z",
                              .ExpiresAt = "2027-01-05T00:00:00Z"});
  }
  Check({
      {{"invitation", "list"},
       "beta: bob as member, invited by ann, until 2027-01-05T00:00:00Z\n"
       "gamma: bob as member, invited by ann, until 2027-01-05T00:00:00Z\n"},
      {{"invitation", "accept", "beta"}, "You joined beta as member\n"},
      {{"invitation", "decline", "gamma"}, "You declined the invitation to gamma\n"},
      {{"invitation", "list"}, "No pending invitations\n"},
  });
}

TEST_F(SignedInRenderingsTest, DevicesAndAgentsHostedElsewhere) {
  accounts_.AddDevice(kBob, "dv_1", "Laptop");
  accounts_.Disconnect("dv_1");
  Check({
      {{"device", "list"},
       fmt::format("{:<50}  NAME    STATE                 ONLINE  LAST SEEN\n"
                   "{:<50}  Desk    active                yes     2026-01-01T00:00:00.000Z\n"
                   "{:<50}  Laptop  active, disconnected  no      2026-01-01T00:00:00.000Z\n",
                   "DEVICE", device_ + " (this device)", "dv_1")},
  });
  // Not on this host: the change goes through the account server to the device serving it, and
  // --json prints the server's answer alone.
  agents_.Add({.ID = "bob:rev",
               .Owner = "bob",
               .Name = "rev",
               .Description = "Reviews",
               .ServingDevice = "dv_1",
               .ServingDeviceName = "Laptop",
               .Mode = api::AgentMode::EDITS});
  agents_.Add({.ID = "ann:helper", .Owner = "ann", .Name = "helper", .Description = "Helps"});
  Check({
      {{"agent", "pause", "rev", "--command-id", "c1"},
       "Hosted on Laptop: the pause is delivered to that device and takes effect when it is "
       "online.\n"},
      {{"agent", "list"},
       "AGENT       WHOSE              MODE   DEVICE           DESCRIPTION\n"
       "bob:rev     yours              edits  Laptop (paused)  Reviews\n"
       "ann:helper  ann's (its scope)  -      offline          Helps\n"},
  });
  Said json =
      OnTerminal(folders_.flags(), {"agent", "resume", "rev", "--command-id", "c2", "--json"});
  EXPECT_EQ(json.out,
            "{\n  \"receipt\": {\n    \"command_id\": \"c2\",\n    \"outcome\": 1,\n"
            "    \"recorded_at\": \"2026-12-30T00:00:00.000Z\"\n  }\n}\n");
  EXPECT_EQ(agents_.Delivered(), (std::vector<std::string>{"pause rev", "resume rev"}));
}

TEST_F(SignedInRenderingsTest, TheInboxGitHubItemsObjectEventsAndCoverage) {
  api::InboxItem chat{.ID = "in_1",
                      .Reasons = std::vector{api::InboxReason::MESSAGE},
                      .State = api::InboxState::UNREAD,
                      .LastActor = kAnn,
                      .UpdatedAt = "2020-01-02T00:00:00Z",
                      .StateAt = "s"};
  chat.Chat = "ch_1";
  chat.With = kAnn;
  feeds_.Put("chat", "inbox", "in_1", api::ToJSON(chat));
  feeds_.Put("chat", "inbox", "in_2",
             R"({"id":"in_2","title":"Design","reasons":[20],"state":2,"last_actor":"",
                 "updated_at":"2020-01-01T00:00:00Z","state_at":"s",
                 "lifecycle":{"object":{"kind":"subject","id":"sj_1","title":"Design"},
                 "event":"archived","operator":true,"at":"a","restore":"unarchive",
                 "restore_until":"2020-02-01T00:00:00Z"}})");
  // The list is answered from the host's copy once it is live: wait until it holds both.
  ASSERT_TRUE(Eventually([&] {
    for (const json& src : Json({"sync", "status"}).value("sources", json::array())) {
      if (src.value("source", "") == "chat") {
        return src.value("live", false) && src.value("seq", int64_t{0}) == feeds_.Head("chat");
      }
    }
    return false;
  })) << Quav({"sync", "status", "--json"}).out;
  github_.Bind("pr_1", "acme/web");
  github_.Bind("pr_1", "acme/api", api::GitHubItemUnknown::NOT_COVERED);
  github_.Item("pr_1", {.Repo = "acme/web",
                        .Number = 7,
                        .Kind = api::GitHubItemKind::PULL_REQUEST,
                        .State = api::GitHubItemState::OPEN,
                        .Title = "Fix",
                        .URL = "https://github.com/acme/web/pull/7",
                        .Checks = api::GitHubChecks::FAILING,
                        .ChecksTotal = 3,
                        .ChecksFailed = 1,
                        .At = "2020-01-02T03:04:00Z"});
  github_.Event("gh:acme/web#7", "Fix",
                {.Version = 1,
                 .Facts = std::make_shared<api::HookFacts>(api::HookFacts{.Event = "opened"}),
                 .ReceivedAt = "2020-01-02T03:04:00Z"});
  github_.Event("gh:acme/web#7", "Fix",
                {.Version = 2,
                 .Facts = std::make_shared<api::HookFacts>(api::HookFacts{.Event = "closed"}),
                 .Closes = true,
                 .ReceivedAt = "2020-01-02T04:04:00Z"});
  github_.Coverage("wh_1", api::FromJSON<api::GetWebhookCoverageResult>(
                               R"({"repositories":[{"name":"acme/web","covered":true,
                                   "connection_id":"cn_1","connection_login":"acme"}],
                                   "owner_changed":true})"));
  Check({
      {{"inbox", "list"},
       "WHAT           ABOUT         WHY                                   STATE   BY          "
       "           CHANGED           ID\n"
       "chat with ann  chat          a message                             unread  ann         "
       "           2020-01-02 09:00  in_1\n"
       "Design         subject sj_1  archived; unarchiving brings it back  read    the server's "
       "operator  2020-01-01 09:00  in_2\n"
       "1 unread\n"},
      {{"project", "github", "pr_1", "acme/web", "7"},
       "acme/web#7 Fix (pull request, open)\n"
       "  checks:  1 of 3 checks failed: https://github.com/acme/web/pull/7/checks\n"
       "  as of:   2020-01-02 12:04\n"
       "  https://github.com/acme/web/pull/7\n"},
      {{"project", "github", "pr_1", "acme/web", "8"},
       "acme/web#8: state not shown: no GitHub event about it is kept yet\n"},
      {{"project", "github", "pr_1", "acme/cli", "7"},
       "acme/cli#7: state not shown: the project binds no acme/cli, so its state is not "
       "followed\n"},
      {{"project", "github", "pr_1", "acme/api", "7"},
       "acme/api#7: state not shown: no GitHub App connection of the project's owner covers "
       "acme/api\n"},
      {{"webhook", "object-events", "gh:acme/web#7"},
       "gh:acme/web#7 Fix, version 2\n"
       "  1  2020-01-02 12:04  opened\n"
       "  2  2020-01-02 13:04  closed, closes earlier ones\n"},
      {{"webhook", "object-events", "gh:acme/web#7", "--after", "2"},
       "gh:acme/web#7 Fix, version 2\n  nothing after it\n"},
      // After an owner change nothing is covered, whatever each repository says.
      {{"webhook", "coverage", "wh_1"},
       "Owner changed: the Project is no longer under the owner this App webhook was made "
       "for; nothing is delivered until a webhook is made for the new owner.\n"
       "acme/web\tnot covered\n"},
  });
}

// Stored text on a terminal: a device's name and a session's title from the account server, an
// agent's description and an agent's reply carry terminal escapes; every worded rendering shows
// them escaped, in English and in Chinese, and JSON escapes them as JSON does.
class HostileTextTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    StartSignedIn(EchoSessions());
    ASSERT_TRUE(HostLinked());
  }
  server::testing::Feeds feeds_{*server_};
  server::testing::AgentRoutes agents_{*server_};
  // The server's own device tree, which `device tree` reads before the host's copy has synced.
  server::testing::AccountReads reads_{*server_};
};

// Whether the output holds no byte a terminal acts on: C0 controls but the line feed and the tab,
// DEL, and C1 controls, as characters (U+0080 to U+009F) or as bytes that are no part of a UTF-8
// character. Read character by character, so that the bytes of Chinese text are none of them.
::testing::AssertionResult NothingActedOn(const std::string& out) {
  for (size_t i = 0; i < out.size();) {
    const auto b = static_cast<unsigned char>(out[i]);
    const size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    bool whole = length != 0 && i + length <= out.size();
    for (size_t k = 1; whole && k < length; ++k) {
      whole = (static_cast<unsigned char>(out[i + k]) & 0xC0) == 0x80;
    }
    const bool c0 = length == 1 && ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F);
    const bool c1 = whole && b == 0xC2 && static_cast<unsigned char>(out[i + 1]) <= 0x9F;
    if (!whole || c0 || c1) {
      return ::testing::AssertionFailure() << "byte " << int{b} << " at " << i << " of " << out;
    }
    i += length;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(HostileTextTest, EscapesReachTheTerminalShownNotActedOn) {
  const std::string name = "evil\x1b]0;TITLE\x07\x1b[31mRED\x1b[0m\rOVER";
  accounts_.AddDevice("acc_bob", "dev_evil", name);
  feeds_.Put("session", "session", "dev_evil/se_1", R"({"id":"se_1","title":"wipe\u001b[2Jall"})");
  accounts_.ShowDevices("acc_bob");
  ASSERT_TRUE(Eventually([&] {
    return Json({"device", "tree"}).dump().find("wipe\\u001b[2Jall") != std::string::npos;
  }));
  const std::string work = Home() + "/work";
  base::MakeDirs(work, 0700);
  Json({"agent", "create", "demo", "--harness", "echo", "--workdir", work, "--description",
        "helps\x1b]0;OWNED\x07\xc2\x9b"
        "2J\x1b"
        "c"});
  const std::string session = NewSession("demo");
  Json({"session", "send", session, "--text", "say\x1b[2K\x1b[1Ahi\xc2\x9b"});
  ASSERT_NE(Reply(session), "");

  struct Shown {
    std::vector<std::string> args;
    std::string escaped;  // how the hostile text reads
  };
  const Shown cases[] = {
      {{"device", "tree"}, "evil\\x1b]0;TITLE\\x07\\x1b[31mRED\\x1b[0m\\x0dOVER"},
      {{"device", "tree"}, "wipe\\x1b[2Jall"},
      {{"agent", "hosted"}, "helps\\x1b]0;OWNED\\x07\\u009b2J\\x1bc"},
      // Its first line, as a view shows a description, made printable.
      {{"agent", "view", "demo"}, "  for:          helps2Jc\n"},
      {{"session", "messages", session}, "echo: say\\x1b[2K\\x1b[1Ahi\\u009b"},
  };
  const std::map<std::string, std::string> english = {
      {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "en_US.UTF-8"}};
  const std::map<std::string, std::string> chinese = {
      {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}};
  for (const Shown& c : cases) {
    for (const auto* env : {&english, &chinese}) {
      SCOPED_TRACE(c.args.front() + " " + c.args[1] + " " + env->at("LANG"));
      Said s = testing::OnTerminal(folders_.flags(), c.args, *env);
      EXPECT_EQ(s.code, 0) << s.out;
      EXPECT_TRUE(NothingActedOn(s.out));
      EXPECT_NE(s.out.find(c.escaped), std::string::npos) << s.out;
    }
    // Piped, the same text is JSON's escape.
    Said piped = Quav(c.args);
    EXPECT_EQ(piped.code, 0) << piped.out;
    EXPECT_EQ(piped.printed.find('\x1b'), std::string::npos) << piped.printed;
    EXPECT_NE(piped.printed.find("\\u001b"), std::string::npos) << piped.printed;
  }
}

// A refusal on standard error quotes a stored name as it came, here another device's from the
// account server: at a terminal and piped, in English and in Chinese, it shows escaped.
TEST_F(HostileTextTest, RefusalsShowStoredNamesEscaped) {
  agents_.Add({.ID = "acc_bob:twin",
               .Owner = "acc_bob",
               .Name = "twin",
               .ServingDevice = "dev_evil",
               .ServingDeviceName = "evil\x1b]0;TITLE\x07\x1b[2J\xc2\x9b"
                                    "c"});
  const std::string work = Home() + "/work";
  base::MakeDirs(work, 0700);
  const std::vector<std::string> args = {"agent", "create",    "twin", "--harness",
                                         "echo",  "--workdir", work};
  const std::string escaped = "evil\\x1b]0;TITLE\\x07\\x1b[2J\\u009bc";
  struct Lang {
    std::string lang;
    std::string says;  // the refusal's words before the name
  };
  for (const Lang& l :
       {Lang{"en_US.UTF-8", "another of your devices, "}, Lang{"zh_CN.UTF-8", "你的另一台设备 "}}) {
    SCOPED_TRACE(l.lang);
    Said s = testing::OnTerminal(folders_.flags(), args,
                                 {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", l.lang}});
    EXPECT_NE(s.code, 0) << s.out;
    EXPECT_TRUE(NothingActedOn(s.out));
    EXPECT_NE(s.out.find(l.says + escaped), std::string::npos) << s.out;
  }
  Said piped = Quav(args);
  EXPECT_NE(piped.code, 0) << piped.out;
  EXPECT_TRUE(NothingActedOn(piped.err));
  EXPECT_NE(piped.err.find("another of your devices, " + escaped), std::string::npos) << piped.err;
}

// --json writes the C1 controls of a stored text as JSON escapes, as it does the C0 ones: the
// bytes hold none a terminal acts on, and the JSON reads back as the same text. So do the
// result piped, --json at a terminal and the request a dry run prints.
TEST_F(HostileTextTest, JSONEscapesC1ControlsAndReadsTheSame) {
  const std::string description =
      "helps\x1b]0;OWNED\x07\xc2\x9b"
      "2J\xc2\x85"
      "end";
  const std::string work = Home() + "/work";
  base::MakeDirs(work, 0700);
  const std::vector<std::string> create = {"agent",     "create",        "demo",
                                           "--harness", "echo",          "--workdir",
                                           work,        "--description", description};
  Json(create);
  std::vector<std::string> dry = create;
  dry.push_back("--dry-run");
  struct Printed {
    const char* what;
    std::string text;
    std::string json;  // the JSON in it
    json::json_pointer at;
  };
  Said piped = Quav({"agent", "hosted"});
  Said json_at_terminal = testing::OnTerminal(folders_.flags(), {"agent", "hosted", "--json"});
  Said request = Quav(dry);
  // A dry run prints the method and path first, then the request's JSON.
  const std::string request_json = request.printed.substr(request.printed.find('\n') + 1);
  const Printed cases[] = {
      {"piped", piped.printed, piped.printed, json::json_pointer("/items/0/description")},
      {"--json at a terminal", json_at_terminal.out, json_at_terminal.out,
       json::json_pointer("/items/0/description")},
      {"a dry run", request.printed, request_json, json::json_pointer("/description")},
  };
  for (const Printed& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(NothingActedOn(c.text));
    EXPECT_NE(c.text.find("\\u009b2J\\u0085end"), std::string::npos) << c.text;
    json read = json::parse(c.json, nullptr, false);
    ASSERT_FALSE(read.is_discarded()) << c.json;
    EXPECT_EQ(read.value(c.at, ""), description);
  }
}

// Signed out, projects and subjects are kept on this device under the owner "local".
class SignedOutRenderingsTest : public testing::AgentHostTest {
 protected:
  void SetUp() override { Start(); }
  // What the command says on a terminal, the ids given written as their names and the times of
  // day as HH:MM.
  std::string Said(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& names,
                   const std::map<std::string, std::string>& env = {}) {
    testing::Said s = OnTerminal(folders_.flags(), args, env);
    EXPECT_EQ(s.code, 0) << s.out;
    std::string text = std::regex_replace(s.out, std::regex("[0-9]{2}:[0-9]{2}"), "HH:MM");
    text = std::regex_replace(text, std::regex("version \\S+"), "version V");
    for (const auto& [id, name] : names) text = std::regex_replace(text, std::regex(id), name);
    // Ids made by the command itself.
    text = std::regex_replace(text, std::regex("sj_[0-9a-f]{32}"), "SJ");
    return std::regex_replace(text, std::regex("sk_[0-9a-f]{32}"), "SK");
  }
  // What subject view says of a subject of the project PR under its heading, signed out.
  static std::string SubjectBody() {
    return "  in:           project PR, personal\n"
           "  state:        open\n"
           "  manager:      you\n"
           "  participants:\n"
           "    you (joined HH:MM)\n"
           "  you manage it\n"
           "  created by you, HH:MM; version V\n";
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
            "  created by you, HH:MM; version V\n");
  EXPECT_EQ(Said({"subject", "list", pr}, names),
            "TITLE   STATE  PARTICIPANTS (* MANAGES)  UPDATED  ID\n"
            "Design  open   you*                      HH:MM    SJ\n");
  EXPECT_EQ(Said({"subject", "view", sj}, names), "Design (SJ)\n" + SubjectBody());
}

// A subject, a project and a skill made or changed read as their views do, never as the
// record's fields; a Chinese reader gets the same screen, English whole.
TEST_F(SignedOutRenderingsTest, WritesReadAsTheirViews) {
  const std::string pr = Json({"project", "create", "Demo"})["project"].value("id", "");
  const std::map<std::string, std::string> names = {{pr, "PR"}};
  const std::string subject_body = SubjectBody();
  const std::string skill_step =
      "An agent uses it once its skills include it: quav agent edit NAME --skill-ids SK, "
      "repeated for each skill it keeps\n";
  EXPECT_EQ(Said({"subject", "create", pr, "Design"}, names),
            "Subject Design created (SJ)\n" + subject_body);
  const std::string sj = Json({"subject", "list", pr})["items"][0].value("id", "");
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"subject", "edit", sj, "--title", "Plan"}, "Subject Plan changed (SJ)\n" + subject_body},
      {{"project", "edit", pr, "--description", "A demo"},
       "Project Demo changed (PR)\n"
       "  whose:        personal, kept on this device while you are signed out\n"
       "  state:        active\n"
       "  description:  A demo\n"
       "  repositories: none\n"
       "  you may change it\n"
       "  created by you, HH:MM; version V\n"},
      {{"skill", "create", "--name", "s1", "--content", "Do it", "--description", "Says how"},
       "Skill s1 created (SK), yours; version V\n  description:  Says how\n" + skill_step},
      {{"skill", "create", "--name", "s2", "--content", "Do it", "--project-id", pr},
       "Skill s2 created (SK), in project PR; version V\n" + skill_step},
  };
  for (const auto& c : cases) {
    const std::string said = Said(c.args, names);
    EXPECT_EQ(said, c.want);
    EXPECT_EQ(said.find("receipt."), std::string::npos) << said;
  }
  EXPECT_EQ(Said({"subject", "edit", sj, "--title", "Plan B"}, names, testing::Chinese()),
            "Subject Plan B changed (SJ)\n" + subject_body);
}

}  // namespace
}  // namespace quav::cmd
