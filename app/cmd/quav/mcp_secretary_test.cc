// The secretary's tools through the program itself: the real Claude Code as the secretary's
// harness on the scripted model server, whose tool server is `quav mcp --profile secretary`; and
// the secretary profile's calls on a host signed in to the scripted account server: a delete it
// may not do alone waits for the person's answer, the sessions of every device are listed, a move
// of a session on another device is sent there, and a message to a session goes through the
// server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_reads.h"
#include "app/caller/server/testing/chat_reads.h"
#include "app/caller/server/testing/chat_routes.h"
#include "app/caller/server/testing/elsewhere_routes.h"
#include "app/caller/server/testing/feeds.h"
#include "app/caller/server/testing/intercom_routes.h"
#include "app/caller/server/testing/settings_routes.h"
#include "app/caller/server/testing/viewer.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/cmd/quav/testdata/mcp_process_testing.h"
#include "app/module/session/harness/claude/testing/model_server.h"
#include "app/module/session/harness/fixture/real_program.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/file.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"
#include "server/api/model/device_data.h"
#include "server/api/model/intercom.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace model = session::harness::claude::testing;

// The bound on a whole turn of the real program, with its model requests and tool run; a single
// answer of the tool server gets 30 seconds in Calls.
constexpr std::chrono::seconds kReplyWait{120};

// Writes the configuration: the harnesses given, and the secretary on, run by `secretary`.
void ConfigureSecretary(const testing::HostFolders& folders, const json& harnesses,
                        const std::string& secretary) {
  // The folder is made first so that the file has a place to go, and mode 0700 leaves it to its
  // owner alone.
  base::MakeDirs(folders.config(), 0700);
  // `secretary` has to be one of the keys of `harnesses`: SetUp passes "claude" beside a map that
  // defines "claude" and "echo".
  base::WriteFileAtomic(folders.config() + "/entrypoint.json",
                        json{{"session", {{"harnesses", harnesses}}},
                             {"secretary", {{"enabled", true}, {"harness", secretary}}}}
                            .dump());
}

// Runs two harnesses on one host: the secretary on the real program, which talks to server_, and
// echo for plain worker sessions, which use up none of the scripted model answers.
class McpSecretaryRealTest : public testing::AgentHostTest {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp before the host exists. GoogleTest then skips the test's
    // body but still runs TearDown, which is why TearDown looks at host_ first.
    ASSERT_TRUE(
        session::harness::fixture::Installed("claude", QUAV_CLAUDE_VERSION, QUAV_CLAUDE_PROGRAM));
    ConfigureSecretary(
        folders_,
        {{"claude", {{"adapter", "claude"}, {"command", json::array({QUAV_CLAUDE_PROGRAM})}}},
         {"echo", {{"adapter", "echo"}, {"command", json::array({"cat"})}}}},
        "claude");
    // Set ahead of Start, because the host is started with this environment and the program finds
    // the model server's address through it.
    host_env_ = {{"ANTHROPIC_BASE_URL", server_.Url()}, {"ANTHROPIC_API_KEY", "sk-test-123"}};
    // A fatal failure inside Start returns from Start alone; the wrapper makes SetUp stop as well.
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  void TearDown() override {
    if (host_) Stop();  // while the server the program talks to is still there
  }

  // A member of the derived class is destroyed before the members of its base. Without the Stop in
  // TearDown, a host still running would outlive this server.
  model::ModelServer server_;
};

// Follows one tool call through the whole chain: the scripted model asks for the tool, the program
// runs it on the host, and the next model request shows what the tool answered.
TEST_F(McpSecretaryRealTest, ClaudeListsThePersonsSessionsAndItsNextRequestCarriesThem) {
  Json({"agent", "create", "plain", "--harness", "echo", "--workdir", Home() + "/plain"});
  const std::string worker = NewSession("plain");
  ASSERT_FALSE(worker.empty());
  json opened = Json({"secretary", "open", "--command-id", "open-1"});
  const std::string secretary = opened["secretary"]["session"]["session"].value("id", "");
  ASSERT_FALSE(secretary.empty()) << opened.dump();

  // Scripted before the send, so that the turn finds its answers waiting: first a use of the tool
  // with empty arguments, then the text that ends the turn and that Reply returns.
  server_.Add(model::ToolUse("mcp__quav__sessions", "{}", "One session runs."));
  Json({"session", "send", secretary, "--text", "what runs?"});
  EXPECT_EQ(Reply(secretary, kReplyWait), "One session runs.");
  EXPECT_TRUE(Json({"session", "requests", secretary}).value("items", json::array()).empty())
      << "a read tool runs without asking";

  // The request after the tool's use carries its answer: this host's sessions, the secretary's
  // own left out.
  std::string use;
  // Points into `requests` below, so that vector has to stay alive and unchanged until the last
  // look at the result.
  const model::Block* result = nullptr;
  std::vector<model::Request> requests = server_.Requests();
  for (const model::Request& r : requests) {
    for (const model::Message& m : r.messages) {
      for (const model::Block& b : m.blocks) {
        // A request repeats the conversation so far, with a tool's use before its result, so one
        // pass can note the id and then match it. Matching by id keeps another tool's result from
        // being taken for this one, and the empty check keeps a result without an id from matching
        // before the use is seen.
        if (b.type == "tool_use" && b.name == "mcp__quav__sessions") use = b.tool_use_id;
        if (b.type == "tool_result" && !use.empty() && b.tool_use_id == use) result = &b;
      }
    }
    if (result != nullptr) break;
  }
  ASSERT_NE(result, nullptr) << "no request carried the answer of " << use;
  EXPECT_FALSE(result->is_error) << result->text;
  // With exceptions off, text that is not JSON gives a discarded value, so the test fails with the
  // text printed instead of ending on a parse exception.
  json listed = json::parse(result->text, nullptr, false);
  ASSERT_FALSE(listed.is_discarded()) << result->text;
  // The host has two sessions by now, the worker and the secretary, so a count of one shows that
  // the secretary's own was left out.
  ASSERT_EQ(listed["sessions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["sessions"][0]["session_id"], worker);
  EXPECT_EQ(listed["sessions"][0]["agent"], "plain");
  EXPECT_EQ(listed["sessions"][0]["state"], "active");
  // Looks through the raw answer and not just the listed ids, so the secretary's id may not turn
  // up in any other field either.
  EXPECT_THAT(result->text, ::testing::Not(HasSubstr(secretary)));
}

// The secretary profile on a host signed in to the scripted account server, its secretary on
// echo: Bob's account has two more devices, Laptop (online) and Old desk (offline), whose
// sessions the session feed holds; the organization hush keeps itself out of memory.
class McpSecretaryAccountTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    // Everything down to the memory route is scripted before the host starts and signs in, so the
    // first things it reads from the server are already complete.
    accounts_.Add(Bob());
    accounts_.AddDevice("acc_bob", "dev_far", "Laptop");
    accounts_.AddDevice("acc_bob", "dev_old", "Old desk");
    accounts_.SetOnline("dev_far", true);
    settings_.Add("devices", "secretary.inbox_host", "");
    settings_.Add("devices", "secretary.allow", "read");
    settings_.Add("devices", "secretary.enabled", "false");
    feeds_.Put("project", "project", "pr_1", Project("pr_1", "Orchard", ""));
    feeds_.Put("project", "project", "pr_hush", Project("pr_hush", "Quiet", "hush"));
    feeds_.Put("project", "subject", "sj_1",
               R"({"id":"sj_1","project":"pr_1","title":"Fence","state":3,"manager":"acc_bob",)"
               R"("participants":[{"member":"acc_bob","joined_at":"2026-01-01T00:00:00Z",)"
               R"("added_by":"acc_bob"}],"can_manage":true,"version":"4","created_by":"acc_bob",)"
               R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})");
    // The times are chosen for the order the listing test expects: se_fence on 01-05, se_hush and
    // se_tie both on 01-04 to force a tie, and se_old on 01-02, which would be last but for the
    // status given below.
    Elsewhere("dev_far",
              Session("se_fence", "Mend the fence", "pr_1", "sj_1", "2026-01-05T00:00:00.000Z"));
    Elsewhere("dev_far",
              Session("se_hush", "The quiet plan", "pr_hush", "", "2026-01-04T00:00:00.000Z"));
    Elsewhere("dev_old", Session("se_old", "Old notes", "", "", "2026-01-02T00:00:00.000Z"));
    Elsewhere("dev_old", Session("se_tie", "Same time", "", "", "2026-01-04T00:00:00.000Z"));
    // Archived on 01-06, which would place it second among the active sessions if the state were
    // ignored. It goes on the feed directly, without the server copy that Elsewhere adds.
    json archived = json::parse(Session("se_gone", "Done", "", "", "2026-01-06T00:00:00.000Z"));
    archived["state"] = 3;
    feeds_.Put("session", "session", "dev_far/se_gone", archived.dump());
    // Bears a purpose, so it must appear neither in the active listing nor in the archived one.
    feeds_.Put("session", "session", "dev_far/se_sec",
               R"({"id":"se_sec","title":"Secretary","purpose":"secretary","state":1})");
    // Old desk says se_old worked after the feed's copy of it.
    api::SessionStatusNow status;
    status.Session = "se_old";
    status.Status = api::SessionStatus::WORKING;
    status.LastActivity = "2026-01-07T00:00:00.000Z";
    reads_.Status("dev_old", status);
    // Answers for the organization named in the request's path: "true" for hush and "false" for
    // the others. This is what makes se_hush a kept session, by way of its project pr_hush, whose
    // org is hush.
    server_->On("memory", "ListOrgSettings", [](const server::testing::Request& r) {
      api::ListOrgSettingsResult out;
      auto off = std::make_shared<api::SettingField>();
      off->Name = "memory.off";
      off->Value = r.Segment(3) == "hush" ? "true" : "false";
      out.Items = std::vector<std::shared_ptr<api::SettingField>>{off};
      return server::testing::Reply::Record(out);
    });

    json sections = EchoSessions();
    sections["secretary"] = {{"enabled", true}, {"harness", "echo"}, {"allow", "local"}};
    ConfigureLink(sections);
    ASSERT_NO_FATAL_FAILURE(Start());
    // The id this host gets at sign-in; the send test expects it as the sender's device.
    device_ = SignInBob();
    ASSERT_TRUE(HostLinked());
    accounts_.ShowDevices("acc_bob");
    json opened = Json({"secretary", "open", "--command-id", "open-1"});
    // Calls passes this id as QUAV_SESSION, so without it no call could be made as the secretary.
    secretary_ = opened["secretary"]["session"]["session"].value("id", "");
    ASSERT_FALSE(secretary_.empty()) << opened.dump();
    // The copy holds the other devices and their sessions.
    ASSERT_TRUE(Eventually([&] {
      json tree = Json({"device", "tree"});
      int sessions = 0;
      for (const json& d : tree.value("devices", json::array())) {
        sessions += static_cast<int>(d.value("sessions", json::array()).size());
      }
      return sessions >= 5;
    }));
  }

  // A session of another device: on the session feed, and its copy on the server.
  void Elsewhere(const std::string& device, const std::string& session) {
    // The feed row and the server copy come from the same JSON, so the two cannot disagree. The
    // feed's key joins device and session, as in "dev_far/se_fence", while the copy is found by
    // the session's id alone.
    api::GetSessionCopyResult copy;
    copy.Session = std::make_shared<api::Session>(api::FromJSON<api::Session>(session));
    copy.Device = device;
    feeds_.Put("session", "session", device + "/" + copy.Session->ID, session);
    viewer_.Copy(copy.Session->ID, copy);
  }

  static std::string Project(const std::string& id, const std::string& name,
                             const std::string& org) {
    json p = {{"id", id},
              {"name", name},
              {"state", 1},
              {"repos", json::array()},
              {"can_manage", true},
              {"version", "1"},
              {"created_by", "acc_bob"},
              {"created_at", "2026-01-01T00:00:00Z"},
              {"updated_at", "2026-01-01T00:00:00Z"}};
    // The key is left out for a project without an organization, such as pr_1, instead of being
    // sent empty.
    if (!org.empty()) p["org"] = org;
    return p.dump();
  }
  static std::string Session(const std::string& id, const std::string& title,
                             const std::string& project, const std::string& subject,
                             const std::string& updated) {
    // State 1 is what the tools list as "active"; the archived session is made by changing it to
    // 3. `updated` becomes the row's last_active unless the device reports later activity.
    json s = {{"id", id},
              {"title", title},
              {"state", 1},
              {"harness", "claude"},
              {"agent_name", "builder"},
              {"version", "1"},
              {"created_at", "2026-01-01T00:00:00.000Z"},
              {"updated_at", updated}};
    if (!project.empty()) s["project_id"] = project;
    if (!subject.empty()) s["subject_id"] = subject;
    return s.dump();
  }

  // The answers of the calls, in order, from one run of the program as the secretary's.
  std::vector<json> Calls(const std::vector<json>& calls) {
    // The session id makes the program act as the secretary, and the socket ties it to this test's
    // host.
    testing::Piped mcp(
        {QUAV_BIN, "mcp", "--profile", "secretary"},
        testing::EnvWith({{"QUAV_SESSION", secretary_}, {"QUAV_SOCKET", folders_.socket()}}));
    std::vector<json> out;
    int n = 0;
    for (const json& call : calls) {
      // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
      // function that returns one.
      EXPECT_TRUE(mcp.Write(
          json{{"jsonrpc", "2.0"}, {"id", ++n}, {"method", "tools/call"}, {"params", call}}.dump() +
          "\n"));
      // Each answer is read before the next call is written, so answers line up with calls. If
      // none comes in time the loop stops and the result is shorter than `calls`, which is why
      // callers check its size before indexing.
      std::optional<std::string> line = mcp.Line(std::chrono::seconds(30));
      EXPECT_TRUE(line) << mcp.Err();
      if (!line) break;
      out.push_back(json::parse(*line)["result"]);
    }
    // The end of its input is what tells the program to finish; only then can Wait see it exit
    // with 0.
    mcp.CloseInput();
    EXPECT_EQ(mcp.Wait(), 0) << mcp.Err();
    return out;
  }
  // Starts and ends a program of its own for the one call, and gives a null value when no answer
  // came.
  json Call(const std::string& name, const json& arguments) {
    std::vector<json> got = Calls({{{"name", name}, {"arguments", arguments}}});
    return got.empty() ? json() : got[0];
  }

  // The secretary's requests of that kind still open.
  std::vector<json> Open(const std::string& kind) {
    std::vector<json> out;
    for (const json& r : Json({"session", "requests", secretary_}).value("items", json::array())) {
      // State 1 is a request not yet answered. Answered ones can no longer match, so the same
      // check serves before and after the person responds.
      if (r.value("kind", "") == kind && r.value("state", 0) == 1) out.push_back(r);
    }
    return out;
  }

  server::testing::SettingsRoutes settings_{*server_};
  // Declared before chat_reads_ and elsewhere_, which are given it when they are built: members
  // are initialised in the order of declaration.
  server::testing::Feeds feeds_{*server_};
  server::testing::AccountReads reads_{*server_};
  server::testing::Viewer viewer_{*server_};
  server::testing::ChatRoutes chats_{*server_};
  server::testing::ChatReads chat_reads_{*server_, feeds_, "acc_bob"};
  server::testing::ElsewhereRoutes elsewhere_{*server_, feeds_};
  server::testing::IntercomRoutes intercom_{*server_};
  std::string device_;
  std::string secretary_;
};

TEST_F(McpSecretaryAccountTest, ADeleteOfASubjectWaitsUntilThePersonApprovesIt) {
  // The answer for the moment the delete is finally sent. Until the approval, a request arriving
  // here would fail the loop below.
  server_->On("project", "DeleteSubject", [](const server::testing::Request&) {
    api::DeleteSubjectResult out;
    out.Receipt = std::make_shared<api::Receipt>();
    out.Receipt->CommandID = "x";
    out.Receipt->Outcome = api::WriteOutcome::APPLIED;
    out.Receipt->RecordedAt = "2026-01-01T00:00:00.000Z";
    return server::testing::Reply::Record(out);
  });
  // The call returns with the request still open, and Call waits for the program to exit. The
  // delete approved further down is therefore sent by the host, not by the tool server that asked
  // for it.
  const json got = Call("delete_subject", {{"subject", "sj_1"}, {"expected_version", "4"}});
  ASSERT_FALSE(got.contains("isError")) << got.dump();
  const json held = testing::Content(got);
  EXPECT_EQ(held["operation"], "project DeleteSubject") << held.dump();
  EXPECT_EQ(held["state"], "waiting for your person") << held.dump();
  for (const server::testing::Request& r : server_->Requests()) {
    EXPECT_NE(r.op, "project.DeleteSubject") << "held, nothing is sent";
  }

  std::vector<json> open = Open("approval");
  ASSERT_EQ(open.size(), 1u) << Json({"session", "requests", secretary_}).dump();
  EXPECT_EQ(open[0]["id"], held["held_for_approval"]);
  // "Fence" is the title of sj_1: the person is asked about the subject by its name.
  EXPECT_THAT(open[0].value("text", ""), HasSubstr("project DeleteSubject (Fence)"))
      << open[0].dump();

  Json({"session", "respond", secretary_, open[0]["id"], "--choice", "approve"});
  // The delete goes out some time after the response, so the test waits for it, for up to 60
  // seconds, instead of looking at the requests once.
  server::testing::Request deleted = server_->AwaitRequest(
      base::Context().WithTimeout(60 * base::kSecond), "project.DeleteSubject");
  EXPECT_EQ(deleted.Segment(3), "sj_1") << deleted.target;
  // The version given with the call survives the wait for approval, so the server can still
  // compare it with the subject's version at the time of the delete.
  EXPECT_THAT(deleted.target, HasSubstr("expected_version=4")) << deleted.target;
  EXPECT_TRUE(Open("approval").empty());
}

TEST_F(McpSecretaryAccountTest, SessionsEverywhereMergesTheDevicesAndRedactsTheKeptOne) {
  // Four active sessions in pages of two: no cursor gives rows one and two, "t2" gives rows three
  // and four, and "t4" lies past the last. `detail` adds the whole record to a row under
  // "session".
  std::vector<json> got = Calls({
      {{"name", "sessions"}, {"arguments", {{"everywhere", true}, {"limit", 2}}}},
      {{"name", "sessions"},
       {"arguments", {{"everywhere", true}, {"limit", 2}, {"cursor", "t2"}, {"detail", true}}}},
      {{"name", "sessions"}, {"arguments", {{"everywhere", true}, {"cursor", "t4"}}}},
      {{"name", "sessions"}, {"arguments", {{"everywhere", true}, {"state", "archived"}}}},
  });
  ASSERT_EQ(got.size(), 4u);
  for (const json& g : got) ASSERT_FALSE(g.contains("isError")) << g.dump();
  const json first = testing::Content(got[0]), second = testing::Content(got[1]);
  // The newest first: se_old by its device's later activity, then se_fence; at one time the
  // greater id first (se_tie before se_hush).
  ASSERT_EQ(first["sessions"].size(), 2u) << first.dump();
  EXPECT_EQ(first["next_cursor"], "t2");
  const json old = first["sessions"][0], fence = first["sessions"][1];
  EXPECT_EQ(old["session_id"], "se_old");
  EXPECT_EQ(old["status"], "working");
  // The feed's copy says 01-02; the status its device reported says 01-07, and the later one both
  // sorts the row and is shown.
  EXPECT_EQ(old["last_active"], "2026-01-07T00:00:00.000Z");
  EXPECT_EQ(old["device"], "Old desk");
  EXPECT_EQ(old["device_online"], false);
  // Compared as a whole, so a field more or less fails the test. The ids pr_1 and sj_1 appear as
  // the names "Orchard" and "Fence", and a session with no reported status counts as idle.
  EXPECT_EQ(fence, (json{{"session_id", "se_fence"},
                         {"title", "Mend the fence"},
                         {"state", "active"},
                         {"status", "idle"},
                         {"last_active", "2026-01-05T00:00:00.000Z"},
                         {"agent", "builder"},
                         {"project", "Orchard"},
                         {"subject", "Fence"},
                         {"device", "Laptop"},
                         {"device_online", true}}));

  // The last page; the kept session's title, Project and Subject are not given, its whole record
  // redacted.
  ASSERT_EQ(second["sessions"].size(), 2u) << second.dump();
  EXPECT_FALSE(second.contains("next_cursor")) << second.dump();
  EXPECT_EQ(second["sessions"][0]["session_id"], "se_tie");
  EXPECT_EQ(second["sessions"][0]["session"]["title"], "Same time") << "not kept: whole";
  const json hush = second["sessions"][1];
  EXPECT_EQ(hush["session_id"], "se_hush");
  // A title built from the session's id and its organization stands in for the real one. The
  // project's id is still given, but not its name.
  EXPECT_EQ(hush["title"], "session se_hush of organization hush");
  EXPECT_EQ(hush["project_id"], "pr_hush");
  EXPECT_FALSE(hush.contains("project")) << hush.dump();
  EXPECT_EQ(hush["kept_out_of_memory"]["org"], "hush");
  std::vector<std::string> keys;
  for (auto it = hush["session"].begin(); it != hush["session"].end(); ++it) {
    keys.push_back(it.key());
  }
  // The exact set of keys a redacted record may have, so a field that newly comes through fails
  // here. "version" was in the record and is dropped; "subject_id" and "device_id" are present
  // although the record never set them.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("id", "title", "project_id", "subject_id",
                                                    "harness", "state", "device_id", "agent_name",
                                                    "created_at", "updated_at"));
  EXPECT_THAT(hush.dump(), ::testing::Not(HasSubstr("quiet plan")));

  // Past the end: nothing, and no cursor. Archived ones are listed apart; a session with a
  // purpose is no one's work.
  EXPECT_EQ(testing::Content(got[2]), (json{{"sessions", json::array()}}));
  const json archived = testing::Content(got[3]);
  ASSERT_EQ(archived["sessions"].size(), 1u) << archived.dump();
  EXPECT_EQ(archived["sessions"][0]["session_id"], "se_gone");
  EXPECT_EQ(archived["sessions"][0]["state"], "archived");
}

// Outside any session the program serves the person, who reads their own sessions whole.
TEST_F(McpSecretaryAccountTest, ThePersonListsEveryDevicesSessionsUnredacted) {
  std::vector<std::string> argv = {QUAV_BIN, "mcp"};
  // Each flag becomes two arguments, the name and then its value, which point the program at this
  // test's folders.
  for (const auto& [name, value] : folders_.flags()) {
    argv.push_back("--" + name);
    argv.push_back(value);
  }
  testing::Piped mcp(argv, testing::EnvWith({{"QUAV_SESSION", ""}, {"QUAV_SOCKET", ""}}));
  const json answer =
      mcp.Ask(json{{"jsonrpc", "2.0"},
                   {"id", 1},
                   {"method", "tools/call"},
                   {"params", {{"name", "sessions"}, {"arguments", {{"everywhere", true}}}}}}
                  .dump());
  mcp.CloseInput();
  EXPECT_EQ(mcp.Wait(), 0) << mcp.Err();
  ASSERT_FALSE(answer["result"].contains("isError")) << answer.dump();
  const json listed = testing::Content(answer["result"]);
  std::map<std::string, json> by_id;
  for (const json& row : listed["sessions"]) by_id[row.value("session_id", "")] = row;
  // Checked first because operator[] on the map would quietly add a null row for a missing id.
  ASSERT_TRUE(by_id.count("se_hush")) << listed.dump();
  EXPECT_EQ(by_id["se_hush"]["title"], "The quiet plan");
  EXPECT_EQ(by_id["se_hush"]["project"], "Quiet");
  EXPECT_FALSE(by_id["se_hush"].contains("kept_out_of_memory"));
  // The four active sessions of the other devices; se_gone is archived, and se_sec has a purpose.
  EXPECT_EQ(by_id.size(), 4u) << listed.dump();
}

TEST_F(McpSecretaryAccountTest, AMoveOfASessionElsewhereIsSentToItsDeviceOnlineOrNot) {
  // Three sessions that exist and one that does not: each id gets its own result in the order
  // given, and the failed one does not turn the whole call into an error.
  const json batch =
      Call("archive", {{"session_ids", {"se_fence", "se_old", "se_hush", "se_none"}}});
  ASSERT_FALSE(batch.contains("isError")) << batch.dump();
  const json said = testing::Content(batch);
  EXPECT_EQ(said["counts"], (json{{"sent", 3}, {"failed", 1}})) << said.dump();
  const json& r = said["results"];
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0],
            (json{{"session_id", "se_fence"},
                  {"result", "sent"},
                  {"title", "Mend the fence"},
                  {"device", "Laptop"},
                  {"device_online", true},
                  {"note", "sent to Laptop: \"Mend the fence\" is archived there in a moment"}}));
  EXPECT_EQ(r[1]["device_online"], false);
  EXPECT_EQ(r[1]["note"],
            "sent to Old desk, which is offline: \"Old notes\" is archived there when it is back "
            "online, if that is before " +
                std::string(server::testing::ElsewhereRoutes::kExpiresAt));
  EXPECT_FALSE(r[2].contains("title")) << "a kept session is not named: " << r[2].dump();
  EXPECT_EQ(r[2]["note"], "sent to Laptop: the session is archived there in a moment");
  EXPECT_EQ(r[3]["result"], "failed");
  EXPECT_THAT(r[3].value("why", ""), HasSubstr("not found")) << r[3].dump();
  std::vector<api::SendSessionOpRequest> sent = elsewhere_.Sent();
  // The unknown id fails before anything is sent, so the server sees three operations for four
  // ids.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].SessionID, "se_fence");
  EXPECT_EQ(sent[0].Kind, api::SessionOpKind::ARCHIVE);

  // Laptop goes offline: the next move there waits for it.
  accounts_.SetOnline("dev_far", false);
  accounts_.ShowDevices("acc_bob");
  json down;
  EXPECT_TRUE(Eventually([&] {
    // Every round sends another shutdown, since the move is sent whether the device is online or
    // not. The number sent is therefore open, and the test looks only at the last one.
    down = testing::Content(Call("shutdown", {{"session_id", "se_fence"}}));
    return down.value("device_online", true) == false;
  })) << down.dump();
  EXPECT_EQ(down["state"], "sent");
  EXPECT_EQ(down["note"],
            "sent to Laptop, which is offline: \"Mend the fence\" is shut down there when it is "
            "back online, if that is before " +
                std::string(server::testing::ElsewhereRoutes::kExpiresAt));
  EXPECT_EQ(elsewhere_.Sent().back().Kind, api::SessionOpKind::SHUTDOWN);
}

TEST_F(McpSecretaryAccountTest, ASendToASessionHereGoesThroughTheServer) {
  Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/demo"});
  const std::string worker = NewSession("demo");
  ASSERT_FALSE(worker.empty());
  // The same text to the same session twice, from one run of the program, to see how a repeat is
  // answered.
  std::vector<json> got = Calls({
      {{"name", "send"}, {"arguments", {{"session_id", worker}, {"text", "look at the fence"}}}},
      {{"name", "send"}, {"arguments", {{"session_id", worker}, {"text", "look at the fence"}}}},
  });
  ASSERT_EQ(got.size(), 2u);
  ASSERT_FALSE(got[0].contains("isError")) << got[0].dump();
  const json once = testing::Content(got[0]), twice = testing::Content(got[1]);
  EXPECT_EQ(once["session"], worker);
  EXPECT_EQ(once["state"], "accepted");
  EXPECT_EQ(once["reply_wanted"], false);
  // Followed by the host's secretary where it serves the follow; where it does not yet, the send
  // still stands and says how to read the answer.
  EXPECT_THAT(
      once.value("followed", ""),
      ::testing::AnyOf("once: the turn that answers comes to you as news, with its final "
                       "reply",
                       ::testing::AllOf(::testing::StartsWith("not followed ("),
                                        ::testing::EndsWith("): read its answer with read"))))
      << once.dump();
  EXPECT_EQ(twice["state"], "duplicate") << twice.dump();
  EXPECT_EQ(twice["message"], once["message"]);

  std::vector<api::MessageSessionRequest> sent = intercom_.Sent();
  // Both sends reached the server, so the second was not dropped on this side; its answer is
  // "duplicate" and names the first message.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].FromSessionID, secretary_);
  EXPECT_EQ(sent[0].SessionID, worker);
  EXPECT_EQ(sent[0].DeviceID.value_or(""), device_) << "the host stamps its device";
  // The tool adds a note of its own after the text, set off by a blank line, so the text sent is
  // longer than the text given.
  EXPECT_THAT(sent[0].Text, ::testing::StartsWith("look at the fence\n\n(quav: your reply"));
  // Each send has its own command id, so it is not a repeated command id that makes the second one
  // a duplicate.
  EXPECT_NE(sent[0].WriteMeta->CommandID, sent[1].WriteMeta->CommandID);
}

TEST_F(McpSecretaryAccountTest, RepliesReachTheChatsButNeverThePersonsChatWithThemselves) {
  // The chat ch_me is with acc_bob, the account signed in here, which makes it the person's chat
  // with themselves.
  for (const auto& [chat, with] : std::vector<std::pair<std::string, std::string>>{
           {"ch_cara", "acc_cara"}, {"ch_dan", "acc_dan"}, {"ch_me", "acc_bob"}}) {
    chats_.Add(chat, with);
    feeds_.Put("chat", "chat", chat,
               json{{"id", chat},
                    {"with", with},
                    {"last_at", "2026-01-01T00:00:00.000Z"},
                    {"writable", true}}
                   .dump());
  }
  // Waits until the host lists all three, ch_me included. When the tool then shows two, that is
  // its own doing and not a feed still on its way.
  ASSERT_TRUE(Eventually([&] { return Json({"chat", "list"})["items"].size() == 3; }));

  std::vector<json> got = Calls({
      {{"name", "chats"}, {"arguments", json::object()}},
      {{"name", "chat_reply"},
       {"arguments",
        {{"chat_ids", {"ch_cara", "ch_me", "ch_dan", "ch_cara"}},
         {"body", "On my way"},
         {"reply_wanted", false}}}},
      {{"name", "chat_reply"},
       {"arguments", {{"chat_id", "ch_me"}, {"body", "a note"}, {"reply_wanted", false}}}},
  });
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> listed;
  const json chats = testing::Content(got[0]);
  for (const json& c : chats["items"]) listed.push_back(c.value("id", ""));
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre("ch_cara", "ch_dan"));

  const json each = testing::Content(got[1]);
  // Four ids: ch_cara and ch_dan are sent, ch_me fails, and the second ch_cara is skipped, so
  // nobody gets the message twice.
  EXPECT_EQ(each["counts"], (json{{"sent", 2}, {"failed", 1}, {"skipped", 1}})) << each.dump();
  EXPECT_EQ(
      each["results"][1],
      (json{{"chat_id", "ch_me"}, {"result", "failed"}, {"why", "not found: no chat ch_me (id)"}}));
  // Given as a single chat_id, the same refusal is an error of the whole call, in the words used
  // for a chat that is not found.
  EXPECT_EQ(got[2]["isError"], true);
  EXPECT_EQ(testing::Content(got[2]), "not found: no chat ch_me (id)");

  std::vector<std::string> to;
  for (const api::SendChatMessageRequest& m : chats_.Sent()) {
    to.push_back(m.Chat);
    EXPECT_EQ(m.Body, "On my way");
    EXPECT_TRUE(m.AsSecretary.value_or(false)) << m.String();
  }
  // In the order of the ids given. Nothing went to ch_me, and the body check above shows that "a
  // note" was never sent.
  EXPECT_THAT(to, ::testing::ElementsAre("ch_cara", "ch_dan"));
}

}  // namespace
}  // namespace quav::cmd
