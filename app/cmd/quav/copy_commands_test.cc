// Sessions of other devices through the program itself: a signed-in host whose event stream
// watches a session follows its status on the scripted server's viewer channel and tells each
// move to the watcher.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/viewer.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/running_testing.h"
#include "base/context.h"

namespace quav::cmd {
namespace {

using nlohmann::json;

// `quav host events` running, read for the records that name remote frames.
class Events {
 public:
  explicit Events(const std::vector<std::string>& argv) : running_(argv) {}

  // The next event's record that names remote frames; empty when none came within 30 s.
  json NextRemote() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return json();
      const std::string line = running_.Line(left);
      if (line.empty()) return json();
      json frame = json::parse(line, nullptr, false);
      if (frame.is_discarded() || frame.value("event", "") != "event") continue;
      if (frame["data"].contains("remote")) return frame["data"]["remote"];
    }
  }

 private:
  testing::Running running_;
};

class CopyCommandsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    ConfigureLink();
    Start();
    json in = Json({"auth", "login", "--email", "bob@example.com", "--password", "pw"});
    ASSERT_TRUE(in["status"].value("signed_in", false)) << in.dump();
  }
  std::vector<std::string> Argv(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {QUAV_BIN};
    for (const auto& [name, value] : folders_.flags()) argv.push_back("--" + name + "=" + value);
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
  }

  server::testing::Viewer viewer_{*server_};
};

TEST_F(CopyCommandsTest, AWatchedSessionsStatusMovesReachTheEventStream) {
  Events events(Argv({"host", "events", "--holder",
                      R"({"id":"ui","sessions":[],"watch":["dev_far/se_far","dev_far/"]})"}));
  const base::Context ctx = base::Context().WithTimeout(std::chrono::seconds(30));
  EXPECT_EQ(viewer_.AwaitOpening(ctx, 1), std::vector<std::string>{"dev_far/se_far@status"})
      << "a watched session nobody follows is followed for its status alone";

  viewer_.Hint("status", "dev_far/se_far",
               R"({"device":"dev_far","now":{"session":"se_far","status":3,"needs_you":false}})");
  json remote = events.NextRemote();
  ASSERT_EQ(remote.size(), 1u) << remote.dump();
  EXPECT_EQ(remote[0].value("device", ""), "dev_far");
  EXPECT_EQ(remote[0]["now"].value("session", ""), "se_far") << remote.dump();
  const json working = remote[0]["now"]["status"];

  viewer_.Hint("status", "dev_far/se_far",
               R"({"device":"dev_far","now":{"session":"se_far","status":5,"needs_you":true}})");
  remote = events.NextRemote();
  ASSERT_EQ(remote.size(), 1u) << remote.dump();
  EXPECT_NE(remote[0]["now"]["status"], working) << remote.dump();
  EXPECT_TRUE(remote[0]["now"].value("needs_you", false)) << remote.dump();
}

}  // namespace
}  // namespace quav::cmd
