// The account's reach into this device through the program itself: `quav serve` signed in to the
// scripted account server, with an echo agent whose working folder the test lays out. Another
// device's calls come over the device link and are answered once each (a folder listing, an
// answer too large to carry, a kind nobody serves, one more than are answered at once), and
// `quav op attach --path` reads the file here and sends its bytes on.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/testing/device_calls.h"
#include "app/caller/server/testing/op_files.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "base/context.h"
#include "base/file.h"
#include "server/api/model/devices.h"
#include "server/api/model/sessions.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::Said;

class SessionOpsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    ConfigureLink(EchoSessions());
    Start();
    device_ = SignInBob();
  }
  void TearDown() override { Stop(); }

  // A session of an echo agent working in `dir`; its id.
  std::string SessionIn(const std::string& dir) {
    base::MakeDirs(dir, 0700);
    Json({"agent", "create", "demo", "--harness", "echo", "--workdir", dir});
    return NewSession("demo");
  }

  // The call's answer as the device posted it; fails the test when none came in time.
  api::AnswerDeviceCallRequest Answered(const std::string& call) {
    std::optional<api::AnswerDeviceCallRequest> a =
        calls_.Await(base::Context().WithTimeout(30 * base::kSecond), call);
    if (!a) {
      ADD_FAILURE() << "no answer to " << call;
      return {};
    }
    return *a;
  }

  server::testing::DeviceCalls calls_{*server_, accounts_};
  server::testing::OpFiles files_{*server_};
  std::string device_;
};

// What the folder listing of one call answered, as the test compares it: "path", "parent", and
// each entry as "name/" (a folder) or "name:size", or the error's code and message.
struct Listed {
  std::string path, parent, error;
  std::vector<std::string> entries;
  bool truncated = false;
};

Listed ListedOf(const api::AnswerDeviceCallRequest& a) {
  Listed out;
  if (a.Error) {
    out.error = a.Error->Code + " " + a.Error->Message;
    return out;
  }
  json j = json::parse(a.GetAnswer(), nullptr, false);
  if (j.is_discarded()) {
    out.error = "not JSON: " + a.GetAnswer();
    return out;
  }
  out.path = j.value("path", "");
  out.parent = j.value("parent", "");
  out.truncated = j.value("truncated", false);
  for (const json& e : j.value("entries", json::array())) {
    out.entries.push_back(e.value("dir", false)
                              ? e.value("name", "") + "/"
                              : e.value("name", "") + ":" + std::to_string(e.value("size", 0)));
  }
  return out;
}

TEST_F(SessionOpsTest, AFolderListingIsAnsweredOnceForEachCall) {
  const std::string dir = Home() + "/work";
  const std::string session = SessionIn(dir);
  ASSERT_FALSE(session.empty());
  base::WriteFileAtomic(dir + "/b", "bbb");
  base::WriteFileAtomic(dir + "/a", "a");
  base::MakeDirs(dir + "/A", 0700);
  ASSERT_EQ(::symlink((dir + "/A").c_str(), (dir + "/to_dir").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/at/all", (dir + "/broken").c_str()), 0);
  base::WriteFileAtomic(dir + "/plain.txt", "x");

  struct Case {
    std::string name;
    json body;
    std::vector<std::string> entries;
    bool truncated = false;
    std::string path, parent, error;
  };
  const std::vector<std::string> all = {"A/", "to_dir/", "a:1", "b:3", "broken:15", "plain.txt:1"};
  const std::vector<Case> cases = {
      {"the working folder without a path", {{"session_id", session}}, all, false, dir, Home(), ""},
      {"limit 0 is the most, 5000",
       {{"session_id", session}, {"limit", 0}},
       all,
       false,
       dir,
       Home(),
       ""},
      // The first two of the folder's own order (by name: "A", "a"), then sorted.
      {"limit 2 of six",
       {{"session_id", session}, {"limit", 2}},
       {"A/", "a:1"},
       true,
       dir,
       Home(),
       ""},
      {"an empty folder",
       {{"session_id", session}, {"path", dir + "/A"}},
       {},
       false,
       dir + "/A",
       dir,
       ""},
      {"a path made clean",
       {{"session_id", session}, {"path", dir + "/A/../A/"}},
       {},
       false,
       dir + "/A",
       dir,
       ""},
      {"the root has no parent",
       {{"session_id", session}, {"path", "/"}, {"limit", 1}},
       {},
       true,
       "/",
       "",
       ""},
      {"a relative path",
       {{"session_id", session}, {"path", "work"}},
       {},
       false,
       "",
       "",
       "INVALID_ARGUMENT path must be absolute"},
      {"a folder that is not there",
       {{"session_id", session}, {"path", dir + "/gone"}},
       {},
       false,
       "",
       "",
       "INVALID_ARGUMENT " + dir + "/gone does not exist"},
      {"a file",
       {{"session_id", session}, {"path", dir + "/plain.txt"}},
       {},
       false,
       "",
       "",
       "INVALID_ARGUMENT " + dir + "/plain.txt is not a folder"},
      {"a session not on this device",
       {{"session_id", "se_0123456789abcdef0123456789abcdef"}},
       {},
       false,
       "",
       "",
       "NOT_FOUND this device holds no such session"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(calls_.Call(device_, "session.dir", c.body.dump()));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Listed got = ListedOf(Answered(ids[i]));
    EXPECT_EQ(got.error, c.error) << c.name;
    if (!c.error.empty()) continue;
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.parent, c.parent) << c.name;
    EXPECT_EQ(got.truncated, c.truncated) << c.name;
    // The root's listing is cut to one entry, whatever the machine's root holds.
    if (c.path != "/") EXPECT_EQ(got.entries, c.entries) << c.name;
  }
  // Every call was answered by this device, and once.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(calls_.Answers(ids[i]).size(), 1u) << cases[i].name;
    EXPECT_EQ(calls_.Answers(ids[i]).front().ID, device_) << cases[i].name;
  }
}

TEST_F(SessionOpsTest, AnAnswerTooLargeToCarryAndAKindNobodyServesAreRefused) {
  const std::string dir = Home() + "/work";
  const std::string session = SessionIn(dir);
  ASSERT_FALSE(session.empty());
  // 4000 names of 240 characters list to more than 983,040 bytes of JSON.
  const std::string many = Home() + "/many";
  base::MakeDirs(many, 0700);
  for (int i = 0; i < 4000; ++i) {
    std::string name = std::to_string(i);
    name.resize(240, 'n');
    base::Fd fd(::open((many + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid()) << name;
  }
  // 3000 of them are still within the limit.
  const std::string fits =
      calls_.Call(device_, "session.dir",
                  json{{"session_id", session}, {"path", many}, {"limit", 3000}}.dump());
  const std::string large =
      calls_.Call(device_, "session.dir", json{{"session_id", session}, {"path", many}}.dump());
  const std::string unknown = calls_.Call(device_, "session.nothing", "{}");
  const std::string not_json = calls_.Call(device_, "session.dir", "[1,");

  api::AnswerDeviceCallRequest a = Answered(fits);
  EXPECT_EQ(a.Error, nullptr) << a.Error->Message;
  EXPECT_LE(a.GetAnswer().size(), 983040u);
  EXPECT_EQ(ListedOf(a).entries.size(), 3000u);

  a = Answered(large);
  EXPECT_FALSE(a.Answer.has_value());
  ASSERT_NE(a.Error, nullptr);
  EXPECT_EQ(a.Error->Code, "FAILED_PRECONDITION");
  EXPECT_EQ(a.Error->Message, "the answer is too large to carry from this device");
  ASSERT_NE(a.Error->Reason, nullptr);

  a = Answered(unknown);
  ASSERT_NE(a.Error, nullptr);
  EXPECT_EQ(a.Error->Code, "INVALID_ARGUMENT");
  EXPECT_EQ(a.Error->Message, "unknown device call kind: session.nothing");

  a = Answered(not_json);
  ASSERT_NE(a.Error, nullptr);
  EXPECT_EQ(a.Error->Message, "the call's body is not its JSON");
  for (const std::string& id : {fits, large, unknown, not_json}) {
    EXPECT_EQ(calls_.Answers(id).size(), 1u) << id;
  }
}

TEST_F(SessionOpsTest, ACallWhileAsManyAsMayBeAreAnsweredIsRefusedAsBusy) {
  // Calls go to an open link only.
  ASSERT_NE(server_->AwaitLink(base::Context().WithTimeout(30 * base::kSecond)), nullptr);
  // The server takes the answers of the first 64 and never says it got them: all 64 are still
  // being answered when the next call comes.
  calls_.Hold(true);
  for (int i = 0; i < 64; ++i) calls_.Call(device_, "session.nothing", "{}");
  ASSERT_TRUE(calls_.AwaitHeld(base::Context().WithTimeout(30 * base::kSecond), 64));
  calls_.Hold(false);

  const std::string busy = calls_.Call(device_, "session.nothing", "{}");
  api::AnswerDeviceCallRequest a = Answered(busy);
  EXPECT_FALSE(a.Answer.has_value());
  ASSERT_NE(a.Error, nullptr);
  EXPECT_EQ(a.Error->Code, "RESOURCE_EXHAUSTED");
  EXPECT_EQ(a.Error->Message, "this device is answering 64 calls, the most it answers at once");
  ASSERT_NE(a.Error->Reason, nullptr);
  EXPECT_EQ(a.Error->Reason->Key, "session.device_busy_answering_calls");
  EXPECT_EQ(calls_.Answers(busy).size(), 1u);
}

// Busy refusals are posted off the delivery stream: while the server holds every answer, each
// delivery is acknowledged at once and its refusal posted beside the others, up to as many as
// may be at once; a call beyond those is dropped, and its delivery acknowledged all the same.
TEST_F(SessionOpsTest, BusyRefusalsHoldUpNoDelivery) {
  ASSERT_NE(server_->AwaitLink(base::Context().WithTimeout(30 * base::kSecond)), nullptr);
  calls_.Hold(true);
  // Shorter than the 30 s the device waits on each held post: a refusal posted on the delivery's
  // task would hold the acknowledgement of its own delivery, and of every one behind it, that
  // long.
  const base::Context wait = base::Context().WithTimeout(20 * base::kSecond);
  for (int i = 0; i < 64; ++i) calls_.Call(device_, "session.nothing", "{}");
  ASSERT_TRUE(calls_.AwaitHeld(wait, 64));
  std::vector<std::string> refused;
  for (int i = 0; i < 64; ++i) refused.push_back(calls_.Call(device_, "session.nothing", "{}"));
  for (const std::string& id : refused) ASSERT_TRUE(calls_.AwaitDelivered(wait, id)) << id;
  ASSERT_TRUE(calls_.AwaitHeld(wait, 128)) << "each refusal was posted";

  const std::string dropped = calls_.Call(device_, "session.nothing", "{}");
  EXPECT_TRUE(calls_.AwaitDelivered(wait, dropped));
  json logged;
  EXPECT_TRUE(Eventually([&] {
    logged = Json({"host", "logs", "--text", "a device call was dropped"})["items"];
    return !logged.empty();
  }));
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0]["fields"].value("call", ""), dropped) << logged.dump();
}

TEST_F(SessionOpsTest, AFileAttachedByItsPathIsReadHereAndItsBytesSentOn) {
  constexpr int64_t kMost = 14680064;
  const std::string at_most = Home() + "/at_most.bin";
  const std::string one_more = Home() + "/one_more.bin";
  base::WriteFileAtomic(at_most, std::string(kMost, 'q'));
  base::WriteFileAtomic(one_more, std::string(kMost + 1, 'q'));
  const std::string session = "se_0123456789abcdef0123456789abcdef";

  json sent = Json({"op", "attach", "--session-id", session, "--path", at_most});
  EXPECT_EQ(sent["file"].value("name", ""), "at_most.bin") << sent.dump();
  EXPECT_EQ(sent["file"].value("size", int64_t{0}), kMost) << sent.dump();
  std::vector<api::AttachSessionOpFileRequest> got = files_.Attached();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Path.has_value());
  EXPECT_EQ(got[0].GetName(), "at_most.bin");
  EXPECT_EQ(got[0].GetData().size(), static_cast<size_t>(kMost));

  struct Refused {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Refused> refused = {
      {{"--path", one_more}, "attachment must contain 1 to 14680064 bytes"},
      {{"--path", "docs/a.txt"}, "path must be absolute"},
      {{"--path", Home()}, "path must name a readable regular file"},
      {{"--path", at_most, "--data", "aGk="}, "provide exactly one of path and data"},
  };
  for (const Refused& r : refused) {
    std::vector<std::string> args = {"op", "attach", "--session-id", session};
    args.insert(args.end(), r.args.begin(), r.args.end());
    Said s = Quav(args);
    EXPECT_NE(s.code, 0) << s.out;
    EXPECT_THAT(s.out, HasSubstr(r.said)) << r.args[1];
  }
  // Nothing refused reached the server.
  EXPECT_EQ(files_.Attached().size(), 1u);
}

}  // namespace
}  // namespace quav::cmd
