/*
 * Runs the store's receipts against a real database: a write under a service and command id runs
 * its callback once, and a repeat gets the recorded result back. Most tests share one fixture,
 * whose callbacks add a row to session_log, so the row count shows which callbacks committed while
 * the returned Result shows what the caller saw. Time comes from a fake clock, so expiry and
 * sweeps happen only when a test moves it. The last tests check the sweep's period and drive a
 * store whose sweeper sleeps on a clock that reports each sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "app/internal/store/testutil.h"
#include "base/error_testing.h"
#include "base/queue.h"
#include "base/sha256.h"

namespace quav::store {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

// Builds a callback that logs body and returns it as the result. The counter goes up outside the
// database, so it also counts runs whose row is rolled back. It is held by pointer and must
// outlive the write.
WriteFunc Gives(std::string body, std::atomic<int>* calls = nullptr) {
  return [body, calls](Tx& tx) {
    if (calls != nullptr) ++*calls;
    tx.Exec("INSERT INTO session_log VALUES (?)", body);
    return body;
  };
}

class ReceiptTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s_ = OpenStore();
    s_->Migrate("session", {"CREATE TABLE session_log (v);"});
  }
  int64_t Logged() { return Count(*s_, "SELECT count(*) FROM session_log"); }
  std::unique_ptr<Store> s_;
};

TEST_F(ReceiptTest, SixteenThreadsWithOneCommandIdRunTheCallbackOnce) {
  std::atomic<int> calls{0};
  // Sized before the threads start, so each thread assigns its own element and needs no lock.
  std::vector<Result> results(16);
  {
    // The jthreads join as this block ends, so the checks below read calls and results after the
    // last write is done.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back(
          [&, i] { results[i] = s_->Write("session", "c1", "p", Gives("r", &calls)); });
    }
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Logged(), 1);
  int fresh = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.Body, "r");
    EXPECT_EQ(r.RecordedAt, results[0].RecordedAt);
    // One caller must see its own fresh run and the other fifteen a replay.
    fresh += r.Replayed ? 0 : 1;
  }
  EXPECT_EQ(fresh, 1);
}

TEST_F(ReceiptTest, RepeatReplaysAndOtherPayloadIsRefused) {
  Result first = s_->Write("session", "c1", "p", Gives("r1"));
  EXPECT_FALSE(first.Replayed);
  EXPECT_EQ(first.RecordedAt, clock_.Now());
  // Moving the clock makes a replayed RecordedAt differ from one taken anew.
  clock_.Advance(base::kMinute);
  // If this callback ran, the body would be "other" and the log would hold two rows.
  Result again = s_->Write("session", "c1", "p", Gives("other"));
  EXPECT_TRUE(again.Replayed);
  EXPECT_EQ(again.Body, "r1");
  EXPECT_EQ(again.RecordedAt, first.RecordedAt);
  EXPECT_EQ(Logged(), 1);

  // The payload is part of the command's identity: the same id with "q" instead of "p" is refused,
  // not replayed.
  auto e = Failure([&] { s_->Write("session", "c1", "q", Gives("x")); });
  EXPECT_TRUE(base::Is(e, ErrCommandReused));
  EXPECT_EQ(e.text(), "store: command id reused with a different payload: session c1");
  EXPECT_EQ(Logged(), 1);

  // The same id under another service is its own receipt.
  EXPECT_FALSE(s_->Write("host", "c1", "q", Gives("h")).Replayed);
  EXPECT_EQ(Logged(), 2);
  EXPECT_EQ(Count(*s_, "SELECT count(*) FROM receipt"), 2);
}

TEST_F(ReceiptTest, RecordedRow) {
  s_->Write("session", "c1", "payload", Gives("r"));
  s_->Read([&](Tx& tx) {
    int rows = 0;
    tx.Query("SELECT payload_sha, result, recorded_at, expires_at, typeof(result) FROM receipt", {},
             [&](const Row& r) {
               // The expectations sit inside the row callback and would pass unseen if no row
               // came, hence the count checked afterwards.
               ++rows;
               EXPECT_EQ(r.Text(0), base::Sha256Hex("payload"));
               EXPECT_EQ(r.Bytes(1), "r");
               EXPECT_EQ(r.Int64(2), base::UnixMilli(clock_.Now()));
               // The expiry is the recording time plus 24 hours, which is 86,400,000 ms.
               EXPECT_EQ(r.Int64(3), base::UnixMilli(clock_.Now()) + 24 * 3600 * 1000);
               // SQLite would hand out a text value as bytes too, so only typeof shows that the
               // result was stored as a blob.
               EXPECT_EQ(r.Text(4), "blob");
             });
    EXPECT_EQ(rows, 1);
  });
}

TEST_F(ReceiptTest, EmptyResultIsAnEmptyValue) {
  Result fresh = s_->Write("session", "c1", "p", [](Tx&) { return std::string(); });
  // Returns "x" so that a recorded empty result taken for a missing one would show up as a changed
  // body.
  Result replay = s_->Write("session", "c1", "p", [](Tx&) { return std::string("x"); });
  EXPECT_EQ(fresh.Body, "");
  EXPECT_TRUE(replay.Replayed);
  EXPECT_EQ(replay.Body, "");
  // Row::Bytes gives "" for NULL and for an empty blob alike, so the difference is checked in SQL.
  EXPECT_EQ(Count(*s_,
                  "SELECT count(*) FROM receipt WHERE result IS NOT NULL AND "
                  "typeof(result) = 'blob' AND length(result) = 0"),
            1);
}

TEST_F(ReceiptTest, ExpiredReceiptRunsTheCallbackAgain) {
  std::atomic<int> calls{0};
  s_->Write("session", "c1", "p", Gives("r", &calls));
  clock_.Advance(24 * base::kHour);  // expires_at <= now: no longer counts
  EXPECT_FALSE(s_->Lookup("session", "c1", "p").has_value());
  // A different payload would be refused while the receipt lived. Once it has expired the id is
  // free again, and the new payload takes over the row.
  Result again = s_->Write("session", "c1", "other payload", Gives("r2", &calls));
  EXPECT_FALSE(again.Replayed);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Count(*s_, "SELECT count(*) FROM receipt"), 1) << "the row was replaced";
  EXPECT_EQ(s_->Write("session", "c1", "other payload", Gives("x")).Body, "r2");
}

TEST_F(ReceiptTest, FailingCallbackRecordsNothing) {
  // A type of its own, so the catch below matches only if the callback's exception comes out with
  // its type kept.
  struct Mine : base::Error {
    Mine() : base::Error("mine") {}
  };
  std::atomic<int> calls{0};
  try {
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void. The insert before the throw gives the rollback something to undo.
    s_->Write("session", "c1", "p", [&](Tx& tx) -> std::string {
      ++calls;
      tx.Exec("INSERT INTO session_log VALUES ('x')");
      throw Mine();
    });
    FAIL();
  } catch (const Mine&) {
  }
  EXPECT_EQ(Logged(), 0);
  EXPECT_EQ(Count(*s_, "SELECT count(*) FROM receipt"), 0);
  // A failed run leaves the id free, so the retry runs its callback: two calls in all, though the
  // first left no row.
  s_->Write("session", "c1", "p", Gives("r", &calls));
  EXPECT_EQ(calls, 2);
}

TEST_F(ReceiptTest, Reservations) {
  // The callback's result, "intent", is what CompleteReserved must later present to finish this
  // reservation.
  Result reserved = s_->Reserve("link", "c1", "p", [](Tx&) { return std::string("intent"); });
  EXPECT_FALSE(reserved.Replayed);
  // The expiry is the largest int64_t, so the clock never reaches it.
  EXPECT_EQ(Count(*s_, "SELECT count(*) FROM receipt WHERE expires_at = 9223372036854775807"), 1);

  // While the reservation stands, even a lookup throws instead of returning nothing. Completing
  // needs the exact intent, and an id never reserved gets the same error.
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"write", [&] { s_->Write("link", "c1", "p", Gives("x")); }},
      {"reserve", [&] { s_->Reserve("link", "c1", "p", Gives("x")); }},
      {"lookup", [&] { s_->Lookup("link", "c1", "p"); }},
      {"other intent", [&] { s_->CompleteReserved("link", "c1", "p", "intent2", Gives("x")); }},
      {"no intent", [&] { s_->CompleteReserved("link", "c1", "p", "", Gives("x")); }},
      {"no reservation", [&] { s_->CompleteReserved("link", "c2", "p", "intent", Gives("x")); }},
  };
  for (const auto& [name, op] : refused) {
    SCOPED_TRACE(name);
    auto e = Failure(op);
    EXPECT_TRUE(base::Is(e, ErrReserved));
    EXPECT_EQ(e.text(), "store: reserved remote operation may have applied");
  }
  // The unary plus turns each captureless lambda into a function pointer, giving the list one
  // type. With payload "q" the mismatch is reported ahead of the reservation.
  for (auto* op :
       {+[](Store& s) { s.Write("link", "c1", "q", Gives("x")); },
        +[](Store& s) { s.Lookup("link", "c1", "q"); },
        +[](Store& s) { s.CompleteReserved("link", "c1", "q", "intent", Gives("x")); }}) {
    EXPECT_TRUE(base::Is(Failure([&] { op(*s_); }), ErrCommandReused));
  }
  EXPECT_EQ(Logged(), 0);
  // A reservation never expires and no sweep removes it.
  clock_.Advance(1000 * base::kHour);
  EXPECT_EQ(s_->SweepReceipts(), 0);
  EXPECT_TRUE(base::Is(Failure([&] { s_->Write("link", "c1", "p", Gives("x")); }), ErrReserved));

  Result done = s_->CompleteReserved("link", "c1", "p", "intent", Gives("final"));
  EXPECT_FALSE(done.Replayed);
  EXPECT_EQ(done.Body, "final");
  // Completion gives the row an ordinary expiry, counted from the clock's present and not from the
  // time of the reservation.
  EXPECT_EQ(Count(*s_, "SELECT count(*) FROM receipt WHERE expires_at = " +
                           std::to_string(base::UnixMilli(clock_.Now()) + 24 * 3600 * 1000)),
            1);
  // Once completed, the receipt replays through all four calls, a second completion included, and
  // none of their callbacks adds a row.
  for (auto* op :
       {+[](Store& s) { return s.CompleteReserved("link", "c1", "p", "intent", Gives("x")); },
        +[](Store& s) { return s.Reserve("link", "c1", "p", Gives("x")); },
        +[](Store& s) { return s.Write("link", "c1", "p", Gives("x")); },
        +[](Store& s) { return *s.Lookup("link", "c1", "p"); }}) {
    Result r = op(*s_);
    EXPECT_TRUE(r.Replayed);
    EXPECT_EQ(r.Body, "final");
    EXPECT_EQ(r.RecordedAt, done.RecordedAt);
  }
  EXPECT_EQ(Logged(), 1);
}

TEST_F(ReceiptTest, Lookup) {
  EXPECT_FALSE(s_->Lookup("session", "c1", "p").has_value());
  s_->Write("session", "c1", "p", Gives("r"));
  auto found = s_->Lookup("session", "c1", "p");
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->Replayed);
  EXPECT_EQ(found->Body, "r");
  EXPECT_TRUE(base::Is(Failure([&] { s_->Lookup("session", "c1", "other"); }), ErrCommandReused));
}

TEST_F(ReceiptTest, NamesAndIdsAreCheckedBeforeTheWriter) {
  // Inside a write the writer is taken, so a check made after taking it would fail otherwise.
  s_->Commit([&](Tx&) {
    // In turn: a capital letter, an empty id, an empty name and a hyphen in the name.
    for (auto [service_case, id_case] : {std::pair{"Session", "c1"}, std::pair{"session", ""},
                                         std::pair{"", "c1"}, std::pair{"se-ssion", "c1"}}) {
      const char* service = service_case;  // clang 14 captures no structured binding
      const char* id = id_case;
      const std::function<void()> ops[] = {
          [&] { s_->Write(service, id, "p", Gives("x")); },
          [&] { s_->Reserve(service, id, "p", Gives("x")); },
          [&] { s_->CompleteReserved(service, id, "p", "i", Gives("x")); },
      };
      for (const auto& op : ops) {
        // The exact text matters: a nested write that got as far as Writer() would fail too, but
        // with the message that the writer is not re-entrant.
        EXPECT_EQ(Failure(op).text(), "store: write needs a service name and a command id");
      }
    }
  });
  EXPECT_FALSE(s_->Write("store", "c1", "p", [](Tx&) { return std::string(); }).Replayed)
      << "the store's own name passes";
}

TEST_F(ReceiptTest, ChangeSignalFiresOnRecordedWritesOnly) {
  // Taken before the write, since a firing signal is dropped by the store and a later Wrote()
  // returns a new one.
  auto sig = s_->Wrote();
  s_->Write("session", "c1", "p", Gives("r"));
  EXPECT_TRUE(sig->Notified());

  const std::pair<const char*, std::function<void()>> silent[] = {
      {"replay", [&] { s_->Write("session", "c1", "p", Gives("r")); }},
      {"reused",
       [&] {
         // The expected error is caught here, so the loop below can call each case plainly.
         EXPECT_TRUE(
             base::Throws([&] { s_->Write("session", "c1", "q", Gives("r")); }, ErrCommandReused));
       }},
      {"failing callback",
       [&] {
         EXPECT_TRUE(base::ThrowsText(
             [&] {
               s_->Write("session", "c2", "p", [](Tx&) -> std::string { throw base::Error("no"); });
             },
             "no"));
       }},
      {"lookup", [&] { s_->Lookup("session", "c1", "p"); }},
  };
  for (const auto& [name, op] : silent) {
    SCOPED_TRACE(name);
    auto next = s_->Wrote();
    op();
    EXPECT_FALSE(next->Notified());
  }
  for (auto* op : {+[](Store& s) { s.Reserve("link", "r1", "p", Gives("i")); },
                   +[](Store& s) { s.CompleteReserved("link", "r1", "p", "i", Gives("d")); }}) {
    auto next = s_->Wrote();
    op(*s_);
    EXPECT_TRUE(next->Notified());
  }
  // A waiter on another thread wakes.
  auto next = s_->Wrote();
  // The signal was fetched before the write; one fetched after it would not be fired by it. The
  // thread is declared after the signal and so joins before that goes away.
  std::jthread waiter([&] { EXPECT_TRUE(next->Wait()); });
  s_->Write("session", "c9", "p", Gives("r"));
}

TEST_F(ReceiptTest, SweepDeletesExpiredReceiptsOnly) {
  // Rows made at the clock's present, so the sweeper (asleep on the same clock) stays out.
  const int64_t now = base::UnixMilli(clock_.Now());
  s_->Commit([&](Tx& tx) {
    // There is no column list, so the values follow the table's order, with expires_at last.
    const char* insert = "INSERT INTO receipt VALUES ('session', ?, 'x', X'', 0, ?)";
    tx.Exec(insert, "past", now - 1);
    tx.Exec(insert, "now", now);  // expires exactly now
    tx.Exec(insert, "live", now + 1);
    tx.Exec(insert, "held", int64_t{9223372036854775807});
  });
  // The bound is inclusive: now - 1 and now are swept, while now + 1 and the largest int64_t stay.
  EXPECT_EQ(s_->SweepReceipts(), 2);
  EXPECT_EQ(Count(*s_, "SELECT count(*) FROM receipt WHERE command_id IN ('held', 'live')"), 2);
  EXPECT_EQ(Count(*s_, "SELECT count(*) FROM receipt"), 2);
  EXPECT_EQ(s_->SweepReceipts(), 0);
}

TEST(SweepPeriodTest, AnEighthOfTheRetentionWithAFloor) {
  struct Case {
    base::Duration retention, period;
  };
  // 24 hours / 8 is 3 hours. 4 minutes / 8 would be 30 seconds and is raised to the one-minute
  // floor, which 8 minutes / 8 meets exactly.
  const Case cases[] = {
      {24 * base::kHour, 3 * base::kHour},
      {2 * base::kHour, 15 * base::kMinute},
      {base::kHour, 7 * base::kMinute + 30 * base::kSecond},
      {4 * base::kMinute, base::kMinute},
      {8 * base::kMinute, base::kMinute},
  };
  for (const auto& c : cases) EXPECT_EQ(SweepPeriod(c.retention), c.period);
}

// A fake clock that also hands the test the time each sleep lasts until, so the test knows the
// sweeper's period and when it has gone back to sleep after a sweep. Every sleep on a fake clock
// arms an alarm at its end; the steady reading starts at the wall one and moves with it.
class SleepsTold : public base::FakeTime {
 public:
  using FakeTime::FakeTime;
  std::shared_ptr<void> Arm(base::Instant at, std::stop_source wake) override {
    until.Push(base::Time(at.time_since_epoch()));
    return FakeTime::Arm(at, std::move(wake));
  }
  // The end of the next sleep begun; nothing when none began within 20 s.
  std::optional<base::Time> Next() { return until.Pop(base::Context().WithTimeout(20s)); }
  base::Queue<base::Time> until;
};

TEST_F(StoreTest, SweeperRunsEveryPeriodOnTheStoresClock) {
  const base::Time start = clock_.Now();
  // Declared before the store, which keeps a plain pointer to it, so it outlives the sweeper.
  SleepsTold clock(start);
  Options o = Opts();
  o.Now = &clock;
  // Two hours / 8 gives the 15-minute period expected below.
  o.ReceiptRetention = 2 * base::kHour;
  auto s = Open(o);
  s->Commit([&](Tx& tx) {
    // Already expired, so the first sweep removes it.
    tx.Exec("INSERT INTO receipt VALUES ('session', 'c', 'x', X'', 0, ?)", base::UnixMilli(start));
  });
  // Also waits until the sweeper has begun its sleep; if the clock moved earlier, the period would
  // be counted from the later time.
  EXPECT_EQ(clock.Next(), start + 15 * base::kMinute) << "the first sweep waits one period";
  clock.Advance(14 * base::kMinute);
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM receipt"), 1) << "swept before its period";
  clock.Advance(base::kMinute);
  // The sweeper sleeps again once its sweep is done.
  EXPECT_EQ(clock.Next(), start + 30 * base::kMinute);
  // The second sleep has begun, so the sweep is over and the count does not race with it.
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM receipt"), 0);
  s->Close();  // stops the sleeping sweeper
}

}  // namespace
}  // namespace quav::store
