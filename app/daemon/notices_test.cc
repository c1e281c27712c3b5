/*
 * These tests run real clients over a Unix socket against a server whose one handler calls Serve,
 * so lines, drops and closes are seen as an app would see them. Tell is called from the test while
 * Serve waits on the server's side, which is why the follower count is awaited before a test
 * relies on it. The notifier tests then put AppFirst, HostNotifier and LiveNotifier over the same
 * followers, with fakes, lookups and a small script in the platform's place.
 */
#include "app/daemon/notices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/caller/notify/notify.h"
#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "app/internal/platform/proc_testutil.h"
#include "app/port/desktop.h"
#include "app/port/testing/desktop.h"
#include "base/context.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/http.h"
#include "base/temp_dir.h"

namespace quav::daemon {
namespace {

using namespace std::chrono_literals;
using httpapi::testing::Client;
using platform::testing::Await;

// The notices of a server of their own, with a short write time.
class NoticesTest : public ::testing::Test {
 protected:
  NoticesTest() { server_.ListenUnix(socket_); }
  ~NoticesTest() override {
    // Ends the Serve calls still waiting on a follower before the server is closed.
    stopping_.request_stop();
    server_.Close();
  }

  // A follower whose head has come and which the notices count, with n followers in all.
  Client Follow(size_t n) {
    Client c = Client::Unix(socket_);
    httpapi::testing::Response head = c.Start("GET", "/-/notices");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header.Get("Content-Type"), "application/x-ndjson");
    EXPECT_EQ(head.header.Get("Connection"), "close");
    // Serve writes the head before it adds the connection to the set, so having read the head does
    // not prove that the next Tell will reach this client.
    AwaitFollowers(n);
    return c;
  }
  void AwaitFollowers(size_t n) {
    EXPECT_TRUE(Await([&] { return notices_.Followers() == n; }))
        << "followers: " << notices_.Followers() << ", want " << n;
  }

  // The order of the members matters: the socket's path needs the folder, and the handler uses the
  // notices and the stop source, so the server is declared last and destroyed first.
  base::TempDir dir_{"notices_test"};
  const std::string socket_ = dir_.path() + "/host.sock";
  Notices notices_{500ms};
  std::stop_source stopping_;
  httpapi::Server server_{std::make_shared<base::http::HandlerFunc>(
      [this](base::http::ResponseWriter& w, base::http::Request& r) {
        notices_.Serve(w, r, stopping_.get_token());
      })};
};

TEST_F(NoticesTest, EveryFollowerGetsEveryLineInOrder) {
  Client a = Follow(1);
  Client b = Follow(2);
  const port::Notice plain{.Title = "Fix the tests needs you", .Body = "May I run <make> & co?"};
  // The quotes and the line break in the body must come out escaped; a raw line break would split
  // the notice into two lines.
  const port::Notice full{.Title = "Codex stopped working",
                          .Body = "It answers \"overloaded\".\nTry later.",
                          .Background = true,
                          .Session = "s-1",
                          .Check = "outage.codex"};
  notices_.Tell(plain);
  notices_.Tell(full);
  for (Client* c : {&a, &b}) {
    std::optional<std::string> first = c->NextLine();
    ASSERT_TRUE(first);
    // Only title and body when the rest is empty.
    EXPECT_EQ(nlohmann::json::parse(*first),
              nlohmann::json({{"title", plain.Title}, {"body", plain.Body}}));
    // Comparing parsed objects ignores the order of keys, so the raw text is checked too: these 10
    // characters show that the title comes first.
    EXPECT_EQ(first->substr(0, 10), R"({"title":")");
    std::optional<std::string> second = c->NextLine();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, port::NoticeJSON(full) + "\n");
    EXPECT_EQ(nlohmann::json::parse(*second), nlohmann::json({{"title", full.Title},
                                                              {"body", full.Body},
                                                              {"background", true},
                                                              {"session", "s-1"},
                                                              {"check", "outage.codex"}}));
  }
}

TEST_F(NoticesTest, AFollowerThatNeverReadsIsDroppedAndTheOtherKeepsGettingLines) {
  Client reads = Follow(1);
  Client stuck = Follow(2);
  // With a small receive buffer less data fits in transit, so the writes to this client block
  // sooner.
  stuck.SetReceiveBuffer(4096);
  // Lines big enough to fill what the socket holds for the stuck one.
  const port::Notice big{.Title = "T", .Body = std::string(256 << 10, 'b')};
  const std::string big_line = port::NoticeJSON(big) + "\n";
  // Each line carries 256 KiB of body, so 16 rounds offer the stuck client up to 4 MiB; the loop
  // ends as soon as it has been dropped.
  for (int round = 0; round < 16 && notices_.Followers() == 2; ++round) {
    // Tell runs on its own thread because a line this big may not fit in the socket: the reading
    // client has to drain it during the write, or it would miss its deadline as well. The thread
    // is joined at the end of the round, so the follower count is settled when the loop checks it.
    std::jthread telling([&] { notices_.Tell(big); });
    std::optional<std::string> line = reads.NextLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), big_line.size());
  }
  EXPECT_EQ(notices_.Followers(), 1u) << "the stuck follower is dropped";
  EXPECT_TRUE(stuck.ServerClosed());

  // A short line arriving whole shows that the drop left nothing behind in the other client's
  // stream.
  notices_.Tell({.Title = "after", .Body = "B"});
  EXPECT_EQ(reads.NextLine(), R"({"title":"after","body":"B"})"
                              "\n");
}

TEST_F(NoticesTest, AFollowerEndsWhenItSendsAnythingOrGoes) {
  EXPECT_TRUE(base::Throws([&] { notices_.Tell({.Title = "T"}); }, ErrNoDesktopApp));
  Client sends = Follow(1);
  Client goes = Follow(2);
  sends.SendRaw("x");
  EXPECT_TRUE(sends.ServerClosed());
  AwaitFollowers(1);
  goes.Close();
  // No notice is sent in between, so it is the waiting read in Serve that notices the app has
  // gone, not a failed write.
  AwaitFollowers(0);
  EXPECT_EQ(base::FailureText([&] { notices_.Tell({.Title = "T"}); }),
            "no desktop app follows this host's notifications");

  // Bytes sent right behind the request end the stream as well.
  Client eager = Client::Unix(socket_);
  // The x follows the blank line that ends the request. It may be handed over as buffered bytes or
  // arrive later for the reader; either way it ends the stream.
  eager.SendRaw("GET /-/notices HTTP/1.1\r\nHost: quav\r\n\r\nx");
  EXPECT_TRUE(eager.ServerClosed());
  AwaitFollowers(0);
}

TEST_F(NoticesTest, LeavingAndClosingEndEveryFollower) {
  Client a = Follow(1);
  Client b = Follow(2);
  notices_.CloseAll();
  // CloseAll empties the set itself before it returns, so the count needs no waiting here. After a
  // stop request each Serve call removes its own connection on another thread, so there the count
  // is awaited.
  EXPECT_EQ(notices_.Followers(), 0u);
  EXPECT_TRUE(a.ServerClosed());
  EXPECT_TRUE(b.ServerClosed());

  Client c = Follow(1);
  stopping_.request_stop();
  EXPECT_TRUE(c.ServerClosed());
  AwaitFollowers(0);
  // A follower that comes once the host leaves is let go at once.
  Client late = Client::Unix(socket_);
  // The stop was requested earlier, yet the head is still written first, so the late client sees a
  // 200 and then the close.
  EXPECT_EQ(late.Start("GET", "/-/notices").status, 200);
  EXPECT_TRUE(late.ServerClosed());
}

TEST(NoticesServeTest, NeedsAConnectionToTakeOver) {
  Notices notices;
  base::http::RecordingWriter w;
  base::http::Request r = base::http::Request::Make("GET", "http://quav.invalid/-/notices", "");
  // A recording writer is no Hijacker, so Serve answers through it as an ordinary response and
  // adds nothing to the set.
  notices.Serve(w, r, std::stop_token());
  EXPECT_EQ(w.status(), 500);
  auto body = nlohmann::json::parse(w.body());
  EXPECT_EQ(body["error"]["reason"]["key"], "daemon.notifications_need_hijackable_connection");
  EXPECT_EQ(body["error"]["message"], "notifications need a hijackable connection");
  EXPECT_EQ(notices.Followers(), 0u);
}

TEST_F(NoticesTest, AppFirstTellsTheAppsElseThePlatform) {
  auto owned = std::make_unique<port::testing::FakeNotifier>();
  // The notifier owns the fake from the next line on; this plain pointer stays valid as long as
  // first lives.
  port::testing::FakeNotifier* said = owned.get();
  AppFirst first(notices_, std::move(owned));
  const port::Notice n{.Title = "T", .Body = "B", .Session = "s-1"};

  first.Tell(base::Context(), n);
  EXPECT_EQ(said->said, (std::vector<std::pair<std::string, std::string>>{{"T", "B"}}))
      << "no app: the platform, title and body";

  Client app = Follow(1);
  first.Tell(base::Context(), n);
  first.Notify(base::Context(), "Only", "these");
  EXPECT_EQ(app.NextLine(), port::NoticeJSON(n) + "\n");
  EXPECT_EQ(app.NextLine(), R"({"title":"Only","body":"these"})"
                            "\n");
  // The one entry is from the notice told before any app followed.
  EXPECT_EQ(said->said.size(), 1u) << "an app took them";

  app.Close();
  AwaitFollowers(0);
  // With the app gone the fallback is asked again, and its own error must reach the caller
  // unchanged.
  said->refusal = "said: no bus";
  EXPECT_TRUE(base::ThrowsText([&] { first.Notify(base::Context(), "T", "B"); }, "said: no bus"));

  AppFirst alone(notices_, nullptr);
  EXPECT_TRUE(base::Throws([&] { alone.Tell(base::Context(), n); }, ErrNothingToSayItWith));
  EXPECT_EQ(base::FailureText([&] { alone.Notify(base::Context(), "T", "B"); }),
            "no desktop app is open and this machine has nothing else to say it with");
}

TEST_F(NoticesTest, TheHostsOwnNotifier) {
  // A command that is not blank: its notifier alone.
  std::shared_ptr<port::Notifier> command = HostNotifier(" my-notify --urgent ", notices_);
  auto* own = dynamic_cast<notify::Notifier*>(command.get());
  ASSERT_NE(own, nullptr);
  // The command is split at blanks, and the title and body follow as two arguments of their own.
  EXPECT_EQ(own->Command("T", "B"), (std::vector<std::string>{"my-notify", "--urgent", "T", "B"}));

  // Blank: the apps first, then the platform's notifier (here a program that says nothing).
  std::vector<std::string> looked_up;
  std::shared_ptr<port::Notifier> first =
      HostNotifier(" \t", notices_, [&](std::string_view name) -> std::optional<std::string> {
        looked_up.emplace_back(name);
        return "/bin/true";
      });
  ASSERT_NE(dynamic_cast<AppFirst*>(first.get()), nullptr);
  // The lookup has already run by now: the platform's program is sought when the notifier is
  // built, not at the first notice.
  EXPECT_EQ(looked_up, std::vector<std::string>{"notify-send"});
  first->Notify(base::Context(), "T", "B");  // no app: /bin/true --app-name=quav T B

  std::shared_ptr<port::Notifier> none =
      HostNotifier("", notices_, [](std::string_view) { return std::nullopt; });
  EXPECT_TRUE(
      base::Throws([&] { none->Notify(base::Context(), "T", "B"); }, ErrNothingToSayItWith));
  // The notifier that just failed works once an app follows, since the apps are tried at each
  // notice.
  Client app = Follow(1);
  none->Notify(base::Context(), "T", "B");
  EXPECT_EQ(app.NextLine(), R"({"title":"T","body":"B"})"
                            "\n");
}

// host.notify_command is read at each notice: an edit applies to the next one, and the notifier
// is made again only when the command changed.
TEST_F(NoticesTest, TheLiveNotifierFollowsTheCommand) {
  std::string command;  // read on this thread alone
  // Only a blank command leads to the lookup, so this counts how often the fallback was built.
  int lookups = 0;
  LiveNotifier live([&] { return command; }, notices_,
                    [&](std::string_view) -> std::optional<std::string> {
                      ++lookups;
                      return std::nullopt;
                    });
  Client app = Follow(1);
  const port::Notice n{.Title = "T", .Body = "B", .Session = "s-1"};
  live.Tell(base::Context(), n);
  live.Tell(base::Context(), n);
  EXPECT_EQ(app.NextLine(), port::NoticeJSON(n) + "\n");
  EXPECT_EQ(app.NextLine(), port::NoticeJSON(n) + "\n");
  EXPECT_EQ(lookups, 1) << "made once for one command";

  const std::string said = dir_.path() + "/said";
  const std::string script = dir_.path() + "/notify.sh";
  // The script prints each argument followed by a bar, so T and B give "T|B|", and a third
  // argument would show up.
  base::WriteFileAtomic(script, "printf '%s|' \"$@\" > '" + said + "'\n");
  command = "/bin/sh " + script;
  live.Tell(base::Context(), n);
  // The file is read right after Tell, so the notifier must have waited for its command to finish.
  EXPECT_EQ(base::ReadFile(said), "T|B|") << "a command's notifier gets the title and the body";

  command = "";
  live.Notify(base::Context(), "Only", "these");
  // This is the next line the app reads after the first two, which shows that the notice given to
  // the script never reached it.
  EXPECT_EQ(app.NextLine(), R"({"title":"Only","body":"these"})"
                            "\n");
  // Going back to the blank command builds its notifier again, because only the latest one is
  // kept; the script's command needed no lookup.
  EXPECT_EQ(lookups, 2);
}

}  // namespace
}  // namespace quav::daemon
