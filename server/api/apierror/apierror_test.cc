/*
 * Checks how failures become answers: the status for a code, the exact JSON body, and the typed
 * error that is found inside an exception or made for it. One test reads a body back into an
 * error, so the encoding is also checked from the receiver's side.
 */
#include "server/api/apierror/apierror.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <stdexcept>

#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"

namespace quav::apierror {
namespace {

TEST(Respond, AWriteWithoutACommandId) {
  Answer a = Respond(fail::CommonWriteMetaCommandIdRequired());
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(RE2::FullMatch(a.request_id, "h[0-9a-f]{16}")) << a.request_id;
  // The body is compared as text, so the order of its members counts too. Only the request id
  // varies; it is taken from the answer, which also proves that both carry the same one.
  EXPECT_EQ(a.body, R"({"error":{"code":1,"message":"write_meta.command_id is required",)"
                    R"("field":"write_meta.command_id",)"
                    R"("reason":{"key":"common.write_meta_command_id_required"}},)"
                    R"("request_id":")" +
                        a.request_id + R"("})");
  EXPECT_NE(Respond(fail::CommonWriteMetaCommandIdRequired()).request_id, a.request_id);
}

TEST(Respond, StatusOfEachCode) {
  struct Case {
    int64_t code;
    int status;
  } cases[] = {{0, 500}, {1, 400}, {2, 404}, {3, 409},  {4, 409},  {5, 409},  {6, 401},
               {7, 403}, {8, 422}, {9, 503}, {10, 500}, {11, 429}, {12, 500}, {-1, 500}};
  for (const auto& c : cases) {
    // The code is cast from a plain number so that the table can go beyond the catalogue's 0 to
    // 11: 12 and -1 must end as 500, like 0 and 10.
    fail::Error e = fail::Plain("m")->Refusal(static_cast<api::Code>(c.code), "");
    EXPECT_EQ(Respond(e).status, c.status) << c.code;
  }
}

TEST(Respond, TheBodyReadsBackAsTheError) {
  fail::Error e = fail::LinkServerBusy("https://a", 503).After(std::chrono::milliseconds(1500));
  Answer a = Respond(std::make_exception_ptr(e));
  EXPECT_EQ(a.status, 503);
  auto response = api::FromJSON<api::ErrorResponse>(a.body);
  EXPECT_EQ(response.GetRequestID(), a.request_id);
  ASSERT_TRUE(response.IsSetError());
  EXPECT_EQ(response.GetError()->GetRetryAfterMs(), 1500);
  auto back = fail::FromContract(response.GetError().get());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(fail::Is(*back, e));
  EXPECT_EQ(back->Message(), e.Message());
  EXPECT_EQ(back->Field(), "server");
}

TEST(Typed, FindsTheTypedErrorOrMakesAnInternalOne) {
  fail::Error kind = fail::SessionNoSession("se_1");
  // The typed error is only the cause here, so Typed has to look past the outer error; the key,
  // message and field must come out unchanged.
  base::Error wrapped("opening: " + std::string(kind.what()), std::make_exception_ptr(kind));
  fail::Error found = Typed(std::make_exception_ptr(wrapped));
  EXPECT_EQ(found.Key(), "session.no_session");
  EXPECT_EQ(found.Message(), "no session se_1");
  EXPECT_EQ(found.Field(), "id");

  struct Case {
    std::exception_ptr failure;
    std::string cause;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("disk full")), "disk full"},
      {std::make_exception_ptr(base::Error("store: closed")), "store: closed"},
      {std::make_exception_ptr(42), "unknown failure"},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    fail::Error e = Typed(c.failure);
    EXPECT_EQ(e.Key(), "common.internal");
    EXPECT_STREQ(e.what(), "INTERNAL: internal error");
    // The cause is the very same exception object, not a copy of its text; for the null failure it
    // stays null and its text is empty.
    EXPECT_EQ(e.Cause(), c.failure);
    EXPECT_EQ(base::TextOf(e.Cause()), c.cause);
    Answer a = Respond(c.failure);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, R"({"error":{"code":10,"message":"internal error",)"
                      R"("reason":{"key":"common.internal"}},"request_id":")" +
                          a.request_id + R"("})")
        << "the cause never travels";
  }
}

}  // namespace
}  // namespace quav::apierror
