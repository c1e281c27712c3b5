/*
 * Checks the board from a reader's side: what an empty board answers, how publications replace or
 * merge with what is there, and how the change signal behaves. The first tests run on one thread
 * and compare exact results. The last two add threads and check that waits end and that counts
 * grow, with deadlines that turn a lost wake into a failure instead of a hang.
 */
#include "app/internal/workboard/workboard.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/duration.h"
#include "server/api/model/session.h"

namespace quav::workboard {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr api::SessionStatus kNone = api::SessionStatus::UNSPECIFIED,
                             kStarting = api::SessionStatus::STARTING,
                             kWorking = api::SessionStatus::WORKING,
                             kIdle = api::SessionStatus::IDLE,
                             kNeedsYou = api::SessionStatus::NEEDS_YOU,
                             kError = api::SessionStatus::ERROR, kReady = api::SessionStatus::READY;

// Builds a session with only the fields that these tests look at; the harness, agent and subject
// stay empty.
Session S(std::string id, std::string title, api::SessionStatus status, bool own = false) {
  Session s;
  s.ID = std::move(id);
  s.Title = std::move(title);
  s.State = api::SessionState::ACTIVE;
  s.Status = status;
  s.Own = own;
  return s;
}

// A deadline for Signal::Wait, so that a wake that never comes ends the wait.
base::Context Within(std::chrono::seconds d) { return base::Context().WithTimeout(d); }

TEST(BoardTest, EmptyBoard) {
  Board b;
  Cost c = b.Cost();
  EXPECT_THAT(c.Titles, IsEmpty());
  EXPECT_EQ(c.Unsent, 0);
  SessionCount n = b.Sessions();
  EXPECT_FALSE(n.Published);
  EXPECT_EQ(n.Count, 0);
  EXPECT_EQ(b.Upload().At, base::Time{});
  EXPECT_EQ(b.Upload().Err, "");
  EXPECT_EQ(b.Past(), nullptr);
  EXPECT_FALSE(b.Agents().Any);
  EXPECT_EQ(b.Agents().Count, 0);
  EXPECT_FALSE(b.Session("x").has_value());
  EXPECT_FALSE(b.Agent("x").has_value());
}

TEST(BoardTest, CostListsBusySessionsByTitleThenId) {
  struct Case {
    const char* name;
    std::vector<Session> sessions;
    std::vector<std::string> titles;
  } cases[] = {
      {"by title", {S("1", "b", kWorking), S("2", "a", kStarting)}, {"a", "b"}},
      {"same title by id", {S("z", "t", kWorking), S("m", "t", kNeedsYou)}, {"t", "t"}},
      {"resting statuses are not listed",
       {S("1", "idle", kIdle), S("2", "ready", kReady), S("3", "failed", kError),
        S("4", "none", kNone), S("5", "busy", kNeedsYou)},
       {"busy"}},
      {"the host's own is listed while it works",
       {S("sec", "secretary", kWorking, true)},
       {"secretary"}},
      {"byte order, not letter order", {S("1", "b", kWorking), S("2", "B", kWorking)}, {"B", "b"}},
  };
  // Each case gets a new board, so no session carries over from the case before.
  for (const Case& c : cases) {
    Board b;
    b.PublishSessions(c.sessions);
    b.PublishCost(7);
    Cost got = b.Cost();
    EXPECT_EQ(got.Titles, c.titles) << c.name;
    EXPECT_EQ(got.Unsent, 7) << c.name;
  }
}

TEST(BoardTest, SessionsCountsThePersonsAndTellsPublished) {
  Board b;
  b.PublishSession(S("1", "a", kIdle));
  b.PublishSession(S("sec", "secretary", kWorking, true));
  SessionCount n = b.Sessions();
  EXPECT_FALSE(n.Published) << "single sessions are no full list";
  EXPECT_EQ(n.Count, 1);

  // Four entries but three ids: the second "1" overwrites the first, and "sec" is the host's own,
  // so the count below is 2.
  b.PublishSessions({S("1", "a", kIdle), S("2", "b", kIdle), S("1", "a again", kWorking),
                     S("sec", "secretary", kWorking, true)});
  n = b.Sessions();
  EXPECT_TRUE(n.Published);
  EXPECT_EQ(n.Count, 2);
  EXPECT_EQ(b.Session("1")->Title, "a again") << "a later entry replaces an earlier one";

  // An empty list is still a full list: it removes all sessions, and Published stays true.
  b.PublishSessions({});
  n = b.Sessions();
  EXPECT_TRUE(n.Published);
  EXPECT_EQ(n.Count, 0);
  EXPECT_FALSE(b.Session("1").has_value());
}

TEST(BoardTest, PublishAndDropSingleSessions) {
  Board b;
  b.PublishSessions({S("1", "a", kIdle), S("2", "b", kWorking)});
  // Moves "2" from working to idle through the single-session path, so of the three sessions only
  // "3" is still busy when the titles are checked.
  b.PublishSession(S("2", "b", kIdle));
  b.PublishSession(S("3", "c", kStarting));
  b.DropSession("1");
  b.DropSession("absent");
  EXPECT_FALSE(b.Session("1").has_value());
  EXPECT_EQ(b.Session("2")->Status, kIdle);
  EXPECT_THAT(b.Cost().Titles, ElementsAre("c"));
  EXPECT_EQ(b.Sessions().Count, 2);

  // What a reader gets is a copy, not a view of the board.
  std::optional<Session> got = b.Session("3");
  // The copy was taken while the title was "c"; replacing the stored session must not reach it.
  b.PublishSession(S("3", "renamed", kIdle));
  EXPECT_EQ(got->Title, "c");
}

TEST(BoardTest, UploadIsSetTogether) {
  Board b;
  base::Time at = base::FromUnixMilli(1'800'000'000'000);
  b.PublishUpload(at, "the server at x did not answer");
  EXPECT_EQ(b.Upload().At, at);
  EXPECT_EQ(b.Upload().Err, "the server at x did not answer");
  // An empty error has to clear the earlier one while the time moves forward in the same call.
  b.PublishUpload(at + base::kSecond, "");
  EXPECT_EQ(b.Upload().At, at + base::kSecond);
  EXPECT_EQ(b.Upload().Err, "");
}

// A source with fixed answers: only "sec" is assisted, and turns come back only when all is true.
// That is enough to show that calls made through the board's pointer reach this object.
class FakePast : public Past {
 public:
  bool Assisted(const std::string& id) override { return id == "sec"; }
  std::vector<PastTurn> PastTurns(const std::string&, bool all) override {
    if (!all) return {};
    PastTurn t;
    t.Size = 12;
    t.Landed = true;
    return {t};
  }
};

TEST(BoardTest, PastIsTheSourcePublished) {
  Board b;
  auto past = std::make_shared<FakePast>();
  b.PublishPast(past);
  // ASSERT rather than EXPECT, because the next lines dereference the pointer.
  ASSERT_EQ(b.Past(), past);
  EXPECT_TRUE(b.Past()->Assisted("sec"));
  EXPECT_EQ(b.Past()->PastTurns("s", true).at(0).Size, 12);
  // Publishing nullptr withdraws the source, and readers are back to the state before the first
  // publication.
  b.PublishPast(nullptr);
  EXPECT_EQ(b.Past(), nullptr);
}

TEST(BoardTest, AgentsArePublishedCountedAndSignalled) {
  Board b;
  std::shared_ptr<const base::Signal> before = b.AgentsMoved();
  EXPECT_EQ(b.AgentsMoved(), before) << "the same signal until a publication";
  EXPECT_FALSE(before->Notified());

  // A publication without agents still counts and still fires the signal, although Any stays
  // false.
  b.PublishAgents({});
  EXPECT_TRUE(before->Notified()) << "a signal taken before the first publication closes at it";
  EXPECT_FALSE(b.Agents().Any);
  EXPECT_EQ(b.Agents().Count, 1);

  std::shared_ptr<const base::Signal> next = b.AgentsMoved();
  EXPECT_NE(next, before);
  EXPECT_FALSE(next->Notified());
  // "ada" appears twice and the later entry wins, so the checks below expect /w/ada2 and paused.
  b.PublishAgents({{"ada", "/w/ada", false}, {"bo", "/w/bo", true}, {"ada", "/w/ada2", true}});
  EXPECT_TRUE(next->Notified());
  EXPECT_FALSE(b.AgentsMoved()->Notified());
  EXPECT_TRUE(b.Agents().Any);
  EXPECT_EQ(b.Agents().Count, 2);
  ASSERT_TRUE(b.Agent("ada").has_value());
  EXPECT_EQ(b.Agent("ada")->Workdir, "/w/ada2");
  EXPECT_TRUE(b.Agent("ada")->Paused);
  EXPECT_FALSE(b.Agent("cy").has_value());

  b.PublishAgents({{"cy", "/w/cy", false}});
  EXPECT_FALSE(b.Agent("ada").has_value()) << "a publication replaces all agents";
}

TEST(BoardTest, AWaiterWakesAtTheNextPublication) {
  Board b;
  b.PublishAgents({});
  std::shared_ptr<const base::Signal> sig = b.AgentsMoved();
  std::atomic<bool> woke = false;
  // The publication may come before or after the thread starts to wait. Either order must end with
  // true, so Wait has to succeed on a signal that has already fired.
  std::jthread waiter([&] { woke = sig->Wait(Within(std::chrono::seconds(30))); });
  b.PublishAgents({{"ada", "/w", false}});
  // The join comes before woke is read; otherwise the check could run ahead of the thread's store.
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(b.AgentsMoved()->Notified());
  // The empty publication at the start counts as well, hence 2 with a single agent.
  EXPECT_EQ(b.Agents().Count, 2);
}

// Readers that follow the agents with the signal see every publication's count grow and never
// wait past the last one, while other threads publish and read sessions at the same time.
TEST(BoardTest, ConcurrentUse) {
  Board b;
  constexpr int kPublications = 300;
  constexpr int kFollowers = 3;
  std::atomic<bool> failed = false;
  {
    // Declared in an inner block because jthread joins in its destructor: when the block ends all
    // threads are done, and the checks after it see final values.
    std::vector<std::jthread> threads;
    for (int f = 0; f < kFollowers; ++f) {
      threads.emplace_back([&] {
        for (;;) {
          // The order of these reads matters. The count is read before the signal is taken, so the
          // publication that closes the signal must raise the count above seen.
          int64_t seen = b.Agents().Count;
          std::shared_ptr<const base::Signal> sig = b.AgentsMoved();
          // Read again after taking the signal. If the last publication came before the signal was
          // taken, nothing would close it any more; this check sees 300 and returns instead of
          // waiting for the deadline.
          if (b.Agents().Count >= kPublications) return;
          if (!sig->Wait(Within(std::chrono::seconds(60)))) {
            failed = true;
            return;
          }
          if (b.Agents().Count <= seen) failed = true;
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kPublications; ++i) {
        b.PublishAgents({{"a" + std::to_string(i % 5), "/w", false}});
      }
    });
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < 500; ++i) {
          std::string id = fmt::format("{}-{}", w, i % 10);
          // The writer's number is part of the id, so the two writers never store the same one. As
          // i % 10 and i % 2 agree in parity, an id keeps one status: "0-3" is always working and
          // "0-4" always idle.
          b.PublishSession(S(id, id, i % 2 ? kWorking : kIdle));
          if (i % 7 == 0) b.DropSession(id);
          // Replaces the whole list in the middle of the run, wiping the single sessions of both
          // writers, so full and single publications interleave.
          if (i % 50 == 0) b.PublishSessions({S("full", "full", kWorking)});
          b.PublishCost(i);
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        Cost c = b.Cost();
        // Ids are used as titles and the set of sessions keeps changing, yet each answer must be
        // sorted by itself.
        if (!std::is_sorted(c.Titles.begin(), c.Titles.end())) failed = true;
        if (b.Sessions().Count < 0) failed = true;
        (void)b.Session("full");
      }
    });
  }
  EXPECT_FALSE(failed);
  EXPECT_EQ(b.Agents().Count, kPublications);
  // Both writers publish a full list at i = 0, and later drops or single publications do not reset
  // the mark.
  EXPECT_TRUE(b.Sessions().Published);
}

}  // namespace
}  // namespace quav::workboard
