/*
 * Drives the workbench as a browser would, with raw HTTP over loopback TCP against a real server.
 * Make listens first, because the address is needed to build the Web, and then opens the door on
 * it. Code and Cookie go through the launch URL to get a code and the cookie that later requests
 * carry. A fake clock decides when codes run out, and a stop source plays the host's leaving. What
 * the workbench hands on reaches an echoing handler, so the tests can compare exactly what arrived
 * there. The last tests need no workbench and call the listening and cookie functions directly.
 */
#include "app/daemon/web.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/daemon/clients.h"
#include "app/internal/gzipped/tree.h"
#include "app/internal/httpapi/httpapi.h"
#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/signal.h"
#include "base/temp_dir.h"

namespace quav::daemon {
namespace {

using namespace std::chrono_literals;
using httpapi::testing::Response;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The same text answers a spent code, a missing or wrong cookie and a path outside the base, so a
// refusal does not tell which of them failed.
constexpr std::string_view kUnauthorized =
    "This workbench needs this host's current address. Run: quav web\n";
// The empty content attribute is the place the interface language is put into; a page without this
// tag is served unchanged.
constexpr std::string_view kPage =
    "<html><head><meta name=\"quav-language\" content=\"\"></head><body></body></html>";

// The module API's stand-in: answers with what it was given; its event stream holds until the
// request's context ends.
class Api : public base::http::Handler {
 public:
  // The echo uses the target, not the path, so a test sees the query and escapes as they were
  // handed over and that the base path was taken off.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    if (r.path == "/host/v1/events") {
      // As the host's stream does: a first event, then the wait for the end.
      httpapi::Stream(w, r, [&](httpapi::EventSender& send) {
        // Sent before the signal, so a test woken by events_open knows the first event came ahead
        // of the stop it then requests.
        send.SendJSON("event", "{}");
        events_open.Notify();
        // Nothing notifies this signal, so the wait ends only with the request's context, which is
        // what the host's leaving has to cut.
        base::Signal never;
        never.Wait(r.context);
      });
      return;
    }
    w.WriteHeader(200);
    w.Write("api " + r.method + " " + r.target);
  }
  base::Signal events_open;
};

// 100 near-identical lines, 1690 bytes in all, which compress well; the caching test asks for this
// file with gzip and expects it encoded.
std::string Script() {
  std::string js;
  for (int i = 0; i < 100; ++i) js += "console.log(" + std::to_string(i) + ");\n";
  return js;
}

// A tree whose reads fail.
class BrokenTree : public gzipped::Tree {
 public:
  // Stat calls every name a file while Read throws, so a request gets past the lookup and fails at
  // the read instead of being passed to the module API.
  std::string Read(const std::string&) const override { throw base::Error("disk: broken"); }
  Kind Stat(const std::string&) const override { return Kind::kFile; }
};

// Make comes first in every test: until then port_ is empty and web_ is null, so Do, Code and
// Cookie cannot work.
class WebTest : public ::testing::Test {
 protected:
  // A workbench on a free loopback port, serving over its own listener.
  void Make(std::shared_ptr<const gzipped::Tree> assets, base::Duration remember = 24h,
            WebKept kept = {}) {
    // The server gets the door, not the workbench, since port 0 becomes a real port only by
    // listening and Web::New needs that port.
    server_ = std::make_unique<httpapi::Server>(door_);
    addr_ = ListenWeb(*server_, "127.0.0.1:0");
    port_ = addr_.substr(addr_.find(':') + 1);
    // Codes hold for 60s, the figure the expiry test advances the clock by. A default kept record
    // names no address, so the base path and token are new; null assets mean there is no bundle.
    web_ = Web::New(addr_, kept, 60s, api_, std::move(assets), remember, clients_,
                    stopping_.get_token());
    // Before Open, because the language function is read without a lock once requests arrive.
    web_->SetLanguage([] { return std::string("zh-CN"); });
    door_->Open(web_);
  }

  // One request over loopback TCP, with Host "127.0.0.1:<port>" unless headers name one
  // ("" leaves it out).
  Response Do(std::string_view method, std::string_view target, Headers headers = {},
              std::string_view body = {}) {
    std::string host = "127.0.0.1:" + port_;
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    std::string rest;
    for (const auto& [n, v] : headers) {
      // A given Host replaces the default instead of adding a second field, so a wrong host is
      // tested by itself.
      if (n == "Host") {
        host = v;
        continue;
      }
      rest += n + ": " + v + "\r\n";
    }
    if (!host.empty()) text += "Host: " + host + "\r\n";
    text += rest;
    // A POST states its length even when the body is empty ("Content-Length: 0"); other methods do
    // so only with a body.
    if (!body.empty() || method == "POST")
      text += fmt::format("Content-Length: {}\r\n", body.size());
    text += "\r\n";
    text += body;
    // Every request has a connection of its own, so nothing carries over from one to the next but
    // the cookie the test passes.
    auto c = httpapi::testing::Client::TCP(static_cast<uint16_t>(std::stoi(port_)));
    c.SendRaw(text);
    // The answer to a HEAD has no body even if it states a length, so the reader must be told not
    // to wait for one.
    return c.Read(method == "HEAD");
  }

  // The code of a fresh launch URL.
  std::string Code() {
    // Issued at the fake clock's time, so a test lets the code run out with Advance instead of
    // waiting.
    std::string url = web_->Address(clock_.Steady());
    const std::string prefix = "http://" + addr_ + "/?code=";
    // EXPECT and not ASSERT, since a fatal assertion returns void and cannot stand in a function
    // that returns a value.
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    return url.substr(prefix.size());
  }

  // The cookie header a browser let in sends.
  Headers Cookie() {
    // Spends a fresh code at each call, so the cookie does not depend on codes a test has used
    // itself.
    Response r = Do("GET", "/?code=" + Code());
    EXPECT_EQ(r.status, 303);
    std::string set = r.header.Get("Set-Cookie");
    // Keeps what stands before the first ";", the name and value without Path and the other
    // attributes. The foreign cookie in front makes the workbench search by name. Tests read this
    // single entry as cookie[0].
    return {{"Cookie", "other=1; " + set.substr(0, set.find(';'))}};
  }

  Headers With(Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Digs the key out of {"error":{"reason":{"key":"..."}}}. Parsing is told not to throw, and a
  // body of another shape comes back inside the result, so that a failed comparison shows it.
  std::string ReasonKey(const Response& r) {
    auto e = nlohmann::json::parse(r.body, nullptr, false);
    if (e.is_discarded() || !e.contains("error")) return "(no envelope: " + r.body + ")";
    return e["error"]["reason"].value("key", "");
  }

  // The order of these members matters: they are destroyed in reverse, so the server goes before
  // the handlers, clients_ and clock_ that its requests use.
  base::FakeTime clock_{base::FromUnixMilli(1'700'000'000'000)};
  Clients clients_{&clock_};
  std::stop_source stopping_;
  std::shared_ptr<Api> api_ = std::make_shared<Api>();
  std::shared_ptr<WebDoor> door_ = std::make_shared<WebDoor>();
  std::shared_ptr<const gzipped::Tree> bundle_ = std::make_shared<gzipped::MemoryTree>(
      std::map<std::string, std::string, std::less<>>{{"index.html", std::string(kPage)},
                                                      {"assets/app.js", Script()},
                                                      {"assets/img/logo.png", "\x89PNG\r\n"}});
  std::unique_ptr<httpapi::Server> server_;
  std::shared_ptr<Web> web_;
  std::string addr_, port_;
};

// The host's leaving cuts a hand-off ask's wait, and no other write.
TEST(EndsWithHost, AHandoffAskIsKnownByItsMethodAndPath) {
  struct Case {
    const char* method;
    const char* path;
    bool ask;
  };
  // A POST with exactly one non-empty segment between "sessions/" and "/handoff" counts. The
  // others each break one part: the method, an empty session, an extra segment inside, one after,
  // and another module's prefix.
  const Case cases[] = {
      {"POST", "/host/v1/sessions/se_1/handoff", true},
      {"GET", "/host/v1/sessions/se_1/handoff", false},
      {"POST", "/host/v1/sessions//handoff", false},
      {"POST", "/host/v1/sessions/se_1/x/handoff", false},
      {"POST", "/host/v1/sessions/se_1/handoff/more", false},
      {"POST", "/session/v1/sessions/se_1/handoff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    base::http::Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(AsksHandoff(r), c.ask);
  }
}

TEST_F(WebTest, ACodeLetsInOnceWithinItsTime) {
  Make(bundle_, 30 * 24h);
  // A slash and 32 characters.
  ASSERT_EQ(web_->base().size(), 33u);
  const std::string code = Code();

  // The code stands between two other parameters: it alone is taken out for the redirect, and
  // "%20" stays escaped.
  Response in = Do("GET", "/?x=1&code=" + code + "&y=%20");
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.header.Get("Location"), web_->base() + "/?x=1&y=%20");
  const std::string set = in.header.Get("Set-Cookie");
  // The token is 64 characters. The full comparison below depends on that length, as a shorter or
  // longer value would not line up with "; Path=". Max-Age there is the 30 days in seconds: 30 *
  // 86400 = 2592000.
  const std::string token = set.substr(set.find('=') + 1, 64);
  EXPECT_EQ(set, "quav_" + port_ + "=" + token + "; Path=" + web_->base() +
                     "; Max-Age=2592000; HttpOnly; SameSite=Strict");
  EXPECT_EQ(in.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(in.header.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(in.header.Get("X-Frame-Options"), "DENY");

  // Used once: the second time, and any code never handed out, are refused.
  for (const std::string& again : {code, std::string(32, 'a')}) {
    Response r = Do("GET", "/?code=" + again);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kUnauthorized);
    EXPECT_EQ(r.header.Get("X-Quav-Workbench-Refusal"), "1");
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.header.Has("Set-Cookie"));
  }

  // A code alone leads to the base path; it is redeemed on any path.
  EXPECT_EQ(Do("GET", "/anywhere?code=" + Code()).header.Get("Location"), web_->base() + "/");

  // Late: refused, and gone.
  const std::string late = Code();
  // Exactly the code's time: issued at T, it is already refused at T + 60s, so the end itself is
  // outside.
  clock_.Advance(60s);
  EXPECT_EQ(Do("GET", "/?code=" + late).status, 401);
  // Asked as of T + 30s, when the code would still have held. It fails because the late attempt
  // above removed it.
  EXPECT_FALSE(web_->Redeem(late, clock_.Steady() - 30s));

  // A code is not redeemed by a request that is not a read.
  EXPECT_EQ(Do("POST", "/?code=" + Code(), {{"Origin", "http://127.0.0.1:" + port_}}).status, 401);
}

TEST_F(WebTest, WithoutRememberingTheCookieEndsWithTheBrowser) {
  // Zero turns remembering off. A cookie without Max-Age is a session cookie, which the browser
  // drops when it ends.
  Make(bundle_, base::Duration::zero());
  std::string set = Do("GET", "/?code=" + Code()).header.Get("Set-Cookie");
  EXPECT_EQ(set.find("Max-Age"), std::string::npos) << set;
  EXPECT_TRUE(set.ends_with("; Path=" + web_->base() + "; HttpOnly; SameSite=Strict")) << set;
  // Nor is it renewed.
  EXPECT_FALSE(Do("GET", web_->base() + "/", Cookie()).header.Has("Set-Cookie"));
}

TEST_F(WebTest, OnlyItsOwnHostAndOriginsAreAnswered) {
  Make(bundle_);
  const Headers cookie = Cookie();
  const std::string path = web_->base() + "/api";
  for (const std::string& host : {"localhost:" + port_, "[::1]:" + port_}) {
    EXPECT_EQ(Do("GET", path, With(cookie, {{"Host", host}})).status, 200) << host;
  }
  // A neighbouring port that stays valid: 65535 turns to 1, as 65536 is no port.
  const int other = std::stoi(port_) == 65535 ? 1 : std::stoi(port_) + 1;
  // Right name without a port, right name with the wrong port, and foreign name with the right
  // port. The cookie is good each time, so the 403 comes from the Host alone.
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost"),
                                  "127.0.0.1:" + std::to_string(other), "example.com:" + port_}) {
    Response r = Do("GET", path, With(cookie, {{"Host", host}}));
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body, "this workbench answers only at its own address\n") << host;
    EXPECT_EQ(r.header.Get("X-Quav-Workbench-Refusal"), "1") << host;
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff") << host;
  }

  const std::string own = "http://localhost:" + port_;
  // A read may come without an Origin, a write may not. When one is given it must match in scheme,
  // host and port, so "https" on the right port fails. "null" is what browsers send for an origin
  // they keep opaque.
  struct Case {
    std::string method, origin;
    int status;
  } cases[] = {
      {"GET", "", 200},
      {"GET", own, 200},
      {"GET", "http://evil.example", 403},
      {"GET", "null", 403},
      {"POST", "", 403},
      {"POST", own, 200},
      {"POST", "http://127.0.0.1:" + std::to_string(other), 403},
      {"PUT", "https://localhost:" + port_, 403},
  };
  for (const Case& c : cases) {
    Headers h = cookie;
    // An empty origin means the field is left out, not sent empty.
    if (!c.origin.empty()) h.push_back({"Origin", c.origin});
    Response r = Do(c.method, path, h);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "requests from another page are refused\n");
    } else {
      EXPECT_EQ(r.body, "api " + c.method + " /api");
    }
  }
}

TEST_F(WebTest, EverythingLivesUnderTheBasePathWithTheCookie) {
  Make(nullptr);
  const Headers cookie = Cookie();
  const std::string base = web_->base();

  // No bundle: even the base path's root goes to the module API, query and escapes as sent.
  EXPECT_EQ(Do("GET", base + "/", cookie).body, "api GET /");
  // "%2F" must arrive undecoded, since "a/b" would be a different path to the module API.
  EXPECT_EQ(Do("GET", base + "/session/v1/a%2Fb?q=1", cookie).body,
            "api GET /session/v1/a%2Fb?q=1");

  Response bare = Do("GET", base, cookie);
  EXPECT_EQ(bare.status, 303);
  EXPECT_EQ(bare.header.Get("Location"), base + "/");

  // Paths under "/-/" belong to the socket. Even with the cookie and no bundle they end here with
  // 404 and do not reach the echoing handler.
  Response reserved = Do("GET", base + "/-/lease", cookie);
  EXPECT_EQ(reserved.status, 404);
  EXPECT_EQ(reserved.body, "404 page not found\n");
  EXPECT_EQ(Do("GET", base + "/-/web", cookie).status, 404);

  // From the last "=", because the "other=1" in front has one too.
  const std::string token = cookie[0].second.substr(cookie[0].second.rfind('=') + 1);
  // The cookie is right in several of these and the path wrong: base + "x/" begins with the base
  // as text but does not lie under it, and the 20 characters are just a part of it. The rest have
  // a right path with no cookie, a token one character too long or short, or a cookie named for
  // another port.
  struct Case {
    std::string target;
    Headers headers;
  } refused[] = {
      {"/", {}},
      {"/", cookie},
      {base + "x/", cookie},
      {base.substr(0, 20), cookie},
      {base + "/", {}},
      {base + "/", {{"Cookie", "quav_" + port_ + "=" + token + "0"}}},
      {base + "/", {{"Cookie", "quav_" + port_ + "=" + token.substr(1)}}},
      {base + "/", {{"Cookie", "quav_1=" + token}}},
      {"/" + std::string(32, '0') + "/", cookie},
  };
  for (const Case& c : refused) {
    Response r = Do("GET", c.target, c.headers);
    EXPECT_EQ(r.status, 401) << c.target;
    EXPECT_EQ(r.body, kUnauthorized) << c.target;
  }
  // The first cookie of the name counts.
  EXPECT_EQ(Do("GET", base + "/", {{"Cookie", "quav_" + port_ + "=x; quav_" + port_ + "=" + token}})
                .status,
            401);
}

TEST_F(WebTest, TheBundleWithTheLanguageAndItsCaching) {
  Make(bundle_);
  const Headers cookie = Cookie();
  const std::string base = web_->base();

  Response page = Do("GET", base + "/", cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(
      page.body,
      "<html><head><meta name=\"quav-language\" content=\"zh-CN\"></head><body></body></html>");
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(page.header.Get("Content-Security-Policy").starts_with("default-src 'self'; "));
  EXPECT_TRUE(page.header.Has("Set-Cookie"));  // renewed
  EXPECT_EQ(Do("GET", base + "/index.html", cookie).body, page.body);
  // Both ends of a byte range count, so 0-5 is six bytes: "<html>".
  Response part = Do("GET", base + "/", With(cookie, {{"Range", "bytes=0-5"}}));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "<html>");

  Response js = Do("GET", base + "/assets/app.js", With(cookie, {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(js.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  // An asset's answer is marked public and may be stored for a year, so it must not carry the
  // token; the page, marked no-store, may renew it.
  EXPECT_FALSE(js.header.Has("Set-Cookie"));
  // The path is tidied before the lookup: "." and the doubled slash drop out and "img/.." cancels,
  // leaving assets/img/logo.png.
  EXPECT_EQ(Do("GET", base + "/./assets//img/../img/logo.png", cookie).header.Get("Content-Type"),
            "image/png");

  // What the bundle does not hold, a folder of it, and writes go to the module API.
  EXPECT_EQ(Do("GET", base + "/assets", cookie).body, "api GET /assets");
  EXPECT_EQ(Do("GET", base + "/host/v1/status", cookie).body, "api GET /host/v1/status");
  // The Origin is needed here, or the write would be refused before it got to the module API.
  EXPECT_EQ(Do("POST", base + "/", With(cookie, {{"Origin", "http://127.0.0.1:" + port_}})).body,
            "api POST /");
}

TEST_F(WebTest, APageWithoutTheTagOrLanguageIsServedAsItIs) {
  const std::string plain = "<html><body>no tag</body></html>";
  Make(std::make_shared<gzipped::MemoryTree>(
      std::map<std::string, std::string, std::less<>>{{"index.html", plain}}));
  EXPECT_EQ(Do("GET", web_->base() + "/", Cookie()).body, plain);
}

TEST_F(WebTest, AnUnreadableBundleIsAnInternalFailure) {
  Make(std::make_shared<BrokenTree>());
  const Headers cookie = Cookie();
  // One path for the page and one for an asset, as the two are served with different headers.
  for (const std::string path : {"/", "/assets/app.js"}) {
    Response r = Do("GET", web_->base() + path, cookie);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(ReasonKey(r), "daemon.workbench_bundle_unreadable") << path;
    // The year-long caching of assets must not stay on the failure, or a browser could keep the
    // 500 after the bundle reads again.
    EXPECT_FALSE(r.header.Has("Cache-Control")) << path;
  }
}

TEST_F(WebTest, TheEventStreamHoldsTheHostUntilItLeaves) {
  Make(nullptr);
  LeaveReason why;
  // Before Cookie sends the first request, since the pointer is read without a lock while serving.
  web_->SetLeaveReason(&why);
  const Headers cookie = Cookie();
  // Do would block until the answer ends, and this stream ends only after the stop below, so the
  // connection is held by hand.
  auto c = httpapi::testing::Client::TCP(static_cast<uint16_t>(std::stoi(port_)));
  c.SendRaw("GET " + web_->base() + "/host/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
            "\r\nCookie: " + cookie[0].second + "\r\n\r\n");
  // The bound turns a stream that never opens into a failure instead of a hang. By then the
  // request has reached the module handler and must already count as a client.
  ASSERT_TRUE(api_->events_open.Wait(base::Context().WithTimeout(60s)));
  EXPECT_EQ(clients_.Count(), 1);
  // The host begins to leave: the stream ends, saying why, and its client is gone.
  why.Set("restart");
  // After the reason is set: a stream cut with no reason to read would end with "stop".
  stopping_.request_stop();
  Response r = c.Read();
  EXPECT_EQ(r.status, 200);
  // Two whole frames, each closed by a blank line: the handler's own event, then the one added
  // when its context was cut.
  EXPECT_EQ(r.body, "event: event\ndata: {}\n\nevent: leaving\ndata: {\"why\":\"restart\"}\n\n");
  EXPECT_EQ(clients_.Count(), 0);
  // Once it has decided to leave, a new stream is refused.
  ASSERT_TRUE(clients_.Leave(false, base::Duration::zero()));
  Response late = Do("GET", web_->base() + "/host/v1/events", cookie);
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(ReasonKey(late), "daemon.host_leaving");
}

TEST_F(WebTest, TheBaseAndTokenSurviveOnlyOnTheSameAddress) {
  base::TempDir dir;
  const std::string path = dir.path() + "/web.json";
  // The file does not exist yet, which reads as an empty record.
  EXPECT_EQ(ReadWebKept(path).base, "");
  Make(nullptr, 24h);
  web_->Keep(path);
  const WebKept kept = ReadWebKept(path);
  EXPECT_EQ(kept.addr, addr_);
  EXPECT_EQ(kept.base, web_->base());
  ASSERT_EQ(kept.token.size(), 64u);

  // Builds a workbench as a restarted host would, without listening; only the kept record, the
  // remembering and the address vary.
  auto again = [&](const WebKept& k, base::Duration remember, const std::string& addr) {
    return Web::New(addr, k, 60s, api_, nullptr, remember, clients_, stopping_.get_token());
  };
  // The same address keeps both; remembering nothing keeps the base only.
  auto same = again(kept, 24h, addr_);
  EXPECT_EQ(same->base(), kept.base);
  // The token has no accessor, so it is checked by writing the record again and reading it back.
  same->Keep(path);
  EXPECT_EQ(ReadWebKept(path).token, kept.token);
  auto forget = again(kept, base::Duration::zero(), addr_);
  EXPECT_EQ(forget->base(), kept.base);
  forget->Keep(path);
  EXPECT_EQ(ReadWebKept(path).token, "");
  // Looks at the raw text, because a missing member and an empty one both read back as "".
  EXPECT_EQ(base::ReadFile(path).find("token"), std::string::npos);
  // Another address, or a base that is none of ours, gets new ones.
  EXPECT_NE(again(kept, 24h, "127.0.0.1:1")->base(), kept.base);
  WebKept odd = kept;
  // Right length and leading slash, but "g" is no hex digit, so the record is not taken although
  // its address matches.
  odd.base = "/" + std::string(31, 'a') + "g";
  EXPECT_NE(again(odd, 24h, addr_)->base(), odd.base);
  EXPECT_THROW(again(kept, 24h, "127.0.0.1"), base::Error);

  // Broken text, JSON that is no object and a member of the wrong type each give a wholly empty
  // record, not a partly filled one.
  for (const std::string text : {"", "{", "[]", "{\"addr\":1}", "null"}) {
    base::WriteFileAtomic(path, text);
    const WebKept bad = ReadWebKept(path);
    EXPECT_EQ(bad.addr + bad.base + bad.token, "") << text;
  }
  // An unknown member is ignored and a missing token is left empty. The base's form is not checked
  // in reading: "/b" passes here, and Web::New decides whether to use it.
  base::WriteFileAtomic(path, "{\"addr\":\"a\",\"base\":\"/b\",\"later\":true}");
  EXPECT_EQ(ReadWebKept(path).base, "/b");
  EXPECT_EQ(ReadWebKept("").addr, "");
}

TEST(ListenWeb, LoopbackOnlyAndTheKeptPortWhileFree) {
  // Does nothing, as this test listens but sends no request.
  auto api = std::make_shared<base::http::HandlerFunc>(
      [](base::http::ResponseWriter&, base::http::Request&) {});
  httpapi::Server first(api);
  const std::string addr = ListenWebAt(first, "127.0.0.1:0", "");
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;

  // Taken: any free port.
  httpapi::Server second(api);
  // The first server still holds the kept port, so this falls back to another one instead of
  // throwing.
  const std::string other = ListenWebAt(second, "127.0.0.1:0", addr);
  EXPECT_NE(other, addr);
  first.Close();
  // Free again: the kept port, unless it was kept for another host.
  httpapi::Server third(api);
  EXPECT_EQ(ListenWebAt(third, "127.0.0.1:0", addr), addr);
  third.Close();
  httpapi::Server fourth(api);
  EXPECT_NE(ListenWebAt(fourth, "127.0.0.1:0", "localhost" + addr.substr(9)), addr);

  httpapi::Server fifth(api);
  EXPECT_TRUE(ListenWeb(fifth, "localhost:0").starts_with("127.0.0.1:"));
  // The wildcards of IPv4 and IPv6, an empty host and a non-loopback address are all refused by
  // the same message.
  for (const std::string bad : {"0.0.0.0:0", ":0", "10.1.2.3:0", "[::]:0"}) {
    httpapi::Server s(api);
    try {
      ListenWeb(s, bad);
      ADD_FAILURE() << "listened on " << bad;
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "daemon: the web workbench listens on loopback only") << bad;
    }
  }
  httpapi::Server s(api);
  // No port at all, and one above 65535; the kind of error is checked, not its text.
  EXPECT_THROW(ListenWeb(s, "127.0.0.1"), base::Error);
  EXPECT_THROW(ListenWeb(s, "127.0.0.1:70000"), base::Error);
}

TEST(RequestCookie, TheFirstOfTheName) {
  base::http::Header h;
  EXPECT_EQ(RequestCookie(h, "a"), std::nullopt);
  // No space after the first ";", quotes around the value and a space behind it: the name is still
  // found and the value comes back as bare 2. It wins over the 3 in the same field and the 4 in
  // the next.
  h.Add("Cookie", "b=1;a=\"2\" ; a=3");
  h.Add("Cookie", "a=4");
  EXPECT_EQ(RequestCookie(h, "a"), "2");
  EXPECT_EQ(RequestCookie(h, "b"), "1");
  EXPECT_EQ(RequestCookie(h, "c"), std::nullopt);
}

}  // namespace
}  // namespace quav::daemon
