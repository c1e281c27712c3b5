/*
 * Checks the port layer's error records by what a caller can read from them: their text, the
 * sentinels and typed records found along their cause chains, and their fields. Records are tried
 * both as plain values and wrapped in a std::exception_ptr, the form in which one record holds
 * another as its cause. ErrNoAnswer is the mark that separates the groups: Unreachable and
 * NotServed match it, ServerError does not. The remaining tests pin IsNotExist over such chains
 * and the exact bytes that NoticeJSON writes.
 */
#include "app/port/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "app/port/desktop.h"
#include "app/port/github.h"
#include "app/port/server.h"
#include "server/api/model/common.h"

namespace quav::port {
namespace {

inline constexpr base::Sentinel kTransport{"dial unix /run/x.sock: connection refused"};

// The exception is stored under the static type E, so a record has to be passed as its concrete
// type for base::As to find it later.
template <class E>
std::exception_ptr Make(E e) {
  return std::make_exception_ptr(std::move(e));
}

// The text of an Unreachable depends on what is set. A cause supplies the detail; with Busy the
// host and status are named as busy; a status alone, such as 502, is reported as not the server's
// answer; a host alone adds nothing. ServerError joins code and message and leaves the field "x"
// out, and ReconnectAfter shows its cause's text without the delay.
TEST(FailureRecords, Texts) {
  struct Case {
    const char* name;
    std::exception_ptr err;
    const char* want;
  } cases[] = {
      {"unreachable, transport failure",
       Make(Unreachable({.Host = "quav.example.com", .Cause = Make(base::Error(kTransport))})),
       "the server did not answer: dial unix /run/x.sock: connection refused"},
      {"unreachable, busy",
       Make(Unreachable({.Host = "quav.example.com", .Status = 503, .Busy = true})),
       "the server did not answer: quav.example.com is busy (status 503)"},
      {"unreachable, a status from something in front",
       Make(Unreachable({.Host = "quav.example.com", .Status = 502})),
       "the server did not answer: status 502 from quav.example.com is not the server's answer"},
      {"unreachable, nothing known", Make(Unreachable({.Host = "h"})), "the server did not answer"},
      {"not served", Make(NotServed("quav.example.com")),
       "the server did not answer: status 404 from quav.example.com is not the server's answer"},
      {"server error", Make(ServerError("NOT_FOUND", "", "no session se_1")),
       "NOT_FOUND: no session se_1"},
      {"server error with an unknown code", Make(ServerError("TEAPOT", "x", "short and stout")),
       "TEAPOT: short and stout"},
      {"reconnect after",
       Make(ReconnectAfter(base::kSecond * 5, Make(base::Error("stream ended")))), "stream ended"},
      {"pull request",
       Make(PullRequestError(PullRequestFailure::FailureNoGh, "gh is not installed")),
       "gh is not installed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::TextOf(c.err), c.want) << c.name;
  }
}

TEST(FailureRecords, Unwrapping) {
  auto transport = Make(base::Error(kTransport));
  Unreachable down({.Host = "h", .Cause = transport});
  EXPECT_TRUE(base::Is(down, ErrNoAnswer));
  EXPECT_TRUE(base::Is(down, kTransport));
  // Equal exception_ptrs refer to the same exception object, so a copied or rewrapped cause would
  // fail here even with the same text.
  EXPECT_EQ(down.Cause(), transport);

  NotServed not_served("h");
  EXPECT_TRUE(base::Is(not_served, ErrNoAnswer));
  // With no cause to search, the ErrNoAnswer match above must come from the record itself.
  EXPECT_FALSE(not_served.cause());

  // The server said no: that is an answer, not the lack of one.
  ServerError said("UNAUTHENTICATED", "", "signed out");
  EXPECT_FALSE(base::Is(said, ErrNoAnswer));
  EXPECT_FALSE(said.cause());

  PullRequestError pr(PullRequestFailure::FailureForbidden, "no permission");
  EXPECT_EQ(pr.Kind(), PullRequestFailure::FailureForbidden);
  EXPECT_EQ(pr.Says(), "no permission");
  EXPECT_FALSE(pr.cause());

  // A reconnect wish wraps whatever ended the stream, and it is found through it.
  ReconnectAfter later(base::kSecond * 3,
                       Make(Unreachable({.Host = "h", .Status = 503, .Busy = true})));
  EXPECT_EQ(later.After(), base::kSecond * 3);
  EXPECT_TRUE(base::Is(later, ErrNoAnswer));
  const auto* inner = base::As<Unreachable>(later);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Status(), 503);
  EXPECT_TRUE(inner->Busy());
}

TEST(FailureRecords, FoundDeepInAChain) {
  auto reason = std::make_shared<api::Reason>();
  reason->Key = "session.not_found";
  auto said = Make(ServerError("NOT_FOUND", "id", "no such session", reason, base::kSecond));
  // Two plain errors now stand above the ServerError, so the lookups below must walk two causes
  // down to reach it.
  base::Error outer("upload: sending batch", Make(base::Error("call failed", said)));

  const auto* found = base::As<ServerError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code(), "NOT_FOUND");
  EXPECT_EQ(found->Field(), "id");
  EXPECT_EQ(found->Message(), "no such session");
  ASSERT_NE(found->Reason(), nullptr);
  EXPECT_EQ(found->Reason()->Key, "session.not_found");
  EXPECT_EQ(found->RetryAfter(), base::kSecond);
  EXPECT_EQ(base::As<Unreachable>(outer), nullptr);
  EXPECT_FALSE(base::Is(outer, ErrNoAnswer));

  base::Error fetch(
      "fetch", Make(Unreachable(
                   {.Host = "idx", .Status = 429, .Busy = true, .RetryAfter = base::kSecond * 2})));
  const auto* down = base::As<Unreachable>(fetch);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->Host(), "idx");
  EXPECT_EQ(down->RetryAfter(), base::kSecond * 2);
  EXPECT_TRUE(base::Is(fetch, ErrNoAnswer));
}

TEST(IsNotExistTest, FindsAMissingFileAnywhereInTheChain) {
  auto missing = Make(base::ErrnoError("open index.json", ENOENT));
  EXPECT_TRUE(IsNotExist(missing));
  EXPECT_TRUE(IsNotExist(Make(base::Error("fetch index.json", missing))));
  EXPECT_FALSE(IsNotExist(Make(base::ErrnoError("open index.json", EACCES))));
  // The words "Not Found" are not enough: this error carries no ENOENT, and the check goes by the
  // error number.
  EXPECT_FALSE(IsNotExist(Make(base::Error("404 Not Found"))));
  // Rethrowing a null exception_ptr is undefined, so null must be answered before the chain is
  // opened.
  EXPECT_FALSE(IsNotExist(std::exception_ptr{}));
}

TEST(NoticeJSONTest, LeavesOutWhatIsNotSet) {
  struct Case {
    Notice notice;
    const char* want;
  } cases[] = {
      {{.Title = "Done", .Body = "the session is idle"},
       R"({"title":"Done","body":"the session is idle"})"},
      {{.Title = "", .Body = ""}, R"({"title":"","body":""})"},
      {{.Title = "t", .Body = "b", .Background = true, .Session = "se_1", .Check = "c1"},
       R"({"title":"t","body":"b","background":true,"session":"se_1","check":"c1"})"},
      {{.Title = "<a & b>", .Body = "x", .Session = "se_2"},
       R"({"title":"\u003ca \u0026 b\u003e","body":"x","session":"se_2"})"},
      {{.Title = "a\u2028\x01\"\\", .Body = "\xff/", .Check = "\u00e9"},
       "{\"title\":\"a\\u2028\\u0001\\\"\\\\\",\"body\":\"\\ufffd/\",\"check\":\"\u00e9\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(NoticeJSON(c.notice), c.want);
}

}  // namespace
}  // namespace quav::port
