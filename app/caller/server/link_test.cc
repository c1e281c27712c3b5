// The device link: channels asked for together share one opening, later ones are added and
// dropped ones removed by ChangeLink, frames go in order to their channel only once it started,
// the server's ends and the stream's end reach the channels, and a full queue holds the link.
// The link's pause, its start wait and the idle timer run on a fake clock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/useragent.h"
#include "app/port/errors.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/signal.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"

namespace quav::server {
namespace {

using testing::AccountServer;

constexpr char kToken[] = "tok_1";
const base::Duration kPause = 20 * base::kMillisecond;

api::FeedFrame Head(int64_t head) {
  api::FeedFrame f;
  f.Head = head;
  return f;
}

// The stream's text of a frame of the channel.
std::string FrameText(std::string_view channel, int64_t head) {
  api::LinkEvent e;
  e.Channel = std::string(channel);
  e.Frame = std::make_shared<api::FeedFrame>(Head(head));
  return "event: frame\ndata: " + api::ToJSON(e) + "\n\n";
}

base::Context Real() { return base::Context().WithTimeout(120 * base::kSecond); }

// One caller of a channel, on a thread of its own. Its context ends at `wait` on the fake
// clock, so that the clock counts it among its waiters once its channel is asked for.
class Caller {
 public:
  using Hook = std::function<void(const api::FeedFrame&)>;
  Caller(Client& client, const AccountServer& server, base::FakeTime& clock, std::string feed,
         int64_t after, base::Duration wait, std::string device = "dev_1", Hook hook = {},
         std::vector<std::string> viewer = {})
      : hook_(std::move(hook)) {
    thread_ = std::jthread([=, this, &client, &server, &clock] {
      const base::Context ctx = base::Context(stop_.get_token()).On(clock).WithTimeout(wait);
      const port::FrameFn on = [this](const api::FeedFrame& f) {
        {
          std::lock_guard lock(mu_);
          heads_.push_back(f.Head);
          cv_.notify_all();
        }
        if (hook_) hook_(f);
        std::lock_guard lock(mu_);
        ++hooked_;
        cv_.notify_all();
      };
      err_ = base::Thrown([&] {
        if (feed == "viewer") {
          client.FollowSessions(ctx, server.Url(), kToken, viewer, on);
        } else {
          client.StreamFeed(ctx, server.Url(), kToken, feed, after, "", device, on);
        }
      });
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~Caller() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  void Cancel() { stop_.request_stop(); }
  std::exception_ptr Result() {
    thread_.join();
    return err_;
  }
  bool AwaitHeads(size_t n) {
    std::unique_lock lock(mu_);
    return base::Wait(cv_, lock, Real(), [&] { return heads_.size() >= n; });
  }
  // Heads are counted as a frame arrives, before its hook runs; this waits for the hooks too.
  bool AwaitHooked(size_t n) {
    std::unique_lock lock(mu_);
    return base::Wait(cv_, lock, Real(), [&] { return hooked_ >= n; });
  }
  std::vector<int64_t> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  Hook hook_;
  std::stop_source stop_;
  std::mutex mu_;  // guards heads_, hooked_ and done_
  std::condition_variable_any cv_;
  std::vector<int64_t> heads_;
  size_t hooked_ = 0;
  bool done_ = false;
  std::exception_ptr err_;
  std::jthread thread_;
};

class LinkTest : public ::testing::Test {
 protected:
  AccountServer server_;
  base::FakeTime clock_{base::Time{} + std::chrono::hours(1000)};
  Client client_{ClientOptions{.Idle = 36 * base::kSecond, .Clock = &clock_}};
  const base::Instant t0_ = clock_.Steady();

  // Starts callers of the feeds, each asked once the link's holding task pauses, then ends the
  // pause: they share the opening.
  std::vector<std::unique_ptr<Caller>> Open(
      const std::vector<std::pair<std::string, int64_t>>& feeds, std::string device = "dev_1") {
    std::vector<std::unique_ptr<Caller>> out;
    for (size_t i = 0; i < feeds.size(); ++i) {
      const base::Duration wait = std::chrono::hours(1 + i);
      out.push_back(std::make_unique<Caller>(client_, server_, clock_, feeds[i].first,
                                             feeds[i].second, wait, device));
      clock_.AwaitDeadline(clock_.Steady() + wait);
      if (i == 0) clock_.AwaitDeadline(clock_.Steady() + kPause);
    }
    clock_.Advance(kPause);
    return out;
  }
  std::shared_ptr<testing::Link> Link(size_t n = 1) {
    auto l = server_.AwaitLink(Real(), n);
    EXPECT_NE(l, nullptr);
    return l;
  }
  // A chat caller whose callback waits for `release` in the first frame and a memory caller,
  // sharing one opening, and the link.
  struct Held {
    std::unique_ptr<Caller> chat;
    std::unique_ptr<Caller> memory;
    std::shared_ptr<testing::Link> link;
  };
  Held OpenHeld(base::Signal& release) {
    Held h;
    h.chat = std::make_unique<Caller>(client_, server_, clock_, "chat", 0, std::chrono::hours(1),
                                      "dev_1", [&release](const api::FeedFrame& f) {
                                        if (f.Head == 1) release.Wait(Real());
                                      });
    clock_.AwaitDeadline(clock_.Steady() + std::chrono::hours(1));
    clock_.AwaitDeadline(clock_.Steady() + kPause);
    h.memory =
        std::make_unique<Caller>(client_, server_, clock_, "memory", 0, std::chrono::hours(2));
    clock_.AwaitDeadline(clock_.Steady() + std::chrono::hours(2));
    clock_.Advance(kPause);
    h.link = Link();
    return h;
  }
};

TEST_F(LinkTest, ChannelsAskedTogetherShareOneOpeningAndALaterOneIsAdded) {
  auto callers = Open({{"memory", 5}, {"chat", 0}});
  auto link = Link();
  const testing::Request& opening = link->Opening();
  EXPECT_EQ(opening.op, "devices.Link");
  EXPECT_EQ(opening.Param("after"), "chat:0,memory:5");
  EXPECT_EQ(opening.Param("device"), "dev_1");
  EXPECT_EQ(opening.Param("version"), Version());
  EXPECT_EQ(opening.Param("open"), "");
  EXPECT_EQ(opening.Param("resume"), "");
  EXPECT_EQ(opening.target.find("after=chat%3A0%2Cmemory%3A5&device=dev_1&version="),
            std::string("/devices/v1/link?").size());

  link->Frame("chat", Head(1));
  link->Frame("memory", Head(2));
  ASSERT_TRUE(callers[1]->AwaitHeads(1));
  ASSERT_TRUE(callers[0]->AwaitHeads(1));

  // Asked once the link is open: one ChangeLink add, its cursor and no resume token.
  Caller flow(client_, server_, clock_, "flow", 7, std::chrono::hours(9));
  ASSERT_TRUE(link->AwaitChanges(Real(), 1));
  auto change = link->Changes()[0];
  EXPECT_EQ(change->Link, link->Id());
  EXPECT_EQ(change->Channel, "flow");
  EXPECT_EQ(change->After, 7);
  EXPECT_FALSE(change->Resume);
  EXPECT_FALSE(change->Remove);
  EXPECT_FALSE(change->Open);
  EXPECT_EQ(server_.RequestsOf("devices.ChangeLink")[0].target, "/devices/v1/devices/dev_1/link");
  EXPECT_EQ(server_.RequestsOf("devices.ChangeLink")[0].header.Get("Authorization"),
            "Bearer tok_1");
  link->Frame("flow", Head(3));
  ASSERT_TRUE(flow.AwaitHeads(1));
  EXPECT_EQ(callers[1]->Heads(), std::vector<int64_t>{1});
  EXPECT_EQ(link->Changes().size(), 1u);

  // The stream's end ends every channel, with the time the server asked for.
  link->Retry("3000");
  link->End();
  for (Caller* c : {callers[0].get(), callers[1].get(), &flow}) {
    std::exception_ptr err = c->Result();
    const auto* again = base::As<port::ReconnectAfter>(err);
    ASSERT_NE(again, nullptr) << base::TextOf(err);
    EXPECT_EQ(again->After(), 3 * base::kSecond);
    EXPECT_EQ(base::TextOf(err), "the server did not answer: the server ended the link");
  }
}

TEST_F(LinkTest, AChannelTakesFramesOnlyOnceStartedAndEndsAsTheServerSays) {
  server_.SetLinkOptions({.encoding = "zstd", .auto_start = false});
  std::vector<std::string> heard;
  client_.OnRejected([&](std::string_view t, std::string_view m) {
    heard.push_back(std::string(t) + ": " + std::string(m));
  });
  auto callers = Open({{"chat", 0}, {"memory", 0}, {"flow", 0}, {"voice", 0}});
  auto link = Link();
  link->Open("ln_x");
  link->Frame("chat", Head(1));
  link->Ended("chat", "INVALID_ARGUMENT", "after", "too early");
  for (const char* ch : {"chat", "memory", "flow", "voice"}) link->Started(ch);
  link->Frame("chat", Head(2));
  link->Frame("nobody", Head(9));
  link->Event("ping", "not json");
  link->Frame("chat", Head(3));
  ASSERT_TRUE(callers[0]->AwaitHeads(2));

  link->Ended("chat", "UNAVAILABLE", "channel", "the feed is moving");
  link->Ended("memory", "INVALID_ARGUMENT", "after", "a cursor from the future");
  link->Ended("flow");
  link->Ended("voice", "UNAUTHENTICATED", "", "the login ended");

  std::exception_ptr err = callers[0]->Result();
  EXPECT_EQ(callers[0]->Heads(), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(base::Is(err, port::ErrNoAnswer));
  EXPECT_EQ(base::TextOf(err), "the server did not answer: the feed is moving");
  err = callers[1]->Result();
  const auto* said = base::As<port::ServerError>(err);
  ASSERT_NE(said, nullptr) << base::TextOf(err);
  EXPECT_EQ(said->Code(), "INVALID_ARGUMENT");
  EXPECT_EQ(said->Field(), "after");
  EXPECT_EQ(said->Message(), "a cursor from the future");
  EXPECT_EQ(base::TextOf(callers[2]->Result()),
            "the server did not answer: the server ended the link's flow channel");
  EXPECT_NE(base::As<port::ServerError>(callers[3]->Result()), nullptr);
  EXPECT_EQ(heard, std::vector<std::string>{"tok_1: the login ended"});
}

TEST_F(LinkTest, ASecondAskForANameEndsTheFirst) {
  auto callers = Open({{"chat", 0}});
  auto link = Link();
  link->Frame("chat", Head(1));
  ASSERT_TRUE(callers[0]->AwaitHeads(1));
  Caller again(client_, server_, clock_, "chat", 1, std::chrono::hours(5));
  EXPECT_EQ(base::TextOf(callers[0]->Result()), "server: the link's chat channel was asked again");
  ASSERT_TRUE(link->AwaitChanges(Real(), 1));
  EXPECT_EQ(link->Changes()[0]->After, 1);
  link->Frame("chat", Head(2));
  ASSERT_TRUE(again.AwaitHeads(1));
  EXPECT_EQ(again.Heads(), std::vector<int64_t>{2});
  EXPECT_EQ(callers[0]->Heads(), std::vector<int64_t>{1});
}

TEST_F(LinkTest, ACallerThatGivesUpIsRemovedAndTheLastOneClosesTheStream) {
  auto callers = Open({{"chat", 0}, {"memory", 0}});
  auto link = Link();
  link->Frame("memory", Head(1));
  ASSERT_TRUE(callers[1]->AwaitHeads(1));

  callers[1]->Cancel();
  EXPECT_TRUE(base::Is(callers[1]->Result(), base::ErrCanceled));
  ASSERT_TRUE(link->AwaitChanges(Real(), 1));
  EXPECT_TRUE(link->Changes()[0]->Remove.value_or(false));
  EXPECT_EQ(link->Changes()[0]->Channel, "memory");
  EXPECT_TRUE(link->AwaitChannels(Real(), {"chat"}));
  link->Frame("chat", Head(2));
  ASSERT_TRUE(callers[0]->AwaitHeads(1));

  callers[0]->Cancel();
  EXPECT_TRUE(base::Is(callers[0]->Result(), base::ErrCanceled));
  EXPECT_TRUE(link->AwaitClosed(Real()));
  EXPECT_EQ(link->Changes().size(), 1u);
}

// A caller's callback is not called once its call returned: the call waits for it.
TEST_F(LinkTest, ACallReturnsOnlyOnceItsCallbackIsDone) {
  base::Signal in_callback, release;
  std::atomic<bool> callback_done{false};
  auto chat = std::make_unique<Caller>(client_, server_, clock_, "chat", 0, std::chrono::hours(1),
                                       "dev_1", [&](const api::FeedFrame&) {
                                         in_callback.Notify();
                                         release.Wait(Real());
                                         callback_done = true;
                                       });
  clock_.AwaitDeadline(clock_.Steady() + std::chrono::hours(1));
  clock_.AwaitDeadline(clock_.Steady() + kPause);
  clock_.Advance(kPause);
  auto link = Link();
  link->Frame("chat", Head(1));
  ASSERT_TRUE(in_callback.Wait(Real()));
  chat->Cancel();
  release.Notify();
  EXPECT_TRUE(base::Is(chat->Result(), base::ErrCanceled));
  EXPECT_TRUE(callback_done);
}

// A channel asked for just after the last one gave up the stream is not added to that stream,
// which ends, but waits for the next opening.
TEST_F(LinkTest, AChannelAskedAsTheStreamIsGivenUpTakesTheNextOpening) {
  auto callers = Open({{"chat", 0}});
  auto first = Link();
  first->Frame("chat", Head(1));
  ASSERT_TRUE(callers[0]->AwaitHeads(1));
  callers[0]->Cancel();
  EXPECT_TRUE(base::Is(callers[0]->Result(), base::ErrCanceled));

  Caller memory(client_, server_, clock_, "memory", 4, std::chrono::hours(3));
  clock_.AwaitDeadline(clock_.Steady() + std::chrono::hours(3));
  clock_.AwaitDeadline(clock_.Steady() + kPause);
  clock_.Advance(kPause);
  auto second = Link(2);
  EXPECT_EQ(second->Opening().Param("after"), "memory:4");
  second->Frame("memory", Head(7));
  ASSERT_TRUE(memory.AwaitHeads(1));
  EXPECT_TRUE(first->Changes().empty());
  EXPECT_TRUE(first->AwaitClosed(Real()));
}

TEST_F(LinkTest, AnAddedChannelThatNeverStartsEndsAfterTenSeconds) {
  server_.SetLinkOptions({.encoding = "gzip", .auto_start = false});
  auto callers = Open({{"chat", 0}});
  auto link = Link();
  link->Open();
  link->Started("chat");
  link->Frame("chat", Head(1));
  ASSERT_TRUE(callers[0]->AwaitHeads(1));
  Caller flow(client_, server_, clock_, "flow", 0, std::chrono::hours(5));
  ASSERT_TRUE(link->AwaitChanges(Real(), 1));
  clock_.AwaitDeadline(clock_.Steady() + 10 * base::kSecond);
  clock_.Advance(10 * base::kSecond);
  EXPECT_EQ(base::TextOf(flow.Result()),
            "the server did not answer: the server never started the link's flow channel");
  link->Frame("chat", Head(2));
  EXPECT_TRUE(callers[0]->AwaitHeads(2));
}

TEST_F(LinkTest, TheViewerGoesOnAnOpenLinkOfTheToken) {
  Caller none(client_, server_, clock_, "viewer", 0, std::chrono::hours(1), "", {}, {"s1"});
  EXPECT_EQ(base::TextOf(none.Result()),
            "the server did not answer: no link of this token is open to carry the viewer feed");

  Caller b(client_, server_, clock_, "chat", 0, std::chrono::hours(2), "dev_b");
  Caller a(client_, server_, clock_, "chat", 0, std::chrono::hours(3), "dev_a");
  clock_.AwaitSleepers(4);  // both callers and both links' pauses
  clock_.Advance(kPause);
  auto first = Link(1), second = Link(2);
  first->Frame("chat", Head(1));
  second->Frame("chat", Head(1));
  ASSERT_TRUE(a.AwaitHeads(1));
  ASSERT_TRUE(b.AwaitHeads(1));
  auto link_a = first->Opening().Param("device") == "dev_a" ? first : second;

  Caller viewer(client_, server_, clock_, "viewer", 0, std::chrono::hours(4), "", {}, {"s1", "s2"});
  ASSERT_TRUE(link_a->AwaitChanges(Real(), 1));
  EXPECT_EQ(link_a->Changes()[0]->Channel, "viewer");
  EXPECT_EQ(link_a->Changes()[0]->Open, "s1,s2");
  EXPECT_FALSE(link_a->Changes()[0]->After);
  EXPECT_EQ(server_.RequestsOf("devices.ChangeLink")[0].target, "/devices/v1/devices/dev_a/link");
  link_a->Frame("viewer", Head(5));
  EXPECT_TRUE(viewer.AwaitHeads(1));
}

TEST_F(LinkTest, AFeedMustBeKnownAndNameItsDevice) {
  const port::FrameFn none = [](const api::FeedFrame&) {};
  EXPECT_EQ(base::FailureText([&] {
              client_.StreamFeed({}, server_.Url(), kToken, "sessions", 0, "", "dev_1", none);
            }),
            R"(server: no feed "sessions")");
  EXPECT_EQ(base::FailureText(
                [&] { client_.StreamFeed({}, server_.Url(), kToken, "session", 0, "", "", none); }),
            "server: the session feed is a channel of a device's link: name the device");
  EXPECT_TRUE(server_.Requests().empty());
}

// A channel whose callback is slow fills its queue of 64; the link then reads nothing more for
// any channel until it has room, and nothing is dropped.
TEST_F(LinkTest, AFullQueueHoldsTheWholeLinkAndDropsNothing) {
  base::Signal release;
  auto [chat, memory, link] = OpenHeld(release);

  constexpr int kFrames = 1 + 64 + 1;  // one in the callback, a queue full, one waiting for room
  for (int i = 1; i <= kFrames; ++i) link->Frame("chat", Head(i));
  link->Frame("memory", Head(1000));
  ASSERT_TRUE(chat->AwaitHeads(1));
  ASSERT_TRUE(link->FillUntilStalled(Real()));
  EXPECT_TRUE(memory->Heads().empty());
  EXPECT_EQ(chat->Heads().size(), 1u);

  release.Notify();
  ASSERT_TRUE(chat->AwaitHeads(kFrames));
  ASSERT_TRUE(memory->AwaitHeads(1));
  std::vector<int64_t> want;
  for (int i = 1; i <= kFrames; ++i) want.push_back(i);
  EXPECT_EQ(chat->Heads(), want);
  EXPECT_EQ(memory->Heads(), std::vector<int64_t>{1000});
}

// A caller that gives up while its full queue holds the link lets the link go on for the others
// at once, its own callback still running.
TEST_F(LinkTest, ACallerThatGivesUpWhileItsQueueHoldsTheLinkLetsItGoOn) {
  base::Signal release;
  auto [chat, memory, link] = OpenHeld(release);

  for (int i = 1; i <= 1 + 64 + 1; ++i) link->Frame("chat", Head(i));
  link->Frame("memory", Head(1000));
  ASSERT_TRUE(chat->AwaitHeads(1));
  ASSERT_TRUE(link->FillUntilStalled(Real()));
  EXPECT_TRUE(memory->Heads().empty());

  chat->Cancel();
  ASSERT_TRUE(memory->AwaitHeads(1));
  EXPECT_EQ(memory->Heads(), std::vector<int64_t>{1000});
  release.Notify();
  EXPECT_TRUE(base::Is(chat->Result(), base::ErrCanceled));
  EXPECT_EQ(chat->Heads().size(), 1u);
}

// Frames that come together reach their channels together: when one piece of the stream holds
// frames of one channel and then more of another than its queue takes, the first channel has
// its frames while the second holds the link: one frame, a hand-over's worth (handed over
// without a wake-up of its own), and more.
class LinkHeldTest : public LinkTest, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(FramesBefore, LinkHeldTest, ::testing::Values(1, 16, 20));

TEST_P(LinkHeldTest, AChannelHeldByAFullQueueDoesNotHoldBackTheFramesBeforeIt) {
  base::Signal release;
  auto [chat, memory, link] = OpenHeld(release);

  constexpr int kFrames = 1 + 64 + 1;  // one in the callback, a queue full, one waiting for room
  const int before = GetParam();
  std::string piece;
  std::vector<int64_t> memory_heads;
  for (int i = 0; i < before; ++i) {
    piece += FrameText("memory", 1000 + i);
    memory_heads.push_back(1000 + i);
  }
  for (int i = 1; i <= kFrames; ++i) piece += FrameText("chat", i);
  link->Raw(piece);
  ASSERT_TRUE(memory->AwaitHeads(memory_heads.size()));
  EXPECT_EQ(memory->Heads(), memory_heads);
  ASSERT_TRUE(chat->AwaitHeads(1));
  EXPECT_EQ(chat->Heads().size(), 1u);

  release.Notify();
  ASSERT_TRUE(chat->AwaitHeads(kFrames));
  std::vector<int64_t> want;
  for (int i = 1; i <= kFrames; ++i) want.push_back(i);
  EXPECT_EQ(chat->Heads(), want);
}

// The idle time counts from the link's last frame even where the frames of one piece of the
// stream wait for room in a full queue: a callback that holds the link for most of the idle time,
// and then for most of it again, never makes the link go quiet.
TEST_F(LinkTest, AWaitForRoomInAFullQueueDoesNotCountAsQuiet) {
  base::Signal release;
  auto [chat, memory, link] = OpenHeld(release);

  // One piece: one in the callback, a queue full, a batch waiting for room, and more.
  constexpr int kFrames = 1 + 64 + 32 + 3;
  std::string piece;
  for (int i = 1; i <= kFrames; ++i) piece += FrameText("chat", i);
  link->Raw(piece);
  ASSERT_TRUE(chat->AwaitHeads(1));
  ASSERT_TRUE(link->FillUntilStalled(Real()));
  clock_.Advance(30 * base::kSecond);
  release.Notify();
  ASSERT_TRUE(chat->AwaitHooked(kFrames));

  // 60 s after the piece came, 30 s after its last frames were read.
  clock_.Advance(30 * base::kSecond);
  link->Frame("chat", Head(kFrames + 1));
  ASSERT_TRUE(chat->AwaitHooked(kFrames + 1));
  std::vector<int64_t> want;
  for (int i = 1; i <= kFrames + 1; ++i) want.push_back(i);
  EXPECT_EQ(chat->Heads(), want);

  // The timer still counts from the last frame.
  clock_.Advance(36 * base::kSecond);
  EXPECT_EQ(base::TextOf(chat->Result()), "the server did not answer: the link went quiet for 36s");
}

// The link reads frames into the frames and records delivered before, but never into one that a
// callback kept: what it kept stays as it was delivered, and every frame carries its own.
TEST_F(LinkTest, ARecordACallbackKeepsIsNeverReadIntoAgain) {
  auto record = [](int64_t seq) {
    auto r = std::make_shared<api::FeedRecord>();
    r->Seq = seq;
    r->Kind = "chat.message";
    r->Key = fmt::format("msg_{}", seq);
    r->Body = fmt::format("body {} {}", seq, std::string(static_cast<size_t>(seq % 40), 'x'));
    return r;
  };
  auto text = [](const api::FeedRecord& r) { return r.Key + "=" + r.GetBody(); };
  std::mutex mu;
  std::vector<std::string> seen;  // the records of each frame, as delivered
  std::vector<std::shared_ptr<api::FeedRecord>> kept;
  Caller chat(client_, server_, clock_, "chat", 0, std::chrono::hours(1), "dev_1",
              [&](const api::FeedFrame& f) {
                std::lock_guard lock(mu);
                for (const auto& r : f.GetRecords()) {
                  seen.push_back(text(*r));
                  if (r->Seq % 2 == 0) kept.push_back(r);
                }
              });
  clock_.AwaitDeadline(clock_.Steady() + std::chrono::hours(1));
  clock_.AwaitDeadline(clock_.Steady() + kPause);
  clock_.Advance(kPause);
  auto link = Link();

  constexpr int kFrames = 300;
  std::vector<std::string> want;
  for (int i = 1; i <= kFrames; ++i) {
    api::FeedFrame f = Head(i);
    f.Records = std::vector<std::shared_ptr<api::FeedRecord>>{record(2 * i - 1), record(2 * i)};
    for (const auto& r : *f.Records) want.push_back(text(*r));
    link->Frame("chat", f);
  }
  ASSERT_TRUE(chat.AwaitHooked(kFrames));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, want);
  ASSERT_EQ(kept.size(), static_cast<size_t>(kFrames));
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(text(*kept[i]), text(*record(2 * static_cast<int64_t>(i) + 2))) << i;
  }
}

// A frame event that does not read ends the stream where it stands, whichever channel it names:
// the frames before it were delivered, every channel of the stream ends with the same error, and
// nothing after it reaches a callback.
class LinkUnreadableTest : public LinkTest, public ::testing::WithParamInterface<const char*> {};
INSTANTIATE_TEST_SUITE_P(Lines, LinkUnreadableTest,
                         ::testing::Values(R"({"channel":"chat","frame":{"head":"two"}})",
                                           R"({"channel":"nobody","frame":{"head":"two"}})",
                                           R"({"frame":{"head":"two"},"channel":"chat"})",
                                           R"({"channel":"chat","frame":{"head":2)"));

TEST_P(LinkUnreadableTest, AFrameThatDoesNotReadEndsTheStreamAfterTheFramesBeforeIt) {
  auto callers = Open({{"chat", 0}, {"memory", 0}});
  auto link = Link();
  link->Frame("chat", Head(1));
  link->Frame("memory", Head(10));
  link->Frame("chat", Head(2));
  ASSERT_TRUE(callers[0]->AwaitHeads(2));
  ASSERT_TRUE(callers[1]->AwaitHeads(1));

  link->Raw(fmt::format("event: frame\ndata: {}\n\n", GetParam()) + FrameText("chat", 3) +
            FrameText("memory", 11));
  const std::string chat = base::TextOf(callers[0]->Result());
  EXPECT_TRUE(chat.starts_with("server: a link event it sent is unreadable: ")) << chat;
  EXPECT_EQ(base::TextOf(callers[1]->Result()), chat);
  EXPECT_EQ(callers[0]->Heads(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(callers[1]->Heads(), std::vector<int64_t>{10});
  EXPECT_TRUE(link->AwaitClosed(Real()));
}

}  // namespace
}  // namespace quav::server
