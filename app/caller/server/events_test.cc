// The reading of event streams: the framing of lines, the content encodings, and how a stream
// ends (refused, quiet, broken, ended by the server with or without a retry time).
#include "app/caller/server/events.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/port/errors.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "server/api/model/common.h"

namespace quav::server {
namespace {

using testing::AccountServer;
using testing::Reply;
using Calls = std::vector<std::pair<std::string, std::string>>;

// Feeds the text in pieces of step bytes, the last one shorter if need be, and returns the
// handler's calls in order.
Calls Frame(std::string_view text, size_t step, base::Duration* retry = nullptr) {
  Calls calls;
  const EventFn handler = [&](std::string_view e, std::string_view d) { calls.emplace_back(e, d); };
  // Left empty on purpose: the framer tests on_data before calling it. It has a name because the
  // framer keeps a reference.
  const std::function<void()> none;
  EventFramer framer(handler, none);
  for (size_t at = 0; at < text.size(); at += step) framer.Feed(text.substr(at, step));
  // Needed for texts whose last line has no line feed, such as the "data: ok" case below.
  framer.Finish();
  if (retry != nullptr) *retry = framer.Retry();
  return calls;
}

TEST(EventFramer, EveryDataLineIsOneCallUnderTheLastEventName) {
  struct Case {
    const char* name;
    std::string text;
    Calls want;
    base::Duration retry{0};
  } cases[] = {
      {"one name, two data lines",
       "event: frame\ndata: {}\ndata: {}\n",
       {{"frame", "{}"}, {"frame", "{}"}}},
      {"no space, no colon: passed over", "data:x\ndata\nevent:y\ndata: z\n", {{"", "z"}}},
      {"a blank line dispatches nothing and keeps the name",
       "event: a\n\n\ndata: 1\r\ndata: 2\n",
       {{"a", "1"}, {"a", "2"}}},
      {"ids, comments and other fields", "id: 7\n: hello\nfoo: bar\ndata: ok", {{"", "ok"}}},
      {"an empty data line", "event: e\ndata: \n", {{"e", ""}}},
      {"retry times",
       "retry: 2500\nretry: 0\nretry: -5\nretry: soon\nretry:100\n",
       {},
       2500 * base::kMillisecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the body is cut must not change the result: whole, at every byte, and every 3 bytes,
    // which splits prefixes such as "data: " between pieces.
    for (size_t step : {c.text.size(), size_t{1}, size_t{3}}) {
      base::Duration retry{};
      EXPECT_EQ(Frame(c.text, step, &retry), c.want);
      EXPECT_EQ(retry, c.retry);
    }
  }
}

TEST(EventFramer, ALineHasALimit) {
  // "data: " takes 6 bytes, so the line is exactly kMaxLine long.
  const std::string line = "data: " + std::string(EventFramer::kMaxLine - 6, 'x');
  // Sixteen pieces of 1 MiB fill the buffer to the limit, and the seventeenth is the bare line
  // feed, which adds nothing to the length.
  EXPECT_EQ(Frame(line + "\n", 1 << 20).size(), 1u);
  // Here the seventeenth piece brings one byte before the line feed, one too many.
  EXPECT_THROW(Frame(line + "x\n", 1 << 20), ReadFailure);
  // The limit holds without a line feed as well: this is a single piece, two bytes over, whose
  // line never ends.
  EXPECT_THROW(Frame(line + "xx", line.size() + 2), ReadFailure);
}

std::string Gzipped(std::string_view text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // compressBound reckons with the smaller zlib wrapper, so 64 bytes are added for the gzip header
  // and trailer. With that room one deflate call can finish the member.
  std::string out(compressBound(text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = text.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Zstded(std::string_view text, int window_log = 0) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // 0 leaves the window to the library.
  if (window_log > 0) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(text.size()), '\0');
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Streamed, the end apart, so that the frame says its window rather than its size.
  ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  // The call returns how much is still to be flushed, and 0 once the frame is complete.
  while (ZSTD_compressStream2(c, &o, &none, ZSTD_e_end) != 0) {
  }
  out.resize(o.pos);
  ZSTD_freeCCtx(c);
  return out;
}

std::string Decode(std::string_view encoding, std::string_view body, size_t step) {
  auto d = BodyDecoder::For(encoding);
  std::string out;
  const BodyDecoder::Sink sink = [&](std::string_view s) { out.append(s); };
  // An empty body makes no Feed call at all, so Finish alone decides about it.
  for (size_t at = 0; at < body.size(); at += step) d->Feed(body.substr(at, step), sink);
  d->Finish(sink);
  return out;
}

TEST(BodyDecoder, UndoesGzipAndZstdAndRefusesTheRest) {
  // The run of 300,000 bytes is longer than the gzip decoder's 64 KiB buffer, so one small piece
  // of input has to come out in several calls of the sink.
  const std::string text = "event: frame\ndata: " + std::string(300'000, 'a') + "\n";
  // Pieces of 7 bytes cut through headers and trailers; the large step hands the body over whole.
  for (size_t step : {size_t{7}, size_t{1} << 20}) {
    EXPECT_EQ(Decode("gzip", Gzipped(text), step), text);
    // Two members back to back decode as one text, and the name of the encoding is matched in any
    // case.
    EXPECT_EQ(Decode("GZIP", Gzipped(text) + Gzipped("two"), step), text + "two");
    EXPECT_EQ(Decode("zstd", Zstded(text), step), text);
    EXPECT_EQ(Decode("", text, step), text);
    EXPECT_EQ(Decode("Identity", text, step), text);
  }
  const std::string gz = Gzipped(text), zs = Zstded(text);
  EXPECT_THROW(Decode("gzip", gz.substr(0, gz.size() / 2), 1000), ReadFailure);
  EXPECT_THROW(Decode("zstd", zs.substr(0, zs.size() / 2), 1000), ReadFailure);
  EXPECT_THROW(Decode("gzip", "not gzip at all", 1000), ReadFailure);
  // No member ever ended, so an empty body counts as cut short.
  EXPECT_THROW(Decode("gzip", "", 1000), ReadFailure);
  // A window past 8 MiB is refused: the decoder's memory stays bounded.
  EXPECT_EQ(Decode("zstd", Zstded(text, 23), 1000), text);
  // A window log of 24 asks for 16 MiB, twice what the decoder allows.
  EXPECT_THROW(Decode("zstd", Zstded(text, 24), 1000), ReadFailure);
  EXPECT_EQ(base::FailureText([] { BodyDecoder::For("br"); }),
            R"(the server sent the stream as "br", which this quav does not read)");
}

// A stream read through Client::Events on a thread of its own, against the scripted link.
class Reading {
 public:
  Reading(Client& client, const AccountServer& server,
          std::function<void(std::string_view, std::string_view)> also = {}, bool* waited = nullptr)
      : thread_([&client, &server, this, also = std::move(also), waited] {
          err_ = base::Thrown([&] {
            client.Events(
                base::Context(stop_.get_token()), server.Url(), "/devices/v1/link?device=d",
                "tok_1", "link",
                [&](std::string_view e, std::string_view d) {
                  {
                    std::lock_guard lock(mu_);
                    calls_.emplace_back(e, d);
                    cv_.notify_all();
                  }
                  // Called after the call is recorded and without the lock. A call that throws
                  // here is therefore still counted in Got, and AwaitCalls may return while this
                  // is running.
                  if (also) also(e, d);
                },
                {}, waited);
          });
        }) {}
  ~Reading() {
    // Ends a stream that is still open, so a test that fails early does not hang in the join.
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::exception_ptr Result() {
    // The join also makes err_ readable without the lock. It does not ask the stream to stop, so
    // the test must have ended it, and it can be called only once.
    thread_.join();
    return err_;
  }
  bool AwaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return base::Wait(cv_, lock, base::Context().WithTimeout(60 * base::kSecond),
                      [&] { return calls_.size() >= n; });
  }
  Calls Got() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::stop_source stop_;
  std::mutex mu_;  // guards calls_
  std::condition_variable_any cv_;
  Calls calls_;
  std::exception_ptr err_;
  // Declared last, as the thread uses the members above as soon as it starts.
  std::jthread thread_;
};

class EventsTest : public ::testing::Test {
 protected:
  EventsTest() { server_.SetLinkOptions({.encoding = "", .auto_start = false}); }
  // Links are counted from 1 over the life of the server, so a second stream in the same test
  // waits for Link(2).
  std::shared_ptr<testing::Link> Link(size_t n = 1) {
    auto l = server_.AwaitLink(base::Context().WithTimeout(60 * base::kSecond), n);
    EXPECT_NE(l, nullptr);
    return l;
  }

  AccountServer server_;
  // Declared before client_, which keeps a pointer to it. The tests move it by hand, so the 36 s
  // of idle time pass at once.
  base::FakeTime clock_{base::Time{} + std::chrono::hours(1000)};
  Client client_{ClientOptions{.Idle = 36 * base::kSecond, .Clock = &clock_}};
};

TEST_F(EventsTest, AStreamEndedByTheServerAsksToBeReconnectedAfterItsRetryTime) {
  Reading reading(client_, server_);
  auto link = Link();
  EXPECT_EQ(link->Opening().header.Get("Accept"), "text/event-stream");
  EXPECT_EQ(link->Opening().header.Get("Accept-Encoding"), "zstd, gzip");
  EXPECT_EQ(link->Opening().header.Get("Authorization"), "Bearer tok_1");
  EXPECT_EQ(link->Opening().header.Get("Quav-Contract"), "8");
  link->Event("frame", "{}");
  // Has no event line of its own and so comes under the "frame" sent before it.
  link->Raw("data: {}\n");
  link->Retry("2500");
  // This and the next two are not valid times, so 2500 stands.
  link->Retry("0");
  link->Retry("-5");
  link->Retry("soon");
  link->End();
  std::exception_ptr err = reading.Result();
  EXPECT_EQ(reading.Got(), (Calls{{"frame", "{}"}, {"frame", "{}"}}));
  const auto* again = base::As<port::ReconnectAfter>(err);
  ASSERT_NE(again, nullptr) << base::TextOf(err);
  EXPECT_EQ(again->After(), 2500 * base::kMillisecond);
  EXPECT_STREQ(again->what(), "the server did not answer: the server ended the link");
  // The reconnect wraps the plain failure, which can still be found through it.
  EXPECT_TRUE(base::Is(err, port::ErrNoAnswer));

  // Without a retry line the end is the plain failure.
  Reading second(client_, server_);
  Link(2)->End();
  err = second.Result();
  // The retry time belongs to one stream: the 2500 of the first does not carry over to this one.
  EXPECT_EQ(base::As<port::ReconnectAfter>(err), nullptr);
  EXPECT_EQ(base::TextOf(err), "the server did not answer: the server ended the link");
}

TEST_F(EventsTest, AStreamOfCommentsGoesQuietAfterTheIdleTime) {
  // The clock stands still until it is advanced below, so this is the timer's deadline however
  // late its thread starts.
  const base::Instant quiet_at = clock_.Steady() + 36 * base::kSecond;
  Reading reading(client_, server_);
  auto link = Link();
  link->Retry("2500");
  link->Event("x", "1");
  // Makes sure the one data line has been read before the clock moves.
  ASSERT_TRUE(reading.AwaitCalls(1));
  link->Comment("still here");
  // None of these lines restarts the timer, not even the last, whose prefix lacks the space.
  link->Raw("event: z\nretry: 10\nid: 4\ndata:no space\n");
  // The data line restarted the timer at the same reading of the clock: its deadline stands.
  clock_.AwaitDeadline(quiet_at);
  clock_.Advance(36 * base::kSecond);
  std::exception_ptr err = reading.Result();
  // The stream did name a retry time, but going quiet is reported without it.
  EXPECT_EQ(base::As<port::ReconnectAfter>(err), nullptr) << base::TextOf(err);
  EXPECT_EQ(base::TextOf(err), "the server did not answer: the link went quiet for 36s");
  EXPECT_TRUE(link->AwaitClosed(base::Context().WithTimeout(60 * base::kSecond)));
}

// The lines of one piece of the stream share one reading of the clock, but a line after the
// handler said it waited reads it again: the idle time counts from there.
TEST_F(EventsTest, TheIdleTimeCountsFromTheLineAfterAWaitOfTheHandler) {
  const base::Instant came = clock_.Steady();
  bool waited = false;
  Reading reading(
      client_, server_,
      [&](std::string_view, std::string_view d) {
        if (d != "2") return;
        // As a handler that held the stream for 30 s.
        clock_.Advance(30 * base::kSecond);
        // The client takes the flag back after this call, so "data: 3" reads the clock again at 30
        // s and moves the deadline to 30 + 36 = 66 s.
        waited = true;
      },
      &waited);
  auto link = Link();
  link->Raw("data: 1\ndata: 2\ndata: 3\n");
  ASSERT_TRUE(reading.AwaitCalls(3));
  // 60 s after the piece came, 30 s after its last line was read: the stream waits on.
  clock_.Advance(30 * base::kSecond);
  // The timer first wakes for its old deadline of 36 s, finds it moved and waits for 66 s. The
  // clock stands at 60 s here, so 6 s more end the stream.
  clock_.AwaitDeadline(came + 66 * base::kSecond);
  clock_.Advance(6 * base::kSecond);
  EXPECT_EQ(base::TextOf(reading.Result()),
            "the server did not answer: the link went quiet for 36s");
}

TEST_F(EventsTest, TheEncodingsOfTheStream) {
  for (const char* encoding : {"gzip", "GZIP", "zstd"}) {
    SCOPED_TRACE(encoding);
    server_.SetLinkOptions({.encoding = encoding, .auto_start = false});
    // The server still lists the links of the earlier rounds, so this round's link is the next one
    // after them.
    const size_t n = server_.Links().size() + 1;
    Reading reading(client_, server_);
    auto link = Link(n);
    link->Event("frame", R"({"channel":"chat"})");
    // Longer than the gzip decoder's buffer, so the framer has to join the line from several
    // decoded parts.
    link->Event("frame", std::string(100'000, 'z'));
    link->End();
    std::exception_ptr err = reading.Result();
    // This text also shows that the compressed body ended whole; one cut short would be reported
    // as an unexpected end.
    EXPECT_EQ(base::TextOf(err), "the server did not answer: the server ended the link");
    Calls got = reading.Got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second, R"({"channel":"chat"})");
    EXPECT_EQ(got[1].second.size(), 100'000u);
  }
  server_.SetLinkOptions({.encoding = "br", .auto_start = false});
  Reading reading(client_, server_);
  std::exception_ptr err = reading.Result();
  EXPECT_EQ(
      base::TextOf(err),
      R"(the server did not answer: the server sent the stream as "br", which this quav does not read)");
  EXPECT_TRUE(base::Is(err, port::ErrNoAnswer));
}

TEST_F(EventsTest, AStreamThatCannotBeReadOnBreaksOff) {
  Reading reading(client_, server_);
  auto link = Link();
  link->Retry("1000");
  // With its prefix the line is 6 bytes over the limit, so the handler never sees it.
  link->Raw("data: " + std::string(EventFramer::kMaxLine, 'x') + "\n");
  std::exception_ptr err = reading.Result();
  EXPECT_TRUE(base::Is(err, port::ErrNoAnswer));
  EXPECT_NE(base::TextOf(err).find("longer than"), std::string::npos) << base::TextOf(err);
  EXPECT_TRUE(reading.Got().empty());
  // A stream that broke carries the retry time too.
  EXPECT_NE(base::As<port::ReconnectAfter>(err), nullptr);
}

TEST_F(EventsTest, TheHandlersFailureEndsTheStreamAsItIs) {
  Reading reading(client_, server_, [](std::string_view, std::string_view d) {
    if (d == "2") throw base::Error("the handler had enough");
  });
  auto link = Link();
  link->Event("frame", "1");
  link->Event("frame", "2");
  link->Event("frame", "3");
  std::exception_ptr err = reading.Result();
  // Without "the server did not answer" in front: the handler's exception is not wrapped.
  EXPECT_EQ(base::TextOf(err), "the handler had enough");
  EXPECT_FALSE(base::Is(err, port::ErrNoAnswer));
  // The second call was recorded before it threw, and no third followed.
  EXPECT_EQ(reading.Got().size(), 2u);
}

TEST_F(EventsTest, AnAnswerThatIsNoStreamIsARefusal) {
  std::vector<std::string> heard;
  client_.OnRejected([&](std::string_view t, std::string_view m) {
    heard.push_back(std::string(t) + ": " + std::string(m));
  });
  struct Case {
    const char* name;
    Reply reply;
    int status;  // an Unreachable of it, or 0 for a ServerError
    std::string code;
  } cases[] = {
      {"204", Reply::Bare(204), 204, ""},
      {"503 busy", Reply::Bare(503, "", {{"Retry-After", "7"}}), 503, ""},
      {"refused", Reply::Refused(401, api::Code::UNAUTHENTICATED, "login ended"), 0,
       "UNAUTHENTICATED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer("devices", "Link", c.reply);
    Reading reading(client_, server_);
    std::exception_ptr err = reading.Result();
    if (c.status != 0) {
      const auto* down = base::As<port::Unreachable>(err);
      ASSERT_NE(down, nullptr) << base::TextOf(err);
      EXPECT_EQ(down->Status(), c.status);
    } else {
      const auto* said = base::As<port::ServerError>(err);
      ASSERT_NE(said, nullptr) << base::TextOf(err);
      EXPECT_EQ(said->Code(), c.code);
    }
  }
  // Of the three answers only the 401 is heard, once, with the token the stream was opened with.
  EXPECT_EQ(heard, std::vector<std::string>{"tok_1: login ended"});

  // A stream of a server too old is refused as any answer is.
  server_.On("devices", "Link", [](const testing::Request&) {
    return Reply::Bare(200, "data: x\n", {{"Content-Type", "text/event-stream"}});
  });
  // The client announces contract 8, as the first stream test checks, and this server answers with
  // 7.
  server_.SetContract("7", std::nullopt);
  Reading old(client_, server_);
  // The pointer outlives the returned exception_ptr because old keeps its own in err_.
  const auto* said = base::As<port::ServerError>(old.Result());
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->Field(), "contract");
  // The answer is a 200 with a data line, yet it is refused at the head, before any of its body is
  // framed.
  EXPECT_TRUE(old.Got().empty());
}

}  // namespace
}  // namespace quav::server
