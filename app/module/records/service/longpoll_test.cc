// The account long poll over the change marks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/internal/workboard/workboard.h"
#include "app/module/records/service/longpoll_part.h"
#include "app/module/records/service/service_testing.h"
#include "server/api/fail/fail.h"
#include "server/api/model/account.h"
#include "server/pkg/held/held.h"

namespace quav::records::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives WaitAccount through the service and checks when a long poll answers, what it refuses and
// what it reports as moved. Wait sends a request to the fixture's service or to a given one,
// Refusal flattens a thrown refusal into one comparable string, and HeldNow turns the current
// counters into held text. Where a call has to block, the test runs it on another thread and lets
// it reach its sleep on the test clock before it moves a mark, advances the clock or cancels.
class WaitAccountTest : public testing::RecordsTest {
 protected:
  api::WaitAccountResult Wait(std::optional<int32_t> wait_ms, std::optional<std::string> held,
                              Service* svc = nullptr) {
    api::WaitAccountRequest req;
    req.WaitMs = wait_ms;
    req.Held = std::move(held);
    return (svc ? svc : svc_.get())->WaitAccount(base::Context(), req);
  }
  // Key, field and message of the refusal, or an empty string when the call answers. Only
  // fail::Error is caught, so another exception still fails the test.
  std::string Refusal(std::optional<int32_t> wait_ms, std::optional<std::string> held) {
    try {
      Wait(wait_ms, std::move(held));
    } catch (const fail::Error& e) {
      return e.Key() + "@" + e.Field() + ": " + e.Message();
    }
    return "";
  }
  // The held text of the current marks.
  std::string HeldNow(Service& svc) {
    // Holding nothing makes the call answer on its first look, so this does not block. With a
    // board, the agents value already includes the board's count.
    return held::Write(Wait(0, std::nullopt, &svc).Marks.value());
  }
};

TEST_F(WaitAccountTest, NothingHeldAnswersAtOnceWithEveryCounter) {
  svc_->marks().move(Whole("chats"));
  svc_->marks().setLive(true);
  const api::WaitAccountResult r = Wait(std::nullopt, std::nullopt);
  EXPECT_TRUE(r.Live);
  ASSERT_TRUE(r.Marks);
  // A group is listed whether it moved or not, so inbox is there at its starting 0.
  EXPECT_EQ(r.Marks->size(), 12u);
  EXPECT_EQ(r.Marks->at("chats"), 1);
  EXPECT_EQ(r.Marks->at("inbox"), 0);
  EXPECT_FALSE(r.Moved);
}

TEST_F(WaitAccountTest, RefusesBadBoundsAndHeldTexts) {
  EXPECT_EQ(Refusal(30001, std::nullopt),
            "records.wait_ms_must_0_30000@wait_ms: wait_ms must be 0 to 30000");
  EXPECT_EQ(Refusal(-1, std::nullopt),
            "records.wait_ms_must_0_30000@wait_ms: wait_ms must be 0 to 30000");
  EXPECT_EQ(Refusal(0, "chats"), "records.held_bad@held: held is kind=mark, joined by commas");
  EXPECT_EQ(Refusal(0, "chats=-1"), "records.held_bad@held: held is kind=mark, joined by commas");
  // The counter is at 0 and a held 1 differs from it, which counts as moved, so the 30 s bound is
  // taken but not waited out.
  EXPECT_EQ(Refusal(30000, "chats=1"), "") << "moved already";
  EXPECT_EQ(Refusal(0, ""), "");
}

TEST_F(WaitAccountTest, AnswersWhatMovedSinceTheHeldMarks) {
  svc_->marks().move(Keyed("tree", {"d1/se1"}));
  svc_->marks().move(Keyed("tree", {"d1/se2"}));
  svc_->marks().move(Whole("inbox"));
  // Nothing moved since: wait_ms 0 answers at once, without moved; unknown groups are ignored.
  api::WaitAccountResult r = Wait(0, "tree=2,inbox=1,nosuch=5");
  EXPECT_FALSE(r.Moved);
  r = Wait(0, "tree=1,inbox=0,chats=0,nosuch=0");
  ASSERT_TRUE(r.Moved);
  // Two entries of four: chats is held at its current 0, and nosuch is no group. For tree, only
  // the second move lies after the held 1, so d1/se1 is left out.
  ASSERT_EQ(r.Moved->size(), 2u);
  EXPECT_FALSE(r.Moved->at("tree")->Whole);
  EXPECT_THAT(r.Moved->at("tree")->Keys.value(), ElementsAre("d1/se2"));
  EXPECT_TRUE(r.Moved->at("inbox")->Whole);
  EXPECT_THAT(r.Moved->at("inbox")->Keys.value(), IsEmpty());
  // A mark from before this host started is above the counter: whole.
  r = Wait(0, "tree=9");
  EXPECT_TRUE(r.Moved->at("tree")->Whole);
}

TEST_F(WaitAccountTest, AWaiterWakesAtTheMoveAndAtItsBound) {
  const std::string held = "projects=0,chats=0";
  auto waiting = std::async(std::launch::async, [&] { return Wait(30000, held); });
  // Without this the move could come before the waiter's first look, and the test would pass with
  // no wake at all.
  clock_.AwaitSleepers(1);
  svc_->marks().move(Keyed("projects", {"p1"}));
  const api::WaitAccountResult r = waiting.get();
  ASSERT_TRUE(r.Moved);
  EXPECT_THAT(r.Moved->at("projects")->Keys.value(), ElementsAre("p1"));

  // Nothing moves: the bound ends the wait, with the marks and no moved.
  auto idle = std::async(std::launch::async, [&] { return Wait(1000, "projects=1"); });
  clock_.AwaitSleepers(1);
  // The bound is measured on the service's clock, so advancing it by the 1000 ms asked ends the
  // wait.
  clock_.Advance(base::kSecond);
  const api::WaitAccountResult quiet = idle.get();
  EXPECT_FALSE(quiet.Moved);
  EXPECT_EQ(quiet.Marks->at("projects"), 1);

  // The caller's cancellation too, without an error.
  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] {
    api::WaitAccountRequest req;
    // With no wait_ms the default of 25 s applies, and the clock stands still here, so only the
    // cancellation can end the wait.
    req.Held = "projects=1";
    return svc_->WaitAccount(base::Context(stop.get_token()), req);
  });
  clock_.AwaitSleepers(1);
  stop.request_stop();
  EXPECT_FALSE(cancelled.get().Moved);
}

TEST_F(WaitAccountTest, TheAgentsMarkMixesTheBoardsCounterAndIsAnsweredWhole) {
  workboard::Board board;
  auto svc = Make([&](Options& n) { n.Board = &board; });
  board.PublishAgents({});
  const std::string held = HeldNow(*svc);
  EXPECT_THAT(held, ::testing::HasSubstr("agents=1"));

  auto waiting = std::async(std::launch::async, [&] { return Wait(30000, held, svc.get()); });
  clock_.AwaitSleepers(1);
  // This moves no mark. The board watcher, started by the long poll inside HeldNow, wakes the
  // waiter, which looks again and counts 2.
  board.PublishAgents({{.Name = "a1"}});
  const api::WaitAccountResult r = waiting.get();
  ASSERT_TRUE(r.Moved);
  EXPECT_EQ(r.Marks->at("agents"), 2);
  EXPECT_TRUE(r.Moved->at("agents")->Whole) << "the board's counter has no history";

  // The marks' own counter adds 1 to the board's 2, so agents reads 3. The move names a key, but
  // the sum is not a position in the history, so the answer stays whole.
  svc->marks().move(Keyed("agents", {"x"}));
  EXPECT_TRUE(Wait(0, "agents=2", svc.get()).Moved->at("agents")->Whole);
}

}  // namespace
}  // namespace quav::records::service
