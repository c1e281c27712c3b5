// The exchange every call shares: the headers sent, the contract check, how refusals and
// transport failures become the port's failure records, the answer limits and the report of
// refused tokens, against the scripted account server.
#include "app/caller/server/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/useragent.h"
#include "app/port/errors.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/json.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/identity.h"
#include "server/api/model/sessions.h"

namespace quav::server {
namespace {

using testing::AccountServer;
using testing::Reply;

constexpr char kToken[] = "tok_1";

// Each test gets its own scripted server and client. The client is declared after the server and
// so is destroyed first, which ends its tasks while the server still stands.
class ClientTest : public ::testing::Test {
 protected:
  AccountServer server_;
  Client client_;
  const base::Context ctx_ = base::Context().WithTimeout(60 * base::kSecond);

  // The probe most tests use: a plain GET whose result is dropped. It returns what the call threw,
  // or null when the call succeeded, so a test can check either outcome without a try block.
  std::exception_ptr Secretary(std::string_view token = kToken) {
    return base::Thrown([&] {
      client_.GetAccountSecretary(ctx_, server_.Url(), token, api::GetAccountSecretaryRequest{});
    });
  }
};

TEST_F(ClientTest, AnswersOnlyAServerOfThisContractGeneration) {
  // One scripted reply serves every row below; only the contract headers change between calls, so
  // a differing outcome comes from them alone.
  server_.Answer("devices", "GetAccountSecretary", Reply::Json(R"({"online":true})"));
  // The first header decides unless it is absent or empty, and only then is the second read. So
  // "7" with "8" fails as generation 7, and "abc" with "8" fails as 0 although the second header
  // alone would pass. Text that is no number, and a negative one, count as 0.
  struct Case {
    const char* name;
    std::optional<std::string> quav, qel;
    int64_t server_generation;  // -1: the call passes
  } cases[] = {
      {"both at 8", "8", "8", -1},
      {"a newer one", "9", std::nullopt, -1},
      {"only the former product's header", std::nullopt, "8", -1},
      {"an empty header falls back", "", "8", -1},
      {"spaces around", " 8 ", std::nullopt, -1},
      {"no header is generation 0", std::nullopt, std::nullopt, 0},
      {"an older one", "7", "8", 7},
      {"not a number does not fall back", "abc", "8", 0},
      {"negative", "-3", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetContract(c.quav, c.qel);
    std::exception_ptr err = Secretary();
    if (c.server_generation < 0) {
      EXPECT_EQ(err, nullptr) << base::TextOf(err);
      continue;
    }
    // The check is made by the client on a successful answer, yet it arrives as a ServerError, the
    // type a refusal from the server has.
    const auto* said = base::As<port::ServerError>(err);
    ASSERT_NE(said, nullptr) << base::TextOf(err);
    EXPECT_EQ(said->Code(), "FAILED_PRECONDITION");
    EXPECT_EQ(said->Field(), "contract");
    const std::string host = server_.Url().substr(std::string("http://").size());
    EXPECT_EQ(said->Message(), "the server at " + host +
                                   " runs an older quav (its contracts are generation " +
                                   std::to_string(c.server_generation) +
                                   ", this quav's 8); its operator updates it");
    ASSERT_NE(said->Reason(), nullptr);
    EXPECT_EQ(said->Reason()->Key, "link.server_too_old");
    EXPECT_EQ(said->Reason()->Args->at("server_generation"), std::to_string(c.server_generation));
    // A server that is too old gives no time after which to try again.
    EXPECT_EQ(said->RetryAfter(), base::Duration{0});
  }

  // A refusal is the server's own word whatever generation it announces.
  server_.SetContract(std::nullopt, std::nullopt);
  server_.Answer("devices", "GetAccountSecretary",
                 Reply::Refused(409, api::Code::VERSION_CONFLICT, "moved on"));
  // With both headers gone a success would now fail as generation 0. The 409 never reaches that
  // check, because Call looks at the generation only for a 2xx status, so the server's own code
  // comes through.
  std::exception_ptr err = Secretary();
  const auto* said = base::As<port::ServerError>(err);
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->Code(), "VERSION_CONFLICT");
}

TEST_F(ClientTest, RefusalsAndStatusesBecomeThePortsFailures) {
  struct Case {
    const char* name;
    Reply reply;
    // What the failure must be.
    std::string server_code;  // a ServerError of this code, when not empty
    // A row sets one of three outcomes: a server code, not_served, or a status. The defaults fill
    // the rest, so a row that ends after busy expects a retry time of 0.
    bool not_served = false;
    int status = 0;  // an Unreachable of this status
    bool busy = false;
    // Only whole seconds from 1 up are taken from Retry-After: "120" gives 120 s, while "1.5",
    // "0", "-5" and a date all give 0 but leave the failure busy. The envelope has its own time in
    // milliseconds, hence the 1500 ms row.
    base::Duration retry{0};
  } cases[] = {
      {"404 in the envelope", Reply::Refused(404, api::Code::NOT_FOUND, "no such"), "NOT_FOUND"},
      {"503 in the envelope", Reply::Refused(503, api::Code::UNAVAILABLE, "later", "", 1500),
       "UNAVAILABLE", false, 0, false, 1500 * base::kMillisecond},
      {"a bare 404", Reply::Bare(404, "404 page not found"), "", true},
      {"a bare 429 after 120 s", Reply::Bare(429, "", {{"Retry-After", "120"}}), "", false, 429,
       true, 120 * base::kSecond},
      {"a bare 503 after 1.5 s", Reply::Bare(503, "", {{"Retry-After", "1.5"}}), "", false, 503,
       true},
      {"a bare 503 after 0 s", Reply::Bare(503, "", {{"Retry-After", "0"}}), "", false, 503, true},
      {"a bare 429 after -5 s", Reply::Bare(429, "", {{"Retry-After", "-5"}}), "", false, 429,
       true},
      {"a bare 429 with a date",
       Reply::Bare(429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), "", false, 429,
       true},
      {"a 502 page", Reply::Bare(502, "<html>bad gateway</html>"), "", false, 502},
      {"a 500 of other JSON", Reply::Json(R"({"message":"x"})", 500), "", false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer("devices", "GetAccountSecretary", c.reply);
    std::exception_ptr err = Secretary();
    ASSERT_NE(err, nullptr);
    // With an envelope the status does not matter: the 503 row comes out as UNAVAILABLE and not as
    // a busy Unreachable.
    if (!c.server_code.empty()) {
      const auto* said = base::As<port::ServerError>(err);
      ASSERT_NE(said, nullptr) << base::TextOf(err);
      EXPECT_EQ(said->Code(), c.server_code);
      EXPECT_EQ(said->RetryAfter(), c.retry);
      EXPECT_FALSE(base::Is(err, port::ErrNoAnswer));
      continue;
    }
    // Without an envelope, a status still counts as no answer from an account server, so NotServed
    // and Unreachable are both of this kind even though HTTP itself worked.
    EXPECT_TRUE(base::Is(err, port::ErrNoAnswer)) << base::TextOf(err);
    if (c.not_served) {
      ASSERT_NE(base::As<port::NotServed>(err), nullptr) << base::TextOf(err);
      continue;
    }
    // The 502 page lands here and not among the web pages, since that check is made for successes
    // alone. The 500 parses as JSON but has no error in it, so its status decides too.
    const auto* down = base::As<port::Unreachable>(err);
    ASSERT_NE(down, nullptr) << base::TextOf(err);
    EXPECT_EQ(down->Status(), c.status);
    EXPECT_EQ(down->Busy(), c.busy);
    EXPECT_EQ(down->RetryAfter(), c.retry);
    EXPECT_EQ(down->Host(), server_.Url().substr(std::string("http://").size()));
  }
}

TEST_F(ClientTest, TheEnvelopeIsReadAsItCame) {
  // Used in the second half of the test; the first reply goes without a reason to show that an
  // absent one stays null.
  api::Reason reason;
  reason.Key = "devices.gone";
  reason.Args = std::map<std::string, std::string>{{"id", "dev_1"}};
  server_.Answer("devices", "GetAccountSecretary",
                 Reply::Json(R"({"error":{"code":42,"message":"odd"}})", 400));
  std::exception_ptr err = Secretary();
  const auto* said = base::As<port::ServerError>(err);
  ASSERT_NE(said, nullptr);
  // A code of the wrong JSON type does not spoil the envelope. It reads as unset and the message
  // survives; had the parse failed, the 400 would have become an Unreachable.
  EXPECT_EQ(said->Code(), "<UNSET>");
  EXPECT_EQ(said->Field(), "");
  EXPECT_EQ(said->Message(), "odd");
  EXPECT_EQ(said->Reason(), nullptr);
  EXPECT_EQ(said->RetryAfter(), base::Duration{0});
  // The failure's text is the code, a colon and the message.
  EXPECT_STREQ(said->what(), "<UNSET>: odd");

  server_.Answer("devices", "GetAccountSecretary",
                 Reply::Refused(400, api::Code::INVALID_ARGUMENT, "bad id", "id", 0,
                                std::make_shared<api::Reason>(reason)));
  err = Secretary();
  // The old pointer led into the failure that err held before it was assigned anew, so it has to
  // be fetched again.
  said = base::As<port::ServerError>(err);
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->Field(), "id");
  ASSERT_NE(said->Reason(), nullptr);
  EXPECT_EQ(said->Reason()->Key, "devices.gone");
  EXPECT_EQ(said->RetryAfter(), base::Duration{0});
}

TEST_F(ClientTest, SendsTheStampsTheTokenAndABodyOnlyWhenThereIsOne) {
  // The user agent is set by a free function, not on client_, so it would carry over into later
  // tests if it were left in place.
  SetUserAgent("1.2.0", "headless");
  server_.Answer("devices", "GetAccountSecretary", Reply::Json("{}"));
  server_.Answer("identity", "CreateLoginSession", Reply::Json(R"({"token":"t"})"));
  // Trailing slashes of the address are dropped; the path keeps its one.
  client_.GetAccountSecretary(ctx_, server_.Url() + "//", kToken, {});
  api::CreateLoginSessionRequest login;
  login.Email = "a@example.com";
  login.Password = "pw";
  EXPECT_EQ(client_.Login(ctx_, server_.Url() + "/", login)->GetToken(), "t");
  // Put back before the first ASSERT, which can leave the test early.
  SetUserAgent("", "");

  auto got = server_.RequestsOf("devices.GetAccountSecretary");
  // Exactly one request: the client does not send a second one on its own.
  ASSERT_EQ(got.size(), 1u);
  const auto& get = got[0];
  EXPECT_EQ(get.target, "/devices/v1/me/secretary");
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.body, "");
  // The header is tied to the body, so a request without one must not announce JSON.
  EXPECT_FALSE(get.header.Has("Content-Type"));
  EXPECT_EQ(get.header.Get("Accept"), "application/json");
  EXPECT_EQ(get.header.Get("Authorization"), "Bearer tok_1");
  EXPECT_EQ(get.header.Get("Quav-Contract"), "8");
  EXPECT_EQ(get.header.Get("Qel-Contract"), "8");
  EXPECT_EQ(get.header.Get("User-Agent"), "quav/1.2.0 (linux/amd64; headless)");

  // This assignment replaces the list that get refers into, so get must not be used from here on.
  got = server_.RequestsOf("identity.CreateLoginSession");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/identity/v1/sessions");
  EXPECT_EQ(got[0].header.Get("Content-Type"), "application/json");
  // Login passes no token, and then the header is left out altogether, not sent with an empty
  // value.
  EXPECT_FALSE(got[0].header.Has("Authorization"));
  EXPECT_EQ(got[0].body, api::ToJSON(login));
}

TEST_F(ClientTest, ARefusedTokenIsReportedOnceAndTheCallStillFails) {
  std::vector<std::pair<std::string, std::string>> heard;
  // The callback runs inside the failing call, on the same thread, so heard is complete as soon as
  // the call returns and needs neither a wait nor a lock.
  client_.OnRejected([&](std::string_view token, std::string_view message) {
    heard.emplace_back(token, message);
  });
  server_.Answer("devices", "GetAccountSecretary",
                 Reply::Refused(401, api::Code::UNAUTHENTICATED, "the login ended"));
  server_.Answer("identity", "CreateLoginSession",
                 Reply::Refused(401, api::Code::UNAUTHENTICATED, "wrong password"));

  std::exception_ptr err = Secretary();
  const auto* said = base::As<port::ServerError>(err);
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->Code(), "UNAUTHENTICATED");
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{{kToken, "the login ended"}}));

  // Without a token there is nothing to report, and no header goes.
  EXPECT_NE(base::Thrown([&] { client_.Login(ctx_, server_.Url(), {}); }), nullptr);
  // The same refusal that was reported above, now without a token: the call fails as before, but
  // Checked stops at the empty token.
  EXPECT_NE(Secretary(""), nullptr);
  EXPECT_EQ(heard.size(), 1u);
  // Index 1 is the second request to this operation; the first one, with the token, is at 0.
  EXPECT_FALSE(server_.RequestsOf("devices.GetAccountSecretary")[1].header.Has("Authorization"));

  // Another refusal reports nothing.
  server_.Answer("devices", "GetAccountSecretary",
                 Reply::Refused(403, api::Code::PERMISSION_DENIED, "no"));
  // Code PERMISSION_DENIED says nothing about the token itself; Checked lets only UNAUTHENTICATED
  // through to the callback.
  EXPECT_NE(Secretary(), nullptr);
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(ClientTest, AnswersAreReadUpToTheirLimit) {
  // A typed answer past 4 MiB is read no further, and refused as too large, not as no answer.
  server_.Answer("devices", "GetAccountSecretary",
                 Reply::Json(R"({"state":")" + std::string(5 << 20, 'x') + R"("})"));
  std::exception_ptr err = Secretary();
  ASSERT_NE(err, nullptr);
  const auto* large = base::As<fail::Error>(err);
  ASSERT_NE(large, nullptr) << base::TextOf(err);
  EXPECT_EQ(large->Key(), "link.server_answer_unreadable");
  EXPECT_EQ(large->Reason()->Arg("detail"),
            "it is over 4194304 bytes, more than the server answers");
  // The server did answer, only too much, so the failure must not look like a server that cannot
  // be reached.
  EXPECT_FALSE(base::Is(err, port::ErrNoAnswer));

  // An op's file of 20 MB is read whole.
  api::ReadSessionOpFileResult file;
  file.Data = std::string(15'000'000, 'q');
  const std::string json = api::ToJSON(file);
  // Guards the test's own premise. The 15,000,000 bytes become 20,000,000 characters at four for
  // every three, and the field name takes it past that; a shorter body could fit the default limit
  // and prove nothing about this call's larger one.
  ASSERT_GT(json.size(), size_t{20'000'000});
  server_.Answer("sessions", "ReadSessionOpFile", Reply::Json(json));
  api::ReadSessionOpFileRequest req;
  req.ID = "of_1";
  auto got = client_.ReadSessionOpFile(ctx_, server_.Url(), kToken, req);
  EXPECT_EQ(got->GetData().size(), 15'000'000u);
  EXPECT_EQ(server_.RequestsOf("sessions.ReadSessionOpFile")[0].target,
            "/sessions/v1/op-files/of_1");

  // A success that is no record of the result fails in the reader.
  server_.Answer("devices", "GetAccountSecretary", Reply::Json("[1,2]"));
  // The array passes every check in Call: a 2xx status, no "<" in front, short enough, and a good
  // generation. The failure therefore comes from reading it as the record, and is not of the kind
  // ErrNoAnswer.
  err = Secretary();
  EXPECT_NE(err, nullptr);
  EXPECT_FALSE(base::Is(err, port::ErrNoAnswer));
}

TEST_F(ClientTest, WhatIsNotTheServersAnswerNamesTheServerAndWhatHappened) {
  const std::string host = server_.Url().substr(std::string("http://").size());
  std::string noise(4096, '\0');
  // A fixed pattern instead of random bytes, so each run sends the same: 7, 138, 13 and so on. As
  // 131 is odd, all 256 byte values appear, 16 times each, zero bytes and line breaks included.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 131 + 7) % 256);
  const std::string unreadable =
      "what " + host + " answered does not read as an account server's answer (";
  const std::string check = "): check that it is the account server's address";
  struct Case {
    const char* name;
    Reply reply;
    std::string key;       // the typed failure's reason; empty: an Unreachable
    // Compared in full when given; an empty text leaves it unchecked. In the cut row the server
    // announces 400 bytes and sends the 10 of {"online": before it stops, which explains the 390
    // remaining.
    std::string text;      // the failure's text
    // True where the exchange itself failed, as with silence, a cut body or no HTTP. False where a
    // complete HTTP head came with the wrong content or too much of it.
    bool no_answer;        // of the kind ErrNoAnswer
    // Tells the two large rows apart: without contract headers the answer would also fail as too
    // old, and the same text in both shows that the size is judged first.
    bool foreign = false;  // the server sends no contract headers
  } cases[] = {
      {"silent until the time ran out", Reply::Silent(), "", "", true},
      {"cut short", Reply::Cut(R"({"online":)", 400), "link.server_answer_broke_off",
       "the answer of the server at " + host + " broke off: GET " + server_.Url() +
           "/devices/v1/me/secretary: transfer closed with 390 bytes remaining to read",
       true},
      {"a web server's page", Reply::Page("<!doctype html><p>Welcome</p>"),
       "link.server_answered_web_page",
       host + " answered with a web page, not as an account server does: check that it is the "
              "account server's address",
       false},
      {"a page without its type", Reply::Bare(200, "\n  <html><body>hi</body></html>"),
       "link.server_answered_web_page", "", false},
      {"garbage", Reply::Json("\x01garbage{{"), "link.server_answer_unreadable", "", false},
      {"no HTTP at all", Reply::Garbage(noise), "link.server_answer_unreadable",
       unreadable + "it is not HTTP" + check, true},
      {"200 MB", Reply::Large(size_t{200} << 20), "link.server_answer_unreadable",
       unreadable + "it is over 4194304 bytes, more than the server answers" + check, false},
      {"200 MB of no generation", Reply::Large(size_t{200} << 20), "link.server_answer_unreadable",
       unreadable + "it is over 4194304 bytes, more than the server answers" + check, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps its last setting from row to row, so both branches set it and no row
    // depends on the one before.
    if (c.foreign) {
      server_.SetContract(std::nullopt, std::nullopt);
    } else {
      server_.SetContract("8", "8");
    }
    server_.Answer("devices", "GetAccountSecretary", c.reply);
    // A second for the silence to run out; the others are answered.
    const base::Duration limit =
        c.reply.way == Reply::Way::kSilent ? base::kSecond : 60 * base::kSecond;
    // Uses a context of its own because the limit differs by row. For the silent server this one
    // second runs out well before the client's 30 s request limit.
    std::exception_ptr err = base::Thrown([&] {
      client_.GetAccountSecretary(base::Context().WithTimeout(limit), server_.Url(), kToken, {});
    });
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(base::Is(err, port::ErrNoAnswer), c.no_answer) << base::TextOf(err);
    if (c.key.empty()) {
      // The context ran out but was not cancelled, which is what makes Send describe the silence
      // instead of passing on the bare transport failure.
      const auto* down = base::As<port::Unreachable>(err);
      ASSERT_NE(down, nullptr) << base::TextOf(err);
      EXPECT_EQ(down->Host(), host);
      // A second at least, more on a machine slow to hand the time-out over.
      EXPECT_THAT(base::TextOf(down->Cause()),
                  ::testing::MatchesRegex("it stayed silent for [0-9]+s"));
      continue;
    }
    const auto* typed = base::As<fail::Error>(err);
    ASSERT_NE(typed, nullptr) << base::TextOf(err);
    // These failures share one code and field; the key tells them apart, and the server argument
    // names the host for the reader.
    EXPECT_EQ(typed->Code(), api::Code::UNAVAILABLE);
    EXPECT_EQ(typed->Key(), c.key);
    EXPECT_EQ(typed->Field(), "server");
    EXPECT_EQ(typed->Reason()->Arg("server"), host);
    if (!c.text.empty()) EXPECT_EQ(typed->Message(), c.text);
  }
}

TEST(ClientTransport, NoAnswerIsUnreachableWithItsCause) {
  Client client;
  // A port held by a socket that never listens: a connection there is refused, and no other
  // process can take the port while the test runs (a server's port, once it is gone, can be).
  const base::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket.valid());
  const int held = socket.get();
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  // Reads back the port the kernel chose, in network byte order, which is why ntohs is applied
  // before it goes into the address.
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  std::exception_ptr err = base::Thrown([&] {
    client.GetAccountSecretary(base::Context().WithTimeout(30 * base::kSecond), url, kToken, {});
  });
  const auto* down = base::As<port::Unreachable>(err);
  ASSERT_NE(down, nullptr) << base::TextOf(err);
  // Status 0 means that no HTTP answer came; the reason is in the cause instead.
  EXPECT_EQ(down->Status(), 0);
  EXPECT_NE(down->Cause(), nullptr);
  EXPECT_TRUE(base::Is(err, port::ErrNoAnswer));
  EXPECT_EQ(down->Host(), url.substr(std::string("http://").size()));

  // A request that cannot be made is no failure of the server.
  err = base::Thrown([&] { client.GetAccountSecretary({}, "not an address", kToken, {}); });
  // An address that cannot be used fails as it is, without being wrapped as Unreachable, so a
  // caller does not take a typing mistake for a server that is down.
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(base::Is(err, port::ErrNoAnswer)) << base::TextOf(err);
}

TEST(ClientTransport, TrustsTheExtraRootsBesideTheSystems) {
  AccountServer server({.tls = true});
  server.Answer("devices", "GetAccountSecretary", Reply::Json(R"({"online":true})"));
  const base::Context ctx = base::Context().WithTimeout(30 * base::kSecond);
  // Guards the test's premise: over plain http the first call would succeed without any
  // certificate being checked.
  ASSERT_EQ(server.Url().rfind("https://", 0), 0u);

  // The server's own root is passed in just as the option expects it, and the successful call
  // below shows that it was used.
  Client trusting(ClientOptions{.ExtraRoots = server.RootsBase64()});
  EXPECT_TRUE(trusting.GetAccountSecretary(ctx, server.Url(), kToken, {})->GetOnline());

  // Roots that are not base64, or hold no certificate, add nothing: the server is not trusted.
  for (const char* roots : {"", "not base64!", "bm90IGEgY2VydGlmaWNhdGU="}) {
    SCOPED_TRACE(roots);
    Client plain(ClientOptions{.ExtraRoots = std::string(roots)});
    std::exception_ptr err =
        base::Thrown([&] { plain.GetAccountSecretary(ctx, server.Url(), kToken, {}); });
    // Unusable roots do not make the constructor fail; the trouble shows at the first call, as a
    // connection that was never established.
    const auto* down = base::As<port::Unreachable>(err);
    ASSERT_NE(down, nullptr) << base::TextOf(err);
    EXPECT_EQ(down->Status(), 0);
  }
}

}  // namespace
}  // namespace quav::server
