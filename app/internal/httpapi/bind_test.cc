/*
 * Runs the request binder on small made-up operations, on operations from the route table, and at
 * the end on requests that a client's own binding of those operations produces. Most tests go
 * through two helpers: one binds a record and turns it into JSON, so that results are compared by
 * wire name, and the other flattens a refusal into one string. The expectations pin down which
 * source wins when the body, the query and the path name the same field, and which refusal is
 * raised first. The later tests put a router in front, because the path values it matches must be
 * the ones the binder reads from the same request.
 */
#include "app/internal/httpapi/bind.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <span>

#include "app/internal/httpapi/httpapi.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/envelope.h"
#include "server/api/model/session.h"
#include "server/api/model/testdata/shapes.h"
#include "server/api/routes/routes.h"

namespace quav::httpapi {
namespace {

// The operation keeps the address of desc, so the description must outlive it; the tests pass the
// static kDescription of a record type.
routes::Op TestOp(std::string_view method, std::string_view path,
                  const api::model::RecordDesc& desc) {
  routes::Op op;
  op.Service = "t";
  op.Name = "Test";
  op.Method = method;
  op.Path = path;
  op.Effect = method == "GET" ? "read" : "write";
  op.request_type = &desc;
  op.result_type = &desc;
  return op;
}

using routes::HostOp;

nlohmann::json Bound(std::string_view path, std::string_view query, std::string_view body,
                     const routes::Op& op) {
  // The record comes back as shared_ptr<void>, so its type is known only through op.request_type,
  // and the same description must be used to write it. A refusal is not caught here: it leaves as
  // an exception and fails the calling test.
  std::shared_ptr<void> rec = OpRequest(path, ParseQuery(query), body, op);
  return nlohmann::json::parse(api::model::WriteJSON(*op.request_type, rec.get()));
}

// The refusal that binding gives, as "key|field|message".
std::string Refusal(std::string_view path, std::string_view query, std::string_view body,
                    const routes::Op& op) {
  // ParseQuery runs inside the try as well, so a refusal it raises while reading the query text is
  // reported in the same form as one from OpRequest.
  try {
    OpRequest(path, ParseQuery(query), body, op);
  } catch (const fail::Error& e) {
    return e.Key() + "|" + e.Field() + "|" + e.Message();
  }
  // The word holds no "|", so it cannot be taken for a refusal, which has two of them even when
  // its field is empty.
  return "bound";
}

// A scalar field takes the last of repeated values, so "b=t&b=0" gives false. A list field gathers
// them all and splits each at its commas: "names=a,b&names=c" gives a, b, c, and "tags=x,,y" keeps
// the empty text in the middle. An enum is given by name or by number, and a number without a
// name, such as 300, is kept.
TEST(SetFields, ValuesOfEachKind) {
  routes::Op scalars = TestOp("GET", "/t/v1/scalars", api::Scalars::kDescription);
  // DELETE reads a body as well, which gives Containers its required record.
  routes::Op containers = TestOp("DELETE", "/t/v1/containers", api::Containers::kDescription);
  struct Case {
    const routes::Op* op;
    std::string query;
    std::string field;
    // A braced list in a case becomes a JSON array, so {""} expects a list holding one empty text,
    // not an empty list.
    nlohmann::json want;
  } cases[] = {
      {&scalars, "s=hello+there", "s", "hello there"},
      {&scalars, "b=True", "b", true},
      {&scalars, "b=t&b=0", "b", false},
      {&scalars, "medium=10&medium=20", "medium", 20},
      {&scalars, "medium=-2147483648", "medium", -2147483647 - 1},
      {&scalars, "small=-128", "small", -128},
      {&scalars, "large=%2B9007199254740993", "large", 9007199254740993},
      {&scalars, "level=2", "level", 2},
      {&scalars, "level=HIGH", "level", 2},
      {&scalars, "level=300", "level", 300},
      {&scalars, "real=1.5", "real", 1.5},
      {&scalars, "real=-2e3", "real", -2000.0},
      {&scalars, "opt_medium=5", "opt_medium", 5},
      {&scalars, "opt_level=LOW", "opt_level", 1},
      {&scalars, "opt_s=", "opt_s", ""},
      {&scalars, "opt_b=FALSE", "opt_b", false},
      {&containers, "names=a,b&names=c", "names", {"a", "b", "c"}},
      {&containers, "tags=", "tags", {""}},
      {&containers, "tags=x,,y", "tags", {"x", "", "y"}},
      {&containers, "levels=LOW,2", "levels", {1, 2}},
      {&containers, "reals=1.5,2", "reals", {1.5, 2.0}},
      {&containers, "smalls=1,-2", "smalls", {1, -2}},
  };
  for (const auto& c : cases) {
    // Only the DELETE cases read this body. Without its "one" member, Containers would be refused
    // for an absent required record before a list could be compared.
    nlohmann::json got = Bound(c.op->Path, c.query, R"({"one":{}})", *c.op);
    EXPECT_EQ(got[c.field], c.want) << c.query;
  }
  // Names the record does not have are no business of the binder.
  EXPECT_EQ(Bound(scalars.Path, "nothing=1&S=2", "", scalars)["s"], "");
}

// Two messages part the number failures. 300 reads as a number but does not fit the field small,
// so it "is out of range"; 99999999999999999999 does not fit in 64 bits and 1e999 does not fit in
// a double, so both are "not a number". For a list, the message quotes the element that failed and
// not the whole value.
TEST(SetFields, ValuesThatDoNotFit) {
  routes::Op scalars = TestOp("GET", "/t/v1/scalars", api::Scalars::kDescription);
  // Being a GET, this operation never receives the required record "one". The cases still expect
  // host.query_value_bad, so the query values must be set before required fields are checked.
  routes::Op containers = TestOp("GET", "/t/v1/containers", api::Containers::kDescription);
  struct Case {
    const routes::Op* op;
    std::string query;
    std::string want;  // field|message
  } cases[] = {
      {&scalars, "b=yes", R"(b|b: "yes" is not true or false)"},
      {&scalars, "b=", R"(b|b: "" is not true or false)"},
      {&scalars, "small=300", "small|small: 300 is out of range"},
      {&scalars, "medium=2147483648", "medium|medium: 2147483648 is out of range"},
      {&scalars, "medium=", R"(medium|medium: "" is not a number)"},
      {&scalars, "medium=1.0", R"(medium|medium: "1.0" is not a number)"},
      {&scalars, "large=99999999999999999999",
       R"(large|large: "99999999999999999999" is not a number)"},
      {&scalars, "level=high", R"(level|level: "high" is not a number)"},
      {&scalars, "opt_level=%22", R"(opt_level|opt_level: "\"" is not a number)"},
      {&scalars, "real=x", R"(real|real: "x" is not a number)"},
      {&scalars, "real=1e999", R"(real|real: "1e999" is not a number)"},
      {&scalars, "data=aGk%3D", "data|data: binary cannot be given in a query"},
      {&scalars, "b=1&small=999&medium=x", "small|small: 999 is out of range"},
      {&containers, "reals=1.5,x", R"(reals|reals: "x" is not a number)"},
      {&containers, "smalls=1,300", "smalls|smalls: 300 is out of range"},
      {&containers, "counts=1", "counts|counts: map[string]int64 cannot be given in a query"},
      {&containers, "one=x", "one|one: Scalars cannot be given in a query"},
      {&containers, "items=x", "items|items: Scalars cannot be given in a query"},
      {&containers, "blobs=x", "blobs|blobs: binary cannot be given in a query"},
  };
  for (const auto& c : cases) {
    // The key is the same for every case, so the table holds just the field and the message.
    EXPECT_EQ(Refusal(c.op->Path, c.query, "", *c.op), "host.query_value_bad|" + c.want) << c.query;
  }
}

TEST(OpRequest, WhereEachMethodTakesItsValues) {
  const auto& desc = api::Scalars::kDescription;
  // Each source gives its own value, so the result tells where it came from: s is "p" from the
  // path, "q" from the query or "body"; medium is 7 from the query, 3 from the body, or 0 when
  // nothing set it.
  std::string body = R"({"s":"body","medium":3,"opt_s":"kept"})";
  struct Case {
    std::string method;
    std::string path;
    std::string query;
    std::string want_s;
    int want_medium;
  } cases[] = {
      // GET: no body, the query, then the path.
      {"GET", "/t/v1/x/p", "s=q&medium=7", "p", 7},
      {"GET", "/t/v1/x/p", "", "p", 0},
      // DELETE: the body, then the query, then the path.
      {"DELETE", "/t/v1/x/p", "medium=7", "p", 7},
      {"DELETE", "/t/v1/x/p", "", "p", 3},
      // POST, PUT and PATCH: the body and the path; the query is not read.
      {"POST", "/t/v1/x/p", "s=q&medium=7", "p", 3},
      {"PUT", "/t/v1/x/p", "medium=7", "p", 3},
      {"PATCH", "/t/v1/x/p", "medium=7", "p", 3},
      // A path of another length gives no parameters, and is not refused for it.
      {"DELETE", "/t/v1/x/p/more", "s=q", "q", 3},
      {"POST", "/t/v1/x", "", "body", 3},
  };
  for (const auto& c : cases) {
    // The pattern has four segments. "/t/v1/x/p/more" has five and "/t/v1/x" three, so neither
    // binds s from the path, and the value from the query or the body stays.
    routes::Op op = TestOp(c.method, "/t/v1/x/:s", desc);
    nlohmann::json got = Bound(c.path, c.query, body, op);
    EXPECT_EQ(got["s"], c.want_s) << c.method << " " << c.path;
    EXPECT_EQ(got["medium"], c.want_medium) << c.method << " " << c.path;
    // opt_s stands in the body alone, so finding it proves that the body was read even where the
    // path and the query replaced the other fields.
    if (c.method != "GET") {
      EXPECT_EQ(got["opt_s"], "kept") << c.method;
    }
  }
}

TEST(OpRequest, PathParameters) {
  // The pattern has six segments. "/t/v1/x//y/5" has five once the empty one is dropped, so
  // nothing is bound and s stays empty, while "/t//v1/x/p/y/5" still has six. Each segment is
  // decoded once, so "%252F" gives the text "%2F". A bad segment is refused even when the count
  // does not match, as in "/t/v1/x/A%2F..%2FB/y"; with no parameter to name, the refusal quotes
  // the decoded segment.
  routes::Op op = TestOp("POST", "/t/v1/x/:s/y/:medium", api::Scalars::kDescription);
  struct Case {
    std::string path;
    std::string want;  // the s bound, or the refusal
  } cases[] = {
      {"/t/v1/x/a%20b+c/y/5", "a b+c"},
      {"/t/v1/x/%E2%9C%93/y/5", "\u2713"},
      {"/t/v1/x/100%25/y/5", "100%"},
      {"/t/v1/x/%252F/y/5", "%2F"},
      {"/t/v1/x/.../y/5", "..."},
      {"t/v1/x/plain/y/5", "plain"},
      // An empty segment is dropped, as the router drops it: the path no longer fits.
      {"/t/v1/x//y/5", ""},
      {"/t//v1/x/p/y/5", "p"},
      {"/t/v1/x/%zz/y/5", "host.not_path_segment|s|s is not a path segment"},
      {"/t/v1/x/ok/y/%4", "host.not_path_segment|medium|medium is not a path segment"},
      {"/t/v1/x/ok/y/five", R"(host.query_value_bad|medium|medium: "five" is not a number)"},
      // Segments that are none, where a parameter stands or elsewhere.
      {"/t/v1/x/a%2Fb/y/5", "host.not_path_segment|s|s is not a path segment"},
      {"/t/v1/x/%2E%2E/y/5", "host.not_path_segment|s|s is not a path segment"},
      {"/t/v1/x/./y/5", "host.not_path_segment|s|s is not a path segment"},
      {"/t/v1/x/a%00/y/5", "host.not_path_segment|s|s is not a path segment"},
      {"/t/v1/x/ok/y/5%2F", "host.not_path_segment|medium|medium is not a path segment"},
      {"/t/v1/%2e/ok/y/5", R"(host.not_path_segment|"."|"." is not a path segment)"},
      {"/t/v1/x/A%2F..%2FB/y", R"(host.not_path_segment|"A/../B"|"A/../B" is not a path segment)"},
  };
  for (const auto& c : cases) {
    // A "|" marks an expected refusal, so no case may expect a bound s that contains one.
    if (c.want.find('|') != std::string::npos) {
      EXPECT_EQ(Refusal(c.path, "", "", op), c.want) << c.path;
    } else {
      EXPECT_EQ(Bound(c.path, "", "", op)["s"], c.want) << c.path;
    }
  }
}

TEST(OpRequest, Bodies) {
  routes::Op post = TestOp("POST", "/t/v1/x", api::Scalars::kDescription);
  routes::Op get = TestOp("GET", "/t/v1/x", api::Scalars::kDescription);
  // The refusal names no field, hence the two bars in a row. Broken syntax, a member of the wrong
  // type and a second value after the first all give this same refusal.
  std::string invalid =
      "host.request_body_not_valid_json||request body is not a valid JSON request";
  EXPECT_EQ(Refusal("/t/v1/x", "", "{", post), invalid);
  EXPECT_EQ(Refusal("/t/v1/x", "", R"({"medium":"x"})", post), invalid);
  EXPECT_EQ(Refusal("/t/v1/x", "", R"({"s":"a"} {"s":"b"})", post), invalid);
  EXPECT_EQ(Refusal("/t/v1/x", "", "{", get), "bound") << "a GET's body is not read";
  EXPECT_EQ(Bound("/t/v1/x", "", "", post)["s"], "") << "an empty body is no body";
  // Member names of a body match without regard to case, so "S" fills s, unlike in a query, where
  // "S=2" sets nothing. A member the record does not know is skipped.
  EXPECT_EQ(Bound("/t/v1/x", "", R"({"S":"folded","extra":[1]})", post)["s"], "folded");
}

TEST(OpRequest, NoValueHoldsANul) {
  // Wherever it comes from: the body, or a query value given as it is (ParseQuery refuses one
  // itself, as it reads it).
  routes::Op del = TestOp("DELETE", "/t/v1/x", api::Scalars::kDescription);
  // Takes parsed Values instead of query text, so that a NUL can reach the binder without passing
  // through ParseQuery.
  auto refusal = [&](const Values& query, std::string_view body) {
    try {
      OpRequest("/t/v1/x", query, body, del);
    } catch (const fail::Error& e) {
      return e.Key() + "|" + e.Field() + "|" + e.Message();
    }
    // Spelled as a std::string because the lambda's return type is deduced: a bare literal would
    // differ from the type returned in the catch block and not compile.
    return std::string("bound");
  };
  EXPECT_EQ(refusal({}, R"({"opt_s":"a\u0000"})"),
            "host.must_not_hold_nul|opt_s|opt_s must not hold a NUL character");
  // The length 3 is given because a string built from the literal alone would end at the NUL. The
  // NUL is in the second value, the one that stays in s, since the last value sets a scalar field.
  EXPECT_EQ(refusal({{"s", {"ok", std::string("a\0b", 3)}}}, ""),
            "host.must_not_hold_nul|s|s must not hold a NUL character");
  EXPECT_EQ(refusal({}, R"({"data":"AA=="})"), "bound") << "bytes may hold one";
  EXPECT_EQ(Refusal("/t/v1/x", "opt_s=%00", "", del),
            "host.must_not_hold_nul|opt_s|opt_s must not hold a NUL character");
}

TEST(OpRequest, RealOperations) {
  const routes::Op& get = HostOp("session", "GetSession");
  nlohmann::json got = Bound("/session/v1/sessions/se%201", "activity=true", "", get);
  EXPECT_EQ(got["id"], "se 1");
  EXPECT_EQ(got["activity"], true);

  const routes::Op& list = HostOp("session", "ListSessions");
  Values query = ParseQuery("limit=10&limit=20&state=ACTIVE");
  got = nlohmann::json::parse(api::model::WriteJSON(
      *list.request_type, OpRequest("/session/v1/sessions", query, "", list).get()));
  EXPECT_EQ(got["limit"], 20) << "the last value sets a field";
  EXPECT_EQ(Int32(query, "limit"), 10) << "Int32 takes the first";
  // The record is written with the enum as its number, so the expected value is cast to one.
  // "state=ACTIVE" and "state=1" must both arrive there, while the lower-case name is refused.
  const auto active = static_cast<int64_t>(api::SessionState::ACTIVE);
  EXPECT_EQ(got["state"], active);
  EXPECT_EQ(Bound("/session/v1/sessions", "state=1", "", list)["state"], active);
  EXPECT_EQ(Refusal("/session/v1/sessions", "state=active", "", list),
            R"(host.query_value_bad|state|state: "active" is not a number)");

  const routes::Op& del = HostOp("session", "DeleteSession");
  got = Bound("/session/v1/sessions/se_1", "command_id=q&expected_version=3",
              R"({"command_id":"b","id":"from-body"})", del);
  // The body sent "b" and "from-body": the query replaces the first and the path the second.
  EXPECT_EQ(got["command_id"], "q");
  EXPECT_EQ(got["id"], "se_1");
  // This field is written to JSON as a string, so the expected value is "3" and not the number 3.
  EXPECT_EQ(got["expected_version"], "3");

  const routes::Op& update = HostOp("session", "UpdateSession");
  got = Bound("/session/v1/sessions/se_2", "title=from-query",
              R"({"write_meta":{"command_id":"c1"},"id":"from-body","title":"t"})", update);
  EXPECT_EQ(got["id"], "se_2");
  // The query of this operation is not read, so the title from the body stands against
  // "from-query".
  EXPECT_EQ(got["title"], "t");
  EXPECT_EQ(got["write_meta"]["command_id"], "c1");

  // An absent write_meta is the operation's to refuse, after the checks that come before its
  // command id; any other required record the binder refuses.
  const routes::Op& start = HostOp("session", "StartSession");
  // No body, no member and an explicit null all count as an absent write_meta, and none of them
  // stops the path from being bound.
  for (std::string body : {"", "{}", R"({"write_meta":null,"resume":true})"}) {
    got = Bound("/session/v1/sessions/se_3/start", "", body, start);
    EXPECT_EQ(got["id"], "se_3") << body;
    // On a non-const json, operator[] adds a null for a missing member, so this holds whether the
    // writer leaves the field out or writes null.
    EXPECT_TRUE(got["write_meta"].is_null()) << body;
  }
  got = Bound("/session/v1/sessions/se_3/start", "", R"({"write_meta":{"command_id":"c"}})", start);
  EXPECT_EQ(got["id"], "se_3");
  const routes::Op envelope = TestOp("POST", "/t/v1/envelope", api::ErrorResponse::kDescription);
  // The same three forms of absence as above, on a required record that is not write_meta: here
  // the binder itself refuses.
  for (std::string body : {"", "{}", R"({"error":null})"}) {
    EXPECT_EQ(Refusal("/t/v1/envelope", "", body, envelope),
              "host.field_required|error|error is required")
        << body;
  }
  const routes::Op request = TestOp("POST", "/t/v1/request", api::Request::kDescription);
  EXPECT_EQ(Refusal("/t/v1/request", "", R"({"sha256":"s"})", request), "bound");
}

TEST(OpRequest, FromAServedRequest) {
  const routes::Op& get = HostOp("session", "GetSession");
  // The segments of the target as sent, each decoded once: an escaped "%" stays a "%".
  auto r = base::http::Request::Make("GET", "/session/v1/sessions/a%252Fb?activity=1");
  nlohmann::json got =
      nlohmann::json::parse(api::model::WriteJSON(*get.request_type, OpRequest(r, get).get()));
  EXPECT_EQ(got["id"], "a%2Fb");
  EXPECT_EQ(got["activity"], true);

  // An escaped "/" is not taken inside the value, nor split into another path.
  r = base::http::Request::Make("GET", "/session/v1/sessions/a%2Fb?id=c");
  // The query offers "id=c", yet it does not stand in for the bad segment: the request is refused,
  // and the error names the parameter whose segment failed.
  try {
    OpRequest(r, get);
    ADD_FAILURE() << "bound";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "host.not_path_segment");
    EXPECT_EQ(e.Field(), "id");
  }
}

// A route of the table read through the body reader: the body as DecodeUpTo reads it, then the
// values of the path's parameters, named by the operation's path alone, over it.
TEST(DecodeUpTo, ThePathOfTheOperationOverTheBody) {
  const routes::Op op = TestOp("POST", "/t/v1/things/:s/:medium", api::Scalars::kDescription);
  routes::Mux mux;
  // The handler holds op by reference, so op is declared before the mux and outlives it.
  mux.HandleFunc(op.Pattern(), [&op](base::http::ResponseWriter& w, base::http::Request& r) {
    api::Scalars rec;
    // On false the refusal has already been written to w, so the handler must return without
    // writing more. The last argument is the limit on the body in bytes: the long case has 6 + 60
    // + 2 = 68 of them, over 64.
    if (!DecodeUpTo(w, r, op, &rec, 64)) return;
    w.WriteHeader(200);
    w.Write(api::model::WriteJSON(api::Scalars::kDescription, &rec));
  });
  struct Case {
    std::string target, body;
    int status;
    // An empty body is refused here, although OpRequest takes it as no body. The cases with
    // "twelve" and a bad body show the order: the path value would be refused too, but the body's
    // refusal is the one given.
    std::string want;  // the fields named, or the refusal's reason key and field
  } cases[] = {
      {"/t/v1/things/x%20y/12", R"({"s":"body","medium":3,"b":true})", 200, "x y|12|true"},
      {"/t/v1/things/x/-3", "{}", 200, "x|-3|false"},
      {"/t/v1/things/x/twelve", R"({"medium":3})", 400, "host.query_value_bad|medium"},
      // The body's own refusals come first, in DecodeUpTo's order.
      {"/t/v1/things/x/twelve", "{", 400, "host.request_body_not_valid_json|"},
      {"/t/v1/things/x/twelve", "", 400, "host.request_body_not_valid_json|"},
      {"/t/v1/things/x/twelve", R"({"s":")" + std::string(60, 'a') + R"("})", 400,
       "host.request_body_over_bytes|"},
      {"/t/v1/things/x/12", "{\"opt_s\":\"a\\u0000b\"}", 400, "host.must_not_hold_nul|opt_s"},
  };
  for (const Case& c : cases) {
    base::http::RecordingWriter w;
    auto r = base::http::Request::Make("POST", c.target, c.body);
    mux.ServeHTTP(w, r);
    // An ASSERT, because the status decides which shape of JSON is read below; with the wrong one
    // the lookups would fail on members that are not there.
    ASSERT_EQ(w.status(), c.status) << c.target << " " << c.body << ": " << w.body();
    nlohmann::json got = nlohmann::json::parse(w.body());
    std::string named = c.status == 200 ? fmt::format("{}|{}|{}", got["s"].get<std::string>(),
                                                      got.value("medium", 0), got.value("b", false))
                                        : got["error"]["reason"]["key"].get<std::string>() + "|" +
                                              got["error"].value("field", "");
    EXPECT_EQ(named, c.want) << c.target << " " << c.body;
  }

  // A request the router did not match has no path values: the body's stand.
  base::http::RecordingWriter w;
  auto r = base::http::Request::Make("POST", "/t/v1/things/x/12", R"({"s":"body","medium":3})");
  api::Scalars rec;
  // The target ends in "x/12", but the request never went through the mux. Path values come from
  // what the router stored in the request, not from the target's text, so nothing replaces "body"
  // and 3.
  ASSERT_TRUE(DecodeUpTo(w, r, op, &rec, 64));
  EXPECT_EQ(rec.S, "body");
  EXPECT_EQ(rec.Medium, 3);
  // Without a body, the path alone.
  r.SetPathValue("s", "path");
  api::Scalars bare;
  // Only s has a stored value. The parameter medium has none and is passed over without a refusal,
  // which leaves the field at 0.
  SetPathFields(r, op, &bare);
  EXPECT_EQ(bare.S, "path");
  EXPECT_EQ(bare.Medium, 0);
}

// A request of the type in JSON with its path fields set to the text (numbers to -7) and its
// required records present, so that binding it refuses nothing but its path.
std::string RequestJSON(const api::model::RecordDesc& desc, const std::string& text,
                        int depth = 0) {
  nlohmann::json out = nlohmann::json::object();
  for (const api::model::FieldDesc& f : desc.fields()) {
    // Path fields are filled in nested records as well, since the function calls itself for those
    // with the same text.
    if (f.binding == api::model::Binding::kPath) {
      out[std::string(f.wire_name())] =
          f.kind == api::model::Kind::kString ? nlohmann::json(text) : nlohmann::json(-7);
    } else if (f.kind == api::model::Kind::kRecord && f.required() && depth < 4) {
      out[std::string(f.wire_name())] =
          nlohmann::json::parse(RequestJSON(*f.record(), text, depth + 1));
    }
  }
  return out.dump();
}

// Each service served by a Mux as its module serves it, every operation bound from its request
// as a client binds it: the values that the binder takes from the path are the router's path
// values, for every value that a path escapes.
TEST(OpRequest, BindsTheValuesTheRouterRoutedBy) {
  // None of the texts is empty or holds a "/", since such a value cannot be one path segment.
  // Several hold "%" or look like escapes already, so decoding too often or too seldom would
  // change them.
  const std::string texts[] = {"a b", "\u2713\u00e9", "100%",    "%2F",       "%252F",
                               "...", "a.b",          "~$&+:=@", "a;b,c?d#e", "\"\\"};
  for (std::span<const routes::Service> list : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : list) {
      routes::Mux mux;
      // The handlers write to these locals by reference, and the checks after ServeHTTP read them:
      // which operation ran, the values the router matched, and the values the binder set.
      const routes::Op* served = nullptr;
      std::map<std::string, std::string> routed, bound;
      for (const routes::Op& op : s.Ops) {
        // The pointer o is captured by value, because the handler runs after this loop has ended.
        // It is the address of the element in s.Ops, which is what the later comparison with &op
        // relies on.
        mux.HandleFunc(op.Pattern(),
                       [&, o = &op](base::http::ResponseWriter& w, base::http::Request& r) {
                         served = o;
                         // The maps are shared by all requests of the service, so names left from
                         // an earlier operation would spoil the comparison if they were not
                         // cleared.
                         routed.clear();
                         bound.clear();
                         nlohmann::json got;
                         try {
                           got = nlohmann::json::parse(
                               api::model::WriteJSON(*o->request_type, OpRequest(r, *o).get()));
                         } catch (const fail::Error& e) {
                           // The refusal goes out as plain text, so that the status check in the
                           // test can print why binding failed.
                           w.WriteHeader(400);
                           w.Write(e.Key() + ": " + e.Message());
                           return;
                         }
                         for (const api::model::FieldDesc& f : o->request_type->fields()) {
                           if (f.binding != api::model::Binding::kPath) continue;
                           std::string name(f.wire_name());
                           routed[name] = std::string(r.PathValue(name));
                           const nlohmann::json& v = got[name];
                           // The router's values are text, so a bound number is turned into text
                           // too: -7 becomes "-7". A string is taken without the quotes that
                           // dump() would add.
                           bound[name] = v.is_string() ? v.get<std::string>() : v.dump();
                         }
                         w.WriteHeader(200);
                       });
      }
      // A separate loop, so that requests are sent only once every route of the service is
      // registered; a route that takes another's path then shows as the wrong served operation.
      for (const routes::Op& op : s.Ops) {
        if (op.Path.find(':') == std::string_view::npos) continue;
        for (const std::string& text : texts) {
          SCOPED_TRACE(std::string(op.Service) + "." + std::string(op.Name) + " " + text);
          std::string json = RequestJSON(*op.request_type, text);
          std::shared_ptr<void> request = op.NewRequest();
          api::model::ReadJSON(json, *op.request_type, request.get());
          routes::Bound b = op.Bind(request.get());
          // The path alone, and the request as the body of all but GET, so that no value
          // reaches the record but through the path or as the client wrote it.
          std::string path = b.path.substr(0, b.path.find('?'));
          auto r = base::http::Request::Make(std::string(op.Method), path,
                                             op.Method == "GET" ? "" : json);
          base::http::RecordingWriter w;
          // Reset before each request, so that a pointer left by the previous one cannot satisfy
          // the check below.
          served = nullptr;
          mux.ServeHTTP(w, r);
          ASSERT_EQ(w.status(), 200) << path << " " << w.body();
          EXPECT_EQ(served, &op) << path;
          EXPECT_EQ(bound, routed) << path;
          // Router and binder could agree on a value that is wrong in both, so each value is also
          // compared with what the client put in: the text, or -7 for a number.
          for (const auto& [name, value] : routed) {
            EXPECT_TRUE(value == text || value == "-7") << name << "=" << value;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quav::httpapi
