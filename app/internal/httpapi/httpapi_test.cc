/*
 * Tests the decoding, answering and streaming functions without a socket: requests are built in
 * memory and a RecordingWriter keeps the status, headers, body and flushes for the checks. Many
 * tests run a table of cases and parse the answered envelope, comparing its key, code, field and
 * message. A status of 0 on the writer means that nothing was answered, which is how a successful
 * decode must leave it. Tests of log lines put a LogCapture in place of a process-wide logger and
 * take it away when they end.
 */
#include "app/internal/httpapi/httpapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "base/error.h"
#include "base/error_testing.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/testdata/shapes.h"

namespace quav::httpapi {
namespace {

using base::http::RecordingWriter;
using base::http::Request;

// The refusal log lines written while a test runs, through a refusal logger set for the test or
// through the process default; both are process-wide, so every test that looks at them installs
// its own.
class LogCapture {
 public:
  // The logger holds a pointer to this object, so the capture must stay where it is until its
  // destructor has taken the logger out. It takes lines from DEBUG up, since that is the level of
  // an ordinary refusal.
  explicit LogCapture(bool as_default = false) : as_default_(as_default) {
    base::log::Logger capture(base::log::JSONHandler(
        [this](std::string_view line) {
          // Loggers are handed out as copies and may write from several threads, hence the lock.
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        base::log::kDebug));
    if (as_default_) {
      base::log::SetDefault(std::move(capture));
    } else {
      SetRefusalLogger(std::move(capture));
    }
  }
  // A refusal logger is unset, not put back to an earlier one. A second capture of that kind
  // inside a first would therefore leave the first without lines once it ends; one of each kind
  // may be nested.
  ~LogCapture() {
    if (as_default_) {
      base::log::SetDefault(before_);
    } else {
      SetRefusalLogger(std::nullopt);
    }
  }
  // Parsed into ordered_json, which keeps the keys as they were written, because some tests
  // compare the order of the attributes.
  std::vector<nlohmann::ordered_json> Lines() {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& l : lines_) out.push_back(nlohmann::ordered_json::parse(l));
    return out;
  }

 private:
  const bool as_default_;
  // Initialised before the constructor's body runs, so it holds the default from before SetDefault
  // replaced it.
  const base::log::Logger before_ = base::log::Default();
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// The method and target are only fillers: decoding without a route looks at nothing but the body.
Request Body(std::string body) {
  Request r = Request::Make("POST", "/t/v1/x");
  r.body = std::move(body);
  return r;
}

// The parser skips the final newline as whitespace, so it is checked separately. These are EXPECTs
// because a fatal ASSERT cannot stand in a function that returns a value.
nlohmann::json Envelope(const RecordingWriter& w) {
  EXPECT_FALSE(w.body().empty());
  EXPECT_EQ(w.body().back(), '\n');
  return nlohmann::json::parse(w.body());
}

// In "flag&&=v" the empty middle pair gives nothing, while "=v" is kept under an empty name.
// "a=1;b=2" is a single pair, since only "&" splits, and its ";" drops it whole. A comma does not
// split a value: "a,b" stays one.
TEST(ParseQuery, PairsNamesAndValues) {
  struct Case {
    std::string raw;
    Values want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"x=a+b%20c&y=%2F", {{"x", {"a b c"}}, {"y", {"/"}}}},
      {"flag&&=v", {{"flag", {""}}, {"", {"v"}}}},
      {"a=1;b=2&c=3", {{"c", {"3"}}}},
      {"bad=%zz&ok=1&cut=%4", {{"ok", {"1"}}}},
      {"ids=a,b&ids=c", {{"ids", {"a,b", "c"}}}},
      // Names and values past the short-string room, a name repeated, then an empty value.
      {"a_name_longer_than_sixteen=a+value+longer+than+sixteen&a_name_longer_than_sixteen=2&e=",
       {{"a_name_longer_than_sixteen", {"a value longer than sixteen", "2"}}, {"e", {""}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQuery(c.raw), c.want) << c.raw;
}

// "%2B7" decodes to "+7", whose sign is accepted; a bare "+" would have become a space. The lowest
// value is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit int.
TEST(Int32, ReadsTheFirstValue) {
  struct Case {
    std::string query;
    std::optional<int32_t> want;
  } cases[] = {
      {"", std::nullopt},
      {"other=1", std::nullopt},
      {"limit=10&limit=20", 10},
      {"limit=-7", -7},
      {"limit=%2B7", 7},
      {"limit=007", 7},
      {"limit=2147483647", 2147483647},
      {"limit=-2147483648", -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Int32(ParseQuery(c.query), "limit"), c.want) << c.query;
}

// The values are judged after decoding: "+-1" arrives as " -1" and "%201" as " 1", both refused
// for the space. 2147483648 and -2147483649 lie one step outside the range. "limit=" names the
// value and leaves it empty, which is refused and not taken as absent.
TEST(Int32, RefusesWhatIsNoInteger) {
  for (std::string query :
       {"limit=", "limit=x", "limit=1.5", "limit=2147483648", "limit=-2147483649", "limit=+-1",
        "limit=%201", "limit=1e3", "limit=-", "limit=0x10"}) {
    try {
      Int32(ParseQuery(query), "limit");
      // Reached only when Int32 did not throw, so a wrongly accepted value cannot pass unnoticed.
      ADD_FAILURE() << query << " was taken";
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Key(), "host.must_integer") << query;
      EXPECT_EQ(e.Code(), api::Code::INVALID_ARGUMENT);
      EXPECT_EQ(e.Message(), "limit must be an integer");
      EXPECT_EQ(e.Field(), "limit");
    }
  }
}

// The limit is inclusive: 19 bytes pass under a limit of 19 and are refused under 18. Limits 0 and
// -5 both refuse the body, but the message repeats the number the caller gave.
TEST(DecodeUpTo, BodyLimit) {
  api::WriteMeta meta;
  std::string body = R"({"command_id":"c1"})";  // 19 bytes
  const int64_t n = static_cast<int64_t>(body.size());
  {
    RecordingWriter w;
    Request r = Body(body);
    EXPECT_TRUE(DecodeUpTo(w, r, &meta, n));
    EXPECT_EQ(meta.CommandID, "c1");
    EXPECT_EQ(w.status(), 0) << "a decoded body answers nothing";
  }
  struct Case {
    int64_t limit;
    std::string message;
  } cases[] = {
      {n - 1, "request body is over 18 bytes"},
      {0, "request body is over 0 bytes"},
      {-5, "request body is over -5 bytes"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    Request r = Body(body);
    EXPECT_FALSE(DecodeUpTo(w, r, &meta, c.limit));
    EXPECT_EQ(w.status(), 400);
    auto e = Envelope(w);
    EXPECT_EQ(e["error"]["reason"]["key"], "host.request_body_over_bytes");
    EXPECT_EQ(e["error"]["message"], c.message);
    // The refusal concerns the body as a whole, so it names no field.
    EXPECT_FALSE(e["error"].contains("field"));
  }
}

// Unknown members are skipped, names match without regard to case, and reading stops at the end of
// the first value. "null" is a valid body that leaves the record empty, which passes here because
// WriteMeta has no required record in it. Blank input holds no value and fails like broken JSON.
TEST(DecodeUpTo, WhatReadsAndWhatDoesNot) {
  struct Case {
    std::string body;
    bool ok;
    std::string command_id;
  } cases[] = {
      {R"({"command_id":"c1","unknown":{"deep":[1,2]}})", true, "c1"},
      {R"({"COMMAND_ID":"c2"})", true, "c2"},
      {R"({"command_id":"c3"} trailing text is never read)", true, "c3"},
      {"null", true, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"{", false, ""},
      {"[]", false, ""},
      {R"({"command_id":5})", false, ""},
      {R"("text")", false, ""},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    api::WriteMeta meta;
    Request r = Body(c.body);
    EXPECT_EQ(Decode(w, r, &meta), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(meta.CommandID, c.command_id) << c.body;
      // A decoded body has no envelope to look at; the checks below are for refusals.
      continue;
    }
    EXPECT_EQ(w.status(), 400) << c.body;
    auto e = Envelope(w);
    EXPECT_EQ(e["error"]["code"], 1);
    EXPECT_EQ(e["error"]["reason"]["key"], "host.request_body_not_valid_json") << c.body;
    EXPECT_EQ(e["error"]["message"], "request body is not a valid JSON request");
  }
}

// The bodies here are valid JSON, so they pass the reader and fail only at the check for required
// records. A "null" body and a null member count as absent, just like "{}". The refusal for
// write_meta names the command_id inside it, not the record itself.
TEST(DecodeUpTo, ARequiredRecordMustBeThere) {
  // A record whose absence has a refusal of its own answers with it; any other the generic one.
  struct Case {
    const api::model::RecordDesc& desc;
    std::string body, key, field, message;
  } cases[] = {
      {api::ErrorResponse::kDescription, "{}", "host.field_required", "error", "error is required"},
      {api::ErrorResponse::kDescription, "null", "host.field_required", "error",
       "error is required"},
      {api::ErrorResponse::kDescription, R"({"error":null})", "host.field_required", "error",
       "error is required"},
      {api::ErrorResponse::kDescription, R"({"request_id":"x"})", "host.field_required", "error",
       "error is required"},
      {api::Request::kDescription, R"({"sha256":"s"})", "common.write_meta_command_id_required",
       "write_meta.command_id", "write_meta.command_id is required"},
      {api::Request::kDescription, R"({"write_meta":null})",
       "common.write_meta_command_id_required", "write_meta.command_id",
       "write_meta.command_id is required"},
  };
  for (const Case& c : cases) {
    RecordingWriter w;
    // The cases differ in record type, so the target is made from the description at run time and
    // handled as an untyped pointer.
    std::shared_ptr<void> target = api::model::NewRecord(c.desc);
    Request r = Body(c.body);
    EXPECT_FALSE(Decode(w, r, c.desc, target.get())) << c.body;
    EXPECT_EQ(w.status(), 400);
    auto e = Envelope(w);
    EXPECT_EQ(e["error"]["reason"]["key"], c.key) << c.body;
    EXPECT_EQ(e["error"]["message"], c.message) << c.body;
    EXPECT_EQ(e["error"]["field"], c.field) << c.body;
  }
  // The counterpart: with the error record present, the same type decodes.
  RecordingWriter w;
  api::ErrorResponse response;
  Request r = Body(R"({"error":{"code":2,"message":"m"}})");
  EXPECT_TRUE(Decode(w, r, &response));
}

// An operation that refuses an absent write_meta itself, in the order of its own checks, is left
// to: its request decodes without one, and any other required record is still refused here.
TEST(DecodeUpTo, AnAbsentWriteMetaMayBeLeftToTheOperation) {
  const DecodeOptions theirs{.refuse_absent_write_meta = false};
  // Absent and null must come out alike, as a null pointer that the operation can test for.
  for (const char* body : {R"({"sha256":"s"})", R"({"write_meta":null})"}) {
    RecordingWriter w;
    api::Request req;
    Request r = Body(body);
    EXPECT_TRUE(DecodeUpTo(w, r, &req, kDefaultBodyLimit, theirs)) << body;
    EXPECT_EQ(req.WriteMeta, nullptr) << body;
  }
  // The option covers write_meta alone, so the missing error record is refused even with it set.
  RecordingWriter w;
  api::ErrorResponse response;
  Request r = Body("{}");
  EXPECT_FALSE(DecodeUpTo(w, r, &response, kDefaultBodyLimit, theirs));
  EXPECT_EQ(Envelope(w)["error"]["reason"]["key"], "host.field_required");
}

// No text of a request holds a NUL, wherever it stands in the record: a path cut short at it by
// the system would name another file than the one the record holds. Bytes may hold any.
TEST(DecodeUpTo, NoTextHoldsANul) {
  struct Case {
    std::string body;
    std::string field;  // empty: decoded
  } cases[] = {
      {R"({"one":{"s":"/usr\u0000/x"}})", "one.s"},
      {R"({"one":{"opt_s":"\u0000"}})", "one.opt_s"},
      {R"({"one":{},"names":["ok","a\u0000"]})", "names"},
      {R"({"one":{},"labels":{"k":"v\u0000"}})", "labels"},
      {R"({"one":{},"labels":{"k\u0000":"v"}})", "labels"},
      {R"({"one":{},"counts":{"k\u0000":1}})", "counts"},
      {R"({"one":{},"items":[{},{"opt_s":"a\u0000b"}]})", "items.opt_s"},
      {R"({"one":{},"by_name":{"a":{"s":"\u0000"}}})", "by_name.s"},
      {R"({"one":{},"next":{"one":{},"next":{"one":{"s":"\u0000"}}}})", "next.next.one.s"},
      // The first in the record's order is named.
      {R"({"names":["\u0000"],"one":{"s":"\u0000"}})", "names"},
      // Bytes, and texts that only look like one.
      {R"({"one":{"data":"AA==","opt_data":"YQBi"},"blobs":["AAAA"]})", ""},
      {R"({"one":{"s":"\\u0000 0 \u0001\n"}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RecordingWriter w;
    api::Containers rec;
    Request r = Body(c.body);
    bool decoded = Decode(w, r, &rec);
    // An empty field in the table stands for a body that must be taken, so this one line checks
    // both outcomes.
    EXPECT_EQ(decoded, c.field.empty());
    if (decoded) continue;
    EXPECT_EQ(w.status(), 400);
    auto e = Envelope(w);
    EXPECT_EQ(e["error"]["reason"]["key"], "host.must_not_hold_nul");
    EXPECT_EQ(e["error"]["code"], 1);
    EXPECT_EQ(e["error"]["field"], c.field);
    EXPECT_EQ(e["error"]["message"], c.field + " must not hold a NUL character");
  }
}

// A text whose bytes are not UTF-8 reads as U+FFFD: taken, the record would hold another text
// than was sent (and a folder named by it another folder). It is refused, named by its field.
TEST(DecodeUpTo, NoTextThatIsNotUTF8) {
  // The bytes fail in different ways: \xff, \xfe and \xf8 never occur in UTF-8, \xc3 lacks its
  // second byte, \x80 continues nothing, \xed\xa0\x80 encodes a surrogate and \xc0\xaf is an
  // overlong "/". The literal is split after \xaf because the following b would otherwise be read
  // as part of the hex escape. A bad name at the top level has no holder to be named, so it is
  // refused as a body that is not JSON.
  struct Case {
    std::string body;
    std::string key;    // empty: decoded
    std::string field;  // of "host.must_valid_utf_8"
  } cases[] = {
      {"{\"one\":{\"s\":\"/home/w\xff\"}}", "host.must_valid_utf_8", "one.s"},
      {"{\"one\":{\"opt_s\":\"\xc3\"}}", "host.must_valid_utf_8", "one.opt_s"},
      {"{\"one\":{},\"names\":[\"ok\",\"a\xed\xa0\x80\"]}", "host.must_valid_utf_8", "names"},
      {"{\"one\":{},\"labels\":{\"k\":\"v\xfe\"}}", "host.must_valid_utf_8", "labels"},
      {"{\"one\":{},\"labels\":{\"k\x80\":\"v\"}}", "host.must_valid_utf_8", "labels"},
      {"{\"one\":{},\"items\":[{},{\"opt_s\":\"a\xc0\xaf"
       "b\"}]}",
       "host.must_valid_utf_8", "items.opt_s"},
      {"{\"one\":{},\"by_name\":{\"a\":{\"s\":\"\xf8\"}}}", "host.must_valid_utf_8", "by_name.s"},
      {"{\"one\":{},\"next\":{\"one\":{\"s\":\"\xff\"}}}", "host.must_valid_utf_8", "next.one.s"},
      // Matched as the reader matches: its wire name names it.
      {"{\"One\":{\"S\":\"\xff\"}}", "host.must_valid_utf_8", "one.s"},
      // A member the record does not know is named as sent; a bad name names what holds it.
      {"{\"one\":{},\"extra\":{\"deep\":[\"\xff\"]}}", "host.must_valid_utf_8", "extra.deep"},
      {"{\"one\":{\"\xff\":1}}", "host.must_valid_utf_8", "one"},
      {"{\"\xff\":1,\"one\":{}}", "host.request_body_not_valid_json", ""},
      // The first in the body's order is named.
      {"{\"names\":[\"\xff\"],\"one\":{\"s\":\"\xff\"}}", "host.must_valid_utf_8", "names"},
      // UTF-8 of every length, escapes, and a U+FFFD that was sent as one.
      {"{\"one\":{\"s\":\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 \\u00e9 \xef\xbf\xbd\"}}", "", ""},
      // What follows the value is not read.
      {"{\"one\":{}} \xff", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RecordingWriter w;
    api::Containers rec;
    Request r = Body(c.body);
    bool decoded = Decode(w, r, &rec);
    EXPECT_EQ(decoded, c.key.empty());
    if (decoded) continue;
    EXPECT_EQ(w.status(), 400);
    auto e = Envelope(w);
    EXPECT_EQ(e["error"]["reason"]["key"], c.key);
    EXPECT_EQ(e["error"]["code"], 1);
    // The refusal of a body that is not JSON carries no field, so the two checks below do not
    // apply to it.
    if (c.field.empty()) continue;
    EXPECT_EQ(e["error"]["field"], c.field);
    EXPECT_EQ(e["error"]["message"], c.field + " must be valid UTF-8");
  }
}

// An operation whose own checks refuse a NUL under keys of its own is handed the texts as sent.
TEST(DecodeUpTo, ANulLeftToTheOperation) {
  const DecodeOptions theirs{.refuse_nul = false};
  RecordingWriter w;
  api::Containers rec;
  Request r = Body(R"({"one":{"s":"a\u0000b"},"names":["\u0000"]})");
  ASSERT_TRUE(DecodeUpTo(w, r, &rec, kDefaultBodyLimit, theirs));
  // The length is given because a string built from a bare literal would end at the NUL and
  // compare as "a".
  EXPECT_EQ(rec.One->S, std::string("a\0b", 3));
  EXPECT_EQ(rec.Names->at(0), std::string(1, '\0'));
  // The same option governs queries, where %00 decodes to a NUL.
  EXPECT_EQ(ParseQuery("path=a%00b", theirs).at("path").at(0), std::string("a\0b", 3));

  // Bytes that are not UTF-8 are refused all the same.
  RecordingWriter bad;
  Request r2 = Body("{\"one\":{\"s\":\"\xff\"}}");
  EXPECT_FALSE(DecodeUpTo(bad, r2, &rec, kDefaultBodyLimit, theirs));
  EXPECT_EQ(Envelope(bad)["error"]["reason"]["key"], "host.must_valid_utf_8");
}

// Every value is checked as it is read, not just the first: "path=a&path=b%00" is refused although
// its first value is fine. The refusal names the parameter that holds the NUL, even when others
// come before it.
TEST(ParseQuery, RefusesAValueHoldingANul) {
  for (std::string query : {"path=a%00b", "ok=1&path=%00", "path=a&path=b%00"}) {
    SCOPED_TRACE(query);
    try {
      ParseQuery(query);
      ADD_FAILURE() << "taken";
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Key(), "host.must_not_hold_nul");
      EXPECT_EQ(e.Code(), api::Code::INVALID_ARGUMENT);
      EXPECT_EQ(e.Field(), "path");
      EXPECT_EQ(e.Message(), "path must not hold a NUL character");
    }
  }
}

// Compares the body byte for byte, so the order of members and the final newline are fixed too.
// The request id differs from run to run, so it is read from the answer and put into the expected
// text.
TEST(Fail, TheEnvelopeOfATypedError) {
  RecordingWriter w;
  Fail(w, fail::HostNoServiceServes("/x/v1/y"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "application/json");
  EXPECT_FALSE(w.sent_headers().Has("Retry-After"));
  auto e = Envelope(w);
  std::string id = e["request_id"];
  EXPECT_EQ(w.body(), R"({"error":{"code":2,"message":"no service serves /x/v1/y",)"
                      R"("reason":{"key":"host.no_service_serves","args":{"path":"/x/v1/y"}}},)"
                      R"("request_id":")" +
                          id + "\"}\n");
  // An id is the letter h and 16 lowercase hex digits. The search below starts at index 1, since h
  // is not a hex digit itself.
  EXPECT_EQ(id.size(), 17u);
  EXPECT_EQ(id[0], 'h');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
}

// Several codes share a status: 3, 4 and 5 all give 409. The values 0, 12 and -3 give 500, as
// INTERNAL (10) does. The envelope still carries the code unchanged, so a client can tell apart
// what the status merges.
TEST(Fail, StatusOfEachCode) {
  struct Case {
    int64_t code;
    int status;
  } cases[] = {{0, 500}, {1, 400}, {2, 404}, {3, 409},  {4, 409},  {5, 409},  {6, 401},
               {7, 403}, {8, 422}, {9, 503}, {10, 500}, {11, 429}, {12, 500}, {-3, 500}};
  for (const auto& c : cases) {
    RecordingWriter w;
    // The cast lets the table hold numbers that the enum may have no name for, such as -3.
    Fail(w, fail::Plain("m")->Refusal(static_cast<api::Code>(c.code), "f"));
    EXPECT_EQ(w.status(), c.status) << c.code;
    auto e = Envelope(w);
    EXPECT_EQ(e["error"]["code"], c.code);
    EXPECT_EQ(e["error"]["field"], "f");
    EXPECT_FALSE(e["error"].contains("reason")) << "a plain reason has no key";
  }
}

// The header is rounded up while the envelope keeps the exact milliseconds: 1200 ms gives "2" and
// 1200. Even 1 ms gives "1", not "0". Zero and negative times leave out both.
TEST(Fail, RetryAfterInWholeSecondsRoundedUp) {
  struct Case {
    std::chrono::milliseconds after;
    std::string header;  // empty: none
  } cases[] = {{std::chrono::milliseconds(1500), "2"}, {std::chrono::milliseconds(1200), "2"},
               {std::chrono::milliseconds(3000), "3"}, {std::chrono::milliseconds(1), "1"},
               {std::chrono::milliseconds(0), ""},     {std::chrono::milliseconds(-1000), ""}};
  for (const auto& c : cases) {
    RecordingWriter w;
    Fail(w, fail::LinkServerBusy("https://a", 503).After(c.after));
    EXPECT_EQ(w.status(), 503);
    // An absent header reads as an empty text, so this comparison also covers the cases that
    // expect none.
    EXPECT_EQ(w.sent_headers().Get("Retry-After"), c.header) << c.after.count();
    auto e = Envelope(w);
    if (c.header.empty()) {
      EXPECT_FALSE(e["error"].contains("retry_after_ms"));
    } else {
      EXPECT_EQ(e["error"]["retry_after_ms"], c.after.count());
    }
  }
}

// The exception's text may hold paths and other internals. The client gets a fixed message, and
// the text goes to the log line as its cause.
TEST(Fail, AnUntypedFailureIsInternalAndItsCauseStaysInTheLog) {
  LogCapture log;
  RecordingWriter w;
  Fail(w, std::make_exception_ptr(std::runtime_error("disk on fire at /secret/path")));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body().find("secret"), std::string::npos) << w.body();
  auto e = Envelope(w);
  EXPECT_EQ(e["error"]["code"], 10);
  EXPECT_EQ(e["error"]["message"], "internal error");
  EXPECT_EQ(e["error"]["reason"]["key"], "common.internal");

  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = lines[0].begin(); it != lines[0].end(); ++it) keys.push_back(it.key());
  // Both the set of attributes and their order are checked. There is no "field" between message
  // and cause, since LogRefusal leaves an empty one out.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "request_id", "code", "reason",
                                            "message", "cause"}));
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["msg"], "refused");
  // The shared id is what lets a client's report be matched to the log line that holds the cause.
  EXPECT_EQ(lines[0]["request_id"].get<std::string>(), e["request_id"].get<std::string>());
  EXPECT_EQ(lines[0]["code"], "INTERNAL");
  EXPECT_EQ(lines[0]["reason"], "common.internal");
  EXPECT_EQ(lines[0]["cause"], "disk on fire at /secret/path");
}

// The code alone picks the level: UNAVAILABLE is WARN, INTERNAL is ERROR and the others here are
// DEBUG. Code 42 has no name, so it is logged as "<UNSET>" and still at DEBUG. The attributes
// "field" and "cause" appear only when the error has them.
TEST(Fail, RefusalLinesByCode) {
  LogCapture log;
  struct Case {
    fail::Error error;
    std::string level;
    std::string code;
    std::vector<std::string> keys;  // after time, level and msg
  } cases[] = {
      {fail::HostMustInteger("limit"),
       "DEBUG",
       "INVALID_ARGUMENT",
       {"request_id", "code", "reason", "message", "field"}},
      {fail::LinkServerBusy("https://a", 502),
       "WARN",
       "UNAVAILABLE",
       {"request_id", "code", "reason", "message", "field"}},
      {fail::HostNoServiceServes("/x"),
       "DEBUG",
       "NOT_FOUND",
       {"request_id", "code", "reason", "message"}},
      {fail::Plain("odd")->Refusal(static_cast<api::Code>(42), ""),
       "DEBUG",
       "<UNSET>",
       {"request_id", "code", "reason", "message"}},
      {fail::CommonInternal().Because(std::make_exception_ptr(base::Error("under"))),
       "ERROR",
       "INTERNAL",
       {"request_id", "code", "reason", "message", "cause"}},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    Fail(w, c.error);
  }
  auto lines = log.Lines();
  // Fatal on purpose: the loop below pairs line i with case i, which makes sense only when each
  // refusal wrote exactly one line.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& c = cases[i];
    std::vector<std::string> keys;
    for (auto it = lines[i].begin(); it != lines[i].end(); ++it) keys.push_back(it.key());
    // Drops time, level and msg, which come first in every line, to leave the attributes that
    // LogRefusal added.
    keys.erase(keys.begin(), keys.begin() + 3);
    EXPECT_EQ(keys, c.keys) << c.code;
    EXPECT_EQ(lines[i]["level"], c.level) << c.code;
    EXPECT_EQ(lines[i]["code"], c.code);
    EXPECT_EQ(lines[i]["reason"], c.error.Key());
    EXPECT_EQ(lines[i]["message"], c.error.Message());
  }
}

// The logger is looked up at each refusal. The inner capture takes "second" away from the default,
// and when its scope ends the slot is empty again, so "third" goes to the default.
TEST(Fail, RefusalsGoToTheProcessDefaultUnlessALoggerIsSet) {
  LogCapture by_default(/*as_default=*/true);
  auto refuse = [](std::string_view name) {
    RecordingWriter w;
    Fail(w, fail::HostMustInteger(std::string(name)));
  };
  refuse("first");
  {
    LogCapture set;
    refuse("second");
    ASSERT_EQ(set.Lines().size(), 1u);
    EXPECT_EQ(set.Lines()[0]["field"], "second");
  }
  refuse("third");
  std::vector<std::string> fields;
  for (const auto& l : by_default.Lines()) fields.push_back(l["field"]);
  EXPECT_EQ(fields, (std::vector<std::string>{"first", "third"}));
}

// A set keeps equal ids once, so any repeat among the 50 would make it smaller.
TEST(Fail, EveryAnswerHasANewRequestId) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    RecordingWriter w;
    Fail(w, fail::HostMustInteger("n"));
    ids.insert(Envelope(w)["request_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 50u);
}

// The outer error is untyped and only carries the typed one as its cause. Without the search
// through the causes, this would be answered 500 and not 400.
TEST(Fail, AWrappedTypedErrorIsFound) {
  fail::Error typed = fail::HostMustInteger("days");
  base::Error outer("handling: " + std::string(typed.what()), std::make_exception_ptr(typed));
  RecordingWriter w;
  Fail(w, std::make_exception_ptr(outer));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(Envelope(w)["error"]["reason"]["key"], "host.must_integer");
}

// A writer whose connection is gone: every write fails.
class BrokenWriter : public RecordingWriter {
 public:
  // Only Write fails; the status and headers are still recorded, so the failure strikes after the
  // answer has begun.
  void Write(std::string_view) override { throw base::Error("http: the connection is gone"); }
};

TEST(Respond, ResultErrorAndNull) {
  api::Receipt receipt;
  receipt.CommandID = "c1";
  receipt.Outcome = api::WriteOutcome::APPLIED;
  receipt.RecordedAt = "2026-01-02T03:04:05.000Z";
  {
    RecordingWriter w;
    Respond(w, receipt);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sent_headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), api::ToJSON(receipt) + "\n");
  }
  {
    RecordingWriter w;
    // An empty pointer is a result, not a failure: it is answered 200 with the JSON null.
    Respond(w, std::shared_ptr<api::Receipt>());
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "null\n");
  }
  {
    RecordingWriter w;
    // The error wins over a result given with it, so nothing of the receipt is written.
    Respond(w, receipt, std::make_exception_ptr(fail::HostMustInteger("n")));
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(Envelope(w)["error"]["reason"]["key"], "host.must_integer");
  }
  {
    // No expectation is needed here: an exception that escaped from either call would fail the
    // test.
    BrokenWriter w;
    Respond(w, receipt);  // the failure to write is not the handler's to handle
    Fail(w, fail::HostMustInteger("n"));
  }
}

// JSON has no form for NaN, so writing the record throws. RespondJSON makes the text before it
// sets the status, which is why a 500 can still be sent.
TEST(Respond, AResultThatCannotBeWrittenIsAFailureNotAnEmptySuccess) {
  api::Scalars s;
  s.Real = std::nan("");
  RecordingWriter w;
  Respond(w, s);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(Envelope(w)["error"]["reason"]["key"], "common.internal");
}

TEST(Stream, EventsAndTheirFraming) {
  RecordingWriter w;
  Request r = Request::Make("GET", "/host/v1/events");
  api::WriteMeta a, b;
  a.CommandID = "one";
  // A raw newline would cut the event's data line in two. In JSON it becomes the two characters
  // \n, so the frame stays whole, as the expected body shows.
  b.CommandID = "two\nlines";
  Stream(w, r, [&](EventSender& send) {
    send.Send("change", a);
    send.Send("change", b);
    send.SendJSON("heartbeat", "{}");
  });
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.sent_headers().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body(),
            "event: change\ndata: {\"command_id\":\"one\"}\n\n"
            "event: change\ndata: {\"command_id\":\"two\\nlines\"}\n\n"
            "event: heartbeat\ndata: {}\n\n");
  // An event left in a buffer would reach the client only with a later one, so flushes are counted
  // as well as bytes.
  EXPECT_EQ(w.flushes(), 3) << "each event is flushed";
}

// Sender has not touched the headers yet, so the answer is a normal JSON refusal with its own
// status and not an event stream.
TEST(Stream, AFailureBeforeTheFirstEventIsAnswered) {
  RecordingWriter w;
  Request r = Request::Make("GET", "/host/v1/events");
  Stream(w, r, [](EventSender&) { throw fail::LinkServerBusy("https://a", 503); });
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(Envelope(w)["error"]["reason"]["key"], "link.server_busy");
}

// The 200 has already gone out, so no envelope may follow the event. The exception also stops
// inside Stream, or this test would end with it.
TEST(Stream, AFailureAfterAnEventJustEndsTheStream) {
  RecordingWriter w;
  Request r = Request::Make("GET", "/host/v1/events");
  Stream(w, r, [](EventSender& send) {
    send.SendJSON("a", "1");
    throw fail::LinkServerBusy("https://a", 503);
  });
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "event: a\ndata: 1\n\n");
}

// Status 0 shows that Stream itself writes no header for a body that returns without sending; the
// empty answer is left to whatever serves the writer.
TEST(Stream, NothingSentWritesNothing) {
  RecordingWriter w;
  Request r = Request::Make("GET", "/host/v1/events");
  Stream(w, r, [](EventSender&) {});
  EXPECT_EQ(w.status(), 0);
  EXPECT_EQ(w.body(), "");
}

// Send makes the JSON before it starts a frame, so the failed second event leaves no half-written
// "event: b" line behind.
TEST(Stream, AValueThatCannotBeWrittenSendsNothing) {
  RecordingWriter w;
  Request r = Request::Make("GET", "/host/v1/events");
  Stream(w, r, [&](EventSender& send) {
    send.SendJSON("a", "1");
    api::Scalars s;
    s.Real = std::nan("");
    // The exception is caught inside the body, so Stream sees a normal return and the first event
    // stands alone.
    EXPECT_TRUE(base::ThrowsText([&] { send.Send("b", s); }, "json: unsupported value: NaN"));
  });
  EXPECT_EQ(w.body(), "event: a\ndata: 1\n\n");
}

}  // namespace
}  // namespace quav::httpapi
