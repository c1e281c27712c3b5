#include "app/module/terminal/pty/window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <stop_token>

#include "base/clock.h"
#include "base/error_testing.h"

namespace quav::terminal::pty {
namespace {

using namespace std::chrono_literals;
using service::Geometry;

const base::Context kNow;

std::vector<Geometry> Sizes(std::initializer_list<Geometry> g) { return g; }

TEST(WindowTest, RingKeepsTheLastBytesAndReportsWhatWasDropped) {
  Window w(10, 4096, 256, 80, 24);
  w.Write("abcdefghijkl");  // twelve bytes into ten
  EXPECT_EQ(w.Start(), 2);
  auto c = w.ReadOutput(kNow, 0, 100, 0ms);
  EXPECT_TRUE(c.Dropped);
  EXPECT_EQ(c.Offset, 2);
  EXPECT_EQ(c.Next, 12);
  EXPECT_EQ(c.Data, "cdefghijkl");

  // Writes that wrap past the ring's end read back in order.
  w.Write("1234567");
  c = w.ReadOutput(kNow, 9, 100, 0ms);
  EXPECT_FALSE(c.Dropped);
  EXPECT_EQ(c.Data, "jkl1234567");
  EXPECT_EQ(c.Next, 19);
  // The byte bound cuts a read short; the reader goes on from Next.
  c = w.ReadOutput(kNow, 12, 3, 0ms);
  EXPECT_EQ(c.Data, "123");
  EXPECT_EQ(c.Next, 15);
  EXPECT_FALSE(c.Ended);
}

TEST(WindowTest, WaitsEndOnOutputOnAnyChangeOnTheScopeAndOnTheDeadline) {
  // A wait of 0 never waits, even for a reader at the end.
  Window w(64, 4096, 256, 80, 24);
  w.Write("ab");
  auto t0 = std::chrono::steady_clock::now();
  auto c = w.ReadOutput(kNow, 2, 10, 0ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(c.Next, 2);

  // The reads wait on a fake clock: only the act of each case can end them.
  struct Case {
    const char* name;
    std::function<void(Window&, std::stop_source&, base::FakeTime&)> act;
    int64_t from;
    base::Duration scope;  // the context's own timeout; zero for none
    std::string data;
    bool ended;
  };
  const Case cases[] = {
      {"output",
       [](Window& w, std::stop_source&, base::FakeTime&) { w.Write("cd"); },
       2,
       {},
       "cd",
       false},
      {"size change",
       [](Window& w, std::stop_source&, base::FakeTime&) { w.Resize(100, 30, [] {}); },
       2,
       {},
       "",
       false},
      {"end", [](Window& w, std::stop_source&, base::FakeTime&) { w.End(); }, 2, {}, "", true},
      {"scope",
       [](Window&, std::stop_source& s, base::FakeTime&) { s.request_stop(); },
       2,
       {},
       "",
       false},
      // Nothing after 5: waits out its wait and answers empty at the end of the output.
      {"the wait passes",
       [](Window&, std::stop_source&, base::FakeTime& clock) {
         clock.Advance(60 * base::kSecond - base::kNanosecond);
         EXPECT_EQ(clock.Sleepers(), 1);
         clock.Advance(base::kNanosecond);
       },
       5,
       {},
       "",
       false},
      {"the scope's deadline comes first",
       [](Window&, std::stop_source&, base::FakeTime& clock) { clock.Advance(base::kSecond); }, 2,
       base::kSecond, "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    base::FakeTime clock(base::FromUnixMilli(1'700'000'000'000));
    Window w2(64, 4096, 256, 80, 24);
    w2.Write("ab");
    std::stop_source stop;
    base::Context ctx = base::Context(stop.get_token()).On(clock);
    if (k.scope > base::Duration::zero()) ctx = ctx.WithTimeout(k.scope);
    auto got = std::async(std::launch::async, [&] { return w2.ReadOutput(ctx, k.from, 10, 60s); });
    clock.AwaitSleepers(1);
    k.act(w2, stop, clock);
    service::Chunk c = got.get();
    EXPECT_EQ(c.Data, k.data);
    EXPECT_EQ(c.Ended, k.ended);
    EXPECT_EQ(c.Offset, 2);
  }
}

TEST(WindowTest, SizeChangesAreReplayedInOrder) {
  Window w(64, 4096, 256, 80, 24);
  w.Write("0123");
  w.Resize(100, 30, [] {});
  w.Resize(120, 40, [] {});  // no output between the two
  w.Write("45");
  // A plain read from their offset receives both, in order.
  auto c = w.ReadOutput(kNow, 4, 10, 0ms);
  EXPECT_EQ(c.Geometry, Sizes({{4, 100, 30}, {4, 120, 40}}));
  EXPECT_EQ(c.Data, "45");
  // From the start: the first size and both changes.
  c = w.ReadOutput(kNow, 0, 10, 0ms);
  EXPECT_EQ(c.Geometry, Sizes({{0, 80, 24}, {4, 100, 30}, {4, 120, 40}}));
  // A read that stops before the change gets only the size in force.
  c = w.ReadOutput(kNow, 0, 2, 0ms);
  EXPECT_EQ(c.Geometry, Sizes({{0, 80, 24}}));

  // A geometry read with cursor 0 answers at once with the record in force at its begin.
  c = w.ReadOutput(kNow, 5, 10, 10s, 0);
  EXPECT_EQ(c.Geometry, Sizes({{4, 120, 40}}));
  EXPECT_EQ(c.GeometryNext, 3);
  // With the cursor at the last record it waits like a plain read, and keeps its cursor.
  base::FakeTime clock(base::FromUnixMilli(1'700'000'000'000));
  const base::Context on_clock = base::Context().On(clock);
  auto waiting =
      std::async(std::launch::async, [&] { return w.ReadOutput(on_clock, 6, 10, 30ms, 3); });
  clock.AwaitSleepers(1);
  clock.Advance(30ms);
  c = waiting.get();
  EXPECT_TRUE(c.Geometry.empty());
  EXPECT_EQ(c.GeometryNext, 3);
  // A reader holding record 1 from offset 0 gets the records after it.
  c = w.ReadOutput(kNow, 0, 10, 0ms, 1);
  EXPECT_EQ(c.Geometry, Sizes({{4, 100, 30}, {4, 120, 40}}));
  EXPECT_EQ(c.Data, "012345");
}

TEST(WindowTest, GeometryPagesCutTheDataWherePagesEnd) {
  Window w(1 << 16, 4096, 256, 80, 24);
  for (int i = 1; i <= 300; ++i) {
    w.Write("x");
    w.Resize(80 + i, 24, [] {});
  }
  w.Write("y");
  auto c = w.ReadOutput(kNow, 1, 1 << 16, 0ms, 0);
  ASSERT_EQ(c.Geometry.size(), 256u);
  EXPECT_TRUE(c.GeometryMore);
  EXPECT_EQ(c.Geometry.front(), (Geometry{1, 81, 24}));
  EXPECT_EQ(c.GeometryNext, 257);
  EXPECT_EQ(c.Next, 257);  // the 257th change is at offset 257
  EXPECT_FALSE(c.Ended);
  // The next page goes on from the cursor.
  c = w.ReadOutput(kNow, c.Next, 1 << 16, 0ms, *c.GeometryNext);
  EXPECT_EQ(c.Geometry.size(), 44u);
  EXPECT_FALSE(c.GeometryMore);
  EXPECT_EQ(c.Geometry.back(), (Geometry{300, 380, 24}));
  EXPECT_EQ(c.Next, 301);
  // A plain read over the whole range carries no records at all.
  c = w.ReadOutput(kNow, 1, 1 << 16, 0ms);
  EXPECT_TRUE(c.Geometry.empty());
  EXPECT_EQ(c.Next, 301);
}

TEST(WindowTest, RecordsDroppedFromTheFront) {
  // Too many records: the oldest go, and readers that needed them are told.
  Window w(1 << 16, 4, 256, 80, 24);
  for (int i = 1; i <= 6; ++i) {
    w.Write("x");
    w.Resize(80 + i, 24, [] {});
  }
  auto c = w.ReadOutput(kNow, 0, 100, 0ms, 0);
  EXPECT_TRUE(c.GeometryDropped);
  EXPECT_TRUE(c.Dropped);  // output older than the oldest kept size is gone
  EXPECT_EQ(c.Offset, 3);
  EXPECT_EQ(c.Geometry.front(), (Geometry{3, 83, 24}));
  EXPECT_EQ(c.Geometry.size(), 4u);
  // A reader whose cursor is just before the oldest kept record lost nothing.
  c = w.ReadOutput(kNow, 3, 100, 0ms, 3);
  EXPECT_FALSE(c.GeometryDropped);
  // One further behind lost records.
  c = w.ReadOutput(kNow, 3, 100, 0ms, 1);
  EXPECT_TRUE(c.GeometryDropped);

  // Records whose output left the window go without loss: the one in force at the start stays.
  Window small(4, 4096, 256, 80, 24);
  small.Write("ab");
  small.Resize(90, 24, [] {});
  small.Write("cdefgh");  // offsets 2..7; the window holds 4..7
  c = small.ReadOutput(kNow, 0, 100, 0ms, 0);
  EXPECT_FALSE(c.GeometryDropped);
  EXPECT_EQ(c.Geometry, Sizes({{2, 90, 24}}));
  EXPECT_EQ(c.Data, "efgh");
}

TEST(WindowTest, RetainedChangesDrainFirstAndInexactOnesAreMarked) {
  Window w(64, 4096, 256, 80, 24);
  w.Write("ab");
  // Output the change drains lands before its record.
  w.ResizeRetained(100, 30, [](const Window::HeldWriter& put) {
    put("cd");
    return false;
  });
  auto c = w.ReadOutput(kNow, 0, 100, 0ms);
  EXPECT_EQ(c.Geometry, Sizes({{0, 80, 24}, {4, 100, 30}}));
  // A change that fails records nothing.
  EXPECT_TRUE(base::ThrowsText(
      [&] {
        w.ResizeRetained(
            1, 1, [](const Window::HeldWriter&) -> bool { throw base::Error("console says no"); });
      },
      "console says no"));
  // An inexact change: geometry reads that reach it are told, plain ones carry no records.
  w.ResizeRetained(120, 40, [](const Window::HeldWriter&) { return true; });
  w.Write("ef");
  c = w.ReadOutput(kNow, 0, 100, 0ms, 0);
  EXPECT_TRUE(c.GeometryDropped);
  EXPECT_EQ(c.Geometry.size(), 3u);
  c = w.ReadOutput(kNow, 0, 100, 0ms);
  EXPECT_TRUE(c.Geometry.empty());
  // Reads that stop before it are not affected.
  c = w.ReadOutput(kNow, 0, 3, 0ms, 0);
  EXPECT_FALSE(c.GeometryDropped);
  c = w.ReadOutput(kNow, 0, 3, 0ms);
  EXPECT_EQ(c.Geometry, Sizes({{0, 80, 24}}));
}

TEST(WindowTest, EndedWindowsAnswerReadsAndRefuseSizes) {
  Window w(64, 4096, 256, 80, 24);
  w.Write("abcd");
  w.End();
  w.End();
  try {
    w.Resize(1, 1, [] {});
    ADD_FAILURE() << "a size change after the end was recorded";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, service::ErrShellNotRunning));
    EXPECT_STREQ(e.what(), "terminal: shell not running");
  }
  EXPECT_FALSE(w.ReadOutput(kNow, 0, 2, 0ms).Ended);
  auto c = w.ReadOutput(kNow, 0, 10, 10s);
  EXPECT_TRUE(c.Ended);
  EXPECT_EQ(c.Data, "abcd");
  EXPECT_TRUE(w.ReadOutput(kNow, 4, 10, 10s).Ended);  // no wait at the end
}

// The resident memory of this process, in bytes.
int64_t Resident() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A window costs the output it holds, not its capacity, and gives its memory back when it goes.
TEST(WindowTest, HoldsMemoryForTheOutputAloneAndGivesItBack) {
  constexpr int kMax = 64 << 20;
  const int64_t before = Resident();
  {
    Window w(kMax, 4096, 256, 80, 24);
    w.Write("$ ");
    EXPECT_LT(Resident() - before, 8 << 20) << "a prompt's window takes its whole capacity";
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) w.Write(chunk);
    EXPECT_GE(Resident() - before, 48 << 20);
  }
  EXPECT_LT(Resident() - before, 8 << 20) << "a window that went keeps its memory";
}

}  // namespace
}  // namespace quav::terminal::pty
