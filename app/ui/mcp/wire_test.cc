/*
 * Drives the line reader through real pipes and the message and JSON functions through tables of
 * literal inputs. In the reader tests a second thread writes the input and closes its end while
 * the test's thread pulls lines until none is left, then joins the writer. The two line helpers
 * copy each line at once, because a view from the reader lasts only until the next call. The other
 * tests call the functions directly and share no state.
 */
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
  // EXPECT is used because ASSERT returns from the enclosing function in a form a constructor does
  // not allow. O_CLOEXEC keeps the descriptors out of any program the process might execute.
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
  // The writing needs its own thread: a pipe holds a limited amount, so writing a large input
  // before reading would block forever. Resetting the write end lets the reader see the end of the
  // input; while it stays open, the last call to Next would go on waiting.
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

// Only a CR right before the LF, or at the very end of the input, is dropped, so the one inside
// "in\rside" stays. An LF at the end starts no further empty line, and an empty input gives no
// lines at all, while "\n\nx" gives two empty ones.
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

// Every line of the input read to its end, a cut one marked "cut:", by a reader of those bounds.
std::vector<std::string> CutLinesOf(const std::string& input, size_t most, size_t first) {
  Pipe p;
  std::thread feed([&] {
    EXPECT_EQ(base::WriteAll(p.write.get(), input), 0);
    p.write.Reset();
  });
  LineReader r(p.read.get(), most, first);
  std::vector<std::string> out;
  while (std::optional<std::string_view> line = r.Next(base::Context())) {
    out.push_back((r.cut() ? "cut:" : "") + std::string(*line));
    // The one byte over the bound leaves room for the line's LF: with a most of 8 the buffer may
    // reach 9. This holds for a first size of 64 too, so a first size above the bound must not be
    // taken as it is.
    EXPECT_LE(r.capacity(), most + 1) << "the buffer stops at the bound";
  }
  feed.join();
  return out;
}

// The bound counts the CR. "1234567\r" is 8 bytes and fits, giving 7 once the CR is dropped;
// "12345678\r" is 9, so it comes cut though its text alone would fit. The rest of a cut line never
// shows up as a line of its own, whether an LF or the input's end closes it.
TEST(LineReaderTest, ALineOverTheMostComesCutAndTheLinesAfterItAreRead) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"12345678\nnext\n", {"12345678", "next"}},
      {"123456789\nnext\n", {"cut:12345678", "next"}},
      {"1234567\r\nnext", {"1234567", "next"}},
      {"12345678\r\nnext", {"cut:12345678", "next"}},
      {"a\n" + std::string(100, 'x') + "\n" + std::string(9, 'y') + "\nz",
       {"a", "cut:xxxxxxxx", "cut:yyyyyyyy", "z"}},
      {std::string(100, 'x'), {"cut:xxxxxxxx"}},
      {std::string(100, 'x') + "\n", {"cut:xxxxxxxx"}},
      {"abcdefghijk\n\n", {"cut:abcdefgh", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The first sizes lie below, at and above the bound of 8, so the same lines are read with the
    // buffer growing by different steps and with reads splitting them at different places.
    for (size_t first : {1, 3, 8, 9, 64}) EXPECT_EQ(CutLinesOf(c.input, 8, first), c.lines);
  }
}

// A line of exactly kMaxLine bytes still comes whole, its LF not counted. The second input's line
// is over three times the bound, so reading past its rest takes many fills of a buffer that may
// not grow further.
TEST(LineReaderTest, ALineOver8MiBIsReadPastWithoutHoldingItWhole) {
  const std::string whole(kMaxLine, 'x');
  std::vector<std::string> got = LinesOf(whole + "\nnext\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), kMaxLine);
  EXPECT_EQ(got[1], "next");

  Pipe p;
  const std::string input = "{\"id\":1," + std::string(3 * kMaxLine, ' ') + "}\r\nnext\n";
  std::thread feed([&] {
    base::WriteAll(p.write.get(), input);
    p.write.Reset();
  });
  LineReader r(p.read.get());
  std::optional<std::string_view> head = r.Next(base::Context());
  ASSERT_TRUE(head);
  EXPECT_TRUE(r.cut());
  EXPECT_EQ(head->size(), kMaxLine);
  EXPECT_TRUE(head->starts_with("{\"id\":1,"));
  // This call first discards what is left of the cut line, up to its LF, and then clears the cut
  // mark for the line it returns.
  EXPECT_EQ(r.Next(base::Context()), "next");
  EXPECT_FALSE(r.cut());
  EXPECT_LE(r.capacity(), kMaxLine + 1) << "the buffer stops at the bound";
  EXPECT_EQ(r.Next(base::Context()), std::nullopt);
  feed.join();
}

// The 100-byte line leaves the buffer at its first 64 KiB, even with more input waiting. The
// second line is 200 KiB, which 128 KiB cannot hold, so the buffer ends at 256 KiB.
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

// Nothing is written and the write end stays open, so neither data nor the input's end can finish
// the wait; only the stop can. It may come before Next is called or while it waits, and both must
// throw.
TEST(LineReaderTest, TheContextsEndEndsAWaitForInput) {
  Pipe p;
  LineReader r(p.read.get());
  std::stop_source stop;
  std::thread cancel([&] { stop.request_stop(); });
  EXPECT_THROW(r.Next(base::Context(stop.get_token())), base::Error);
  cancel.join();
}

// The id is kept as JSON text, not as a value: 2.50 keeps its zero and 1e400 is accepted, though
// no double holds it. Among names differing in case, "Id" beats "iD" because 'I' sorts before 'i'.
// Of two members with the same name the later counts, so a wrong type in the earlier one refuses
// nothing. Numbers outside params are not checked for range.
TEST(ReadMessageTest, ReadsTheRequestsShape) {
  struct Case {
    std::string line;
    bool has_id;
    std::string id;
    std::string method;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, "1", "ping"},
      {R"({"id":"a<b","method":"ping"})", true, R"("a\u003cb")", "ping"},
      {R"({"id": 2.50, "method": "x"})", true, "2.50", "x"},
      {R"({"id":1e400,"method":"x"})", true, "1e400", "x"},
      {R"({"ID":7,"Method":"ping"})", true, "7", "ping"},
      {R"({"Id":1,"id":2,"method":"ping"})", true, "2", "ping"},
      {R"({"iD":1,"Id":2,"method":"ping"})", true, "2", "ping"},
      {R"({"id":null,"method":"ping"})", true, "null", "ping"},
      {R"({"id":1})", true, "1", ""},
      {R"({"id":1,"method":null})", true, "1", ""},
      {R"({"id":[1],"id":2,"method":"ping"})", true, "2", "ping"},
      {R"({"id":1,"method":3,"method":"ping"})", true, "1", "ping"},
      {R"({"method":"notifications/initialized"})", false, "", "notifications/initialized"},
      {R"({"id":1,"method":"x","other":[[[[1e400]]]]})", true, "1", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<Message> m = ReadMessage(c.line);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->error, 0) << m->message;
    EXPECT_EQ(m->has_id, c.has_id);
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->method, c.method);
  }
  for (const char* blank : {"", "   ", " \t\r "}) EXPECT_EQ(ReadMessage(blank), std::nullopt);
}

// Bad syntax anywhere in the line comes before the other refusals and drops the id, even one
// already seen. Otherwise the id is reported wherever it stands, also after the faulty params. The
// message's own object counts as a level, so 1000 arrays in params make 1001 and are refused.
// Dropping one opening bracket from the 5000 leaves a closing one too many, which is a parse
// error, not a depth refusal.
TEST(ReadMessageTest, ALineOfNoRequestIsRefusedWithItsIdWhenOneCanBeRead) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const std::string deeper = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    std::string line;
    int error;
    std::string id;  // empty: none
    std::string message;
  };
  const Case cases[] = {
      {"not json", kParseError, "",
       "parse error: invalid character 'o' in literal null "
       "(expecting 'u')"},
      {R"({"id":1,"method":"ping"} x)", kParseError, "", ""},
      {R"({"id":1,"method":"ping"}{"id":2})", kParseError, "", ""},
      {R"({"id":1,"method":"ping")", kParseError, "", ""},
      {R"({"id":1,"method":"ping","params":{"a":01}})", kParseError, "", ""},
      {R"([{"id":1,"method":"ping"}])", kInvalidRequest, "",
       "invalid request: a batch; one request a line is taken"},
      {"[]", kInvalidRequest, "", ""},
      {"[1,", kParseError, "", ""},
      {"\"ping\"", kInvalidRequest, "", "invalid request: not a JSON object"},
      {"5", kInvalidRequest, "", ""},
      {"null", kInvalidRequest, "", ""},
      {R"({"id":5,"method":7})", kInvalidRequest, "5", "invalid request: method is no string"},
      {R"({"method":7})", kInvalidRequest, "", ""},
      {R"({"method":{},"id":"m"})", kInvalidRequest, R"("m")", ""},
      {R"({"id":{"a":1},"method":"ping"})", kInvalidRequest, "",
       "invalid request: id is no string, number or null"},
      {R"({"id":true,"method":"ping"})", kInvalidRequest, "", ""},
      {R"({"id":[1],"method":"ping"})", kInvalidRequest, "", ""},
      {R"({"id":3,"method":"tools/call","params":{"arguments":{"n":1e400}}})", kInvalidRequest, "3",
       "invalid request: params number 1e400 is out of range"},
      {R"({"params":{"n":-1e999},"method":"tools/call","id":"late"})", kInvalidRequest, R"("late")",
       ""},
      {R"({"id":4,"method":"x","params":)" + deep + "}", kInvalidRequest, "4",
       "invalid request: params nested deeper than 1000 levels"},
      {R"({"id":4,"method":"x","params":)" + deeper + "}", kInvalidRequest, "4", ""},
      {R"({"id":4,"method":"x","params":)" + deeper.substr(1) + "}", kParseError, "", ""},
      {deeper, kInvalidRequest, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    std::optional<Message> m = ReadMessage(c.line);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->error, c.error) << m->message;
    // An empty string can stand for no id here because an id is JSON text: even an empty string id
    // would be written as two quotes.
    EXPECT_EQ(m->has_id, !c.id.empty());
    EXPECT_EQ(m->id, c.id);
    if (!c.message.empty()) EXPECT_EQ(m->message, c.message);
  }
  // 999 levels inside the message's own: the params are read whole.
  const std::string fits = std::string(999, '[') + std::string(999, ']');
  std::optional<Message> m = ReadMessage(R"({"id":4,"method":"x","params":)" + fits + "}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->error, 0) << m->message;
}

// An id counts only when the head proves it complete. In "id": 12 at the very end more digits
// could follow, so it is left out, while 12 followed by a comma is taken. An id nested inside
// params is not the message's.
TEST(CutMessageTest, TheIdOfACutLineWhenItsHeadShowsItWhole) {
  const struct {
    std::string head;
    std::string id;  // empty: none
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"x","argu)", "12"},
      {R"({"method":"tools/call","params":{"a":[1,2,{"id":3}]},"id":"z","x":)", R"("z")"},
      {R"({"method":"tools/call","params":{"a":"..."}, "id": 12)", ""},
      {R"({"method":"tools/call","params":{"a":"..."}, "id": "1)", ""},
      {R"({"id":[1],"method":"tools/call","params":{)", ""},
      {R"({"ID":1,"id":2,"params":[)", "2"},
      {R"({"params":[)", ""},
      {"[{\"id\":1", ""},
      {"xxxxxxxx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    Message m = CutMessage(c.head);
    EXPECT_EQ(m.error, kInvalidRequest);
    EXPECT_EQ(m.message, "invalid request: the line is longer than 8 MiB");
    EXPECT_EQ(m.has_id, !c.id.empty());
    EXPECT_EQ(m.id, c.id);
  }
}

TEST(ReadMessageTest, ParamsAreATreeWithNumbersAsDoublesAndMembersMatchedByCase) {
  std::optional<Message> m = ReadMessage(
      R"({"id":1,"method":"tools/call","PARAMS":{"Name":"wait","arguments":{"n":3,"s":"\u00e9)"
      "\xff"
      R"("}}})");
  ASSERT_TRUE(m);
  const Json* name = Member(m->params, "name");
  // ASSERT ends the test here, where EXPECT would go on to dereference a null pointer.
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
  // nlohmann turns a braced list into an object when every item is a pair starting with a string.
  // The empty object and arrays are spelled out because bare braces would make a null.
  Json v = {{"b", Json::array({1, "x<y&z>", "\u2028\u2029"})},
            {"a", Json::object()},
            {"B", Json::array()},
            {"c", {{"d", true}, {"e", nullptr}, {"f", 2.5}}}};
  EXPECT_EQ(ToJSON(v, false), R"({"B":[],"a":{},"b":[1,"x\u003cy\u0026z\u003e","\u2028\u2029"],)"
                              R"("c":{"d":true,"e":null,"f":2.5}})");
  // Empty containers stay on one line even when indented, as with B and a.
  EXPECT_EQ(ToJSON(v, true),
            "{\n \"B\": [],\n \"a\": {},\n \"b\": [\n  1,\n  \"x\\u003cy\\u0026z\\u003e\",\n"
            "  \"\\u2028\\u2029\"\n ],\n \"c\": {\n  \"d\": true,\n  \"e\": null,\n  \"f\": 2.5\n"
            " }\n}");
  // The library's own dump would write NaN as null, so the error has to come from the writer's own
  // check.
  EXPECT_THROW(ToJSON(Json(std::nan("")), false), base::Error);
}

}  // namespace
}  // namespace quav::mcp
