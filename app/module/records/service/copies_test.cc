/*
 * Checks the follow task and the register of watched sessions on a fake clock, against a server
 * whose stream stays open until a test ends it or its context is cancelled. The stream tests run
 * RunCopies on a second thread and keep step with it by waiting for an opening or for the deadline
 * it sleeps on, and only then move the clock. Frames are pushed from the test's thread, so their
 * handler has returned when push does. Results are read from the "copies" mark, the entries the
 * server was opened with and the register's public fields, the last under its lock.
 */
#include "app/module/records/service/copies.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/module/records/service/marks.h"
#include "app/port/errors.h"
#include "app/port/server_testing.h"
#include "base/clock.h"
#include "base/wait.h"
#include "server/api/model/device_data.h"
#include "server/api/model/feed.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {
namespace {

using namespace std::chrono_literals;

// The account server's followed-sessions stream, held open until the test ends it; and the
// sessions' copies, NOT_FOUND for those named lost.
class ViewerServer : public port::testing::NotServedServer {
 public:
  void FollowSessions(const base::Context& ctx, std::string_view, std::string_view,
                      const std::vector<std::string>& sessions,
                      const port::FrameFn& frame) override {
    std::unique_lock lock(mu_);
    opened_.push_back(sessions);
    // Points at the caller's callback, which lives as long as this call, so it is cleared before
    // the call leaves. A push that comes between two streams then waits for the next one.
    frame_ = &frame;
    cv_.notify_all();
    base::Wait(cv_, lock, ctx, [&] { return end_ != nullptr; });
    frame_ = nullptr;
    ++closed_;
    cv_.notify_all();
    // The exchange empties end_, so that one end closes one stream and the next opening stays
    // open.
    if (end_ != nullptr) std::rethrow_exception(std::exchange(end_, nullptr));
    throw base::Error("cancelled");
  }
  port::ServerAnswer Call(const base::Context&, std::string_view, std::string_view,
                          const port::ServerCall& call) override {
    std::lock_guard lock(mu_);
    // Matches the end of the path, so "a" refuses a path ending in "/a". Sessions not listed get
    // an empty JSON object.
    for (const auto& [session, code] : refused) {
      if (call.Path.ends_with("/" + session)) throw port::ServerError(code, "", "refused");
    }
    return port::ServerAnswer{.Status = 200, .Body = "{}"};
  }

  // Waits until the stream has been opened n times; gives the entries of the nth.
  std::vector<std::string> awaitOpened(size_t n) {
    std::unique_lock lock(mu_);
    // Counting is not enough: the stream must also be open now, so that a push or an end after
    // this meets a live one. n starts at 1.
    cv_.wait(lock, [&] { return opened_.size() >= n && frame_ != nullptr; });
    return opened_[n - 1];
  }
  size_t opened() {
    std::lock_guard lock(mu_);
    return opened_.size();
  }
  void awaitClosed(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ >= n; });
  }
  void push(const std::vector<std::shared_ptr<api::FeedHint>>& hints) {
    api::FeedFrame f;
    f.Hints = hints;
    // mu_ stays held during the callback, which keeps FollowSessions from returning under it. The
    // handler must therefore not call back into this server.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return frame_ != nullptr; });
    (*frame_)(f);
  }
  // With no stream open, the error stays in end_ and closes the next one as soon as it opens.
  void end(std::exception_ptr err) {
    std::lock_guard lock(mu_);
    end_ = std::move(err);
    cv_.notify_all();
  }

  std::map<std::string, std::string> refused;  // session: the code its copy is refused with

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::vector<std::string>> opened_;
  const port::FrameFn* frame_ = nullptr;
  std::exception_ptr end_;
  int closed_ = 0;
};

std::shared_ptr<api::FeedHint> hint(std::string kind, std::string key, std::string body) {
  auto h = std::make_shared<api::FeedHint>();
  h->Kind = std::move(kind);
  h->Key = std::move(key);
  h->Body = std::move(body);
  return h;
}

// Overrides keepFrame alone, so status and gone hints fall to the defaults that keep nothing.
struct Kept : Copies::Keeper {
  std::mutex mu;
  std::vector<std::string> frames;
  void keepFrame(std::string_view, const std::string& key,
                 const api::SessionMessagesFrame&) override {
    std::lock_guard lock(mu);
    frames.push_back(key);
  }
};

class CopiesTest : public ::testing::Test {
 protected:
  CopiesTest()
      : clock(base::Time{} + 1000h),
        watched("here"),
        copies("here", &server, 30s, clock, marks, watched, kept, [] {
          port::Login l;
          l.Server = "https://server.test";
          l.Token = "tok";
          return l;
        }) {}
  ~CopiesTest() override {
    // RunCopies listens to this stop source and not to the jthread's own, so without the request
    // the join would not return.
    stop.request_stop();
    if (task.joinable()) task.join();
  }
  void run() {
    task = std::jthread([this] { copies.RunCopies(base::Context(stop.get_token())); });
  }
  size_t followedCount() {
    std::lock_guard lock(copies.mu);
    return copies.open.size();
  }
  // The sessions the "copies" moves after from named, and the number of moves.
  std::pair<std::vector<std::string>, int64_t> movedSince(int64_t from) {
    // The end mark is read once and used for both results, so the names and the count cover the
    // same moves.
    const int64_t to = marks.mark("copies");
    return {marks.since("copies", from, to).keys, to - from};
  }

  // copies holds references to the members above it, so it is declared after them and destroyed
  // before them.
  base::FakeTime clock;
  Marks marks;
  Watched watched;
  Kept kept;
  ViewerServer server;
  Copies copies;
  std::stop_source stop;
  std::jthread task;
};

TEST_F(CopiesTest, FollowsSixteenAndTakesTheSeventeenthOnceAWindowEnds) {
  // A session without a device, or of this host itself, takes no place.
  copies.follow("", "s-x");
  copies.follow("here", "s-own");
  EXPECT_EQ(followedCount(), 0u);
  // s0 is followed at 0 s until 60 s, and s1 to s15 at 10 s until 70 s. At 61 s only s0 has ended,
  // so s16 gets its place.
  copies.follow("dev", "s0");
  clock.Advance(10s);
  for (int i = 1; i < 16; ++i) copies.follow("dev", "s" + std::to_string(i));
  copies.follow("dev", "s16");
  EXPECT_EQ(followedCount(), 16u) << "a 17th while 16 are followed";
  clock.Advance(51s);  // s0's window has ended, the others' have not
  copies.follow("dev", "s16");
  std::lock_guard lock(copies.mu);
  EXPECT_TRUE(copies.open.contains("dev/s16"));
  EXPECT_FALSE(copies.open.contains("dev/s0"));
  EXPECT_EQ(copies.open.size(), 16u);
  ASSERT_TRUE(copies.gone.has_value());
  EXPECT_EQ(*copies.gone, std::set<std::string>{"s0"});
}

TEST_F(CopiesTest, DropGoneNamesTheForgottenSessions) {
  copies.follow("dev", "s0");
  clock.Advance(61s);
  // No follow task runs here, so this call does the expiry: at 61 s the window of 60 s is over and
  // s0 passes to the gone set.
  copies.followed(clock.Steady());
  const int64_t from = marks.mark("copies");
  copies.dropGone();
  EXPECT_EQ(movedSince(from), (std::pair<std::vector<std::string>, int64_t>{{"s0"}, 1}));
  copies.dropGone();
  EXPECT_EQ(marks.mark("copies"), from + 1) << "nothing gone moves nothing";
}

TEST_F(CopiesTest, RenewalKeepsTheStreamAndAnEndedWindowReopensWithoutIt) {
  const base::Instant t0 = clock.Steady();
  copies.follow("dev", "a");
  run();
  EXPECT_EQ(server.awaitOpened(1), std::vector<std::string>{"dev/a"});
  // The task sleeps until the earliest window end, so seeing this deadline shows that it has
  // settled on the open stream.
  clock.AwaitDeadline(t0 + 60s);
  clock.Advance(10s);
  copies.follow("dev", "b");  // a new one reopens over both
  EXPECT_EQ(server.awaitOpened(2), (std::vector<std::string>{"dev/a", "dev/b"}));
  // After b joins at 10 s, a's end at 60 s is still the earliest; b's is at 70 s.
  clock.AwaitDeadline(t0 + 60s);
  clock.Advance(40s);
  copies.follow("dev", "a");  // renewed at 50 s, until 110 s
  clock.Advance(11s);         // 61 s: a's first window would have ended
  // The task woke at the old end, found the same keys and took b's end as its new deadline,
  // without an opening.
  clock.AwaitDeadline(t0 + 70s);
  EXPECT_EQ(server.opened(), 2u) << "a renewed session keeps the stream";
  clock.Advance(10s);  // 71 s: b's window has ended
  EXPECT_EQ(server.awaitOpened(3), std::vector<std::string>{"dev/a"});
}

TEST_F(CopiesTest, NotFoundForgetsOnlyLostSessionsAndReopensAfterThePauses) {
  const base::Instant t0 = clock.Steady();
  copies.follow("dev", "a");
  copies.follow("dev", "b");
  run();
  server.awaitOpened(1);
  const int64_t from = marks.mark("copies");
  // Set before the stream ends, because the task asks for the copies as soon as it has seen the
  // end.
  server.refused = {{"a", "NOT_FOUND"}, {"b", "UNAVAILABLE"}};
  server.end(std::make_exception_ptr(port::ServerError("NOT_FOUND", "", "gone")));
  // The pause begins after the lost sessions are dropped, so once this deadline is seen the count
  // is final: a is forgotten, and b, refused with another code, stays.
  clock.AwaitDeadline(t0 + 2s);
  EXPECT_EQ(followedCount(), 1u);
  // The end names every followed session; the next loop names the forgotten one.
  EXPECT_EQ(movedSince(from).first, (std::vector<std::string>{"a", "b"}));
  clock.Advance(2s);
  // The stream opened at 0 s and the pause ended at 2 s, so the task sleeps the other 3 s.
  clock.AwaitDeadline(t0 + 5s);
  EXPECT_EQ(server.opened(), 1u) << "at least 5 s between openings";
  clock.Advance(3s);
  EXPECT_EQ(server.awaitOpened(2), std::vector<std::string>{"dev/b"});
}

TEST_F(CopiesTest, HintsMoveTheCopiesMarkAtOnceThenOnceASecond) {
  copies.follow("dev", "a");
  copies.follow("dev", "b");
  run();
  server.awaitOpened(1);
  int64_t from = marks.mark("copies");
  const base::Instant t = clock.Steady();
  server.push({hint("messages", "dev/a", R"({"messages_to":3,"turns_to":2,"requests_to":1})")});
  // The pacer sleeps after its move, so this deadline shows that the first move is done.
  clock.AwaitDeadline(t + 1s);
  EXPECT_EQ(movedSince(from), (std::pair<std::vector<std::string>, int64_t>{{"a"}, 1}));
  from = marks.mark("copies");
  // Zero positions still count as a delivery and a move, but store nothing: b ends up in live and
  // not in at.
  server.push({hint("messages", "dev/b", R"({"messages_to":0,"turns_to":0,"requests_to":0})")});
  // The status that does not decode still names a. The unknown kind and the session that is not
  // followed add nothing.
  server.push({hint("status", "dev/a", "not json"), hint("other", "dev/b", "{}"),
               hint("messages", "dev/elsewhere", "{}")});
  EXPECT_EQ(marks.mark("copies"), from) << "gathered until the second ends";
  clock.Advance(1s);
  clock.AwaitDeadline(t + 2s);
  EXPECT_EQ(movedSince(from), (std::pair<std::vector<std::string>, int64_t>{{"a", "b"}, 1}));
  std::lock_guard lock(copies.mu);
  EXPECT_EQ(copies.at, (std::map<std::string, std::string>{{"dev/a", "3.2.1"}}));
  EXPECT_EQ(copies.live, (std::set<std::string>{"dev/a", "dev/b"}));
}

TEST_F(CopiesTest, OpensAtReachedPositionsAndWatchedOnlyForStatus) {
  copies.follow("dev", "a");
  auto unwatch = watched.WatchSessions({"dev/a", "dev/w"});
  run();
  EXPECT_EQ(server.awaitOpened(1), (std::vector<std::string>{"dev/a", "dev/w@status"}))
      << "a watched session that is followed is sent once";
  server.push({hint("messages", "dev/a", R"({"messages_to":4,"turns_to":0,"requests_to":0})"),
               hint("status", "dev/w", R"({"device":"dev","now":{}})")});
  // No wait is needed, since push ran the handler to its end. The status of dev/w reaches the
  // watched register though that session is not followed.
  auto [frames, mark] = watched.WatchedSince(0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->Device, "dev");
  EXPECT_EQ(mark, 1);
  // Not a server refusal, so no copy is asked for and a keeps both its window and its position.
  server.end(std::make_exception_ptr(base::Error("link closed")));
  server.awaitClosed(1);
  clock.AwaitDeadline(clock.Steady() + 2s);
  // Five seconds cover the pause of 2 s and the least time between openings together.
  clock.Advance(5s);
  EXPECT_EQ(server.awaitOpened(2), (std::vector<std::string>{"dev/a@4.0.0", "dev/w@status"}));
  std::lock_guard lock(kept.mu);
  EXPECT_EQ(kept.frames, std::vector<std::string>{"dev/a"}) << "frames go to the keeper";
}

TEST(WatchedTest, TakesOnlyOtherDevicesSessions) {
  Watched w("here");
  // Refused in turn: this host's own session, a key without a slash, an empty device, an empty
  // session, and keys with "," or "@", the sign that stream entries put before a position or
  // "status". The repeated key counts once.
  auto end = w.WatchSessions(
      {"here/s", "dev", "/s", "dev/", "dev/a,b", "dev/a@1", "dev/ok", "dev/ok", "dev2/x"});
  EXPECT_EQ(w.watchedKeys().first, (std::vector<std::string>{"dev/ok", "dev2/x"}));
  end();
  EXPECT_TRUE(w.watchedKeys().first.empty());
}

TEST(WatchedTest, EndsOnceAndKeepsAKeyWhileAnotherWatches) {
  Watched w("here");
  auto one = w.WatchSessions({"dev/a"});
  auto two = w.WatchSessions({"dev/a", "dev/b"});
  api::SessionStatusFrame f;
  f.Device = "dev";
  w.tellWatched("dev/a", f);
  w.tellWatched("dev/c", f);  // nobody watches it
  // Taken before two() ends, since the signal tells of the next change after it was read.
  auto signal = w.watchedKeys().second;
  two();
  EXPECT_TRUE(signal->Notified()) << "b left the set";
  two();  // a second call undoes nothing more
  EXPECT_TRUE(w.isWatched("dev/a"));
  EXPECT_EQ(w.WatchedSince(0).first.size(), 1u) << "a's frame stays while one watches";
  // The last watch of dev/a ends here, and its kept frame goes with it.
  one();
  EXPECT_FALSE(w.isWatched("dev/a"));
  EXPECT_TRUE(w.WatchedSince(0).first.empty());
  EXPECT_EQ(w.WatchedSince(0).second, 1) << "the mark never goes down";
}

TEST(WatchedTest, HoldsFiveHundredKeysAndTellsWhatChangedSince) {
  Watched w("here");
  std::vector<std::string> keys;
  // The names run from s1000 to s1500, and the last is the one past the limit.
  for (int i = 0; i < 501; ++i) keys.push_back("dev/s" + std::to_string(1000 + i));
  auto end = w.WatchSessions(keys);
  EXPECT_EQ(w.watchedKeys().first.size(), 500u);
  EXPECT_FALSE(w.isWatched("dev/s1500"));
  auto again = w.WatchSessions({"dev/s1000", "dev/s1500"});
  EXPECT_EQ(w.watchedKeys().first.size(), 500u) << "a watched key still taken, no new one";
  api::SessionStatusFrame f;
  f.Device = "z";
  w.tellWatched("dev/s1002", f);
  // The mark is 1 here. The two frames told next raise it to 3, and the one of s1002 stays out of
  // the answer.
  const int64_t mark = w.WatchedSince(0).second;
  f.Device = "y";
  w.tellWatched("dev/s1001", f);
  w.tellWatched("dev/s1000", f);
  auto [frames, now] = w.WatchedSince(mark);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(now, 3);
  EXPECT_EQ(frames[0]->Device, "y");
  // s1000 is watched twice, so it leaves the set with the second of these calls.
  again();
  end();
  EXPECT_TRUE(w.watchedKeys().first.empty());
}

}  // namespace
}  // namespace quav::records::service
