// The one road of the route-bound calls: what Route sends through Call and how each reading
// takes the answer, and the stand-in server that answers by operation.
#include "app/port/server.h"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/errors.h"
#include "app/port/server_testing.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/envelope.h"
#include "server/api/model/memory.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/routes.h"
#include "server/api/routes/server_ops.h"

namespace quav::port {
namespace {

// The trailing slash is deliberate input for ServerURL, and failures that name the host must still
// say just "account.test".
constexpr char kServer[] = "https://account.test/";

// Answers every raw call with the answer given, or fails with `fails`; keeps the calls.
class Scripted : public testing::NotServedServer {
 public:
  // Given to every call until the test assigns another, so one Scripted can serve several calls in
  // turn.
  ServerAnswer answer;
  // When set, it wins over `answer`.
  std::exception_ptr fails;
  std::vector<ServerCall> calls;

  ServerAnswer Call(const base::Context&, std::string_view, std::string_view,
                    const ServerCall& call) override {
    // Recorded before the failure is thrown, so a failed call is counted too.
    calls.push_back(call);
    if (fails) std::rethrow_exception(fails);
    return answer;
  }
};

// Sends one ListDevices through Route and hands back the record it filled. The record starts empty
// on each call, so whatever it holds afterwards came from the answer. A failure passes through to
// the caller, which the tests catch with base::Thrown.
api::ListDevicesResult Listed(Server& s, Reading how, const AnsweredFn& answered = nullptr) {
  const routes::Op& op = *ops::devices::ListDevices;
  api::ListDevicesResult r;
  s.Route(base::Context(), kServer, "tok", op, op.Bind(api::ListDevicesRequest{}), how,
          api::ListDevicesResult::kDescription, &r, 0, answered);
  return r;
}

TEST(Route, SendsTheBoundRequestThroughCall) {
  Scripted s;
  s.answer = {.Status = 200, .Body = R"({"items":[{"id":"dev_1"}]})"};
  EXPECT_EQ(Listed(s, Reading::kRoute).GetItems().at(0)->ID, "dev_1");
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].Method, "GET");
  // Only the path below the server's address is given to Call; joining the two is left to whoever
  // implements it.
  EXPECT_EQ(s.calls[0].Path, "/devices/v1/devices");
  // The request is bound to a GET, so it travels without a body, which is a null optional and not
  // an empty string.
  EXPECT_FALSE(s.calls[0].Body);
  EXPECT_FALSE(s.calls[0].Json);
  EXPECT_EQ(s.calls[0].Limit, 0u);

  // A typed call asks for JSON, with its limit, and sends its request as the body of a POST.
  s.answer = {.Status = 200, .Body = "{}"};
  api::ReportEndedTurnsRequest req;
  req.ID = "dev_1";
  // This call and the next go through the typed methods rather than the Listed helper, so they
  // also cover the method, reading and limit the generated calls pass to Route.
  s.ReportEndedTurns(base::Context(), kServer, "tok", req);
  api::ReadSessionOpFileRequest file;
  file.ID = "op_1";
  s.ReadSessionOpFile(base::Context(), kServer, "tok", file);
  // The calls add up over the whole test: index 0 is the ListDevices above, 1 and 2 are the two
  // typed calls.
  ASSERT_EQ(s.calls.size(), 3u);
  EXPECT_EQ(s.calls[1].Method, "POST");
  EXPECT_EQ(s.calls[1].Path, "/memory/v1/devices/dev_1/ended-turns");
  ASSERT_TRUE(s.calls[1].Body);
  // Just the beginning is compared, because other members of the request follow the id.
  EXPECT_TRUE(s.calls[1].Body->starts_with(R"({"id":"dev_1",)")) << *s.calls[1].Body;
  EXPECT_TRUE(s.calls[1].Json);
  EXPECT_EQ(s.calls[1].Limit, 0u);
  EXPECT_EQ(s.calls[2].Path, "/sessions/v1/op-files/op_1");
  // The one call here with a limit of its own; the calls before it left the default 0, so this
  // shows that Route carries a row's limit into ServerCall.
  EXPECT_EQ(s.calls[2].Limit, 20'621'994u);

  // The failures of Call pass as they are.
  s.fails = std::make_exception_ptr(NotServed("account.test"));
  // The failure is raised by Call before there is any answer to read, so the reading must make no
  // difference: the same NotServed has to come out and not a wrapped error.
  for (Reading how : {Reading::kTyped, Reading::kRoute, Reading::kApart, Reading::kRouteWhole}) {
    EXPECT_NE(base::As<NotServed>(base::Thrown([&] { Listed(s, how); })), nullptr);
  }
}

TEST(Route, EachReadingTakesTheAnswerAsItsCallersDo) {
  api::Reason reason;
  reason.Key = "devices.busy";
  // One refusal body with every optional member set, shared by the refusal cases, so that a member
  // missing from the resulting error was dropped by the reading and not absent from the answer.
  const std::string refused =
      api::ToJSON(api::ErrorResponse{.Error = std::make_shared<api::Error>(api::Error{
                                         .Code = api::Code::RESOURCE_EXHAUSTED,
                                         .Message = "slow down",
                                         .Field = "id",
                                         .Reason = std::make_shared<api::Reason>(reason),
                                         .RetryAfterMs = 5000,
                                     })});
  struct Case {
    const char* name;
    Reading how;
    ServerAnswer answer;
    // Compared as a prefix, so a case may leave out the part that depends on the JSON reader's own
    // wording, as those ending in ": " do.
    const char* says;  // the failure's text; empty: none
  };
  const Case cases[] = {
      {"an empty success, route", Reading::kRoute, {.Status = 200}, ""},
      {"an empty success, typed",
       Reading::kTyped,
       {.Status = 200},
       "UNAVAILABLE: what account.test answered does not read as an account server's answer"},
      {"an empty success, apart",
       Reading::kApart,
       {.Status = 200},
       "devices.ListDevices: the server's answer is unreadable"},
      {"a list for a record, route",
       Reading::kRoute,
       {.Status = 200, .Body = "[1]"},
       "the server did not answer: ListDevices answered what does not read: "},
      {"an empty success, route whole", Reading::kRouteWhole, {.Status = 200}, ""},
      {"a list for a record, route whole",
       Reading::kRouteWhole,
       {.Status = 200, .Body = "[1]"},
       "the server did not answer: ListDevices answered what does not read: "},
      {"a list for a record, apart",
       Reading::kApart,
       {.Status = 200, .Body = "[1]"},
       "devices.ListDevices: the server's answer is unreadable"},
      {"a refusal, typed",
       Reading::kTyped,
       {.Status = 429, .Body = refused},
       "RESOURCE_EXHAUSTED: "},
      {"a refusal, route",
       Reading::kRoute,
       {.Status = 429, .Body = refused},
       "RESOURCE_EXHAUSTED: "},
      {"a refusal, route whole",
       Reading::kRouteWhole,
       {.Status = 429, .Body = refused},
       "RESOURCE_EXHAUSTED: "},
      {"no envelope",
       Reading::kTyped,
       {.Status = 418, .Body = "teapot"},
       "the server did not answer: status 418"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.answer = c.answer;
    // Null when the call throws nothing, which is what the cases with an empty `says` expect.
    std::exception_ptr err = base::Thrown([&] { Listed(s, c.how); });
    if (c.says[0] == '\0') {
      EXPECT_EQ(err, nullptr) << base::TextOf(err);
      // A case without a failure has nothing more to check; the lines below all look into `err`.
      continue;
    }
    EXPECT_EQ(base::TextOf(err).rfind(c.says, 0), 0u) << base::TextOf(err);
    // Only the route readings count a success that does not read as no answer.
    const bool success = c.answer.Status == 200;
    const bool route = c.how == Reading::kRoute || c.how == Reading::kRouteWhole;
    // A 418 without the envelope counts as no answer although its reading is kTyped, because that
    // failure is made from the status alone. The 429 cases carry the envelope, so they are answers
    // and must not be of this kind.
    EXPECT_EQ(base::Is(err, ErrNoAnswer), (success && route) || c.answer.Status == 418);
    // The typed reading reports an unreadable success through the fail catalogue, so it is found
    // as a fail::Error, while the other readings throw a plain base::Error.
    if (success && c.how == Reading::kTyped) {
      EXPECT_NE(base::As<fail::Error>(err), nullptr);
    }
    // Holds for the refusals that carry the envelope, the 429 cases; for every other case As finds
    // no ServerError and the block is skipped.
    if (const auto* said = base::As<ServerError>(err)) {
      EXPECT_EQ(said->Field(), "id");
      EXPECT_EQ(said->Message(), "slow down");
      // The typed and the whole route readings keep the reason and retry time; the route
      // reading neither.
      const bool whole = c.how == Reading::kTyped || c.how == Reading::kRouteWhole;
      EXPECT_EQ(said->Reason() != nullptr, whole);
      // The envelope's 5000 milliseconds become 5 seconds; a reading that drops the retry time
      // leaves a duration of zero.
      EXPECT_EQ(said->RetryAfter(), whole ? 5 * base::kSecond : base::Duration{0});
    }
  }
}

// Here the reading is not passed by the test but comes from each call's row in server_calls.tsv,
// so changing a row's reading column can break these expectations. The three calls stand for three
// readings: ListDevices for route, GetSessionCopy for apart and ReportEndedTurns for typed.
TEST(Route, EachCallOfTheTableReadsAsItsRowSays) {
  // An empty success: the route reading's empty record, the others' failures of their own.
  Scripted s;
  s.answer = {.Status = 200};
  // An empty body succeeds only where Route returns before parsing, so getting a record without
  // items shows that the row reads as a route call.
  EXPECT_TRUE(s.ListDevices(base::Context(), kServer, "tok", {})->GetItems().empty());
  api::GetSessionCopyRequest copy;
  copy.Session = "se_1";
  // The exact text matters: it names service and operation and lacks the "the server did not
  // answer" beginning, which tells this reading from the route one.
  EXPECT_EQ(
      base::TextOf(base::Thrown([&] { s.GetSessionCopy(base::Context(), kServer, "tok", copy); })),
      "sessions.GetSessionCopy: the server's answer is unreadable");
  api::ReportEndedTurnsRequest ended;
  ended.ID = "dev_1";
  EXPECT_NE(base::As<fail::Error>(
                base::Thrown([&] { s.ReportEndedTurns(base::Context(), kServer, "tok", ended); })),
            nullptr);
  // Failed readings count as well, since Call had already answered by then; the indexes below
  // follow the order of the calls above.
  ASSERT_EQ(s.calls.size(), 3u);
  // Only the typed reading asks for JSON.
  EXPECT_FALSE(s.calls[0].Json);
  EXPECT_FALSE(s.calls[1].Json);
  EXPECT_TRUE(s.calls[2].Json);
  // A refusal read as the route calls read it keeps its code, field and message only.
  s.answer = {.Status = 404,
              .Body = api::ToJSON(api::ErrorResponse{
                  .Error = std::make_shared<api::Error>(api::Error{
                      .Code = api::Code::NOT_FOUND, .Message = "no such meta", .Field = "id"})})};
  api::GetSessionMetaRequest meta;
  meta.ID = "se_1";
  // Kept in a variable for the rest of the test, so that the failure `said` points into stays
  // alive while its members are checked.
  const std::exception_ptr refused =
      base::Thrown([&] { s.GetSessionMeta(base::Context(), kServer, "tok", meta); });
  const auto* said = base::As<ServerError>(refused);
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->Code(), "NOT_FOUND");
  EXPECT_EQ(said->Field(), "id");
  EXPECT_EQ(said->Reason(), nullptr);
}

TEST(Route, TheAnsweredHookSeesASuccessFirstAndGivesWhatIsRead) {
  Scripted s;
  std::vector<std::string> seen;
  // Declared outside the hook because the hook returns a view: the text must outlive the hook's
  // own return, and a view of its parameter `body` would dangle.
  std::string kept;
  AnsweredFn answered = [&](std::string body) -> std::string_view {
    // Copied before the next line moves the body away.
    seen.push_back(body);
    // An empty body is swapped for a list with dev_9, an id no scripted answer contains, so
    // finding it in a result proves that the hook's text was read and not the server's.
    kept = body.empty() ? R"({"items":[{"id":"dev_9"}]})" : std::move(body);
    return kept;
  };
  s.answer = {.Status = 200, .Body = R"({"items":[{"id":"dev_1"}]})"};
  EXPECT_EQ(Listed(s, Reading::kRouteWhole, answered).GetItems().at(0)->ID, "dev_1");
  EXPECT_EQ(kept, s.answer.Body) << "the body is the hook's to keep";
  // What it gives is read, an empty success's too.
  s.answer = {.Status = 200};
  EXPECT_EQ(Listed(s, Reading::kRoute, answered).GetItems().at(0)->ID, "dev_9");
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"items":[{"id":"dev_1"}]})", ""}));
  // A refusal never reaches it.
  s.answer = {.Status = 404, .Body = "gone"};
  EXPECT_TRUE(
      base::Is(base::Thrown([&] { Listed(s, Reading::kRouteWhole, answered); }), ErrNoAnswer));
  // Still the two successes from above; the 404 added nothing.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(NotServedServer, AnswersByOperation) {
  testing::NotServedServer s;
  std::vector<std::string> seen;
  s.Answer(ops::memory::ReportEndedTurns, [&](const api::ReportEndedTurnsRequest& req) {
    seen.push_back(req.ID);
    api::ReportEndedTurnsResult r;
    // Results is optional and starts absent, so it has to be created before anything is pushed
    // into it.
    r.Results.emplace();
    r.Results->push_back(std::make_shared<api::EndedTurnResult>());
    return r;
  });
  api::ReportEndedTurnsRequest req;
  req.ID = "dev_1";
  EXPECT_EQ(s.ReportEndedTurns(base::Context(), kServer, "tok", req)->GetResults().size(), 1u);
  // The id arrived through the serialised body, so this checks the round trip of the request.
  EXPECT_EQ(seen, std::vector<std::string>{"dev_1"});

  // Any other operation is not served; one that sends no body cannot be answered so.
  api::SubmitPromptRequest prompt;
  prompt.ID = "dev_1";
  // SubmitPrompt has no registered answer, so Call finds no function for it and throws. The answer
  // registered for ReportEndedTurns must not leak to other operations.
  EXPECT_EQ(base::FailureText([&] { s.SubmitPrompt(base::Context(), kServer, "tok", prompt); }),
            "not served");
  // The refusal comes from Answer at registration and no call is made, so the function passed in
  // never runs. ListDevices is a GET, and there would be no body to build its request from.
  EXPECT_EQ(base::FailureText([&] {
              s.Answer(ops::devices::ListDevices,
                       [](const api::ListDevicesRequest&) { return api::ListDevicesResult{}; });
            }),
            "NotServedServer: ListDevices sends no body to read");
  // A path outside the route table gives null and not a failure; Call relies on this and checks
  // for null before it uses a registered answer.
  EXPECT_EQ(testing::NotServedServer::OpOf(ServerCall{.Method = "GET", .Path = "/nowhere"}),
            nullptr);
  EXPECT_EQ(testing::NotServedServer::OpOf(
                ServerCall{.Method = "GET", .Path = "/devices/v1/devices?limit=2"}),
            &*ops::devices::ListDevices);
}

}  // namespace
}  // namespace quav::port
