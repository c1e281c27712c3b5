#include "app/internal/httpapi/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/internal/httpapi/httpapi.h"
#include "app/internal/httpapi/testclient.h"
#include "app/internal/platform/proc_testutil.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/log.h"
#include "base/signal.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"

namespace quav::httpapi {
namespace {

using namespace std::chrono_literals;
using base::http::HandlerFunc;
using base::http::Request;
using base::http::ResponseWriter;
using testing::Client;

// Waits for the request's cancellation; true when it came within the time.
bool AwaitCancel(const Request& r, std::chrono::seconds within = 20s) {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // guarded by mu
  std::stop_callback on_stop(r.context.stop(), [&] {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  return cv.wait_for(lock, within, [&] { return cancelled; });
}

// The messages of the refusal log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    SetRefusalLogger(base::log::Logger(base::log::JSONHandler(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          messages_.push_back(nlohmann::json::parse(line)["msg"].get<std::string>());
        },
        base::log::kDebug)));
  }
  ~LogCapture() { SetRefusalLogger(std::nullopt); }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;  // guards messages_
  std::vector<std::string> messages_;
};

// Whether the answer is the refusal of a server with no room for the request now: the busy
// envelope, to be asked again in a second.
::testing::AssertionResult RefusedBusy(const testing::Response& res) {
  nlohmann::json e = nlohmann::json::parse(res.body, nullptr, false);
  if (res.status != 503 || res.header.Get("Retry-After") != "1" ||
      res.header.Get("Content-Type") != "application/json" || e.is_discarded() ||
      e["error"]["reason"]["key"] != "host.busy_answering_most_at_once" ||
      e["error"]["code"] != 9) {
    return ::testing::AssertionFailure() << res.status << " " << res.body;
  }
  return ::testing::AssertionSuccess();
}

// How many of the messages hold the text.
size_t Count(const std::vector<std::string>& messages, std::string_view text) {
  return std::count_if(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

// A server on a Unix socket in a temporary folder and on a loopback TCP port.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quav-http-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/s";
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Serve(HandlerFunc::Fn fn, ServerOptions options = {}) {
    if (!options.connection_context) options.connection_context = StreamConnection;
    server_ =
        std::make_unique<Server>(std::make_shared<HandlerFunc>(std::move(fn)), std::move(options));
    server_->ListenUnix(socket_);
    port_ = server_->ListenTCP("127.0.0.1", 0);
  }

  Client Unix() { return Client::Unix(socket_); }
  Client TCP() { return Client::TCP(port_); }

  std::string dir_;
  std::string socket_;
  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, TheRequestReachesTheHandlerAsSent) {
  Request seen;
  Serve([&](ResponseWriter& w, Request& r) {
    seen = r;
    w.Headers().Set("X-Answer", "yes");
    w.WriteHeader(201);
    w.Write("made");
  });
  for (bool unix : {true, false}) {
    Client c = unix ? Unix() : TCP();
    auto res = c.Do("PUT", "/a%20b/c?x=1&y=%2F", "payload", {{"X-Thing", "v1"}});
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, "made");
    EXPECT_EQ(res.header.Get("X-Answer"), "yes");
    EXPECT_EQ(res.header.Get("Content-Length"), "4");
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/a%20b/c?x=1&y=%2F");
    EXPECT_EQ(seen.path, "/a b/c");
    EXPECT_EQ(seen.raw_query, "x=1&y=%2F");
    EXPECT_EQ(seen.header.Get("x-thing"), "v1");
    EXPECT_EQ(seen.body, "payload");
  }
}

TEST_F(ServerTest, TheErrorEnvelopeOnBothNetworks) {
  Serve([](ResponseWriter& w, Request&) {
    Fail(w, fail::LinkServerBusy("https://a", 503).After(1500ms));
  });
  for (bool unix : {true, false}) {
    Client c = unix ? Unix() : TCP();
    auto res = c.Do("GET", "/x/v1/y");
    EXPECT_EQ(res.status, 503) << unix;
    EXPECT_EQ(res.header.Get("Retry-After"), "2");
    EXPECT_EQ(res.header.Get("Content-Type"), "application/json");
    auto e = nlohmann::json::parse(res.body);
    EXPECT_EQ(e["error"]["code"], 9);
    EXPECT_EQ(e["error"]["retry_after_ms"], 1500);
    EXPECT_EQ(e["error"]["field"], "server");
    EXPECT_EQ(e["error"]["reason"]["key"], "link.server_busy");
    EXPECT_EQ(e["request_id"].get<std::string>().size(), 17u);
    EXPECT_TRUE(res.keep_alive) << "a refusal keeps the connection";
  }
}

TEST_F(ServerTest, KeepAliveAndItsEnd) {
  std::atomic<int> served{0};
  Serve([&](ResponseWriter& w, Request& r) {
    ++served;
    w.Write(r.path);
  });
  Client c = Unix();
  for (std::string path : {"/one", "/two", "/three"}) {
    auto res = c.Do("GET", path);
    EXPECT_EQ(res.body, path);
    EXPECT_TRUE(res.keep_alive);
  }
  EXPECT_EQ(server_->OpenConnections(), 1u);

  // Two requests sent at once are answered in order.
  c.SendRaw("GET /p1 HTTP/1.1\r\nHost: q\r\n\r\nGET /p2 HTTP/1.1\r\nHost: q\r\n\r\n");
  EXPECT_EQ(c.Read().body, "/p1");
  EXPECT_EQ(c.Read().body, "/p2");

  auto last = c.Do("GET", "/last", "", {{"Connection", "close"}});
  EXPECT_EQ(last.body, "/last");
  EXPECT_FALSE(last.keep_alive);
  EXPECT_TRUE(c.ServerClosed());

  Client old = TCP();
  old.SendRaw("GET /old HTTP/1.0\r\n\r\n");
  auto res = old.Read();
  EXPECT_EQ(res.body, "/old");
  EXPECT_TRUE(old.ServerClosed()) << "an HTTP/1.0 client without keep-alive";
  EXPECT_EQ(served.load(), 7);
}

// The requests of one connection each see their own target, path and query, whatever the one
// before held: a long one, then shorter ones, with a query and without.
TEST_F(ServerTest, KeptAliveRequestsEachSeeTheirOwnTarget) {
  Serve(
      [&](ResponseWriter& w, Request& r) { w.Write(r.target + " " + r.path + " " + r.raw_query); });
  Client c = Unix();
  const std::string long_path = "/" + std::string(300, 'p') + "/%41";
  struct Case {
    std::string target, seen;
  } cases[] = {
      {long_path + "?" + std::string(200, 'q'), long_path + "?" + std::string(200, 'q') + " /" +
                                                    std::string(300, 'p') + "/A " +
                                                    std::string(200, 'q')},
      {"/one?x=1", "/one?x=1 /one x=1"},
      {"/two", "/two /two "},
      {"/a%20b?", "/a%20b? /a b "},
      {long_path, long_path + " /" + std::string(300, 'p') + "/A "},
  };
  for (const Case& k : cases) {
    auto res = c.Do("GET", k.target);
    EXPECT_EQ(res.body, k.seen) << k.target;
  }
  EXPECT_EQ(server_->OpenConnections(), 1u);
}

TEST_F(ServerTest, TheAnswersHeaderAsSent) {
  // Each answer's very bytes: the status line, the handler's fields in their order, then the
  // framing and the connection's end. A client that only shuts its writing side gets its
  // answer, and then the connection ends.
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::string request;
    int status;
    Fields fields;  // added in order
    std::vector<std::string> writes;
    bool flush = false;  // after the first write
    std::string answer;
  } cases[] = {
      {"a plain answer",
       "GET /a HTTP/1.1\r\nHost: q\r\n\r\n",
       200,
       {{"Content-Type", "text/plain"}},
       {"hi"},
       false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi"},
      {"a client that closes",
       "GET /a HTTP/1.1\r\nHost: q\r\nConnection: close\r\n\r\n",
       201,
       {{"X-A", "1"}, {"X-B", "2"}},
       {"hi"},
       false,
       "HTTP/1.1 201 Created\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"
       "hi"},
      {"HTTP/1.0 kept alive",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       200,
       {},
       {"hi"},
       false,
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nhi"},
      {"HTTP/1.0",
       "GET /a HTTP/1.0\r\n\r\n",
       404,
       {},
       {"no"},
       false,
       "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nno"},
      {"no content",
       "GET /a HTTP/1.1\r\nHost: q\r\n\r\n",
       204,
       {{"X-A", "1"}},
       {},
       false,
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"},
      {"a status without a reason",
       "GET /a HTTP/1.1\r\nHost: q\r\n\r\n",
       299,
       {},
       {},
       false,
       "HTTP/1.1 299 <unknown-status>\r\nContent-Length: 0\r\n\r\n"},
      {"a HEAD",
       "HEAD /a HTTP/1.1\r\nHost: q\r\n\r\n",
       200,
       {},
       {"hello"},
       false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
      {"the handler's own framing, in its place",
       "GET /a HTTP/1.1\r\nHost: q\r\n\r\n",
       200,
       {{"Content-Length", "2"}, {"Transfer-Encoding", "gzip"}, {"X-After", "y"}},
       {"hi"},
       false,
       "HTTP/1.1 200 OK\r\nX-After: y\r\nContent-Length: 2\r\n\r\nhi"},
      {"a name twice, grouped",
       "GET /a HTTP/1.1\r\nHost: q\r\n\r\n",
       200,
       {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}},
       {},
       false,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 3\r\nX-B: 2\r\nContent-Length: 0\r\n\r\n"},
      {"a value trimmed",
       "GET /a HTTP/1.1\r\nHost: q\r\n\r\n",
       200,
       {{"X-Pad", " \tv w\t "}},
       {},
       false,
       "HTTP/1.1 200 OK\r\nX-Pad: v w\r\nContent-Length: 0\r\n\r\n"},
      {"the handler's Connection, moved last",
       "GET /a HTTP/1.1\r\nHost: q\r\n\r\n",
       200,
       {{"Connection", "upgrade"}, {"X-A", "1"}},
       {},
       false,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 0\r\nConnection: upgrade\r\n\r\n"},
      {"an answer in chunks",
       "GET /a HTTP/1.1\r\nHost: q\r\n\r\n",
       200,
       {{"X-A", "1"}},
       {"ab", "cd"},
       true,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n"
       "\r\n"},
      {"HTTP/1.0 streamed to its end",
       "GET /a HTTP/1.0\r\n\r\n",
       200,
       {},
       {"ab", "cd"},
       true,
       "HTTP/1.0 200 OK\r\n\r\nabcd"},
  };
  const Case* now = nullptr;
  Serve([&](ResponseWriter& w, Request&) {
    for (const auto& [name, value] : now->fields) w.Headers().Add(name, value);
    w.WriteHeader(now->status);
    for (size_t i = 0; i < now->writes.size(); ++i) {
      w.Write(now->writes[i]);
      if (i == 0 && now->flush) w.Flush();
    }
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    now = &cases[i];
    Client c = i % 2 ? Unix() : TCP();
    c.SendRaw(now->request);
    c.Shutdown(SHUT_WR);
    EXPECT_EQ(c.ReadAll(), now->answer) << now->name;
  }
}

TEST_F(ServerTest, AKeptAliveConnectionEndsAtItsIdleTimeout) {
  // A short timeout is waited for in a poll alone; a longer one mostly in the read that takes the
  // next request, which must neither end the wait early nor outlast it.
  for (auto idle : {std::chrono::milliseconds(15), std::chrono::milliseconds(400)}) {
    ServerOptions options;
    options.idle_timeout = idle;
    Serve([](ResponseWriter& w, Request& r) { w.Write(r.path); }, options);
    for (bool unix : {true, false}) {
      Client c = unix ? Unix() : TCP();
      auto sent = std::chrono::steady_clock::now();
      EXPECT_EQ(c.Do("GET", "/one").body, "/one");
      EXPECT_TRUE(c.ServerClosed()) << idle.count() << " ms, within the client's read time";
      EXPECT_GE(std::chrono::steady_clock::now() - sent, idle) << idle.count() << " ms";
    }
  }
  // Connections waiting for their next request end when the server closes.
  Serve([](ResponseWriter& w, Request& r) { w.Write(r.path); });
  Client u = Unix(), t = TCP();
  EXPECT_EQ(u.Do("GET", "/u").body, "/u");
  EXPECT_EQ(t.Do("GET", "/t").body, "/t");
  server_->Close();
  EXPECT_TRUE(u.ServerClosed());
  EXPECT_TRUE(t.ServerClosed());
}

TEST_F(ServerTest, ABodyOverTheServersLimit) {
  std::atomic<int> served{0};
  std::atomic<size_t> got{0};
  ServerOptions options;
  options.body_limit = 1000;
  Serve(
      [&](ResponseWriter& w, Request& r) {
        ++served;
        got = r.body.size();
        w.Write("ok");
      },
      options);
  {
    Client c = Unix();
    EXPECT_EQ(c.Do("POST", "/b", std::string(1000, 'x')).status, 200);
    EXPECT_EQ(got.load(), 1000u);
  }
  struct Case {
    std::string name;
    std::string request;
  } cases[] = {
      {"by its length",
       "POST /b HTTP/1.1\r\nHost: q\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'x')},
      {"in chunks", "POST /b HTTP/1.1\r\nHost: q\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        fmt::format("{:x}\r\n{}\r\n", 600, std::string(600, 'x')) +
                        fmt::format("{:x}\r\n{}\r\n", 600, std::string(600, 'y')) + "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Client client = TCP();
    client.SendRaw(c.request);
    auto res = client.Read();
    EXPECT_EQ(res.status, 400) << c.name;
    auto e = nlohmann::json::parse(res.body);
    EXPECT_EQ(e["error"]["reason"]["key"], "host.request_body_over_bytes") << c.name;
    EXPECT_EQ(e["error"]["message"], "request body is over 1000 bytes");
    EXPECT_FALSE(res.keep_alive);
    EXPECT_TRUE(client.ServerClosed()) << c.name;
  }
  EXPECT_EQ(served.load(), 1) << "no handler sees a body over the limit";
}

TEST_F(ServerTest, ABodyOverTheHandlersLimit) {
  Serve([](ResponseWriter& w, Request& r) {
    api::WriteMeta meta;
    if (!DecodeUpTo(w, r, &meta, 20)) return;
    Respond(w, meta);
  });
  Client c = Unix();
  std::string fits = R"({"command_id":"abc"})";  // 20 bytes
  auto ok = c.Do("POST", "/d", fits);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, fits + "\n");
  auto over = c.Do("POST", "/d", fits + " ");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(nlohmann::json::parse(over.body)["error"]["message"], "request body is over 20 bytes");
  EXPECT_EQ(c.Do("POST", "/d", fits).status, 200) << "the connection serves on";
}

TEST_F(ServerTest, AHeaderOverTheLimit) {
  ServerOptions options;
  options.header_limit = 512;
  Serve([](ResponseWriter& w, Request&) { w.Write("ok"); }, options);
  Client c = Unix();
  EXPECT_EQ(c.Do("GET", "/h", "", {{"X-Small", "1"}}).status, 200);
  auto res = c.Do("GET", "/h", "", {{"X-Large", std::string(1000, 'a')}});
  EXPECT_EQ(res.status, 431);
  EXPECT_TRUE(c.ServerClosed());
}

TEST_F(ServerTest, MalformedRequestsEndTheConnection) {
  Serve([](ResponseWriter& w, Request&) { w.Write("ok"); });
  for (std::string raw : {"NOT HTTP AT ALL\r\n\r\n", "GET relative HTTP/1.1\r\nHost: q\r\n\r\n"}) {
    Client c = Unix();
    c.SendRaw(raw);
    EXPECT_EQ(c.Read().status, 400) << raw;
    EXPECT_TRUE(c.ServerClosed());
  }
}

TEST_F(ServerTest, ExpectContinue) {
  Serve([](ResponseWriter& w, Request& r) { w.Write(r.body); });
  Client c = TCP();
  c.SendRaw("POST /e HTTP/1.1\r\nHost: q\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.Read().status, 100);
  c.SendRaw("hello");
  auto res = c.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello");
}

TEST_F(ServerTest, AnswersLargeFlushedAndHead) {
  std::string big(300 << 10, 'z');
  Serve([&](ResponseWriter& w, Request& r) {
    if (r.path == "/big") {
      w.Write(big);
    } else if (r.path == "/flushed") {
      w.Write("part1,");
      w.Flush();
      w.Write("part2");
    } else if (r.path == "/declared") {
      // A length of its own: sent as it is, in pieces, however long.
      w.Headers().Set("Content-Length", std::to_string(big.size()));
      if (r.method != "HEAD") {
        for (size_t at = 0; at < big.size(); at += 1000) w.Write(big.substr(at, 1000));
      }
    } else if (r.path == "/short") {
      w.Headers().Set("Content-Length", "100");
      w.Write("only ten b");
    } else if (r.path == "/nocontent") {
      w.WriteHeader(204);
      w.Write("dropped");
    } else {
      w.Write("twelve bytes");
    }
  });
  Client c = Unix();
  auto res = c.Do("GET", "/big");
  EXPECT_EQ(res.body.size(), big.size());
  EXPECT_TRUE(res.chunked) << "an answer past the buffer goes on in chunks";
  res = c.Do("GET", "/flushed");
  EXPECT_EQ(res.body, "part1,part2");
  EXPECT_TRUE(res.chunked);
  res = c.Do("GET", "/nocontent");
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  res = c.Do("GET", "/declared");
  EXPECT_EQ(res.body, big);
  EXPECT_FALSE(res.chunked) << "a length the handler set frames the answer";
  EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(big.size()));
  res = c.Do("HEAD", "/declared");
  EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(res.body, "");
  res = c.Do("HEAD", "/small");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Content-Length"), "12");
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(c.Do("GET", "/small").body, "twelve bytes") << "HEAD sent no body bytes";
  // An answer that ends short of its own length ends the connection: the client sees it cut.
  Client cut = Unix();
  EXPECT_ANY_THROW(cut.Do("GET", "/short"));
}

TEST_F(ServerTest, AHandlerThatThrows) {
  Serve([](ResponseWriter& w, Request& r) {
    if (r.path == "/late") {
      w.Write("begun");
      w.Flush();
    }
    throw std::runtime_error("handler broke");
  });
  Client c = Unix();
  auto res = c.Do("GET", "/early");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(nlohmann::json::parse(res.body)["error"]["message"], "internal error");
  EXPECT_TRUE(c.ServerClosed());

  Client late = Unix();
  EXPECT_TRUE(base::ThrowsText([&] { late.Do("GET", "/late"); }, "test client: reading the answer"))
      << "a cut answer is not a whole one";
}

TEST_F(ServerTest, AStreamToASlowReader) {
  constexpr int kEvents = 200;
  std::string payload(8 << 10, 'p');
  std::atomic<int> sent{0};
  std::atomic<bool> failed{false};
  std::atomic<pid_t> sender{0};
  Serve([&](ResponseWriter& w, Request& r) {
    sender = platform::testing::ThreadId();
    Stream(w, r, [&](EventSender& send) {
      for (int i = 0; i < kEvents; ++i) {
        try {
          send.SendJSON("n", fmt::format("[{},\"{}\"]", i, payload));
        } catch (...) {
          failed = true;
          throw;
        }
        ++sent;
      }
    });
  });
  Client c = Unix();
  c.SetReceiveBuffer(4096);
  auto head = c.Start("GET", "/host/v1/events");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header.Get("Cache-Control"), "no-store");
  for (int i = 0; i < kEvents; ++i) {
    // Falls behind now and then: reads on only once the server waits for room to send (or has
    // sent everything).
    if (i % 20 == 0) {
      EXPECT_TRUE(platform::testing::Await([&] {
        return sent == kEvents ||
               platform::testing::SleepingIn(sender, platform::testing::kPollWait);
      })) << i;
    }
    auto frame = c.NextEvent();
    ASSERT_TRUE(frame.has_value()) << i;
    ASSERT_EQ(*frame, fmt::format("event: n\ndata: [{},\"{}\"]\n\n", i, payload)) << i;
  }
  EXPECT_FALSE(c.NextEvent().has_value()) << "the stream ends when its body returns";
  EXPECT_EQ(sent.load(), kEvents);
  EXPECT_FALSE(failed.load());
}

TEST_F(ServerTest, AStreamWhoseClientGoesAway) {
  for (bool unix : {true, false}) {
    base::Signal saw_cancel, send_failed;
    Serve([&](ResponseWriter& w, Request& r) {
      Stream(w, r, [&](EventSender& send) {
        try {
          send.SendJSON("hello", "{}");
        } catch (const base::Error&) {
          // The client may be gone before the last bytes of the event are written: that too
          // cancels the request.
        }
        if (AwaitCancel(r)) saw_cancel.Notify();
        // Sending into a connection whose client has gone fails, sooner or later.
        try {
          for (int i = 0; i < 10000; ++i) send.SendJSON("more", std::string(1024, '1'));
        } catch (const base::Error&) {
          send_failed.Notify();
        }
      });
    });
    Client c = unix ? Unix() : TCP();
    c.Start("GET", "/host/v1/events");
    ASSERT_EQ(c.NextEvent().value_or(""), "event: hello\ndata: {}\n\n");
    // Over TCP only a reset tells a client gone from one that has only stopped sending.
    if (unix) {
      c.Close();
    } else {
      c.Reset();
    }
    auto within = base::Context().WithTimeout(20s);
    EXPECT_TRUE(saw_cancel.Wait(within)) << unix;
    EXPECT_TRUE(send_failed.Wait(within)) << unix;
    server_.reset();
  }
}

TEST_F(ServerTest, AHeldRequestSeesItsClientGo) {
  // Over TCP a close looks like a half-close until a write brings back a reset: a client gone
  // before anything is written is seen by its reset.
  struct Case {
    std::string name;
    bool unix;
    std::function<void(Client&)> go;
  } cases[] = {
      {"unix close", true, [](Client& c) { c.Close(); }},
      {"unix shutdown both ways", true, [](Client& c) { c.Shutdown(SHUT_RDWR); }},
      {"tcp reset", false, [](Client& c) { c.Reset(); }},
  };
  for (const auto& tc : cases) {
    base::Signal entered, saw_cancel;
    Serve([&](ResponseWriter&, Request& r) {
      entered.Notify();
      if (AwaitCancel(r)) saw_cancel.Notify();
    });
    Client c = tc.unix ? Unix() : TCP();
    c.SendRaw("GET /-/lease HTTP/1.1\r\nHost: q\r\n\r\n");
    // The client goes only once its request is held.
    ASSERT_TRUE(entered.Wait(base::Context().WithTimeout(20s))) << tc.name;
    EXPECT_FALSE(saw_cancel.Notified());
    tc.go(c);
    EXPECT_TRUE(saw_cancel.Wait(base::Context().WithTimeout(20s))) << tc.name;
    server_.reset();
  }
}

// Requests answered at once, before and while another is held, leave the held one watched: its
// client's going is still seen.
TEST_F(ServerTest, AHeldRequestSeesItsClientGoWhileOthersComeAndGo) {
  base::Signal entered, saw_cancel;
  Serve([&](ResponseWriter&, Request& r) {
    if (r.path != "/hold") return;
    entered.Notify();
    if (AwaitCancel(r)) saw_cancel.Notify();
  });
  Client quick = Unix();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(quick.Do("GET", "/quick").status, 200);
  Client held = Unix();
  held.SendRaw("GET /hold HTTP/1.1\r\nHost: q\r\n\r\n");
  ASSERT_TRUE(entered.Wait(base::Context().WithTimeout(20s)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(quick.Do("GET", "/quick").status, 200);
  EXPECT_FALSE(saw_cancel.Notified());
  held.Close();
  EXPECT_TRUE(saw_cancel.Wait(base::Context().WithTimeout(20s)));
  server_.reset();
}

TEST_F(ServerTest, AHalfClosedClientGetsItsAnswer) {
  for (bool unix : {true, false}) {
    base::Signal first_in, second_in, second_cancelled, release;
    Serve([&](ResponseWriter& w, Request& r) {
      if (r.path == "/first") {
        first_in.Notify();
        release.Wait(base::Context().WithTimeout(20s));
        w.Write(r.context.Cancelled() ? "cancelled" : "answered");
        return;
      }
      second_in.Notify();
      if (AwaitCancel(r)) second_cancelled.Notify();
    });
    Client first = unix ? Unix() : TCP();
    first.SendRaw("GET /first HTTP/1.1\r\nHost: q\r\n\r\n");
    ASSERT_TRUE(first_in.Wait(base::Context().WithTimeout(20s)));
    Client second = unix ? Unix() : TCP();
    second.SendRaw("GET /second HTTP/1.1\r\nHost: q\r\n\r\n");
    ASSERT_TRUE(second_in.Wait(base::Context().WithTimeout(20s)));

    first.Shutdown(SHUT_WR);  // as `nc -N` does once it has sent the request
    // A hang-up after the half-close: by the time the server has seen this one, it has seen the
    // half-close as well.
    if (unix) {
      second.Close();
    } else {
      second.Reset();
    }
    ASSERT_TRUE(second_cancelled.Wait(base::Context().WithTimeout(20s))) << unix;
    release.Notify();
    auto res = first.Read();
    EXPECT_EQ(res.status, 200) << unix;
    EXPECT_EQ(res.body, "answered") << unix;
    EXPECT_TRUE(first.ServerClosed()) << "no next request can come from it";
    server_.reset();
  }
}

TEST_F(ServerTest, CloseEndsOpenConnectionsAndStopsAccepting) {
  base::Signal entered, saw_cancel;
  Serve([&](ResponseWriter&, Request& r) {
    if (r.path != "/hold") return;
    entered.Notify();
    if (AwaitCancel(r)) saw_cancel.Notify();
  });
  Client idle = Unix();
  EXPECT_EQ(idle.Do("GET", "/quick").status, 200);
  Client held = TCP();
  held.SendRaw("GET /hold HTTP/1.1\r\nHost: q\r\n\r\n");
  ASSERT_TRUE(entered.Wait(base::Context().WithTimeout(20s)));

  server_->Close();
  EXPECT_TRUE(saw_cancel.Notified()) << "Close waits for the handler, which saw the cancel";
  EXPECT_TRUE(idle.ServerClosed());
  EXPECT_TRUE(held.ServerClosed());
  EXPECT_EQ(server_->OpenConnections(), 0u);
  EXPECT_FALSE(std::filesystem::exists(socket_)) << "the socket file goes with the server";
  EXPECT_TRUE(base::ThrowsErrno([&] { Client::TCP(port_); }, ECONNREFUSED));
  server_->Close();  // again: nothing more to do
}

TEST_F(ServerTest, TheSocketIsTheOwnersOnly) {
  Serve([](ResponseWriter&, Request&) {});
  EXPECT_EQ(std::filesystem::status(socket_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Server other(std::make_shared<HandlerFunc>([](ResponseWriter&, Request&) {}));
  EXPECT_TRUE(base::ThrowsErrno([&] { other.ListenUnix(socket_); }, EADDRINUSE))
      << "the path is taken";
  EXPECT_TRUE(base::ThrowsText([&] { other.ListenTCP("localhost", 0); }, "is not an IP address"));
}

// The connection hook's place for the connection, for the deadline test.
const char kTestConnKey = 0;

TEST_F(ServerTest, AWriteDeadlineEndsAStuckAnswer) {
  base::Signal write_failed, saw_cancel;
  ServerOptions options;
  options.connection_context = [](ConnContext cc, Connection& conn) {
    return cc.With(&kTestConnKey, &conn);
  };
  Serve(
      [&](ResponseWriter& w, Request& r) {
        auto& cw = dynamic_cast<ConnectionWriter&>(w);
        auto* conn = static_cast<Connection*>(cw.ConnectionContext().Value(&kTestConnKey));
        conn->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms);
        std::string chunk(1 << 20, 'w');
        try {
          for (int i = 0; i < 256; ++i) {
            w.Write(chunk);
            w.Flush();
          }
        } catch (const base::Error&) {
          if (r.context.Cancelled()) saw_cancel.Notify();
          write_failed.Notify();
        }
      },
      options);
  Client c = Unix();
  c.SetReceiveBuffer(4096);
  c.Start("GET", "/never-read");
  EXPECT_TRUE(write_failed.Wait(base::Context().WithTimeout(30s)));
  EXPECT_TRUE(saw_cancel.Notified()) << "a connection that cannot be written is cancelled";
}

// What a connection hook makes for its connection is there for each request on it, its own on
// each connection, and goes when the connection ends, not before.
TEST_F(ServerTest, AConnectionsOwnValueLivesAsLongAsTheConnection) {
  // Tells the test when it goes.
  struct Own {
    Own(int n, std::shared_ptr<base::Signal> g) : number(n), gone(std::move(g)) {}
    ~Own() { gone->Notify(); }
    int number;
    std::shared_ptr<base::Signal> gone;
  };
  static const char kOwnKey = 0;
  std::mutex mu;
  std::vector<std::shared_ptr<base::Signal>> gone;  // guarded by mu, one per connection
  ServerOptions options;
  options.connection_context = [&](ConnContext cc, Connection& conn) {
    std::lock_guard lock(mu);
    gone.push_back(std::make_shared<base::Signal>());
    auto own = std::make_shared<Own>(static_cast<int>(gone.size()), gone.back());
    return StreamConnection(std::move(cc), conn).With(&kOwnKey, std::move(own));
  };
  Serve(
      [](ResponseWriter& w, Request&) {
        auto& cw = dynamic_cast<ConnectionWriter&>(w);
        auto* own = static_cast<Own*>(cw.ConnectionContext().Value(&kOwnKey));
        w.Write(own == nullptr ? "none" : std::to_string(own->number));
      },
      options);
  Client first = Unix();
  EXPECT_EQ(first.Do("GET", "/").body, "1");
  Client second = Unix();
  EXPECT_EQ(second.Do("GET", "/").body, "2");
  EXPECT_EQ(first.Do("GET", "/").body, "1") << "kept for the next request on its connection";
  std::shared_ptr<base::Signal> first_gone;
  {
    std::lock_guard lock(mu);
    first_gone = gone[0];
  }
  EXPECT_FALSE(first_gone->Notified());
  first.Close();
  EXPECT_TRUE(first_gone->Wait(base::Context().WithTimeout(20s)));
  EXPECT_EQ(second.Do("GET", "/").body, "2");
}

TEST_F(ServerTest, ManyClientsAtOnce) {
  Serve([](ResponseWriter& w, Request& r) { w.Write(r.path); });
  std::vector<std::jthread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Client c = t % 2 ? Unix() : TCP();
      for (int i = 0; i < 20; ++i) {
        std::string path = fmt::format("/c{}/{}", t, i);
        if (c.Do("GET", path).body == path) ++right;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(right.load(), 160);
}

TEST_F(ServerTest, TheBoundsOfARequest) {
  std::atomic<int> served{0};
  Serve([&](ResponseWriter& w, Request& r) {
    ++served;
    w.Write(r.path);
  });
  const std::string chunked = "POST /c HTTP/1.1\r\nHost: q\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: q\r\n\r\n";
  std::string fields;
  for (int i = 0; i < 300; ++i) fields += fmt::format("X-F{}: 1\r\n", i);
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"a field over 64 KiB, under the header limit",
       "GET /f HTTP/1.1\r\nHost: q\r\nX-Big: " + std::string(65 << 10, 'a') + "\r\n\r\n", 431},
      {"more than 256 fields", "GET /f HTTP/1.1\r\nHost: q\r\n" + fields + "\r\n", 431},
      {"a chunk extension that never ends", chunked + "5;ext=" + std::string(100 << 10, 'e'), 400},
      {"a chunk size that is no number", chunked + "zz\r\nhello\r\n0\r\n\r\n", 400},
      {"a chunk size past 64 bits", chunked + "10000000000000000\r\nhello\r\n0\r\n\r\n", 400},
      {"no CRLF after a chunk's data", chunked + "5\r\nhelloXY0\r\n\r\n", 400},
      {"trailers that never end",
       chunked + "5\r\nhello\r\n0\r\nX-T: " + std::string(100 << 10, 't'), 400},
      {"a trailer that is no field", chunked + "0\r\nnot a field\r\n\r\n", 400},
      {"a last coding other than chunked",
       "POST /c HTTP/1.1\r\nHost: q\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 400},
      {"a coding without chunked",
       "POST /c HTTP/1.1\r\nHost: q\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    Client c = i % 2 ? Unix() : TCP();
    c.SendRaw(tc.request);
    testing::Response res;
    try {
      res = c.Read();
    } catch (const base::Error& e) {
      ADD_FAILURE() << tc.name << ": " << e.what();
      continue;
    }
    EXPECT_EQ(res.status, tc.status) << tc.name;
    EXPECT_FALSE(res.keep_alive) << tc.name;
    EXPECT_TRUE(c.ServerClosed()) << tc.name;
  }
  EXPECT_EQ(served.load(), 0) << "no handler sees these, nor a request smuggled in a body";

  // Up to the bounds, all is served.
  Client c = Unix();
  auto res = c.Do("GET", "/fits", "", {{"X-Big", std::string((64 << 10) - 5, 'a')}});
  EXPECT_EQ(res.status, 200);
  c.SendRaw(chunked + "5;ext=" + std::string(32 << 10, 'e') + "\r\nhello\r\n0\r\nX-T: 1\r\n\r\n");
  EXPECT_EQ(c.Read().body, "/c");
}

TEST_F(ServerTest, AHeadMustArriveInTime) {
  ServerOptions options;
  options.head_timeout = 300ms;
  Serve([](ResponseWriter& w, Request& r) { w.Write(r.path); }, options);
  // Waits between requests under the idle timeout (two minutes) alone, from before the slow
  // head below starts.
  Client idle = Unix();
  EXPECT_EQ(idle.Do("GET", "/first").status, 200);

  Client slow = Unix();
  slow.SendRaw("GET /slow HTTP/1.1\r\nHost: q\r\n");  // and never the end of its head
  EXPECT_TRUE(slow.ServerClosed()) << "within the client's read time of a few seconds";
  EXPECT_EQ(idle.Do("GET", "/second").body, "/second");
}

TEST_F(ServerTest, AStuckAnswerEndsAtTheWriteTimeout) {
  ServerOptions defaults;
  EXPECT_EQ(defaults.write_timeout, 5s) << "so that by default no stuck client holds a thread";
  EXPECT_EQ(defaults.head_timeout, 10s);

  base::Signal send_failed, saw_cancel;
  ServerOptions options;
  options.write_timeout = 300ms;
  // Without StreamConnection, whose events set a deadline of their own.
  options.connection_context = [](ConnContext cc, Connection&) { return cc; };
  Serve(
      [&](ResponseWriter& w, Request& r) {
        Stream(w, r, [&](EventSender& send) {
          std::string payload = "\"" + std::string(64 << 10, 'e') + "\"";
          try {
            for (int i = 0; i < 4096; ++i) send.SendJSON("big", payload);
          } catch (const base::Error&) {
            if (r.context.Cancelled()) saw_cancel.Notify();
            send_failed.Notify();
          }
        });
      },
      options);
  Client c = Unix();
  c.SetReceiveBuffer(4096);
  c.Start("GET", "/never-read");
  EXPECT_TRUE(send_failed.Wait(base::Context().WithTimeout(30s)));
  EXPECT_TRUE(saw_cancel.Notified()) << "the stream ends with its request cancelled";
}

TEST_F(ServerTest, AConnectionWithoutAThreadIsRefusedAlone) {
  LogCapture log;
  std::atomic<int> fail{0};
  ServerOptions options;
  options.idle_threads = 0;  // each connection starts a thread
  options.start_thread = [&](std::function<void()> fn) {
    if (fail > 0) {
      --fail;
      throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    }
    return std::jthread(std::move(fn));
  };
  Serve([](ResponseWriter& w, Request& r) { w.Write(r.path); }, options);
  for (int burst = 0; burst < 2; ++burst) {
    fail = 3;
    for (int i = 0; i < 3; ++i) {
      Client refused = Unix();
      EXPECT_TRUE(refused.ServerClosed()) << burst << " " << i;
    }
    EXPECT_EQ(Unix().Do("GET", "/after").body, "/after") << "the server serves on";
  }
  EXPECT_EQ(Count(log.Messages(), "no thread could be started"), 2u) << "once a burst";
}

TEST_F(ServerTest, TheConnectionLimit) {
  LogCapture log;
  std::atomic<int> holding{0};
  base::Signal release;
  ServerOptions options;
  options.connection_limit = 2;
  Serve(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++holding;
          release.Wait(base::Context().WithTimeout(30s));
        }
        w.Write(r.path);
      },
      options);
  // Requests in progress, which never give way to a newcomer.
  Client a = Unix();
  a.SendRaw("GET /hold HTTP/1.1\r\nHost: q\r\n\r\n");
  Client b = TCP();
  b.SendRaw("GET /hold HTTP/1.1\r\nHost: q\r\n\r\n");
  ASSERT_TRUE(platform::testing::Await([&] { return holding == 2; }));
  for (bool unix : {true, false}) {
    Client over = unix ? Unix() : TCP();
    auto res = over.Read();
    EXPECT_TRUE(RefusedBusy(res)) << unix;
    EXPECT_FALSE(res.keep_alive);
    EXPECT_TRUE(over.ServerClosed());
  }
  EXPECT_EQ(server_->OpenConnections(), 2u);
  release.Notify();
  EXPECT_EQ(a.Read().body, "/hold");
  EXPECT_EQ(b.Read().body, "/hold");
  EXPECT_EQ(a.Do("GET", "/a2").body, "/a2") << "those held are served on";

  a.Close();
  ASSERT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 1; }));
  Client c = TCP();
  EXPECT_EQ(c.Do("GET", "/c").body, "/c") << "a place that came free is taken";
  EXPECT_EQ(Count(log.Messages(), "as many are held as the server keeps"), 1u);
}

TEST_F(ServerTest, TheBoundOfBodiesHeldAtOnce) {
  base::Signal entered, release;
  ServerOptions options;
  options.bodies_limit = 1000;
  Serve(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          entered.Notify();
          release.Wait(base::Context().WithTimeout(20s));
        }
        w.Write(std::to_string(r.body.size()));
      },
      options);
  Client holder = Unix();
  holder.SendRaw("POST /hold HTTP/1.1\r\nHost: q\r\nContent-Length: 600\r\n\r\n" +
                 std::string(600, 'h'));
  ASSERT_TRUE(entered.Wait(base::Context().WithTimeout(20s)));

  struct Case {
    std::string name;
    std::string request;
  } cases[] = {
      {"by its length",
       "POST /b HTTP/1.1\r\nHost: q\r\nContent-Length: 600\r\n\r\n" + std::string(600, 'x')},
      {"by its length, waiting to send",
       "POST /b HTTP/1.1\r\nHost: q\r\nContent-Length: 600\r\nExpect: 100-continue\r\n\r\n"},
      {"in chunks", "POST /b HTTP/1.1\r\nHost: q\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        fmt::format("{:x}\r\n{}\r\n", 300, std::string(300, 'x')) +
                        fmt::format("{:x}\r\n{}\r\n", 300, std::string(300, 'y')) + "0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    Client c = TCP();
    c.SendRaw(tc.request);
    auto res = c.Read();
    EXPECT_TRUE(RefusedBusy(res)) << tc.name;
    EXPECT_TRUE(c.ServerClosed()) << tc.name;
  }
  release.Notify();
  EXPECT_EQ(holder.Read().body, "600");

  // All that was taken came back, from the refused requests too.
  Client c = Unix();
  EXPECT_EQ(c.Do("POST", "/b", std::string(1000, 'z')).body, "1000");
  c.SendRaw("POST /b HTTP/1.1\r\nHost: q\r\nTransfer-Encoding: chunked\r\n\r\n" +
            fmt::format("{:x}\r\n{}\r\n", 300, std::string(300, 'x')) +
            fmt::format("{:x}\r\n{}\r\n", 300, std::string(300, 'y')) + "0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "600");
}

TEST_F(ServerTest, AnEndingThreadHoldsUpNoAccept) {
  base::Signal exiting, let_go;
  std::atomic<bool> hold_next{true};
  ServerOptions options;
  options.idle_threads = 0;  // a thread ends with its connection
  // The first connection's thread is slow to end once its connection has.
  options.start_thread = [&](std::function<void()> fn) {
    bool hold = hold_next.exchange(false);
    return std::jthread([fn = std::move(fn), hold, &exiting, &let_go] {
      fn();
      if (!hold) return;
      exiting.Notify();
      let_go.Wait(base::Context().WithTimeout(30s));
    });
  };
  Serve([](ResponseWriter& w, Request& r) { w.Write(r.path); }, options);
  {
    Client first = Unix();
    EXPECT_EQ(first.Do("GET", "/first").status, 200);
  }
  ASSERT_TRUE(exiting.Wait(base::Context().WithTimeout(20s)));
  Client next = Unix();
  EXPECT_EQ(next.Do("GET", "/next").body, "/next") << "served while the other thread ends";
  EXPECT_EQ(server_->OpenConnections(), 2u) << "an ending connection counts until joined";
  let_go.Notify();
  EXPECT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 1; }));
}

// Starts connection threads as the server would, counting those started and those whose body
// has returned; while fail is above 0, each start fails instead.
struct CountedThreads {
  std::atomic<int> started{0}, ended{0}, fail{0};
  std::function<std::jthread(std::function<void()>)> Starter() {
    return [this](std::function<void()> fn) {
      if (fail > 0) {
        --fail;
        throw std::system_error(EAGAIN, std::generic_category(), "no thread");
      }
      ++started;
      return std::jthread([this, fn = std::move(fn)] {
        fn();
        ++ended;
      });
    };
  }
};

// Options whose connection threads the counter starts, with at most that many left waiting.
ServerOptions CountedOptions(CountedThreads& threads,
                             size_t idle_threads = ServerOptions{}.idle_threads) {
  ServerOptions options;
  options.idle_threads = idle_threads;
  options.start_thread = threads.Starter();
  return options;
}

// A handler that holds each request on "/hold" until the test lets it go, counting them.
struct Holds {
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;                         // guarded by mu
  bool released = false;                   // guarded by mu
  std::vector<std::thread::id> served_on;  // guarded by mu

  HandlerFunc::Fn Handler() {
    return [this](ResponseWriter& w, Request& r) {
      std::unique_lock lock(mu);
      served_on.push_back(std::this_thread::get_id());
      if (r.path == "/hold") {
        ++holding;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return released; });
        --holding;
      }
      lock.unlock();
      w.Write(r.path);
    };
  }
  bool AwaitHolding(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return holding == n; });
  }
  void Release(bool release) {
    std::lock_guard lock(mu);
    released = release;
    cv.notify_all();
  }
};

// The server's threads count themselves into `threads` and serve from `holds` to their end, which
// comes as the server closes in TearDown: both outlive it.
class ServerThreadsTest : public ServerTest {
 protected:
  CountedThreads threads;
  Holds holds;
};

TEST_F(ServerThreadsTest, ConnectionsAreServedByAThreadThatWaits) {
  Serve(holds.Handler(), CountedOptions(threads));
  for (int i = 0; i < 4; ++i) {
    {
      Client c = i % 2 == 0 ? Unix() : TCP();
      EXPECT_EQ(c.Do("GET", "/one").body, "/one") << i;
      EXPECT_EQ(c.Do("GET", "/two").body, "/two") << i << " kept alive";
    }
    // The place is free, and the thread waits for the next connection, in one step.
    ASSERT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 0; }));
  }
  EXPECT_EQ(threads.started.load(), 1);
  EXPECT_EQ(threads.ended.load(), 0) << "the thread waits on";
  std::lock_guard lock(holds.mu);
  ASSERT_EQ(holds.served_on.size(), 8u);
  EXPECT_EQ(std::count(holds.served_on.begin(), holds.served_on.end(), holds.served_on[0]), 8);
}

TEST_F(ServerThreadsTest, ABurstBeyondTheThreadsThatWait) {
  Serve(holds.Handler(), CountedOptions(threads, 2));
  // Each burst holds five requests at once; two threads are left waiting after it, and the
  // next burst starts only the three more it needs.
  for (int burst = 0; burst < 2; ++burst) {
    holds.Release(false);
    std::vector<Client> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(i % 2 == 0 ? Unix() : TCP());
      clients.back().SendRaw("GET /hold HTTP/1.1\r\nHost: q\r\n\r\n");
    }
    ASSERT_TRUE(holds.AwaitHolding(5)) << burst;
    EXPECT_EQ(threads.started.load(), 5 + 3 * burst) << burst;
    EXPECT_EQ(server_->OpenConnections(), 5u) << burst;
    holds.Release(true);
    for (Client& c : clients) EXPECT_EQ(c.Read().body, "/hold") << burst;
    clients.clear();
    ASSERT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 0; }));
    ASSERT_TRUE(platform::testing::Await([&] { return threads.ended == 3 * (burst + 1); }))
        << "those beyond the two that wait end: " << threads.ended.load();
  }
  EXPECT_EQ(Unix().Do("GET", "/after").body, "/after");
  EXPECT_EQ(threads.started.load(), 8);
}

TEST_F(ServerThreadsTest, CloseEndsTheThreadsThatWait) {
  Serve(holds.Handler(), CountedOptions(threads));
  {
    std::vector<Client> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(Unix());
      clients.back().SendRaw("GET /hold HTTP/1.1\r\nHost: q\r\n\r\n");
    }
    ASSERT_TRUE(holds.AwaitHolding(3));
    holds.Release(true);
    for (Client& c : clients) EXPECT_EQ(c.Read().body, "/hold");
  }
  ASSERT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 0; }));
  // One more connection, idle between requests, besides the three threads that wait.
  Client kept = TCP();
  EXPECT_EQ(kept.Do("GET", "/kept").body, "/kept");
  EXPECT_EQ(threads.started.load(), 3);
  EXPECT_EQ(threads.ended.load(), 0);

  server_->Close();
  EXPECT_EQ(threads.ended.load(), 3) << "every thread has ended as Close returns";
  EXPECT_EQ(server_->OpenConnections(), 0u);
  EXPECT_TRUE(kept.ServerClosed());
  EXPECT_TRUE(base::ThrowsErrno([&] { Client::TCP(port_); }, ECONNREFUSED));
}

TEST_F(ServerThreadsTest, AConnectionThatFindsNoThreadWaitingNorOneToStart) {
  LogCapture log;
  Serve(holds.Handler(), CountedOptions(threads, 1));
  EXPECT_EQ(Unix().Do("GET", "/first").body, "/first");
  ASSERT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 0; }));

  threads.fail = 1000;  // no thread can be started from now on
  Client held = TCP();
  held.SendRaw("GET /hold HTTP/1.1\r\nHost: q\r\n\r\n");
  ASSERT_TRUE(holds.AwaitHolding(1)) << "served by the thread that waited";
  for (int i = 0; i < 2; ++i) {
    Client refused = Unix();
    EXPECT_TRUE(refused.ServerClosed()) << i;
  }
  EXPECT_EQ(Count(log.Messages(), "no thread could be started"), 1u);
  holds.Release(true);
  EXPECT_EQ(held.Read().body, "/hold");
  held.Close();
  ASSERT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 0; }));
  EXPECT_EQ(Unix().Do("GET", "/after").body, "/after") << "the thread waits again";
  EXPECT_EQ(threads.started.load(), 1);
}

// The head a lease answers with before it holds its connection.
constexpr std::string_view kRawHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";

std::unique_ptr<Hijacked> TakeOver(ResponseWriter& w) {
  return dynamic_cast<Hijacker&>(w).Hijack();
}

TEST_F(ServerTest, SilentConnectionsGiveWayToARequest) {
  Serve([](ResponseWriter& w, Request& r) { w.Write(r.path); });
  const size_t limit = ServerOptions{}.connection_limit;
  std::vector<Client> silent;
  for (size_t i = 0; i < limit; ++i) silent.push_back(Unix());
  ASSERT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == limit; }));
  auto res = Unix().Do("GET", "/heard");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "/heard");
  EXPECT_TRUE(silent.front().ServerClosed()) << "the one silent longest gave way";
}

TEST_F(ServerTest, HeldLeasesAndStreamsLeaveRequestsTheirPlaces) {
  Serve([](ResponseWriter& w, Request& r) {
    if (r.path == "/-/lease") {
      auto conn = TakeOver(w);
      conn->Write(kRawHead);
      char b;
      conn->Read(&b, 1);
    } else if (r.path == "/events") {
      Stream(w, r, [&](EventSender& send) {
        send.SendJSON("hello", "{}");
        AwaitCancel(r, 60s);
      });
    } else {
      w.Write(r.path);
    }
  });
  const size_t limit = ServerOptions{}.connection_limit;
  std::vector<Client> held;
  for (size_t i = 0; i < limit; ++i) {
    held.push_back(Unix());
    ASSERT_EQ(held.back().Start("GET", "/-/lease").status, 200) << i;
  }
  EXPECT_EQ(Unix().Do("GET", "/after-leases").status, 200);
  for (size_t i = 0; i < limit; ++i) {
    held.push_back(Unix());
    ASSERT_EQ(held.back().Start("GET", "/events").status, 200) << i;
    ASSERT_TRUE(held.back().NextEvent().has_value()) << i;
  }
  EXPECT_EQ(Unix().Do("GET", "/after-streams").status, 200);
}

TEST_F(ServerTest, TheConnectionWaitingLongestGivesWay) {
  std::atomic<int> holding{0};
  base::Signal release;
  ServerOptions options;
  options.connection_limit = 3;
  Serve(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++holding;
          release.Wait(base::Context().WithTimeout(30s));
        }
        w.Write(r.path);
      },
      options);
  Client busy = Unix();
  busy.SendRaw("GET /hold HTTP/1.1\r\nHost: q\r\n\r\n");
  ASSERT_TRUE(platform::testing::Await([&] { return holding == 1; }));
  Client silent = TCP();
  ASSERT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 2; }));
  Client kept = Unix();
  EXPECT_EQ(kept.Do("GET", "/kept").status, 200);
  ASSERT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 3; }));

  Client first = Unix();
  EXPECT_EQ(first.Do("GET", "/first").body, "/first");
  EXPECT_TRUE(silent.ServerClosed()) << "silent since before the kept one's answer";
  // The client reads an answer before the server's thread marks the connection waiting again:
  // each answer is waited for until its connection is marked, so the marks follow the answers.
  ASSERT_TRUE(platform::testing::Await([&] { return server_->WaitingConnections() == 2; }));
  EXPECT_EQ(kept.Do("GET", "/kept-again").body, "/kept-again");
  ASSERT_TRUE(platform::testing::Await([&] { return server_->WaitingConnections() == 2; }));
  Client second = TCP();
  EXPECT_EQ(second.Do("GET", "/second").body, "/second");
  EXPECT_TRUE(first.ServerClosed()) << "its answer came before the kept one's second";
  release.Notify();
  EXPECT_EQ(busy.Read().body, "/hold") << "a request in progress never gives way";
}

TEST_F(ServerTest, LongLivedConnectionsHaveABoundOfTheirOwn) {
  base::Signal stream_ends[2];  // one a round
  std::atomic<int> round{0};
  ServerOptions options;
  options.connection_limit = 1;
  options.long_lived_limit = 1;
  Serve(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/-/lease") {
          auto conn = TakeOver(w);
          conn->Write(kRawHead);
          char b;
          conn->Read(&b, 1);
        } else if (r.path == "/events") {
          Stream(w, r, [&](EventSender& send) {
            send.SendJSON("hello", "{}");
            stream_ends[round.load()].Wait(r.context);
          });
        } else {
          w.Write(r.path);
        }
      },
      options);
  Client lease = Unix();
  ASSERT_EQ(lease.Start("GET", "/-/lease").status, 200);
  // Beyond its bound a long-lived connection takes a request's place.
  Client second = Unix();
  ASSERT_EQ(second.Start("GET", "/-/lease").status, 200);
  EXPECT_EQ(Unix().Read().status, 503);
  EXPECT_EQ(server_->OpenConnections(), 2u);

  second.Close();
  ASSERT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 1; }));
  lease.Close();
  ASSERT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 0; }));

  // A stream's connection waits for its next request among the requests' again, when it finds
  // a place there; else it ends with its answer.
  for (bool place_taken : {false, true}) {
    SCOPED_TRACE(place_taken);
    ASSERT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 0; }));
    round = place_taken ? 1 : 0;
    Client stream = Unix();
    ASSERT_EQ(stream.Start("GET", "/events").status, 200);
    ASSERT_TRUE(stream.NextEvent().has_value());
    Client plain = TCP();
    EXPECT_EQ(plain.Do("GET", "/plain").body, "/plain");
    if (!place_taken) plain.Close();
    ASSERT_TRUE(platform::testing::Await(
        [&] { return server_->OpenConnections() == (place_taken ? 2u : 1u); }));
    stream_ends[round.load()].Notify();
    EXPECT_FALSE(stream.NextEvent().has_value());
    if (place_taken) {
      EXPECT_TRUE(stream.ServerClosed());
      EXPECT_EQ(plain.Do("GET", "/plain-again").body, "/plain-again");
    } else {
      EXPECT_EQ(stream.Do("GET", "/after").body, "/after");
    }
  }
}

// Waits that hold their requests (HoldLong) take long-lived places, then places of the requests
// but never the kept ones, and are refused busy past both; a request answered at once, and a new
// connection, find room throughout.
TEST_F(ServerTest, HeldRequestsLeaveRequestsTheirKeptPlaces) {
  std::atomic<int> holding{0};
  base::Signal release;
  ServerOptions options;
  options.connection_limit = 4;
  options.long_lived_limit = 2;
  options.requests_kept = 2;
  Serve(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/wait") {
          if (!HoldLong(w)) return Fail(w, Busy());
          ++holding;
          release.Wait(r.context);
        }
        w.Write(r.path);
      },
      options);
  // Two long-lived places, then two of the four requests' places.
  std::vector<Client> waits;
  for (int i = 0; i < 4; ++i) {
    waits.push_back(i % 2 == 0 ? Unix() : TCP());
    waits.back().SendRaw("GET /wait HTTP/1.1\r\nHost: q\r\n\r\n");
    ASSERT_TRUE(platform::testing::Await([&] { return holding == i + 1; })) << i;
  }
  EXPECT_TRUE(RefusedBusy(Unix().Do("GET", "/wait"))) << "a fifth would take a kept place";
  // The kept places serve requests, on connections old and new.
  Client plain = TCP();
  for (std::string path : {"/a", "/b"}) EXPECT_EQ(plain.Do("GET", path).body, path);
  EXPECT_EQ(Unix().Do("GET", "/c").body, "/c");
  EXPECT_EQ(holding.load(), 4);

  // Answered, the waits' connections wait for their next requests in the requests' places, the
  // spilled ones where they were.
  plain.Close();
  ASSERT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 4; }));
  release.Notify();
  for (Client& c : waits) {
    EXPECT_EQ(c.Read().body, "/wait");
    EXPECT_EQ(c.Do("GET", "/after").body, "/after");
  }
}

TEST_F(ServerTest, ABodyTrickledInIsCutAtItsDeadline) {
  std::atomic<int> served{0};
  Serve([&](ResponseWriter& w, Request&) {
    ++served;
    w.Write("ok");
  });
  const base::Duration deadline = ServerOptions{}.read_timeout;
  EXPECT_LE(deadline, 10s);
  Client c = Unix();
  c.SendRaw("POST /slow HTTP/1.1\r\nHost: q\r\nContent-Length: 1048576\r\n\r\n");
  const auto began = std::chrono::steady_clock::now();
  bool cut = false;
  // 1 KiB every 50 ms, until the server stops taking it.
  while (!cut && std::chrono::steady_clock::now() - began < 20s) {
    try {
      c.SendRaw(std::string(1024, 'b'));
    } catch (const base::Error&) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut) << "still reading the body after 20 s";
  EXPECT_LT(std::chrono::steady_clock::now() - began, deadline + 3s);
  EXPECT_EQ(served.load(), 0);
}

TEST_F(ServerTest, AHandlerTakesItsConnectionOver) {
  for (bool unix : {true, false}) {
    SCOPED_TRACE(unix ? "unix" : "tcp");
    base::Signal got_byte;
    std::string byte;
    ServerOptions options;
    options.connection_limit = 1;
    Serve(
        [&](ResponseWriter& w, Request& r) {
          if (r.path != "/-/lease") return w.Write(r.path);
          std::unique_ptr<Hijacked> conn = TakeOver(w);
          conn->Write(kRawHead);
          char b;
          if (conn->Read(&b, 1) == 1) byte.assign(1, b);
          got_byte.Notify();
        },
        options);
    Client c = unix ? Unix() : TCP();
    auto res = c.Start("GET", "/-/lease");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header.Get("Connection"), "close");
    EXPECT_EQ(res.header.Get("Content-Type"), "text/plain");
    Client other = unix ? TCP() : Unix();
    EXPECT_EQ(other.Do("GET", "/other").body, "/other")
        << "a held connection takes no request's place";
    other.Close();

    c.SendRaw("x");
    ASSERT_TRUE(got_byte.Wait(base::Context().WithTimeout(20s)));
    EXPECT_EQ(byte, "x");
    EXPECT_TRUE(c.ServerClosed()) << "the connection goes with its taker";
    EXPECT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 0; }));
    server_.reset();
  }
}

TEST_F(ServerTest, AConnectionIsTakenOverOnlyBeforeItsAnswerAndOnce) {
  std::mutex mu;
  std::map<std::string, std::string> refused;  // guarded by mu: path -> the refusal's text
  auto refusal = [&](const std::string& path, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const base::Error& e) {
      std::lock_guard lock(mu);
      refused[path] = e.what();
    }
  };
  Serve([&](ResponseWriter& w, Request& r) {
    if (r.path == "/status") {
      w.WriteHeader(204);
      refusal(r.path, [&] { TakeOver(w); });
    } else if (r.path == "/body") {
      w.Write("b");
      refusal(r.path, [&] { TakeOver(w); });
    } else if (r.path == "/twice") {
      auto conn = TakeOver(w);
      refusal(r.path, [&] { TakeOver(w); });
      refusal("/twice:write", [&] { w.Write("through the writer"); });
      conn->Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string refusal;
  };
  for (const Case& tc : std::vector<Case>{
           {"/status", 204, "", "the answer has begun"},
           {"/body", 200, "b", "the answer has begun"},
           {"/twice", 200, "ok", "taken over already"},
       }) {
    SCOPED_TRACE(tc.path);
    Client c = Unix();
    auto res = c.Do("GET", tc.path);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    std::lock_guard lock(mu);
    EXPECT_NE(refused[tc.path].find(tc.refusal), std::string::npos) << refused[tc.path];
  }
  std::lock_guard lock(mu);
  EXPECT_NE(refused["/twice:write"].find("taken over"), std::string::npos)
      << "the writer sends nothing once the connection is taken";
}

// A handler that takes its connection over, keeps what came with it and the first bytes it reads
// after, and answers 204.
struct Taker {
  base::Signal taken, done;
  std::atomic<int> served{0};
  std::string buffered, later;

  HandlerFunc::Fn Fn() {
    return [this](ResponseWriter& w, Request&) {
      ++served;
      auto conn = TakeOver(w);
      buffered = conn->Buffered();
      taken.Notify();
      char b[16];
      later.assign(b, conn->Read(b, sizeof b));
      conn->Write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
      done.Notify();
    };
  }
};

TEST_F(ServerTest, BytesSentPastTheRequestGoWithTheConnection) {
  Taker t;
  Serve(t.Fn());
  Client c = Unix();
  constexpr std::string_view kNext = "GET /next HTTP/1.1\r\nHost: q\r\n\r\n";
  c.SendRaw(fmt::format("GET /take HTTP/1.1\r\nHost: q\r\n\r\n{}", kNext));
  ASSERT_TRUE(t.taken.Wait(base::Context().WithTimeout(20s)));
  c.SendRaw("more");
  ASSERT_TRUE(t.done.Wait(base::Context().WithTimeout(20s)));
  EXPECT_EQ(t.buffered, kNext) << "read with the request, handed over";
  EXPECT_EQ(t.later, "more");
  EXPECT_EQ(c.Read().status, 204);
  EXPECT_EQ(t.served.load(), 1) << "the pipelined request is the taker's, not the server's";
}

TEST_F(ServerTest, ClosingATakenOverConnectionEndsItsWaits) {
  base::Signal entered;
  std::atomic<size_t> read{1};
  std::atomic<bool> write_refused{false}, cancelled{false};
  Serve([&](ResponseWriter& w, Request& r) {
    auto conn = TakeOver(w);
    std::thread reader([&] {
      char b;
      read = conn->Read(&b, 1);
    });
    if (r.path == "/by-server") entered.Notify();
    if (r.path == "/by-itself") {
      conn->Close();
      conn->Close();
    }
    reader.join();  // for /by-server, until Close of the server
    try {
      conn->Write("late");
    } catch (const base::Error&) {
      write_refused = true;
    }
    cancelled = r.context.Cancelled();
  });
  {
    Client c = Unix();
    c.SendRaw("GET /by-itself HTTP/1.1\r\nHost: q\r\n\r\n");
    EXPECT_TRUE(c.ServerClosed());
    ASSERT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 0; }));
    EXPECT_EQ(read.load(), 0u) << "a Read in another thread returns at Close";
    EXPECT_TRUE(write_refused);
  }
  read = 1;
  write_refused = false;
  Client c = TCP();
  c.SendRaw("GET /by-server HTTP/1.1\r\nHost: q\r\n\r\n");
  ASSERT_TRUE(entered.Wait(base::Context().WithTimeout(20s)));
  server_->Close();  // waits for the handler, which waits for its Read
  EXPECT_EQ(read.load(), 0u);
  EXPECT_TRUE(write_refused);
  EXPECT_TRUE(cancelled) << "the request's context ends with the server";
  EXPECT_TRUE(c.ServerClosed());
}

TEST_F(ServerTest, ATakenOverConnectionsWritesKeepTheDeadline) {
  // One outcome per way of setting the deadline: through the Connection before the take-over,
  // or on the taken connection itself (replacing one far off given to the Connection first).
  struct Outcome {
    base::Signal failed;
    std::string text;
    bool ended = false;
  } outcomes[2];
  const std::string paths[2] = {"/by-connection", "/by-itself"};
  ServerOptions options;
  options.connection_context = [](ConnContext cc, Connection& conn) {
    return cc.With(&kTestConnKey, &conn);
  };
  Serve(
      [&](ResponseWriter& w, Request& r) {
        auto& cw = dynamic_cast<ConnectionWriter&>(w);
        auto* conn = static_cast<Connection*>(cw.ConnectionContext().Value(&kTestConnKey));
        auto taken = TakeOver(w);
        Outcome& o = outcomes[r.path == paths[0] ? 0 : 1];
        if (r.path == paths[0]) {
          conn->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms);
        } else {
          conn->SetWriteDeadline(std::chrono::steady_clock::now() + 1h);
          taken->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms);
        }
        std::string chunk(1 << 20, 'w');
        try {
          for (int i = 0; i < 256; ++i) taken->Write(chunk);
        } catch (const base::Error& e) {
          o.text = e.what();
          try {
            taken->Write("x");
          } catch (const base::Error&) {
            o.ended = true;
          }
          o.failed.Notify();
        }
      },
      options);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(paths[i]);
    Client c = Unix();
    c.SetReceiveBuffer(4096);
    c.SendRaw("GET " + paths[i] + " HTTP/1.1\r\nHost: q\r\n\r\n");
    ASSERT_TRUE(outcomes[i].failed.Wait(base::Context().WithTimeout(30s)));
    EXPECT_NE(outcomes[i].text.find("deadline"), std::string::npos) << outcomes[i].text;
    EXPECT_TRUE(outcomes[i].ended) << "a write past its deadline ends the connection";
  }
}

// A graceful end closes the connections kept between requests at once; a new one, whose client
// sends its first request as it connects, is given first_request_within for it: its request is
// answered, and one that sends nothing is closed once that time has passed.
TEST_F(ServerTest, AGracefulEndClosesKeptConnectionsAtOnceAndAnswersANewOnesFirstRequest) {
  ServerOptions options;
  options.first_request_within = 10min;
  Serve([](ResponseWriter& w, Request& r) { w.Write(r.path); }, options);
  Client a = Unix();
  Client b = TCP();
  EXPECT_TRUE(a.Do("GET", "/a").keep_alive);
  EXPECT_TRUE(b.Do("GET", "/b").keep_alive);
  Client fresh = Unix();  // its request not sent yet

  bool drained = false;
  std::jthread shutdown([&] { drained = server_->Shutdown(base::Context().WithTimeout(60s)); });
  // Within the test client's read wait: well before the idle timeout.
  EXPECT_TRUE(a.ServerClosed());
  EXPECT_TRUE(b.ServerClosed());
  testing::Response res;
  ASSERT_NO_THROW(res = fresh.Do("GET", "/fresh")) << "closed before its first request";
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "/fresh");
  EXPECT_FALSE(res.keep_alive);
  shutdown.join();
  EXPECT_TRUE(drained);
  EXPECT_TRUE(fresh.ServerClosed());
  EXPECT_EQ(server_->OpenConnections(), 0u);
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_TRUE(base::ThrowsErrno([&] { Client::TCP(port_); }, ECONNREFUSED));
  EXPECT_TRUE(base::ThrowsText([&] { server_->ListenTCP("127.0.0.1", 0); }, "closed"));
  server_->Close();
  server_->Close();

  // A new connection that never sends is not waited for past that time.
  options.first_request_within = 50ms;
  Serve([](ResponseWriter& w, Request& r) { w.Write(r.path); }, options);
  Client silent = Unix();
  ASSERT_TRUE(platform::testing::Await([&] { return server_->WaitingConnections() == 1; }));
  EXPECT_TRUE(server_->Shutdown(base::Context().WithTimeout(60s)));
  EXPECT_TRUE(silent.ServerClosed());
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

// Connections that came while the accept thread was held are in the listener's queue when the
// graceful end stops accepting: they are taken and their requests answered, not reset unanswered
// as the listener closes; and so is the first request of the connection accepted last, whose
// thread starts only once the end has begun.
TEST_F(ServerTest, AGracefulEndAnswersTheConnectionsQueuedBeforeAcceptingStopped) {
  base::Signal accept_held, let_accept;
  std::atomic<int> threads{0};
  ServerOptions options;
  options.first_request_within = 10min;
  // The second connection's thread holds the Unix socket's accept thread.
  options.start_thread = [&](std::function<void()> fn) {
    if (++threads == 2) {
      accept_held.Notify();
      let_accept.Wait(base::Context().WithTimeout(30s));
    }
    return std::jthread(std::move(fn));
  };
  Serve([](ResponseWriter& w, Request& r) { w.Write(r.path); }, options);
  struct LetGo {
    base::Signal& accept;
    ~LetGo() { accept.Notify(); }
  } let_go{let_accept};
  Client probe = TCP();
  EXPECT_TRUE(probe.Do("GET", "/probe").keep_alive);
  std::vector<Client> sent;
  sent.push_back(Unix());
  ASSERT_TRUE(accept_held.Wait(base::Context().WithTimeout(20s)));
  for (int i = 0; i < 3; ++i) sent.push_back(Unix());  // queued, not accepted
  for (size_t i = 0; i < sent.size(); ++i) {
    sent[i].SendRaw(fmt::format("GET /sent{} HTTP/1.1\r\nHost: q\r\n\r\n", i));
  }

  bool drained = false;
  std::jthread shutdown([&] { drained = server_->Shutdown(base::Context().WithTimeout(60s)); });
  // The graceful end has begun once an answer says that the connection ends.
  auto until = std::chrono::steady_clock::now() + 20s;
  bool ending = false;
  while (!ending && std::chrono::steady_clock::now() < until) {
    testing::Response res;
    ASSERT_NO_THROW(res = probe.Do("GET", "/probe"));
    ending = !res.keep_alive;
  }
  ASSERT_TRUE(ending);
  let_accept.Notify();
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    testing::Response res;
    ASSERT_NO_THROW(res = sent[i].Read()) << "ended unanswered";
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, fmt::format("/sent{}", i));
    EXPECT_FALSE(res.keep_alive);
  }
  shutdown.join();
  EXPECT_TRUE(drained);
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(ServerTest, AGracefulEndLetsARequestInProgressAnswer) {
  base::Signal entered, release;
  Serve([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      entered.Notify();
      release.Wait(base::Context().WithTimeout(30s));
      w.Write(fmt::format("{}:{}", r.body, r.context.Cancelled() ? "cancelled" : "whole"));
      return;
    }
    w.Write(r.path);
  });
  Client idle = TCP();
  EXPECT_EQ(idle.Do("GET", "/idle").status, 200);
  Client slow = Unix();
  slow.SendRaw("POST /slow HTTP/1.1\r\nHost: q\r\nContent-Length: 7\r\n\r\npayload");
  ASSERT_TRUE(entered.Wait(base::Context().WithTimeout(20s)));

  std::atomic<bool> returned{false};
  bool drained = false;
  std::thread shutdown([&] {
    drained = server_->Shutdown(base::Context().WithTimeout(60s));
    returned = true;
  });
  // The idle connection is closed once accepting has stopped.
  EXPECT_TRUE(idle.ServerClosed());
  EXPECT_FALSE(returned.load()) << "a request is still in progress";
  EXPECT_TRUE(base::ThrowsErrno([&] { Client::Unix(socket_); }, ENOENT));
  EXPECT_TRUE(base::ThrowsErrno([&] { Client::TCP(port_); }, ECONNREFUSED));

  release.Notify();
  auto res = slow.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "payload:whole");
  EXPECT_FALSE(res.keep_alive) << "no request more is read on it";
  shutdown.join();
  EXPECT_TRUE(drained);
  EXPECT_TRUE(slow.ServerClosed());
}

// A connection that comes to wait for a request while accepting is still being stopped is not
// ended before accepting has stopped, so that a client that sees its connection end cannot reach
// the server by connecting again; a request that comes on it meanwhile is answered.
TEST_F(ServerTest, AGracefulEndEndsIdleConnectionsOnlyOnceAcceptingHasStopped) {
  base::Signal accept_held, let_accept, late_started, late_waits;
  std::atomic<int> threads{0}, contexts{0};
  ServerOptions options;
  // The holder sends nothing: it is not waited for long once accepting has stopped.
  options.first_request_within = 50ms;
  // The third connection holds its accept thread, and with it the end of accepting.
  options.start_thread = [&](std::function<void()> fn) {
    if (++threads == 3) {
      accept_held.Notify();
      let_accept.Wait(base::Context().WithTimeout(30s));
    }
    return std::jthread(std::move(fn));
  };
  // The second comes to wait for its first request only when the test says.
  options.connection_context = [&](ConnContext cc, Connection&) {
    if (++contexts == 2) {
      late_started.Notify();
      late_waits.Wait(base::Context().WithTimeout(30s));
    }
    return cc;
  };
  Serve([](ResponseWriter& w, Request& r) { w.Write(r.path); }, options);
  Client probe = TCP();
  EXPECT_TRUE(probe.Do("GET", "/probe").keep_alive);
  Client late = Unix();
  ASSERT_TRUE(late_started.Wait(base::Context().WithTimeout(20s)));
  Client holder = TCP();
  ASSERT_TRUE(accept_held.Wait(base::Context().WithTimeout(20s)));

  bool drained = false;
  std::jthread shutdown([&] { drained = server_->Shutdown(base::Context().WithTimeout(60s)); });
  // Whatever fails below, the holds are let go before the graceful end is waited for.
  struct LetGo {
    base::Signal& late;
    base::Signal& accept;
    ~LetGo() {
      late.Notify();
      accept.Notify();
    }
  } let_go{late_waits, let_accept};
  // The graceful end has begun once an answer says that the connection ends.
  auto until = std::chrono::steady_clock::now() + 20s;
  bool ending = false;
  while (!ending && std::chrono::steady_clock::now() < until) {
    testing::Response res;
    ASSERT_NO_THROW(res = probe.Do("GET", "/probe")) << "a connection ended before its answer";
    EXPECT_EQ(res.status, 200);
    ending = !res.keep_alive;
  }
  ASSERT_TRUE(ending);

  late_waits.Notify();
  testing::Response res;
  ASSERT_NO_THROW(res = late.Do("GET", "/late")) << "ended while the server still accepts";
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "/late");
  EXPECT_FALSE(res.keep_alive);

  let_accept.Notify();
  shutdown.join();
  EXPECT_TRUE(drained);
  EXPECT_TRUE(late.ServerClosed());
  EXPECT_TRUE(holder.ServerClosed());
  EXPECT_TRUE(base::ThrowsErrno([&] { Client::TCP(port_); }, ECONNREFUSED));
}

// What is still being answered: the request whose client stopped reading its answer, told apart
// from one whose handler still works; nothing of a request answered, or of a connection between
// requests.
TEST_F(ServerTest, InProgressTellsTheRequestsBeingAnsweredAndWhichClientsStall) {
  base::Signal working, done;
  Serve([&](ResponseWriter& w, Request& r) {
    if (r.path == "/big") {
      const std::string chunk(1 << 20, 'b');
      try {
        for (int i = 0; i < 50; ++i) w.Write(chunk);
      } catch (const base::Error&) {
        // Closed under it.
      }
      return;
    }
    if (r.path == "/work") {
      working.Notify();
      done.Wait(base::Context().WithTimeout(30s));
    }
    w.Write(r.path);
  });
  Client idle = Unix();
  EXPECT_EQ(idle.Do("GET", "/answered").status, 200);
  Client big = Unix();
  big.SetReceiveBuffer(4096);
  EXPECT_EQ(big.Start("GET", "/big?x=1").status, 200);
  Client work = TCP();
  work.SendRaw("POST /work HTTP/1.1\r\nHost: q\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(working.Wait(base::Context().WithTimeout(20s)));
  auto stalls = [&] {
    for (const Server::Unanswered& u : server_->InProgress()) {
      if (u.request == "GET /big") return u.client_stalls;
    }
    return false;
  };
  ASSERT_TRUE(platform::testing::Await(stalls));
  std::vector<std::pair<std::string, bool>> held;
  for (const Server::Unanswered& u : server_->InProgress())
    held.emplace_back(u.request, u.client_stalls);
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held,
            (std::vector<std::pair<std::string, bool>>{{"GET /big", true}, {"POST /work", false}}));
  done.Notify();
  EXPECT_EQ(work.Read().body, "/work");
  server_->Close();
  EXPECT_TRUE(server_->InProgress().empty());
}

TEST_F(ServerTest, AGracefulEndThatRunsOutLeavesTheRestToClose) {
  base::Signal entered;
  std::atomic<size_t> read{1};
  Serve([&](ResponseWriter& w, Request&) {
    auto conn = TakeOver(w);
    conn->Write(kRawHead);
    entered.Notify();
    char b;
    read = conn->Read(&b, 1);
  });
  Client held = Unix();
  EXPECT_EQ(held.Start("GET", "/-/lease").status, 200);
  ASSERT_TRUE(entered.Wait(base::Context().WithTimeout(20s)));

  std::stop_source stop;
  bool drained = true;
  std::thread shutdown([&] { drained = server_->Shutdown(base::Context(stop.get_token())); });
  stop.request_stop();
  shutdown.join();
  EXPECT_FALSE(drained) << "a running taker counts as a request in progress";
  EXPECT_EQ(server_->OpenConnections(), 1u) << "left running";
  EXPECT_EQ(read.load(), 1u);

  server_->Close();
  EXPECT_EQ(read.load(), 0u);
  EXPECT_TRUE(held.ServerClosed());
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

// A request is read off the socket no sooner than its answer goes out: what the client sends
// meanwhile, or sent with it, is the next request's, read once and in order.
TEST_F(ServerTest, PipelinedRequestsAreEachServedOnceInOrder) {
  for (bool unix : {true, false}) {
    SCOPED_TRACE(unix ? "unix" : "tcp");
    std::mutex mu;
    std::vector<std::string> seen;  // guarded by mu
    base::Signal held, next_sent;
    Serve([&](ResponseWriter& w, Request& r) {
      std::string what = r.method + " " + r.path + " " + r.body;
      {
        std::lock_guard lock(mu);
        seen.push_back(what);
      }
      if (r.path == "/hold") {
        held.Notify();
        next_sent.Wait(base::Context().WithTimeout(20s));
      }
      w.Write(what);
    });
    Client c = unix ? Unix() : TCP();
    // Two whole requests and the start of a third in one write, the rest of it after.
    c.SendRaw(
        "GET /a HTTP/1.1\r\nHost: q\r\n\r\n"
        "POST /b HTTP/1.1\r\nHost: q\r\nContent-Length: 3\r\n\r\nxyz"
        "POST /c HTTP/1.1\r\nHost: q\r\nContent-Len");
    EXPECT_EQ(c.Read().body, "GET /a ");
    EXPECT_EQ(c.Read().body, "POST /b xyz");
    c.SendRaw("gth: 2\r\n\r\nok");
    EXPECT_EQ(c.Read().body, "POST /c ok");

    // The next request comes while the one before is being answered, its bytes behind the
    // first's on the socket.
    c.SendRaw("GET /hold HTTP/1.1\r\nHost: q\r\n\r\n");
    ASSERT_TRUE(held.Wait(base::Context().WithTimeout(20s)));
    c.SendRaw("POST /after HTTP/1.1\r\nHost: q\r\nContent-Length: 4\r\n\r\nnext");
    next_sent.Notify();
    EXPECT_EQ(c.Read().body, "GET /hold ");
    EXPECT_EQ(c.Read().body, "POST /after next");
    EXPECT_EQ(c.Do("GET", "/last").body, "GET /last ");
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /a ", "POST /b xyz", "POST /c ok", "GET /hold ",
                                              "POST /after next", "GET /last "}));
    server_.reset();
  }
}

// Requests larger than one read of the socket, or than its buffer, or sent in pieces, arrive
// whole, and the connection goes on with the next.
TEST_F(ServerTest, RequestsBeyondOneReadArriveWhole) {
  for (bool unix : {true, false}) {
    SCOPED_TRACE(unix ? "unix" : "tcp");
    Serve([&](ResponseWriter& w, Request& r) {
      w.Write(fmt::format("{} {} {}", r.path, r.body.size(), std::hash<std::string>{}(r.body)));
    });
    auto expect = [](std::string_view path, const std::string& body) {
      return fmt::format("{} {} {}", path, body.size(), std::hash<std::string>{}(body));
    };
    Client c = unix ? Unix() : TCP();
    for (size_t size : {size_t{64} << 10, (size_t{64} << 10) + 1, size_t{3} << 20}) {
      std::string body(size, '\0');
      for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
      EXPECT_EQ(c.Do("POST", "/big", body).body, expect("/big", body)) << size;
      EXPECT_EQ(c.Do("GET", "/small").body, expect("/small", "")) << size;
    }
    // A head in two writes, then its body in a third.
    c.SendRaw("POST /pieces HTTP/1.1\r\nHo");
    c.SendRaw("st: q\r\nContent-Length: 5\r\n\r\n");
    c.SendRaw("12345");
    EXPECT_EQ(c.Read().body, expect("/pieces", "12345"));
    EXPECT_EQ(c.Do("GET", "/small").body, expect("/small", ""));
    server_.reset();
  }
}

// A taker reads on from where its request ends: the request's own bytes are never read again.
TEST_F(ServerTest, ATakerReadsFromWhereItsRequestEnds) {
  for (bool unix : {true, false}) {
    SCOPED_TRACE(unix ? "unix" : "tcp");
    Taker t;
    Serve(t.Fn());
    Client c = unix ? Unix() : TCP();
    c.SendRaw("GET /take HTTP/1.1\r\nHost: q\r\n\r\n");
    ASSERT_TRUE(t.taken.Wait(base::Context().WithTimeout(20s)));
    c.SendRaw("after");
    ASSERT_TRUE(t.done.Wait(base::Context().WithTimeout(20s)));
    EXPECT_EQ(t.buffered, "");
    EXPECT_EQ(t.later, "after");
    EXPECT_EQ(c.Read().status, 204);
    server_.reset();
  }
}

// A client gone before its answer costs the server nothing: its connection ends and others are
// served as before.
TEST_F(ServerTest, AClientGoneBeforeItsAnswerLeavesTheServerServing) {
  for (bool unix : {true, false}) {
    SCOPED_TRACE(unix ? "unix" : "tcp");
    base::Signal entered, answered;
    Serve([&](ResponseWriter& w, Request& r) {
      if (r.path != "/hold") return w.Write(r.path);
      entered.Notify();
      AwaitCancel(r);
      try {
        w.Write(std::string(256 << 10, 'x'));
        w.Flush();
      } catch (const base::Error&) {
      }
      answered.Notify();
    });
    Client gone = unix ? Unix() : TCP();
    gone.SendRaw("GET /hold HTTP/1.1\r\nHost: q\r\n\r\nGET /never HTTP/1.1\r\nHost: q\r\n\r\n");
    ASSERT_TRUE(entered.Wait(base::Context().WithTimeout(20s)));
    if (unix) {
      gone.Close();
    } else {
      gone.Reset();
    }
    ASSERT_TRUE(answered.Wait(base::Context().WithTimeout(20s)));
    EXPECT_TRUE(platform::testing::Await([&] { return server_->OpenConnections() == 0; }));
    Client next = unix ? Unix() : TCP();
    EXPECT_EQ(next.Do("GET", "/next").body, "/next");
    server_.reset();
  }
}

}  // namespace
}  // namespace quav::httpapi
