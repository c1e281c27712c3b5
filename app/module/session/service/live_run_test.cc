#include "app/module/session/service/live_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/launcher/pipes/pipes.h"
#include "base/build_tree_testing.h"
#include "base/log.h"
#include "base/queue.h"

namespace quav::session::service {
namespace {

base::Context Within(base::Duration d) { return base::Context().WithTimeout(d); }

// The log's lines, as the host would write them.
struct Logged {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  base::log::Logger logger{base::log::TextHandler(
      [lines = lines](std::string_view line) { lines->emplace_back(line); })};
};

// Everything the reader gives until it ends.
std::vector<std::string> ReadAll(const harness::Receiver<std::string>& lines) {
  std::vector<std::string> got;
  while (std::optional<std::string> l = lines.Recv(Within(30 * base::kSecond))) {
    got.push_back(std::move(*l));
  }
  return got;
}

// A launcher whose lines the test queues itself, offering batches, single lines, or neither.
class QueuedLauncher : public launcher::Launcher {
 public:
  void Start(const base::Context&, const launcher::StartSpec&) override {}
  launcher::EventQueue Events(const base::Context&, const std::string&) override { return nullptr; }
  launcher::Capabilities Capabilities(const base::Context&, const std::string&) override {
    return {};
  }
  void Stop(const base::Context&, const std::string&) override {}
};
class BatchLauncher : public QueuedLauncher, public launcher::BatchChannel {
 public:
  launcher::LineBatchQueue batches = std::make_shared<base::Queue<launcher::LineBatch>>();
  launcher::LineBatchQueue LineBatches(const base::Context&, const std::string&) override {
    return batches;
  }
};
class LineLauncher : public QueuedLauncher, public launcher::Channel {
 public:
  launcher::LineQueue lines = std::make_shared<base::Queue<std::string>>();
  launcher::LineQueue Lines(const base::Context&, const std::string&) override { return lines; }
  void Send(const base::Context&, const std::string&, std::string_view) override {}
};

// Lines in one batch, with `refused` lines over the bound among them.
launcher::LineBatch Batch(const std::vector<std::string>& lines, size_t refused = 0) {
  std::string bytes;
  std::vector<launcher::LineBatch::Span> spans;
  for (const std::string& l : lines) {
    spans.push_back({bytes.size(), l.size()});
    bytes += l;
  }
  std::shared_ptr<char[]> held(new char[bytes.size()]);
  bytes.copy(held.get(), bytes.size());
  return launcher::LineBatch(std::move(held), std::move(spans), refused);
}

// Each batch is handed out a line at a time, across as many reads as it has lines, in order; a
// read whose context has ended still takes a line that is there, and the next read goes on where
// it left off. A refusal the launcher counted is logged with the runtime's id.
TEST(RunLinesTest, BatchesGoOutALineAReadInOrder) {
  BatchLauncher l;
  Logged log;
  harness::Receiver<std::string> lines = RunLines(&l, {}, "rt_1", log.logger);
  l.batches->Push(Batch({"one", "two", "three"}));
  std::stop_source ended;
  ended.request_stop();
  const base::Context now(ended.get_token());
  EXPECT_EQ(lines.Recv(now), "one");
  EXPECT_EQ(lines.Recv(now), "two");
  EXPECT_EQ(lines.Recv(now), "three");
  EXPECT_FALSE(lines.Recv(now)) << "nothing is there, and the context does not wait";
  l.batches->Push(Batch({"four"}, 1));
  l.batches->Push(Batch({}, 2));
  l.batches->Push(Batch({"five", "six"}));
  l.batches->Close();
  EXPECT_TRUE(log.lines->empty());
  EXPECT_EQ(ReadAll(lines), (std::vector<std::string>{"four", "five", "six"}));
  ASSERT_EQ(log.lines->size(), 2u);
  for (const std::string& line : *log.lines) {
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("over 16 MiB"), std::string::npos) << line;
    EXPECT_NE(line.find("runtime=rt_1"), std::string::npos) << line;
  }
  EXPECT_NE((*log.lines)[1].find("lines=2"), std::string::npos) << (*log.lines)[1];
}

// A launcher without batches is read a line an item; a line over the bound is refused there too,
// and the lines around it go on.
TEST(RunLinesTest, ALauncherWithoutBatchesIsReadALineAnItem) {
  LineLauncher l;
  Logged log;
  harness::Receiver<std::string> lines = RunLines(&l, {}, "rt_2", log.logger);
  l.lines->Push("first");
  l.lines->Push(std::string(launcher::kMaxLine, 'k'));
  l.lines->Push(std::string(launcher::kMaxLine + 1, 'x'));
  l.lines->Push("last");
  l.lines->Close();
  std::vector<std::string> got = ReadAll(lines);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1].size(), launcher::kMaxLine);
  EXPECT_EQ(got[2], "last");
  ASSERT_EQ(log.lines->size(), 1u);
  EXPECT_NE((*log.lines)[0].find("runtime=rt_2"), std::string::npos) << (*log.lines)[0];

  QueuedLauncher neither;
  EXPECT_THROW(
      {
        try {
          RunLines(&neither, {}, "rt_3", log.logger);
        } catch (const base::Error& e) {
          EXPECT_STREQ(e.what(), "the launcher has no structured channel");
          throw;
        }
      },
      base::Error);
}

// Through the pipes launcher and a real process: every line comes, in order, over many reads; a
// line over the bound is refused and logged, and nothing around it is lost; the context's end
// ends the lines.
TEST(RunLinesTest, APipeRunsLinesComeWholeInOrderAndAnOverLongOneIsRefused) {
  launcher::pipes::Options opt;
  opt.Harnesses["fake"] = launcher::pipes::Harness{{FAKE_HARNESS}, {}, {}, nullptr};
  launcher::pipes::Launcher l(std::move(opt));
  launcher::StartSpec spec;
  spec.RuntimeID = "rt_pipe";
  spec.Harness = "fake";
  l.Start({}, spec);
  Logged log;
  std::stop_source reader;
  const base::Context ctx(reader.get_token());
  harness::Receiver<std::string> lines = RunLines(&l, ctx, "rt_pipe", log.logger);
  auto send = [&](std::string_view line) { l.Send(Within(30 * base::kSecond), "rt_pipe", line); };
  auto next = [&] { return lines.Recv(Within(30 * base::kSecond)); };

  send("before");
  send(std::string(launcher::kMaxLine + 1, 'x'));
  send("after");
  EXPECT_EQ(next(), "before");
  EXPECT_EQ(next(), "after");
  ASSERT_EQ(log.lines->size(), 1u);
  EXPECT_NE((*log.lines)[0].find("runtime=rt_pipe"), std::string::npos) << (*log.lines)[0];

  const std::string longest(launcher::kMaxLine, 'l');
  send(longest);
  EXPECT_EQ(next(), longest);
  for (int i = 0; i < 3000; ++i) send("line " + std::to_string(i));
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(next(), "line " + std::to_string(i));
  EXPECT_EQ(log.lines->size(), 1u);

  reader.request_stop();
  EXPECT_FALSE(lines.Recv(Within(30 * base::kSecond)));
  l.StopWithin({}, "rt_pipe", base::kSecond);
}

}  // namespace
}  // namespace quav::session::service
