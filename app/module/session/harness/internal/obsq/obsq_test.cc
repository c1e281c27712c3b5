#include "app/module/session/harness/internal/obsq/obsq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quav::session::harness::obsq {
namespace {

using namespace std::chrono_literals;

const base::Time kStart = base::FromUnixMilli(1'700'000'000'000);

// A clock whose wall time moves one second at every reading, so each stamp shows its own reading.
class Ticking : public base::FakeTime {
 public:
  Ticking() : FakeTime(kStart) {}
  base::Time Now() override { return start_ + std::chrono::seconds(++readings_); }
  const base::Time start_ = kStart;
  std::atomic<int> readings_{0};
};

Observation Note(std::string text) {
  Observation o;
  o.Kind = KindNotice;
  o.Text = std::move(text);
  return o;
}

// Everything the stream gives until it ends.
std::vector<Observation> Drain(const Receiver<Observation>& out) {
  std::vector<Observation> got;
  while (auto o = out.Recv()) got.push_back(std::move(*o));
  return got;
}

TEST(QueueTest, StampsSequenceAndTime) {
  Ticking clock;
  Queue q(&clock);
  Observation stale = Note("first");
  stale.Seq = 99;
  stale.At = base::FromUnixMilli(5);
  stale.TurnID = "t1";
  q.Emit(stale);
  q.Emit({Note("a"), Note("b"), Note("c")});
  q.Finish();
  std::vector<Observation> got = Drain(q.Out());
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(got[i].At, clock.start_ + std::chrono::seconds(i + 1));
  }
  EXPECT_EQ(got[0].TurnID, "t1");
  EXPECT_EQ(got[0].Text, "first");
  EXPECT_EQ(got[3].Text, "c");
  EXPECT_EQ(got[3].Kind, KindNotice);
}

TEST(QueueTest, ConcurrentEmittersAreDeliveredInNumberOrder) {
  Queue q;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  {
    std::vector<std::jthread> emitters;
    for (int t = 0; t < kThreads; ++t) {
      emitters.emplace_back([&q, t] {
        for (int i = 0; i < kEach; ++i) q.Emit(Note(std::to_string(t) + ":" + std::to_string(i)));
      });
    }
  }
  q.Finish();
  std::vector<Observation> got = Drain(q.Out());
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Seq, static_cast<int64_t>(i + 1));
    int t = got[i].Text[0] - '0';
    EXPECT_EQ(got[i].Text, std::to_string(t) + ":" + std::to_string(next[t]++));
  }
}

TEST(QueueTest, FinishDeliversEverythingThenEnds) {
  Queue q;
  EXPECT_FALSE(q.Closed());
  q.Emit({Note("a"), Note("b")});
  q.Finish();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Done().Notified());
  // Nobody has read to the end yet: what comes after Finish until then goes out too.
  q.Emit(Note("late"));
  std::vector<Observation> got = Drain(q.Out());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].Text, "late");
  EXPECT_EQ(got[2].Seq, 3);
  // Once the stream has ended it stays ended.
  q.Emit(Note("after the end"));
  EXPECT_FALSE(q.Out().Recv(base::Context().WithTimeout(10 * base::kSecond)));
  EXPECT_FALSE(q.Done().Notified());
  q.Close();
  EXPECT_TRUE(q.Done().Notified());

  Queue empty;
  empty.Finish();
  EXPECT_FALSE(empty.Out().Recv());  // ends at once
}

TEST(QueueTest, CloseDropsWhatTheConsumerHasNotTaken) {
  Queue q;
  q.Emit({Note("a"), Note("b"), Note("c")});
  q.Close();
  q.CloseDrain();  // too late to turn draining on
  EXPECT_TRUE(q.Done().Notified());
  EXPECT_TRUE(q.Closed());
  q.Emit(Note("after"));
  EXPECT_TRUE(Drain(q.Out()).empty());
}

TEST(QueueTest, CloseDrainDeliversForAtMostASecond) {
  base::FakeTime clock(kStart);
  Queue q(&clock);
  q.Emit({Note("a"), Note("b"), Note("c"), Note("d")});
  q.CloseDrain();
  q.Close();              // the first close decided
  q.Emit(Note("after"));  // shut: dropped
  Receiver<Observation> out = q.Out();
  std::optional<Observation> a = out.Recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Text, "a");
  // Just inside the second the drain still delivers.
  clock.Advance(base::kSecond - base::kMillisecond);
  std::optional<Observation> b = out.Recv();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Text, "b");
  // The consumer stops reading. The second counts from when the drain began, not per
  // observation: once it is over, nothing more goes out.
  clock.Advance(base::kMillisecond);
  EXPECT_TRUE(Drain(out).empty());

  // With a consumer that keeps reading, everything queued goes out, however long it takes.
  base::FakeTime still(kStart);
  Queue busy(&still);
  busy.Emit({Note("a"), Note("b"), Note("c")});
  busy.CloseDrain();
  std::vector<Observation> all = Drain(busy.Out());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].Seq, 3);
}

TEST(QueueTest, DestroyedWhileTheConsumerIsAway) {
  auto q = Queue::New();
  q->Emit({Note("a"), Note("b")});
  Receiver<Observation> out = q->Out();
  q.reset();  // must not hang on the untaken observations
  EXPECT_TRUE(Drain(out).empty());
}

// The consumer takes each observation from the queue in its own task: one emitted just before
// is there even for a context that has already ended, and a reader that waits is woken by the
// next emit and by the end, whichever end it is.
TEST(QueueTest, TheConsumerTakesStraightFromTheQueue) {
  std::stop_source ended;
  ended.request_stop();
  const base::Context now(ended.get_token());
  {
    Queue q;
    Receiver<Observation> out = q.Out();
    EXPECT_FALSE(out.Recv(now));  // nothing yet, and the context does not wait
    q.Emit(Note("a"));
    std::optional<Observation> a = out.Recv(now);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Text, "a");
    EXPECT_EQ(a->Seq, 1);
    // What one take brought over comes out in order; a close still drops what is not handed out.
    q.Emit({Note("b"), Note("c"), Note("d")});
    EXPECT_EQ(out.Recv(now)->Text, "b");
    q.Emit(Note("e"));
    EXPECT_EQ(out.Recv(now)->Text, "c");
    q.Close();
    EXPECT_FALSE(out.Recv(now));
  }
  struct Case {
    const char* name;
    void (*end)(Queue&);
  } cases[] = {
      {"finish", [](Queue& q) { q.Finish(); }},
      {"close", [](Queue& q) { q.Close(); }},
      {"close with a drain", [](Queue& q) { q.CloseDrain(); }},
      {"close and wait", [](Queue& q) { q.CloseAndWait(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue q;
    std::atomic<int> taken{0};
    std::atomic<bool> left{false};
    std::jthread reader([&taken, &left, out = q.Out()] {
      while (out.Recv(base::Context().WithTimeout(30 * base::kSecond))) ++taken;
      left = true;
    });
    for (int i = 1; i <= 3; ++i) {
      q.Emit(Note(std::to_string(i)));
      while (taken.load() < i && !left.load()) std::this_thread::yield();  // the reader took it
      ASSERT_EQ(taken.load(), i);
    }
    c.end(q);
    reader.join();  // the end woke it
    EXPECT_EQ(taken.load(), 3);
  }
}

// The pump has ended when CloseAndWait returns, whatever the consumer does: one that never reads,
// a drain that would wait on it, a finish with everything still to deliver, several callers.
TEST(QueueTest, CloseAndWaitEndsThePumpWithoutTheConsumer) {
  struct Case {
    const char* name;
    void (*before)(Queue&);
  } cases[] = {
      {"closed", [](Queue&) {}},
      {"draining", [](Queue& q) { q.CloseDrain(); }},
      {"finished", [](Queue& q) { q.Finish(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The drain's second never passes on this clock: only the stop can end it.
    base::FakeTime clock(kStart);
    Queue q(&clock);
    q.Emit({Note("a"), Note("b"), Note("c")});
    c.before(q);
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < 3; ++i) callers.emplace_back([&q] { q.CloseAndWait(); });
    }
    q.CloseAndWait();
    EXPECT_TRUE(q.Done().Notified());
    q.Emit(Note("after"));
    // The output ended with the pump: nothing was left on offer.
    EXPECT_FALSE(q.Out().Recv(base::Context().WithTimeout(10 * base::kSecond)));
  }
}

Observation Update(std::string turn, std::string id, std::string text, bool final = false) {
  Observation o;
  o.Kind = KindMessage;
  o.TurnID = std::move(turn);
  o.MessageID = std::move(id);
  o.Text = std::move(text);
  o.Model = "m-" + o.Text;
  o.Final = final;
  return o;
}

// While nobody reads, everything waits in the queue: an update of the message that is the newest
// waiting one takes its place; anything between, a final text, another message or another turn's
// message is queued as always.
TEST(QueueTest, UpdatesOfTheNewestWaitingMessageCollapse) {
  Queue q;
  q.Emit(Note("a note first"));
  q.Emit(Update("t1", "a", "H"));
  q.Emit(Update("t1", "a", "He"));
  q.Emit({Update("t1", "a", "Hel"), Update("t1", "a", "Hell")});
  q.Emit(Update("t1", "b", "x"));
  q.Emit(Update("t1", "a", "Hello"));
  q.Emit(Update("t2", "a", "other turn"));
  q.Emit(Update("t2", "a", "other turn!"));
  q.Emit(Note("between"));
  q.Emit(Update("t2", "a", "after a note"));
  q.Emit(Update("t2", "a", "final", true));
  q.Emit(Update("t2", "a", "after the final"));
  q.Finish();
  std::vector<Observation> got = Drain(q.Out());
  struct Want {
    ObservationKind kind;
    std::string turn, id, text;
    bool final;
  };
  const std::vector<Want> want = {
      {KindNotice, "", "", "a note first", false},
      {KindMessage, "t1", "a", "Hell", false},
      {KindMessage, "t1", "b", "x", false},
      {KindMessage, "t1", "a", "Hello", false},
      {KindMessage, "t2", "a", "other turn!", false},
      {KindNotice, "", "", "between", false},
      {KindMessage, "t2", "a", "after a note", false},
      {KindMessage, "t2", "a", "final", true},
      {KindMessage, "t2", "a", "after the final", false},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(got[i].Kind, want[i].kind);
    EXPECT_EQ(got[i].TurnID, want[i].turn);
    EXPECT_EQ(got[i].MessageID, want[i].id);
    EXPECT_EQ(got[i].Text, want[i].text);
    EXPECT_EQ(got[i].Final, want[i].final);
    if (want[i].kind == KindMessage) {
      EXPECT_EQ(got[i].Model, "m-" + want[i].text);
    }
  }
}

// An update that carries only the text it adds goes on the end of the waiting update it
// collapses into, which stays an added piece only while everything in it was one; an update
// with the whole text replaces what waits.
TEST(QueueTest, AddedTextCollapsesOntoTheWaitingUpdate) {
  auto added = [](std::string text) {
    Observation o = Update("t1", "a", std::move(text));
    o.Append = true;
    return o;
  };
  struct Case {
    const char* name;
    std::vector<Observation> updates;
    std::string text;
    bool append;
  };
  const std::vector<Case> cases = {
      {"pieces onto the whole text",
       {Update("t1", "a", "He"), added("ll"), added("o")},
       "Hello",
       false},
      {"pieces onto a piece", {added("l"), added("l"), added("o")}, "llo", true},
      {"the whole text over pieces",
       {added("x"), Update("t1", "a", "Hel"), added("lo")},
       "Hello",
       false},
      {"multibyte text split between pieces",
       {Update("t1", "a", "caf"), added("\xC3\xA9 \xF0\x9F"), added("\x98\x80")},
       "caf\xC3\xA9 \xF0\x9F\x98\x80",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue q;
    q.Emit(Note("a note first"));
    q.Emit(c.updates);
    q.Finish();
    std::vector<Observation> got = Drain(q.Out());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Seq, 2);
    EXPECT_EQ(got[1].Text, c.text);
    EXPECT_EQ(got[1].Append, c.append);
    EXPECT_EQ(got[1].Model, c.updates.back().Model);
  }
}

// A piece emitted as added text comes out as the update it builds would: folded into the update
// of its message still waiting (its builder then never called), else queued on its own.
TEST(QueueTest, AddedPiecesComeOutAsTheirUpdates) {
  auto added = [](std::string turn, std::string id, std::string text) {
    Observation o = Update(std::move(turn), std::move(id), std::move(text));
    o.Append = true;
    return o;
  };
  struct Piece {
    std::string turn, id, text;
  };
  struct Case {
    const char* name;
    std::vector<Observation> before;  // emitted whole first
    std::vector<Piece> pieces;
    int built;  // the builders called
  };
  const std::vector<Case> cases = {
      {"onto the waiting whole text",
       {Update("t1", "a", "He")},
       {{"t1", "a", "ll"}, {"t1", "a", "o"}},
       0},
      {"onto nothing waiting", {}, {{"t1", "a", "l"}, {"t1", "a", "o"}}, 1},
      {"another message", {Update("t1", "a", "x")}, {{"t1", "b", "y"}}, 1},
      {"another turn", {Update("t1", "a", "x")}, {{"t2", "a", "y"}}, 1},
      {"after a final", {Update("t1", "a", "x", true)}, {{"t1", "a", "y"}}, 1},
      {"after a note", {Note("n")}, {{"t1", "a", "y"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue whole, pieces;
    whole.Emit(c.before);
    pieces.Emit(c.before);
    int built = 0;
    for (const Piece& p : c.pieces) {
      Observation o = added(p.turn, p.id, p.text);
      whole.Emit(o);
      pieces.EmitAdded(p.turn, p.id, p.text, o.Model, [&](Observation& slot) {
        ++built;
        slot = o;
      });
    }
    whole.Finish();
    pieces.Finish();
    std::vector<Observation> want = Drain(whole.Out());
    std::vector<Observation> got = Drain(pieces.Out());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      got[i].At = want[i].At;
      EXPECT_EQ(got[i], want[i]) << i;
    }
    EXPECT_EQ(built, c.built);
  }
}

// A reader waiting for what its `wakes` holds for sleeps through the rest (they wait to be read,
// in order, folded as ever), and wakes at the first that it holds for.
TEST(QueueTest, AReaderWaitingForWhatWakesItSleepsThroughTheRest) {
  auto added = [](std::string text) {
    Observation o = Update("t1", "a", std::move(text));
    o.Append = true;
    return o;
  };
  Queue q;
  Receiver<Observation> out = q.Out();
  std::atomic<int> looked{0};
  const std::function<bool(const Observation&)> wakes = [&](const Observation& o) {
    ++looked;
    return o.Kind != KindMessage || o.MessageID != "a";
  };
  q.Emit(added("He"));
  std::atomic<bool> back{false};
  std::thread reader([&] {
    EXPECT_TRUE(out.AwaitWaking({}, wakes));
    back = true;
  });
  // The first piece is looked at by the waiting reader (queued before or after it waits), the
  // next ones as they come; none ends the wait.
  while (looked.load() < 1) std::this_thread::yield();
  q.EmitAdded("t1", "a", "ll", "m", [](Observation&) { FAIL() << "folded, not built"; });
  q.Emit(added("o"));
  EXPECT_EQ(looked.load(), 3);
  EXPECT_FALSE(back.load());
  q.Emit(Note("the turn goes on"));
  reader.join();
  EXPECT_TRUE(back.load());
  q.Finish();
  std::vector<Observation> got = Drain(out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Text, "Hello");
  EXPECT_EQ(got[1].Text, "the turn goes on");
}

// The wait ends at once for what wakes it already queued, a stream finished or closed, or a
// context that ended; a wait of a stream that cannot wait so answers false.
TEST(QueueTest, AWaitForWhatWakesItEndsAtOnceWhenThereIsNothingToWaitFor) {
  const std::function<bool(const Observation&)> notes = [](const Observation& o) {
    return o.Kind == KindNotice;
  };
  {
    Queue q;
    q.Emit(Update("t1", "a", "text"));
    q.Emit(Note("n"));
    EXPECT_TRUE(q.Out().AwaitWaking({}, notes));
  }
  {
    Queue q;
    q.Finish();
    EXPECT_TRUE(q.Out().AwaitWaking({}, notes));
  }
  {
    Queue q;
    Receiver<Observation> out = q.Out();
    q.CloseAndWait();
    EXPECT_TRUE(out.AwaitWaking({}, notes));
  }
  {
    Queue q;
    q.Emit(Update("t1", "a", "text"));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(q.Out().AwaitWaking(base::Context(stop.get_token()), notes));
    std::deque<Observation> got;
    EXPECT_EQ(q.Out().RecvSome(got, 8, {}), 1u);
  }
  auto plain = std::make_shared<Stream<Observation>>(4);
  EXPECT_FALSE(Receiver<Observation>(plain).AwaitWaking({}, notes));
}

}  // namespace
}  // namespace quav::session::harness::obsq
