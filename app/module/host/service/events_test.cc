/*
 * Drives the host event stream on a thread of its own and reads what it sends from a queue, in
 * order, as text. Time is the fixture's clock, which moves only when a test advances it. A test
 * therefore first waits until the stream sleeps on the expected deadline, either heartbeat or
 * coalescing window, then advances the clock and pops the next frame. Changes are made through the
 * fake sources or the store, whose signals wake the stream.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/host/service/service.h"
#include "app/module/host/service/service_testing.h"
#include "app/port/testing/link_host.h"
#include "app/port/testing/plugin.h"
#include "app/port/testing/records.h"
#include "app/port/testing/secretary.h"
#include "app/port/testing/signed_in.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/signal.h"
#include "server/api/model/account.h"
#include "server/api/model/codec.h"
#include "server/api/model/host.h"
#include "server/api/model/secretary.h"
#include "server/api/model/session.h"

namespace quav::host::service {
namespace {

using testing::HostServiceTest;

// Owns one stream at a time. The test thread and the stream thread meet in frames_, and ended_ is
// to be read only after "ended" has been popped.
class EventsTest : public HostServiceTest {
 protected:
  std::shared_ptr<port::testing::FakeHostSessions> sessions_ =
      std::make_shared<port::testing::FakeHostSessions>();
  // Signed out unless a test signs in.
  std::shared_ptr<port::testing::FakeSignedIn> login_ = [] {
    auto login = std::make_shared<port::testing::FakeSignedIn>();
    login->signedIn = false;
    return login;
  }();
  base::Queue<std::string> frames_;
  base::CancelScope scope_{base::Context()};
  std::unique_ptr<Service> svc_;
  std::jthread stream_;
  std::exception_ptr ended_;

  // The order matters: the cancel wakes the stream, without it the join would not return, and the
  // service and store may go only once the thread has stopped using them.
  void TearDown() override {
    scope_.Cancel();
    if (stream_.joinable()) stream_.join();
    svc_.reset();
    HostServiceTest::TearDown();
  }

  Options Sources() {
    Options o = Opts();
    o.Sessions = sessions_;
    o.Link = std::make_shared<port::testing::FakeHostLink>(login_);
    return o;
  }
  // Starts the stream; each event comes out as its JSON, each heartbeat as "heartbeat".
  void Stream(Options o, std::vector<api::SessionHolder> holders = {}) {
    // This destroys any earlier service, so a test that streams twice must join the first thread
    // before it calls here again.
    svc_ = std::make_unique<Service>(st_.get(), std::move(o));
    stream_ = std::jthread([this, holders = std::move(holders)] {
      try {
        svc_->StreamEventsHolders(
            scope_.context(), holders,
            [this](const api::HostEvent& e) { frames_.Push(api::ToJSON(e)); },
            [this] { frames_.Push("heartbeat"); });
      } catch (...) {
        // Stored before "ended" is pushed, so whoever pops that frame sees the exception, or null
        // after a normal return.
        ended_ = std::current_exception();
      }
      frames_.Push("ended");
    });
  }
  std::string Next() { return frames_.Pop().value_or("closed"); }
  // Waits until the stream waits out its heartbeat from now, then lets it pass.
  void Beat() {
    // Matches the stream's deadline only if the clock has not moved since its last event or
    // heartbeat. Advancing before the stream sleeps would let it set its deadline from the later
    // time, and the heartbeat would not come.
    const base::Instant at = base::Later(clock_.Steady(), kHeartbeat);
    clock_.AwaitDeadline(at);
    clock_.Advance(kHeartbeat);
  }
  // Waits until the stream waits for its sources again, its heartbeat due from now.
  void Waiting() { clock_.AwaitDeadline(base::Later(clock_.Steady(), kHeartbeat)); }
  // Waits until the stream has woken and waits out the coalescing window.
  void Window() { clock_.AwaitDeadline(base::Later(clock_.Steady(), kCoalesce)); }
  // Each call writes under a new id, w1, then w2, and fires the store's signal, one of those that
  // raise the status.
  void Write() {
    st_->Write(kReceipts, "w" + std::to_string(++writes_), "{}", [](store::Tx&) { return "{}"; });
  }
  int writes_ = 0;
};

TEST_F(EventsTest, TheFirstEventSaysWhatEachSourceShows) {
  auto plugins = std::make_shared<port::testing::FakePluginEvents>();
  auto secretary = std::make_shared<port::testing::FakeSecretaryEvents>();
  auto account = std::make_shared<port::testing::FakeHostRecords>();
  account->marks = std::map<std::string, int64_t>{{"inbox", 4}, {"chats", 2}};
  Options o = Sources();
  o.Events.Plugins = plugins;
  o.Events.Secretary = secretary;
  o.Records = account;
  // Set before the stream starts, because who is signed in is read for the first event alone.
  login_->login.Username = "mia";
  login_->signedIn = true;
  Stream(std::move(o));
  const std::string device = st_->DeviceID();
  EXPECT_EQ(
      Next(),
      R"({"sessions":{"items":[],"next":0},"account":{"live":true,"marks":{"chats":2,"inbox":4}},"secretary":{"mark":3},"device":")" +
          device + R"(","served":{"where":"device","device":")" + device +
          R"(","account_id":"ac_1","username":"mia"},"update":0,)"
          R"("update_progress":{"version":"","received":0,"total":0,"downloading":false},)"
          R"("status":0,"plugins":7})");
  // Nothing moves: a heartbeat after the silence, and again after the next one.
  Beat();
  EXPECT_EQ(Next(), "heartbeat");
  Beat();
  EXPECT_EQ(Next(), "heartbeat");

  // A plugin change alone: the counter and nothing of what stayed.
  Waiting();
  // The value goes in before the signal: the stream compares the mark with the last one sent, 7,
  // and a round that still read 7 would send nothing.
  plugins->mark = 8;
  plugins->Move();
  Window();
  clock_.Advance(kCoalesce);
  EXPECT_EQ(Next(), R"({"device":")" + device + R"(","plugins":8})");
  EXPECT_EQ(account->held.back(), "chats=2,inbox=4") << "the marks seen are held";
}

TEST_F(EventsTest, ChangesWithinTheWindowAreOneEventWithoutAStatus) {
  Stream(Sources());
  ASSERT_NE(Next(), "ended");
  sessions_->Move("se_a");
  Window();
  clock_.Advance(base::kMillisecond * 10);
  // Comes 10 ms into the window se_a opened; 40 ms more let it run out. The sources are read only
  // then, after mark 0, so both sessions arrive together and the mark becomes 2.
  sessions_->Move("se_b");
  clock_.Advance(base::kMillisecond * 40);
  api::HostEvent e = api::FromJSON<api::HostEvent>(Next());
  ASSERT_TRUE(e.Sessions);
  std::vector<std::string> ids;
  for (const auto& item : e.Sessions->GetItems()) ids.push_back(item->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"se_a", "se_b"}));
  EXPECT_EQ(e.Sessions->Next, 2);
  EXPECT_EQ(e.Device, st_->DeviceID());
  // A session change is not among the signals that raise the status.
  EXPECT_FALSE(e.IsSetStatus());
  EXPECT_FALSE(e.IsSetServed());
  // Every event restarts the heartbeat's wait.
  Beat();
  EXPECT_EQ(Next(), "heartbeat");
}

TEST_F(EventsTest, AStoreWriteAndASignInInOneWindowRaiseTheStatusByOne) {
  Stream(Sources());
  ASSERT_NE(Next(), "ended");
  // No Waiting() is needed: the stream takes its signals before it sends, so a write made right
  // after Next() still fires one it holds. However many have fired, the counter goes up once per
  // round, here from 0 to 1.
  Write();
  login_->Change();
  Window();
  clock_.Advance(kCoalesce);
  EXPECT_EQ(Next(), R"({"device":")" + st_->DeviceID() + R"(","status":1})");
  Write();
  Window();
  clock_.Advance(kCoalesce);
  EXPECT_EQ(Next(), R"({"device":")" + st_->DeviceID() + R"(","status":2})");
  Beat();
  EXPECT_EQ(Next(), "heartbeat") << "nothing else moved";
}

TEST_F(EventsTest, ARefusedHolderEndsTheStreamBeforeAnyEventAndLetsGoOfTheOthers) {
  api::SessionHolder page, refused;
  page.ID = "page";
  refused.ID = "refused";
  Stream(Sources(), {page, refused});
  EXPECT_EQ(Next(), "ended");
  EXPECT_EQ(base::TextOf(ended_), "holder refused");
  // The hold for "page" was taken before the refusal and is released as the call unwinds, which
  // happens before "ended" is pushed.
  EXPECT_EQ(sessions_->held(), 0);

  // Held while the stream is open, let go when it ends.
  stream_.join();
  // Cleared only after the join, so that the null expected below speaks for the second stream.
  ended_ = nullptr;
  Stream(Sources(), {page});
  ASSERT_NE(Next(), "ended");
  EXPECT_EQ(sessions_->held(), 1);
  // A cancel is a normal end: the stream returns without throwing.
  scope_.Cancel();
  EXPECT_EQ(Next(), "ended");
  EXPECT_EQ(ended_, nullptr);
  EXPECT_EQ(sessions_->held(), 0);
}

}  // namespace
}  // namespace quav::host::service
