/*
 * Checks the follower against real files in a temporary directory, by changing a file between
 * calls and looking at which lines were folded and into which state. Each fresh state in the main
 * fixture takes its id from a counter, so an unchanged id means the kept state was used and a
 * higher one means the file was folded from the start. The concurrency test holds one call inside
 * its line callback while others queue behind it. The decoding tests tell the batch pass from the
 * plain one by the thread on which a record was decoded.
 */
#include "app/module/session/harness/internal/jsonl/follow.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/signal.h"
#include "base/temp_dir.h"

namespace quav::session::harness::jsonl {
namespace {

namespace fs = std::filesystem;

// What a fold leaves: the lines in order and which fresh state holds them.
struct State {
  explicit State(int i = 0) : id(i) {}
  int id;
  std::vector<std::string> lines;
};

// The three counters run on over all calls of a test, so a test that wants the count of one call
// sets them to 0 first. The cache holds 32 files, which the forgetting test relies on.
class FollowTest : public ::testing::Test {
 protected:
  void Write(const std::string& bytes, const std::string& name = "t.jsonl") {
    // Truncating in place keeps the file's identity; a test that needs a different file under the
    // same name writes another one and renames it over the first.
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  void Append(const std::string& bytes, const std::string& name = "t.jsonl") {
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::app) << bytes;
  }

  // One call; the state as finish saw it.
  State Fold(const std::string& name = "t.jsonl", int stop_at = -1) {
    State out;
    cache_.Activity(
        {}, dir_, name, "conv", [&] { return State(++fresh_); },
        [&](State& s, std::string_view b) {
          // The count is of lines already in the state, kept ones included: with stop_at 2 the
          // third line is refused. The default of -1 equals no size, so nothing is refused.
          if (static_cast<int>(s.lines.size()) == stop_at) return false;
          s.lines.emplace_back(b);
          ++folded_;
          return true;
        },
        [&](State& s) {
          ++finished_;
          out = s;
        });
    return out;
  }

  base::TempDir tmp_{"follow_test"};
  std::string dir_ = tmp_.path();
  Cache<State> cache_{32};
  int fresh_ = 0;
  int folded_ = 0;
  int finished_ = 0;
};

using Lines = std::vector<std::string>;

TEST_F(FollowTest, FoldsOnlyWhatWasAppended) {
  Write("a\nb\n");
  EXPECT_EQ(Fold().lines, (Lines{"a", "b"}));
  Append("c\nd\n");
  folded_ = 0;
  State s = Fold();
  EXPECT_EQ(s.lines, (Lines{"a", "b", "c", "d"}));
  EXPECT_EQ(folded_, 2);
  // Still the first state: the fresh function ran once, and the second call added c and d to what
  // was there.
  EXPECT_EQ(s.id, 1);

  // Nothing new: nothing folded, finish still called.
  folded_ = 0;
  finished_ = 0;
  EXPECT_EQ(Fold().lines.size(), 4u);
  EXPECT_EQ(folded_, 0);
  EXPECT_EQ(finished_, 1);

  // Half a line waits for its line feed.
  Append("{\"half");
  EXPECT_EQ(Fold().lines.size(), 4u);
  Append("\":1}\n");
  EXPECT_EQ(Fold().lines.back(), "{\"half\":1}");
  EXPECT_EQ(fresh_, 1);
}

TEST_F(FollowTest, StartsOverWhenTheFileIsNoLongerTheOneFolded) {
  // With "\nx\n" after it the file is 103 bytes long, so the remembered tail covers bytes 39 to
  // 102. The offsets in the cases below are chosen around these numbers.
  const std::string head(100, 'h');
  const std::string t = dir_ + "/t.jsonl";
  // Renaming a new file over the old one changes the file's identity, so even equal bytes must be
  // folded again.
  auto replace = [&](const std::string& bytes) {
    Write(bytes, "new.jsonl");
    fs::rename(dir_ + "/new.jsonl", t);
  };
  auto rewrite_at = [&](int at) {
    std::fstream f(t, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f << 'H';
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    bool fresh;
    Lines after;
  };
  const Case cases[] = {
      {"cut below the folded offset",
       [&] { ASSERT_EQ(::truncate(t.c_str(), 101), 0); },
       true,
       {"hhh"}},
      {"replaced by the same content", [&] { replace(head + "\nx\n"); }, true, {"hhh", "x"}},
      {"replaced by a longer content",
       [&] { replace(head + "\nx\ny\n"); },
       true,
       {"hhh", "x", "y"}},
      {"a byte among the last 64 rewritten", [&] { rewrite_at(90); }, true, {"hhh", "x"}},
      {"an earlier byte rewritten goes unnoticed",
       [&] {
         // Byte 10 lies before the 64-byte tail, so the comparison still matches and just the
         // appended z is folded.
         rewrite_at(10);
         Append("z\n");
       },
       false,
       {"hhh", "x", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(head + "\nx\n");
    // A cache of its own for each case, so that no state from the case before is continued.
    Cache<State> cache(32);
    auto fold = [&] {
      State out;
      cache.Activity(
          {}, dir_, "t.jsonl", "", [&] { return State(++fresh_); },
          [](State& s, std::string_view b) {
            // Three characters keep the expected lines short. They also hide the rewritten byte at
            // 10 or 90, so in those cases the ids tell whether the state was kept.
            s.lines.emplace_back(b.substr(0, 3));
            return true;
          },
          [&](State& s) { out = s; });
      return out;
    };
    State first = fold();
    c.change();
    State after = fold();
    // fresh_ runs on through the cases, so the two ids are compared with each other and not with
    // fixed numbers.
    EXPECT_EQ(after.id != first.id, c.fresh);
    EXPECT_EQ(after.lines, c.after);
  }
}

// The first call ends at offset 6, after l2, and the second goes on with l3 in the same state. If
// the refused line had been counted as consumed, l3 would be missing.
TEST_F(FollowTest, AStoppedLineIsFoldedAgain) {
  Write("l1\nl2\nl3\nl4\n");
  EXPECT_EQ(Fold("t.jsonl", 2).lines, (Lines{"l1", "l2"}));
  EXPECT_EQ(Fold().lines, (Lines{"l1", "l2", "l3", "l4"}));
}

TEST_F(FollowTest, OverLongLines) {
  const std::string too_long(kMaxLineBytes + 1, 'x');
  Write("a\n" + too_long + "\nb\n");
  // The first call folds a and b and marks the gap. The second folds c and still fails, because
  // the mark belongs to the state and not to one call.
  for (int call = 0; call < 2; ++call) {
    try {
      Fold();
      ADD_FAILURE() << "no failure";
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, ErrInvalid));
    }
    // The c appended after the second call is not folded, as the file is replaced before the next
    // one.
    Append("c\n");
  }
  // The lines around it were folded, each once; a replaced file clears the mark.
  Write("d\n", "new.jsonl");
  fs::rename(dir_ + "/new.jsonl", dir_ + "/t.jsonl");
  EXPECT_EQ(Fold().lines, (Lines{"d"}));
  EXPECT_EQ(folded_, 4);  // a, b, c, d

  // An unclosed over-long line ends the call with the failure but is met again later.
  Append(too_long);
  EXPECT_TRUE(base::Throws([&] { Fold(); }, ErrInvalid));
  Append("\ne\n");
  EXPECT_TRUE(base::Throws([&] { Fold(); }, ErrInvalid));  // now closed: the state holds a gap
  Write("f\n", "new.jsonl");
  fs::rename(dir_ + "/new.jsonl", dir_ + "/t.jsonl");
  EXPECT_EQ(Fold().lines, (Lines{"f"}));
}

TEST_F(FollowTest, FailuresDropOrKeepTheState) {
  Write("a\n");
  EXPECT_EQ(Fold().id, 1);
  // A missing file drops the state; the file back again is folded afresh.
  fs::rename(dir_ + "/t.jsonl", dir_ + "/gone.jsonl");
  try {
    Fold();
    ADD_FAILURE() << "no failure";
  } catch (const base::Error& e) {
    EXPECT_TRUE(platform::IsNotFound(e));
  }
  fs::rename(dir_ + "/gone.jsonl", dir_ + "/t.jsonl");
  // The rename brought back the same file with the same bytes, so the new id can come only from
  // the state having been dropped when the open failed.
  EXPECT_EQ(Fold().id, 2);

  // A failing finish keeps it.
  EXPECT_TRUE(base::ThrowsText(
      [&] {
        // Finish runs after the offset and tail are stored, so its failure takes nothing back. Had
        // the fresh function here been used, the id checked next would be 0.
        cache_.Activity(
            {}, dir_, "t.jsonl", "conv", [] { return State(); },
            [](State&, std::string_view) { return true; },
            [](State&) { throw base::Error("finish failed"); });
      },
      "finish failed"));
  EXPECT_EQ(Fold().id, 2);

  // The third key part keeps states apart.
  State other;
  cache_.Activity(
      {}, dir_, "t.jsonl", "other", [&] { return State(100); },
      [](State&, std::string_view) { return true; }, [&](State& s) { other = s; });
  EXPECT_EQ(other.id, 100);
  EXPECT_EQ(Fold().id, 2);
}

TEST_F(FollowTest, ForgetsTheLeastRecentlyAskedFor) {
  // Writes 33 files, one more than the cache holds.
  for (int i = 0; i <= 32; ++i) Write("x\n", fmt::format("f{}.jsonl", i));
  for (int i = 0; i < 32; ++i) Fold(fmt::format("f{}.jsonl", i));
  EXPECT_EQ(fresh_, 32);
  Fold("f0.jsonl");  // f0 is now the most recent; f1 the least
  // The 33rd entry pushes out f1. f0 then still has its state, while f1 needs a fresh one, which
  // makes 34.
  Fold("f32.jsonl");
  EXPECT_EQ(fresh_, 33);
  Fold("f0.jsonl");
  EXPECT_EQ(fresh_, 33);
  Fold("f1.jsonl");
  EXPECT_EQ(fresh_, 34);
}

TEST_F(FollowTest, OneFileIsFoldedByOneCallAtATime) {
  Write("a\nb\n");
  base::Signal entered;
  base::Signal release;
  std::atomic<int> lines{0};
  auto blocking = std::async(std::launch::async, [&] {
    State out;
    cache_.Activity(
        {}, dir_, "t.jsonl", "conv", [] { return State(1); },
        [&](State& s, std::string_view b) {
          entered.Notify();
          // Both a and b wait here while release is notified once, so the signal has to stay set
          // for the second line to pass.
          release.Wait();
          s.lines.emplace_back(b);
          ++lines;
          return true;
        },
        [&](State& s) { out = s; });
    return out;
  });
  // Makes sure the first call holds the file's lock before another one starts; otherwise a waiter
  // could get the lock itself.
  entered.Wait();

  // A waiter gives up with its context's error once the context ends while it waits. The
  // contexts are on a fake clock, so a pending wait shows as a sleeper.
  base::FakeTime clock(base::FromUnixMilli(1'700'000'000'000));
  auto wait_with = [&](const base::Context& ctx) {
    // The context is copied into the task, since the caller's temporary is gone by the time the
    // task may run.
    return std::async(std::launch::async, [&, ctx] {
      cache_.Activity(
          ctx, dir_, "t.jsonl", "conv", [] { return State(2); },
          [](State&, std::string_view) { return true; }, [](State&) {});
    });
  };
  auto gives_up = [](std::future<void>& waiter, const base::Sentinel& kind) {
    try {
      waiter.get();
      ADD_FAILURE() << "no failure";
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, kind)) << e.what();
    }
  };
  std::stop_source stop;
  // The hour puts a sleeper on the fake clock, which shows that the call is waiting. That clock is
  // not moved here, so it is the stop request that ends the wait.
  auto cancelled = wait_with(base::Context(stop.get_token()).On(clock).WithTimeout(base::kHour));
  clock.AwaitSleepers(1);
  stop.request_stop();
  gives_up(cancelled, ErrCanceled);
  auto timed_out = wait_with(base::Context().On(clock).WithTimeout(base::kSecond));
  clock.AwaitSleepers(1);
  clock.Advance(base::kSecond);
  gives_up(timed_out, ErrDeadlineExceeded);

  // A second call waits and then folds only what the first left.
  auto second = std::async(std::launch::async, [&] {
    State out;
    cache_.Activity(
        base::Context().On(clock).WithTimeout(base::kHour), dir_, "t.jsonl", "conv",
        [] { return State(3); },
        [&](State& s, std::string_view b) {
          s.lines.emplace_back(b);
          ++lines;
          return true;
        },
        [&](State& s) { out = s; });
    return out;
  });
  clock.AwaitSleepers(1);
  // The first call took the file's size, 4 bytes, when it opened it, so c is outside its section
  // and falls to the second call.
  Append("c\n");
  release.Notify();
  State first = blocking.get();
  State next = second.get();
  EXPECT_EQ(next.id, 1);
  EXPECT_EQ(next.lines, (Lines{"a", "b", "c"}));
  EXPECT_EQ(first.lines, (Lines{"a", "b"}));
  // a and b were counted by the first call and c by the second; a line folded twice would make
  // this higher.
  EXPECT_EQ(lines.load(), 3);
}

TEST_F(FollowTest, ContextEndedDuringThePassKeepsWhatWasFolded) {
  Write("a\nb\nc\n");
  std::stop_source stop;
  State seen;
  EXPECT_TRUE(base::Throws(
      [&] {
        cache_.Activity(
            base::Context(stop.get_token()), dir_, "t.jsonl", "conv",
            [&] { return State(++fresh_); },
            [&](State& s, std::string_view b) {
              s.lines.emplace_back(b);
              // The stop comes while b is being folded, so b still counts. The pass looks at the
              // context again before c and ends there, and the later call folds c alone.
              if (s.lines.size() == 2) stop.request_stop();
              return true;
            },
            [&](State& s) { seen = s; });
      },
      base::ErrCanceled));
  EXPECT_EQ(Fold().lines, (Lines{"a", "b", "c"}));
  EXPECT_EQ(fresh_, 1);
}

// A decoded record: the line's number field, and on which thread it was decoded.
struct Rec {
  std::string text;
  std::thread::id on;
};

struct Folds {
  std::vector<std::string> texts;
};

class DecodedTest : public FollowTest {
 protected:
  // Lines of 1 KiB each, `count` of them, the last one byte shorter when `short_by_one`.
  static std::string Lines1K(int count, bool short_by_one) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      std::string line = fmt::format("{{\"n\":{}}}", i);
      // With its line feed each line is 1024 bytes, so 4096 of them are exactly 4 MiB. The padding
      // is spaces after the closing brace, which the decoder below cuts off.
      line.resize(1023 - (short_by_one && i == count - 1 ? 1 : 0), ' ');
      out += line + "\n";
    }
    return out;
  }

  // One Decoded call with `workers` decoders; whether any record was decoded off this thread.
  bool Decode(Cache<Folds>& cache, int workers, Folds& out, int stop_at = -1) {
    cache.set_workers(workers);
    const std::thread::id me = std::this_thread::get_id();
    bool off_thread = false;
    cache.Decoded<Rec>(
        {}, dir_, "t.jsonl", "", [] { return Folds{}; },
        [](std::string_view b) {
          return Rec{std::string(b.substr(0, b.find('}') + 1)), std::this_thread::get_id()};
        },
        [&](Folds& s, Rec& r) {
          if (static_cast<int>(s.texts.size()) == stop_at) return false;
          // Records are applied on the calling thread, so this flag needs no lock. In the batch
          // pass the calling thread decodes nothing itself, so the flag is set exactly when that
          // pass ran and applied a record.
          if (r.on != me) off_thread = true;
          s.texts.push_back(std::move(r.text));
          return true;
        },
        [&](Folds& s) { out = s; });
    return off_thread;
  }
};

TEST_F(DecodedTest, BatchAndPlainPassesGiveTheSameState) {
  struct Case {
    const char* what;
    int workers;
    bool short_by_one;
    bool batch;
  };
  // The batch pass needs both 4 MiB unread, that size included, and two decoders; the last two
  // cases each miss one of these.
  const Case cases[] = {
      {"4 MiB on two decoders", 2, false, true},
      {"4 MiB on one decoder", 1, false, false},
      {"a byte under 4 MiB", 8, true, false},
  };
  std::vector<std::string> want;
  for (int i = 0; i < 4096; ++i) want.push_back(fmt::format("{{\"n\":{}}}", i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = Lines1K(4096, c.short_by_one);
    // Guards the boundary itself: with another line length the cases would no longer sit at the
    // limit and just under it.
    ASSERT_EQ(bytes.size(), (size_t{4} << 20) - (c.short_by_one ? 1 : 0));
    Write(bytes);
    Cache<Folds> cache(32);
    Folds out;
    EXPECT_EQ(Decode(cache, c.workers, out), c.batch);
    EXPECT_EQ(out.texts, want);
  }
}

TEST_F(DecodedTest, BatchesStopAndResumeInOrder) {
  // Over 8 MiB: more than one batch, with an apply that refuses once in the second.
  const std::string bytes = Lines1K(12000, false);
  Write(bytes);
  Cache<Folds> cache(32);
  Folds out;
  EXPECT_TRUE(Decode(cache, 4, out, 9000));
  EXPECT_EQ(out.texts.size(), 9000u);
  // 3000 lines, or 3,072,000 bytes, are left. Those already decoded in the stopped batch but not
  // applied are decoded again here.
  EXPECT_FALSE(Decode(cache, 4, out));  // what is left is under 4 MiB: the plain pass
  ASSERT_EQ(out.texts.size(), 12000u);
  for (int i = 0; i < 12000; ++i) ASSERT_EQ(out.texts[i], fmt::format("{{\"n\":{}}}", i));
}

TEST_F(DecodedTest, ABatchWithAnOverLongLine) {
  const std::string too_long(kMaxLineBytes + 1, 'x');
  Write(Lines1K(100, false) + too_long + "\n" + "{\"n\":-1}\n");
  Cache<Folds> cache(32);
  // Finish is not reached while the state holds a gap, so the state is looked at through the
  // pointer that apply stores. It stays good because a gap, unlike a read failure, does not drop
  // the state.
  Folds* state = nullptr;
  // Set explicitly so that the batch pass also runs where just one processor is usable; the
  // over-long line alone brings the file over 4 MiB.
  cache.set_workers(2);
  auto call = [&] {
    cache.Decoded<Rec>(
        {}, dir_, "t.jsonl", "", [] { return Folds{}; },
        [](std::string_view b) {
          return Rec{std::string(b.substr(0, b.find('}') + 1)), {}};
        },
        [&](Folds& s, Rec& r) {
          state = &s;
          s.texts.push_back(std::move(r.text));
          return true;
        },
        [](Folds&) {});
  };
  EXPECT_TRUE(base::Throws(call, ErrInvalid));
  ASSERT_NE(state, nullptr);
  // The 100 padded lines and the one after the gap: a placeholder keeps the over-long line's place
  // in the batch but is neither decoded nor applied.
  EXPECT_EQ(state->texts.size(), 101u);
  EXPECT_EQ(state->texts.back(), "{\"n\":-1}");
  EXPECT_TRUE(base::Throws(call, ErrInvalid));  // still marked, nothing folded twice
  EXPECT_EQ(state->texts.size(), 101u);
}

}  // namespace
}  // namespace quav::session::harness::jsonl
