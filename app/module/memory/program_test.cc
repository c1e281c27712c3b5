// The memory commands through the program itself: `quav serve` in a home folder of its own,
// signed out, and `quav memory ...` run against it as a person types them; a note kept so
// reaches the first turn of the next new session, as its harness reads it. Then signed in at the
// scripted account server with the link's own sign-in: a session's first message registers its
// turn and asks the account's memory for recall.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "app/caller/server/testing/memory_routes.h"
#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "base/file.h"
#include "server/api/model/memory.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::Said;

class MemoryProgramTest : public testing::AgentHostTest {
 protected:
  void SetUp() override {
    lines_ = Home() + "/harness-input";
    // An echo harness that keeps every line it is given.
    Configure(R"({"echo": {"adapter": "echo", "command": ["sh", "-c", "tee -a \")" + lines_ +
              R"(\" | cat"]}})");
    Start();
  }
  json Note(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"memory", "device-note"};
    args.insert(args.end(), flags.begin(), flags.end());
    return Json(args);
  }
  // The titles a recall answers, in order.
  std::vector<std::string> Recall(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"memory", "device-recall"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<std::string> out;
    for (const json& m : Json(args).value("items", json::array())) out.push_back(m["title"]);
    return out;
  }

  std::string lines_;
};

TEST_F(MemoryProgramTest, NotesOfTheDeviceAndOfAFolderSignedOut) {
  const std::string work = Home() + "/work";
  base::MakeDirs(work + "/sub", 0700);
  Note({"--title", "Build Tools", "--text", "use make", "--scope", "device"});
  json folder = Note({"--title", "Folder rule", "--text", "tabs in this tree", "--scope",
                      "directory", "--workdir", work + "/", "--command-id", "n1"});
  EXPECT_EQ(folder["memory"]["workdir"], work) << "kept without the trailing slash";
  EXPECT_EQ(folder["receipt"]["outcome"], 1);

  EXPECT_EQ(Recall({"--query", "bU"}), std::vector<std::string>{"Build Tools"});
  EXPECT_EQ(Recall({"--query", "MAK"}), std::vector<std::string>{"Build Tools"});
  EXPECT_EQ(Recall({"--scope", "directory", "--workdir", work, "--query", "RU"}),
            std::vector<std::string>{"Folder rule"});
  EXPECT_EQ(Recall({"--scope", "directory", "--workdir", work + "/", "--query", "TREE"}),
            std::vector<std::string>{"Folder rule"});
  EXPECT_EQ(Recall({"--scope", "directory", "--workdir", Home()}), std::vector<std::string>{})
      << "never from the parent folder";
  EXPECT_EQ(Recall({"--scope", "directory", "--workdir", work + "/sub"}),
            std::vector<std::string>{});

  // The same command id and request again is the first note, replayed; another title is refused.
  json again = Note({"--title", "Folder rule", "--text", "tabs in this tree", "--scope",
                     "directory", "--workdir", work + "/", "--command-id", "n1"});
  EXPECT_EQ(again["memory"]["id"], folder["memory"]["id"]);
  EXPECT_EQ(again["receipt"]["outcome"], 2);
  Said reused = Quav({"memory", "device-note", "--title", "Another", "--text", "x", "--scope",
                      "device", "--command-id", "n1"});
  EXPECT_NE(reused.code, 0);
  EXPECT_THAT(reused.out, HasSubstr("command id was already used with a different request"));

  // An unknown note is not found and records nothing: the id then forgets the real one.
  Said unknown = Quav({"memory", "device-forget", "dm_00000000000000000000000000000000",
                       "--command-id", "f1", "--yes"});
  EXPECT_NE(unknown.code, 0);
  EXPECT_THAT(unknown.out, HasSubstr("device memory not found"));
  json gone =
      Json({"memory", "device-forget", folder["memory"]["id"], "--command-id", "f1", "--yes"});
  EXPECT_EQ(gone["receipt"]["outcome"], 1);
  EXPECT_EQ(Recall({"--scope", "directory", "--workdir", work}), std::vector<std::string>{});
}

TEST_F(MemoryProgramTest, TheStatusAndLearningOfAHostSignedOut) {
  json status = Json({"memory", "status"});
  EXPECT_EQ(status["signed_in"], false);
  EXPECT_EQ(status["waiting_turns"], 0);
  Said learn = Quav({"memory", "learn", "--session", "se_1"});
  EXPECT_NE(learn.code, 0);
  EXPECT_THAT(learn.out, HasSubstr("this host is signed out; run quav auth login"));
}

TEST_F(MemoryProgramTest, ANewSessionsFirstTurnCarriesTheNotesOfItsDeviceAndFolder) {
  const std::string work = Home() + "/demo";
  Note({"--title", "Build Tools", "--text", "use make", "--scope", "device"});
  Json({"agent", "create", "demo", "--harness", "echo", "--workdir", work});
  Note(
      {"--title", "Folder rule", "--text", "tabs here", "--scope", "directory", "--workdir", work});
  const std::string id = NewSession("demo");
  Json({"session", "send", id, "--text", "hello"});
  ASSERT_EQ(Reply(id), "echo: hello");

  const std::string first = base::ReadFile(lines_);
  json line = json::parse(first.substr(0, first.find('\n')));
  EXPECT_EQ(line["text"], "hello");
  const std::string block = line.value("device_memory", "");
  EXPECT_THAT(block, HasSubstr("] Build Tools\nuse make\n\n["));
  EXPECT_THAT(block, HasSubstr("] Folder rule\ntabs here"));
  EXPECT_LT(block.find("Build Tools"), block.find("Folder rule")) << "the device's notes first";
}

class MemorySignedInTest : public testing::AgentHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(
        {.id = "acc_ann", .email = "ann@example.com", .password = "pw", .username = "ann"});
    base::MakeDirs(folders_.config(), 0700);
    base::WriteFileAtomic(
        folders_.config() + "/entrypoint.json",
        json{{"session", {{"harnesses", {{"echo", {{"adapter", "echo"}, {"command", {"cat"}}}}}}}},
             {"link", {{"server", server_.Url()}}}}
            .dump());
    Start();
  }

  server::testing::AccountServer server_;
  server::testing::Accounts accounts_{server_};
  server::testing::MemoryRoutes memory_{server_};
};

TEST_F(MemorySignedInTest, AFirstMessageRegistersItsTurnAndAsksForRecall) {
  json in = Json({"auth", "login", "--email", "ann@example.com", "--password", "pw"});
  ASSERT_TRUE(in["status"].value("signed_in", false)) << in.dump();
  EXPECT_EQ(Json({"memory", "status"})["signed_in"], true);

  const std::string work = Home() + "/demo";
  Json({"agent", "create", "demo", "--harness", "echo", "--workdir", work});
  const std::string id = NewSession("demo");
  Json({"session", "send", id, "--text", "hello"});
  ASSERT_EQ(Reply(id), "echo: hello");
  ASSERT_TRUE(memory_.AwaitPrompts(base::Context().WithTimeout(30 * base::kSecond), 1));
  const api::SubmitPromptRequest asked = memory_.Prompts().at(0);
  EXPECT_EQ(asked.SessionID, id);
  EXPECT_EQ(asked.Text, "hello");
  EXPECT_EQ(asked.ProjectName, "demo") << "the last element of the session's folder";
  EXPECT_EQ(asked.Harness, "echo");
  EXPECT_TRUE(asked.GetStart());
  EXPECT_EQ(asked.ID, Json({"auth", "status"})["status"].value("device_id", ""));
  EXPECT_EQ(Json({"memory", "status"})["waiting_turns"], 1) << "the turn's row waits to land";

  // Learning a past session is taken; none of its turns landed (this server takes no uploads),
  // so nothing is queued.
  json learnt = Json({"memory", "learn", "--session", id});
  EXPECT_EQ(learnt.value("queued", -1), 0) << learnt.dump();

  // Signing out lets every row of the login go.
  Json({"auth", "logout"});
  EXPECT_TRUE(Eventually([&] { return Json({"memory", "status"})["waiting_turns"] == 0; }));
}

}  // namespace
}  // namespace quav::cmd
