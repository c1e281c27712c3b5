#include "app/module/session/harness/codex/testing/responses_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/internal/httpclient/client.h"
#include "app/internal/httpclient/test_server.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::session::harness::codex::testing {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const base::Context kBounded = base::Context().WithTimeout(20 * base::kSecond);

httpclient::Request Make(const std::string& method, const std::string& url,
                         const std::string& body = "") {
  httpclient::Request request;
  request.method = method;
  request.url = url;
  request.body = body;
  return request;
}

httpclient::Response Post(const std::string& url, const std::string& body) {
  httpclient::Client client;
  httpclient::Request request = Make("POST", url + "/responses", body);
  request.header.Set("Content-Type", "application/json");
  return client.Do(kBounded, request);
}

// A request body as the program sends one: a developer message, the environment, the person.
std::string Say(const std::string& text) {
  json body = json::parse(R"({"model":"quav-test-model","stream":true,"input":[
    {"type":"message","role":"developer","content":[{"type":"input_text","text":"be brief"}]},
    {"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>x</environment_context>"}]}
  ]})");
  body["input"].push_back({{"type", "message"},
                           {"role", "user"},
                           {"content", {{{"type", "input_text"}, {"text", text}}}}});
  return body.dump();
}

// The data of each server-sent event of a streamed body, checked against its event line.
std::vector<json> Events(const std::string& body) {
  std::vector<json> out;
  size_t pos = 0;
  while ((pos = body.find("event: ", pos)) != std::string::npos) {
    size_t end = body.find('\n', pos);
    std::string type = body.substr(pos + 7, end - pos - 7);
    size_t data = body.find("data: ", end);
    size_t data_end = body.find('\n', data);
    out.push_back(json::parse(body.substr(data + 6, data_end - data - 6)));
    EXPECT_EQ(out.back()["type"], type);
    pos = data_end;
  }
  return out;
}

std::vector<std::string> Types(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) out.push_back(e["type"]);
  return out;
}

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
  server.Add(Command("echo hi > f.txt", "Done."));
  server.Add(Failure(400, R"({"error":{"message":"no","type":"invalid_request_error"}})"));
  server.Add(Cut());

  std::vector<json> first = Events(Post(server.Url(), Say("run it")).body);
  EXPECT_THAT(Types(first), ElementsAre("response.created", "response.output_item.added",
                                        "response.output_item.done", "response.completed"));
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
  EXPECT_EQ(client.Do(kBounded, Make("GET", server.Url() + "/models")).status, 404);
  EXPECT_EQ(Post(server.Url(), R"({"input": )").status, 400);
  EXPECT_EQ(server.Requests().size(), 5u);
  EXPECT_EQ(server.Exchanges().size(), 7u);
}

TEST(ResponsesServer, ConfigNamesTheServerAndTheKeyVariable) {
  ResponsesServer server;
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

TEST(ResponsesServer, HeldAnswerWaitsForRelease) {
  ResponsesServer server;
  server.Add(Held(Text("late", 1)));
  server.Add(Held(Text("pre-released", 1)));
  auto answer = std::async(std::launch::async, [&] { return Post(server.Url(), Say("wait")); });
  ASSERT_TRUE(server.WaitHeld(kBounded));
  EXPECT_TRUE(server.WaitRequests(kBounded, 1));
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  server.Release();
  EXPECT_THAT(Deltas(Events(answer.get().body)), ElementsAre("late"));

  // A release given before the request comes lets it through at once.
  server.Release();
  EXPECT_THAT(Deltas(Events(Post(server.Url(), Say("go")).body)), ElementsAre("pre-released"));
  EXPECT_FALSE(server.WaitHeld(base::Context().WithTimeout(base::kMillisecond)));
}

TEST(ResponsesServer, StoppingEndsAHeldAnswer) {
  auto server = std::make_unique<ResponsesServer>();
  server->Add(Held(Text("never", 1)));
  std::string url = server->Url();
  auto answer = std::async(std::launch::async, [url] {
    try {
      return Post(url, Say("hold")).status;
    } catch (const httpclient::Error&) {
      return -1;
    }
  });
  ASSERT_TRUE(server->WaitHeld(kBounded));
  server.reset();  // returns although nothing released the answer
  EXPECT_EQ(answer.get(), -1);
}

}  // namespace
}  // namespace quav::session::harness::codex::testing
