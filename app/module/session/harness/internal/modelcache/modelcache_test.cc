/*
 * Drives the model-list cache and the page fetch behind it end to end, with scripted fetch
 * functions for the caching rules and local TLS servers for the HTTP ones. The cache tests pass
 * their own time to Get, so freshness and eviction are checked without waiting. Where two threads
 * must meet inside Get, the tests hold the fetch and watch a thread go to sleep on a futex before
 * going on. The fetch tests compare the whole resulting list and often the requests the server
 * recorded, since the order of models, the reason text and the number of requests are all part of
 * the contract. The last tests cover the bounded file read and the proxy lookup.
 */
#include "app/module/session/harness/internal/modelcache/modelcache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <thread>

#include "app/internal/httpclient/test_certs.h"
#include "app/internal/httpclient/test_server.h"
#include "app/internal/platform/proc_testutil.h"
#include "app/module/session/harness/internal/modelcache/modelcache_testing.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/signal.h"
#include "base/temp_dir.h"

namespace quav::session::harness::modelcache {
namespace {

using httpclient::testing::Answer;
using httpclient::testing::Exchange;
using httpclient::testing::Reply;
using httpclient::testing::TestCa;
using httpclient::testing::TestProxy;
using httpclient::testing::TestServer;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Spreads the low 16 bits of n over the first two bytes and leaves the rest zero, so keys differ
// for any two numbers from 0 to 65535.
Key KeyOf(int n) {
  Key k{};
  k[0] = static_cast<uint8_t>(n);
  k[1] = static_cast<uint8_t>(n >> 8);
  return k;
}

// Labels and Default name cfg-1 whatever models are passed, so a test can check that they come
// through a fetch unchanged.
ModelList Configured(std::vector<std::string> models = {"cfg-1"}) {
  ModelList l;
  l.Models = std::move(models);
  l.Labels = {{"cfg-1", "Configured one"}};
  l.Default = "cfg-1";
  l.Status = "configured";
  l.Reason = "from the settings";
  return l;
}

// A complete fetch changes the status but keeps the configured reason, labels and default, because
// it starts from the configured list.
ModelList Listed(std::vector<std::string> models) {
  ModelList l = Configured(std::move(models));
  l.Status = "listed";
  return l;
}

const base::Time kStart = base::FromUnixMilli(1'800'000'000'000);

// A fetch function whose outcomes the test scripts, counting its calls and able to hold each
// call until released.
class ScriptedFetch {
 public:
  // Must hold at least one outcome before the first call: with an empty vector, size() - 1 wraps
  // around and the index is out of range.
  std::vector<FetchResult> outcomes;  // the last one repeats
  // Atomic because the fetch runs on a task of the cache's own while the test reads the count from
  // its thread.
  std::atomic<int> calls{0};
  base::Signal started;
  base::Signal release;
  // A plain bool that the fetch task reads, so set it before the first Get.
  bool hold = false;

  // The function keeps a bare pointer to this object, which must therefore outlive any running
  // call. It ignores its context, so a held call ends through release and nothing else.
  FetchFunc Func() {
    return [this](const base::Context&) {
      int n = calls++;
      started.Notify();
      if (hold) release.Wait();
      // With two outcomes, call 0 gives the first and calls 1, 2 and later give the second.
      return outcomes[std::min<size_t>(n, outcomes.size() - 1)];
    };
  }
};

// The second caller must join the running fetch. The call count alone can't show that, since
// reading a finished entry would also leave it at 1; hence the hold and the wait for the second
// thread to sleep.
TEST(CacheGetTest, OneFetchForCallersAtOnce) {
  Cache cache;
  ScriptedFetch fetch;
  fetch.outcomes = {{Listed({"cfg-1", "m1"}), true}};
  fetch.hold = true;
  ModelList a, b;
  std::jthread first([&] { a = cache.Get({}, kStart, KeyOf(1), Configured(), fetch.Func()); });
  // Once the fetch has started, the first caller's flight exists, so the second caller can't be
  // the one to start it.
  fetch.started.Wait();
  std::promise<pid_t> joining;
  std::jthread second([&] {
    // The arguments are built before the thread id is published, so Get is all that is left to run
    // when the main thread begins to watch for a futex sleep.
    FetchFunc own = fetch.Func();
    ModelList configured = Configured();
    joining.set_value(platform::testing::ThreadId());
    b = cache.Get({}, kStart, KeyOf(1), configured, own);
  });
  // The fetch ends only once the second caller waits on it; otherwise it would read the entry
  // the fetch left.
  EXPECT_TRUE(platform::testing::AwaitSleepingIn(joining.get_future().get(),
                                                 {platform::testing::kFutexWait}));
  fetch.release.Notify();
  first.join();
  second.join();
  EXPECT_EQ(fetch.calls, 1);
  EXPECT_EQ(a, Listed({"cfg-1", "m1"}));
  EXPECT_EQ(a, b);
}

// The caller's context ends the caller's wait, not the fetch: the held fetch goes on, and its
// result serves the next caller.
TEST(CacheGetTest, ACallerWhoseContextEndsGetsTheConfiguredListAndTheFetchFillsTheCache) {
  Cache cache;
  ScriptedFetch fetch;
  fetch.outcomes = {{Listed({"cfg-1", "m1"}), true}};
  fetch.hold = true;
  std::stop_source stop;
  ModelList got;
  std::promise<pid_t> waiting;
  std::jthread caller([&] {
    waiting.set_value(platform::testing::ThreadId());
    got = cache.Get(base::Context(stop.get_token()), kStart, KeyOf(1), Configured(), fetch.Func());
  });
  fetch.started.Wait();
  // Ended while it waits for the fetch, not before it asked.
  EXPECT_TRUE(platform::testing::AwaitSleepingIn(waiting.get_future().get(),
                                                 {platform::testing::kFutexWait}));
  stop.request_stop();
  caller.join();
  // Status stays "configured" and the models are the configured ones; the reason is the one thing
  // replaced.
  ModelList want = Configured();
  want.Reason = "the model list was not ready before the request ended";
  EXPECT_EQ(got, want);

  // Released after the first caller has left. The next Get may find the fetch still running or its
  // entry already stored; both give the fetched list with no second call.
  fetch.release.Notify();
  EXPECT_EQ(cache.Get({}, kStart + seconds(1), KeyOf(1), Configured(), fetch.Func()),
            Listed({"cfg-1", "m1"}));
  EXPECT_EQ(fetch.calls, 1);
}

// Checks the two lifetimes at their exact edges, and what is served when a refresh fails after an
// earlier success.
TEST(CacheGetTest, FreshnessAndTheLastGoodList) {
  Cache cache;
  ScriptedFetch fetch;
  ModelList failed = Configured();
  failed.Reason = "the model provider api.test answered 5xx";
  fetch.outcomes = {{Listed({"cfg-1", "m1"}), true}, {failed, false}};
  auto get = [&](base::Duration at) {
    return cache.Get({}, kStart + at, KeyOf(7), Configured(), fetch.Func());
  };
  ModelList earlier = Listed({"cfg-1", "m1"});
  ModelList stand_in = earlier;
  stand_in.Status = "partial";
  stand_in.Reason =
      "the model provider api.test answered 5xx; using the model list from "
      "2027-01-15T08:00:00Z";
  struct Step {
    base::Duration at;
    // Refers to the lists above, which outlive the table.
    const ModelList& want;
    int calls;
  };
  // The steps share one cache, so their order matters. The fetch at 0 serves up to 4:59.999, the
  // one at 5:00 fails and holds until 5:30, and at 5:30 a third call fails again. The good list
  // still stands in, with its original time.
  const Step steps[] = {
      {{}, earlier, 1},
      {minutes(5) - milliseconds(1), earlier, 1},  // a failure now would not be seen
      {minutes(5), stand_in, 2},
      {minutes(5) + seconds(29), stand_in, 2},
      {minutes(5) + seconds(30), stand_in, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(base::FormatDuration(s.at));
    EXPECT_EQ(get(s.at), s.want);
    EXPECT_EQ(fetch.calls, s.calls);
  }
}

// Without a good list to fall back on, the failing fetch's own list is served as it is, including
// the model read before the failure.
TEST(CacheGetTest, AFailureWithNoEarlierSuccessIsServedForThirtySeconds) {
  Cache cache;
  ScriptedFetch fetch;
  ModelList failed = Configured({"cfg-1", "got-before-failing"});
  failed.Status = "partial";
  failed.Reason = "the model provider api.test could not be read";
  fetch.outcomes = {{failed, false}};
  EXPECT_EQ(cache.Get({}, kStart, KeyOf(2), Configured(), fetch.Func()), failed);
  EXPECT_EQ(cache.Get({}, kStart + seconds(29), KeyOf(2), Configured(), fetch.Func()), failed);
  EXPECT_EQ(fetch.calls, 1);
  // Exactly thirty seconds already counts as expired, so this asks again; the count below is what
  // matters, not the list.
  cache.Get({}, kStart + seconds(30), KeyOf(2), Configured(), fetch.Func());
  EXPECT_EQ(fetch.calls, 2);
}

// Eviction goes by creation, not by use, and the cache holds 32 entries. All calls fall within 43
// seconds, far inside the five minutes, so a repeated fetch can mean nothing but an evicted entry.
TEST(CacheGetTest, TheEntryCreatedFirstIsEvictedEvenIfUsedLast) {
  Cache cache;
  ScriptedFetch fetch;
  fetch.outcomes = {{Listed({"m"}), true}};
  for (int i = 0; i < 32; ++i) {
    cache.Get({}, kStart + seconds(i), KeyOf(i), Configured(), fetch.Func());
  }
  // Key 0 is used last (from its fresh entry), key 1 is not.
  cache.Get({}, kStart + seconds(40), KeyOf(0), Configured(), fetch.Func());
  EXPECT_EQ(fetch.calls, 32);
  // The 33rd key pushes out key 0, the oldest, although it was read a second earlier.
  cache.Get({}, kStart + seconds(41), KeyOf(32), Configured(), fetch.Func());
  EXPECT_EQ(fetch.calls, 33);
  // Key 1 has to be asked before key 0: fetching key 0 again adds an entry, which would push out
  // key 1 as the oldest one left.
  cache.Get({}, kStart + seconds(42), KeyOf(1), Configured(), fetch.Func());
  EXPECT_EQ(fetch.calls, 33);
  cache.Get({}, kStart + seconds(43), KeyOf(0), Configured(), fetch.Func());
  EXPECT_EQ(fetch.calls, 34);
}

// One page of a provider's list.
std::string PageJson(const std::vector<std::string>& ids, bool has_more,
                     const std::string& last_id = "") {
  // IDs are pasted in without escaping, so they must not hold quotes or backslashes.
  std::string out = "{\"data\":[";
  for (size_t i = 0; i < ids.size(); ++i) {
    out += (i ? ",{\"id\":\"" : "{\"id\":\"") + ids[i] + "\",\"object\":\"model\"}";
  }
  out += std::string("],\"has_more\":") + (has_more ? "true" : "false");
  // Leaving last_id out makes the fetch take its cursor from the last entry instead.
  if (!last_id.empty()) out += ",\"last_id\":\"" + last_id + "\"";
  return out + "}";
}

// The range excludes `to`: Ids("m", 0, 1999) gives the 1999 IDs m0 to m1998.
std::vector<std::string> Ids(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// The value of the query parameter in a request target, or empty.
std::string QueryValue(const std::string& target, const std::string& name) {
  size_t q = target.find('?');
  if (q == std::string::npos) return {};
  // The first match wins. A missing parameter and an empty one look the same to the handlers,
  // which take both as a request for the first page.
  for (const auto& [n, v] : httpclient::ParseQuery(target.substr(q + 1))) {
    if (n == name) return v;
  }
  return {};
}

// Gives each test a TLS server and an endpoint that trusts it: both draw on the same tls_, so the
// certificate chains to the root in the endpoint's CA.
class FetchTest : public ::testing::Test {
 protected:
  TlsProvider tls_;

  // The handler is copied into the server's function, but whatever it captured by reference must
  // still outlive the server.
  std::unique_ptr<TestServer> Serve(std::function<Answer(const Exchange&)> handler) {
    return std::make_unique<TestServer>(
        tls_.Tls(), [handler](const Exchange& ex, const base::Context&) { return handler(ex); });
  }
  Endpoint EndpointFor(const TestServer& server, const std::string& path = "/v1/models?limit=2",
                       const std::string& host = "127.0.0.1") {
    Endpoint e;
    // The result is dereferenced unchecked, so path and host must form a valid URL.
    e.URL = *httpclient::Url::Parse(server.Url(path, host));
    // The handlers look up this same name through QueryValue; changing one without the other would
    // make every request look like the first page.
    e.Cursor = "after";
    e.Header.Add("Anthropic-Version", "2023-06-01");
    // Without this root the test server's certificate is not trusted and the fetch fails before a
    // request is sent.
    e.CA = tls_.ca.cert_pem();
    return e;
  }
};

// Follows both kinds of cursor: "b" comes from last_id, "c" from the last entry of a page without
// one. The provider's own cfg-1 is not added twice, and the configured model stays in front.
TEST_F(FetchTest, PagesThroughTheProvidersList) {
  // Pages keyed by the cursor that asks for them.
  std::map<std::string, std::string> pages = {
      {"", PageJson({"a", "b"}, true, "b")},
      {"b", PageJson({"cfg-1", "c"}, true)},  // no last_id: the last entry's id is the cursor
      {"c", PageJson({"d"}, false)},
  };
  auto server = Serve(
      [&](const Exchange& ex) { return Reply(200, pages.at(QueryValue(ex.target, "after"))); });
  FetchResult r = Fetch({}, EndpointFor(*server), Configured());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.list, Listed({"cfg-1", "a", "b", "c", "d"}));
  auto got = server->Exchanges();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, "/v1/models?limit=2");
  // The cursor joins the existing query, and limit is kept from page to page.
  EXPECT_EQ(got[1].target, "/v1/models?after=b&limit=2");
  EXPECT_EQ(got[2].target, "/v1/models?after=c&limit=2");
  EXPECT_EQ(got[2].header.Get("Anthropic-Version"), "2023-06-01");
}

// Each case gets a server of its own and states the full list of models, order included, with the
// status, the reason and ok.
TEST_F(FetchTest, AnswersAndWhatTheyComeTo) {
  const std::string big_pad(4 * 1024 * 1024, 'p');
  // A valid page of exactly `size` bytes.
  auto sized = [&](size_t size) {
    std::string head = "{\"data\":[{\"id\":\"m1\"}],\"has_more\":false,\"pad\":\"";
    // The 2 is for the closing quote and brace, so head, padding and ending add up to exactly
    // `size`.
    return head + big_pad.substr(0, size - head.size() - 2) + "\"}";
  };
  // These 1999 IDs and cfg-1, put in at position 500, make exactly 2000.
  std::vector<std::string> with_configured = Ids("m", 0, 1999);
  with_configured.insert(with_configured.begin() + 500, "cfg-1");
  const std::string ids_2000 = PageJson(with_configured, false);
  // Status and ok are separate: a list cut off by a limit is partial with ok true, while one cut
  // off by a failing provider is partial with ok false.
  struct Case {
    const char* name;
    std::function<Answer(const Exchange&)> answer;
    std::vector<std::string> models;
    const char* status;
    const char* reason;
    bool ok;
  };
  const std::string refused = "the model provider 127.0.0.1 ";
  const Case cases[] = {
      {"empty list",
       [](const Exchange&) { return Reply(200, PageJson({}, false)); },
       {"cfg-1"},
       "listed",
       "from the settings",
       true},
      {"empty list with more and no cursor",
       [](const Exchange&) { return Reply(200, PageJson({}, true)); },
       {"cfg-1"},
       "partial",
       "the model provider list stopped at an empty or repeated cursor or 2000 IDs",
       true},
      {"a repeated cursor",
       [](const Exchange&) { return Reply(200, PageJson({"a"}, true, "same")); },
       {"cfg-1", "a"},
       "partial",
       "the model provider list stopped at an empty or repeated cursor or 2000 IDs",
       true},
      {"exactly 2000 ids, a configured one among them",
       [&](const Exchange&) { return Reply(200, ids_2000); },
       [] {
         auto v = Ids("m", 0, 1999);
         // cfg-1 arrives in the middle of the page but is expected first, since the configured
         // models lead and the provider's new ones follow in their order.
         v.insert(v.begin(), "cfg-1");
         return v;
       }(),
       "listed", "from the settings", true},
      {"a 2001st id",
       [](const Exchange& ex) {
         // The first page gives m0 to m1499, and the second gives m1500 to m2000, which is 501
         // more and 2001 in all.
         if (QueryValue(ex.target, "after").empty())
           return Reply(200, PageJson(Ids("m", 0, 1500), true));
         return Reply(200, PageJson(Ids("m", 1500, 2001), false));
       },
       [] {
         // The last ID, m2000, is dropped. The result holds 2001 models, because the limit counts
         // the provider's IDs and cfg-1 is not among them here.
         auto v = Ids("m", 0, 2000);
         v.insert(v.begin(), "cfg-1");
         return v;
       }(),
       "partial", "the model provider list exceeded 2000 IDs", true},
      {"2000 ids and more to come",
       [](const Exchange& ex) {
         // The limit is reached exactly while the page promises more, so the fetch stops without
         // asking again. The reason then says "stopped at" rather than "exceeded", as no ID was
         // dropped.
         if (QueryValue(ex.target, "after").empty())
           return Reply(200, PageJson(Ids("m", 0, 2000), true));
         return Reply(200, PageJson({"never"}, false));
       },
       [] {
         auto v = Ids("m", 0, 2000);
         v.insert(v.begin(), "cfg-1");
         return v;
       }(),
       "partial", "the model provider list stopped at an empty or repeated cursor or 2000 IDs",
       true},
      {"twenty pages and more",
       [](const Exchange& ex) {
         std::string after = QueryValue(ex.target, "after");
         // The sole ID of a page is the cursor for the next: "p4" gives 4, so the answer is p5.
         // The cursor never repeats, which leaves the page limit as the one that ends the fetch.
         int n = after.empty() ? 0 : std::stoi(after.substr(1)) + 1;
         return Reply(200, PageJson({"p" + std::to_string(n)}, true));
       },
       [] {
         // p0 to p19 are the twenty pages read; the last of them still promises more, so the list
         // is partial.
         auto v = Ids("p", 0, 20);
         v.insert(v.begin(), "cfg-1");
         return v;
       }(),
       "partial", "the model provider list exceeded 20 pages", true},
      {"a body of exactly 4 MiB",
       [&](const Exchange&) { return Reply(200, sized(4194304)); },
       {"cfg-1", "m1"},
       "listed",
       "from the settings",
       true},
      {"a body one byte over 4 MiB",
       [&](const Exchange&) { return Reply(200, sized(4194305)); },
       {"cfg-1"},
       "configured",
       "answered something other than a model list",
       false},
      {"not JSON",
       [](const Exchange&) { return Reply(200, "<html>"); },
       {"cfg-1"},
       "configured",
       "answered something other than a model list",
       false},
      {"no data",
       [](const Exchange&) { return Reply(200, "{\"has_more\":false}"); },
       {"cfg-1"},
       "configured",
       "answered something other than a model list",
       false},
      {"null data",
       [](const Exchange&) { return Reply(200, "{\"data\":null}"); },
       {"cfg-1"},
       "configured",
       "answered something other than a model list",
       false},
      {"an entry without an id",
       [](const Exchange&) { return Reply(200, "{\"data\":[{\"id\":\"a\"},{\"name\":\"b\"}]}"); },
       {"cfg-1"},
       "configured",
       "answered something other than a model list",
       false},
      {"an empty id",
       [](const Exchange&) { return Reply(200, "{\"data\":[{\"id\":\"\"}]}"); },
       {"cfg-1"},
       "configured",
       "answered something other than a model list",
       false},
      {"an id that is not text",
       [](const Exchange&) { return Reply(200, "{\"data\":[{\"id\":7}]}"); },
       {"cfg-1"},
       "configured",
       "answered something other than a model list",
       false},
      {"a later page fails",
       [](const Exchange& ex) {
         // What the first page gave is kept when the second fails, so the list is partial rather
         // than configured.
         if (QueryValue(ex.target, "after").empty()) return Reply(200, PageJson({"a"}, true));
         return Reply(502, "");
       },
       {"cfg-1", "a"},
       "partial",
       "answered 5xx",
       false},
      {"5xx",
       [](const Exchange&) { return Reply(500, "oops"); },
       {"cfg-1"},
       "configured",
       "answered 5xx",
       false},
      {"404",
       [](const Exchange&) { return Reply(404, "{}"); },
       {"cfg-1"},
       "configured",
       "answered HTTP 404",
       false},
      {"204",
       [](const Exchange&) { return Reply(204, ""); },
       {"cfg-1"},
       "configured",
       "answered HTTP 204",
       false},
      {"a redirect",
       [](const Exchange& ex) {
         // If the redirect were followed, "x" would appear among the models.
         if (ex.target.starts_with("/elsewhere")) return Reply(200, PageJson({"x"}, false));
         return Reply(307, "", {{"Location", "/elsewhere"}});
       },
       {"cfg-1"},
       "configured",
       "answered with a redirect, which was refused",
       false},
      {"403 and no credential sets",
       [](const Exchange&) { return Reply(403, ""); },
       {"cfg-1"},
       "configured",
       "refused the credential (403)",
       false},
      {"an error's body over the bound",
       [&](const Exchange&) { return Reply(503, big_pad + "xx"); },
       {"cfg-1"},
       "configured",
       "answered 5xx",
       false},
      {"the body cut short",
       [](const Exchange&) {
         // Promises 50 bytes but sends 8. This is reported as a failed read, not as an answer that
         // is something other than a model list.
         return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"data\":", true};
       },
       {"cfg-1"},
       "configured",
       "could not be read",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve(c.answer);
    FetchResult r = Fetch({}, EndpointFor(*server), Configured());
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.list.Models, c.models);
    EXPECT_EQ(r.list.Status, c.status);
    std::string want = c.reason;
    // Failure reasons name the provider's host first. The reasons of successful fetches are
    // compared whole as they stand in the table.
    if (!c.ok) want = refused + want;
    EXPECT_EQ(r.list.Reason, want);
    EXPECT_EQ(r.list.Default, "cfg-1");
    EXPECT_EQ(r.list.Labels, Configured().Labels);
  }
}

// A set refused with 401 gives way to the next, and the one that works is kept for later pages:
// three requests for two pages.
TEST_F(FetchTest, TriesTheCredentialSetsInOrder) {
  // Only the second set's key is accepted.
  auto server = Serve([](const Exchange& ex) {
    if (ex.header.Get("X-Api-Key") != "good") return Reply(401, "");
    if (QueryValue(ex.target, "after").empty()) return Reply(200, PageJson({"a"}, true));
    return Reply(200, PageJson({"b"}, false));
  });
  Endpoint e = EndpointFor(*server);
  e.Header.Add("X-Api-Key", "from-the-header");  // cleared: a set names it
  e.Header.Add("Authorization", "Bearer stale");
  base::http::Header first, second, third;
  first.Add("Authorization", "Bearer bad");
  second.Add("X-Api-Key", "good");
  third.Add("X-Api-Key", "never-reached");
  e.Auth = {first, second, third};
  FetchResult r = Fetch({}, e, Configured());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.list, Listed({"cfg-1", "a", "b"}));
  auto got = server->Exchanges();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].header.Get("Authorization"), "Bearer bad");
  // The first set doesn't name X-Api-Key, yet the endpoint's own value is gone: a header named by
  // any set is cleared from the shared headers for all of them.
  EXPECT_FALSE(got[0].header.Has("X-Api-Key"));
  EXPECT_EQ(got[1].header.Get("X-Api-Key"), "good");
  EXPECT_FALSE(got[1].header.Has("Authorization"));
  // The set reached stays in use for the next page.
  EXPECT_EQ(got[2].header.Get("X-Api-Key"), "good");
  EXPECT_EQ(got[2].target, "/v1/models?after=a&limit=2");

  // Refused with every set: the last refusal is reported.
  e.Auth = {first, third};
  // Neither set carries the accepted key, so both get 401. That adds two requests to the earlier
  // three, hence five at the end.
  r = Fetch({}, e, Configured());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.list.Status, "configured");
  EXPECT_EQ(r.list.Reason, "the model provider 127.0.0.1 refused the credential (401)");
  EXPECT_EQ(server->Exchanges().size(), 5u);
}

// Covers fetches that end before any HTTP answer: an untrusted certificate, a port with no
// listener and a scheme that can't be requested. Each has its own reason text.
TEST_F(FetchTest, NoAnswer) {
  TestCa other("another root");
  // The certificate comes from another root than the one in the endpoint's CA, so the handshake
  // fails and the server records no exchange.
  TestServer untrusted({other.Issue({"127.0.0.1"}), ""},
                       [](const Exchange&, const base::Context&) { return Reply(200, "{}"); });
  FetchResult r = Fetch({}, EndpointFor(untrusted), Configured());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.list.Reason, "the model provider 127.0.0.1 certificate not trusted");
  EXPECT_TRUE(untrusted.Exchanges().empty());

  uint16_t port;
  {
    // The server lives just long enough to supply a port number; the end of the scope destroys it,
    // so a connection there finds no listener.
    auto gone = Serve([](const Exchange&) { return Reply(200, ""); });
    port = gone->port();
  }
  // No CA is needed, since the connection fails before any certificate is seen.
  Endpoint e;
  e.URL = *httpclient::Url::Parse(fmt::format("https://127.0.0.1:{}/v1/models", port));
  r = Fetch({}, e, Configured());
  EXPECT_EQ(r.list.Reason, "the model provider 127.0.0.1 could not be reached");
  EXPECT_EQ(r.list.Status, "configured");

  e.URL.scheme = "gopher";
  r = Fetch({}, e, Configured());
  EXPECT_EQ(r.list.Reason, "the model provider 127.0.0.1 could not be requested");
}

TEST_F(FetchTest, GoesThroughTheEndpointsProxy) {
  auto server = Serve([](const Exchange& ex) {
    // The first 11 characters of the Host header are "models.test", without the port, so the model
    // ID shows which host the request was meant for.
    return Reply(200, PageJson({"via-" + ex.header.Get("Host").substr(0, 11)}, false));
  });
  TestProxy proxy(server->port());
  Endpoint e = EndpointFor(*server, "/v1/models", "models.test");
  // The lookup answers for the lower-case name alone, so this also runs the fallback from the
  // empty HTTPS_PROXY.
  e.Proxy = Proxy(
      [&](const std::string& name) { return name == "https_proxy" ? proxy.Url() : std::string(); });
  FetchResult r = Fetch({}, e, Configured());
  EXPECT_TRUE(r.ok) << r.list.Reason;
  EXPECT_EQ(r.list.Models, (std::vector<std::string>{"cfg-1", "via-models.test"}));
  EXPECT_EQ(proxy.Targets(),
            (std::vector<std::string>{fmt::format("models.test:{}", server->port())}));
}

TEST_F(FetchTest, ListServesFromTheCacheAndGivesUpBeforeTheCaller) {
  // Atomic because the server's handler reads it while the test thread sets it.
  std::atomic<bool> slow{false};
  auto server = TestServer(tls_.Tls(), [&](const Exchange&, const base::Context& ctx) {
    if (slow) {
      base::Signal never;
      // Nobody notifies this signal, so the handler stays here until its context ends.
      never.Wait(ctx);
    }
    return Reply(200, PageJson({"m1"}, false));
  });
  Cache cache;
  Endpoint e = EndpointFor(server);
  EXPECT_EQ(cache.List({}, kStart, KeyOf(1), e, Configured()), Listed({"cfg-1", "m1"}));
  EXPECT_EQ(cache.List({}, kStart + seconds(1), KeyOf(1), e, Configured()),
            Listed({"cfg-1", "m1"}));
  EXPECT_EQ(server.Exchanges().size(), 1u);

  // A provider that does not answer: the fetch ends 100 ms before the caller stops waiting, so
  // the caller is told why. Both deadlines are on the caller's clock, here a fake one.
  slow = true;
  base::FakeTime clock(kStart);
  // The caller's deadline is at 1500 ms, which puts the fetch's at 1400 ms.
  const base::Context ctx = base::Context().On(clock).WithTimeout(milliseconds(1500));
  // List blocks the test thread, so the clock has to be moved from another one.
  std::jthread advance([&] {
    clock.AwaitSleepers(2);  // the caller, and the fetch's request
    // At 1399 ms both still wait. One more millisecond ends the fetch and leaves the caller 100 ms
    // in which to receive its failure.
    clock.Advance(milliseconds(1399));
    EXPECT_EQ(clock.Sleepers(), 2);  // neither has passed yet
    clock.Advance(milliseconds(1));
  });
  // A new key, because key 1 has a fresh entry that would be served without a request.
  ModelList got = cache.List(ctx, kStart, KeyOf(10), e, Configured());
  advance.join();
  EXPECT_EQ(got.Reason, "the model provider 127.0.0.1 did not answer in 3s");
  // The caller's own deadline has not passed, so the list above came from the fetch and not from
  // the "not ready" fallback.
  EXPECT_FALSE(ctx.Done());
}

TEST(ReadFileTest, ReadsUpToTheLimit) {
  base::TempDir dir;
  std::string path = dir.path() + "/settings.json";
  base::WriteFileAtomic(path, "0123456789");
  struct Case {
    int64_t limit;
    bool too_large;
  };
  // The file has 10 bytes: a limit of 10 is enough, 9 is one too few, and 0 is an ordinary limit
  // that doesn't mean unlimited.
  for (const Case& c : {Case{10, false}, Case{11, false}, Case{9, true}, Case{0, true}}) {
    SCOPED_TRACE(c.limit);
    if (c.too_large) {
      try {
        ReadFile(path, c.limit);
        ADD_FAILURE() << "read a file over its limit";
      } catch (const base::Error& e) {
        EXPECT_TRUE(base::Is(e, ErrFileTooLarge));
        // The text is compared whole, so adding the path or the size to the error would break
        // this.
        EXPECT_EQ(e.text(), "file too large");
      }
    } else {
      EXPECT_EQ(ReadFile(path, c.limit), "0123456789");
    }
  }
  base::WriteFileAtomic(dir.path() + "/empty", "");
  // An empty file passes even a limit of 0, since its size is not more than the limit.
  EXPECT_EQ(ReadFile(dir.path() + "/empty", 0), "");
  // A file that can't be opened keeps its system error and is not reported as too large.
  EXPECT_TRUE(base::ThrowsErrno([&] { ReadFile(dir.path() + "/missing", 10); }, ENOENT));
}

TEST(ProxyTest, UpperCaseNamesFirst) {
  // One case for each name: HTTP has both spellings and the upper-case one wins, HTTPS has the
  // lower-case one alone, and NO_PROXY is set but empty, which counts as unset.
  std::map<std::string, std::string> env = {{"HTTP_PROXY", "http://upper:1"},
                                            {"http_proxy", "http://lower:1"},
                                            {"https_proxy", "http://lower:2"},
                                            {"NO_PROXY", ""},
                                            {"no_proxy", "internal.test"}};
  httpclient::ProxySettings p = Proxy([&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  EXPECT_EQ(p.http_proxy, "http://upper:1");
  EXPECT_EQ(p.https_proxy, "http://lower:2");
  EXPECT_EQ(p.no_proxy, "internal.test");
}

}  // namespace
}  // namespace quav::session::harness::modelcache
