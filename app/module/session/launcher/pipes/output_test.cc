#include "app/module/session/launcher/pipes/output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"

namespace quav::session::launcher::pipes {
namespace {

using namespace std::chrono_literals;

base::Context Within(std::chrono::milliseconds d) { return base::Context().WithTimeout(d); }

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
