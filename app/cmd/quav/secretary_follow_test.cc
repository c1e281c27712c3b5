// The secretary's router through the program itself, its secretary on the echo harness: signed
// out, `secretary follow` of a session, kept across a restart and ended once the session is
// archived, a followed session's finished turn told once in the secretary's batch turns, and
// `secretary dispatch` straight here and into a Subject; signed in to the scripted
// account server, reply drafts kept on the hosting device and discarded there by the device call
// another device's discard becomes, and a discard on a device where the secretary runs elsewhere
// sent through the account server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/device_calls.h"
#include "app/caller/server/testing/feeds.h"
#include "app/caller/server/testing/secretary_routes.h"
#include "app/caller/server/testing/settings_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/cmd/quav/testdata/secretary_chat_testing.h"
#include "base/build_tree_testing.h"
#include "base/context.h"
#include "base/file.h"
#include "base/shell_testing.h"
#include "server/api/model/devices.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::Said;

class SecretaryFollowTest : public testing::AgentHostTest {
 protected:
  void SetUp() override {
    base::MakeDirs(folders_.config(), 0700);
    base::WriteFileAtomic(
        folders_.config() + "/entrypoint.json",
        json{{"session", {{"harnesses", {{"echo", {{"adapter", "echo"}, {"command", {"cat"}}}}}}}},
             {"secretary", {{"enabled", true}, {"harness", "echo"}}}}
            .dump());
    Start();
    Json({"agent", "create", "mia", "--harness", "echo", "--workdir", Home() + "/mia"});
  }

  // The secretary's conversation, as the status names it.
  std::string Conversation() {
    return Json({"secretary", "status"})["secretary"]["session"]["session"].value("id", "");
  }

  // The followed sessions as the status shows them: id and whether the secretary started it.
  std::vector<std::string> Followed() {
    std::vector<std::string> out;
    json s = Json({"secretary", "status"})["secretary"];
    for (const json& f : s.value("followed", json::array())) {
      out.push_back(f.value("session_id", "") + (f.value("started", false) ? " started" : ""));
    }
    return out;
  }
};

TEST_F(SecretaryFollowTest, AFollowOutlivesARestartAndEndsWithItsArchivedSession) {
  const std::string session = NewSession("mia");
  json followed = Json({"secretary", "follow", session, "--command-id", "follow-1"});
  EXPECT_EQ(followed["following"], json::array({session})) << followed.dump();
  EXPECT_EQ(followed["receipt"].value("outcome", 0), 1) << followed.dump();
  json again = Json({"secretary", "follow", session, "--command-id", "follow-1"});
  EXPECT_EQ(again["receipt"].value("outcome", 0), 2) << again.dump();

  Said none = Quav({"secretary", "follow", "se_missing"});
  EXPECT_NE(none.code, 0) << none.out;
  EXPECT_THAT(none.out, HasSubstr("no session se_missing to follow"));
  Said owns = Quav({"secretary", "follow", session, "--owns", "gh:0#5"});
  EXPECT_NE(owns.code, 0) << owns.out;
  EXPECT_THAT(owns.out, HasSubstr("gh:0#5 is not a pull request, an issue or a topic"));

  Stop();
  Start();
  EXPECT_EQ(Followed(), std::vector<std::string>{session});

  Json({"session", "archive", session});
  EXPECT_TRUE(Eventually([&] { return Followed().empty(); }, std::chrono::seconds(45)))
      << "still followed: " << Followed().size();
}

// The echo agent's "slowly" keeps its turn working for a few seconds, so that the secretary's
// rounds see the turn begin before it ends: a turn seen working and then idle is a finished one.
TEST_F(SecretaryFollowTest, AFinishedTurnIsToldOnceWithItsReplyAndEndsAPlainFollow) {
  Json({"secretary", "open", "--command-id", "open-1"});
  const std::string conversation = Conversation();
  ASSERT_FALSE(conversation.empty());
  const std::string first = NewSession("mia");
  Json({"secretary", "follow", first});
  Json({"session", "send", first, "--text", "slowly 5s the latch is oiled"});
  const std::string told = "(" + first + ") finished its turn.";
  std::string batches;
  ASSERT_TRUE(Eventually(
      [&] {
        batches = Batches(conversation);
        return batches.find(told) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << batches;
  EXPECT_THAT(batches, HasSubstr("kind=\"news\" ref=\"news:" + first + ":"));
  EXPECT_THAT(batches, HasSubstr(told + " You follow it no longer.\n<reply>\necho: the latch is "
                                        "oiled\n</reply>"));
  // Nothing it owns keeps the follow past its turn.
  EXPECT_TRUE(Eventually([&] { return Followed().empty(); })) << Followed().size();

  // After a restart a second followed session's turn is told, and the first is not told again.
  Stop();
  Start();
  const std::string second = NewSession("mia");
  Json({"secretary", "follow", second});
  Json({"session", "send", second, "--text", "slowly 5s the gate is shut"});
  const std::string next = "(" + second + ") finished its turn.";
  ASSERT_TRUE(Eventually(
      [&] {
        batches = Batches(Conversation());
        return batches.find(next) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << batches;
  EXPECT_EQ(Conversation(), conversation);
  EXPECT_EQ(Count(batches, told), 1u) << batches;
  EXPECT_EQ(Count(batches, next), 1u) << batches;
  EXPECT_THAT(batches, HasSubstr("<reply>\necho: the gate is shut\n</reply>"));
}

TEST_F(SecretaryFollowTest, ADispatchStartsItsSessionHereOrInTheSubject) {
  // The session's record is whole on the wire: the dispatch gives it a command id of its own.
  const std::string kHere =
      R"({"write_meta":{"command_id":"s"},"agent_name":"mia","title":"Here"})";
  const std::string kGate =
      R"({"write_meta":{"command_id":"s"},"agent_name":"mia","title":"Gate"})";
  Said no_agent =
      Quav({"secretary", "dispatch", "--session",
            R"({"write_meta":{"command_id":"s"},"title":"Hinges"})", "--brief", "oil the hinges"});
  EXPECT_NE(no_agent.code, 0) << no_agent.out;
  EXPECT_THAT(no_agent.out, HasSubstr("name the Agent to start the session as"));
  Said no_subject = Quav({"secretary", "dispatch", "--session",
                          R"({"write_meta":{"command_id":"s"},"agent_name":"mia"})", "--brief",
                          "oil the hinges", "--repo", "wren/site"});
  EXPECT_NE(no_subject.code, 0) << no_subject.out;
  EXPECT_THAT(no_subject.out, HasSubstr("repo needs subject_id"));

  // Each owns an issue, so that its follow outlasts the turn its brief starts.
  json here = Json({"secretary", "dispatch", "--session", kHere, "--brief", "oil the hinges",
                    "--owns", "wren/site#7", "--command-id", "dispatch-1"});
  const std::string made = here.value("session_id", "");
  ASSERT_FALSE(made.empty()) << here.dump();
  EXPECT_EQ(here.value("brief", ""), "queued") << here.dump();
  EXPECT_EQ(Json({"session", "view", made})["summary"]["session"].value("agent_name", ""), "mia");

  const std::string project = Json({"project", "create", "Orchard"})["project"].value("id", "");
  const std::string subject =
      Json({"subject", "create", project, "Gate"})["subject"].value("id", "");
  ASSERT_FALSE(subject.empty());
  json there = Json({"secretary", "dispatch", "--session", kGate, "--brief", "fix the latch",
                     "--subject", subject, "--owns", "wren/site#8", "--command-id", "dispatch-2"});
  const std::string placed = there.value("session_id", "");
  ASSERT_FALSE(placed.empty()) << there.dump();
  EXPECT_EQ(there.value("brief", ""), "queued") << there.dump();
  // The host's ops loop makes the session and places it in the subject.
  EXPECT_TRUE(Eventually([&] {
    for (const json& item : Json({"session", "board"}).value("items", json::array())) {
      if (item["meta"].value("session", "") == placed &&
          item["meta"].value("subject", "") == subject) {
        return true;
      }
    }
    return false;
  }));
  // Each brief is the first message of its session.
  EXPECT_EQ(Reply(made), "echo: oil the hinges");
  EXPECT_EQ(Reply(placed), "echo: fix the latch");
  EXPECT_EQ(Followed(), (std::vector<std::string>{made + " started", placed + " started"}));
  EXPECT_EQ(Json({"secretary", "dispatch", "--session", kGate, "--brief", "fix the latch",
                  "--subject", subject, "--owns", "wren/site#8", "--command-id", "dispatch-2"})
                .value("session_id", ""),
            placed);
}

// A session in a git repository whose origin is GitHub's o/r (a bare repository beside it, by
// the repository's own configuration), gh the fake one answering as GitHub would.
class SecretaryPullRequestTest : public testing::AgentHostTest {
 protected:
  void SetUp() override {
    base::MakeDirs(folders_.config(), 0700);
    base::WriteFileAtomic(
        folders_.config() + "/entrypoint.json",
        json{{"session", {{"harnesses", {{"echo", {{"adapter", "echo"}, {"command", {"cat"}}}}}}}},
             {"secretary", {{"enabled", true}, {"harness", "echo"}}},
             {"project", {{"gh", base::testing::SourceDir() + "/app/caller/github/testdata/gh"}}}}
            .dump());
    fake_ = Home() + "/fake";
    base::MakeDirs(fake_, 0700);
    host_env_ = {{"FAKE_DIR", fake_}};
    Start();
    const std::string work = Home() + "/demo", bare = Home() + "/o-r.git";
    auto [out, code] = testing::RunShell(
        "mkdir -p '" + work + "' && cd '" + work +
        "' && git init -q -b main && git config user.email a@example.com && git config user.name "
        "A && echo one > a.txt && git add a.txt && git commit -qm first && git init -q --bare '" +
        bare + "' && git remote add origin https://github.com/o/r.git && git config 'url." + bare +
        ".insteadOf' https://github.com/o/r.git && git push -q origin main && git switch -q -c "
        "feature && echo f > f && git add f && git commit -qm feature && git rev-parse HEAD 2>&1");
    ASSERT_EQ(code, 0) << out;
    const std::string head = out.substr(0, out.find('\n'));
    base::WriteFileAtomic(fake_ + "/gh.answers", R"(case "$1 $2" in
  "repo view") echo '{"nameWithOwner":"o/r","isFork":false,"defaultBranchRef":{"name":"main"}}'
               exit 0;;
  "pr list") if [ -f "$FAKE_DIR/opened" ]; then cat "$FAKE_DIR/open.json"; else echo '[]'; fi
             exit 0;;
  "pr create") cat >/dev/null; touch "$FAKE_DIR/opened"; echo 'https://github.com/o/r/pull/7'
               exit 0;;
esac
)");
    base::WriteFileAtomic(fake_ + "/open.json",
                          R"([{"number":7,"url":"https://github.com/o/r/pull/7","isDraft":false,)"
                          R"("baseRefName":"main","headRefName":"feature","headRefOid":")" +
                              head + R"(","isCrossRepository":false}])");
    Json({"agent", "create", "demo", "--harness", "echo", "--workdir", work});
  }
  std::string fake_;
};

TEST_F(SecretaryPullRequestTest, AFollowedSessionOwnsThePullRequestItLinks) {
  const std::string session = NewSession("demo");
  Json({"secretary", "follow", session});
  Json({"session", "pull-request", session});
  std::string owns;
  EXPECT_TRUE(Eventually(
      [&] {
        json s = Json({"secretary", "status"})["secretary"];
        owns = s["followed"].dump();
        return s["followed"].size() == 1 &&
               s["followed"][0].value("owns", json::array()) == json::array({"o/r#7"});
      },
      std::chrono::seconds(45)))
      << owns;
}

// Signed in as Bob, a chat with Cara in the copy.
class SecretaryDraftsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    settings_.Add("devices", "secretary.inbox_host", "");
    settings_.Add("devices", "secretary.enabled", "true");
    testing::ChatWithCara(feeds_);
  }
  void StartSignedIn() {
    json sections = EchoSessions();
    sections["secretary"] = {{"enabled", true}, {"harness", "echo"}};
    ConfigureLink(sections);
    Start();
    device_ = SignInBob();
  }
  // The drafts the status shows: chat and body.
  std::vector<std::string> Drafts() {
    std::vector<std::string> out;
    for (const json& d :
         Json({"secretary", "status"})["secretary"].value("drafts", json::array())) {
      out.push_back(d.value("chat", "") + ": " + d.value("body", ""));
    }
    return out;
  }

  server::testing::SettingsRoutes settings_{*server_};
  server::testing::Feeds feeds_{*server_};
  server::testing::DeviceCalls calls_{*server_, accounts_};
  server::testing::SecretaryRoutes drafts_{
      *server_, calls_, [this] { return settings_.Value("secretary.inbox_host"); },
      2 * base::kSecond};
  std::string device_;
};

TEST_F(SecretaryDraftsTest, TheHostingDeviceKeepsOneDraftAPlaceAndDiscardsItWhenCalled) {
  StartSignedIn();
  Json({"secretary", "open", "--command-id", "open-1"});
  ASSERT_EQ(settings_.Value("secretary.inbox_host"), device_);
  ASSERT_TRUE(Eventually([&] {
    Said d = Quav({"secretary", "reply-draft", "--chat", "ch_cara", "--body", "first"});
    return d.code == 0;
  })) << Quav({"secretary", "reply-draft", "--chat", "ch_cara", "--body", "first"}).out;
  Json({"secretary", "reply-draft", "--chat", "ch_cara", "--body", "second", "--note", "kindly"});
  EXPECT_EQ(Drafts(), std::vector<std::string>{"ch_cara: second"});
  Said nowhere = Quav({"secretary", "reply-draft", "--chat", "ch_nobody", "--body", "x"});
  EXPECT_NE(nowhere.code, 0) << nowhere.out;
  EXPECT_THAT(nowhere.out, HasSubstr("no chat ch_nobody of the person's on this host"));

  // Another device's discard reaches this one as a device call; the same call again answers
  // the same receipt, and a kind the host does not know is refused as unknown.
  const std::string body = R"({"write_meta":{"command_id":"far-1"},"chat":"ch_cara"})";
  const base::Context wait = base::Context().WithTimeout(30 * base::kSecond);
  std::optional<api::AnswerDeviceCallRequest> got =
      calls_.Await(wait, calls_.Call(device_, "secretary.draft-discard", body));
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->Error) << got->Error->Message;
  const json answer = json::parse(got->GetAnswer());
  EXPECT_EQ(answer["draft"].value("body", ""), "second") << answer.dump();
  EXPECT_TRUE(Drafts().empty());
  got = calls_.Await(wait, calls_.Call(device_, "secretary.draft-discard", body));
  ASSERT_TRUE(got);
  EXPECT_EQ(json::parse(got->GetAnswer())["receipt"].value("outcome", 0), 2) << got->GetAnswer();
  got = calls_.Await(wait, calls_.Call(device_, "secretary.nothing", "{}"));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Error);
  EXPECT_EQ(got->Error->Code, "INVALID_ARGUMENT") << got->Error->Message;
}

TEST_F(SecretaryDraftsTest, WhereTheSecretaryRunsElsewhereADiscardGoesThroughTheServer) {
  accounts_.AddDevice("acc_bob", "dev_other", "Laptop");
  settings_.Add("devices", "secretary.inbox_host", "dev_other");
  StartSignedIn();
  ASSERT_EQ(Json({"secretary", "status"})["secretary"].value("state", 0), 4);
  Said draft = Quav({"secretary", "reply-draft", "--chat", "ch_cara", "--body", "x"});
  EXPECT_NE(draft.code, 0) << draft.out;
  EXPECT_THAT(draft.out, HasSubstr("no secretary on this host"));
  // The laptop is not there to answer: the server says so, and the discard was sent on to it.
  Said discard =
      Quav({"secretary", "reply-draft-discard", "--chat", "ch_cara", "--command-id", "discard-1"});
  EXPECT_NE(discard.code, 0) << discard.out;
  EXPECT_THAT(discard.out, HasSubstr("did not answer in time")) << discard.out;
  ASSERT_EQ(server_->RequestsOf("devices.DiscardAccountSecretaryDraft").size(), 1u);
  const json sent =
      json::parse(server_->RequestsOf("devices.DiscardAccountSecretaryDraft")[0].body);
  EXPECT_EQ(sent.value("chat", ""), "ch_cara");
  EXPECT_EQ(sent["write_meta"].value("command_id", ""), "discard-1");
}

}  // namespace
}  // namespace quav::cmd
