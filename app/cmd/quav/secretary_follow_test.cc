// The secretary's follows through the program itself, on a signed-out `quav serve` whose
// secretary runs on the echo harness: `secretary follow` of a session, kept across a restart and
// ended once the session is archived; `secretary dispatch` straight here and into a Subject.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "base/file.h"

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

  json here = Json({"secretary", "dispatch", "--session", kHere, "--brief", "oil the hinges",
                    "--command-id", "dispatch-1"});
  const std::string made = here.value("session_id", "");
  ASSERT_FALSE(made.empty()) << here.dump();
  EXPECT_EQ(here.value("brief", ""), "queued") << here.dump();
  EXPECT_EQ(Json({"session", "view", made})["summary"]["session"].value("agent_name", ""), "mia");

  const std::string project = Json({"project", "create", "Orchard"})["project"].value("id", "");
  const std::string subject =
      Json({"subject", "create", project, "Gate"})["subject"].value("id", "");
  ASSERT_FALSE(subject.empty());
  json there = Json({"secretary", "dispatch", "--session", kGate, "--brief", "fix the latch",
                     "--subject", subject, "--command-id", "dispatch-2"});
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
  EXPECT_EQ(Followed(), (std::vector<std::string>{made + " started", placed + " started"}));
  EXPECT_EQ(Json({"secretary", "dispatch", "--session", kGate, "--brief", "fix the latch",
                  "--subject", subject, "--command-id", "dispatch-2"})
                .value("session_id", ""),
            placed);
}

}  // namespace
}  // namespace quav::cmd
