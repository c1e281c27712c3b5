/*
 * Runs the client against local servers whose certificates come from a root made for the test, and
 * checks both what Do answers or throws and what the server or proxy saw of it. The fixture issues
 * the certificates, and its clients trust that root. A handler turns each exchange into an answer,
 * which may be cut short, malformed or held open to bring about one kind of failure. Objects that
 * a handler or thread refers to are declared before it, so that they outlive it. Tests that wait
 * do so on signals rather than on sleeps, and short time limits serve only as the thing under
 * test.
 */
#include "app/internal/httpclient/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/internal/httpclient/test_certs.h"
#include "app/internal/httpclient/test_server.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/signal.h"
#include "base/temp_dir.h"

namespace quav::httpclient {
namespace {

using testing::Answer;
using testing::Exchange;
using testing::Reply;
using testing::TestCa;
using testing::TestProxy;
using testing::TestServer;

// The kind of failure Do threw, or nullptr when it answered.
const base::Sentinel* KindOf(Client& client, const Request& request, const base::Context& ctx = {},
                             Error* out = nullptr) {
  // Only the client's own Error is caught. A plain base::Error, such as the one for a libcurl that
  // cannot be loaded, passes through instead of being mistaken for a kind.
  try {
    client.Do(ctx, request);
  } catch (const Error& e) {
    // Written only on failure: when Do answers, out keeps what it held, so check the returned kind
    // before trusting it.
    if (out != nullptr) *out = e;
    // The kinds are inline constexpr objects with one address across the program, so tests compare
    // this pointer with &ErrBody and the like, and it stays valid after e is gone.
    return e.kind();
  }
  return nullptr;
}

// Gives each test its own root and server certificate, so nothing is trusted from one test to the
// next.
class ClientTest : public ::testing::Test {
 protected:
  TestCa ca_;
  // Initialized from ca_, which must therefore stay declared above it. Both names are needed: most
  // tests dial the loopback address, the proxy tests ask for models.test.
  testing::KeyPair leaf_ = ca_.Issue({"127.0.0.1", "models.test"});

  Client TrustingClient(ProxySettings proxy = {}) {
    Options o;
    o.ca_pem = ca_.cert_pem();
    o.proxy = std::move(proxy);
    // Client can be neither copied nor moved, so it is built in the return statement, directly in
    // the caller's object. A named local could not be returned.
    return Client(std::move(o));
  }
  std::unique_ptr<TestServer> Serve(TestServer::Handler handler) {
    return std::make_unique<TestServer>(TestServer::Options{leaf_, ""}, std::move(handler));
  }
};

TEST_F(ClientTest, SendsTheRequestAndReadsTheAnswer) {
  auto server = Serve([](const Exchange& ex, const base::Context&) {
    return Reply(201, "hello " + ex.header.Get("X-Who"), {{"X-Answer", "yes"}});
  });
  Client client = TrustingClient();
  Request request;
  request.url = server->Url("/v1/models?after=a%20b");
  request.header.Add("X-Who", "you");
  request.header.Add("X-Empty", "");
  Response response = client.Do({}, request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "hello you");
  // Set as X-Answer and read as x-answer: header names are looked up without regard to case.
  EXPECT_EQ(response.header.Get("x-answer"), "yes");
  auto got = server->Exchanges();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  // The escape arrives as written: %20 is neither decoded to a space nor escaped again to %2520.
  EXPECT_EQ(got[0].target, "/v1/models?after=a%20b");
  // Get alone would prove nothing here, since it also gives an empty string for a header that
  // never came. libcurl drops a header given as a name, a colon and no value, so sending an empty
  // one takes special care in the client.
  EXPECT_TRUE(got[0].header.Has("X-Empty"));
  EXPECT_EQ(got[0].header.Get("X-Empty"), "");

  // The second request reuses the connection.
  EXPECT_EQ(client.Do({}, request).status, 201);
  EXPECT_EQ(server->Connections(), 1);
}

TEST_F(ClientTest, OneClientServesThreadsAtOnce) {
  auto server =
      Serve([](const Exchange& ex, const base::Context&) { return Reply(200, ex.target); });
  Client client = TrustingClient();
  // Atomic because four threads add to it. The jthreads join at the end of the inner block, so the
  // count is final when it is read: 4 threads times 5 requests is 20.
  std::atomic<int> right{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while earlier threads still run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          Request request;
          request.url = server->Url(fmt::format("/{}/{}", t, i));
          // Each path is unique, as in /2/3, so an answer handed to the wrong thread shows up as a
          // mismatch and not just as a wrong status.
          if (client.Do({}, request).body == fmt::format("/{}/{}", t, i)) ++right;
        }
      });
    }
  }
  EXPECT_EQ(right, 20);
}

TEST_F(ClientTest, SendsABodyWithTheMethodGiven) {
  auto server = Serve([](const Exchange& ex, const base::Context&) {
    return Reply(200, ex.method + ":" + ex.body + ":" + ex.header.Get("Content-Type"));
  });
  Client client = TrustingClient();
  struct Case {
    const char* method;
    const char* body;
    const char* content_type;
    const char* want;
  };
  // The wanted text is method, body and content type joined by colons, so PUT with body x and no
  // type gives PUT:x: with nothing after the last colon. The bare POST:: also shows that the form
  // content type libcurl adds to a POST by default is not sent.
  const Case cases[] = {
      {"POST", "{\"a\":1}", "application/json", "POST:{\"a\":1}:application/json"},
      {"POST", "", "", "POST::"},
      {"PUT", "x", "", "PUT:x:"},
      {"DELETE", "", "", "DELETE::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Request request;
    request.method = c.method;
    request.url = server->Url("/r");
    request.body = c.body;
    // Left unset when the case has none, so the server sees no such header from the caller.
    if (*c.content_type != '\0') request.header.Set("Content-Type", c.content_type);
    EXPECT_EQ(client.Do({}, request).body, c.want);
  }
}

TEST_F(ClientTest, RefusesACertificateTheRootsDoNotVouchFor) {
  TestCa other("another root");
  struct Case {
    const char* name;
    testing::KeyPair leaf;
  };
  // Each certificate is wrong in one way only: the first has the right address but a foreign root,
  // the second the trusted root but another name. Either check failing to run would let one of
  // them through.
  const Case cases[] = {
      {"signed by another root", other.Issue({"127.0.0.1"})},
      {"for another name", ca_.Issue({"elsewhere.test"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({c.leaf, ""},
                      [](const Exchange&, const base::Context&) { return Reply(200, "secret"); });
    Client client = TrustingClient();
    Request request;
    request.url = server.Url("/");
    // Error has no default constructor, so this is a placeholder for KindOf to overwrite.
    Error e(ErrInvalid, "", false, 0);
    EXPECT_EQ(KindOf(client, request, {}, &e), &ErrUntrusted) << e.text();
    // The handshake fails before the request is written, so a server that is not trusted never
    // sees its headers or body.
    EXPECT_TRUE(server.Exchanges().empty());
  }
  // Without the extra root, the system's roots do not trust the test's.
  TestServer server({leaf_, ""},
                    [](const Exchange&, const base::Context&) { return Reply(200, ""); });
  Client plain;
  Request request;
  request.url = server.Url("/");
  EXPECT_EQ(KindOf(plain, request), &ErrUntrusted);
}

TEST_F(ClientTest, ARedirectIsTheAnswer) {
  auto server = Serve([](const Exchange& ex, const base::Context&) {
    if (ex.target == "/moved") return Reply(302, "", {{"Location", "/elsewhere"}});
    // Reached only if the client follows the Location, which would show as status 200 and a second
    // exchange.
    return Reply(200, "followed");
  });
  Client client = TrustingClient();
  Request request;
  request.url = server->Url("/moved");
  Response response = client.Do({}, request);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header.Get("Location"), "/elsewhere");
  EXPECT_EQ(server->Exchanges().size(), 1u);
}

TEST_F(ClientTest, BoundsTheBody) {
  const std::string body(1000, 'x');
  auto server = Serve([&](const Exchange&, const base::Context&) { return Reply(200, body); });
  Client client = TrustingClient();
  Request request;
  request.url = server->Url("/");
  // The bound is inclusive: 1000 bytes pass under 1000, while under 999 the last byte is one too
  // many.
  request.max_body = 1000;
  EXPECT_EQ(client.Do({}, request).body, body);
  request.max_body = 999;
  Error e(ErrInvalid, "", false, 0);
  EXPECT_EQ(KindOf(client, request, {}, &e), &ErrTooLarge);
  // The head came before the limit was hit, so its status is kept. Running over the limit is not a
  // cancellation, hence ended() is false.
  EXPECT_EQ(e.status(), 200);
  EXPECT_FALSE(e.ended());
  // Zero is a real bound that refuses the first byte; only a negative value means no bound.
  request.max_body = 0;
  EXPECT_EQ(KindOf(client, request), &ErrTooLarge);
}

TEST_F(ClientTest, ABodyCutShortIsABodyFailure) {
  auto server = Serve([](const Exchange&, const base::Context&) {
    // Promises 100 bytes, sends 3 and closes. The head was complete, so the failure is one of the
    // body and carries the status 200.
    return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true};
  });
  Client client = TrustingClient();
  Request request;
  request.url = server->Url("/");
  Error e(ErrInvalid, "", false, 0);
  EXPECT_EQ(KindOf(client, request, {}, &e), &ErrBody);
  EXPECT_EQ(e.status(), 200);
}

TEST_F(ClientTest, AnAnswerThatIsNotHTTPIsThePeersFailure) {
  // The request was made: what came back is at fault, never the request.
  struct Case {
    const char* name;
    std::string raw;
  };
  std::string noise(4096, '\0');
  // Repeatable noise: the bytes begin 7, 138, 13, and as 131 is odd, each run of 256 holds every
  // byte value once. The 4096 bytes are 16 such runs.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 131 + 7) % 256);
  // The NUL is appended as a char because a string made from a literal would end at it.
  const Case cases[] = {
      {"bytes without a status line", noise},
      {"text without a status line", std::string(4096, 'z')},
      {"a status that is no number", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a NUL in a header", std::string("HTTP/1.1 200 OK\r\nX-A: ") + '\0' + "b\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve([&](const Exchange&, const base::Context&) { return Answer{c.raw, true}; });
    Client client = TrustingClient();
    Request request;
    request.method = "POST";
    request.url = server->Url("/");
    request.body = "{}";
    Error e(ErrInvalid, "", false, 0);
    EXPECT_EQ(KindOf(client, request, {}, &e), &ErrNotHTTP) << e.text();
    // Exactly one exchange: the POST did reach the server, and it was not sent a second time after
    // the unreadable answer.
    EXPECT_EQ(server->Exchanges().size(), 1u);
  }
}

TEST_F(ClientTest, TheTimeLimitAndTheContextEndARequest) {
  // The server holds its answer (the head alone, for the body case) until it stops.
  base::Signal held;
  auto server = Serve([&](const Exchange& ex, const base::Context& ctx) {
    if (ex.target == "/head") {
      // Never finished: the context ends the body's read.
      return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", false};
    }
    if (ex.target == "/held") held.Notify();
    base::Signal never;
    // Nobody notifies this signal, so the wait lasts until the server's context ends.
    never.Wait(ctx);
    return Reply(200, "late");
  });
  Client client = TrustingClient();
  auto started = std::chrono::steady_clock::now();

  Request slow;
  slow.url = server->Url("/slow");
  slow.timeout = std::chrono::milliseconds(200);
  Error e(ErrInvalid, "", false, 0);
  // The kind tells how far the request got, here no head at all, and ended() tells why it stopped.
  // base::Is finds ErrEnded as well because Error::IsKind adds it when ended_ is set.
  EXPECT_EQ(KindOf(client, slow, {}, &e), &ErrUnreachable);
  EXPECT_TRUE(e.ended());
  EXPECT_TRUE(base::Is(e, ErrEnded));

  // Clears the request's own limit, leaving the context's deadline as the only thing that can end
  // the next call.
  slow.timeout = {};
  base::Context deadline = base::Context().WithTimeout(std::chrono::milliseconds(200));
  EXPECT_EQ(KindOf(client, slow, deadline, &e), &ErrUnreachable);
  EXPECT_TRUE(e.ended());

  std::stop_source stop;
  // Declared after held and stop, so it is joined before either is destroyed.
  std::jthread canceller([&] {
    // Cancelled once the server holds the request, so the cancel ends a request in progress.
    EXPECT_TRUE(held.Wait(base::Context().WithTimeout(base::kSecond * 20)));
    stop.request_stop();
  });
  Request cancelled;
  cancelled.url = server->Url("/held");
  EXPECT_EQ(KindOf(client, cancelled, base::Context(stop.get_token()), &e), &ErrUnreachable);
  EXPECT_TRUE(e.ended());
  // Proves the request had reached the server before the cancel, rather than being refused before
  // it was sent.
  EXPECT_TRUE(held.Notified());

  Request head;
  head.url = server->Url("/head");
  head.timeout = std::chrono::milliseconds(200);
  // The same limit after a complete head gives ErrBody with its status, where the slow request
  // gave ErrUnreachable.
  EXPECT_EQ(KindOf(client, head, {}, &e), &ErrBody);
  EXPECT_TRUE(e.ended());
  EXPECT_EQ(e.status(), 200);

  // Ended by the limits, not by the server stopping (which would take a minute here).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// A deadline is a reading of its context's clock: on a fake clock the request ends once that clock
// has reached it, before the request began or while the server holds it, with no real time
// passing. The request's own limit only keeps a fault from hanging the test.
TEST_F(ClientTest, AContextsDeadlineIsMeasuredOnItsClock) {
  base::Signal held;
  auto server = Serve([&](const Exchange& ex, const base::Context& ctx) {
    if (ex.target == "/held") held.Notify();
    base::Signal never;
    never.Wait(ctx);
    return Reply(200, "late");
  });
  Client client = TrustingClient();
  struct Case {
    const char* target;
    bool advanced_while_held;
  };
  for (const Case& c : {Case{"/passed", false}, Case{"/held", true}}) {
    SCOPED_TRACE(c.target);
    base::FakeTime clock(base::FromUnixMilli(1'700'000'000'000));
    // The deadline is one hour after the fake clock's start, and that clock moves only by Advance.
    const base::Context ctx = base::Context().On(clock).WithTimeout(base::kHour);
    // The deadline has already passed when Do is called; in the other case Do starts with the full
    // hour left.
    if (!c.advanced_while_held) clock.Advance(base::kHour);
    Request request;
    request.url = server->Url(c.target);
    request.timeout = std::chrono::seconds(20);
    Error e(ErrInvalid, "", false, 0);
    const base::Sentinel* kind = nullptr;
    const auto started = std::chrono::steady_clock::now();
    // Do blocks, so it runs in its own thread while this one moves the clock. kind and e are
    // written there and may be read only after the join; being declared earlier, they also outlive
    // the thread if the ASSERT below returns.
    std::jthread requester([&] { kind = KindOf(client, request, ctx, &e); });
    if (c.advanced_while_held) {
      ASSERT_TRUE(held.Wait(base::Context().WithTimeout(base::kSecond * 20)));
      clock.Advance(base::kHour);
    }
    requester.join();
    // Ten seconds is below the request's own limit of twenty, so a request ended by that limit
    // instead of the fake deadline fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(kind, &ErrUnreachable);
    EXPECT_TRUE(e.ended());
    EXPECT_TRUE(base::Is(e, ErrEnded));
    EXPECT_EQ(clock.Sleepers(), 0);  // nothing is left armed
  }
}

TEST_F(ClientTest, GoesThroughTheProxyChosenForTheRequest) {
  auto server = Serve([](const Exchange& ex, const base::Context&) {
    return Reply(200, "via " + ex.header.Get("Host"));
  });
  TestProxy proxy(server->port());
  std::string target = fmt::format("models.test:{}", server->port());
  // Without a scheme the proxy is an http address.
  std::string bare = proxy.Url().substr(std::string("http://").size());
  for (const std::string& https_proxy : {proxy.Url(), bare}) {
    SCOPED_TRACE(https_proxy);
    // The second field is the proxy for https URLs and the third the no-proxy list.
    Client client = TrustingClient({"", https_proxy, ""});
    Request request;
    // The name resolves nowhere: only the proxy can reach it.
    request.url = server->Url("/p", "models.test");
    // The Host header names the server with its port, not the proxy, even though the connection
    // goes through the proxy.
    EXPECT_EQ(client.Do({}, request).body, "via " + target);
  }
  // One entry for each of the two clients: the proxy is asked for the host by name, so the client
  // never has to resolve it.
  EXPECT_EQ(proxy.Targets(), (std::vector<std::string>{target, target}));

  // The no-proxy list and loopback addresses go direct.
  Client bypass = TrustingClient({"", proxy.Url(), "other.test,models.test"});
  Request request;
  request.url = server->Url("/p", "models.test");
  // The failure is the proof: a direct attempt cannot resolve models.test, while the proxy would
  // have made it succeed. The count of 2 below confirms that neither direct request touched the
  // proxy.
  EXPECT_EQ(KindOf(bypass, request), &ErrUnreachable);
  Client loop = TrustingClient({"", proxy.Url(), ""});
  request.url = server->Url("/p");
  EXPECT_EQ(loop.Do({}, request).status, 200);
  EXPECT_EQ(proxy.Targets().size(), 2u);
}

TEST_F(ClientTest, TheProcessEnvironmentChoosesNoProxy) {
  auto server = Serve([](const Exchange&, const base::Context&) { return Reply(200, "direct"); });
  TestProxy proxy(server->port());
  // libcurl reads these on its own unless told otherwise.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    // These settings hold for the whole process. libcurl reads http_proxy in lower case only, so
    // HTTP_PROXY is not in the list.
    setenv(name, proxy.Url().c_str(), 1);
  }
  Client client = TrustingClient();
  Request request;
  request.url = server->Url("/", "127.0.0.1");
  std::string body = client.Do({}, request).body;
  Error e(ErrInvalid, "", false, 0);
  // A loopback address could bypass a proxy by rule, so a name is tried too. It resolves nowhere,
  // and an answer would mean that the environment's proxy was used.
  request.url = server->Url("/", "models.test");
  const base::Sentinel* kind = KindOf(client, request, {}, &e);
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    // Cleared before the results are judged, so later tests in the process do not inherit them.
    unsetenv(name);
  }
  EXPECT_EQ(body, "direct");
  EXPECT_EQ(kind, &ErrUnreachable) << e.text();
  EXPECT_TRUE(proxy.Targets().empty());
}

TEST_F(ClientTest, RefusesARequestThatCannotBeMade) {
  auto server = Serve([](const Exchange&, const base::Context&) { return Reply(200, ""); });
  Client client = TrustingClient();
  struct Case {
    const char* name;
    Request request;
  };
  // Builds a request with one header, or none when hname is empty, so that each case breaks a
  // single rule.
  auto with = [&](std::string url, std::string method, std::string hname, std::string hvalue) {
    Request r;
    r.url = std::move(url);
    r.method = std::move(method);
    if (!hname.empty()) r.header.Add(hname, hvalue);
    return r;
  };
  const Case cases[] = {
      {"relative URL", with("/v1/models", "GET", "", "")},
      {"other scheme", with("ftp://127.0.0.1/", "GET", "", "")},
      {"bad method", with(server->Url("/"), "GE T", "", "")},
      {"header value with a line break",
       with(server->Url("/"), "GET", "X-A", "1\r\nX-Injected: 2")},
      {"bad header name", with(server->Url("/"), "GET", "X A", "1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindOf(client, c.request), &ErrInvalid);
  }
  // The last three cases point at this live server, so an empty list shows that they were refused
  // before anything was sent. Let through, the line break would have made X-Injected a header of
  // its own.
  EXPECT_TRUE(server->Exchanges().empty());
}

TEST_F(ClientTest, NoAnswerWhereNothingListens) {
  uint16_t port;
  {
    auto server = Serve([](const Exchange&, const base::Context&) { return Reply(200, ""); });
    // The port outlives the server, which closes at the end of this block, leaving a number nobody
    // is expected to listen on.
    port = server->port();
  }
  Client client = TrustingClient();
  Request request;
  request.url = fmt::format("https://127.0.0.1:{}/", port);
  Error e(ErrInvalid, "", false, 0);
  EXPECT_EQ(KindOf(client, request, {}, &e), &ErrUnreachable);
  // Tells a refused connection from a timeout, which has the same kind.
  EXPECT_FALSE(e.ended());
}

// An answer that sends its head and the first piece of its body, then holds the connection open
// (no length: the body would go on until the connection closes).
Answer Held(const std::string& first) {
  return {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + first, false};
}

TEST_F(ClientTest, AStreamedAnswerReachesItsCallbacksAsItComes) {
  auto server = Serve([](const Exchange& ex, const base::Context&) {
    if (ex.target == "/held") return Held("data: 1\n");
    if (ex.target == "/trailers") {
      // One chunk of 3 bytes, the closing chunk of size 0, then a trailer and a blank line.
      return Answer{
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n",
          false};
    }
    return Reply(203, std::string(100'000, 'x'), {{"X-Answer", "yes"}});
  });
  Client client = TrustingClient();

  // The whole body through the sink, none of it in the response; the bound does not apply.
  Request request;
  request.url = server->Url("/whole");
  request.max_body = 10;
  std::vector<std::string> heads;
  std::string sunk;
  request.on_head = [&](int status, const base::http::Header& h) {
    heads.push_back(fmt::format("{} {}", status, h.Get("X-Answer")));
    return true;
  };
  // How the body is split into pieces is not fixed, so they are joined and compared as a whole.
  request.on_body = [&](std::string_view piece) {
    sunk += piece;
    return true;
  };
  Response response = client.Do({}, request);
  EXPECT_EQ(response.status, 203);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(sunk, std::string(100'000, 'x'));
  EXPECT_EQ(heads, std::vector<std::string>{"203 yes"});

  // The head is told once, though trailers end with a blank line too.
  request.url = server->Url("/trailers");
  // The request is reused with its callbacks, which append to these two, so both must be emptied
  // first.
  heads.clear();
  sunk.clear();
  EXPECT_EQ(client.Do({}, request).status, 200);
  EXPECT_EQ(sunk, "abc");
  // This answer has no X-Answer, so nothing follows the space. A second entry would mean that the
  // trailers were taken for another head.
  EXPECT_EQ(heads, std::vector<std::string>{"200 "});

  // A sink that has had enough ends an answer that would never end, and that is no failure.
  request.url = server->Url("/held");
  sunk.clear();
  request.on_body = [&](std::string_view piece) {
    sunk += piece;
    return false;
  };
  response = client.Do({}, request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(sunk, "data: 1\n");

  // A head refused ends it before the body: the status and head are the answer.
  request.on_head = [](int, const base::http::Header& h) {
    return h.Get("Content-Type") != "text/event-stream";
  };
  // Without a sink the body would be gathered into the response, so the empty body below shows
  // that the transfer stopped at the head.
  request.on_body = nullptr;
  response = client.Do({}, request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(response.body, "");

  // What a callback throws comes out of Do unchanged.
  request.on_head = nullptr;
  request.on_body = [](std::string_view) -> bool { throw base::Error("the sink is full"); };
  // Error derives from base::Error, so its handler must come first; in the other order a wrapped
  // failure would land in the base handler.
  try {
    client.Do({}, request);
    ADD_FAILURE() << "Do answered";
  } catch (const Error&) {
    ADD_FAILURE() << "the sink's failure was turned into the client's";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "the sink is full");
  }
}

// A held answer goes out piece by piece as its writer sends them, and its writer learns when the
// client hangs up.
TEST_F(ClientTest, AHeldAnswerIsWrittenPieceByPiece) {
  base::Signal first_read, writer_saw_hang_up;
  auto server = Serve([&](const Exchange&, const base::Context&) {
    Answer a{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true};
    // The writer runs after the handler has returned, so it may refer to the test's signals but
    // not to the handler's locals.
    a.stream = [&](testing::AnswerWriter& w) {
      w.Write("one,");
      // The second piece only once the client has the first: it came alone.
      first_read.Wait(w.context());
      w.Write("two");
      base::Signal never;
      never.Wait(w.context());
      if (w.context().Cancelled()) writer_saw_hang_up.Notify();
    };
    return a;
  });
  Client client = TrustingClient();
  Request request;
  request.url = server->Url("/held");
  std::vector<std::string> pieces;
  request.on_body = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    first_read.Notify();
    // True for the first piece and false for the second, which ends the transfer. The answer has
    // no length and its writer is still waiting, so only the client's hang-up can finish it.
    return pieces.size() < 2;
  };
  EXPECT_EQ(client.Do({}, request).status, 200);
  EXPECT_EQ(pieces, (std::vector<std::string>{"one,", "two"}));
  // The server notices the hang-up in its own time, possibly after Do has returned, hence a wait
  // and not a plain check.
  EXPECT_TRUE(writer_saw_hang_up.Wait(base::Context().WithTimeout(30 * base::kSecond)));
}

TEST_F(ClientTest, ClosingIdleConnectionsMakesTheNextRequestDialAgain) {
  auto server = Serve([](const Exchange&, const base::Context&) { return Reply(200, "ok"); });
  Client client = TrustingClient();
  Request request;
  request.url = server->Url("/");
  client.Do({}, request);
  client.Do({}, request);
  // Connections counts those ever made, not those open: it stays 1 while one is reused and becomes
  // 2 after the close, though the first is gone.
  EXPECT_EQ(server->Connections(), 1);
  client.CloseIdleConnections();
  client.Do({}, request);
  EXPECT_EQ(server->Connections(), 2);
  // The new connection is kept for reuse in its turn, so closing the idle ones does not switch
  // reuse off.
  client.Do({}, request);
  EXPECT_EQ(server->Connections(), 2);
}

TEST_F(ClientTest, ClosingIdleConnectionsLeavesATransferUnderWayAlone) {
  auto server = Serve([](const Exchange&, const base::Context&) {
    // Promises 6 bytes but sends the 5 of "first" and stays open.
    return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfirst", false};
  });
  Client client = TrustingClient();
  Request request;
  request.url = server->Url("/");
  // The body's first piece has come and its last byte never will: the connection is closed in
  // the middle of the transfer only by the caller's own context.
  base::CancelScope scope(base::Context{});
  request.on_body = [&](std::string_view) {
    // Called from inside Do, in its own thread, so CloseIdleConnections must neither wait for the
    // running transfer nor close its connection.
    client.CloseIdleConnections();
    scope.Cancel();
    // Returning true leaves the cancel as the only reason to stop; false would end the transfer as
    // a success.
    return true;
  };
  Error e(ErrInvalid, "", false, 0);
  EXPECT_EQ(KindOf(client, request, scope.context(), &e), &ErrBody);
  // This separates the two causes: a connection closed under the transfer would also give ErrBody,
  // but without ended().
  EXPECT_TRUE(e.ended());
}

TEST(ClientUnixSocketTest, SpeaksPlainHttpOverAUnixSocket) {
  base::TempDir dir;
  std::string path = dir.path() + "/host.sock";
  // No key pair is given, so the server speaks plain HTTP, matching the http URL below. The
  // directory is declared first and so outlives the socket in it.
  TestServer server({std::nullopt, path}, [](const Exchange& ex, const base::Context&) {
    return Reply(200, ex.method + " " + ex.target + " " + ex.body);
  });
  Options o;
  o.unix_socket = path;
  o.proxy.http_proxy = "http://127.0.0.1:1";  // never used over a socket
  Client client(o);
  Request request;
  request.method = "POST";
  // The name host is never resolved, since the socket decides where the request goes. The whole
  // path arrives as the target.
  request.url = "http://host/session/v1/sessions";
  request.body = "{}";
  EXPECT_EQ(client.Do({}, request).body, "POST /session/v1/sessions {}");
}

}  // namespace
}  // namespace quav::httpclient
