// Sessions of other devices through the program itself: a signed-in host whose event stream
// watches a session follows its status on the scripted server's viewer channel and tells each
// move to the watcher; a session viewed is followed, and what the channel pushed of it is read
// back from this host.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "app/caller/server/testing/viewer.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/running_testing.h"
#include "base/context.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::cmd {
namespace {

using nlohmann::json;

// `quav host events` running, read for the records that name remote frames.
class Events {
 public:
  // argv is the whole command line, program path first, as CopyCommandsTest::Argv builds it.
  explicit Events(const std::vector<std::string>& argv) : running_(argv) {}

  // The next event's record that names remote frames; empty when none came within 30 s.
  json NextRemote() {
    // Set once, before the loop, so that the lines skipped below share the same 30 s; a deadline
    // set inside the loop would let a stream of other events hold the test forever.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      // The cast cuts to whole seconds: with 0.9 s to go, left is 0 and the wait ends.
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return json();
      const std::string line = running_.Line(left);
      if (line.empty()) return json();
      // Exceptions are off, so a line that is not JSON comes back discarded and is skipped. That
      // is tested first, because value() throws on a discarded value.
      json frame = json::parse(line, nullptr, false);
      if (frame.is_discarded() || frame.value("event", "") != "event") continue;
      if (frame["data"].contains("remote")) return frame["data"]["remote"];
    }
  }

  // Waits for an event whose account marks have the group past zero; false when none came
  // within 30 s.
  bool AwaitMark(const std::string& group) {
    // Takes its lines from the same running_ as NextRemote: an event read past here is not there
    // for a later NextRemote.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const std::string line = running_.Line(left);
      if (line.empty()) return false;
      json frame = json::parse(line, nullptr, false);
      if (frame.is_discarded() || frame.value("event", "") != "event") continue;
      const json marks = frame["data"].value("account", json::object()).value("marks", json());
      // Compared with zero, not with an earlier mark: {"copies":1} is enough, and a group that is
      // missing counts as 0.
      if (marks.is_object() && marks.value(group, int64_t{0}) > 0) return true;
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
    SignInBob();
  }
  // For a program that goes on running beside the test. Each flag becomes one word, so the pair a
  // and b gives "--a=b", and the flags stand before the command's words.
  std::vector<std::string> Argv(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {QUAV_BIN};
    for (const auto& [name, value] : folders_.flags()) argv.push_back("--" + name + "=" + value);
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
  }

  // Built from *server_ with the fixture, so the server must exist before SetUp runs; as a member
  // of the derived class it is destroyed before the base's members.
  server::testing::Viewer viewer_{*server_};
};

TEST_F(CopyCommandsTest, AWatchedSessionsStatusMovesReachTheEventStream) {
  Events events(Argv({"host", "events", "--holder",
                      R"({"id":"ui","sessions":[],"watch":["dev_far/se_far","dev_far/"]})"}));
  const base::Context ctx = base::Context().WithTimeout(std::chrono::seconds(30));
  EXPECT_EQ(viewer_.AwaitOpening(ctx, 1), std::vector<std::string>{"dev_far/se_far@status"})
      << "a watched session nobody follows is followed for its status alone";

  // Sent only once the opening has been seen, so that the hint meets a channel that already
  // follows the session.
  viewer_.Hint("status", "dev_far/se_far",
               R"({"device":"dev_far","now":{"session":"se_far","status":3,"needs_you":false}})");
  json remote = events.NextRemote();
  // The null that NextRemote gives on a timeout has size 0, so the test stops here instead of
  // indexing into it.
  ASSERT_EQ(remote.size(), 1u) << remote.dump();
  EXPECT_EQ(remote[0].value("device", ""), "dev_far");
  EXPECT_EQ(remote[0]["now"].value("session", ""), "se_far") << remote.dump();
  // Kept as the stream wrote it and only compared with the next one: the test holds that 3 and 5
  // arrive as different values, not how they are written.
  const json working = remote[0]["now"]["status"];

  viewer_.Hint("status", "dev_far/se_far",
               R"({"device":"dev_far","now":{"session":"se_far","status":5,"needs_you":true}})");
  remote = events.NextRemote();
  ASSERT_EQ(remote.size(), 1u) << remote.dump();
  EXPECT_NE(remote[0]["now"]["status"], working) << remote.dump();
  EXPECT_TRUE(remote[0]["now"].value("needs_you", false)) << remote.dump();
}

TEST_F(CopyCommandsTest, AViewedSessionIsFollowedAndWhatWasPushedIsReadFromThisHost) {
  api::GetSessionCopyResult copy;
  copy.Session = std::make_shared<api::Session>();
  copy.Session->ID = "se_far";
  copy.Session->Title = "Far work";
  copy.Device = "dev_far";
  viewer_.Copy("se_far", copy);
  // This holder names no session and no watch, so the opening awaited below comes from the view.
  Events events(Argv({"host", "events", "--holder", R"({"id":"ui","sessions":[]})"}));

  json view = Json({"copy", "view", "se_far"});
  EXPECT_EQ(view["session"].value("title", ""), "Far work") << view.dump();
  EXPECT_EQ(server_->RequestsOf("sessions.GetSessionCopy").size(), 1u)
      << "nothing of the session is here yet: the server answers";
  const base::Context ctx = base::Context().WithTimeout(std::chrono::seconds(30));
  ASSERT_EQ(viewer_.AwaitOpening(ctx, 1), std::vector<std::string>{"dev_far/se_far"})
      << "the viewed session's device is followed on the viewer channel";

  api::SessionMessagesFrame frame;
  frame.Device = "dev_far";
  frame.Session = "se_far";
  frame.From = 0;
  frame.Record = copy.Session;
  std::vector<std::shared_ptr<api::Message>> messages;
  // Both tuples must deduce to the same type, or the braced list does not compile.
  for (const auto& [id, seq, text] :
       {std::tuple{"m1", 1, "first from afar"}, std::tuple{"m2", 2, "second from afar"}}) {
    auto m = std::make_shared<api::Message>();
    m->ID = id;
    m->Seq = seq;
    m->Text = text;
    messages.push_back(std::move(m));
  }
  frame.Messages = std::move(messages);
  // Matches the Seq of the last message above.
  frame.MessagesTo = 2;
  viewer_.Messages("dev_far/se_far", frame);
  // The read below must wait for this: asked earlier, the host might not yet hold the messages.
  ASSERT_TRUE(events.AwaitMark("copies")) << "the pushed messages move the copies";

  json page = Json({"copy", "messages", "se_far"});
  ASSERT_EQ(page["items"].size(), 2u) << page.dump();
  EXPECT_EQ(page["items"][0].value("text", ""), "first from afar");
  EXPECT_EQ(page["items"][1].value("text", ""), "second from afar");
  EXPECT_FALSE(page.value("more", false)) << page.dump();
  EXPECT_TRUE(server_->RequestsOf("sessions.ListSessionCopyMessages").empty())
      << "answered from what the channel pushed, never asking the server";
}

}  // namespace
}  // namespace quav::cmd
