#include "app/module/session/launcher/pipes/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"
#include "base/signal.h"

namespace quav::session::launcher::pipes {
namespace {

using namespace std::chrono_literals;

base::Context Within(std::chrono::milliseconds d) { return base::Context().WithTimeout(d); }

// Runs its function as the scope ends, however the test leaves it: what lets a task go before
// the task is joined.
template <typename F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <typename F>
AtExit(F) -> AtExit<F>;

TEST(LineBufferTest, LinesAddedBeforeTheConsumerCameAreAllDeliveredInOrder) {
  LineBuffer lines;
  for (int i = 0; i < 1000; ++i) lines.Add("line " + std::to_string(i));
  lines.End();
  LineQueue q = lines.Take({});
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(lines.Take({}), nullptr);  // one consumer
  for (int i = 0; i < 1000; ++i) {
    auto line = q->Pop(Within(10s));
    ASSERT_TRUE(line.has_value()) << i;
    EXPECT_EQ(*line, "line " + std::to_string(i));
  }
  EXPECT_FALSE(q->Pop(Within(10s)).has_value());
  EXPECT_TRUE(q->Closed());
}

// The consumer is gone once its context ends, by its cancel or by its deadline (here on a fake
// clock, so only Advance passes it).
TEST(LineBufferTest, LinesAfterTheConsumerIsGoneAreNotKept) {
  struct Case {
    const char* name;
    bool by_deadline;
  };
  for (const Case& c : {Case{"cancelled", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    base::FakeTime clock(base::FromUnixMilli(1'700'000'000'000));
    LineBuffer lines;
    std::stop_source consumer;
    base::Context ctx(consumer.get_token());
    if (c.by_deadline) ctx = ctx.On(clock).WithTimeout(base::kSecond);
    LineQueue q = lines.Take(ctx);
    lines.Add("first");
    ASSERT_EQ(q->Pop(Within(10s)), "first");
    for (int i = 0; i < 100; ++i) lines.Add("waiting");
    if (c.by_deadline) {
      clock.AwaitSleepers(1);
      clock.Advance(base::kSecond);
    } else {
      consumer.request_stop();
    }
    // The queue closes once the delivering task sees the consumer's end; what it held before
    // still comes out first.
    while (q->Pop(Within(10s))) {
    }
    ASSERT_TRUE(q->Closed());
    for (int i = 0; i < 100000; ++i) lines.Add(std::string(100, 'x'));
    EXPECT_EQ(lines.Pending(), 0u);
    EXPECT_EQ(lines.Take({}), nullptr);
  }
}

// What a splitter makes of `input` read in reads of at most `most` bytes: each batch's lines.
std::vector<std::vector<std::string>> Batches(const std::string& input, size_t most) {
  std::vector<std::vector<std::string>> out;
  auto keep = [&](const LineBatch& batch) {
    if (batch.empty()) return;
    out.emplace_back();
    for (size_t i = 0; i < batch.size(); ++i) out.back().emplace_back(batch[i]);
  };
  LineSplitter split;
  for (size_t at = 0; at < input.size();) {
    std::span<char> room = split.Room();
    EXPECT_GE(room.size(), LineSplitter::kLeast);
    size_t n = std::min({most, room.size(), input.size() - at});
    std::memcpy(room.data(), input.data() + at, n);
    split.Added(n);
    at += n;
    keep(split.Take());
  }
  keep(split.Rest());
  return out;
}

std::vector<std::string> Flat(const std::vector<std::vector<std::string>>& batches) {
  std::vector<std::string> lines;
  for (const auto& b : batches) lines.insert(lines.end(), b.begin(), b.end());
  return lines;
}

TEST(LineSplitterTest, LinesComeWholeAndInOrderWhereverTheReadsEnd) {
  using V = std::vector<std::string>;
  const std::string at_read(LineSplitter::kRead, 'a');
  const std::string over_read(3 * LineSplitter::kRead + 1, 'b');
  const std::string fills_room(LineSplitter::kRead - 1, 'c');
  std::string many;
  V many_lines;
  for (int i = 0; i < 20000; ++i) {
    many += "line " + std::to_string(i) + "\n";
    many_lines.push_back("line " + std::to_string(i));
  }
  const struct {
    const char* what;
    std::string input;
    size_t most;  // the longest read
    V want;
  } cases[] = {
      {"one read", "one\ntwo\nthree\n", 1 << 20, {"one", "two", "three"}},
      {"a byte a read", "one\ntwo\nthree\n", 1, {"one", "two", "three"}},
      {"line ends removed, empty lines dropped",
       "first\r\n\r\n\n\rmid\rdle\r\r\nlast",
       7,
       {"first", "\rmid\rdle", "last"}},
      {"a carriage return read before its line feed", "one\r\ntwo\n", 4, {"one", "two"}},
      {"no line feed at the end", "whole\npartial", 3, {"whole", "partial"}},
      {"only a carriage return at the end", "whole\npartial\r", 1 << 20, {"whole", "partial"}},
      {"nothing but line ends", "\r\n\n\r", 2, {}},
      {"nothing", "", 1, {}},
      {"a line exactly one read long", at_read + "\nnext\n", 1 << 20, {at_read, "next"}},
      {"a line longer than a read", over_read + "\nnext", 1 << 20, {over_read, "next"}},
      {"a line that fills the room",
       fills_room + "\n" + fills_room + "\n",
       1 << 20,
       {fills_room, fills_room}},
      {"many lines over many reads", many, 1000, many_lines},
  };
  for (const auto& c : cases) {
    auto batches = Batches(c.input, c.most);
    EXPECT_EQ(Flat(batches), c.want) << c.what;
  }
  // Lines that span reads go with the batch of the read that ends them.
  EXPECT_GT(Batches(many, 1000).size(), 100u);
}

TEST(LineSplitterTest, EveryCutOfALineGivesTheSameLines) {
  const std::string input = "first\r\nsecond line\n\nthird\r";
  const std::vector<std::string> want = {"first", "second line", "third"};
  for (size_t most = 1; most <= input.size(); ++most) {
    EXPECT_EQ(Flat(Batches(input, most)), want) << "reads of " << most;
  }
}

// What a splitter with the bound `most` makes of `input` in reads of at most `most_read` bytes:
// the lines, the refusals counted, and the largest room a read was given.
struct Bounded {
  std::vector<std::string> lines;
  size_t refused = 0;
  size_t room = 0;
};
Bounded SplitBounded(const std::string& input, size_t most, size_t most_read) {
  Bounded out;
  auto keep = [&](const LineBatch& batch) {
    for (size_t i = 0; i < batch.size(); ++i) out.lines.emplace_back(batch[i]);
    out.refused += batch.refused();
  };
  LineSplitter split(most);
  for (size_t at = 0; at < input.size();) {
    std::span<char> room = split.Room();
    out.room = std::max(out.room, room.size());
    size_t n = std::min({most_read, room.size(), input.size() - at});
    std::memcpy(room.data(), input.data() + at, n);
    split.Added(n);
    at += n;
    keep(split.Take());
  }
  keep(split.Rest());
  return out;
}

// A line over the bound is refused and counted wherever the reads cut it, and every other line
// comes as always; the room a refused line takes goes back to what a read starts with.
TEST(LineSplitterTest, ALineOverTheBoundIsRefusedAndTheOthersGoOn) {
  using V = std::vector<std::string>;
  constexpr size_t kMost = 100;
  const std::string at_bound(kMost, 'a');
  const std::string over(kMost + 1, 'o');
  const std::string huge(3 * LineSplitter::kRead + 7, 'h');
  const std::string cr_over = std::string(kMost, 'c') + "\r";  // its carriage return counts
  const struct {
    const char* what;
    std::string input;
    V want;
    size_t refused;
  } cases[] = {
      {"a line at the bound is kept", "x\n" + at_bound + "\ny\n", {"x", at_bound, "y"}, 0},
      {"one byte over is refused", "x\n" + over + "\ny\n", {"x", "y"}, 1},
      {"a carriage return before the line feed counts", "x\n" + cr_over + "\ny", {"x", "y"}, 1},
      {"refused at the end without a line feed", "x\n" + over, {"x"}, 1},
      {"longer than many reads", "x\n" + huge + "\ny\n", {"x", "y"}, 1},
      {"two in a row, then lines", over + "\n" + over + "\nz\n", {"z"}, 2},
      {"refused lines among kept ones",
       "1\n" + over + "\n2\n" + huge + "\n3\n" + over,
       {"1", "2", "3"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t most_read : {size_t{1}, size_t{7}, size_t{64}, size_t{1} << 20}) {
      SCOPED_TRACE(most_read);
      Bounded got = SplitBounded(c.input, kMost, most_read);
      EXPECT_EQ(got.lines, c.want);
      EXPECT_EQ(got.refused, c.refused);
      EXPECT_LE(got.room, kMost + LineSplitter::kRead);
    }
  }

  // The launcher's own bound: a line of it is kept, one byte more is not.
  const std::string longest(kMaxLine, 'l');
  Bounded kept = SplitBounded(longest + "\nnext\n", kMaxLine, 1 << 20);
  ASSERT_EQ(kept.lines.size(), 2u);
  EXPECT_EQ(kept.lines[0].size(), kMaxLine);
  EXPECT_EQ(kept.refused, 0u);
  Bounded refused = SplitBounded(longest + "l\nnext\n", kMaxLine, 1 << 20);
  EXPECT_EQ(refused.lines, V{"next"});
  EXPECT_EQ(refused.refused, 1u);
  EXPECT_LE(refused.room, kMaxLine + LineSplitter::kRead);

  // The room grown for a line goes once the line is refused: the next read gets what a read
  // starts with.
  LineSplitter split;
  std::string text = "x\n" + longest + "l";
  size_t refusals = 0;
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    std::span<char> room = split.Room();
    size_t n = std::min(room.size(), text.size() - at);
    std::memcpy(room.data(), text.data() + at, n);
    split.Added(n);
    at += n;
    LineBatch b = split.Take();
    for (size_t i = 0; i < b.size(); ++i) lines.emplace_back(b[i]);
    refusals += b.refused();
  }
  EXPECT_EQ(lines, V{"x"});
  EXPECT_EQ(refusals, 1u);
  EXPECT_EQ(split.Room().size(), LineSplitter::kRead);
  // What follows the refused line's line feed is a line again.
  std::memcpy(split.Room().data(), "rest of it\nafter\n", 17);
  split.Added(17);
  LineBatch after = split.Take();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], "after");
  EXPECT_EQ(after.refused(), 0u);
}

TEST(LineBufferTest, BatchesKeepTheirOrderAcrossTheHandOff) {
  // Batches of sizes around each queue's bound: some before the consumer came, then more while
  // it reads, so that batches meet a full queue, the delivering task and an empty queue.
  const std::vector<size_t> sizes = {1, LineBuffer::kHandOff - 1, 1, LineBuffer::kHandOff + 1, 3};
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batches" : "lines");
    LineBuffer lines;
    int next = 0;
    auto add = [&](size_t n) {
      std::string text;
      for (size_t i = 0; i < n; ++i) text += "line " + std::to_string(next++) + "\n";
      LineSplitter split;
      std::memcpy(split.Room().data(), text.data(), text.size());
      split.Added(text.size());
      lines.Add(split.Take());
    };
    for (int round = 0; round < 3; ++round) {
      for (size_t n : sizes) add(n);
    }
    std::vector<std::string> got;
    std::jthread consumer;
    if (batched) {
      consumer = std::jthread([&got, q = lines.TakeBatches({})] {
        auto ctx = Within(30s);
        while (auto b = q->Pop(ctx)) {
          for (size_t i = 0; i < b->size(); ++i) got.emplace_back((*b)[i]);
        }
      });
    } else {
      consumer = std::jthread([&got, q = lines.Take({})] {
        auto ctx = Within(30s);
        while (auto l = q->Pop(ctx)) got.push_back(*l);
      });
    }
    for (int round = 0; round < 100; ++round) {
      for (size_t n : sizes) add(n);
      for (int i = 0; i < 20; ++i) add(1);
    }
    lines.End();
    consumer.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(next));
    for (int i = 0; i < next; ++i) ASSERT_EQ(got[i], "line " + std::to_string(i));
    EXPECT_EQ(lines.Take({}), nullptr);  // one consumer, by either call
    EXPECT_EQ(lines.TakeBatches({}), nullptr);
  }
}

// The lines of `n` consecutive numbers from `next` on, as one read's batch.
LineBatch Numbered(int& next, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += "line " + std::to_string(next++) + "\n";
  LineSplitter split;
  std::memcpy(split.Room().data(), text.data(), text.size());
  split.Added(text.size());
  return split.Take();
}

// A fed consumer: the batches added before it came are fed on its own task, later ones on the
// adding task once nothing is ahead of them, one call at a time and in order; what a call throws
// is dropped and the feeding goes on; Feed returns at the end of the lines or of its context, and
// nothing is fed or kept after.
TEST(LineBufferTest, AFedConsumerTakesEachBatchWhereItWasAdded) {
  for (bool by_end : {true, false}) {
    SCOPED_TRACE(by_end ? "the lines end" : "the consumer is cancelled");
    LineBuffer lines;
    int next = 0;
    for (size_t n : {size_t{1}, LineBuffer::kHandOff + 1, size_t{3}}) lines.Add(Numbered(next, n));
    std::mutex mu;  // guards the fields below
    std::vector<std::string> got;
    size_t on_adder = 0;
    std::atomic<int> inside{0}, overlaps{0};
    const std::thread::id adder = std::this_thread::get_id();
    auto take = [&](LineBatch& b) {
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      {
        std::lock_guard lock(mu);
        for (size_t i = 0; i < b.size(); ++i) got.emplace_back(b[i]);
        if (std::this_thread::get_id() == adder) ++on_adder;
      }
      inside.fetch_sub(1);
      if (b.size() == 2) throw std::runtime_error("not taken");
      return false;
    };
    base::Signal fed;
    // Its own stop is its cancel: however the test ends, the join comes after it.
    std::jthread consumer([&](std::stop_token own) {
      EXPECT_TRUE(lines.Feed(base::Context(own), take));
      fed.Notify();
    });
    // Once the consumer has come, a batch is fed within Add, on this task.
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      lines.Add(Numbered(next, 2));  // its call throws: the next ones are fed all the same
      std::lock_guard lock(mu);
      if (on_adder > 0) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no batch was fed within Add";
    }
    for (int i = 0; i < 200; ++i) lines.Add(Numbered(next, 1 + i % 5));
    const int sent = next;
    if (by_end) {
      lines.End();
    } else {
      consumer.request_stop();
    }
    ASSERT_TRUE(fed.Wait(Within(10s)));
    for (int i = 0; i < 10; ++i) lines.Add(Numbered(next, 1));
    EXPECT_EQ(lines.Pending(), 0u);
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), static_cast<size_t>(sent));
    for (int i = 0; i < sent; ++i) ASSERT_EQ(got[i], "line " + std::to_string(i));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_FALSE(lines.Feed({}, take));  // one consumer, by any call
    EXPECT_EQ(lines.TakeBatches({}), nullptr);
  }
}

// A batch added while the consumer's task still takes those added before it came waits for them
// and is then taken within its Add, on the adding task: nothing queues behind a consumer that
// lags, however much faster the adding task is.
TEST(LineBufferTest, ABatchAddedWhileTheConsumerCatchesUpIsTakenWithinItsAdd) {
  // Each round holds the consumer's first call until the next batch is about to be added.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    LineBuffer lines;
    int next = 0;
    lines.Add(Numbered(next, 3));  // before the consumer came
    const int before = next;
    std::mutex mu;  // guards the fields below
    std::vector<std::string> got, on_adder;
    const std::thread::id adder = std::this_thread::get_id();
    base::Signal entered, adding;
    auto take = [&](LineBatch& b) {
      if (b[0] == "line 0") {
        entered.Notify();
        adding.Wait(Within(10s));
      }
      std::lock_guard lock(mu);
      for (size_t i = 0; i < b.size(); ++i) {
        got.emplace_back(b[i]);
        if (std::this_thread::get_id() == adder) on_adder.emplace_back(b[i]);
      }
      return false;
    };
    std::jthread consumer([&](std::stop_token own) { lines.Feed(base::Context(own), take); });
    AtExit let_go{[&] { adding.Notify(); }};  // before the consumer's stop and join
    ASSERT_TRUE(entered.Wait(Within(10s)));
    for (int i = 0; i < 5; ++i) {
      LineBatch batch = Numbered(next, 2);
      adding.Notify();
      lines.Add(std::move(batch));
      EXPECT_EQ(lines.Pending(), 0u) << "queued behind the consumer";
    }
    lines.End();
    consumer.join();
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), static_cast<size_t>(next));
    for (int i = 0; i < next; ++i) ASSERT_EQ(got[i], "line " + std::to_string(i));
    std::vector<std::string> after;
    for (int i = before; i < next; ++i) after.push_back("line " + std::to_string(i));
    EXPECT_EQ(on_adder, after);
  }
}

// A consumer cancelled while a batch is being fed within Add: Feed returns only once that call
// has, and the adding task goes on.
TEST(LineBufferTest, FeedWaitsForTheBatchBeingFed) {
  LineBuffer lines;
  base::Signal entered, release;
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  std::atomic<std::thread::id> feeder;
  auto take = [&](LineBatch&) {
    // The first call within Add is held.
    if (std::this_thread::get_id() == feeder.load() || calls.fetch_add(1) > 0) return false;
    entered.Notify();
    release.Wait(Within(10s));
    finished = true;
    return false;
  };
  base::Signal feeding, returned;
  bool finished_at_return = false;
  // Its own stop is its cancel.
  std::jthread consumer([&](std::stop_token own) {
    feeder = std::this_thread::get_id();
    feeding.Notify();
    lines.Feed(base::Context(own), take);
    finished_at_return = finished;
    returned.Notify();
  });
  ASSERT_TRUE(feeding.Wait(Within(10s)));
  int next = 0;
  // Fed within Add once the consumer has come; until then each goes through the consumer's task.
  std::jthread adder([&] {
    while (!entered.Notified() && !returned.Notified()) lines.Add(Numbered(next, 1));
  });
  // However the test ends: the adder stops once Feed has returned, which needs both.
  AtExit let_go{[&] {
    consumer.request_stop();
    release.Notify();
  }};
  ASSERT_TRUE(entered.Wait(Within(10s)));
  consumer.request_stop();
  release.Notify();
  ASSERT_TRUE(returned.Wait(Within(10s)));
  EXPECT_TRUE(finished_at_return);
  adder.join();
  lines.Add(Numbered(next, 1));
  EXPECT_EQ(lines.Pending(), 0u);
}

// A consumer that ends, or a buffer that goes, while batches wait for room in the consumer's
// queue: the queue closes, and nothing after is kept.
TEST(LineBufferTest, AnEndWhileBatchesArePendingClosesTheQueue) {
  const struct {
    const char* what;
    bool batched;
    bool buffer_goes;  // the buffer is destroyed rather than the consumer cancelled
  } cases[] = {
      {"lines, consumer cancelled", false, false},
      {"batches, consumer cancelled", true, false},
      {"lines, buffer gone", false, true},
      {"batches, buffer gone", true, true},
  };
  auto batch = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += std::string(99, 'x') + "\n";
    LineSplitter split;
    std::memcpy(split.Room().data(), text.data(), text.size());
    split.Added(text.size());
    return split.Take();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::stop_source consumer;
    auto lines = std::make_unique<LineBuffer>();
    LineQueue q;
    LineBatchQueue qb;
    if (c.batched) {
      qb = lines->TakeBatches(base::Context(consumer.get_token()));
    } else {
      q = lines->Take(base::Context(consumer.get_token()));
    }
    // More than either queue holds: the rest waits in the buffer.
    for (int i = 0; i < 20; ++i) lines->Add(batch(100));
    if (c.buffer_goes) {
      lines.reset();
    } else {
      consumer.request_stop();
    }
    auto ctx = Within(10s);
    size_t got = 0;
    if (c.batched) {
      while (auto b = qb->Pop(ctx)) got += b->size();
      EXPECT_TRUE(qb->Closed());
    } else {
      while (q->Pop(ctx)) ++got;
      EXPECT_TRUE(q->Closed());
    }
    EXPECT_LT(got, 2000u);
    if (!c.buffer_goes) {
      for (int i = 0; i < 100; ++i) lines->Add(batch(10));
      EXPECT_EQ(lines->Pending(), 0u);
    }
  }
}

// A tail of lines: the first made of `first`, then `n` lines of `fill`, each with a line feed.
std::string Lines(const std::string& first, const std::string& fill, size_t n) {
  std::string s = first + "\n";
  for (size_t i = 0; i < n; ++i) s += fill + "\n";
  return s;
}

TEST(ErrTailTest, KeepsTheLastBytesAndServesWholeLines) {
  const std::string secret(31, 's');
  const std::string first(31, 'f');
  // 32 bytes a line: exactly what the tail keeps. Redaction shortens it below what is served, so
  // only the tail's own cut can mark it dropped.
  const std::string exact = Lines(first, secret, ErrTail::kKeep / 32 - 1);
  ASSERT_EQ(exact.size(), ErrTail::kKeep);

  const struct {
    const char* what;
    std::vector<std::string> writes;
    bool complete;
    std::string want_prefix;  // the text begins with it
    size_t want_size;         // npos: not checked
    bool want_dropped;
  } cases[] = {
      {"exactly what is kept stays whole", {exact}, true, first + "\n", std::string::npos, false},
      {"one byte more cuts the partial first line",
       {exact, "x"},
       true,
       "[redacted]\n",
       std::string::npos,
       true},
      {"no line feed in a cut tail", {std::string(100000, 'e')}, true, "", 0, true},
      {"a growing last line is held back", {"0123456789"}, false, "", 0, false},
      {"until the output is complete", {"0123456789"}, true, "0123456789", 10, false},
      {"only whole lines while running", {"one\ntwo\nthr"}, false, "one\ntwo\n", 8, false},
      {"more than is served starts at a line within it",
       {Lines("L", std::string(99, 'L'), 659)},
       true,
       std::string(99, 'L') + "\n",
       65500,
       true},
  };
  for (const auto& c : cases) {
    ErrTail tail;
    for (const auto& w : c.writes) tail.Write(w);
    auto [text, dropped] = tail.Read({secret}, c.complete);
    EXPECT_EQ(text.substr(0, c.want_prefix.size()), c.want_prefix) << c.what;
    if (c.want_size != std::string::npos) {
      EXPECT_EQ(text.size(), c.want_size) << c.what;
    }
    EXPECT_LE(text.size(), ErrTail::kServe) << c.what;
    EXPECT_EQ(dropped, c.want_dropped) << c.what;
  }
}

TEST(ErrTailTest, TextIsRedacted) {
  ErrTail tail;
  tail.Write("auth failed: token=abc123 for hunter2hunter2\nsecond\n");
  auto [text, dropped] = tail.Read({"hunter2hunter2"}, false);
  EXPECT_EQ(text, "auth failed: token=[redacted] for [redacted]\nsecond\n");
  EXPECT_FALSE(dropped);
}

}  // namespace
}  // namespace quav::session::launcher::pipes
