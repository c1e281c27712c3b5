/*
 * Exercises the workbench way in on two levels: the launch address and cookie parsers on plain
 * strings, and NewWorkbench and WorkbenchTransport over loopback TCP. The WorkbenchTest fixture
 * serves the exchange and the prefix from one server, choosing the handler by the request's
 * target, and tests swap the handlers as they go. What was sent is read back from the server's
 * record, which keeps growing through a test. Tests that need a working client call Enter first,
 * so its exchange is the first entry and later requests are counted from there.
 */
#include "app/pkg/client/workbench.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/httpclient/client.h"
#include "app/internal/httpclient/test_server.h"
#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace quav::client {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::Answer;
using httpclient::testing::Exchange;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;

// Written out again instead of shared with the code, so that a change of wording there fails here.
// It begins with the "; " that joins text and advice.
constexpr std::string_view kAdvice =
    "; run quav web --no-open and pass its fresh, unused URL to --host; omit --host to use the "
    "local socket";
// Mixes lower and upper case, so each launch that succeeds also shows that both are accepted as
// hexadecimal.
const std::string kCode = "0123456789abcdef0123456789ABCDEF";
// A slash and 32 digits, without the final slash: the Location adds one, the cookie's Path does
// not.
const std::string kPrefix = "/00112233445566778899aabbccddeeff";
// Has the 64 digits asked of the cookie's value; as 'a' is a hex digit, cutting one off breaks the
// length alone.
const std::string kToken(64, 'a');

// The time limit ends a call whose answer does not come, so that it shows as a failure.
base::Context Bound() { return base::Context().WithTimeout(60s); }

// The refusal the call threw; fails the test when it threw none or another failure.
template <class Fn>
std::optional<Error> RefusalOf(Fn fn) {
  // Error is client::Error here, so any other standard exception lands in the second handler and
  // is reported with its text. Both reports are non-fatal: the caller gets none, skips its own
  // checks and goes on.
  try {
    fn();
    ADD_FAILURE() << "the call was not refused";
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a refusal: " << e.what();
  }
  return std::nullopt;
}

// The message of a refusal of the workbench way in with this text.
std::string Refused(std::string_view text) { return std::string(text) + std::string(kAdvice); }

TEST(LaunchAddress, OnlyAFreshLoopbackLaunchAddress) {
  constexpr std::string_view kLoopback = "--host requires a loopback HTTP launch URL";
  constexpr std::string_view kPort = "--host requires an explicit loopback port";
  constexpr std::string_view kFresh = "--host requires a fresh workbench code, not a base URL";
  const std::string q = "/?code=" + kCode;
  struct Case {
    std::string address;
    std::string_view text;
  } cases[] = {
      {"http://localhost:5" + q, kLoopback},
      {"https://127.0.0.1:5" + q, kLoopback},
      {"http://127.0.0.2:5" + q, kLoopback},
      {"http://[::2]:5" + q, kLoopback},
      {"http://me@127.0.0.1:5" + q, kLoopback},
      {"http://@127.0.0.1:5" + q, kLoopback},
      {"http://127.0.0.1:5" + q + "#x", kLoopback},
      {"http://127.0.0.1:5/%2F?code=" + kCode, kLoopback},
      {"http://127.0.0.1:5" + kPrefix + "/?code=" + kCode, kLoopback},
      {"http://127.0.0.1:5?code=" + kCode, kLoopback},
      {"127.0.0.1:5" + q, kLoopback},
      {"not a url", kLoopback},
      {"http://127.0.0.1" + q, kPort},
      {"http://127.0.0.1:" + q, kPort},
      {"http://127.0.0.1:0" + q, kPort},
      {"http://127.0.0.1:65536" + q, kPort},
      {"http://127.0.0.1:99999999999999999999" + q, kPort},
      {"http://127.0.0.1:5/", kFresh},
      {"http://127.0.0.1:5/?", kFresh},
      {"http://127.0.0.1:5" + q + "&x=1", kFresh},
      {"http://127.0.0.1:5" + q + "&code=" + kCode, kFresh},
      {"http://127.0.0.1:5/?code=" + kCode.substr(1), kFresh},
      {"http://127.0.0.1:5/?code=" + kCode.substr(1) + "g", kFresh},
      {"http://127.0.0.1:5/?code=" + kCode + "%zz", kFresh},
      {"http://127.0.0.1:5/?code=" + kCode + ";x", kFresh},
      {"http://127.0.0.1:5/?kode=" + kCode, kFresh},
  };
  for (const Case& c : cases) {
    std::optional<Error> e = RefusalOf([&] { ParseLaunchAddress(c.address); });
    // RefusalOf has already reported this row, so the remaining ones still run.
    if (!e) continue;
    EXPECT_EQ(e->Message(), Refused(c.text)) << c.address;
    // Place, port and code refusals share one code and status; only the message tells them apart.
    EXPECT_EQ(e->Code(), api::Code::UNAUTHENTICATED);
    EXPECT_EQ(e->Status(), 401);
    EXPECT_EQ(e->Field(), "");
    EXPECT_EQ(e->Reason(), nullptr);
  }

  // The brackets go when the host is read and come back in HostPort.
  LaunchAddress a = ParseLaunchAddress("http://[::1]:51234" + q);
  EXPECT_EQ(a.host, "::1");
  EXPECT_EQ(a.port, "51234");
  EXPECT_EQ(a.code, kCode);
  EXPECT_EQ(a.HostPort(), "[::1]:51234");
  // An empty pair is no second name.
  EXPECT_EQ(ParseLaunchAddress("http://127.0.0.1:1" + q + "&").HostPort(), "127.0.0.1:1");
}

TEST(SetCookie, ReadsTheAttributesItIsJudgedBy) {
  // One field brings blanks, quotes and mixed case together, so trimming, unquoting and
  // lower-casing are all seen. Secure and Expires must do no harm, though nothing is kept of them.
  std::optional<SetCookie> c = ParseSetCookie(
      " quav_1 = \"v1\" ; Path=/p ; hTTPoNLY; SameSite=STRICT; Max-Age=30; Secure; Expires=x");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "quav_1");
  EXPECT_EQ(c->value, "v1");
  EXPECT_EQ(c->path, "/p");
  EXPECT_FALSE(c->has_domain);
  EXPECT_TRUE(c->http_only);
  EXPECT_EQ(c->same_site, "strict");
  EXPECT_EQ(c->max_age, 30);

  // Zero and negative ages are kept as read; refusing them is left to NewWorkbench.
  EXPECT_EQ(ParseSetCookie("a=b; Max-Age=0")->max_age, 0);
  EXPECT_EQ(ParseSetCookie("a=b; Max-Age=-5")->max_age, -5);
  EXPECT_EQ(ParseSetCookie("a=b; Max-Age=05")->max_age, std::nullopt);  // passed over
  EXPECT_EQ(ParseSetCookie("a=b; Max-Age=x")->max_age, std::nullopt);
  EXPECT_TRUE(ParseSetCookie("a=b; Domain=127.0.0.1")->has_domain);
  // An empty value is well formed, unlike the empty name in the rows below.
  EXPECT_EQ(ParseSetCookie("a=")->value, "");

  // The space, quote and comma in the values fail the octet check. The last row is "a=" and 8192
  // more characters, 8194 in all, so its length alone refuses it.
  for (std::string bad :
       std::vector<std::string>{"", "novalue", "=v", "a b=c", "a=b c", "a=b\"", "a=b,c",
                                "a=" + std::string(kMaxSetCookie, 'x')}) {
    EXPECT_FALSE(ParseSetCookie(bad)) << bad;
  }
}

// A workbench of the test's own over loopback TCP: the exchange answers what the test sets, and
// every request under the prefix answers what the test sets.
class WorkbenchTest : public ::testing::Test {
 protected:
  using Fn = std::function<Answer(const Exchange&)>;

  // The server's handler reads the same member under mu_, so a swap cannot meet a call halfway.
  void SetExchange(Fn fn) {
    std::lock_guard lock(mu_);
    exchange_ = std::move(fn);
  }
  void SetApi(Fn fn) {
    std::lock_guard lock(mu_);
    api_ = std::move(fn);
  }
  std::string Port() const { return std::to_string(server_.port()); }
  std::string Launch() const { return "http://127.0.0.1:" + Port() + "/?code=" + kCode; }
  // attrs is appended as written, so it has to bring its own leading "; ".
  std::string Cookie(std::string_view attrs = "") const {
    return fmt::format("quav_{}={}; Path={}; HttpOnly; SameSite=Strict{}", Port(), kToken, kPrefix,
                       attrs);
  }
  // The headers are a list of pairs, not a map, so that Set-Cookie can occur more than once.
  Answer Exchanged(std::vector<std::pair<std::string, std::string>> headers) const {
    return Reply(303, "", headers);
  }
  // The good exchange answer.
  Answer Good() const { return Exchanged({{"Location", kPrefix + "/"}, {"Set-Cookie", Cookie()}}); }

  Client Enter() {
    SetExchange([this](const Exchange&) { return Good(); });
    return Client::NewWorkbench(Bound(), Launch());
  }

  std::mutex mu_;  // guards exchange_ and api_
  // Empty until SetExchange is called, so a test sets it before its launch request can reach the
  // server; api_ has a default.
  Fn exchange_;
  Fn api_ = [](const Exchange&) { return Reply(200, R"({"ok":true})"); };
  // Declared last, so it starts after the mutex and the handlers exist and is destroyed before
  // them.
  TestServer server_{{std::nullopt, ""}, [this](const Exchange& ex, const base::Context&) {
                       // Held while the handler runs, so requests take turns, and a handler that
                       // called SetExchange or SetApi would block on its own lock.
                       std::lock_guard lock(mu_);
                       // A launch targets "/?code=...", a request under the prefix "/0011...", so
                       // the first two characters decide.
                       return ex.target.starts_with("/?") ? exchange_(ex) : api_(ex);
                     }};
};

TEST_F(WorkbenchTest, TheExchangeSendsTheLaunchAddressWithItsOrigin) {
  Client c = Enter();
  EXPECT_EQ(c.base(), "http://127.0.0.1:" + Port() + kPrefix);
  // Neither socket nor token is set: the cookie inside the transport is what lets the requests in.
  EXPECT_EQ(c.socket(), "");
  EXPECT_EQ(c.Token(), "");
  std::vector<Exchange> seen = server_.Exchanges();
  // A single entry also shows that the 303 was not followed.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/?code=" + kCode);
  EXPECT_EQ(seen[0].header.Get("Origin"), "http://127.0.0.1:" + Port());
  EXPECT_FALSE(seen[0].header.Has("Cookie"));
  EXPECT_FALSE(seen[0].header.Has("Authorization"));

  // A lasting cookie, and a Location written whole, are as good.
  SetExchange([this](const Exchange&) {
    return Exchanged({{"Location", "http://127.0.0.1:" + Port() + kPrefix + "/"},
                      {"Set-Cookie", "other"},  // not well formed: not counted
                      {"Set-Cookie", Cookie("; Max-Age=2592000")}});
  });
  // The server keeps no track of used codes, so the same launch address works twice here. The
  // malformed cookie is dropped before the count, which leaves one.
  EXPECT_EQ(Client::NewWorkbench(Bound(), Launch()).base(), c.base());
}

TEST_F(WorkbenchTest, TheExchangesAnswersThatAreRefused) {
  constexpr std::string_view kOutside =
      "workbench authorization redirect is outside its local prefix";
  constexpr std::string_view kNoCookie = "workbench did not supply its scoped cookie";
  constexpr std::string_view kUnscoped = "workbench cookie is not scoped to its local prefix";
  const std::string cookie = Cookie();
  // Spelled out instead of passed through Cookie, whose text already holds SameSite=Strict.
  const std::string lax =
      fmt::format("quav_{}={}; Path={}; HttpOnly; SameSite=Lax", Port(), kToken, kPrefix);
  // Builds a 303 with any number of cookies, none included, so a row can vary the Location or the
  // cookies alone.
  auto with = [&](std::string location, std::vector<std::string> cookies) {
    std::vector<std::pair<std::string, std::string>> h{{"Location", std::move(location)}};
    for (auto& c : cookies) h.emplace_back("Set-Cookie", std::move(c));
    return Reply(303, "", h);
  };
  // The defaults suit the rows refused with 403; the 401 and 403 rows spell theirs out. Redirect
  // rows with a Location carry a good cookie and cookie rows a good Location, so the message must
  // name the broken part. In the escaped row "%30" stands in for three digits, so the path as
  // written keeps its 34 characters, 1 + 3 + 29 + 1, and the '%' is what gives it away.
  struct Case {
    std::string name;
    Answer answer;
    std::string_view text;
    api::Code code = api::Code::PERMISSION_DENIED;
    int status = 403;
  } cases[] = {
      {"no redirect", Reply(200, "welcome"), "workbench did not return its authorization exchange"},
      {"a 302", Reply(302, "", {{"Location", kPrefix + "/"}}),
       "workbench did not return its authorization exchange"},
      {"401", Reply(401, "used"), "workbench authorization refused (code expired or already used)",
       api::Code::UNAUTHENTICATED, 401},
      {"403", Reply(403, "no"), "workbench authorization refused (code expired or already used)",
       api::Code::PERMISSION_DENIED, 403},
      {"a query", with(kPrefix + "/?x=1", {cookie}), kOutside},
      {"an empty query", with(kPrefix + "/?", {cookie}), kOutside},
      {"a fragment", with(kPrefix + "/#x", {cookie}), kOutside},
      {"no final slash", with(kPrefix, {cookie}), kOutside},
      {"not hex", with("/" + std::string(32, 'g') + "/", {cookie}), kOutside},
      {"escaped", with("/%30" + kPrefix.substr(4) + "/", {cookie}), kOutside},
      {"another port", with("http://127.0.0.1:1" + kPrefix + "/", {cookie}), kOutside},
      {"another host", with("http://localhost:" + Port() + kPrefix + "/", {cookie}), kOutside},
      {"https", with("https://127.0.0.1:" + Port() + kPrefix + "/", {cookie}), kOutside},
      {"userinfo", with("http://me@127.0.0.1:" + Port() + kPrefix + "/", {cookie}), kOutside},
      {"no Location", Reply(303, "", {{"Set-Cookie", cookie}}), kOutside},
      {"no cookie", with(kPrefix + "/", {}), kNoCookie},
      {"two cookies", with(kPrefix + "/", {cookie, cookie}), kNoCookie},
      {"SameSite Lax", with(kPrefix + "/", {lax}), kUnscoped},
      {"Max-Age=0", with(kPrefix + "/", {Cookie("; Max-Age=0")}), kUnscoped},
      {"Max-Age=-1", with(kPrefix + "/", {Cookie("; Max-Age=-1")}), kUnscoped},
      {"a Domain", with(kPrefix + "/", {Cookie("; Domain=127.0.0.1")}), kUnscoped},
      {"another path",
       with(kPrefix + "/", {fmt::format("quav_{}={}; Path=/; HttpOnly; "
                                        "SameSite=Strict",
                                        Port(), kToken)}),
       kUnscoped},
      {"not HttpOnly",
       with(kPrefix + "/",
            {fmt::format("quav_{}={}; Path={}; SameSite=Strict", Port(), kToken, kPrefix)}),
       kUnscoped},
      {"another name",
       with(kPrefix + "/", {fmt::format("quav_1={}; Path={}; HttpOnly; "
                                        "SameSite=Strict",
                                        kToken, kPrefix)}),
       kUnscoped},
      {"a short token",
       with(kPrefix + "/", {fmt::format("quav_{}={}; Path={}; HttpOnly; "
                                        "SameSite=Strict",
                                        Port(), kToken.substr(1), kPrefix)}),
       kUnscoped},
  };
  for (const Case& k : cases) {
    // The handler refers to the row itself, which works because the launch below is over before
    // the next row replaces it.
    SetExchange([&](const Exchange&) { return k.answer; });
    std::optional<Error> e = RefusalOf([&] { Client::NewWorkbench(Bound(), Launch()); });
    if (!e) continue;
    EXPECT_EQ(e->Message(), Refused(k.text)) << k.name;
    EXPECT_EQ(e->Code(), k.code) << k.name;
    EXPECT_EQ(e->Status(), k.status) << k.name;
  }
}

TEST_F(WorkbenchTest, TheExchangeWithNoWorkbenchIsADeviceUnavailable) {
  // Points at the fixture's live server and is used for the cancelled call further down.
  const std::string launch = Launch();
  std::string port = Port();
  {
    // A port nothing listens on: one that was free a moment ago.
    TestServer gone({std::nullopt, ""},
                    [](const Exchange&, const base::Context&) { return Reply(200, ""); });
    // Read before the block ends, since the server goes with it and leaves the port without a
    // listener.
    port = std::to_string(gone.port());
  }
  try {
    // The address is well formed and gets past ParseLaunchAddress, so the failure has to come from
    // the connection. A client::Error would mean a refusal, which is the wrong kind here.
    Client::NewWorkbench(Bound(), "http://127.0.0.1:" + port + "/?code=" + kCode);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    ADD_FAILURE() << e.what();
  } catch (const base::Error& e) {
    // Compares the address of the kind, so another error with the same text would not do.
    EXPECT_EQ(e.kind(), &ErrDeviceUnavailable);
    EXPECT_STREQ(e.what(), "client: device unavailable");
  }

  // The caller's end is the caller's failure.
  base::CancelScope scope(Bound());
  // Cancelled before the call while the server is still up, so the context alone can be the cause.
  // The result must be the cancellation, not an unavailable device.
  scope.Cancel();
  try {
    Client::NewWorkbench(scope.context(), launch);
    ADD_FAILURE() << "no failure";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, base::ErrCanceled)) << e.what();
  }
}

TEST_F(WorkbenchTest, EveryRequestCarriesTheCookieAndOriginOnly) {
  Client c = Enter();
  std::string body = c.DoJSON(Bound(), "GET", "/host/v1/status", {{"a", "1"}}, std::nullopt);
  EXPECT_EQ(body, R"({"ok":true})");
  std::vector<Exchange> seen = server_.Exchanges();
  // The exchange made by Enter and the call above.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, kPrefix + "/host/v1/status?a=1");
  // Values instead of Get, so that a second Cookie header would show.
  EXPECT_EQ(seen[1].header.Values("Cookie"),
            std::vector<std::string>{fmt::format("quav_{}={}", Port(), kToken)});
  EXPECT_EQ(seen[1].header.Get("Origin"), "http://127.0.0.1:" + Port());
  EXPECT_FALSE(seen[1].header.Has("Authorization"));

  // A request's own credentials never reach the workbench.
  WorkbenchTransport t(std::make_shared<httpclient::Client>(), "http://127.0.0.1:" + Port(),
                       "127.0.0.1:" + Port(), kPrefix, "quav_" + Port(), kToken);
  // RoundTrip is called directly, so the request can bring headers of its own. Authorization must
  // be gone at the server, and Cookie and Origin must each arrive once with the transport's value.
  httpclient::Request r;
  r.url = c.base() + "/x";
  r.header.Set("Authorization", "Bearer secret");
  r.header.Set("Cookie", "quav_1=other");
  r.header.Set("Origin", "http://evil.test");
  EXPECT_EQ(t.RoundTrip(Bound(), r).status, 200);
  seen = server_.Exchanges();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[2].header.Has("Authorization"));
  EXPECT_EQ(seen[2].header.Values("Cookie"),
            std::vector<std::string>{fmt::format("quav_{}={}", Port(), kToken)});
  EXPECT_EQ(seen[2].header.Values("Origin"),
            std::vector<std::string>{"http://127.0.0.1:" + Port()});
}

TEST_F(WorkbenchTest, ARequestOutsideTheWorkbenchIsRefusedBeforeItIsSent) {
  Client c = Enter();
  WorkbenchTransport t(std::make_shared<httpclient::Client>(), "http://127.0.0.1:" + Port(),
                       "127.0.0.1:" + Port(), kPrefix, "quav_" + Port(), kToken);
  const std::string here = "http://127.0.0.1:" + Port();
  // The prefix followed by "x" matches as text but not at a segment's end, and the bare host has
  // no path at all. The last two begin with the prefix and a slash, so it is their dot segments
  // that must refuse them.
  for (std::string url :
       {here + "/other", here + kPrefix + "x", here + "/", here,
        "http://localhost:" + Port() + kPrefix + "/x", "http://127.0.0.1:1" + kPrefix + "/x",
        "https://127.0.0.1:" + Port() + kPrefix + "/x",
        "http://me@127.0.0.1:" + Port() + kPrefix + "/x", here + kPrefix + "/../other",
        here + kPrefix + "/./x"}) {
    httpclient::Request r;
    r.url = url;
    std::optional<Error> e = RefusalOf([&] { t.RoundTrip(Bound(), r); });
    if (!e) continue;
    EXPECT_EQ(e->Message(), Refused("request is outside the authorized workbench")) << url;
    EXPECT_EQ(e->Code(), api::Code::PERMISSION_DENIED);
    EXPECT_EQ(e->Status(), 403);
  }
  // The prefix itself is inside.
  httpclient::Request r;
  r.url = here + kPrefix;
  EXPECT_EQ(t.RoundTrip(Bound(), r).status, 200);
  // The exchange and the one accepted request; none of the refused addresses reached the server.
  EXPECT_EQ(server_.Exchanges().size(), 2u);

  // Through the client, the refusal is the caller's as it is.
  std::optional<Error> e =
      RefusalOf([&] { c.DoJSON(Bound(), "GET", "/../../other", {}, std::nullopt); });
  if (e) {
    EXPECT_EQ(e->Status(), 403);
  }
  // Still two: the path that climbs out of the prefix was stopped before sending.
  EXPECT_EQ(server_.Exchanges().size(), 2u);
}

TEST_F(WorkbenchTest, TheWorkbenchsRefusalsAndAModulesOwn) {
  Client c = Enter();
  // The first three rows are refused by the transport and carry the advice; the last two come
  // through with the module's own message. A header of "0" is no refusal, only "1" is. For a
  // module's answer the code is read from the body and the status is kept: code 2 under a 403
  // gives NOT_FOUND with 403.
  struct Case {
    std::string name;
    Answer answer;
    std::string message;
    api::Code code;
    int status;
  } cases[] = {
      {"the workbench's 401", Reply(401, "Run: quav web\n", {{"X-Quav-Workbench-Refusal", "1"}}),
       Refused("workbench refused authorization"), api::Code::UNAUTHENTICATED, 401},
      {"the workbench's 403", Reply(403, "another page\n", {{"X-Quav-Workbench-Refusal", "1"}}),
       Refused("workbench refused authorization"), api::Code::PERMISSION_DENIED, 403},
      {"a redirect", Reply(303, "", {{"Location", "/elsewhere"}}),
       Refused("workbench redirected the operation"), api::Code::PERMISSION_DENIED, 403},
      {"a module's 403",
       Reply(403, R"({"error":{"code":2,"message":"no such session"}})",
             {{"X-Quav-Workbench-Refusal", "0"}}),
       "no such session", api::Code::NOT_FOUND, 403},
      {"a module's 401", Reply(401, R"({"error":{"code":6,"message":"sign in"}})"), "sign in",
       api::Code::UNAUTHENTICATED, 401},
  };
  for (const Case& k : cases) {
    // Only the handler under the prefix changes, so all rows go through the one client from Enter.
    SetApi([&](const Exchange&) { return k.answer; });
    std::optional<Error> e =
        RefusalOf([&] { c.DoJSON(Bound(), "POST", "/x", {}, std::string("{}")); });
    if (!e) continue;
    EXPECT_EQ(e->Message(), k.message) << k.name;
    EXPECT_EQ(e->Code(), k.code) << k.name;
    EXPECT_EQ(e->Status(), k.status) << k.name;

    // A held stream meets the same refusals.
    if (k.name.starts_with("the workbench")) {
      e = RefusalOf([&] { c.HoldStream(Bound(), "/host/v1/events", 30s); });
      if (e) {
        EXPECT_EQ(e->Message(), k.message) << k.name;
      }
    }
  }
}

TEST_F(WorkbenchTest, StreamsGoThroughItAndItsIdleConnectionsClose) {
  Client c = Enter();
  SetApi([](const Exchange&) {
    return Reply(200, "event: status\ndata: {}\n\n", {{"Content-Type", "text/event-stream"}});
  });
  std::vector<std::string> lines;
  c.Stream(Bound(), "/host/v1/events", {}, [&](std::string_view e, std::string_view d) {
    lines.push_back(fmt::format("{} {}", e, d));
  });
  // One event gives one line: its name "status", a space and its data "{}".
  EXPECT_EQ(lines, std::vector<std::string>{"status {}"});
  // Taken as a baseline, so the checks below do not depend on how many connections the exchange
  // and the first stream needed.
  const int after_stream = server_.Connections();
  c.Stream(Bound(), "/host/v1/events", {}, [](std::string_view, std::string_view) {});
  // An unchanged count means that the second stream went over a pooled connection.
  EXPECT_EQ(server_.Connections(), after_stream) << "the connection was not kept";
  c.CloseIdleConnections();
  c.Stream(Bound(), "/host/v1/events", {}, [](std::string_view, std::string_view) {});
  // With the idle connections closed, the third stream has to open one of its own, hence exactly
  // one more.
  EXPECT_EQ(server_.Connections(), after_stream + 1);
}

}  // namespace
}  // namespace quav::client
