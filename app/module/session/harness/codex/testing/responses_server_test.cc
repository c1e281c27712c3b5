/*
 * Exercises the scripted server end to end: the tests start their own servers, queue answers, post
 * bodies to the URL and read the event stream back as JSON. One test looks at how a text is cut,
 * one walks a whole script and then past its end, and one looks at the configuration text. The
 * posts in a test must follow the order in which the answers were added, since each takes the next
 * one.
 */
#include "app/module/session/harness/codex/testing/responses_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/internal/httpclient/client.h"
#include "app/internal/httpclient/test_server.h"
#include "app/module/session/harness/fixture/scripted_server_testing.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::session::harness::codex::testing {
namespace {

using fixture::Events;
using fixture::MakeRequest;
using fixture::Types;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shared by the client calls here, so that a server that fails to answer ends a test by timeout
// instead of hanging it.
const base::Context kBounded = base::Context().WithTimeout(20 * base::kSecond);

httpclient::Response Post(const std::string& url, const std::string& body) {
  httpclient::Client client;
  httpclient::Request request = MakeRequest("POST", url + "/responses", body);
  request.header.Set("Content-Type", "application/json");
  return client.Do(kBounded, request);
}

// A request body as the program sends one: a developer message, the environment, the person.
std::string Say(const std::string& text) {
  // These two items stand first in each body, so the person's text is at index 2 and whatever a
  // test appends begins at index 3.
  json body = json::parse(R"({"model":"quav-test-model","stream":true,"input":[
    {"type":"message","role":"developer","content":[{"type":"input_text","text":"be brief"}]},
    {"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>x</environment_context>"}]}
  ]})");
  body["input"].push_back({{"type", "message"},
                           {"role", "user"},
                           {"content", {{{"type", "input_text"}, {"text", text}}}}});
  return body.dump();
}

// The pieces are kept apart rather than joined, so that a test sees where the cuts fall.
std::vector<std::string> Deltas(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) {
    if (e["type"] == "response.output_text.delta") out.push_back(e["delta"]);
  }
  return out;
}

TEST(ResponsesServer, StreamsTextCutIntoDeltasOfWholeCharacters) {
  struct Case {
    std::string text;
    int deltas;
    std::vector<std::string> want;
  };
  // Twelve characters in three deltas make four each. The last text is three characters of two
  // bytes: a cut at byte 3 of 6 would split one, so the pieces are two characters and one.
  const std::vector<Case> cases = {
      {"Hello there!", 3, {"Hell", "o th", "ere!"}},
      {"abc", 1, {"abc"}},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, {"\xc3\xa9\xc3\xa9", "\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResponsesServer server;
    server.Add(Text(c.text, c.deltas));
    httpclient::Response r = Post(server.Url(), Say("hi"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), "text/event-stream");
    std::vector<json> events = Events(r.body);
    EXPECT_EQ(Deltas(events), c.want);
    // Stops here on a short stream, since the indexes below, size() - 2 among them, need the
    // events to be there.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front()["type"], "response.created");
    const json& done = events[events.size() - 2];
    EXPECT_EQ(done["type"], "response.output_item.done");
    EXPECT_EQ(done["item"]["content"][0]["text"], c.text);
    EXPECT_EQ(done["item"]["id"], events[1]["item"]["id"]);
    EXPECT_EQ(events.back()["type"], "response.completed");
    EXPECT_EQ(events.back()["response"]["usage"]["total_tokens"], 15);
  }
}

TEST(ResponsesServer, CommandThenTextAfterItsOutputAndRecordsWhatCameBack) {
  ResponsesServer server;
  // Command queues two answers and the other calls one each, so the four posts below get the call,
  // the text, the failure and the cut in turn.
  server.Add(Command("echo hi > f.txt", "Done."));
  server.Add(Failure(400, R"({"error":{"message":"no","type":"invalid_request_error"}})"));
  server.Add(Cut());

  std::vector<json> first = Events(Post(server.Url(), Say("run it")).body);
  EXPECT_THAT(Types(first), ElementsAre("response.created", "response.output_item.added",
                                        "response.output_item.done", "response.completed"));
  // Index 2 is the done event; the added event before it has empty arguments.
  const json& call = first[2]["item"];
  EXPECT_EQ(call["type"], "function_call");
  EXPECT_EQ(call["name"], "exec_command");
  EXPECT_EQ(json::parse(call["arguments"].get<std::string>())["cmd"], "echo hi > f.txt");
  const std::string call_id = call["call_id"];

  json with_output = json::parse(Say("run it"));
  with_output["input"].push_back(call);
  with_output["input"].push_back(
      {{"type", "function_call_output"}, {"call_id", call_id}, {"output", "exit 0"}});
  EXPECT_THAT(Deltas(Events(Post(server.Url(), with_output.dump()).body)),
              ElementsAre("D", "on", "e."));

  httpclient::Response failed = Post(server.Url(), Say("again"));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(json::parse(failed.body)["error"]["message"], "no");
  EXPECT_THAT(Types(Events(Post(server.Url(), Say("cut")).body)), ElementsAre("response.created"));

  std::vector<Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].model, "quav-test-model");
  EXPECT_EQ(requests[0].target, "/v1/responses");
  EXPECT_THAT(requests[0].Said(), ElementsAre("user: run it"));
  EXPECT_EQ(requests[0].OutputOf(call_id), nullptr);
  const Item* output = requests[1].OutputOf(call_id);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->output, "exit 0");
  const Item& sent = requests[1].input.at(3);
  EXPECT_EQ(sent.type, "function_call");
  EXPECT_EQ(sent.call_id, call_id);
  EXPECT_EQ(sent.name, "exec_command");
  EXPECT_EQ(server.Unscripted(), 0);

  // Past the script: answered, and counted.
  EXPECT_THAT(Deltas(Events(Post(server.Url(), Say("more")).body)), ElementsAre("unscripted"));
  EXPECT_EQ(server.Unscripted(), 1);
  // Anything else is not the conversation.
  httpclient::Client client;
  EXPECT_EQ(client.Do(kBounded, MakeRequest("GET", server.Url() + "/models")).status, 404);
  EXPECT_EQ(Post(server.Url(), R"({"input": )").status, 400);
  // The GET and the broken body count as exchanges but not as requests: four scripted posts and
  // the unscripted one make 5, and the two refused ones bring the exchanges to 7.
  EXPECT_EQ(server.Requests().size(), 5u);
  EXPECT_EQ(server.Exchanges().size(), 7u);
}

TEST(ResponsesServer, ConfigNamesTheServerAndTheKeyVariable) {
  ResponsesServer server;
  // Two different numbers, so that swapped retry settings would show; the extra key brings its own
  // newline.
  const std::string config = server.Config(2, 3, "model_reasoning_effort = \"low\"\n");
  EXPECT_THAT(config, HasSubstr("base_url = \"" + server.Url() + "\""));
  EXPECT_THAT(config, HasSubstr("env_key = \"QUAV_TEST_API_KEY\""));
  EXPECT_THAT(config, HasSubstr("wire_api = \"responses\""));
  EXPECT_THAT(config, HasSubstr("request_max_retries = 2"));
  EXPECT_THAT(config, HasSubstr("stream_max_retries = 3"));
  EXPECT_THAT(config, HasSubstr("model = \"quav-test-model\""));
  // Top-level keys come before the first table, or TOML would put them in it.
  EXPECT_LT(config.find("model_reasoning_effort"), config.find('['));
}

}  // namespace
}  // namespace quav::session::harness::codex::testing
