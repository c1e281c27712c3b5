/*
 * Exercises the host client from outside: canned handlers answer its requests, and the tests check
 * what was sent, what was decoded and how failures read. Most tests run a handler in-process
 * through Client::NewInProcess; those on SocketTest go over a Unix socket in a temporary folder,
 * where headers, connection reuse and broken transfers can be seen. Handlers record requests in a
 * shared, mutex-guarded Seen, and FailureOf turns a thrown failure into a value whose text and
 * kind can be checked. Failure texts are often compared whole, so changing the client's wording
 * breaks tests here.
 */
#include "app/pkg/client/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "app/internal/httpclient/client.h"
#include "app/internal/httpclient/test_server.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "server/api/apierror/apierror.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/testdata/shapes.h"

namespace quav::client {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The complete text, not a prefix. Other malformed answers share everything up to "response: ", so
// comparing with this constant tells a body that is no object from one that failed later, in
// decoding or in the required-field check.
constexpr std::string_view kNotObject =
    "client: device unavailable: malformed success response: body is not a JSON object";
// A complete Receipt. Tests that decode it rely on its values: outcome 1 reads as APPLIED and
// recorded_at comes back as the same text.
constexpr std::string_view kReceipt =
    R"({"command_id":"c1","outcome":1,"version":"7","recorded_at":"2026-01-02T03:04:05.000Z"})";

// What a handler saw of the requests that reached it; the socket server runs it on threads of
// its own.
struct Seen {
  // Not recursive, and an in-process handler runs in the test's own thread. A test must therefore
  // let go of this lock before its next in-process call, or that call deadlocks in the handler.
  std::mutex mu;  // guards every member below
  int requests = 0;
  std::string method;
  std::string target;
  std::string body;
  base::http::Header header;
};

// Answers every request with the status and body, after noting the request in `seen`.
std::shared_ptr<base::http::Handler> Answering(int status, std::string body, Seen* seen = nullptr,
                                               std::string type = "application/json") {
  // The lambda copies status, body and type, so the handler can outlive this call and answer many
  // times. `seen` is copied as a bare pointer: the Seen must outlive every request.
  return std::make_shared<base::http::HandlerFunc>(
      [=](base::http::ResponseWriter& w, base::http::Request& r) {
        if (seen != nullptr) {
          std::lock_guard lock(seen->mu);
          ++seen->requests;
          seen->method = r.method;
          seen->target = r.target;
          seen->body = r.body;
          seen->header = r.header;
        }
        // The header is set before WriteHeader and Write, because the head of the answer is
        // settled once either of them runs. A 200 needs no WriteHeader; the first Write implies
        // it.
        w.Headers().Set("Content-Type", type);
        if (status != 200) w.WriteHeader(status);
        w.Write(body);
      });
}

// The host's own answer to a refusal.
std::shared_ptr<base::http::Handler> Refusing(const fail::Error& e) {
  // Status and body both come from the host's own encoder, so tests using this check that the
  // client reads what the host really writes, not a hand-made copy of the envelope.
  apierror::Answer a = apierror::Respond(e);
  return Answering(a.status, a.body);
}

// Runs the call and answers the failure it threw; fails the test when it threw none.
template <class Fn>
std::exception_ptr FailureOf(Fn fn) {
  // Catches everything, so a failure of an unexpected type still reaches the caller's checks
  // instead of ending the test early.
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  // ADD_FAILURE marks the test failed and goes on; FAIL() cannot be used in a function that
  // returns a value. Callers then receive a null pointer.
  ADD_FAILURE() << "the call did not fail";
  return nullptr;
}

// A socket client over a real server in a folder of its own, which counts the connections it
// accepted.
class SocketTest : public ::testing::Test {
 protected:
  void Serve(std::shared_ptr<base::http::Handler> handler) {
    httpapi::ServerOptions o;
    // Called once for each accepted connection, not for each request, which is what lets tests
    // tell a reused connection from a new dial. The context is passed on unchanged.
    o.connection_context = [this](httpapi::ConnContext c, httpapi::Connection&) {
      ++accepted_;
      return c;
    };
    server_ = std::make_unique<httpapi::Server>(std::move(handler), std::move(o));
    // The socket path is the same on every call, so a test can close one server and call Serve
    // again to play a host that came back. The old server must be gone first.
    server_->ListenUnix(socket_);
  }

  // Atomic because the server's threads add to it while the test reads or resets it. Declared
  // before server_, so it is destroyed after the server whose callback uses it.
  std::atomic<int> accepted_ = 0;

  // Must stay above socket_, whose initialiser asks it for the path, and above server_, so that
  // the folder is removed only after the server is gone.
  base::TempDir dir_{"client"};
  std::string socket_ = dir_.path() + "/host.sock";
  std::unique_ptr<httpapi::Server> server_;
};

TEST(ClientDo, DecodesSuccessAndSendsTheRecordAsJSON) {
  Seen seen;
  Client c = Client::NewInProcess(Answering(200, std::string(kReceipt), &seen));
  api::WriteMeta meta;
  meta.CommandID = "c1";
  api::Receipt out;
  // The pairs are given out of order, with z twice, to show the sorting: a moves to the front,
  // while 2 stays before 1 for z. The space in "x y" is sent as a plus sign.
  c.Do(base::Context(), "POST", "/a/b", {{"z", "2"}, {"a", "x y"}, {"z", "1"}}, &meta, &out);

  EXPECT_EQ(out.CommandID, "c1");
  EXPECT_EQ(out.Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(out.GetVersion(), "7");
  {
    // Held in a block of its own because the second Do below runs the handler in this thread, and
    // the handler takes the same mutex.
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.method, "POST");
    // Names sorted, the values of one name in the order given.
    EXPECT_EQ(seen.target, "/a/b?a=x+y&z=2&z=1");
    // Only the one field that was set appears; the unset optional fields of WriteMeta are left
    // out, not sent as null.
    EXPECT_EQ(seen.body, R"({"command_id":"c1"})");
    EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(seen.header.Get("Accept"), "application/json");
    EXPECT_FALSE(seen.header.Has("Authorization"));
    EXPECT_FALSE(seen.header.Has("User-Agent"));
  }

  // No body: no content type.
  c.Do(base::Context(), "GET", "/a", {}, nullptr, &out);
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.target, "/a");
  EXPECT_EQ(seen.body, "");
  EXPECT_FALSE(seen.header.Has("Content-Type"));
}

TEST(ClientDo, SuccessBodyMustBeAJSONObject) {
  // Covers valid JSON of the wrong kind, an empty body, an unfinished object and a second value
  // after a complete object. The typed and the text call must refuse them with the same words,
  // though DoJSON decodes no record.
  for (std::string body :
       {"null", "[]", R"([{"command_id":"c1"}])", R"("text")", "7", "", "{", R"({"a":1} {})"}) {
    SCOPED_TRACE(body);
    Client c = Client::NewInProcess(Answering(200, body));
    auto record = FailureOf([&] {
      api::Receipt out;
      c.Do(base::Context(), "GET", "/r", {}, nullptr, &out);
    });
    auto text = FailureOf([&] { c.DoJSON(base::Context(), "GET", "/r", {}, std::nullopt); });
    for (const std::exception_ptr& e : {record, text}) {
      EXPECT_EQ(base::TextOf(e), kNotObject);
      // The malformed kind also counts as device unavailable, so a caller that tests only for the
      // wider kind catches these too. The reverse does not hold, as the 502 cases below show.
      EXPECT_TRUE(base::Is(e, ErrMalformedResponse));
      EXPECT_TRUE(base::Is(e, ErrDeviceUnavailable));
    }
  }
}

TEST(ClientDo, DecodingFailureKeepsTheCallersRecord) {
  // An object, so it passes the first check, but command_id is a number where the record wants a
  // string. The failure thus comes from decoding, which the EXPECT_NE below confirms.
  Client c = Client::NewInProcess(Answering(200, R"({"command_id":5})"));
  api::Receipt out;
  out.CommandID = "before";
  auto e = FailureOf([&] { c.Do(base::Context(), "GET", "/r", {}, nullptr, &out); });
  EXPECT_TRUE(base::Is(e, ErrMalformedResponse));
  EXPECT_THAT(base::TextOf(e),
              StartsWith("client: device unavailable: malformed success response: "));
  EXPECT_NE(base::TextOf(e), kNotObject);
  // The caller's record is replaced only after a full decode, so its earlier value survives the
  // failure.
  EXPECT_EQ(out.CommandID, "before");
}

// A container whose required members are all there, with `items` and `one` given as raw text.
std::string Containers(std::string_view items, std::string_view one) {
  // Data is the one field set by hand; with the defaults of the others this encodes to a record
  // that passes the required-field check. It replaces {s} in the arguments.
  api::Scalars whole;
  whole.Data = "x";
  std::string scalars = api::ToJSON(whole);
  // Formatting happens in two layers: the inner calls put the record in place of {s}, the outer
  // one places the results. Literal braces in `items` and `one` must therefore be doubled, as in
  // {{"b":true}}, which becomes {"b":true}.
  return fmt::format(R"({{"names":[],"counts":{{}},"items":{},"one":{}}})",
                     fmt::format(fmt::runtime(std::string(items)), fmt::arg("s", scalars)),
                     fmt::format(fmt::runtime(std::string(one)), fmt::arg("s", scalars)));
}

TEST(ClientDo, RequiredFieldsAreChecked) {
  struct Case {
    std::string body;
    std::string defect;  // empty: passes
  };
  // A null and an absent required field give the same defect, while a null optional one (server)
  // passes. Nested defects carry a path: in the last case element 0 is whole and element 1 has b
  // but no s, so the text ends in items[1].s. A null list element gets its own wording, since it
  // has no field to name.
  std::vector<Case> cases = {
      {R"({"signed_in":true,"owner":"o"})", ""},
      {R"({"signed_in":true,"owner":"o","server":null})", ""},
      {R"({"signed_in":true,"owner":  null  })", "missing required field owner"},
      {R"({"owner":"o"})", "missing required field signed_in"},
      {Containers("[{s},{s}]", "{s}"), ""},
      {Containers("[]", "{s}"), ""},
      {Containers("[{s},{s},null]", "{s}"), "field items[2] is not a JSON object"},
      // Members of the wrong kind are the ordinary decoding's to refuse, before the check.
      {Containers("[{s},7]", "{s}"), "Containers.items[1]: want an object, found the number 7"},
      {Containers("{s}", "{s}"), "Containers.items: want an array, found an object"},
      {Containers("[{s}]", "[]"), "Containers.one: want an object, found an array"},
      {Containers("[{s}]", "null"), "missing required field one"},
      {Containers("[{s}]", R"({{"s":"x"}})"), "missing required field one.b"},
      {Containers(R"([{s},{{"b":true}}])", "{s}"), "missing required field items[1].s"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    Client c = Client::NewInProcess(Answering(200, k.body));
    auto call = [&] {
      // The record type is picked from the body: bodies built by Containers() hold "names", the
      // Status ones do not. A new case must keep to this, or it is decoded as the wrong record.
      if (k.body.find(R"("names")") == std::string::npos) {
        api::Status out;
        c.Do(base::Context(), "GET", "/r", {}, nullptr, &out);
      } else {
        api::Containers out;
        c.Do(base::Context(), "GET", "/r", {}, nullptr, &out);
      }
    };
    if (k.defect.empty()) {
      // Do is a void call here, so passing means only that nothing was thrown; the decoded values
      // are not looked at.
      EXPECT_NO_THROW(call());
      continue;
    }
    auto e = FailureOf(call);
    EXPECT_EQ(base::TextOf(e),
              "client: device unavailable: malformed success response: " + k.defect);
    EXPECT_TRUE(base::Is(e, ErrMalformedResponse));
  }
}

TEST(ClientDoDesc, SendsAndDecodesRecordsByTheirDescriptions) {
  Seen seen;
  Client c = Client::NewInProcess(Answering(200, std::string(kReceipt), &seen));
  api::WriteMeta meta;
  meta.CommandID = "c1";
  std::shared_ptr<void> out;
  c.DoDesc(base::Context(), "POST", "/a", {{"k", "v"}}, &api::WriteMeta::kDescription, &meta,
           api::Receipt::kDescription, &out);
  // An ASSERT, as the next line dereferences the pointer. The cast is right only because the
  // result description passed above is Receipt's; a shared_ptr<void> carries no type to check
  // against.
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(static_cast<api::Receipt*>(out.get())->CommandID, "c1");
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.target, "/a?k=v");
    EXPECT_EQ(seen.body, R"({"command_id":"c1"})");
  }

  // No body; the answer's required members are checked and a failure keeps the caller's record.
  Client bad = Client::NewInProcess(Answering(200, R"({"signed_in":true})"));
  // Shares the record with `out`, so the equality at the end compares addresses: it shows that the
  // failed call did not swap in a new record.
  std::shared_ptr<void> kept = out;
  auto e = FailureOf([&] {
    bad.DoDesc(base::Context(), "GET", "/r", {}, nullptr, nullptr, api::Status::kDescription,
               &kept);
  });
  EXPECT_EQ(base::TextOf(e),
            "client: device unavailable: malformed success response: missing required field "
            "owner");
  EXPECT_EQ(kept, out);
}

TEST(ClientDo, FailureStatusWithoutAnEnvelope) {
  // Plain text, an object without an error, a null error and a bare null: none is a usable
  // envelope, so the status is all the client can report.
  for (std::string body : {"bad gateway\n", "{}", R"({"error":null})", "null"}) {
    SCOPED_TRACE(body);
    Client c = Client::NewInProcess(Answering(502, body, nullptr, "text/plain"));
    auto e = FailureOf([&] { c.DoJSON(base::Context(), "GET", "/r", {}, std::nullopt); });
    EXPECT_EQ(base::TextOf(e),
              "client: device unavailable: status 502 without a contract error body");
    EXPECT_TRUE(base::Is(e, ErrDeviceUnavailable));
    EXPECT_FALSE(base::Is(e, ErrMalformedResponse));
    // No client::Error is made without an envelope, so callers that look for one must also handle
    // the plain device-unavailable failure.
    EXPECT_EQ(base::As<Error>(e), nullptr);
  }
}

TEST(ClientError, FromTheEnvelope) {
  struct Case {
    fail::Error refusal;
    int status;
    std::string text;
  };
  std::vector<Case> cases = {
      {fail::CommonIdentifierMalformed("id"), 400,
       "INVALID_ARGUMENT (id): id must be 1 to 128 characters of letters, digits, '.', '_' or '-'"},
      {fail::CommonInternal(), 500, "INTERNAL: internal error"},
  };
  // Takes each refusal through the host's encoder and the client's decoder and compares it with
  // the original. The text joins the code's name, the field in brackets when there is one, and the
  // message.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Client c = Client::NewInProcess(Refusing(k.refusal));
    auto e = FailureOf([&] { c.DoJSON(base::Context(), "GET", "/r", {}, std::nullopt); });
    const Error* got = base::As<Error>(e);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->text(), k.text);
    EXPECT_EQ(got->Code(), k.refusal.Code());
    EXPECT_EQ(got->Message(), k.refusal.Message());
    EXPECT_EQ(got->Field(), k.refusal.Field());
    EXPECT_EQ(got->Status(), k.status);
    // Only the prefix of the request id is checked, not the rest of it.
    EXPECT_THAT(got->RequestID(), StartsWith("h"));
    ASSERT_NE(got->Reason(), nullptr);
    EXPECT_EQ(got->Reason()->Key, k.refusal.Key());
    EXPECT_FALSE(base::Is(e, ErrDeviceUnavailable));
    // Failure() turns the client's error back into a catalogue error that still matches the one
    // the handler started from, so code written against the catalogue works on both sides.
    EXPECT_TRUE(fail::Is(got->Failure(), k.refusal));
  }
}

TEST(ClientError, DetailsAndAnUnknownCode) {
  std::string body =
      R"({"error":{"code":99,"message":"odd","details":{"k":"v"}},"request_id":"h0123"})";
  Client c = Client::NewInProcess(Answering(418, body));
  auto e = FailureOf([&] { c.DoJSON(base::Context(), "GET", "/r", {}, std::nullopt); });
  const Error* got = base::As<Error>(e);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->text(), "<UNSET>: odd");
  EXPECT_EQ(got->Details(), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(got->RequestID(), "h0123");
  EXPECT_EQ(got->Reason(), nullptr);
  EXPECT_EQ(got->Status(), 418);
}

TEST(ClientError, RetryAfterRoundTrip) {
  struct Case {
    int64_t sent_ms;
    base::Duration want;
  };
  // Zero and negative waits both read as no wait. The largest int64 count of milliseconds must be
  // clamped to the longest Duration; a plain conversion would overflow.
  for (Case k : {Case{0, base::Duration{0}}, Case{-5, base::Duration{0}},
                 Case{1500, std::chrono::milliseconds(1500)},
                 Case{std::numeric_limits<int64_t>::max(), base::Duration::max()}}) {
    SCOPED_TRACE(k.sent_ms);
    std::string body = fmt::format(
        R"({{"error":{{"code":9,"message":"busy","reason":{{"key":"host.busy"}},"retry_after_ms":{}}}}})",
        k.sent_ms);
    Client c = Client::NewInProcess(Answering(503, body));
    auto e = FailureOf([&] { c.DoJSON(base::Context(), "GET", "/r", {}, std::nullopt); });
    const Error* got = base::As<Error>(e);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->RetryAfter(), k.want);
    fail::Error typed = got->Failure();
    // Back in whole milliseconds.
    EXPECT_EQ(typed.RetryAfter(), std::chrono::floor<std::chrono::milliseconds>(k.want));
    EXPECT_EQ(typed.Key(), "host.busy");
    EXPECT_EQ(typed.Message(), "busy");
    if (k.sent_ms == 1500) {
      EXPECT_EQ(typed.Contract()->GetRetryAfterMs(), 1500);
    }
    // With no wait the field is absent from the contract error, not present as 0 or -5.
    if (k.sent_ms <= 0) {
      EXPECT_FALSE(typed.Contract()->RetryAfterMs.has_value());
    }
  }
}

TEST(ClientDo, RequestThatCannotBeMadeOrEncoded) {
  Seen seen;
  Client c = Client::NewInProcess(Answering(200, "{}", &seen));
  // A method with a space and a path without its leading slash are refused while the request is
  // built, which is why neither text speaks of an unavailable device.
  auto bad_method = FailureOf([&] { c.DoJSON(base::Context(), "GE T", "/r", {}, std::nullopt); });
  EXPECT_THAT(base::TextOf(bad_method), StartsWith("client: build request: "));
  auto bad_path = FailureOf([&] { c.DoJSON(base::Context(), "GET", "r", {}, std::nullopt); });
  EXPECT_THAT(base::TextOf(bad_path), StartsWith("client: build request: "));

  api::Scalars nan;
  // JSON has no form for NaN, so encoding fails. The text names the record and the field,
  // Scalars.real, to lead the caller to the bad value.
  nan.Real = std::nan("");
  auto encode = FailureOf([&] {
    api::Receipt out;
    c.Do(base::Context(), "POST", "/r", {}, &nan, &out);
  });
  EXPECT_EQ(base::TextOf(encode),
            "client: encode request: Scalars.real: json: unsupported value: NaN");
  std::lock_guard lock(seen.mu);
  // All three failures happened before sending: the handler ran zero times.
  EXPECT_EQ(seen.requests, 0);
}

TEST(ClientHolding, HookSeesTheRequestAndTheSourceKeepsNone) {
  Seen seen;
  Client source = Client::NewInProcess(Answering(200, std::string(kReceipt), &seen));
  std::vector<std::string> held;
  Client holding =
      source.Holding([&](const base::Context&, std::string_view method, std::string_view target,
                         const std::optional<std::string_view>& body) {
        held.push_back(fmt::format("{} {} {}", method, target, body ? *body : "<none>"));
      });
  api::WriteMeta meta;
  meta.CommandID = "c9";
  api::Receipt out;
  holding.Do(base::Context(), "PUT", "/s/v1/x%2Fy", {{"b", "2"}, {"a", "1"}}, &meta, &out);
  holding.DoJSON(base::Context(), "DELETE", "/s/v1/x", {}, std::nullopt);
  source.DoJSON(base::Context(), "GET", "/s/v1/x", {}, std::nullopt);
  // Two lines for three calls: the one through `source` is not held, as Holding returned a copy.
  // The target has its query sorted, and %2F stays escaped, so a hook sees what will be sent.
  EXPECT_THAT(held, ::testing::ElementsAre(R"(PUT /s/v1/x%2Fy?a=1&b=2 {"command_id":"c9"})",
                                           "DELETE /s/v1/x <none>"));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.requests, 3);
}

TEST(ClientHolding, RefusalIsTheCallsFailureAndNothingIsSent) {
  Seen seen;
  Client c =
      Client::NewInProcess(Answering(200, "{}", &seen))
          .Holding([](const base::Context&, std::string_view, std::string_view,
                      const std::optional<std::string_view>&) { throw fail::CommonInternal(); });
  auto e = FailureOf([&] { c.DoJSON(base::Context(), "POST", "/r", {}, "{}"); });
  // The hook's own exception arrives unwrapped, so a caller can tell a hold from a host that is
  // out of reach.
  EXPECT_TRUE(fail::Is(e, fail::CommonInternal()));
  EXPECT_FALSE(base::Is(e, ErrDeviceUnavailable));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.requests, 0);
}

// An object of exactly `size` bytes: {"a":"xxx..."}.
std::string ObjectOf(size_t size) { return R"({"a":")" + std::string(size - 8, 'x') + R"("})"; }

TEST(ClientDo, InProcessAnswerOverTheBound) {
  // The cut drops the one byte too many, which is the closing brace. What is left is an unfinished
  // object, so the failure speaks of the body's form and not of its size.
  Client over = Client::NewInProcess(Answering(200, ObjectOf(kMaxAnswerBytes + 1)));
  auto e = FailureOf([&] { over.DoJSON(base::Context(), "GET", "/r", {}, std::nullopt); });
  EXPECT_EQ(base::TextOf(e), kNotObject);

  // Exactly 8 MiB must still pass: the bound is inclusive.
  Client at = Client::NewInProcess(Answering(200, ObjectOf(kMaxAnswerBytes)));
  EXPECT_EQ(at.DoJSON(base::Context(), "GET", "/r", {}, std::nullopt).size(), kMaxAnswerBytes);
}

TEST_F(SocketTest, TokenHeaderAndDecodedAnswer) {
  Seen seen;
  Serve(Answering(200, std::string(kReceipt), &seen));
  std::atomic<int> asked = 0;
  std::string token;
  Client c = Client::NewSocketWith(socket_, [&] {
    // Counts how often the token is asked for. The captured `token` changes between requests, so a
    // client that kept an earlier answer would send the wrong header.
    ++asked;
    return token;
  });
  EXPECT_EQ(c.base(), kSocketBase);
  // The empty token comes again after tok-1 to show that nothing carries over: the third request
  // must have no Authorization header at all, not an empty one.
  for (std::string t : {"", "tok-1", ""}) {
    SCOPED_TRACE(t);
    token = t;
    api::Receipt out;
    c.Do(base::Context(), "GET", "/r", {{"q", "1"}}, nullptr, &out);
    EXPECT_EQ(out.RecordedAt, "2026-01-02T03:04:05.000Z");
    // Released at the end of each round, before the next request's handler needs it on a server
    // thread.
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.target, "/r?q=1");
    if (t.empty()) {
      EXPECT_FALSE(seen.header.Has("Authorization"));
    } else {
      EXPECT_EQ(seen.header.Values("Authorization"), std::vector<std::string>{"Bearer " + t});
    }
    EXPECT_FALSE(seen.header.Has("User-Agent"));
    // No connection is kept for another request.
    EXPECT_EQ(seen.header.Get("Connection"), "close");
  }
  // One question per request, also when the answer was empty.
  EXPECT_EQ(asked, 3);

  Client fixed = Client::NewSocket(socket_, "fixed");
  fixed.DoJSON(base::Context(), "POST", "/r", {}, R"({"x":1})");
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.header.Get("Authorization"), "Bearer fixed");
  EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, R"({"x":1})");
}

// A socket client dials a connection for each request; its kept-alive copy carries them all over
// one, with the same token source, and dials again once the host ended it (a host that went and
// came back on the same socket).
TEST_F(SocketTest, AKeptAliveCopyCarriesItsRequestsOverOneConnection) {
  Seen seen;
  Serve(Answering(200, std::string(kReceipt), &seen));
  std::atomic<int> asked = 0;
  Client c = Client::NewSocketWith(socket_, [&] {
    ++asked;
    return std::string("tok");
  });
  Client kept = c.KeptAlive();
  EXPECT_EQ(kept.socket(), socket_);
  EXPECT_EQ(kept.base(), kSocketBase);
  // The plain client sets the measure: three requests, three accepted connections.
  for (int i = 0; i < 3; ++i) c.DoJSON(base::Context(), "GET", "/r", {}, std::nullopt);
  EXPECT_EQ(accepted_, 3);

  // Reset so that the count below belongs to the kept-alive copy alone.
  accepted_ = 0;
  for (int i = 0; i < 5; ++i) {
    api::Receipt out;
    kept.Do(base::Context(), "GET", "/r", {}, nullptr, &out);
    EXPECT_EQ(out.RecordedAt, "2026-01-02T03:04:05.000Z");
    std::lock_guard lock(seen.mu);
    // HTTP/1.1 keeps a connection open unless told otherwise, so reuse shows as the absence of the
    // "close" that the plain client sends.
    EXPECT_FALSE(seen.header.Has("Connection"));
    EXPECT_EQ(seen.header.Get("Authorization"), "Bearer tok");
  }
  EXPECT_EQ(accepted_, 1);
  // Three requests of the plain client and five of the copy: sharing a connection does not spare
  // the token source, which is asked for every request.
  EXPECT_EQ(asked, 8);

  // Closed and destroyed before Serve starts again on the same path. The copy still holds a
  // connection to the old server; the first request below must succeed on a new one, and the
  // second must reuse it, giving a count of 1.
  server_->Close();
  server_.reset();
  accepted_ = 0;
  Serve(Answering(200, std::string(kReceipt), &seen));
  kept.DoJSON(base::Context(), "POST", "/r", {}, R"({"x":1})");
  kept.DoJSON(base::Context(), "GET", "/r", {}, std::nullopt);
  EXPECT_EQ(accepted_, 1);

  // Closing the idle connections of the copy: the next request dials anew.
  kept.CloseIdleConnections();
  kept.DoJSON(base::Context(), "GET", "/r", {}, std::nullopt);
  EXPECT_EQ(accepted_, 2);
}

// A token file is read again only once a look finds it replaced; one that cannot be looked at or
// read gives no token, and is read again at the next request.
TEST(FileToken, ReadsTheFileAgainOnceItWasReplaced) {
  base::TempDir dir("client");
  const std::string path = dir.path() + "/host.sock.token";
  int reads = 0;
  bool fail = false;
  // `reads` counts the calls of this reader, not of the token source; the difference between the
  // two is what the test measures. `fail` is captured by reference, so setting it changes the next
  // read.
  TokenSource token = FileToken(path, [&](const std::string& p) {
    ++reads;
    if (fail) throw base::Error("held");
    return base::ReadFile(p);
  });
  EXPECT_EQ(token(), "");
  EXPECT_EQ(reads, 0) << "no file to read";

  base::WriteFileAtomic(path, "first", 0600);
  EXPECT_EQ(token(), "first");
  EXPECT_EQ(token(), "first");
  EXPECT_EQ(token(), "first");
  EXPECT_EQ(reads, 1);

  // "first" and "other" both have five bytes, so a check of the size alone would miss the change
  // and go on giving the old token.
  base::WriteFileAtomic(path, "other", 0600);  // the same size, another file
  EXPECT_EQ(token(), "other");
  EXPECT_EQ(reads, 2);

  base::WriteFileAtomic(path, "third", 0600);
  fail = true;
  // The reader runs and throws, taking the count from 2 to 3. The old token is not given in its
  // place, and the failure does not escape to the caller.
  EXPECT_EQ(token(), "");
  fail = false;
  // The file has not changed since the failed read, yet it is read again (the fourth read): a
  // failure must not be remembered as a successful look. The call after it uses the kept token.
  EXPECT_EQ(token(), "third");
  EXPECT_EQ(token(), "third");
  EXPECT_EQ(reads, 4);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Once the file is gone the token kept in memory is no longer given, and the reader is not
  // called, so the count stays at 4.
  EXPECT_EQ(token(), "");
  EXPECT_EQ(reads, 4);
}

TEST_F(SocketTest, RefusalAndPlainFailure) {
  Serve(std::make_shared<base::http::HandlerFunc>(
      [](base::http::ResponseWriter& w, base::http::Request& r) {
        // /plain answers without an envelope and any other path with a refusal that carries a wait
        // of 1500 ms, so one server serves both halves of the test.
        if (r.path == "/plain") return base::http::WriteError(w, "bad gateway", 502);
        apierror::Answer a = apierror::Respond(
            fail::CommonIdentifierMalformed("id").After(std::chrono::milliseconds(1500)));
        w.Headers().Set("Content-Type", "application/json");
        w.WriteHeader(a.status);
        w.Write(a.body);
      }));
  Client c = Client::NewSocket(socket_, "");
  auto refused = FailureOf([&] { c.DoJSON(base::Context(), "GET", "/refuse", {}, std::nullopt); });
  const Error* got = base::As<Error>(refused);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Status(), 400);
  EXPECT_EQ(got->Field(), "id");
  EXPECT_EQ(got->RetryAfter(), std::chrono::milliseconds(1500));
  EXPECT_EQ(got->Failure().Contract()->GetRetryAfterMs(), 1500);

  auto plain = FailureOf([&] { c.DoJSON(base::Context(), "GET", "/plain", {}, std::nullopt); });
  EXPECT_EQ(base::TextOf(plain),
            "client: device unavailable: status 502 without a contract error body");
}

TEST_F(SocketTest, AnswerOverTheBoundIsCut) {
  // A refusal padded past the bound is no longer one the client can read.
  apierror::Answer refusal = apierror::Respond(fail::CommonInternal());
  std::string padded = refusal.body;
  // Puts 8 MiB of spaces just before the closing brace. The body stays valid JSON, but the brace
  // now lies beyond the bound, so the cut leaves an envelope that cannot be read.
  padded.insert(padded.size() - 1, kMaxAnswerBytes, ' ');
  Serve(std::make_shared<base::http::HandlerFunc>(
      [&](base::http::ResponseWriter& w, base::http::Request& r) {
        w.Headers().Set("Content-Type", "application/json");
        if (r.path == "/over") return w.Write(ObjectOf(kMaxAnswerBytes + 1));
        if (r.path == "/at") return w.Write(ObjectOf(kMaxAnswerBytes));
        w.WriteHeader(500);
        w.Write(padded);
      }));
  Client c = Client::NewSocket(socket_, "");
  auto over = FailureOf([&] { c.DoJSON(base::Context(), "GET", "/over", {}, std::nullopt); });
  EXPECT_EQ(base::TextOf(over), kNotObject);
  EXPECT_TRUE(base::Is(over, ErrMalformedResponse));
  EXPECT_EQ(c.DoJSON(base::Context(), "GET", "/at", {}, std::nullopt).size(), kMaxAnswerBytes);
  auto refused = FailureOf([&] { c.DoJSON(base::Context(), "GET", "/refuse", {}, std::nullopt); });
  // With the envelope lost, the refusal falls back to the report for a bare status, and the code
  // and message the host sent are not available.
  EXPECT_EQ(base::TextOf(refused),
            "client: device unavailable: status 500 without a contract error body");
}

TEST_F(SocketTest, BodyCutShortIsAReadFailure) {
  httpclient::testing::TestServer cut(
      {.tls = std::nullopt, .unix_socket = socket_},
      [](const httpclient::testing::Exchange&, const base::Context&) {
        // The head promises 100 bytes and only the 4 of {"a" follow. The client must report a
        // failed read: a body that did not arrive whole is not judged as malformed JSON.
        return httpclient::testing::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\"",
                                           true};
      });
  Client c = Client::NewSocket(socket_, "");
  auto e = FailureOf([&] { c.DoJSON(base::Context(), "GET", "/r", {}, std::nullopt); });
  EXPECT_THAT(base::TextOf(e), StartsWith("client: device unavailable: read response: "));
  EXPECT_TRUE(base::Is(e, ErrDeviceUnavailable));
  EXPECT_FALSE(base::Is(e, ErrMalformedResponse));
}

TEST_F(SocketTest, NoHostIsDeviceUnavailable) {
  // Nothing listens at the path yet, so the failure comes from the dial, and no client::Error
  // exists because no host answered.
  Client c = Client::NewSocket(socket_, "t");
  auto e = FailureOf([&] { c.DoJSON(base::Context(), "GET", "/r", {}, std::nullopt); });
  EXPECT_TRUE(base::Is(e, ErrDeviceUnavailable));
  EXPECT_THAT(base::TextOf(e), StartsWith("client: device unavailable: "));
  EXPECT_EQ(base::As<Error>(e), nullptr);

  // A cancelled request reads as the host being out of reach; its cause is only text.
  Serve(Answering(200, "{}"));
  std::stop_source stop;
  // Stopped before the call starts, so the outcome does not depend on timing.
  stop.request_stop();
  auto ended =
      FailureOf([&] { c.DoJSON(base::Context(stop.get_token()), "GET", "/r", {}, std::nullopt); });
  EXPECT_TRUE(base::Is(ended, ErrDeviceUnavailable));
  EXPECT_FALSE(base::Is(ended, httpclient::ErrEnded));
  EXPECT_THAT(base::TextOf(ended), HasSubstr("cancelled"));
}

}  // namespace
}  // namespace quav::client
