// The common family and the error envelope: their JSON forms, accessors and text forms, the
// failure codes' HTTP statuses and the request ids of refusals.
#include "server/api/model/common.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/model/envelope.h"
#include "server/api/model/status.h"

namespace quav::api {
namespace {

std::shared_ptr<Reason> MakeReason(std::string key) {
  // Only Key is set. Args and Parts stay unset, so such a reason is written as its key alone.
  auto r = std::make_shared<Reason>();
  r->Key = std::move(key);
  return r;
}

TEST(CommonTest, ErrorWritesOnlyWhatItHolds) {
  // Code and message are required and appear even here, the message as "". NOT_FOUND is written as
  // its number, 2.
  Error e;
  e.Code = Code::NOT_FOUND;
  EXPECT_EQ(ToJSON(e), R"({"code":2,"message":""})");
  // Getters of unset members give a default, 0, "", null or an empty map, and do not fail. A real
  // 0 looks the same, so callers who need the difference must ask IsSet first.
  EXPECT_EQ(e.GetRetryAfterMs(), 0);
  EXPECT_FALSE(e.IsSetRetryAfterMs());
  EXPECT_EQ(e.GetReason(), nullptr);
  EXPECT_FALSE(e.IsSetReason());
  EXPECT_EQ(e.GetField(), "");
  EXPECT_TRUE(e.GetDetails().empty());

  e.Message = "write_meta.command_id is required";
  e.Field = "write_meta.command_id";
  e.Reason = MakeReason("common.write_meta_command_id_required");
  e.RetryAfterMs = 1500;  // a retry hint of one and a half seconds
  e.Details.emplace();    // set but empty: left out
  EXPECT_EQ(ToJSON(e),
            R"({"code":2,"message":"write_meta.command_id is required",)"
            R"("field":"write_meta.command_id",)"
            R"("reason":{"key":"common.write_meta_command_id_required"},"retry_after_ms":1500})");
  EXPECT_EQ(e.GetRetryAfterMs(), 1500);
  // The member stays set in this record although the text leaves it out, so a reader of that text
  // would find it unset.
  EXPECT_TRUE(e.IsSetDetails());
}

TEST(CommonTest, ReasonNestsUnderTheArgumentsName) {
  auto cause = MakeReason("link.sign_in_failed");
  // The empty Args are set on purpose. They are left out of the text, so the nested reason comes
  // back with Args unset, as checked below.
  cause->Args.emplace();
  Reason r;
  r.Key = "link.created_then_failed";
  r.Args = std::map<std::string, std::string>{{"cause", "signing in failed"}};
  // The part is filed under "cause", the same name as the argument it explains, so a reader
  // holding the plain text of an argument can look up its reason by that name.
  r.Parts = std::map<std::string, std::shared_ptr<Reason>>{{"cause", cause}};
  std::string json = ToJSON(r);
  EXPECT_EQ(json, R"({"key":"link.created_then_failed","args":{"cause":"signing in failed"},)"
                  R"("parts":{"cause":{"key":"link.sign_in_failed"}}})");

  Reason back = FromJSON<Reason>(json);
  ASSERT_EQ(back.GetParts().count("cause"), 1u);
  EXPECT_EQ(back.GetParts().at("cause")->GetKey(), "link.sign_in_failed");
  EXPECT_FALSE(back.GetParts().at("cause")->IsSetArgs());
  EXPECT_EQ(back.GetArgs().at("cause"), "signing in failed");
  EXPECT_EQ(ToJSON(back), json);

  Reason bare;
  bare.Key = "common.internal";
  EXPECT_EQ(ToJSON(bare), R"({"key":"common.internal"})");
}

TEST(CommonTest, ReasonsNestToAnyDepth) {
  std::string json = R"({"key":"k0"})";
  // Each turn wraps the text so far in another reason, so k0 ends up innermost and k199 outermost,
  // with 199 steps between them. That is 399 levels of JSON nesting, well below the reader's
  // bound.
  for (int i = 1; i < 200; ++i) {
    json = R"({"key":"k)" + std::to_string(i) + R"(","parts":{"p":)" + json + "}}";
  }
  Reason r = FromJSON<Reason>(json);
  // The pointer only borrows: r owns the whole chain and must outlive the walk.
  const Reason* at = &r;
  int depth = 0;
  while (at->IsSetParts()) {
    at = at->GetParts().at("p").get();
    ++depth;
  }
  EXPECT_EQ(depth, 199);
  EXPECT_EQ(at->GetKey(), "k0");
  EXPECT_EQ(ToJSON(r), json);
}

TEST(CommonTest, NestingBeyondTheReadersBoundIsRefused) {
  // Each reason takes two levels of JSON nesting; 600 of them pass the reader's bound of 1000,
  // which keeps a hostile text from exhausting the stack.
  std::string json;
  // The text is well formed, with null as the innermost part and two closing braces for each
  // reason, so depth is the only ground for refusing it: 600 * 2 = 1200 levels.
  for (int i = 0; i < 600; ++i) json += R"({"key":"k","parts":{"p":)";
  json += "null";
  for (int i = 0; i < 600; ++i) json += "}}";
  try {
    FromJSON<Reason>(json);
    FAIL() << "read past the depth bound";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "exceeded max depth");
  }
}

TEST(CommonTest, PageInfoOnTheLastPage) {
  PageInfo p;
  EXPECT_EQ(ToJSON(p), "{}");
  // The text form, unlike JSON, shows an unset member as <nil> and uses the members' names in code
  // instead of those on the wire.
  EXPECT_EQ(p.String(), "PageInfo({NextCursor:<nil>})");
  p.NextCursor = "c2";
  EXPECT_EQ(ToJSON(p), R"({"next_cursor":"c2"})");
  EXPECT_EQ(p.String(), "PageInfo({NextCursor:c2})");
}

TEST(CommonTest, ReceiptVersionPresentEmptyOrAbsent) {
  Receipt r;
  r.CommandID = "c1";
  r.Outcome = WriteOutcome::APPLIED;
  r.RecordedAt = "2026-01-02T03:04:05.678Z";
  EXPECT_EQ(ToJSON(r),
            R"({"command_id":"c1","outcome":1,"recorded_at":"2026-01-02T03:04:05.678Z"})");
  // An empty version is set and therefore written, in its declared place before recorded_at. The
  // round trip below must keep it set, so that "" and no version stay different answers.
  r.Version = "";
  EXPECT_EQ(ToJSON(r), R"({"command_id":"c1","outcome":1,"version":"",)"
                       R"("recorded_at":"2026-01-02T03:04:05.678Z"})");
  EXPECT_TRUE(FromJSON<Receipt>(ToJSON(r)).IsSetVersion());
  EXPECT_EQ(r.String(),
            "Receipt({CommandID:c1 Outcome:APPLIED Version: RecordedAt:2026-01-02T03:04:05.678Z})");
}

TEST(CommonTest, ReplayedReceiptKeepsTheFirstAnswer) {
  Receipt first = FromJSON<Receipt>(
      R"({"command_id":"c1","outcome":1,"version":"7","recorded_at":"2026-01-02T03:04:05.678Z"})");
  // The replay starts as a copy and changes only the outcome, so the id and the time it carries
  // are those of the first write.
  Receipt replay = first;
  replay.Outcome = WriteOutcome::REPLAYED;
  Receipt back = FromJSON<Receipt>(ToJSON(replay));
  EXPECT_EQ(static_cast<int64_t>(back.GetOutcome()), 2);
  EXPECT_EQ(back.GetCommandID(), first.GetCommandID());
  EXPECT_EQ(back.GetRecordedAt(), first.GetRecordedAt());
}

TEST(CommonTest, ReceiptOutcomeIsANumberNeverAName) {
  // The other required members are missing, which the default options accept.
  EXPECT_EQ(FromJSON<Receipt>(R"({"outcome":1})").GetOutcome(), WriteOutcome::APPLIED);
  try {
    FromJSON<Receipt>(R"({"command_id":"c1","outcome":"APPLIED"})");
    FAIL() << "read a name as an enumeration";
  } catch (const base::Error& e) {
    EXPECT_STREQ(
        e.what(),
        "Receipt.outcome: want a WriteOutcome (a whole number of 64 bits), found a string");
  }
}

TEST(CommonTest, ErrorResponse) {
  ErrorResponse r;
  // The error is required and so is written as null when absent, while the unset request id is
  // left out.
  EXPECT_EQ(ToJSON(r), R"({"error":null})");
  EXPECT_FALSE(r.IsSetError());
  EXPECT_FALSE(r.IsSetRequestID());
  EXPECT_EQ(r.String(), "ErrorResponse({Error:<nil> RequestID:<nil>})");

  r.Error = std::make_shared<Error>();
  r.Error->Code = Code::INTERNAL;
  r.Error->Message = "internal error";
  r.Error->Reason = MakeReason("common.internal");
  r.RequestID = "h0123456789abcdef";
  std::string json = ToJSON(r);
  EXPECT_EQ(json,
            R"({"error":{"code":10,"message":"internal error","reason":{"key":"common.internal"}},)"
            R"("request_id":"h0123456789abcdef"})");
  // Nested records are printed in full, the code by its name and not as 10. Unset maps print as
  // map[], whereas other unset members print as <nil>.
  EXPECT_EQ(r.String(),
            "ErrorResponse({Error:Error({Code:INTERNAL Message:internal error Field:<nil> "
            "Details:map[] Reason:Reason({Key:common.internal Args:map[] Parts:map[]}) "
            "RetryAfterMs:<nil>}) RequestID:h0123456789abcdef})");

  ErrorResponse back = FromJSON<ErrorResponse>(json);
  ASSERT_TRUE(back.IsSetError());
  EXPECT_EQ(back.GetError()->GetCode(), Code::INTERNAL);
  EXPECT_EQ(back.GetError()->GetReason()->GetKey(), "common.internal");
  EXPECT_EQ(back.GetRequestID(), "h0123456789abcdef");
}

// A number without a declared code is kept and written back, so it passes through unharmed. It has
// no name, and its HTTP status falls back to 500.
TEST(CommonTest, UndeclaredCodeKeepsItsNumber) {
  Error e = FromJSON<Error>(R"({"code":99,"message":"m"})");
  EXPECT_EQ(static_cast<int64_t>(e.GetCode()), 99);
  EXPECT_EQ(ToJSON(e), R"({"code":99,"message":"m"})");
  EXPECT_EQ(String(e.GetCode()), "<UNSET>");
  EXPECT_EQ(HTTPStatus(e.GetCode()), 500);
}

TEST(CommonTest, CodeTextForms) {
  // The position of each name is the code's number, from 0 to 11, so the order here must follow
  // the declaration. 12 is the first number without a name.
  const char* names[] = {"UNSPECIFIED",     "INVALID_ARGUMENT",  "NOT_FOUND",
                         "ALREADY_EXISTS",  "VERSION_CONFLICT",  "COMMAND_REUSED",
                         "UNAUTHENTICATED", "PERMISSION_DENIED", "FAILED_PRECONDITION",
                         "UNAVAILABLE",     "INTERNAL",          "RESOURCE_EXHAUSTED"};
  for (int64_t i = 0; i < 12; ++i) {
    EXPECT_EQ(String(static_cast<Code>(i)), names[i]);
    EXPECT_EQ(CodeFromString(names[i]), static_cast<Code>(i));
  }
  for (int64_t n : {int64_t{12}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(String(static_cast<Code>(n)), "<UNSET>") << n;
  }
  EXPECT_EQ(String(WriteOutcome::REPLAYED), "REPLAYED");
  EXPECT_EQ(String(static_cast<WriteOutcome>(3)), "<UNSET>");
}

TEST(CommonTest, CodeFromStringRefusesOtherTexts) {
  // Names must match exactly: other case, surrounding spaces and numbers are refused. So is
  // "<UNSET>", which means that the text of an undeclared code cannot be turned back into a code.
  for (const char* text : {"not_found", "invalid_argument", "Internal", "", " NOT_FOUND", "<UNSET>",
                           "12", "INTERNAL "}) {
    try {
      CodeFromString(text);
      FAIL() << text;
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "not a valid Code string") << text;
    }
  }
}

TEST(CommonTest, HTTPStatusOfEachCode) {
  // The statuses stand in the order of the codes' numbers. Three codes share 409: ALREADY_EXISTS,
  // VERSION_CONFLICT and COMMAND_REUSED, numbers 3 to 5, so a status alone does not tell the code.
  const int want[] = {500, 400, 404, 409, 409, 409, 401, 403, 422, 503, 500, 429};
  for (int64_t i = 0; i < 12; ++i) {
    EXPECT_EQ(HTTPStatus(static_cast<Code>(i)), want[i]) << String(static_cast<Code>(i));
  }
  EXPECT_EQ(HTTPStatus(static_cast<Code>(12)), 500);
  EXPECT_EQ(HTTPStatus(static_cast<Code>(-1)), 500);
}

TEST(CommonTest, RequestIDsAreNewHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewRequestID();
    // The id is the letter h and 16 hex digits, 17 characters in all. The search for other
    // characters starts at 1 because h is not a hex digit.
    ASSERT_EQ(id.size(), 17u) << id;
    EXPECT_EQ(id[0], 'h');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a full count of 100 means that no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quav::api
