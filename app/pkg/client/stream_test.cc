/*
 * Runs the reader of event stream lines alone, then streamed and held requests against handlers
 * the tests supply. The fixture puts a handler behind a real server on a Unix socket in a
 * temporary directory, or gives it straight to a client in the same process. Its wrapper notes the
 * request, signals its arrival, runs the test's function and signals again if the request's
 * context was cancelled, so a test can check both what the client got and how the host's side
 * ended. Waits on that second signal take a real-time bound, because over a socket the host learns
 * of the client's going later than the client returns.
 */
#include "app/pkg/client/stream.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/signal.h"
#include "base/temp_dir.h"

namespace quav::client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using Calls = std::vector<std::pair<std::string, std::string>>;

// A real-time bound that only turns a wait that never ends into a failed test.
base::Context Bound() { return base::Context().WithTimeout(60s); }

// Feeds the pieces in order and gathers (event name, data) pairs. Once Feed refuses a piece, the
// lines read before it are returned and Finish is not called. `over` is written only in that case,
// so the caller must set it to false first.
Calls ReadLines(const std::vector<std::string>& pieces, bool* over = nullptr) {
  Calls calls;
  EventLines lines([&](std::string_view e, std::string_view d) { calls.emplace_back(e, d); });
  for (const std::string& p : pieces) {
    if (!lines.Feed(p)) {
      if (over) *over = true;
      return calls;
    }
  }
  lines.Finish();
  return calls;
}

TEST(EventLines, TheLinesOfAStream) {
  struct Case {
    std::string text;
    Calls calls;
  } cases[] = {
      {"event: a\ndata: 1\ndata: 2\n\ndata: 3\n", {{"a", "1"}, {"a", "2"}, {"", "3"}}},
      {"data: before any event\n", {{"", "before any event"}}},
      {"event: a\r\ndata: crlf\r\n\r\ndata: x\r\n", {{"a", "crlf"}, {"", "x"}}},
      // Comments, other fields and fields without their blank are passed over.
      {": comment\nid: 4\nretry: 10\nevent:b\ndata:x\ndata: kept\n", {{"", "kept"}}},
      {"data: \ndata:  two blanks\n", {{"", ""}, {"", " two blanks"}}},
      {"event: a\nevent: b\ndata: 1\n", {{"b", "1"}}},
      // The last line counts without its line feed.
      {"data: 1\ndata: last", {{"", "1"}, {"", "last"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadLines({c.text}), c.calls) << c.text;
    // Cut anywhere, the same lines.
    std::vector<std::string> bytes;
    // One-byte pieces send every line through the reader's partial buffer, while the whole text
    // hands on its terminated lines straight from the piece. For "data: crlf\r\n" the carriage
    // return is then already buffered when the line feed arrives, and must still be dropped.
    for (char ch : c.text) bytes.emplace_back(1, ch);
    EXPECT_EQ(ReadLines(bytes), c.calls) << c.text;
  }
}

TEST(EventLines, ALineIsBoundedAcrossItsPieces) {
  // "data: " takes 6 bytes of the bound, so the line comes to exactly kMaxLine, 8388608 bytes,
  // which still passes: the reader refuses a line only when its length is greater.
  const std::string most(EventLines::kMaxLine - 6, 'x');
  bool over = false;
  Calls calls =
      ReadLines({"data: ", most.substr(0, 100), most.substr(100), "\ndata: after\n"}, &over);
  EXPECT_FALSE(over);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].second.size(), most.size());

  // The same full line, then one more byte before the line feed: 8388609 is over. The line is
  // dropped whole and the rest of its piece is not read, so neither "y" nor "never" shows up,
  // while "1" had already been handed on.
  calls = ReadLines({"data: 1\ndata: ", most, "y\ndata: never\n"}, &over);
  EXPECT_TRUE(over);
  EXPECT_EQ(calls, (Calls{{"", "1"}}));
}

// The threads of this process, to tell that a held stream left none behind.
int Threads() {
  int n = 0;
  // Linux keeps one entry here for each thread of the process; the test on the name's first
  // character leaves out "." and "..".
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// What the test's host answers: the handler a test gives, and what it saw.
class StreamTest : public ::testing::Test {
 protected:
  using Fn = std::function<void(base::http::ResponseWriter&, base::http::Request&)>;

  // A socket client over a real server that runs the function.
  Client Serve(Fn fn) {
    server_ = std::make_unique<httpapi::Server>(Handler(std::move(fn)));
    server_->ListenUnix(socket_);
    return Client::NewSocket(socket_, "t0k");
  }
  std::shared_ptr<base::http::Handler> Handler(Fn fn) {
    return std::make_shared<base::http::HandlerFunc>(
        [this, fn = std::move(fn)](base::http::ResponseWriter& w, base::http::Request& r) {
          {
            // The lock is let go before the handler's function runs, since that function may block
            // as long as the stream lives and Seen() needs the same lock. Noting the request
            // before arrived_ fires means that whoever wakes on the signal finds it in seen_.
            std::lock_guard lock(mu_);
            seen_.push_back(r.method + " " + r.target + " accept=" + r.header.Get("Accept") +
                            " auth=" + r.header.Get("Authorization"));
          }
          arrived_.Notify();
          try {
            fn(w, r);
          } catch (...) {
            // A write that fails because the client has gone ends the host's side as surely as
            // the hang-up that the server notices a moment later.
            cancelled_.Notify();
            throw;
          }
          // A function that returns while its context is still live leaves cancelled_ alone, so
          // the signal tells a stream cut off by the client from one the host ended.
          if (r.context.Cancelled()) cancelled_.Notify();
        });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // An event stream's head, then the text, flushed.
  static void Events(base::http::ResponseWriter& w, std::string_view text) {
    // The type has to be set before WriteHeader: the in-process writer copies the headers at that
    // moment and passes them to on_head, so a later change would not be seen. The flush lets the
    // text go out while the handler carries on or blocks.
    w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Write(text);
    w.Flush();
  }

  base::TempDir dir_{"client"};
  std::string socket_ = dir_.path() + "/host.sock";
  std::mutex mu_;  // guards seen_
  std::vector<std::string> seen_;
  base::Signal arrived_, cancelled_;
  // Declared last and so destroyed first: the handler it runs uses the mutex, the list and the
  // signals above. In the same way dir_ must come before socket_, whose initializer reads its
  // path.
  std::unique_ptr<httpapi::Server> server_;
};

TEST_F(StreamTest, HandsEachDataLineToTheCallbackAsItComes) {
  Client c = Serve([](base::http::ResponseWriter& w, base::http::Request&) {
    Events(w, "event: a\ndata: 1\n");
    // The event's name outlives the write that set it: "2" still belongs to "a", and the empty
    // line after it clears the name for "3".
    w.Write("data: 2\n\ndata: 3\n");
    w.Flush();
  });
  Calls calls;
  // The query is given with b first, yet the target expected below has its keys in order, a=1&b=2.
  c.Stream(Bound(), "/host/v1/events", {{"b", "2"}, {"a", "1"}},
           [&](std::string_view e, std::string_view d) { calls.emplace_back(e, d); });
  EXPECT_EQ(calls, (Calls{{"a", "1"}, {"a", "2"}, {"", "3"}}));
  EXPECT_EQ(Seen(), std::vector<std::string>{
                        "GET /host/v1/events?a=1&b=2 accept=text/event-stream auth=Bearer t0k"});
}

// The content type decides, not the status: a 200 that is not an event stream fails as well. A
// body holding an error envelope comes out as the client's Error with the answer's own status; for
// other bodies the failure names the status. An empty `text` marks the envelope cases.
TEST_F(StreamTest, AnAnswerThatIsNoStreamIsARefusal) {
  struct Case {
    int status;
    std::string type;
    std::string body;
    std::string text;  // of a failure that is no client::Error
  } cases[] = {
      {200, "application/json", R"({"error":{"code":7,"message":"not yours"}})", ""},
      {403, "application/json", R"({"error":{"code":7,"message":"not yours"}})", ""},
      {200, "application/json", R"({"ok":true})",
       "client: device unavailable: status 200 is not an event stream"},
      {503, "text/plain", "leaving",
       "client: device unavailable: status 503 is not an event stream"},
  };
  for (const Case& k : cases) {
    server_.reset();
    Client c = Serve([&](base::http::ResponseWriter& w, base::http::Request&) {
      w.Headers().Set("Content-Type", k.type);
      w.WriteHeader(k.status);
      w.Write(k.body);
    });
    bool called = false;
    try {
      c.Stream(Bound(), "/s", {}, [&](std::string_view, std::string_view) { called = true; });
      ADD_FAILURE() << k.body;
    } catch (const Error& e) {
      EXPECT_EQ(k.text, "") << e.what();
      EXPECT_EQ(e.Code(), api::Code::PERMISSION_DENIED);
      EXPECT_EQ(e.Message(), "not yours");
      EXPECT_EQ(e.Status(), k.status);
    } catch (const base::Error& e) {
      EXPECT_EQ(e.what(), k.text);
      EXPECT_TRUE(base::Is(e, ErrDeviceUnavailable));
    }
    EXPECT_FALSE(called);
  }
}

TEST_F(StreamTest, EndsWithoutFailureWhenItsContextEnds) {
  Client c = Serve([](base::http::ResponseWriter& w, base::http::Request& r) {
    Events(w, "data: 1\n");
    // Nothing notifies this signal, so the wait ends with the request's context and the answer
    // stays open until the client goes.
    base::Signal never;
    never.Wait(r.context);
  });
  base::CancelScope scope(Bound());
  Calls calls;
  c.Stream(scope.context(), "/s", {}, [&](std::string_view e, std::string_view d) {
    calls.emplace_back(e, d);
    // Cancelled from inside the callback, with the stream still open. Stream checks its context
    // both when the transport throws and after it returns, and comes back quietly either way.
    scope.Cancel();
  });
  EXPECT_EQ(calls, (Calls{{"", "1"}}));
  EXPECT_TRUE(cancelled_.Wait(Bound())) << "the host's side of the stream never ended";

  // A context that has ended before the stream starts ends it at once, with no failure either.
  c.Stream(scope.context(), "/s", {}, [](std::string_view, std::string_view) {
    ADD_FAILURE() << "a line of a stream that was never read";
  });
}

TEST_F(StreamTest, TheCallbacksFailureEndsTheStreamUnchanged) {
  Client c = Serve([](base::http::ResponseWriter& w, base::http::Request& r) {
    Events(w, "data: 1\n");
    base::Signal never;
    never.Wait(r.context);
  });
  try {
    // Stream keeps what the callback threw, stops the transport by returning false from on_body,
    // and rethrows it after its own catch clauses. That is why the failure is not turned into
    // ErrDeviceUnavailable.
    c.Stream(Bound(), "/s", {},
             [](std::string_view, std::string_view) { throw base::Error("enough"); });
    ADD_FAILURE() << "the stream did not fail";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "enough");
    EXPECT_FALSE(base::Is(e, ErrDeviceUnavailable));
  }
  EXPECT_TRUE(cancelled_.Wait(Bound()));
}

TEST_F(StreamTest, ALineOverTheBoundIsAFailureToReadTheStream) {
  Client c = Serve([](base::http::ResponseWriter& w, base::http::Request&) {
    Events(w, "data: 1\n");
    // The bound holds for a line of any kind, not just for data lines: this one has no field name
    // and is refused for its length alone.
    w.Write(std::string(EventLines::kMaxLine + 1, 'x'));
    w.Write("\ndata: 2\n");
  });
  Calls calls;
  try {
    c.Stream(Bound(), "/s", {},
             [&](std::string_view e, std::string_view d) { calls.emplace_back(e, d); });
    ADD_FAILURE() << "the stream did not fail";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrDeviceUnavailable));
    EXPECT_THAT(e.what(), HasSubstr("line is over 8388608 bytes"));
  }
  EXPECT_EQ(calls, (Calls{{"", "1"}}));
}

TEST_F(StreamTest, NoHostIsADeviceUnavailable) {
  // Serve is not called here, so nothing listens at the socket's path.
  Client c = Client::NewSocket(socket_, "t0k");
  try {
    c.Stream(Bound(), "/s", {}, [](std::string_view, std::string_view) {});
    ADD_FAILURE() << "the stream did not fail";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrDeviceUnavailable)) << e.what();
  }
}

TEST_F(StreamTest, AHandlerInThisProcessStreamsToo) {
  Client c = Client::NewInProcess(Handler([](base::http::ResponseWriter& w, base::http::Request&) {
    Events(w, "event: a\ndata: 1\n\n");
    // No line feed ends this line; it reaches the callback through Finish, once the handler has
    // returned.
    w.Write("data: 2");
  }));
  Calls calls;
  c.Stream(Bound(), "/s", {{"x", "1"}},
           [&](std::string_view e, std::string_view d) { calls.emplace_back(e, d); });
  EXPECT_EQ(calls, (Calls{{"a", "1"}, {"", "2"}}));
  EXPECT_EQ(Seen(), std::vector<std::string>{"GET /s?x=1 accept=text/event-stream auth="});

  // A path no request can have is the caller's fault, not the host's absence.
  try {
    c.Stream(Bound(), "no slash", {}, [](std::string_view, std::string_view) {});
    ADD_FAILURE() << "the stream did not fail";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("client: build request: "));
    EXPECT_FALSE(base::Is(e, ErrDeviceUnavailable));
  }

  // The callback's failure cancels the handler's context.
  c = Client::NewInProcess(Handler([](base::http::ResponseWriter& w, base::http::Request& r) {
    Events(w, "data: 1\n");
    base::Signal never;
    never.Wait(r.context);
  }));
  EXPECT_THROW(c.Stream(Bound(), "/s", {},
                        [](std::string_view, std::string_view) { throw base::Error("enough"); }),
               base::Error);
  // No wait is needed: the handler ran in this thread, inside Stream, so it has already returned
  // and notified.
  EXPECT_TRUE(cancelled_.Notified());
}

TEST_F(StreamTest, AHeldStreamHoldsUntilReleasedOnce) {
  Client c = Serve([](base::http::ResponseWriter& w, base::http::Request& r) {
    Events(w, "data: 1\n");
    base::Signal never;
    never.Wait(r.context);
  });
  Release release = c.HoldStream(Bound(), "/host/v1/events", 30s);
  // Only Accept: the workbench's transport adds what it needs.
  EXPECT_EQ(Seen(), std::vector<std::string>{"GET /host/v1/events accept=text/event-stream auth="});
  EXPECT_FALSE(cancelled_.Notified());
  release();
  EXPECT_TRUE(cancelled_.Wait(Bound())) << "the release did not end the stream";
  release();  // at once
  // Copies share one held stream, whose released flag lets the first call cancel and join and
  // makes later ones return at once.
  Release copy = release;
  copy();
}

TEST_F(StreamTest, AHeldStreamTheHostEndsNeedsNoRelease) {
  // The head alone makes the hold succeed, even if the body ends right after it. The body is
  // thrown away unread, so "x" need not be a proper event line; the release then joins a thread
  // that may already be done.
  Client c = Serve([](base::http::ResponseWriter& w, base::http::Request&) { Events(w, "x\n"); });
  Release release = c.HoldStream(Bound(), "/host/v1/events", 30s);
  release();
}

TEST_F(StreamTest, AHeldStreamThatIsNoStreamFailsAndLeavesNoThread) {
  // Counted before any server is started, so the hold's own thread is what could make a
  // difference. HoldStream joins it before it throws.
  const int before = Threads();
  Client c = Client::NewInProcess(Handler([](base::http::ResponseWriter& w, base::http::Request&) {
    w.Headers().Set("Content-Type", "text/plain");
    w.Write("hello");
  }));
  try {
    c.HoldStream(Bound(), "/host/v1/events", 30s);
    ADD_FAILURE() << "the hold did not fail";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrDeviceUnavailable));
    EXPECT_STREQ(e.what(),
                 "client: device unavailable: workbench lease did not return an event stream "
                 "(status 200)");
  }
  EXPECT_EQ(Threads(), before);

  // The same over a socket, and for a refusal.
  Client s = Serve([](base::http::ResponseWriter& w, base::http::Request&) {
    // The right type with the wrong status: a stream counts as held only when it has both this
    // type and status 200.
    w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(401);
  });
  try {
    s.HoldStream(Bound(), "/host/v1/events", 30s);
    ADD_FAILURE() << "the hold did not fail";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("(status 401)"));
  }
}

TEST_F(StreamTest, AHeldStreamWaitsForItsHeadWithinItsTime) {
  Client c = Serve([](base::http::ResponseWriter&, base::http::Request& r) {
    base::Signal never;
    never.Wait(r.context);
  });
  // The five seconds of the hold run on this clock, so they pass when Advance moves it and the
  // test does not sit through them.
  base::FakeTime clock(base::FromUnixMilli(1'700'000'000'000));
  std::exception_ptr failure;
  std::jthread holder([&] {
    try {
      c.HoldStream(base::Context().On(clock), "/host/v1/events", 5s);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(arrived_.Wait(Bound()));
  clock.Advance(5s);
  // The join comes before `failure` is read, because the holder's thread writes it without a lock.
  holder.join();
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded)) << e.what();
  }
  EXPECT_TRUE(cancelled_.Wait(Bound()));

  // The caller's own end, while it waits, is its failure.
  base::CancelScope scope(Bound());
  // Fired from inside the handler, so the cancel comes once the request is under way. HoldStream
  // looks at the caller's context before it considers a timeout, which makes the failure
  // ErrCanceled and not ErrDeadlineExceeded.
  base::Signal waiting;
  Client d = Client::NewInProcess(Handler([&](base::http::ResponseWriter&, base::http::Request& r) {
    waiting.Notify();
    base::Signal never;
    never.Wait(r.context);
  }));
  std::jthread canceller([&] {
    if (waiting.Wait(Bound())) scope.Cancel();
  });
  try {
    d.HoldStream(scope.context(), "/host/v1/events", 30s);
    ADD_FAILURE() << "the hold did not fail";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, base::ErrCanceled)) << e.what();
  }
}

}  // namespace
}  // namespace quav::client
