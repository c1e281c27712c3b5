// The span cutter and the command ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/module/memory/service/service.h"
#include "server/api/model/session.h"

namespace quav::memory::service {
namespace {

using ::testing::StartsWith;

// Turns named 1, 2, ... by size; a negative size is a turn not queued of that size.
std::vector<SpanTurn> TurnsOf(const std::vector<int64_t>& sizes) {
  std::vector<SpanTurn> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto t = std::make_shared<api::Turn>();
    t->ID = std::to_string(i + 1);
    out.push_back(
        SpanTurn{.Tu = t, .Size = sizes[i] < 0 ? -sizes[i] : sizes[i], .Queued = sizes[i] >= 0});
  }
  return out;
}

// The spans as "1 2 | 3".
std::string Cut(const std::vector<int64_t>& sizes, int64_t bytes = kSpanBytes,
                int64_t turns = kSpanTurns) {
  std::string out;
  for (const auto& span : CutSpans(TurnsOf(sizes), bytes, turns)) {
    if (!out.empty()) out += " | ";
    for (size_t i = 0; i < span.size(); ++i) out += (i ? " " : "") + span[i].Tu->ID;
  }
  return out;
}

TEST(CutSpansTest, ByBytesByTurnsAndByTurnsNotQueued) {
  EXPECT_EQ(Cut({20000, 20000, 100}), "1 | 2 3");
  EXPECT_EQ(Cut({100, -5, 100, 100}), "1 | 3 4") << "a turn not queued splits the span";
  EXPECT_EQ(Cut({-5, -5}), "");
  EXPECT_EQ(Cut({}), "");
  EXPECT_EQ(Cut({40000, 1}), "1 | 2") << "a turn over the limit is a span of its own";
  EXPECT_EQ(Cut({1, 40000, 1}), "1 | 2 | 3");
  EXPECT_EQ(Cut({16384, 16384, 1}), "1 2 | 3") << "exactly the limit fits";
  EXPECT_EQ(Cut({1, 1, 1, 1, 1}, kSpanBytes, 2), "1 2 | 3 4 | 5");
  std::vector<int64_t> many(51, 1);
  const auto spans = CutSpans(TurnsOf(many), kSpanBytes, kSpanTurns);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].size(), 50u);
  EXPECT_EQ(spans[1].front().Tu->ID, "51");
}

TEST(NewCommandIDTest, ThisProcessTheTimeAndACounter) {
  const std::string a = NewCommandID();
  const std::string b = NewCommandID();
  EXPECT_THAT(a, StartsWith(std::to_string(getpid()) + "-"));
  EXPECT_NE(a, b);
  const auto counter = [](const std::string& id) {
    return std::stoll(id.substr(id.rfind('-') + 1));
  };
  EXPECT_EQ(counter(b), counter(a) + 1);
}

}  // namespace
}  // namespace quav::memory::service
