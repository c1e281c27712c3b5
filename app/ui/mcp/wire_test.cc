#include "app/ui/mcp/wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"

namespace quav::mcp {
namespace {

// A pipe whose write end the test feeds.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = base::Fd(fds[0]);
    write = base::Fd(fds[1]);
  }
  base::Fd read;
  base::Fd write;
};

// Every line of the input, read to its end.
std::vector<std::string> LinesOf(const std::string& input) {
  Pipe p;
  std::thread feed([&] {
    EXPECT_EQ(base::WriteAll(p.write.get(), input), 0);
    p.write.Reset();
  });
  LineReader r(p.read.get());
  std::vector<std::string> out;
  while (std::optional<std::string_view> line = r.Next(base::Context())) out.emplace_back(*line);
  feed.join();
  return out;
}

TEST(LineReaderTest, LinesEndInLFWithACRBeforeItDroppedAndALastLineWithoutLFCounts) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nlast", {"a", "last"}},
      {"a\nlast\r", {"a", "last"}},
      {"\n\nx", {"", "", "x"}},
      {"in\rside\n", {"in\rside"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(LinesOf(c.input), c.lines);
  }
}

TEST(LineReaderTest, ALineOf8MiBIsReadAndOneByteMoreEndsTheRun) {
  const std::string whole(kMaxLine, 'x');
  std::vector<std::string> got = LinesOf(whole + "\nnext\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), kMaxLine);
  EXPECT_EQ(got[1], "next");

  for (const std::string& input : {whole + "x\n", whole + "x"}) {
    Pipe p;
    std::thread feed([&] {
      base::WriteAll(p.write.get(), input);
      p.write.Reset();
    });
    LineReader r(p.read.get());
    EXPECT_THROW(
        {
          try {
            r.Next(base::Context());
          } catch (const base::Error& e) {
            EXPECT_TRUE(base::Is(e, ErrLineTooLong)) << e.what();
            throw;
          }
        },
        base::Error);
    EXPECT_LE(r.capacity(), kMaxLine + 1) << "the buffer stops at the bound";
    p.read.Reset();
    feed.join();
  }
}

TEST(LineReaderTest, TheBufferGrowsOnlyAsFarAsALineNeeds) {
  std::string input(100, 'a');
  input += "\n" + std::string(200 << 10, 'b') + "\n";
  Pipe p;
  std::thread feed([&] {
    base::WriteAll(p.write.get(), input);
    p.write.Reset();
  });
  LineReader r(p.read.get());
  EXPECT_EQ(r.Next(base::Context())->size(), 100u);
  EXPECT_EQ(r.capacity(), kFirstBuffer);
  EXPECT_EQ(r.Next(base::Context())->size(), size_t{200} << 10);
  EXPECT_EQ(r.capacity(), size_t{256} << 10);
  feed.join();
}

TEST(LineReaderTest, TheContextsEndEndsAWaitForInput) {
  Pipe p;
  LineReader r(p.read.get());
  std::stop_source stop;
  std::thread cancel([&] { stop.request_stop(); });
  EXPECT_THROW(r.Next(base::Context(stop.get_token())), base::Error);
  cancel.join();
}

TEST(ReadMessageTest, ReadsTheRequestsShapeAndDropsOtherLines) {
  struct Case {
    std::string line;
    bool message;
    bool has_id;
    std::string id;
    std::string method;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, true, "1", "ping"},
      {R"({"id":"a<b","method":"ping"})", true, true, R"("a\u003cb")", "ping"},
      {R"({"id": [1, {"b": 2.50}], "method": "x"})", true, true, R"([1,{"b":2.50}])", "x"},
      {R"({"ID":7,"Method":"ping"})", true, true, "7", "ping"},
      {R"({"Id":1,"id":2,"method":"ping"})", true, true, "2", "ping"},
      {R"({"iD":1,"Id":2,"method":"ping"})", true, true, "2", "ping"},
      {R"({"id":null,"method":"ping"})", true, true, "null", "ping"},
      {R"({"id":1})", true, true, "1", ""},
      {R"({"id":1,"method":null})", true, true, "1", ""},
      {R"({"method":"notifications/initialized"})", true, false, "", "notifications/initialized"},
      {R"({"id":1,"method":3})", false, false, "", ""},
      {R"([{"id":1,"method":"ping"}])", false, false, "", ""},
      {"", false, false, "", ""},
      {"   ", false, false, "", ""},
      {R"({"id":1,"method":"ping"} x)", false, false, "", ""},
      {R"({"id":1,"method":"ping")", false, false, "", ""},
      {"\"ping\"", false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<Message> m = ReadMessage(c.line);
    ASSERT_EQ(m.has_value(), c.message);
    if (!m) continue;
    EXPECT_EQ(m->has_id, c.has_id);
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->method, c.method);
  }
}

TEST(ReadMessageTest, ParamsAreATreeWithNumbersAsDoublesAndMembersMatchedByCase) {
  std::optional<Message> m = ReadMessage(
      R"({"id":1,"method":"tools/call","PARAMS":{"Name":"wait","arguments":{"n":3,"s":"\u00e9)"
      "\xff"
      R"("}}})");
  ASSERT_TRUE(m);
  const Json* name = Member(m->params, "name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(*name, "wait");
  const Json* args = Member(m->params, "arguments");
  ASSERT_NE(args, nullptr);
  EXPECT_TRUE((*args)["n"].is_number_float());
  EXPECT_EQ((*args)["s"], "\u00e9\ufffd") << "invalid UTF-8 reads as U+FFFD";
  EXPECT_EQ(Member(Json::array(), "name"), nullptr);
}

TEST(ReadTreeTest, NestingIsBounded) {
  std::string deep(1001, '[');
  deep += std::string(1001, ']');
  EXPECT_THROW(ReadTree(deep, false), base::Error);
  std::string fine(999, '[');
  fine += std::string(999, ']');
  EXPECT_NO_THROW(ReadTree(fine, false));
  EXPECT_EQ(ReadTree("12345678901234567", false), Json(int64_t{12345678901234567}));
}

TEST(WriteJSONTest, MembersInByteOrderEscapesAndOneSpaceIndent) {
  Json v = {{"b", Json::array({1, "x<y&z>", "\u2028\u2029"})},
            {"a", Json::object()},
            {"B", Json::array()},
            {"c", {{"d", true}, {"e", nullptr}, {"f", 2.5}}}};
  EXPECT_EQ(ToJSON(v, false), R"({"B":[],"a":{},"b":[1,"x\u003cy\u0026z\u003e","\u2028\u2029"],)"
                              R"("c":{"d":true,"e":null,"f":2.5}})");
  EXPECT_EQ(ToJSON(v, true),
            "{\n \"B\": [],\n \"a\": {},\n \"b\": [\n  1,\n  \"x\\u003cy\\u0026z\\u003e\",\n"
            "  \"\\u2028\\u2029\"\n ],\n \"c\": {\n  \"d\": true,\n  \"e\": null,\n  \"f\": 2.5\n"
            " }\n}");
  EXPECT_THROW(ToJSON(Json(std::nan("")), false), base::Error);
}

}  // namespace
}  // namespace quav::mcp
